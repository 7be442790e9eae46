// The pending counts kept in the kivery, as the readers of one perch use them: a spool known to
// hold nothing is not opened, and nothing written into it afterwards, by kiv or another program,
// is missed.
#include "agent/inbox.hpp"

#include "common/count_cache.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "platform/process_stamp.hpp"
#include "support/process.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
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

std::string run_kiv(const std::vector<std::string>& args, const std::string& input = "") {
    auto run = test::run_process(test::kiv_program(), args, input, {}, k_run_limit);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    if (!run) {
        return "";
    }
    EXPECT_EQ(run->exit_code, 0) << run->err;
    return run->out;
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

// Dates the spool's files an hour back, as those of a perch that has been quiet a while.
void age_spool(const fs::path& perch) {
    for (const char* name : {"spool.db", "spool.db-wal"}) {
        const fs::path file = perch / name;
        if (fs::exists(file)) {
            fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
        }
    }
}

// Runs `sql` through a connection of its own, as another program writing into the spool would.
void write_behind(const fs::path& perch, const std::string& sql) {
    auto db = sqlite::Connection::open(perch / k_spool_file, sqlite::k_busy_timeout);
    ASSERT_TRUE(db) << db.error().message;
    const auto done = db->exec(sql.c_str());
    ASSERT_TRUE(done) << done.error().message;
}

struct Reader {
    const char* name;
    // What the reader handed out of alice's spool.
    std::function<std::string()> read;
};

struct Writer {
    const char* name;
    // Puts a message with the body `body` into alice's spool.
    std::function<void(const std::string& body)> write;
};

class CountCache : public test::NukHomeTest {
protected:
    void SetUp() override { KIV_SKIP_WITHOUT_PROGRAM(); }
};

// For each reader and each way a message arrives: a spool found empty is kept as empty and then
// not opened, and a message written behind the kept count's back is handed out at the next read.
TEST_F(CountCache, AReaderSkipsASpoolKeptEmptyYetMissesNoMessageWrittenBehindItsBack) {
    const std::vector<Reader> readers = {
        {"hook",
         [] {
             return run_kiv({"hook", k_id}, k_stop_event);
         }},
        {"inbox",
         [] {
             return run_kiv({"inbox", k_id});
         }},
        {"take_waiting",
         [] {
             auto taken = agent::take_waiting(k_id, std::nullopt);
             EXPECT_TRUE(taken) << taken.error().message;
             if (!taken) {
                 return std::string();
             }
             EXPECT_TRUE(agent::confirm_written(k_id, taken->rows));
             return taken->lines;
         }},
    };
    const fs::path perch = perch_dir(k_id);
    const std::vector<Writer> writers = {
        {"kiv send",
         [](const std::string& body) {
             run_kiv({"send", k_id, body, "--from", "bob"});
         }},
        {"another program",
         [perch](const std::string& body) {
             write_behind(perch,
                          "INSERT INTO messages (from_id, body, created_at) VALUES ('bob', '" +
                              body + "', CAST(strftime('%s', 'now') AS INTEGER))");
         }},
    };
    for (const Reader& reader : readers) {
        for (const Writer& writer : writers) {
            SCOPED_TRACE(std::string(reader.name) + " after " + writer.name);
            // A perch whose spool holds nothing and has been quiet.
            ASSERT_TRUE(queue_message(k_id, "bob", "old", kivery_dir()));
            ASSERT_TRUE(take_pending(k_id, kivery_dir(), std::nullopt));
            age_spool(perch);
            EXPECT_EQ(reader.read(), "");
            EXPECT_EQ(kept_count(k_id), 0u) << "the empty spool was not kept";
            EXPECT_EQ(reader.read(), "");

            const std::string body = std::string("new-from-") + reader.name;
            writer.write(body);
            const std::string got = reader.read();
            EXPECT_NE(got.find(body), std::string::npos) << got;
            EXPECT_EQ(reader.read(), "");
        }
    }
}

// A row held by a running taker is pending: a reader that cannot take it keeps no count of 0, so
// the row is handed out once its taker has ended without a word.
TEST_F(CountCache, ARowWhoseTakerEndsWithoutAWordIsHandedOut) {
    const fs::path perch = perch_dir(k_id);
    ASSERT_TRUE(queue_message(k_id, "bob", "old", kivery_dir()));
    ASSERT_TRUE(take_pending(k_id, kivery_dir(), std::nullopt));
    test::Process taker = test::idle_process();
    const auto start = os::process_start(taker.pid());
    ASSERT_TRUE(start.stamp.has_value());
    // The mark that taker's own takes would set: its ID over its start's fingerprint.
    const auto mark = static_cast<std::int64_t>((std::uint64_t{taker.pid()} << 32) | *start.stamp);
    ASSERT_NO_FATAL_FAILURE(write_behind(
        perch, "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('bob', 'held', "
               "CAST(strftime('%s', 'now') AS INTEGER), " +
                   std::to_string(mark) + ")"));
    // Opened once by kiv, which keeps its WAL, so that the readers' stamps can settle.
    ASSERT_EQ(count_pending(k_id, kivery_dir()).value_or(-1), 1);
    age_spool(perch);
    EXPECT_EQ(run_kiv({"hook", k_id}, k_stop_event), "");
    EXPECT_EQ(run_kiv({"inbox", k_id}), "");
    EXPECT_NE(kept_count(k_id), std::optional<std::uint64_t>(0));

    (void)taker.kill();
    EXPECT_NE(run_kiv({"inbox", k_id}).find("held"), std::string::npos);
}

} // namespace
} // namespace kiv
