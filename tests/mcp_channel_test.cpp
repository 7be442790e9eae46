// End-to-end tests of `kiv mcp ID --channel`: the perch's messages pushed to the client as
// channel notifications, each taken once its line is written whole, beside the tools; driven
// over raw pipes and by the official MCP TypeScript SDK's client, on a temporary nuk home.
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/mcp_process.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer_table.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::lines_of;
using test::Process;
using test::ProcessOutput;
using test::request;
using test::tool_call;
using test::wait_until;

// Generous: kiv processes start slowly under Wine and on a busy machine.
constexpr auto k_start_limit = 30s;
constexpr auto k_reply_limit = 20s;
constexpr auto k_stop_limit = 20s;

constexpr std::string_view k_method = "notifications/claude/channel";

bool is_push(const Json& line) {
    return line.is_object() && line.value("method", "") == k_method;
}

// The channel notifications among a server's lines, in the order written.
std::vector<Json> pushes_in(const std::string& out) {
    std::vector<Json> found;
    for (Json& line : test::rpc_lines_in(out)) {
        if (is_push(line)) {
            found.push_back(std::move(line));
        }
    }
    return found;
}

// A message as the tests compare them: sender and body.
struct Message {
    std::string from;
    std::string body;
    bool operator==(const Message&) const = default;
};

void PrintTo(const Message& message, std::ostream* out) {
    *out << "{from " << testing::PrintToString(message.from) << ", body "
         << testing::PrintToString(message.body) << "}";
}

// The message a notification pushes, after checking its form: content a string, meta a flat
// map of strings with keys of letters, digits and underscores, "via" the spool and "id" the
// spool row's number as a decimal string.
Message pushed(const Json& notification) {
    const Json params = notification.value("params", Json::object());
    EXPECT_EQ(params.size(), 2u) << notification;
    EXPECT_TRUE(params.contains("content") && params["content"].is_string()) << notification;
    const Json meta = params.value("meta", Json::object());
    EXPECT_TRUE(meta.is_object() && meta.size() == 3) << notification;
    for (const auto& [key, value] : meta.items()) {
        EXPECT_TRUE(value.is_string()) << notification;
        EXPECT_TRUE(!key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        })) << key;
    }
    EXPECT_EQ(meta.value("via", ""), "spool") << notification;
    const std::string id = meta.value("id", "");
    EXPECT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos)
        << notification;
    return {meta.value("from", "?"), params.value("content", "?")};
}

std::vector<Message> pushed(const std::vector<Json>& notifications) {
    std::vector<Message> messages;
    for (const Json& notification : notifications) {
        messages.push_back(pushed(notification));
    }
    return messages;
}

// The messages of an `inbox` or `wait` result's text, one JSON line each.
std::vector<Message> taken_in(const Json& result) {
    std::vector<Message> found;
    const Json content = result.value("content", Json::array());
    if (content.size() != 1 || !content[0].contains("text")) {
        ADD_FAILURE() << "not a tool result of one text: " << result;
        return found;
    }
    const std::string text = content[0].value("text", "");
    if (text == "No messages are waiting." || text.starts_with("No message arrived")) {
        return found;
    }
    for (const std::string& line : lines_of(text)) {
        const Json message = Json::parse(line, nullptr, false);
        EXPECT_TRUE(message.is_object() && message.value("via", "") == "spool") << line;
        found.push_back({message.value("from", "?"), message.value("body", "?")});
    }
    return found;
}

Json initialize(const Json& id) {
    return request(id, "initialize",
                   {{"protocolVersion", "2025-11-25"},
                    {"capabilities", Json::object()},
                    {"clientInfo", {{"name", "channel-test"}, {"version", "1"}}}});
}

const Json k_initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

