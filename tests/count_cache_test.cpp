// The pending counts kept in the kivery, as the readers of one perch use them: a spool known to
// hold nothing is not opened, and nothing written into it afterwards, by kiv or another program,
// is missed, however slowly the writer's commit reaches the disk.
#include "agent/inbox.hpp"

#include "common/count_cache.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "platform/file_stamp.hpp"
#include "platform/path.hpp"
#include "platform/process_stamp.hpp"
#include "support/perch_files.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_run_limit = 60s;
constexpr const char* k_id = "alice";
constexpr const char* k_stop_event =
    R"({"hook_event_name":"Stop","stop_hook_active":false,"session_id":"s",)"
    R"("transcript_path":"/tmp/t","cwd":"/tmp"})"
    "\n";
// In the body of every message these tests write, so that a reader's output can be counted.
constexpr std::string_view k_mark = "msg-mark";

std::string run_kiv(const std::vector<std::string>& args, const std::string& input = "") {
    auto run = test::run_process(test::kiv_program(), args, input, {}, k_run_limit);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    if (!run) {
        return "";
    }
    EXPECT_EQ(run->exit_code, 0) << run->err;
    return run->out;
}

std::uint64_t marks_in(std::string_view text) {
    std::uint64_t count = 0;
    for (auto at = text.find(k_mark); at != std::string_view::npos;
         at = text.find(k_mark, at + 1)) {
        ++count;
    }
    return count;
}

// The pending count kept for `id`, if one is.
std::optional<std::uint64_t> kept_count(std::string_view id) {
    const auto text = read_file(kivery_dir() / k_count_cache_file);
    if (!text) {
        return std::nullopt;
    }
    const std::string key = "\n" + std::string(id) + " ";
    const auto at = text->find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // The fields after the name: counted at, has an end, its end, the count.
    std::istringstream fields(text->substr(at + key.size()));
    std::int64_t counted_at = 0;
    std::int64_t has_until = 0;
    std::int64_t until = 0;
    std::uint64_t pending = 0;
    fields >> counted_at >> has_until >> until >> pending;
    return pending;
}

// The pending count that `kiv list` shows for `id`.
std::uint64_t listed_pending(std::string_view id) {
    const std::string out = run_kiv({"list"});
    const auto listed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(listed.is_discarded()) << out;
    for (const char* group : {"online", "offline"}) {
        if (!listed.is_object() || !listed.contains(group)) {
            continue;
        }
        for (const auto& row : listed[group]) {
            if (row.value("id", "") == id) {
                return row.value("pending", std::uint64_t{0});
            }
        }
    }
    ADD_FAILURE() << id << " is not listed: " << out;
    return 0;
}

const std::vector<const char*> k_spool_files = {"spool.db", "spool.db-wal"};

// Dates the spool's files an hour back, as those of a perch that has been quiet a while, or of
// a commit whose sync has outlasted any margin of time.
void age_spool(const fs::path& perch) {
    for (const char* name : k_spool_files) {
        const fs::path file = perch / name;
        if (fs::exists(file)) {
            fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
        }
    }
}

using SpoolTimes = std::map<std::string, fs::file_time_type>;

SpoolTimes spool_times(const fs::path& perch) {
    SpoolTimes times;
    for (const char* name : k_spool_files) {
        std::error_code ec;
        const auto time = fs::last_write_time(perch / name, ec);
        if (!ec) {
            times[name] = time;
        }
    }
    return times;
}

// Dates the spool's files back to `times`, as a file system whose clock ticks coarsely leaves a
// file written within the tick of an earlier write: what the files hold must tell the change.
void restore_times(const fs::path& perch, const SpoolTimes& times) {
    for (const auto& [name, time] : times) {
        std::error_code ec;
        if (fs::exists(perch / name, ec)) {
            fs::last_write_time(perch / name, time, ec);
            EXPECT_FALSE(ec) << name << ": " << ec.message();
        }
    }
}

// Runs `sql` through a connection of its own, as another program writing into the spool would
// (closing as SQLite does by default).
void write_behind(const fs::path& perch, const std::string& sql) {
    auto db = sqlite::Connection::open(perch / k_spool_file, sqlite::k_busy_timeout);
    ASSERT_TRUE(db) << db.error().message;
    const auto done = db->exec(sql.c_str());
    ASSERT_TRUE(done) << done.error().message;
}

