#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/list.hpp"
#include "platform/file_stamp.hpp"
#include "platform/path.hpp"
#include "support/perch_files.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace kiv;
using namespace kiv::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> ids(const std::vector<PerchInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        out.push_back(row.id);
    }
    return out;
}

// Adds a message row with the given timing and delivery flag to the perch's spool.
void add_message(const fs::path& perch, std::int64_t created_at, std::int64_t ttl,
                 std::int64_t delivered) {
    auto db = open_spool_at(perch);
    ASSERT_TRUE(db) << db.error().message;
    auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                              "delivered) VALUES ('f', 'b', ?1, ?2, ?3)");
    ASSERT_TRUE(insert) << insert.error().message;
    ASSERT_TRUE(insert->bind(1, created_at));
    ASSERT_TRUE(insert->bind(2, ttl));
    ASSERT_TRUE(insert->bind(3, delivered));
    const auto done = insert->run();
    ASSERT_TRUE(done) << done.error().message;
}

class ListTest : public NukHomeTest {};

} // namespace

TEST_F(ListTest, MissingKiveryIsCreatedAndListsNothing) {
    const fs::path fresh = home.path() / "fresh";
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(fresh));
    EXPECT_EQ(to_json(list_result(false, false, false)), R"({"online":[],"offline":[]})");
    EXPECT_TRUE(fs::is_directory(fresh / "kivery"));
}

// One kivery holding every kind of entry, listed under each combination of the switches.
TEST_F(ListTest, SwitchesAndStatesSelectThePerches) {
    const Process agent = idle_process();
    const auto perch = [&](const char* id, bool ready, const char* state) {
        const fs::path dir = make_perch(id);
        if (ready) {
            write_marker(dir, "ready");
        }
        if (state != nullptr) {
            write_info(dir, agent.pid(), state);
        }
    };
    perch(".hidden", true, nullptr);
    perch("Live", true, "live");
    perch("Ready", true, nullptr);
    perch("listener", false, "listener");
    perch("live-off", false, "live");
    perch("nothing", false, nullptr);
    perch("spine", true, "spine");
    perch("touch", true, "touch");
    perch("working", true, "working");
    perch("working-off", false, "working");
    perch("zindle", true, "zindle");
    perch("zindle-off", false, "zindle");
    const fs::path kivery = kivery_dir();
    for (const char* file : {".registry", ".session-cache", "plain"}) {
        ASSERT_TRUE(write_file(kivery / file, "x"));
    }

    using Ids = std::vector<std::string>;
    const struct {
        bool online_only, live_only, include_zindle;
        Ids online, offline;
    } cases[] = {
        {false, false, false, {".hidden", "Live", "Ready"}, {"listener", "live-off"}},
        {true, false, false, {".hidden", "Live", "Ready"}, {}},
        {false, true, false, {"Live"}, {"live-off"}},
        {true, true, false, {"Live"}, {}},
        {false,
         false,
         true,
         {".hidden", "Live", "Ready", "zindle"},
         {"listener", "live-off", "zindle-off"}},
        {false, true, true, {"Live"}, {"live-off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "online_only=" << c.online_only << " live_only="
                                          << c.live_only << " include_zindle=" << c.include_zindle);
        const auto outcome = list_result(c.online_only, c.live_only, c.include_zindle);
        EXPECT_EQ(ids(outcome.online), c.online);
        EXPECT_EQ(ids(outcome.offline), c.offline);
    }

    // Every member of the rows, for the plain listing.
    EXPECT_EQ(to_json(list_result(false, false, false)),
              R"({"online":[)"
              R"({"id":".hidden","pending":0,"state":"unknown","online":true,"is_live":false},)"
              R"({"id":"Live","pending":0,"state":"live","online":true,"is_live":true},)"
              R"({"id":"Ready","pending":0,"state":"unknown","online":true,"is_live":false}],)"
              R"("offline":[)"
              R"({"id":"listener","pending":0,"state":"listener","online":false,"is_live":false},)"
              R"({"id":"live-off","pending":0,"state":"live","online":false,"is_live":true}]})");
}

TEST_F(ListTest, PendingCountsWaitingMessagesAndFallsBackToZero) {
    const fs::path counted = make_perch("counted");
    write_marker(counted, "ready");
    add_message(counted, 0, 0, 0);     // never expires
    add_message(counted, 1000, -5, 0); // never expires
    add_message(counted, 1000, 60, 0); // long expired
    add_message(counted, 0, 0, 1);     // delivered
    const fs::path broken = make_perch("broken");
    write_marker(broken, "ready");
    std::error_code ec;
    fs::create_directory(broken / "spool.db", ec); // a spool that cannot be opened
    ASSERT_FALSE(ec) << ec.message();

    const auto outcome = list_result(false, false, false);
    ASSERT_EQ(ids(outcome.online), (std::vector<std::string>{"broken", "counted"}));
    EXPECT_EQ(outcome.online[0].pending, 0u);
    EXPECT_EQ(outcome.online[1].pending, 2u);
}

// Ordinal: upper-case ASCII before lower-case, a prefix first, then by code point (not by
// UTF-16 unit). No two names differ by case alone, as some file systems fold case.
TEST_F(ListTest, OrderIsByCodePoint) {
    for (const char* id : {"b", "\u00e9", "C", "aa", "a", "Z", "\U0001F600", "\uFFFF"}) {
        write_marker(make_perch(id), "ready");
    }
    EXPECT_EQ(
        ids(list_result(false, false, false).online),
        (std::vector<std::string>{"C", "Z", "a", "aa", "b", "\u00e9", "\uFFFF", "\U0001F600"}));
}

// Names that are not valid UTF-8 are shown with U+FFFD, yet every row is read from its own
// directory; no directory is made under the shown name.
TEST_F(ListTest, NamesThatAreNotUnicodeKeepTheirOwnDirectory) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file name cannot hold invalid UTF-8 bytes";
#else
    const fs::path kivery = kivery_dir();
    const fs::path low = kivery / fs::path(std::string("x\xfe"));
    const fs::path high = kivery / fs::path(std::string("x\xff"));
    for (const auto& dir : {low, high}) {
        ASSERT_TRUE(fs::create_directory(dir));
        write_marker(dir, "ready");
    }
    add_message(high, 0, 0, 0);
    write_marker(make_perch("y"), "ready");

    const auto online = list_result(false, false, false).online;
    ASSERT_EQ(ids(online), (std::vector<std::string>{"x\uFFFD", "x\uFFFD", "y"}));
    // The two rows keep the order of their real names; the message is found in its own.
    EXPECT_EQ(online[0].pending, 0u);
    EXPECT_EQ(online[1].pending, 1u);
    EXPECT_TRUE(fs::exists(low / "spool.db"));
    EXPECT_FALSE(fs::exists(kivery / os::path_from_utf8("x\uFFFD")));
#endif
}

