#include "support/traffic.hpp"

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "platform/path.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <system_error>

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds k_busy_timeout{5000};

} // namespace

void register_listener(const fs::path& kivery, std::string_view id, std::string_view address,
                       std::uint32_t pid) {
    auto db = open_registry(kivery);
    ASSERT_TRUE(db) << db.error().message;
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'test')");
    ASSERT_TRUE(insert) << insert.error().message;
    ASSERT_TRUE(insert->bind(1, id));
    ASSERT_TRUE(insert->bind(2, address));
    ASSERT_TRUE(insert->bind(3, static_cast<std::int64_t>(pid)));
    const auto done = insert->run();
    ASSERT_TRUE(done) << done.error().message;
}

std::vector<Message> spooled_messages(const fs::path& kivery) {
    std::vector<Message> messages;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kivery, ec)) {
        const fs::path spool = entry.path() / "spool.db";
        if (!fs::exists(spool, ec)) {
            continue;
        }
        const std::string target = os::path_to_utf8(entry.path().filename());
        auto db = sqlite::Connection::open(spool, k_busy_timeout);
        EXPECT_TRUE(db) << target << ": " << db.error().message;
        if (!db) {
            continue;
        }
        auto rows = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
        EXPECT_TRUE(rows) << target << ": " << rows.error().message;
        if (!rows) {
            continue;
        }
        // A spool holds a bounded number of rows: each step takes one or ends.
        for (;;) {
            auto more = rows->step();
            EXPECT_TRUE(more) << target << ": " << more.error().message;
            if (!more || !*more) {
                break;
            }
            messages.push_back(Message{target, rows->column_text(0).value_or("<not text>"),
                                       rows->column_text(1).value_or("<not text>")});
        }
    }
    EXPECT_FALSE(ec) << "listing " << kivery << ": " << ec.message();
    return messages;
}

std::vector<Message> received_messages(const FrameTally& tally, std::string_view target) {
    std::vector<Message> messages;
    for (const std::string& payload : tally.payloads) {
        auto parts = split_payload(payload);
        EXPECT_TRUE(parts) << "not a payload: " << payload;
        if (parts) {
            messages.push_back(Message{std::string(target), parts->sender, parts->body});
        }
    }
    return messages;
}

std::string integrity_check(const fs::path& database) {
    auto db = sqlite::Connection::open(database, k_busy_timeout);
    if (!db) {
        return db.error().message;
    }
    auto check = db->prepare("PRAGMA integrity_check");
    if (!check) {
        return check.error().message;
    }
    auto row = check->step();
    if (!row) {
        return row.error().message;
    }
    return *row ? check->column_text(0).value_or("<no text>") : "<no row>";
}

} // namespace kiv::test