class Channel : public test::NukHomeTest {
protected:
    static ProcessOutput kiv(const std::vector<std::string>& arguments,
                             std::string_view input = "") {
        Result<ProcessOutput> run =
            test::run_process(test::kiv_program(), arguments, input, {}, 60s);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    // Sends `body` to `to` from `from` and expects `status` ("sent" or "queued").
    static void send(const std::string& to, const std::string& body, const std::string& from,
                     std::string_view status) {
        // The body on standard input: a Windows command line holds at most 32767 characters.
        const ProcessOutput run = kiv({"send", to, "-", "--from", from}, body);
        EXPECT_EQ(run.out, R"({"target":")" + to + R"(","status":")" + std::string(status) +
                               R"(","queued":)" + (status == "queued" ? "true" : "false") + "}\n")
            << run.err;
    }

    // Rows no running reader holds.
    static std::int64_t waiting(const std::string& id) {
        const auto rows = peek_pending(id, kivery_dir());
        return rows ? static_cast<std::int64_t>(rows->size()) : -1;
    }

    // Starts `kiv mcp ID --channel` (or without the flag) with its standard input held open,
    // and waits until it serves the perch. `stalls`: its standard output is a pipe that the
    // test reads only once it has ended.
    std::optional<Process> start_server(const std::string& id, bool channel, bool stalls = false) {
        std::vector<std::string> arguments;
        if (channel) {
            // Windows serves --channel without pushes unless told to push anyway.
            arguments.emplace_back(test::k_windows ? "--channel-on-windows" : "--channel");
        }
        return test::start_mcp(id, {.arguments = arguments,
                                    .stalls = stalls,
                                    .output_dir = home.path(),
                                    .output_name = id + "-" + std::to_string(++m_runs),
                                    .ready_limit = k_start_limit});
    }

    static void write(Process& server, const std::vector<Json>& lines) {
        test::write_lines(server, lines);
    }

    // The reply with this id, once the server has written it; a null when it did not in time.
    static Json reply_to(const Process& server, const Json& id) {
        return test::reply_to(server, id, k_reply_limit);
    }

    Json call(Process& server, std::string_view name, const Json& arguments) {
        const int id = ++m_ids;
        write(server, {tool_call(id, name, arguments)});
        return reply_to(server, id).value("result", Json::object());
    }

    // Waits until the server has written `count` notifications in all.
    static bool wait_for_pushes(const Process& server, std::size_t count) {
        const bool arrived =
            wait_until([&] { return pushes_in(server.out()).size() >= count; }, k_reply_limit);
        EXPECT_TRUE(arrived) << pushes_in(server.out()).size() << " of " << count
                             << " notifications; the server wrote:\n"
                             << server.out() << server.err();
        return arrived;
    }

    static void end_input(Process& server, const std::string& id) {
        ASSERT_TRUE(server.close_input());
        EXPECT_EQ(test::code_of(server.wait(k_stop_limit)), 0) << server.err();
        EXPECT_FALSE(fs::exists(perch_dir(id) / "ready"));
        EXPECT_FALSE(lookup_agent_address(id, kivery_dir()));
    }

private:
    int m_runs = 0;
    int m_ids = 0;
};

// The handshake declares the channel; nothing is pushed before the client has said it is
// initialized; then the messages that waited come first, then those sent while it runs, each
// once, in order, as exactly this line; and none is left in the spool.
TEST_F(Channel, WaitingThenLiveMessagesArriveOnceInOrderAsNotifications) {
    KIV_SKIP_WITHOUT_PROGRAM();
    test::make_perch("alice");
    send("alice", "waited 1", "bob", "queued");
    send("alice", "waited 2 \xC3\xA9", "", "queued");
    auto server = start_server("alice", true);
    ASSERT_TRUE(server);

    write(*server, {initialize(0)});
    const Json result = reply_to(*server, 0).value("result", Json::object());
    EXPECT_EQ(result.value("capabilities", Json()),
              Json::parse(R"({"tools":{},"experimental":{"claude/channel":{}}})"));
    const std::string instructions = result.value("instructions", "");
    for (const char* says : {"<channel source=", "from=\"SENDER\"", "via=\"spool\"", "id=\"N\"",
                             "`send`", "`to` set to the from attribute"}) {
        EXPECT_NE(instructions.find(says), std::string::npos) << says << "\n" << instructions;
    }
    // Initialized is not yet said: the messages still wait (a peek takes nothing).
    const Json peeked = call(*server, "inbox", {{"peek", true}});
    EXPECT_EQ(taken_in(peeked),
              (std::vector<Message>{{"bob", "waited 1"}, {"", "waited 2 \xC3\xA9"}}));
    EXPECT_EQ(waiting("alice"), 2);
    EXPECT_TRUE(pushes_in(server->out()).empty()) << server->out();

    write(*server, {k_initialized});
    ASSERT_TRUE(wait_for_pushes(*server, 2));
    for (const char* body : {"live 1", "live 2", "live 3"}) {
        send("alice", body, "carol", "sent");
    }
    ASSERT_TRUE(wait_for_pushes(*server, 5));
    EXPECT_TRUE(taken_in(call(*server, "inbox", Json::object())).empty());
    end_input(*server, "alice");

    const std::vector<Json> pushes = pushes_in(server->out());
    EXPECT_EQ(pushed(pushes), (std::vector<Message>{{"bob", "waited 1"},
                                                    {"", "waited 2 \xC3\xA9"},
                                                    {"carol", "live 1"},
                                                    {"carol", "live 2"},
                                                    {"carol", "live 3"}}));
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(lines_of(server->out()).at(2),
              R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":)"
              R"("waited 1","meta":{"from":"bob","via":"spool","id":"1"}}})");
    EXPECT_EQ(waiting("alice"), 0);
    EXPECT_EQ(kiv({"inbox", "alice"}).out, "");
}