// A message from bob with `body`, made at `created_at` (now when not given), pending for
// `ttl_seconds` (0: for ever).
std::string insert_sql(std::string_view body, std::int64_t ttl_seconds = 0,
                       std::optional<std::int64_t> created_at = std::nullopt) {
    return "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('bob', '" +
           std::string(k_mark) + " " + std::string(body) + "', " +
           std::to_string(created_at.value_or(now_unix_secs())) + ", " +
           std::to_string(ttl_seconds) + ")";
}

// Runs `sql` through a connection opened as kiv opens a spool, which keeps its WAL.
void write_as_kiv(const fs::path& perch, const std::string& sql) {
    auto db = open_spool_at(perch);
    ASSERT_TRUE(db) << db.error().message;
    const auto done = db->exec(sql.c_str());
    ASSERT_TRUE(done) << done.error().message;
}

// Takes every waiting row out of alice's spool, as a reader would.
void empty_spool() {
    auto rows = lease_pending(k_id, kivery_dir(), std::nullopt);
    ASSERT_TRUE(rows) << rows.error().message;
    const auto confirmed = confirm_taken(k_id, kivery_dir(), taken_ids(*rows));
    ASSERT_TRUE(confirmed) << confirmed.error().message;
}

// Another program's commit into alice's spool whose sync of the WAL waits until the test lets
// it go: its frames are in the WAL, and readers do not see it yet.
class SlowCommit {
public:
    // Starts the commit of `sql` and waits until it is in its sync.
    static std::optional<SlowCommit> start(const fs::path& perch, const std::string& sql,
                                           const fs::path& output_dir) {
        static int started = 0;
        test::Launch launch;
        launch.hold_input = true;
        launch.output = test::Output::files;
        launch.output_dir = output_dir;
        launch.output_name = "spool_sql-" + std::to_string(++started);
        auto process = test::Process::start(
            test::program_beside_this_one("spool_sql"),
            {"--hold-sync", "--keep-wal", os::path_to_utf8(perch / k_spool_file), sql}, launch);
        if (!process) {
            ADD_FAILURE() << process.error().message;
            return std::nullopt;
        }
        SlowCommit commit(std::move(*process));
        if (!commit.wait_for("syncing")) {
            return std::nullopt;
        }
        return commit;
    }

    // Lets the sync go; true once the commit has returned. The program keeps its connection
    // open until finish().
    bool release() { return m_process.write_input("go\n") && wait_for("committed"); }

    // Closes its connection, leaving the WAL as kiv's connections do; true when it ended well.
    bool finish() {
        m_process.close_input();
        const auto exit = m_process.wait(k_run_limit);
        const bool ok = exit && exit->code == 0;
        EXPECT_TRUE(ok) << m_process.err();
        return ok;
    }

    // Kills the program in its sync: the commit's frames stay in the WAL, never made visible by
    // their writer.
    void kill() { (void)m_process.kill(); }

private:
    explicit SlowCommit(test::Process process) : m_process(std::move(process)) {}

