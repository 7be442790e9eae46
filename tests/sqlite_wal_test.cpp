#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"
#include "support/temp_nuk_home.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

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
