// What the processes around a reader do to the messages it takes: its output pipe closes, its
// terminal hangs up, Ctrl-C comes while a write is blocked, it is killed hard while a write is
// blocked, its client cancels a take or ends its input during a wait. After each, every message
// is exactly once either written whole or waiting in the spool.
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/mcp_process.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Process;

// Generous: kiv processes start slowly under Wine and on a busy machine.
constexpr auto k_limit = 60s;

// What happens around the reader.
enum class Around : std::uint8_t {
    OutputCloses, // nobody reads its output any more: every write fails
    HangUp,       // its terminal goes away (POSIX: SIGHUP) while a write is blocked
    Interrupt,    // Ctrl-C while a write is blocked
    HardKill,     // SIGKILL / TerminateProcess while a write is blocked
};

const char* name_of(Around around) {
    switch (around) {
    case Around::OutputCloses:
        return "the output pipe closes";
    case Around::HangUp:
        return "a hang-up during a blocked write";
    case Around::Interrupt:
        return "Ctrl-C during a blocked write";
    case Around::HardKill:
        return "a hard kill during a blocked write";
    }
    return "?";
}

// Why this platform cannot do `around` to a child, or nothing.
std::optional<std::string> cannot(Around around) {
    if (around == Around::HangUp && test::k_windows) {
        return "Windows has no hang-up signal, and a test cannot send a console's close event "
               "(GenerateConsoleCtrlEvent sends only Ctrl-C and Ctrl-Break)";
    }
    return std::nullopt;
}

// Does `around` to a running child; false when it could not.
bool act(Process& child, Around around) {
    switch (around) {
    case Around::OutputCloses:
        return true; // started so
    case Around::HangUp:
#ifndef _WIN32
        return ::kill(static_cast<pid_t>(child.pid()), SIGHUP) == 0;
#else
        return false;
#endif
    case Around::Interrupt:
        return child.request_stop(test::StopRequest::Interrupt);
    case Around::HardKill:
        child.kill();
        return true;
    }
    return false;
}

// The messages of the whole JSON lines in `text`; a last line cut short (its write was
// interrupted) is not written whole, and left out.
std::vector<test::Message> written_in(const std::string& text, const std::string& target) {
    std::vector<test::Message> found;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto json = Json::parse(text.substr(start, end - start), nullptr, false);
        EXPECT_TRUE(json.is_object())
            << text.substr(start, std::min<std::size_t>(end - start, 200));
        if (json.is_object()) {
            found.push_back({target, json.value("from", "?"), json.value("body", "?")});
        }
    }
    return found;
}

// What waits in the spool of `id` now, as messages.
std::vector<test::Message> waiting_in(const std::string& id) {
    std::vector<test::Message> found;
    const auto rows = peek_pending(id, kivery_dir());
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    for (const SpoolMessage& row : rows.value_or(std::vector<SpoolMessage>{})) {
        found.push_back({id, row.from_id, row.body});
    }
    return found;
}

std::vector<test::Message> queue_messages(const std::string& id, int count, std::size_t size) {
    std::vector<test::Message> queued;
    for (int i = 0; i < count; ++i) {
        queued.push_back({id, "s", std::to_string(i) + ":" + std::string(size, 'x')});
        EXPECT_TRUE(queue_message(id, "s", queued.back().body, kivery_dir()));
    }
    return queued;
}