    // Waits until the program has printed `text`: the progress of its commit, bounded.
    bool wait_for(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + k_run_limit;
        while (m_process.out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline ||
                m_process.wait(std::chrono::milliseconds(0))) {
                ADD_FAILURE() << "spool_sql did not print " << text << "; out: " << m_process.out()
                              << "; err: " << m_process.err();
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    test::Process m_process;
};

struct Reader {
    const char* name;
    // How many messages of alice's spool it shows, taking none (it may run beside a commit
    // that holds the write lock).
    std::function<std::uint64_t()> look;
    // How many it hands out, taking them (as `look` where the reader takes nothing).
    std::function<std::uint64_t()> take;
};

std::uint64_t hook_hands_out() {
    return marks_in(run_kiv({"hook", k_id}, k_stop_event));
}

std::uint64_t mcp_peeks() {
    auto lines = agent::peek_waiting(k_id, std::nullopt);
    EXPECT_TRUE(lines) << lines.error().message;
    return lines ? marks_in(*lines) : 0;
}

std::uint64_t mcp_takes() {
    auto taken = agent::take_waiting(k_id, std::nullopt);
    EXPECT_TRUE(taken) << taken.error().message;
    if (!taken) {
        return 0;
    }
    EXPECT_TRUE(agent::confirm_written(k_id, taken->rows));
    return marks_in(taken->lines);
}

// The readers that use the kept counts: the Stop hook, kiv inbox, kiv list, and the calls that
// kiv mcp's inbox and wait tools make.
std::vector<Reader> readers() {
    return {
        {"kiv hook", hook_hands_out, hook_hands_out},
        {"kiv inbox",
         [] {
             return marks_in(run_kiv({"inbox", k_id, "--peek"}));
         },
         [] {
             return marks_in(run_kiv({"inbox", k_id}));
         }},
        {"kiv list", [] { return listed_pending(k_id); }, [] { return listed_pending(k_id); }},
        {"kiv mcp tools", mcp_peeks, mcp_takes},
    };
}

class CountCache : public test::NukHomeTest {
protected:
    void SetUp() override {
        KIV_SKIP_WITHOUT_PROGRAM();
        // A perch that kiv list lists (its agent has gone), with a spool that has held a message
        // and holds none now.
        m_perch = test::make_perch(k_id);
        test::write_info(m_perch, test::dead_pid());
        ASSERT_TRUE(queue_message(k_id, "bob", "old", kivery_dir()));
        ASSERT_NO_FATAL_FAILURE(empty_spool());
    }

    fs::path m_perch;
};

// For each reader and each way a message arrives: a spool found empty is kept as empty and then
// not opened, and a message written behind the kept count's back is handed out at the next read.
TEST_F(CountCache, AReaderSkipsASpoolKeptEmptyYetMissesNoMessageWrittenBehindItsBack) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> writers = {
        {"kiv send",
         [](const std::string& body) {
             run_kiv({"send", k_id, std::string(k_mark) + " " + body, "--from", "bob"});
         }},
        {"another program",
         [this](const std::string& body) { write_behind(m_perch, insert_sql(body)); }},
    };
    for (const Reader& reader : readers()) {
        for (const auto& [writer, write] : writers) {
            SCOPED_TRACE(std::string(reader.name) + " after " + writer);
            EXPECT_EQ(reader.take(), 0u);
            EXPECT_EQ(kept_count(k_id), 0u) << "the empty spool was not kept";
            EXPECT_EQ(reader.take(), 0u);

            write(std::string("new-from-") + reader.name);
            EXPECT_EQ(reader.take(), 1u);
            ASSERT_NO_FATAL_FAILURE(empty_spool());
        }
    }
}

// A commit whose sync takes longer than any margin of time, from another program that keeps its
// WAL as kiv send does: readers that look while it syncs see nothing yet, and the next look after
// it returned, or after its writer died in the sync, hands the message out. Nothing else writes
// to the spool meanwhile; the files are dated back while the sync lasts, as a sync that outlasts
// any margin leaves them.
TEST_F(CountCache, ACommitWhoseSyncIsSlowIsSeenByTheNextHookInboxListAndTools) {
    for (const bool writer_dies : {false, true}) {
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(reader.name) +
                         (writer_dies ? ", the writer dies in its sync" : ", the commit returns"));
            age_spool(m_perch);
            EXPECT_EQ(reader.look(), 0u);
            EXPECT_EQ(kept_count(k_id), 0u) << "the empty spool was not kept";

            auto commit = SlowCommit::start(m_perch, insert_sql("slow"), home.path());
            ASSERT_TRUE(commit);
            age_spool(m_perch);
            EXPECT_EQ(reader.look(), 0u) << "seen before it was committed";
            EXPECT_EQ(reader.look(), 0u) << "seen before it was committed";
            if (writer_dies) {
                commit->kill();
                EXPECT_EQ(reader.take(), 1u);
            } else {
                ASSERT_TRUE(commit->release());
                EXPECT_EQ(reader.take(), 1u);
                ASSERT_TRUE(commit->finish());
            }
            ASSERT_NO_FATAL_FAILURE(empty_spool());
        }
    }
}

