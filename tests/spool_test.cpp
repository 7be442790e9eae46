#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/process_os.hpp"
#include "platform/process_stamp.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using kiv::test::NukHomeTest;
namespace fs = std::filesystem;

namespace {

using Spool = NukHomeTest;

// Runs `sql` on the spool of `perch` and fails the test when it does not succeed.
void exec_on(const fs::path& perch, const char* sql) {
    auto db = open_spool_at(perch);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    const auto done = db->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

// The single text value of `sql` on the spool of `perch`.
std::optional<std::string> text_of(const fs::path& perch, std::string_view sql) {
    auto db = open_spool_at(perch);
    if (!db) {
        return std::nullopt;
    }
    auto statement = db->prepare(sql);
    if (!statement || !statement->step().value_or(false)) {
        return std::nullopt;
    }
    return statement->column_text(0);
}

} // namespace

// The agent side reads this file: the table's stored text must be exactly ours.
TEST_F(Spool, SchemaIsStoredExactlyAndJournalIsWal) {
    const auto perch = kivery_dir() / "p";
    ASSERT_TRUE(open_spool("p", kivery_dir()).has_value());
    EXPECT_EQ(text_of(perch, "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              "CREATE TABLE messages (\n"
              "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            from_id TEXT NOT NULL,\n"
              "            body TEXT NOT NULL,\n"
              "            created_at INTEGER NOT NULL,\n"
              "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
              "            delivered INTEGER NOT NULL DEFAULT 0,\n"
              "            deferred INTEGER NOT NULL DEFAULT 0\n"
              "        )");
    EXPECT_EQ(text_of(perch, "PRAGMA journal_mode"), "wal");
}

TEST_F(Spool, MissingPerchGetsAnEmptySpool) {
    const auto perch = kivery_dir() / "fresh";
    const auto pending = count_pending("fresh", kivery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().message;
    EXPECT_EQ(*pending, 0);
    EXPECT_TRUE(fs::exists(perch / "spool.db"));
    const auto stats = spool_stats("fresh", kivery_dir());
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(stats->messages, 0);
    EXPECT_EQ(stats->body_chars, 0);
}

// A spool made before `delivered` and `deferred` existed gains both, and one made with only
// `delivered` gains `deferred`; their rows count.
TEST_F(Spool, OldSpoolGainsTheTwoLaterColumns) {
    const char* const k_old_tables[] = {
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
        "DEFAULT 0);",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
        "DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0);",
    };
    int case_number = 0;
    for (const char* create : k_old_tables) {
        SCOPED_TRACE(create);
        const std::string id = "old" + std::to_string(case_number++);
        const auto perch = kivery_dir() / id;
        fs::create_directories(perch);
        {
            auto db = sqlite::Connection::open(perch / "spool.db", sqlite::k_busy_timeout);
            ASSERT_TRUE(db.has_value());
            ASSERT_TRUE(
                db->exec((std::string(create) + "INSERT INTO messages (from_id, body, created_at) "
                                                "VALUES ('a', 'old', 5)")
                             .c_str())
                    .has_value());
        }
        const auto pending = count_pending(id, kivery_dir());
        ASSERT_TRUE(pending.has_value()) << pending.error().message;
        EXPECT_EQ(*pending, 1);
        EXPECT_EQ(
            text_of(perch, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')"),
            "id,from_id,body,created_at,ttl_seconds,delivered,deferred");
        EXPECT_EQ(text_of(perch, "SELECT delivered || ',' || deferred FROM messages"), "0,0");
    }
}

TEST_F(Spool, QueueWritesTheRowAndEmptiesTheMarker) {
    const auto perch = perch_dir("p");
    fs::create_directories(perch);
    ASSERT_TRUE(write_file(perch / ".has-messages", "stale content").has_value());

    const auto before = now_unix_secs();
    ASSERT_TRUE(queue_message("p", "", "first", kivery_dir()).has_value());
    ASSERT_TRUE(queue_message("p", "a\nb", "line\nfeeds \xe2\x9c\x93", kivery_dir()).has_value());
    const auto after = now_unix_secs();

    std::error_code ec;
    EXPECT_EQ(fs::file_size(perch / ".has-messages", ec), 0u);
    EXPECT_FALSE(ec) << ec.message();

    auto db = open_spool("p", kivery_dir());
    ASSERT_TRUE(db.has_value());
    auto rows = db->prepare("SELECT from_id, body, created_at, ttl_seconds, delivered, deferred "
                            "FROM messages ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    for (const auto& [from, body] :
         {std::pair<std::string, std::string>{"", "first"}, {"a\nb", "line\nfeeds \xe2\x9c\x93"}}) {
        ASSERT_TRUE(rows->step().value_or(false));
        EXPECT_EQ(rows->column_text(0), from); // an empty sender stays an empty text
        EXPECT_EQ(rows->column_text(1), body);
        const auto created = rows->column_int(2).value_or(-1);
        EXPECT_TRUE(created >= before && created <= after) << created;
        EXPECT_EQ(rows->column_int(3), 0);
        EXPECT_EQ(rows->column_int(4), 0);
        EXPECT_EQ(rows->column_int(5), 0);
    }
    EXPECT_FALSE(rows->step().value_or(true));
}

TEST_F(Spool, PendingMeansUndeliveredAndUnexpired) {
    const struct {
        std::int64_t created_at;
        std::int64_t ttl;
        std::int64_t delivered;
        std::int64_t at;
        std::int64_t pending;
    } cases[] = {
        {1000, 60, 0, 1060, 1},          {1000, 60, 0, 1061, 0}, {1000, 0, 0, 1'000'000'000, 1},
        {1000, -5, 0, 1'000'000'000, 1}, {1000, 0, 1, 1000, 0},  {1000, 0, -3, 1000, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto perch = kivery_dir() / ("p" + std::to_string(n++));
        exec_on(perch, ("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                        "VALUES ('f', 'b', " +
                        std::to_string(c.created_at) + ", " + std::to_string(c.ttl) + ", " +
                        std::to_string(c.delivered) + ")")
                           .c_str());
        const auto pending = count_pending_at(perch, c.at);
        ASSERT_TRUE(pending.has_value()) << pending.error().message;
        EXPECT_EQ(*pending, c.pending) << "created " << c.created_at << " ttl " << c.ttl
                                       << " delivered " << c.delivered << " at " << c.at;
    }
    // A lifetime of 0, as queue_message writes it, never runs out.
    const auto now = count_pending_at(kivery_dir() / "p2");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, 1);
}

// Every row counts, delivered or expired; LENGTH counts characters, not bytes.
TEST_F(Spool, StatsCountEveryRowAndItsCharacters) {
    const auto perch = kivery_dir() / "p";
    exec_on(perch, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                   "VALUES ('', 'h\xc3\xa9llo', 1, 0, 0), ('', 'ab', 1, 1, 0), "
                   "('', 'xyz', 1, 0, 1)");
    const auto stats = spool_stats_at(perch);
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(stats->messages, 3);
    EXPECT_EQ(stats->body_chars, 10);
}

// No caller's ID may reach outside the kivery, and a refusal creates nothing.
TEST_F(Spool, InvalidPerchIdsAreRefused) {
    const auto kivery = kivery_dir() / "inner";
    fs::create_directories(kivery);
    std::vector<std::string> ids = {"", ".", "..", "../up", "a/b", "a\\b", "c:x", "/abs"};
    if (test::k_windows) {
        // Names that Win32 rewrites: "..." would open the kivery's own parent.
        ids.insert(ids.end(), {"...", "up.", "up ", "nul", "NUL.db", "com1"});
    }
    for (const std::string& id : ids) {
        EXPECT_FALSE(open_spool(id, kivery).has_value()) << id;
        EXPECT_FALSE(count_pending(id, kivery).has_value()) << id;
        EXPECT_FALSE(spool_stats(id, kivery).has_value()) << id;
        EXPECT_FALSE(queue_message(id, "s", "b", kivery).has_value()) << id;
    }
    EXPECT_TRUE(fs::is_empty(kivery));
    EXPECT_FALSE(fs::exists(kivery_dir() / "spool.db"));
    EXPECT_FALSE(fs::exists(kivery_dir() / "up"));
}

// A perch that is a file, or a spool.db that is a directory, fails with the cause, and a
// failed queue leaves the marker alone.
TEST_F(Spool, UnopenableSpoolsReportWhy) {
    const auto as_file = perch_dir("file");
    ASSERT_TRUE(write_file(as_file, "x").has_value());
    const auto as_dir = perch_dir("dir");
    fs::create_directories(as_dir / "spool.db");

    for (const char* id : {"file", "dir"}) {
        const auto queued = queue_message(id, "s", "b", kivery_dir());
        ASSERT_FALSE(queued.has_value()) << id;
        EXPECT_FALSE(queued.error().message.empty());
        EXPECT_FALSE(count_pending(id, kivery_dir()).has_value()) << id;
        EXPECT_FALSE(spool_stats(id, kivery_dir()).has_value()) << id;
    }
    EXPECT_FALSE(fs::exists(as_dir / ".has-messages"));
}

TEST(SpoolClock, SecondsSinceEpochAndFatalBeforeIt) {
    using std::chrono::system_clock;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs_at(epoch), 0);
    EXPECT_EQ(unix_secs_at(epoch + std::chrono::milliseconds(1999)), 1);
    EXPECT_EQ(unix_secs_at(epoch + std::chrono::seconds(4'102'444'800)), 4'102'444'800);
    for (const auto before :
         {epoch - std::chrono::microseconds(1), epoch - std::chrono::hours(1)}) {
        try {
            (void)unix_secs_at(before);
            ADD_FAILURE() << "no FatalError";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), "System clock before UNIX epoch");
        }
    }
}

// A writer that holds the spool makes a queue wait for it, not fail at once.
TEST_F(Spool, QueueWaitsForALockedSpool) {
    const auto perch = perch_dir("p");
    auto holder_db = open_spool_at(perch);
    ASSERT_TRUE(holder_db.has_value());
    ASSERT_TRUE(holder_db->exec("BEGIN EXCLUSIVE").has_value());

    std::atomic<bool> released = false;
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        released = true;
        (void)holder_db->exec("COMMIT");
    });
    const auto queued = queue_message("p", "s", "waited", kivery_dir());
    const bool was_released = released;
    holder.join();

    ASSERT_TRUE(queued.has_value()) << queued.error().message;
    EXPECT_TRUE(was_released);
    EXPECT_EQ(count_pending_at(perch).value_or(-1), 1);
}

// Several processes queue into one new spool at once (SQLite locks differently on each
// platform); every message lands exactly once. The writers inherit the test's NUK_HOME.
TEST_F(Spool, ProcessesQueueingAtOnceLoseNothing) {
    constexpr int k_processes = 6;
    constexpr int k_each = 50;
    const auto started = std::chrono::steady_clock::now();
    std::vector<test::Process> writers;
    for (int p = 0; p < k_processes; ++p) {
        auto writer = test::Process::start(test::program_beside_this_one("spool_writer"),
                                           {"shared", std::to_string(p), std::to_string(k_each)});
        ASSERT_TRUE(writer) << writer.error().message;
        writers.push_back(std::move(*writer));
    }

    // One deadline for all; a writer still running then is killed.
    const auto deadline = started + std::chrono::seconds(60);
    for (auto& writer : writers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const test::Exit exit = writer.finish(std::max(left, std::chrono::milliseconds(0)));
        EXPECT_FALSE(exit.timed_out) << "writer " << writer.pid() << " did not finish in time";
        EXPECT_EQ(exit.code, 0) << "writer " << writer.pid() << ": " << writer.err();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    RecordProperty("messages", k_processes * k_each);
    RecordProperty("elapsed_ms", static_cast<int>(elapsed.count()));

    std::vector<test::Message> sent;
    for (int p = 0; p < k_processes; ++p) {
        for (int m = 0; m < k_each; ++m) {
            sent.push_back({"shared", "sender", std::to_string(p) + "/" + std::to_string(m)});
        }
    }
    const auto reckoning = test::reckon(sent, test::spooled_messages(kivery_dir()));
    EXPECT_TRUE(reckoning.exact()) << reckoning;
}

namespace {

std::vector<std::string> bodies_of(const std::vector<SpoolMessage>& rows) {
    std::vector<std::string> bodies;
    for (const auto& row : rows) {
        bodies.push_back(row.body);
    }
    return bodies;
}

using Bodies = std::vector<std::string>;

} // namespace

// The reading side: rows come out in id order, pending ones only, and taking removes them with
// every row that will never be handed out again; taken rows put back are as they were.
TEST_F(Spool, TakeHandsOutPendingRowsInOrderAndRemovesThem) {
    const auto perch = kivery_dir() / "t";
    for (const char* body : {"one", "two", "three"}) {
        ASSERT_TRUE(queue_message("t", "from", body, kivery_dir()));
    }
    // Expired, delivered, and not yet expired: only the last is ever handed out.
    exec_on(perch, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                   "VALUES ('f', 'expired', 1000, 60)");
    exec_on(perch, "INSERT INTO messages (from_id, body, created_at, delivered) "
                   "VALUES ('f', 'done', 1000, 1)");
    exec_on(perch, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                   "VALUES ('f', 'lasting', strftime('%s','now'), 86400)");
    ASSERT_TRUE(queue_message("t", "", "four", kivery_dir()));

    const auto peeked = peek_pending("t", kivery_dir());
    ASSERT_TRUE(peeked) << peeked.error().message;
    EXPECT_EQ(bodies_of(*peeked), (Bodies{"one", "two", "three", "lasting", "four"}));
    EXPECT_EQ((*peeked)[0].from_id, "from");
    EXPECT_EQ((*peeked)[4].from_id, "");
    EXPECT_EQ((*peeked)[3].ttl_seconds, 86400);
    EXPECT_EQ(count_pending("t", kivery_dir()).value_or(-1), 5);
    EXPECT_EQ(spool_stats("t", kivery_dir()).value_or(SpoolStats{}).messages, 7);

    auto first = lease_pending("t", kivery_dir(), 2);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(bodies_of(*first), (Bodies{"one", "two"}));
    // The expired and the delivered row went with the first take.
    EXPECT_EQ(spool_stats("t", kivery_dir()).value_or(SpoolStats{}).messages, 5);
    // Held, they are no longer seen; the rest is.
    EXPECT_EQ(bodies_of(peek_pending("t", kivery_dir()).value_or(std::vector<SpoolMessage>{})),
              (Bodies{"three", "lasting", "four"}));

    // Given back, they are exactly what they were, with the ids their taking gave them, and
    // come out first again.
    ASSERT_TRUE(give_back_taken("t", kivery_dir(), taken_ids(*first)));
    EXPECT_EQ(peek_pending("t", kivery_dir(), 2).value_or(std::vector<SpoolMessage>{}), *first);
    EXPECT_TRUE(is_message_id((*first)[0].msg_id));
    EXPECT_NE((*first)[0].msg_id, (*first)[1].msg_id);

    auto rest = take_pending("t", kivery_dir(), std::nullopt);
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(bodies_of(*rest), (Bodies{"one", "two", "three", "lasting", "four"}));
    EXPECT_EQ(take_pending("t", kivery_dir(), std::nullopt).value_or(std::vector<SpoolMessage>{1}),
              std::vector<SpoolMessage>{});
    EXPECT_EQ(spool_stats("t", kivery_dir()).value_or(SpoolStats{-1, -1}).messages, 0);

    // A stored row answers its id, and can be deleted by it, also twice.
    const auto id = store_message("t", {"s", "kept"}, kivery_dir());
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(peek_pending("t", kivery_dir()).value_or(std::vector<SpoolMessage>{}).at(0).id, *id);
    EXPECT_TRUE(delete_message("t", *id, kivery_dir()));
    EXPECT_TRUE(delete_message("t", *id, kivery_dir()));
    EXPECT_EQ(count_pending("t", kivery_dir()).value_or(-1), 0);

    // Several at once answer their ids in the order given; none is nothing to store.
    const auto ids = store_messages("t", {{"a", "first"}, {"b", "second"}}, kivery_dir());
    ASSERT_TRUE(ids) << ids.error().message;
    const auto stored = peek_pending("t", kivery_dir()).value_or(std::vector<SpoolMessage>{});
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{stored[0].id, stored[1].id}));
    EXPECT_EQ(bodies_of(stored), (Bodies{"first", "second"}));
    EXPECT_EQ(stored[1].from_id, "b");
    EXPECT_EQ(store_messages("t", {}, kivery_dir()).value_or(std::vector<std::int64_t>{0}),
              std::vector<std::int64_t>{});
}

// A listener and `kiv inbox` may read one spool at once: no row is ever handed to both, and
// none is missed, while senders go on queuing.
TEST_F(Spool, ConcurrentTakersHandOutEachRowOnce) {
    constexpr int k_messages = 200;
    constexpr int k_takers = 3;
    ASSERT_TRUE(open_spool("c", kivery_dir()));
    std::atomic<bool> queued_all{false};
    std::vector<std::vector<test::Message>> seen(k_takers);
    std::vector<std::string> errors(k_takers);
    std::vector<std::thread> takers;
    for (int t = 0; t < k_takers; ++t) {
        takers.emplace_back([&, t] {
            // Bounded: every pass after the last queue finds the spool empty and ends.
            for (int pass = 0; pass < 100000; ++pass) {
                const bool last = queued_all;
                auto taken = take_pending("c", kivery_dir(), 7);
                if (!taken) {
                    errors[t] = taken.error().message;
                    return;
                }
                for (const auto& row : *taken) {
                    seen[t].push_back({"c", row.from_id, row.body});
                }
                if (last && taken->empty()) {
                    return;
                }
            }
        });
    }
    std::vector<test::Message> sent;
    for (int m = 0; m < k_messages; ++m) {
        sent.push_back({"c", "s", "m" + std::to_string(m)});
        ASSERT_TRUE(queue_message("c", "s", sent.back().body, kivery_dir()));
    }
    queued_all = true;
    for (auto& taker : takers) {
        taker.join();
    }
    std::vector<test::Message> all;
    for (int t = 0; t < k_takers; ++t) {
        EXPECT_EQ(errors[t], "") << "taker " << t;
        all.insert(all.end(), seen[t].begin(), seen[t].end());
    }
    const auto reckoning = test::reckon(sent, all);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
    EXPECT_EQ(count_pending("c", kivery_dir()).value_or(-1), 0);
}

// Another program may have stored a row with other types or bytes that are not UTF-8: it is
// still handed out, mended, rather than stopping every later row.
TEST_F(Spool, TakeReadsRowsThatOtherProgramsStoredOddly) {
    const auto perch = kivery_dir() / "odd";
    exec_on(perch, "INSERT INTO messages (from_id, body, created_at) VALUES "
                   "(42, X'68690A', '123'), ('f', CAST(X'61FF62' AS TEXT), 7)");
    const auto taken = take_pending("odd", kivery_dir(), std::nullopt);
    ASSERT_TRUE(taken) << taken.error().message;
    ASSERT_EQ(taken->size(), 2U);
    // Rows stored without an id are given one as they are taken.
    EXPECT_EQ(*taken, (std::vector<SpoolMessage>{{1, "42", "hi\n", 123, 0, (*taken)[0].msg_id},
                                                 {2, "f",
                                                  "a\xEF\xBF\xBD"
                                                  "b",
                                                  7, 0, (*taken)[1].msg_id}}));
    EXPECT_TRUE(is_message_id((*taken)[0].msg_id) && is_message_id((*taken)[1].msg_id));
}

namespace {

// The mark a taker with this ID and start fingerprint sets.
std::int64_t mark_of(std::uint32_t pid, std::uint32_t stamp) {
    return static_cast<std::int64_t>((std::uint64_t{pid} << 32) | stamp);
}

// The mark of the running process with this ID, as its own takes would set it.
std::int64_t running_mark(std::uint32_t pid) {
    const auto start = os::process_start(pid);
    EXPECT_EQ(start.state, os::ProcessStart::State::Running) << pid;
    EXPECT_TRUE(start.stamp.has_value()) << pid;
    return mark_of(pid, start.stamp.value_or(0));
}

std::vector<std::int64_t> marks_in(const fs::path& perch) {
    std::vector<std::int64_t> marks;
    auto db = open_spool_at(perch);
    if (!db) {
        ADD_FAILURE() << db.error().message;
        return marks;
    }
    auto statement = db->prepare("SELECT deferred FROM messages ORDER BY id");
    while (statement && statement->step().value_or(false)) {
        marks.push_back(statement->column_int(0).value_or(-1));
    }
    return marks;
}

} // namespace

// Taking is a lease: taken rows stay in the spool under the taker's mark, pending for list,
// unseen and untaken by other readers, until they are confirmed (gone) or given back (waiting
// again as they were, id included).
TEST_F(Spool, LeasedRowsStayHeldUntilConfirmedOrGivenBack) {
    const auto perch = kivery_dir() / "l";
    for (const char* body : {"one", "two", "three", "four"}) {
        ASSERT_TRUE(queue_message("l", "from", body, kivery_dir()));
    }
    const auto before = peek_pending("l", kivery_dir()).value_or(std::vector<SpoolMessage>{});
    ASSERT_EQ(before.size(), 4U);

    auto first = lease_pending("l", kivery_dir(), 2);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(taken_ids(*first), (std::vector<std::int64_t>{before[0].id, before[1].id}));
    const std::int64_t own = own_taker_mark();
    // A taker is known by the lock file it holds, whatever PID namespace it runs in; where every
    // reader sees the same process IDs, by its process.
    if (os::process_ids_are_shared()) {
        EXPECT_EQ(own, running_mark(os::current_process_id()));
    } else {
        EXPECT_LT(own, 0);
        EXPECT_TRUE(fs::exists(perch / ".takers"));
    }
    EXPECT_FALSE(taker_gone(own, perch));
    EXPECT_EQ(marks_in(perch), (std::vector<std::int64_t>{own, own, 0, 0}));
    // Held: still pending for list and doctor, but neither seen nor taken by another reader.
    EXPECT_EQ(count_pending("l", kivery_dir()).value_or(-1), 4);
    EXPECT_EQ(bodies_of(peek_pending("l", kivery_dir()).value_or(std::vector<SpoolMessage>{})),
              (Bodies{"three", "four"}));
    auto second = lease_pending("l", kivery_dir(), std::nullopt);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(bodies_of(*second), (Bodies{"three", "four"}));
    EXPECT_EQ(take_pending("l", kivery_dir(), std::nullopt).value_or(std::vector<SpoolMessage>{1}),
              std::vector<SpoolMessage>{});

    // "one" written whole, "two" not; "three" and "four" written whole.
    ASSERT_TRUE(confirm_taken("l", kivery_dir(), {(*first)[0].id}));
    ASSERT_TRUE(fs::remove(perch / k_has_messages_marker));
    ASSERT_TRUE(give_back_taken("l", kivery_dir(), {(*first)[1].id}));
    EXPECT_TRUE(fs::exists(perch / k_has_messages_marker));
    ASSERT_TRUE(confirm_taken("l", kivery_dir(), taken_ids(*second)));
    EXPECT_EQ(peek_pending("l", kivery_dir()).value_or(std::vector<SpoolMessage>{}),
              (std::vector<SpoolMessage>{(*first)[1]}));
    EXPECT_EQ(marks_in(perch), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(count_pending("l", kivery_dir()).value_or(-1), 1);

    // Confirming or giving back what this process does not hold changes nothing.
    ASSERT_TRUE(confirm_taken("l", kivery_dir(), {before[1].id}));
    ASSERT_TRUE(give_back_taken("l", kivery_dir(), {before[0].id}));
    EXPECT_EQ(peek_pending("l", kivery_dir()).value_or(std::vector<SpoolMessage>{}),
              (std::vector<SpoolMessage>{(*first)[1]}));
}

// The reclaim rule. Rows of a taker that has gone wait again, and so do rows whose mark names a
// running process that started at another moment (its ID reused); rows of a running taker stay
// its own, whoever looks.
TEST_F(Spool, RowsOfGoneTakersWaitAgainAndRunningTakersKeepTheirs) {
    const auto perch = kivery_dir() / "r";
    test::Process idle = test::idle_process();
    const std::int64_t running = running_mark(idle.pid());
    const std::uint32_t gone_pid = test::dead_pid();
    struct Case {
        const char* body;
        std::int64_t mark;
        bool waiting;
    };
    const std::vector<Case> cases = {
        {"not taken", 0, true},
        {"held by a running taker", running, false},
        {"taker gone", mark_of(gone_pid, 12345), true},
        {"taker ID reused by another process", running ^ 1, true},
        {"a mark that names no process", 77, true},
        {"a negative mark", -5, true},
        {"held by this process", own_taker_mark(), false},
    };
    for (const Case& each : cases) {
        exec_on(perch,
                ("INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('f', '" +
                 std::string(each.body) + "', 1, " + std::to_string(each.mark) + ")")
                    .c_str());
    }
    Bodies waiting;
    for (const Case& each : cases) {
        if (each.mark != 0) {
            EXPECT_EQ(taker_gone(each.mark, perch), each.waiting) << each.body;
        }
        if (each.waiting) {
            waiting.emplace_back(each.body);
        }
    }
    EXPECT_EQ(bodies_of(peek_pending("r", kivery_dir()).value_or(std::vector<SpoolMessage>{})),
              waiting);
    auto taken = lease_pending("r", kivery_dir(), std::nullopt);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(bodies_of(*taken), waiting);
    // Given back, they are waiting; the running taker's row is still its own.
    ASSERT_TRUE(give_back_taken("r", kivery_dir(), taken_ids(*taken)));
    auto again = take_pending("r", kivery_dir(), std::nullopt);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(bodies_of(*again), waiting);
    idle.kill();
    // Its taker gone, that row waits too; this process still holds its own.
    EXPECT_EQ(
        bodies_of(
            take_pending("r", kivery_dir(), std::nullopt).value_or(std::vector<SpoolMessage>{})),
        (Bodies{"held by a running taker"}));
    EXPECT_EQ(count_pending("r", kivery_dir()).value_or(-1), 1);
}

// Rows that will never be handed out (delivered, expired) go with a take, except those a running
// taker holds: they are its own to remove.
TEST_F(Spool, TakePurgesOnlyRowsNoRunningTakerHolds) {
    const auto perch = kivery_dir() / "p";
    const std::string own = std::to_string(own_taker_mark());
    exec_on(perch,
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
            "deferred) VALUES ('f', 'expired', 1000, 60, 0, 0), "
            "('f', 'delivered', 1000, 0, 1, 0), ('f', 'expired, taker gone', 1000, 60, 0, 77)");
    exec_on(perch, ("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                    "VALUES ('f', 'expired, held', 1000, 60, " +
                    own + ")")
                       .c_str());
    ASSERT_TRUE(lease_pending("p", kivery_dir(), std::nullopt));
    EXPECT_EQ(text_of(perch, "SELECT group_concat(body) FROM messages"), "expired, held");
}