// Every message once: written whole or waiting.
void reconcile(const std::vector<test::Message>& sent, const std::string& written,
               const std::string& id) {
    auto found = written_in(written, id);
    const auto waiting = waiting_in(id);
    found.insert(found.end(), waiting.begin(), waiting.end());
    const auto reckoning = test::reckon(sent, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
}

class GiveBack : public test::NukHomeTest, public testing::WithParamInterface<Around> {
protected:
    // Starts `kiv ARGS` with its output as `around` needs it: a pipe nobody reads, or one this
    // test reads only once the child has ended, so that its writes block.
    static std::optional<Process> start(const std::vector<std::string>& arguments, Around around) {
        auto started = Process::start(test::kiv_program(), arguments,
                                      {.output = test::Output::pipes,
                                       .output_gone = around == Around::OutputCloses,
                                       .console = test::Console::own});
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started) {
            return std::nullopt;
        }
        return std::move(*started);
    }

    // Waits until `id`'s reader is blocked in a write: it has taken messages, and the rows it
    // removes once written whole have stopped going for a second (a hard kill between a write
    // and its row's removal hands that one message out twice, which this table does not test).
    static bool blocked(const std::string& id, std::size_t queued) {
        if (!taking(id, queued)) {
            return false;
        }
        std::int64_t rows = -1;
        return test::wait_until(
            [&] {
                const std::int64_t now =
                    spool_stats(id, kivery_dir()).value_or(SpoolStats{-2, 0}).messages;
                const bool still = now == rows;
                rows = now;
                if (!still) {
                    std::this_thread::sleep_for(1s);
                }
                return still;
            },
            k_limit);
    }

    // Waits until `id`'s reader has taken messages: fewer wait than were queued.
    static bool taking(const std::string& id, std::size_t queued) {
        return test::wait_until(
            [&] {
                return peek_pending(id, kivery_dir())
                           .value_or(std::vector<SpoolMessage>(queued))
                           .size() < queued;
            },
            k_limit);
    }
};

// `kiv inbox` with 250 waiting messages of 2 KB, far more than a pipe holds.
TEST_P(GiveBack, Inbox) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const Around around = GetParam();
    if (const auto why = cannot(around)) {
        GTEST_SKIP() << *why;
    }
    const auto sent = queue_messages("ibx", 250, 2048);
    auto inbox = start({"inbox", "ibx"}, around);
    ASSERT_TRUE(inbox);
    if (around != Around::OutputCloses) {
        ASSERT_TRUE(blocked("ibx", sent.size())) << inbox->err();
    }
    ASSERT_TRUE(act(*inbox, around)) << name_of(around);
    const auto exit = inbox->wait(k_limit);
    ASSERT_TRUE(exit) << name_of(around) << ": kiv inbox did not end";
    if (around != Around::HardKill) {
        EXPECT_EQ(exit->code, 1) << inbox->err();
        // One line that says why.
        const std::string err = inbox->err();
        EXPECT_TRUE(err.starts_with("kiv: ") && err.ends_with("\n") &&
                    err.find('\n') == err.size() - 1)
            << err;
    }
    reconcile(sent, inbox->out(), "ibx");
}

// `kiv listen` with 150 messages of 2 KB waiting when it starts.
TEST_P(GiveBack, Listen) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const Around around = GetParam();
    if (const auto why = cannot(around)) {
        GTEST_SKIP() << *why;
    }
    const auto sent = queue_messages("lsn", 150, 2048);
    auto listener = start({"listen", "lsn"}, around);
    ASSERT_TRUE(listener);
    // With its output gone from the start, the listener may give everything back and end
    // before a look at the spool sees it take; the end and the reckoning tell all.
    if (around != Around::OutputCloses) {
        ASSERT_TRUE(blocked("lsn", sent.size())) << listener->err();
    }
    ASSERT_TRUE(act(*listener, around)) << name_of(around);
    const auto exit = listener->wait(k_limit);
    ASSERT_TRUE(exit) << name_of(around) << ": kiv listen did not end";
    if (around == Around::HangUp || around == Around::Interrupt) {
        EXPECT_EQ(exit->code, 0) << listener->err();
    }
    reconcile(sent, listener->out(), "lsn");
}

INSTANTIATE_TEST_SUITE_P(Around, GiveBack,
                         testing::Values(Around::OutputCloses, Around::HangUp, Around::Interrupt,
                                         Around::HardKill),
                         [](const testing::TestParamInfo<Around>& param_info) {
                             switch (param_info.param) {
                             case Around::OutputCloses:
                                 return "OutputCloses";
                             case Around::HangUp:
                                 return "HangUp";
                             case Around::Interrupt:
                                 return "Interrupt";
                             case Around::HardKill:
                                 return "HardKill";
                             }
                             return "Unknown";
                         });

// Many messages at once, in one transaction, for a take that lasts.
std::vector<test::Message> queue_many(const std::string& id, int count) {
    std::vector<test::Message> queued;
    auto db = open_spool(id, kivery_dir());
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    if (!db) {
        return queued;
    }
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    auto insert =
        db->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('s', ?1, 1)");
    EXPECT_TRUE(transaction && insert);
    if (!transaction || !insert) {
        return queued;
    }
    for (int i = 0; i < count; ++i) {
        queued.push_back({id, "s", "m" + std::to_string(i)});
        EXPECT_TRUE(insert->bind(1, queued.back().body));
        EXPECT_TRUE(insert->run());
        insert->reset();
    }
    EXPECT_TRUE(transaction->commit());
    return queued;
}