// One spool changed behind a kept count in every way a count can miss, each change dated back to
// the kept count's time, as a coarse clock would leave it: after each, every reader counts what
// waits, and the count is kept again for the next change.
TEST_F(CountCache, EveryChangeBehindAKeptCountIsCountedByTheNextReader) {
    struct Change {
        const char* name;
        // Makes the change, calling its argument wherever files have been written and readers
        // are to look before the change is done.
        std::function<void(const std::function<void()>& date_back)> make;
        std::uint64_t waiting_after;
    };
    const auto look_beside = [](std::uint64_t waiting) {
        EXPECT_EQ(listed_pending(k_id), waiting);
        EXPECT_EQ(marks_in(run_kiv({"inbox", k_id, "--peek"})), waiting);
        EXPECT_EQ(mcp_peeks(), waiting);
    };
    const std::vector<Change> changes = {
        {"another program's insert",
         [this](const auto&) { write_behind(m_perch, insert_sql("inserted")); }, 1},
        {"a checkpoint that empties the WAL",
         [this](const auto&) { write_behind(m_perch, "PRAGMA wal_checkpoint(TRUNCATE)"); }, 1},
        {"a lifetime that ends",
         [this](const auto& date_back) {
             // Pending up to and including `ends_at`.
             const std::int64_t created_at = now_unix_secs();
             const std::int64_t ends_at = created_at + 3;
             write_as_kiv(m_perch, insert_sql("short-lived", 3, created_at));
             date_back();
             const std::int64_t before = now_unix_secs();
             const std::uint64_t counted = listed_pending(k_id);
             if (now_unix_secs() <= ends_at) {
                 EXPECT_EQ(counted, 2u);
                 EXPECT_EQ(kept_count(k_id), 2u) << "the count with its lifetime was not kept";
             } else if (before > ends_at) {
                 EXPECT_EQ(counted, 1u);
             }
             // The lifetime ends with no write to the spool at all.
             const auto deadline = std::chrono::steady_clock::now() + k_run_limit;
             while (now_unix_secs() <= ends_at) {
                 ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                 std::this_thread::sleep_for(50ms);
             }
         },
         1},
        {"a commit whose sync is slow",
         [this, &look_beside](const auto& date_back) {
             auto commit = SlowCommit::start(m_perch, insert_sql("slow"), home.path());
             ASSERT_TRUE(commit);
             date_back();
             look_beside(1);
             ASSERT_TRUE(commit->release());
             ASSERT_TRUE(commit->finish());
         },
         2},
        {"a commit that starts the WAL afresh, over its old frames",
         [this](const auto&) {
             write_as_kiv(m_perch, "PRAGMA wal_checkpoint(RESTART); " + insert_sql("restarted"));
         },
         3},
        {"a writer that dies in its sync",
         [this, &look_beside](const auto& date_back) {
             auto commit = SlowCommit::start(m_perch, insert_sql("orphan"), home.path());
             ASSERT_TRUE(commit);
             date_back();
             look_beside(3);
             commit->kill();
         },
         4},
        {"a writer with a rollback journal",
         [this](const auto&) {
             write_behind(m_perch, "PRAGMA journal_mode = DELETE; " + insert_sql("journalled"));
         },
         5},
        {"the Stop hook handing them over", [](const auto&) { EXPECT_EQ(hook_hands_out(), 5u); },
         0},
    };
    std::uint64_t waiting = 0;
    EXPECT_EQ(listed_pending(k_id), waiting);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_EQ(kept_count(k_id), waiting) << "no count kept before the change";
        const SpoolTimes times = spool_times(m_perch);
        const std::function<void()> date_back = [this, &times] { restore_times(m_perch, times); };
        ASSERT_NO_FATAL_FAILURE(change.make(date_back));
        date_back();
        waiting = change.waiting_after;

        look_beside(waiting);
        PendingCounter counter(kivery_dir());
        EXPECT_EQ(counter.pending_in(m_perch), waiting);
        counter.save({m_perch});
        EXPECT_EQ(EmptySpoolCheck(kivery_dir(), m_perch).known_empty(), waiting == 0);
        EXPECT_EQ(listed_pending(k_id), waiting);
    }
    EXPECT_EQ(kept_count(k_id), 0u);
}

