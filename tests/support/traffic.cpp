#include "support/traffic.hpp"

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "platform/path.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <system_error>
#include <thread>

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds k_busy_timeout{5000};
// How many messages of each kind a reckoning names.
constexpr std::size_t k_named = 5;
constexpr std::size_t k_body_shown = 40;

void name_some(std::ostream& out, const char* kind, const std::vector<Message>& messages) {
    out << messages.size() << " " << kind;
    for (std::size_t i = 0; i < messages.size() && i < k_named; ++i) {
        // A long body by its start and its size, so that a report of large messages stays
        // readable.
        const std::string& body = messages[i].body;
        out << (i == 0 ? ": " : "; ") << messages[i].target << " <- " << messages[i].sender << ": "
            << body.substr(0, k_body_shown);
        if (body.size() > k_body_shown) {
            out << "... (" << body.size() << " bytes)";
        }
    }
    out << (messages.size() > k_named ? "; ...\n" : "\n");
}

} // namespace

Reckoning reckon(const std::vector<Message>& sent, const std::vector<Message>& found) {
    std::map<Message, int> seen;
    for (const Message& message : found) {
        ++seen[message];
    }
    Reckoning reckoning;
    for (const Message& message : sent) {
        const auto entry = seen.find(message);
        if (entry == seen.end()) {
            reckoning.lost.push_back(message);
            continue;
        }
        if (entry->second > 1) {
            reckoning.duplicated.push_back(message);
        }
        seen.erase(entry);
    }
    for (const auto& [message, times] : seen) {
        reckoning.unsent.push_back(message);
    }
    return reckoning;
}

std::ostream& operator<<(std::ostream& out, const Reckoning& reckoning) {
    name_some(out, "lost", reckoning.lost);
    name_some(out, "duplicated", reckoning.duplicated);
    name_some(out, "found but never sent", reckoning.unsent);
    return out;
}

void Problems::add(std::string what) {
    std::lock_guard lock(m_mutex);
    if (m_list.size() < 20) {
        m_list.push_back(std::move(what));
    }
    ++m_count;
}

std::size_t Problems::count() {
    std::lock_guard lock(m_mutex);
    return m_count;
}

std::string Problems::text() {
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& line : m_list) {
        all += line + "\n";
    }
    return all;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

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
