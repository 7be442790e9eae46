#include "support/doctor_fixtures.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <system_error>

namespace kiv {

void PrintTo(const CheckRow& row, std::ostream* out) {
    static constexpr const char* k_status[] = {"pass", "warn", "fail"};
    *out << '{' << k_status[static_cast<int>(row.status)] << " \"" << row.name << "\" \""
         << row.detail << "\"}";
}

namespace test {

CheckRow pass(std::string name, std::string detail) {
    return {.name = std::move(name), .detail = std::move(detail), .status = CheckStatus::Pass};
}
CheckRow warn(std::string name, std::string detail) {
    return {.name = std::move(name), .detail = std::move(detail), .status = CheckStatus::Warn};
}
CheckRow fail(std::string name, std::string detail) {
    return {.name = std::move(name), .detail = std::move(detail), .status = CheckStatus::Fail};
}

void touch(const std::filesystem::path& file, std::string_view content) {
    const Result<void> written = write_file(file, content);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
}

void fill_spool(const std::filesystem::path& perch, int count, std::int64_t total_chars) {
    Result<sqlite::Connection> spool = open_spool_at(perch);
    ASSERT_TRUE(spool) << spool.error().message;
    ASSERT_TRUE(spool->exec("BEGIN"));
    const std::int64_t each = total_chars / count;
    for (int i = 0; i < count; ++i) {
        const std::int64_t chars = i == 0 ? each + total_chars % count : each;
        Result<sqlite::Statement> insert =
            spool->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('t', ?1, 0)");
        ASSERT_TRUE(insert) << insert.error().message;
        ASSERT_TRUE(insert->bind(1, std::string(static_cast<std::size_t>(chars), 'x')));
        ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(spool->exec("COMMIT"));
}

std::int64_t agent_count() {
    Result<sqlite::Connection> registry =
        sqlite::Connection::open(kivery_dir() / ".registry", std::chrono::milliseconds(5000));
    if (!registry) {
        return -1;
    }
    Result<sqlite::Statement> query = registry->prepare("SELECT COUNT(*) FROM agents");
    if (!query || !query->step().value_or(false)) {
        return -1;
    }
    return query->column_int(0).value_or(-1);
}

void remove_registry() {
    const std::filesystem::path kivery = kivery_dir();
    for (const char* name : {".registry", ".registry-wal", ".registry-shm"}) {
        std::error_code ec;
        std::filesystem::remove_all(kivery / name, ec);
        EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
}

} // namespace test
} // namespace kiv