namespace {

using namespace std::chrono_literals;

// Waits until the spool's files were last changed long enough ago for list to keep their
// count (it keeps none for a spool changed within the last two seconds); bounded.
void wait_until_settled(const fs::path& perch) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::int64_t newest = 0;
        for (const char* name : {"spool.db", "spool.db-wal"}) {
            const auto stamp = os::file_stamp(perch / name);
            ASSERT_TRUE(stamp.has_value()) << name;
            newest = std::max(newest, stamp->write_ns);
        }
        const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        if (now_ns - newest > std::chrono::nanoseconds(2500ms).count()) {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the spool never settled";
        std::this_thread::sleep_for(100ms);
    }
}

// Whether list kept a count for `id` at its last run.
bool count_kept_for(std::string_view id) {
    const auto text = read_file(kivery_dir() / ".list-counts");
    return text && text->find("\n" + std::string(id) + " ") != std::string::npos;
}

// Runs `sql` through a connection of its own, as another program writing into the spool would:
// not kiv's opening, and SQLite's own close, which copies the WAL back and deletes it.
void write_behind_lists_back(const fs::path& perch, const std::string& sql) {
    auto db = sqlite::Connection::open(perch / "spool.db", sqlite::k_busy_timeout);
    ASSERT_TRUE(db) << db.error().message;
    const auto done = db->exec(sql.c_str());
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

std::uint64_t pending_of(std::string_view id) {
    const auto outcome = list_result(false, false, false);
    for (const auto& row : outcome.online) {
        if (row.id == id) {
            return row.pending;
        }
    }
    ADD_FAILURE() << id << " is not listed";
    return 0;
}

} // namespace

// List keeps the counts of spools that have not changed, so that it need not open them again;
// a kept count must never be wrong: not when a message's lifetime ends between two lists, nor
// when another program changes the spool behind list's back, in WAL mode or with a rollback
// journal.
TEST_F(ListTest, KeptCountsFollowEndingLifetimesAndChangesBehindTheirBack) {
    const fs::path perch = make_perch("kept");
    write_marker(perch, "ready");
    add_message(perch, 0, 0, 0); // never expires
    // Pending up to and including `ends_at`.
    const std::int64_t ends_at = now_unix_secs() + 8;
    add_message(perch, ends_at - 60, 60, 0);
    ASSERT_NO_FATAL_FAILURE(wait_until_settled(perch));

    const std::int64_t before = now_unix_secs();
    const std::uint64_t first = pending_of("kept");
    const std::int64_t after = now_unix_secs();
    EXPECT_TRUE(count_kept_for("kept"));
    if (after <= ends_at) {
        EXPECT_EQ(first, 2u);
        EXPECT_EQ(pending_of("kept"), 2u); // from the kept count
    } else if (before > ends_at) {
        EXPECT_EQ(first, 1u);
    }
    // The lifetime ends with no write to the spool at all.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (now_unix_secs() <= ends_at) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pending_of("kept"), 1u);
    EXPECT_TRUE(count_kept_for("kept"));

    // Another program marks the waiting message delivered, then queues two more.
    ASSERT_NO_FATAL_FAILURE(write_behind_lists_back(perch, "UPDATE messages SET delivered = 1"));
    EXPECT_EQ(pending_of("kept"), 0u);
    ASSERT_NO_FATAL_FAILURE(write_behind_lists_back(
        perch, "INSERT INTO messages (from_id, body, created_at) VALUES ('o', 'b', 0), "
               "('o', 'c', 0)"));
    EXPECT_EQ(pending_of("kept"), 2u);

    // Once more from a kept count, this time by a program that writes with a rollback journal.
    ASSERT_NO_FATAL_FAILURE(wait_until_settled(perch));
    EXPECT_EQ(pending_of("kept"), 2u);
    EXPECT_TRUE(count_kept_for("kept"));
    ASSERT_NO_FATAL_FAILURE(write_behind_lists_back(
        perch, "PRAGMA journal_mode = DELETE; DELETE FROM messages WHERE body = 'b'"));
    EXPECT_EQ(pending_of("kept"), 1u);
}