// `inbox` and `wait` beside the push: each message sent while they run is taken once, by the
// push or by the tool, whichever takes it first, and never by both.
TEST_F(Channel, TheToolsBesideThePushTakeEachMessageOnce) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("ann", true);
    ASSERT_TRUE(server);
    write(*server, {initialize(0), k_initialized});
    ASSERT_FALSE(reply_to(*server, 0).is_null());

    std::vector<Message> sent;
    std::vector<Message> by_tools;
    for (int n = 0; n < 12; ++n) {
        sent.push_back({"ben", "message " + std::to_string(n)});
        send("ann", sent.back().body, "ben", "sent");
        const Json taken = n % 2 == 0 ? call(*server, "inbox", Json::object())
                                      : call(*server, "wait", {{"timeout_seconds", 0}});
        for (Message& message : taken_in(taken)) {
            by_tools.push_back(std::move(message));
        }
    }
    end_input(*server, "ann");
    std::vector<Message> all = pushed(pushes_in(server->out()));
    all.insert(all.end(), by_tools.begin(), by_tools.end());
    const auto by_body = [](const Message& a, const Message& b) { return a.body < b.body; };
    std::sort(all.begin(), all.end(), by_body);
    std::sort(sent.begin(), sent.end(), by_body);
    EXPECT_EQ(all, sent) << by_tools.size() << " taken by the tools";
    EXPECT_EQ(waiting("ann"), 0);
}

// A client that does not read: the push takes a message larger than the pipe holds, and its
// line sticks. Whether the client's input then ends or a stop request comes, the server ends,
// and the message waits in the spool again, once, with its id; no line carried it whole.
TEST_F(Channel, AClientThatDoesNotReadLeavesThePushedMessageInTheSpool) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const std::string body(120 * 1024, 'm');
    for (const bool stop_request : {false, true}) {
        SCOPED_TRACE(stop_request ? "a stop request" : "the end of input");
        const std::string id = stop_request ? "ida" : "ivo";
        auto server = start_server(id, true, true);
        ASSERT_TRUE(server);
        write(*server, {initialize(0), k_initialized});
        send(id, body, "joe", "sent");
        // Taken: its notification is on its way into a pipe nobody reads.
        ASSERT_TRUE(wait_until([&] { return waiting(id) == 0; }, k_reply_limit)) << server->err();

        if (stop_request) {
            ASSERT_TRUE(server->request_stop(test::under_wine() ? test::StopRequest::Interrupt
                                                                : test::StopRequest::Terminate));
        } else {
            ASSERT_TRUE(server->close_input());
        }
        ASSERT_TRUE(wait_until([&] { return !fs::exists(perch_dir(id) / "ready"); }, k_stop_limit))
            << server->err();
        // Only now is the pipe read: the server has put the message back and removed `ready`,
        // and a write that it left stuck must not end while the test reads.
        const test::Exit ended = server->kill();
        EXPECT_TRUE(ended.killed || ended.code == 0) << server->err();
        EXPECT_FALSE(lookup_agent_address(id, kivery_dir()));
        bool whole = false;
        for (const std::string& line : lines_of(server->out())) {
            whole = whole || is_push(Json::parse(line, nullptr, false));
        }
        const auto left = lines_of(kiv({"inbox", id, "--peek"}).out);
        if (whole) {
            // Under Wine the pipe may take the whole line before the end: then it was
            // delivered, and nothing may wait.
            EXPECT_TRUE(test::under_wine()) << "the notification was written whole through a "
                                               "full pipe";
            EXPECT_TRUE(left.empty()) << left.size() << " message(s) beside the whole line";
        } else {
            ASSERT_EQ(left.size(), 1u);
            Json row = Json::parse(left[0]);
            EXPECT_TRUE(row.value("body", "") == body)
                << row.value("body", "").size()
                << " bytes: " << row.value("body", "").substr(0, 80);
            row.erase("body");
            SCOPED_TRACE(row.dump());
            EXPECT_EQ(row.value("from", ""), "joe");
            EXPECT_EQ(row.value("id", 0), 1);
        }
    }
}

// The events of the SDK client's standard output, one JSON object a line.
std::vector<Json> events_in(const std::string& out) {
    std::vector<Json> events;
    for (const std::string& line : lines_of(out)) {
        events.push_back(Json::parse(line, nullptr, false));
        EXPECT_TRUE(events.back().is_object()) << line;
    }
    return events;
}

std::vector<Json> of_kind(const std::vector<Json>& events, std::string_view kind) {
    std::vector<Json> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const Json& event) { return event.value("event", "") == kind; });
    return found;
}