// The messages of a tool result's text.
std::string reply_text(const Json& reply) {
    const Json content = reply.value("result", Json::object()).value("content", Json::array());
    return content.size() == 1 ? content[0].value("text", "") : std::string();
}

class McpGiveBack : public test::NukHomeTest {
protected:
    std::optional<Process> start_server(const std::string& id, bool stalls) {
        return test::start_mcp(id, {.stalls = stalls,
                                    .output_dir = home.path(),
                                    .output_name = id + "-" + std::to_string(++m_runs),
                                    .ready_limit = k_limit});
    }

private:
    int m_runs = 0;
};

// A hard kill (SIGKILL; on Windows TerminateProcess, the one way Node-based agent CLIs end a
// child) while the reply of a `wait` that took a 120 KB message is stuck in a full pipe: the
// message waits again.
TEST_F(McpGiveBack, AHardKillDuringAStuckReplyLeavesTheMessageWaiting) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("hk", true);
    ASSERT_TRUE(server);
    test::write_lines(*server, {test::tool_call(1, "wait", {{"timeout_seconds", 40}})});
    const std::vector<test::Message> sent = {{"hk", "joe", std::string(120 * 1024, 'm')}};
    ASSERT_TRUE(queue_message("hk", "joe", sent[0].body, kivery_dir()));
    // Taken: its row is held by the server, and its reply is on its way into the pipe.
    ASSERT_TRUE(test::wait_until(
        [] {
            return peek_pending("hk", kivery_dir()).value_or(std::vector<SpoolMessage>(1)).empty();
        },
        k_limit));
    EXPECT_EQ(count_pending("hk", kivery_dir()).value_or(-1), 1);
    server->kill();
    for (const Json& line : test::objects_in(server->out())) {
        EXPECT_NE(line.value("id", Json()), 1) << "the reply was written whole into a full pipe";
    }
    EXPECT_EQ(waiting_in("hk"), sent);
}

// The client cancels a call while it takes 5,000 waiting messages (its user pressed Esc): no
// reply carries what it took, and every message waits again, unless the reply was written whole
// before the cancel came; either way each message is once in a reply or waiting.
TEST_F(McpGiveBack, ACancelDuringATakeGivesTheMessagesBack) {
    KIV_SKIP_WITHOUT_PROGRAM();
    for (const char* tool : {"inbox", "wait"}) {
        SCOPED_TRACE(tool);
        const std::string id = std::string("cx-") + tool;
        const auto sent = queue_many(id, 5000);
        auto server = start_server(id, false);
        ASSERT_TRUE(server);
        const Json arguments =
            std::string(tool) == "wait" ? Json{{"timeout_seconds", 40}} : Json::object();
        test::write_lines(*server, {test::tool_call(2, tool, arguments),
                                    Json{{"jsonrpc", "2.0"},
                                         {"method", "notifications/cancelled"},
                                         {"params", {{"requestId", 2}, {"reason", "Esc"}}}},
                                    test::request(3, "ping", nullptr)});
        ASSERT_FALSE(test::reply_to(*server, 3, k_limit).is_null());
        // The call ends: every message waits again, or its reply is out.
        const auto replied = [&] {
            for (const Json& line : test::objects_in(server->out())) {
                if (line.value("id", Json()) == 2) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(test::wait_until(
            [&] { return replied() || waiting_in(id).size() == sent.size(); }, k_limit));
        ASSERT_TRUE(server->close_input());
        EXPECT_EQ(test::code_of(server->wait(k_limit)), 0) << server->err();
        std::string written;
        for (const Json& line : test::objects_in(server->out())) {
            if (line.value("id", Json()) == 2) {
                written += reply_text(line);
            }
        }
        std::printf("%s cancelled during a take of %zu: %zu in a reply\n", tool, sent.size(),
                    written_in(written, id).size());
        reconcile(sent, written, id);
    }
}

} // namespace
} // namespace kiv
