#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <thread>

using namespace kiv;
using kiv::test::NukHomeTest;
namespace fs = std::filesystem;

namespace {

using KeptWal = NukHomeTest;

// The row count that a plain SQLite connection, opened read-only with no setting of ours,
// sees in `db_file`; -1 when it cannot read it.
long long stranger_count(const fs::path& db_file) {
    sqlite3* db = nullptr;
    long long count = -1;
    const std::string name = os::path_for_sqlite(db_file);
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

} // namespace

// Connections leave committed messages in the WAL when they close; another program must still
// see each message as soon as queue_message has returned, also across WAL truncations.
TEST_F(KeptWal, StrangerSeesEveryQueuedMessageAtOnce) {
    const fs::path spool = kivery_dir() / "p" / "spool.db";
    for (int i = 1; i <= 40; ++i) {
        ASSERT_TRUE(queue_message("p", "s", "body " + std::to_string(i), kivery_dir()));
        ASSERT_EQ(stranger_count(spool), i) << "after message " << i;
    }
}

// What is on disk after the process is gone holds every message: a copy of the database and
// its WAL (without the shared-memory index) opens with all rows.
TEST_F(KeptWal, FilesLeftBehindHoldEveryMessage) {
    const fs::path perch = kivery_dir() / "p";
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(queue_message("p", "s", "body", kivery_dir()));
    }
    ASSERT_GT(size_or_zero(perch / "spool.db-wal"), 0u) << "the messages are not in the WAL";
    const fs::path copy = home.path() / "copy";
    fs::create_directories(copy);
    fs::copy_file(perch / "spool.db", copy / "spool.db");
    fs::copy_file(perch / "spool.db-wal", copy / "spool.db-wal");
    EXPECT_EQ(stranger_count(copy / "spool.db"), 5);
}

// The kept WAL does not grow with the number of messages: once long, it is checkpointed away.
TEST_F(KeptWal, StaysShort) {
    const fs::path wal = kivery_dir() / "p" / "spool.db-wal";
    std::uintmax_t largest = 0;
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(queue_message("p", "s", std::string(500, 'x'), kivery_dir()));
        largest = std::max(largest, size_or_zero(wal));
    }
    EXPECT_GT(largest, 0u);
    // 32 pages of 4 KiB with their frame headers, the commit that passes them, the header.
    EXPECT_LT(largest, 40u * (4096 + 24) + 32);
    EXPECT_EQ(count_pending("p", kivery_dir()).value_or(-1), 120);
}

namespace {

// The stock sqlite3 program on PATH (scripts/deps installs Debian's).
std::optional<fs::path> stock_sqlite3() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / "sqlite3";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return std::nullopt;
}

// The one line that the stock program prints for `sql` on `db_file`, opened as a user would
// open it (read and write, waiting up to 5 s for a lock); nothing when it fails.
std::optional<std::string> stock_query(const fs::path& cli, const fs::path& db_file,
                                       const std::string& sql) {
    auto run = kiv::test::run_process(cli, {"-cmd", ".timeout 5000", db_file.string(), sql}, "");
    if (!run || run->exit_code != 0) {
        return std::nullopt;
    }
    std::string out = run->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// A count the stock program printed; -1 when it printed something else.
int count_of(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

} // namespace

// Another program, the stock sqlite3, reading a spool while messages are being queued sees
// every message queued before it started, and the files check out whole afterwards.
TEST_F(KeptWal, StockSqliteSeesEveryCommittedRowWhileAWriterRuns) {
    if (kiv::test::k_windows) {
        GTEST_SKIP() << "the stock sqlite3 program is a Linux one; under Windows "
                        "StrangerSeesEveryQueuedMessageAtOnce reads with a plain SQLite connection";
    }
    const auto cli = stock_sqlite3();
    if (!cli) {
        GTEST_SKIP() << "no sqlite3 program on PATH (scripts/deps installs Debian's)";
    }
    constexpr int k_messages = 60;
    constexpr int k_most_reads = 40;
    const fs::path spool = kivery_dir() / "p" / "spool.db";
    ASSERT_TRUE(queue_message("p", "s", "first", kivery_dir()));

    std::atomic<int> committed = 1;
    std::atomic<bool> failed = false;
    std::thread writer([&] {
        for (int i = 1; i < k_messages && !failed; ++i) {
            if (!queue_message("p", "s", "body " + std::to_string(i), kivery_dir())) {
                failed = true;
            }
            ++committed;
        }
    });
    // At least one read, even when the writer is done first. Nothing here may end the test
    // before the writer is joined.
    for (int reads = 0; reads < k_most_reads && (reads == 0 || committed < k_messages); ++reads) {
        const int before = committed;
        const auto count = stock_query(*cli, spool, "SELECT COUNT(*) FROM messages");
        EXPECT_TRUE(count.has_value()) << "the stock sqlite3 could not read the spool";
        if (!count) {
            break;
        }
        EXPECT_GE(count_of(*count), before) << "read " << reads;
        EXPECT_LE(count_of(*count), k_messages) << "read " << reads;
    }
    writer.join();
    ASSERT_FALSE(failed) << "queue_message failed beside the reader";
    EXPECT_EQ(stock_query(*cli, spool, "SELECT COUNT(*) FROM messages"),
              std::to_string(k_messages));
    EXPECT_EQ(stock_query(*cli, spool, "PRAGMA integrity_check"), "ok");
}