class SdkChannel : public Channel {
protected:
    void SetUp() override {
        if (test::missing_kiv_program()) {
            GTEST_SKIP() << *test::missing_kiv_program();
        }
        std::string why_not;
        m_sdk = test::installed_mcp_sdk2(why_not);
        if (!m_sdk) {
            GTEST_SKIP() << why_not;
        }
    }

    // The client's command line: `options`, then the server `kiv mcp ID [--channel]`.
    std::vector<std::string> client(const std::vector<std::string>& options, const std::string& id,
                                    bool channel) const {
        const fs::path tree = KIV_SOURCE_DIR;
        std::vector<std::string> arguments = {
            (tree / "tests" / "mcp2" / "sdk2_client.mjs").string(), "--sdk", *m_sdk, "--timeout-ms",
            "30000"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {"--", test::kiv_program(), "mcp", id});
        if (channel) {
            // Windows serves --channel without pushes unless told to push anyway.
            arguments.emplace_back(test::k_windows ? "--channel-on-windows" : "--channel");
        }
        return arguments;
    }

    std::optional<std::string> m_sdk;
};

// The official client, with a notification handler of its own as a channel client has: the
// messages that waited and those sent while it runs each reach it once, in order, without a
// tool call, and the spool is empty afterwards.
TEST_F(SdkChannel, TheOfficialClientReceivesEachMessageOnceWithoutAToolCall) {
    test::make_perch("alice");
    send("alice", "before 1", "bob", "queued");
    send("alice", "before 2", "bob", "queued");
    auto started = Process::start(
        "node", client({"--expect-notifications", "4"}, "alice", true),
        {.output = test::Output::files, .output_dir = home.path(), .output_name = "sdk-client"});
    ASSERT_TRUE(started) << started.error().message;
    Process& node = *started;
    // The two that waited arrive at once; then two are sent while the session runs.
    ASSERT_TRUE(wait_until(
        [&] { return of_kind(events_in(node.out()), "notification").size() >= 2; }, k_start_limit))
        << node.out() << node.err();
    send("alice", "during 1", "carol", "sent");
    send("alice", "during 2", "carol", "sent");
    EXPECT_EQ(test::code_of(node.wait(60s)), 0) << node.out() << node.err();

    const std::vector<Json> events = events_in(node.out());
    const auto initialized = of_kind(events, "initialized");
    ASSERT_EQ(initialized.size(), 1u) << node.out();
    EXPECT_EQ(initialized[0].value("era", ""), "legacy");
    EXPECT_EQ(initialized[0]["capabilities"]["experimental"],
              Json::parse(R"({"claude/channel":{}})"));
    std::vector<Message> messages;
    std::vector<std::string> ids;
    for (const Json& event : of_kind(events, "notification")) {
        EXPECT_EQ(event.value("method", ""), k_method) << event;
        messages.push_back(pushed(Json{{"params", event["params"]}}));
        ids.push_back(event["params"]["meta"].value("id", ""));
    }
    EXPECT_EQ(messages, (std::vector<Message>{{"bob", "before 1"},
                                              {"bob", "before 2"},
                                              {"carol", "during 1"},
                                              {"carol", "during 2"}}));
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], "1");
    EXPECT_EQ(ids[1], "2");
    EXPECT_EQ(of_kind(events, "notifications").size(), 1u) << node.out();
    EXPECT_EQ(waiting("alice"), 0);
    EXPECT_FALSE(lookup_agent_address("alice", kivery_dir()));
}

// Without --channel nothing changes: no capability, no notification, and the messages wait for
// the tools, both the one that waited and one that arrived while the session ran.
TEST_F(SdkChannel, WithoutTheFlagNothingIsPushedAndMessagesWaitForTheTools) {
    test::make_perch("alice");
    send("alice", "before", "bob", "queued");
    const auto run = test::run_process("node",
                                       client({"--call", "inbox", R"({"peek":true})", "--call",
                                               "send", R"({"to":"alice","body":"to myself"})",
                                               "--call", "wait", R"({"timeout_seconds":20})"},
                                              "alice", false),
                                       "", {}, 90s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    const std::vector<Json> events = events_in(run->out);
    const auto initialized = of_kind(events, "initialized");
    ASSERT_EQ(initialized.size(), 1u) << run->out;
    EXPECT_EQ(initialized[0]["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(initialized[0].value("instructions", "").find("<channel"), std::string::npos);
    EXPECT_TRUE(of_kind(events, "notification").empty()) << run->out;
    const auto results = of_kind(events, "result");
    ASSERT_EQ(results.size(), 3u) << run->out;
    EXPECT_EQ(taken_in(results[0]["result"]), (std::vector<Message>{{"bob", "before"}}));
    EXPECT_EQ(taken_in(results[2]["result"]),
              (std::vector<Message>{{"bob", "before"}, {"alice", "to myself"}}));
    EXPECT_EQ(waiting("alice"), 0);
}

} // namespace
} // namespace kiv
