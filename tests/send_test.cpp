#include "common/kivery.hpp"
#include "common/sqlite.hpp"
#include "kiv/send.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/agents.hpp"
#include "support/listener.hpp"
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
#include <utility>
#include <vector>

using namespace kiv;
using namespace kiv::test;
namespace fs = std::filesystem;

namespace {

struct Row {
    std::string from_id;
    std::string body;
    bool operator==(const Row&) const = default;
};

// The rows of a perch's spool; none when it has no spool file.
std::vector<Row> spool_rows(const fs::path& perch) {
    std::vector<Row> rows;
    if (!fs::exists(perch / "spool.db")) {
        return rows;
    }
    auto db = sqlite::Connection::open(perch / "spool.db", sqlite::k_busy_timeout);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) {
        return rows;
    }
    auto select = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
    EXPECT_TRUE(select) << select.error().message;
    while (select) {
        auto more = select->step();
        EXPECT_TRUE(more) << more.error().message;
        if (!more || !*more) {
            break;
        }
        rows.push_back(Row{select->column_text(0).value_or("<null>"),
                           select->column_text(1).value_or("<null>")});
    }
    return rows;
}

// Every name in the directory tree below `root`, as paths relative to it.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = os::path_to_utf8(it->path().lexically_relative(root));
        std::ranges::replace(name, '\\', '/'); // one separator on every platform
        names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    return names;
}

// The frame a listener must receive: big-endian byte length, then the payload.
std::string frame(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((size >> shift) & 0xFFu);
    }
    return bytes + payload;
}

void expect_outcome(const Result<SendOutcome>& outcome, std::string_view target, SendStatus status,
                    bool queued) {
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->target, target);
    EXPECT_EQ(to_string(outcome->status), std::string(to_string(status)));
    EXPECT_EQ(outcome->queued, queued);
}

class SendTest : public NukHomeTest {};

} // namespace

// A bad target is refused before any path is formed: not even the nuk home comes into being.
TEST_F(SendTest, InvalidTargetIsNoPerchAndResolvesNothing) {
    const fs::path fresh = home.path() / "fresh";
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(fresh));
    for (const char* target : {"", ".", "..", "a/b", "a\\b", "c:x", "/", "../escape"}) {
        SCOPED_TRACE(target);
        expect_outcome(send_result(target, "test-from", "hello"), target, SendStatus::NoPerch,
                       false);
    }
    EXPECT_FALSE(fs::exists(fresh));
}

// Outcomes reached before delivery write nothing: no spool, no registry, no perch directory.
TEST_F(SendTest, EarlyOutcomesWriteNothing) {
    make_perch("idle");
    const struct {
        const char* target;
        const char* body;
        SendStatus status;
    } cases[] = {
        {"nonexistent-test-perch-xyz", "hello", SendStatus::NoPerch},
        {"nonexistent-test-perch-xyz", "   ", SendStatus::NoPerch}, // the perch test comes first
        {"idle", "   ", SendStatus::EmptyMessage},
        {"idle", "", SendStatus::EmptyMessage},
        // Tab, line feed, carriage return, no-break space, ideographic space, line separator.
        {"idle", " \t\n\r\u00a0\u3000\u2028", SendStatus::EmptyMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " / " + c.body);
        expect_outcome(send_result(c.target, "test-from", c.body), c.target, c.status, false);
        EXPECT_EQ(tree(home.path()), (std::vector<std::string>{"kivery", "kivery/idle"}));
    }
}

// Without a listener the message lands in the spool, trimmed; the status comes from the online
// test alone.
TEST_F(SendTest, WithoutListenerTheSpoolGetsTheTrimmedBody) {
    const Process agent = idle_process();
    const auto dead = dead_pid();

    const fs::path offline = make_perch("offline");
    const fs::path online = make_perch("online");
    write_marker(online, "ready");
    write_info(online, agent.pid(), "listener");
    const fs::path ready_only = make_perch("ready-only");
    write_marker(ready_only, "ready");
    const fs::path gone = make_perch("gone");
    write_marker(gone, "ready");
    write_info(gone, dead, "live", dead);

    const struct {
        const char* target;
        fs::path perch;
        const char* sender;
        SendStatus status;
        bool queued;
    } cases[] = {
        {"offline", offline, "test-from", SendStatus::Queued, true},
        {"online", online, "test-from", SendStatus::Sent, false},
        {"ready-only", ready_only, "", SendStatus::Sent, false},
        {"gone", gone, "x", SendStatus::Queued, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        expect_outcome(send_result(c.target, c.sender, "  \u3000word one\n"), c.target, c.status,
                       c.queued);
        EXPECT_EQ(spool_rows(c.perch), (std::vector<Row>{{c.sender, "word one"}}));
        EXPECT_TRUE(fs::exists(c.perch / ".has-messages"));
    }
}

// A registered listener receives exactly one frame of the trimmed body and the spool stays
// untouched, whether the perch counts as online or not.
TEST_F(SendTest, RegisteredListenerReceivesTheFrame) {
    const Process agent = idle_process();
    const struct {
        const char* target;
        bool ready;
        const char* sender;
        const char* body;
        std::string payload;
        SendStatus status;
        bool queued;
    } cases[] = {
        {"online", true, "test-from", "\thi\n", "__REPLY_TO__:test-from\nhi\n", SendStatus::Sent,
         false},
        {"offline", false, "", " h\u00e9llo\nworld \r\n", "h\u00e9llo\nworld\n", SendStatus::Queued,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        LoopbackListener listener;
        const fs::path perch = make_perch(c.target);
        write_info(perch, agent.pid(), "listener");
        if (c.ready) {
            write_marker(perch, "ready");
        }
        // The listener is this process's: on Windows the registered process must hold it.
        add_agent(kivery_dir(), c.target, listener.address(), os::current_process_id());

        expect_outcome(send_result(c.target, c.sender, c.body), c.target, c.status, c.queued);
        EXPECT_EQ(listener.wait_for(1, std::chrono::seconds(5)),
                  std::vector<std::string>{frame(c.payload)});
        EXPECT_EQ(spool_rows(perch), std::vector<Row>{});
    }
}

// A message that could neither reach a listener nor be queued is an error, not an outcome.
TEST_F(SendTest, MessageThatGoesNowhereIsAnError) {
    const fs::path perch = make_perch("broken");
    std::error_code ec;
    fs::create_directory(perch / "spool.db", ec); // a spool that cannot be opened
    ASSERT_FALSE(ec) << ec.message();

    const auto outcome = send_result("broken", "test-from", "hello");
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().message.empty());
}