// A row held by a running taker is pending: a reader that cannot take it keeps no count of 0, so
// the row is handed out once its taker has ended without a word.
TEST_F(CountCache, ARowWhoseTakerEndsWithoutAWordIsHandedOut) {
    test::Process taker = test::idle_process();
    const auto start = os::process_start(taker.pid());
    ASSERT_TRUE(start.stamp.has_value());
    // The mark that taker's own takes would set: its ID over its start's fingerprint.
    const auto mark = static_cast<std::int64_t>((std::uint64_t{taker.pid()} << 32) | *start.stamp);
    ASSERT_NO_FATAL_FAILURE(write_behind(
        m_perch,
        "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('bob', 'held', "
        "CAST(strftime('%s', 'now') AS INTEGER), " +
            std::to_string(mark) + ")"));
    // Opened once by kiv, which keeps its WAL.
    ASSERT_EQ(count_pending(k_id, kivery_dir()).value_or(-1), 1);
    EXPECT_EQ(run_kiv({"hook", k_id}, k_stop_event), "");
    EXPECT_EQ(run_kiv({"inbox", k_id}), "");
    EXPECT_NE(kept_count(k_id), std::optional<std::uint64_t>(0));

    (void)taker.kill();
    EXPECT_NE(run_kiv({"inbox", k_id}).find("held"), std::string::npos);
}

// Looking at a spool's files leaves the locks that this process's own SQLite connections hold on
// them as they were: another program still finds the spool in use by this process's reader.
TEST_F(CountCache, LookingAtASpoolLeavesThisProcesssLocksOnItInPlace) {
    auto reader = open_spool_at(m_perch);
    ASSERT_TRUE(reader) << reader.error().message;
    // Committed into the WAL, where the transaction below reads them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader->exec(insert_sql("read").c_str()));
    }
    ASSERT_TRUE(reader->exec("BEGIN"));
    {
        // Its snapshot holds the WAL's frames until the transaction ends.
        auto counted = reader->prepare("SELECT COUNT(*) FROM messages");
        ASSERT_TRUE(counted && counted->step().value_or(false));
    }

    // Every look the readers make, with this process's read transaction open.
    EmptySpoolCheck check(kivery_dir(), m_perch);
    EXPECT_FALSE(check.known_empty());
    PendingCounter counter(kivery_dir());
    EXPECT_EQ(counter.pending_in(m_perch), 3u);
    EXPECT_EQ(counter.pending_in(m_perch), 3u);

    const std::string spool = os::path_to_utf8(m_perch / k_spool_file);
    const fs::path program = test::program_beside_this_one("spool_sql");
    // A checkpoint that would empty the WAL waits for this process's reader, and gives up.
    auto checkpoint =
        test::run_process(program, {"--busy-ms", "200", spool, "PRAGMA wal_checkpoint(TRUNCATE)"},
                          "", {}, k_run_limit);
    ASSERT_TRUE(checkpoint) << checkpoint.error().message;
    EXPECT_EQ(checkpoint->out.substr(0, 2), "1|") << "the checkpoint found no reader";
    // Leaving WAL mode needs the spool to itself.
    auto journal = test::run_process(
        program, {"--busy-ms", "200", spool, "PRAGMA journal_mode = DELETE"}, "", {}, k_run_limit);
    ASSERT_TRUE(journal) << journal.error().message;
    EXPECT_NE(journal->exit_code, 0) << "the journal mode changed under a reader: " << journal->out;

    EXPECT_TRUE(reader->exec("COMMIT"));
}

// The platform's look at a file: its stamp and stretches of its bytes, each cut where the file
// ends.
TEST(LookAtFile, GivesTheStretchesAskedForAndTellsAMissingFile) {
    test::TempNukHome home;
    const fs::path file = home.path() / "bytes";
    ASSERT_TRUE(write_file_atomic(file, "0123456789"));
    const std::vector<os::Stretch> stretches = {{0, 4}, {6, 10}, {10, 4}, {40, 4}, {3, 0}, {2, 3}};
    const auto seen = os::look_at_file(file, stretches);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->stamp, os::file_stamp(file));
    EXPECT_TRUE(seen->stamp.exists);
    EXPECT_EQ(seen->stamp.size, 10u);
    EXPECT_EQ(seen->bytes, (std::vector<std::string>{"0123", "6789", "", "", "", "234"}));

    const auto missing = os::look_at_file(home.path() / "none", stretches);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->stamp.exists);
    EXPECT_EQ(missing->bytes, std::vector<std::string>(stretches.size()));
    EXPECT_FALSE(os::look_at_file(home.path(), stretches)) << "a directory is not looked at";
}

} // namespace
} // namespace kiv
