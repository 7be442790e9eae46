// End-to-end tests of `kiv mcp ID` as an agent's client runs it: JSON-RPC requests written to
// its standard input, one line each, its replies read from its standard output, beside `kiv
// send`, `kiv list` and `kiv inbox` on a temporary nuk home.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/mcp_process.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer_table.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef KIV_SKIP_WITHOUT_PROGRAM
#define KIV_SKIP_WITHOUT_PROGRAM()                                                                 \
    if (test::kiv_program() == nullptr) {                                                          \
        GTEST_SKIP() << "the kiv front end is not built";                                          \
    }
#endif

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
// A `wait` that the test answers with a send: long enough never to run out first.
constexpr int k_long_wait_seconds = 40;

std::string text_of(const Json& result) {
    const Json& content = result.value("content", Json::array());
    if (content.size() != 1 || !content[0].is_object() || content[0].value("type", "") != "text" ||
        !content[0].contains("text") || !content[0]["text"].is_string()) {
        ADD_FAILURE() << "not a tool result of one text: " << result;
        return {};
    }
    return content[0]["text"].get<std::string>();
}

bool is_error(const Json& result) {
    EXPECT_TRUE(result.contains("isError") && result["isError"].is_boolean()) << result;
    return result.value("isError", true);
}

struct Received {
    std::string from;
    std::string body;
    bool operator==(const Received&) const = default;
};

void PrintTo(const Received& message, std::ostream* out) {
    *out << "{from " << testing::PrintToString(message.from) << ", body "
         << testing::PrintToString(message.body) << "}";
}

// The messages of an `inbox` or `wait` text: one JSON line each, as `kiv inbox` prints them.
std::vector<Received> messages_in(const std::string& text) {
    std::vector<Received> found;
    EXPECT_TRUE(text.ends_with('\n')) << text;
    for (const std::string& line : lines_of(text)) {
        const Json message = Json::parse(line, nullptr, false);
        EXPECT_TRUE(message.is_object() && message.value("via", "") == "spool" &&
                    message.contains("id") && message.contains("created_at"))
            << line;
        found.push_back({message.value("from", "?"), message.value("body", "?")});
    }
    return found;
}

class Mcp : public test::NukHomeTest {
protected:
    static ProcessOutput kiv(const std::vector<std::string>& arguments,
                             std::string_view input = "") {
        Result<ProcessOutput> run =
            test::run_process(test::kiv_program(), arguments, input, {}, 60s);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    static std::string send_outcome(std::string_view target, std::string_view status) {
        return R"({"target":")" + std::string(target) + R"(","status":")" + std::string(status) +
               R"(","queued":)" + (status == "queued" ? "true" : "false") + "}";
    }

    // How a server's client treats its standard output.
    enum class Reader : std::uint8_t {
        reads,    // to a file, which takes every line at once
        stalls,   // a pipe that the test reads only once the server has ended
        has_gone, // a pipe nobody reads any more: every write fails
    };

    // Starts `kiv mcp ID` with its standard input held open for requests, and waits until it
    // serves the perch: `ready` is there and the registry row names it. On Windows it runs on a
    // console of its own, for Ctrl-C.
    std::optional<Process> start_server(const std::string& id, Reader reader = Reader::reads) {
        return test::start_mcp(id, {.stalls = reader == Reader::stalls,
                                    .output_gone = reader == Reader::has_gone,
                                    .output_dir = home.path(),
                                    .output_name = id + "-" + std::to_string(++m_runs),
                                    .ready_limit = k_start_limit});
    }

    // Writes the requests, one line each.
    static void write(Process& server, const std::vector<Json>& requests) {
        test::write_lines(server, requests);
    }

    // The reply with this id, once the server has written it; a null when it did not in time.
    static Json reply_to(const Process& server, const Json& id,
                         std::chrono::milliseconds limit = k_reply_limit) {
        return test::reply_to(server, id, limit);
    }

    // Calls a tool and answers its result.
    Json call(Process& server, std::string_view name, const Json& arguments) {
        const int id = ++m_ids;
        write(server, {tool_call(id, name, arguments)});
        return reply_to(server, id).value("result", Json::object());
    }

    // Starts a call that waits, and returns its id once the server has read it: it reads its
    // input in order, so it has once it has answered the ping written just after.
    int begin_call(Process& server, std::string_view name, const Json& arguments) {
        const int id = ++m_ids;
        const int ping = ++m_ids;
        write(server, {tool_call(id, name, arguments), request(ping, "ping", nullptr)});
        EXPECT_EQ(reply_to(server, ping).value("result", Json()), Json::object());
        return id;
    }

    static Json end_call(const Process& server, const Json& id) {
        return reply_to(server, id, std::chrono::seconds(k_long_wait_seconds) + k_reply_limit)
            .value("result", Json::object());
    }

    // Closes the server's input and expects it to end with status 0, its perch offline.
    static void end_input(Process& server, const std::string& id) {
        ASSERT_TRUE(server.close_input());
        EXPECT_EQ(test::code_of(server.wait(k_stop_limit)), 0) << server.err();
        expect_offline(id);
    }

    static void expect_offline(const std::string& id) {
        EXPECT_FALSE(fs::exists(perch_dir(id) / "ready"));
        EXPECT_FALSE(lookup_agent_address(id, kivery_dir()));
    }

private:
    int m_runs = 0;
    int m_ids = 0;
};

// The handshake answers each version it speaks with that version and any other request with
// the latest; nothing but JSON-RPC lines is on standard output, and the end of input ends it.
TEST_F(Mcp, HandshakeAnswersEachVersionAndTheEndOfInputEndsIt) {
    KIV_SKIP_WITHOUT_PROGRAM();
    struct Case {
        Json asked; // the protocolVersion sent, or null for none
        std::string answered;
    };
    const std::vector<Case> cases = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
        {20241105, "2025-11-25"},     {nullptr, "2025-11-25"},
    };
    std::string input;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        Json params = {{"capabilities", Json::object()},
                       {"clientInfo", {{"name", "test"}, {"version", "1"}}}};
        if (!cases[n].asked.is_null()) {
            params["protocolVersion"] = cases[n].asked;
        }
        input += request(n, "initialize", params).dump() + "\n";
    }
    input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
             "\n";
    input += request("p", "ping", nullptr).dump() + "\n";
    input += request("t", "tools/list", nullptr).dump() + "\n";

    const ProcessOutput run = kiv({"mcp", "hana"}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto replies = test::rpc_lines_in(run.out);
    ASSERT_EQ(replies.size(), cases.size() + 2) << run.out;
    const std::string version = lines_of(kiv({"--version"}).out).at(0);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].asked.dump());
        EXPECT_EQ(replies[n]["id"], n);
        Json result = replies[n]["result"];
        EXPECT_EQ(result["protocolVersion"], cases[n].answered);
        EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
        EXPECT_EQ(result["serverInfo"], Json({{"name", "kiv"}, {"version", version}}));
        EXPECT_NE(result.value("instructions", "").find("\"hana\""), std::string::npos) << result;
    }
    EXPECT_EQ(replies[cases.size()], Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
    std::vector<std::string> names;
    for (Json tool : replies[cases.size() + 1]["result"]["tools"]) {
        names.push_back(tool.value("name", ""));
        EXPECT_FALSE(tool.value("description", "").empty()) << tool;
        EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool;
        EXPECT_TRUE(tool["inputSchema"]["properties"].is_object()) << tool;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"send", "list", "inbox", "wait"}));

    // Diagnostics go to standard error, and the perch it served is offline again.
    EXPECT_TRUE(
        run.err.starts_with(test::table_note_line() + "kiv: serving perch hana on 127.0.0.1:"))
        << run.err;
    expect_offline("hana");
    EXPECT_TRUE(fs::exists(perch_dir("hana") / "info.json"));
}

// Each tool against real perches, in one session that stays open between the calls.
TEST_F(Mcp, TheToolsSendListTakeAndWaitOnRealPerches) {
    KIV_SKIP_WITHOUT_PROGRAM();
    test::make_perch("bob");
    auto server = start_server("alice");
    ASSERT_TRUE(server);
    const auto info = read_info(perch_dir("alice"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, "mcp");
    EXPECT_EQ(info->pid, PidValue{server->pid()});

    // send: from this perch, to an offline perch, a missing one and with an empty body.
    Json result = call(*server, "send", {{"to", "bob"}, {"body", "hello bob"}});
    EXPECT_EQ(text_of(result), send_outcome("bob", "queued"));
    EXPECT_FALSE(is_error(result));
    const auto waiting = lines_of(kiv({"inbox", "bob", "--peek"}).out);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(Json::parse(waiting[0]).value("from", ""), "alice") << waiting[0];
    struct Refused {
        Json arguments;
        std::string text;
    };
    for (const Refused& refused : {
             Refused{{{"to", "nobody"}, {"body", "hi"}}, send_outcome("nobody", "no_perch")},
             Refused{{{"to", "bob"}, {"body", ""}}, send_outcome("bob", "empty_message")},
             Refused{{{"to", "bob"}, {"body", " \n\t "}}, send_outcome("bob", "empty_message")},
         }) {
        result = call(*server, "send", refused.arguments);
        EXPECT_TRUE(is_error(result)) << result;
        EXPECT_EQ(text_of(result), refused.text);
    }
    EXPECT_FALSE(fs::exists(kivery_dir() / "nobody"));
    EXPECT_EQ(count_pending("bob", kivery_dir()).value_or(-1), 1);

    // list: what `kiv list` prints.
    for (const bool online_only : {false, true}) {
        result = call(*server, "list", {{"online_only", online_only}});
        EXPECT_FALSE(is_error(result));
        const std::vector<std::string> arguments =
            online_only ? std::vector<std::string>{"list", "--online-only"}
                        : std::vector<std::string>{"list"};
        EXPECT_EQ(text_of(result) + "\n", kiv(arguments).out) << online_only;
    }

    // inbox: messages received over TCP are taken from the spool, peeked or taken.
    for (const char* body : {"one", "two", "three"}) {
        EXPECT_EQ(kiv({"send", "alice", body, "--from", "x"}).out,
                  send_outcome("alice", "sent") + "\n");
    }
    using Messages = std::vector<Received>;
    const Received one{"x", "one"}, two{"x", "two"}, three{"x", "three"};
    struct Take {
        Json arguments;
        Messages expected;
    };
    for (const Take& take : {
             Take{{{"peek", true}, {"limit", 2}}, {one, two}},
             Take{{{"peek", true}}, {one, two, three}},
             Take{{{"limit", 2}}, {one, two}},
             Take{Json::object(), {three}},
         }) {
        result = call(*server, "inbox", take.arguments);
        EXPECT_FALSE(is_error(result));
        EXPECT_EQ(messages_in(text_of(result)), take.expected) << take.arguments;
    }
    result = call(*server, "inbox", Json::object());
    EXPECT_FALSE(is_error(result));
    EXPECT_EQ(text_of(result), "No messages are waiting.");

    // wait: a message sent while it waits ends it; with none it runs out with a normal result.
    const int waiting_call =
        begin_call(*server, "wait", {{"timeout_seconds", k_long_wait_seconds}});
    const auto sent_at = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv({"send", "alice", "while you wait", "--from", "carol"}).out,
              send_outcome("alice", "sent") + "\n");
    result = end_call(*server, waiting_call);
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::seconds(k_long_wait_seconds))
        << "the wait ran out instead of ending with the message";
    EXPECT_FALSE(is_error(result));
    EXPECT_EQ(messages_in(text_of(result)), (Messages{{"carol", "while you wait"}}));
    // The server confirms the row once its reply is written whole, which may come a moment
    // after the client has read it.
    EXPECT_TRUE(test::wait_until([] { return count_pending("alice", kivery_dir()) == 0; }, 20s))
        << count_pending("alice", kivery_dir()).value_or(-1);

    result = call(*server, "wait", {{"timeout_seconds", 1}});
    EXPECT_FALSE(is_error(result));
    EXPECT_EQ(text_of(result), "No message arrived within 1 s.");

    end_input(*server, "alice");
    // The input is closed and the child has gone: a write fails at once.
    EXPECT_FALSE(server->write_input("{}\n", 1s));
}

// Two sessions answer each other: each sends as its own perch and waits for the other.
TEST_F(Mcp, TwoSessionsAnswerEachOther) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto ann = start_server("ann");
    ASSERT_TRUE(ann);
    auto ben = start_server("ben");
    ASSERT_TRUE(ben);

    const int ben_waits = begin_call(*ben, "wait", {{"timeout_seconds", k_long_wait_seconds}});
    Json sent = call(*ann, "send", {{"to", "ben"}, {"body", "ping from ann"}});
    EXPECT_EQ(text_of(sent), send_outcome("ben", "sent"));
    Json got = end_call(*ben, ben_waits);
    EXPECT_EQ(messages_in(text_of(got)), (std::vector<Received>{{"ann", "ping from ann"}}));

    const int ann_waits = begin_call(*ann, "wait", {{"timeout_seconds", k_long_wait_seconds}});
    sent = call(*ben, "send", {{"to", "ann"}, {"body", "pong from ben \xC3\xA9"}});
    EXPECT_EQ(text_of(sent), send_outcome("ann", "sent"));
    got = end_call(*ann, ann_waits);
    EXPECT_EQ(messages_in(text_of(got)),
              (std::vector<Received>{{"ben", "pong from ben \xC3\xA9"}}));

    end_input(*ann, "ann");
    end_input(*ben, "ben");
    EXPECT_EQ(count_pending("ann", kivery_dir()).value_or(-1), 0);
    EXPECT_EQ(count_pending("ben", kivery_dir()).value_or(-1), 0);
}

// Lines that are not requests, bad calls and an overlong line are each answered with an error
// or a failed result, and the next good request is still served.
TEST_F(Mcp, HostileLinesAndBadCallsAreAnsweredAndServingGoesOn) {
    KIV_SKIP_WITHOUT_PROGRAM();
    test::make_perch("bob");
    struct Case {
        std::string line;
        Json id;         // of the reply
        int code;        // an error's code, or 0 for a tool's failed result
        std::string why; // in the error's message or the result's text
    };
    const std::string over_limit(std::size_t{16} * 1024 * 1024 + 1, 'x');
    const std::string nested(std::size_t{16} * 1024 * 1024, '[');
    const std::vector<Case> cases = {
        {"not json", nullptr, -32700, "Parse error"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600, "batch"},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","pad":")" + over_limit + R"("})", nullptr,
         -32600, "16777216 bytes"},
        {nested, nullptr, -32700, "nested"},
        {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"send\","
         "\"arguments\":{\"to\":\"bob\",\"body\":\"\xFF\xFE\"}}}",
         nullptr, -32700, "Parse error"},
        {R"({"jsonrpc":"2.0","id":0,"method":"resources/list"})", 0, -32601, "resources/list"},
        {R"({"jsonrpc":"2.0","id":"u","method":"tools/call","params":{"name":"shell"}})", "u",
         -32602, "shell"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"send","arguments":{"to":"bob"}}})",
         4, 0, "\"body\" is required"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"send","arguments":{"to":"../bob","body":"x"}}})",
         5, 0, R"("status":"no_perch")"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"inbox","arguments":{"limit":0}}})",
         6, 0, "\"limit\""},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait","arguments":{"timeout_seconds":-1}}})",
         7, 0, "\"timeout_seconds\""},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"list","arguments":{"files":"/"}}})",
         8, 0, "\"files\""},
    };
    std::string input;
    for (const Case& c : cases) {
        input += c.line + "\n";
    }
    input += R"({"jsonrpc":"2.0","id":"last","method":"tools/call","params":{"name":"inbox"}})";

    const ProcessOutput run = kiv({"mcp", "alice"}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Replies come as they are ready: each case finds its own, by id and by what it says.
    auto replies = test::rpc_lines_in(run.out);
    ASSERT_EQ(replies.size(), cases.size() + 1) << run.out.substr(0, 4000);
    const auto answers = [](const Case& c, const Json& reply) {
        if (reply.value("id", Json()) != c.id) {
            return false;
        }
        if (c.code != 0) {
            return reply.contains("error") && reply["error"].value("code", 0) == c.code &&
                   reply["error"].value("message", "").find(c.why) != std::string::npos;
        }
        return reply.contains("result") && reply["result"].value("isError", false) &&
               text_of(reply["result"]).find(c.why) != std::string::npos;
    };
    for (const Case& c : cases) {
        const auto found = std::find_if(replies.begin(), replies.end(),
                                        [&](const Json& reply) { return answers(c, reply); });
        EXPECT_NE(found, replies.end()) << c.line.substr(0, 120) << "\n" << run.out.substr(0, 4000);
        if (found != replies.end()) {
            replies.erase(found);
        }
    }
    ASSERT_EQ(replies.size(), 1u) << run.out.substr(0, 4000);
    EXPECT_EQ(replies[0]["id"], "last");
    EXPECT_EQ(text_of(replies[0]["result"]), "No messages are waiting.");
    // Nothing was sent.
    EXPECT_EQ(count_pending("bob", kivery_dir()).value_or(-1), 0);
    expect_offline("alice");
}

// The perch has one agent: a second `kiv mcp` or a `kiv listen` is refused while a session
// serves it, and a stop request ends the session in order.
TEST_F(Mcp, ASecondAgentIsRefusedAndAStopRequestEndsItInOrder) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const auto stops_in_order = [&](test::StopRequest how) {
        auto server = start_server("dora");
        ASSERT_TRUE(server);
        const std::string info = read_file(perch_dir("dora") / "info.json").value_or("?");
        for (const std::vector<std::string>& second :
             {std::vector<std::string>{"mcp", "dora"},
              std::vector<std::string>{"listen", "dora"}}) {
            const ProcessOutput refused =
                kiv(second, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
            EXPECT_EQ(refused.exit_code, 1) << second[0];
            EXPECT_EQ(refused.out, "") << second[0];
            EXPECT_NE(refused.err.find("already has a live"), std::string::npos) << refused.err;
        }
        EXPECT_EQ(read_file(perch_dir("dora") / "info.json").value_or("?"), info);
        EXPECT_EQ(lookup_agent_pid("dora", kivery_dir()), server->pid());

        ASSERT_TRUE(server->request_stop(how)) << "the stop request could not be sent";
        EXPECT_EQ(test::code_of(server->wait(k_stop_limit)), 0) << server->err();
        expect_offline("dora");
    };
    {
        SCOPED_TRACE("SIGINT / Ctrl-C");
        stops_in_order(test::StopRequest::Interrupt);
    }
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine cannot send Ctrl-Break through a console (GenerateConsoleCtrlEvent "
                        "fails with ERROR_INVALID_HANDLE); Ctrl-C was tested";
    }
    SCOPED_TRACE("SIGTERM / Ctrl-Break");
    stops_in_order(test::StopRequest::Terminate);
}

// A client whose user interrupts a wait cancels it: the wait ends at once and unanswered,
// having taken nothing, so a message that arrives afterwards waits for the next call instead of
// going to a client that no longer listens for that answer.
TEST_F(Mcp, ACancelledWaitEndsUnansweredAndTakesNothing) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("cal");
    ASSERT_TRUE(server);
    const int waiting = begin_call(*server, "wait", {{"timeout_seconds", k_long_wait_seconds}});
    // The message sent after the cancel finds the wait ended, or ending before it takes it.
    const int ping = waiting + 1000;
    write(*server, {{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"requestId", waiting}, {"reason", "the user interrupted"}}}},
                    request(ping, "ping", nullptr)});
    EXPECT_EQ(reply_to(*server, ping).value("result", Json()), Json::object());

    EXPECT_EQ(kiv({"send", "cal", "after the cancel", "--from", "lee"}).out,
              send_outcome("cal", "sent") + "\n");
    const Json taken = call(*server, "inbox", Json::object());
    EXPECT_EQ(messages_in(text_of(taken)), (std::vector<Received>{{"lee", "after the cancel"}}));
    end_input(*server, "cal");
    for (const Json& reply : test::rpc_lines_in(server->out())) {
        EXPECT_NE(reply.value("id", Json()), waiting) << reply;
    }
}

// A message whose sender was told it was sent is in the spool before its connection ends: a
// hard kill right after loses it not, and the next session takes it.
TEST_F(Mcp, AHardKillLosesNoMessageItWasSent) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("kim");
    ASSERT_TRUE(server);
    EXPECT_EQ(kiv({"send", "kim", "just in time", "--from", "lee"}).out,
              send_outcome("kim", "sent") + "\n");
    server->kill();

    auto next = start_server("kim");
    ASSERT_TRUE(next);
    const Json result = call(*next, "inbox", Json::object());
    EXPECT_FALSE(is_error(result));
    EXPECT_EQ(messages_in(text_of(result)), (std::vector<Received>{{"lee", "just in time"}}));
    end_input(*next, "kim");
    EXPECT_EQ(kiv({"inbox", "kim"}).out, "");
}

// Requests are answered as they finish: two waits run beside each other and beside a ping and
// an inbox written after them, which are answered while both wait; the shorter wait ends at its
// own timeout while the longer one still runs, and a message then ends the longer one.
TEST_F(Mcp, TwoWaitsAPingAndAnInboxAreEachAnsweredInTheirOwnTime) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("fay");
    ASSERT_TRUE(server);
    write(*server, {tool_call("long", "wait", {{"timeout_seconds", k_long_wait_seconds}}),
                    tool_call("short", "wait", {{"timeout_seconds", 1}}),
                    request("P", "ping", nullptr), tool_call("I", "inbox", Json::object())});
    const auto answered = [&](const Json& id) {
        const auto replies = test::rpc_lines_in(server->out());
        return std::any_of(replies.begin(), replies.end(),
                           [&](const Json& reply) { return reply.value("id", Json()) == id; });
    };
    EXPECT_EQ(reply_to(*server, "P").value("result", Json()), Json::object());
    EXPECT_EQ(text_of(reply_to(*server, "I").value("result", Json())), "No messages are waiting.");
    EXPECT_FALSE(answered("long")) << "the wait ended before its time:\n" << server->out();
    EXPECT_EQ(text_of(reply_to(*server, "short").value("result", Json())),
              "No message arrived within 1 s.");
    EXPECT_FALSE(answered("long")) << server->out();

    EXPECT_EQ(kiv({"send", "fay", "for the long wait", "--from", "gil"}).out,
              send_outcome("fay", "sent") + "\n");
    const Json result = end_call(*server, "long");
    EXPECT_EQ(messages_in(text_of(result)), (std::vector<Received>{{"gil", "for the long wait"}}));
    end_input(*server, "fay");
    EXPECT_EQ(count_pending("fay", kivery_dir()).value_or(-1), 0);
}

// A client that dies during a wait: the end of its input answers the wait at once, with nothing
// taken, and the perch goes offline, so a message sent afterwards waits in the spool, once, for
// the next session.
TEST_F(Mcp, AClientThatDiesDuringAWaitLosesNoMessageSentAfterwards) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("dan");
    ASSERT_TRUE(server);
    const int waiting = begin_call(*server, "wait", {{"timeout_seconds", k_long_wait_seconds}});
    ASSERT_TRUE(server->close_input());
    // At once, as the issue's client did: the perch may still look online for a moment, and
    // the message is then taken over TCP and stored; either way it must wait in the spool.
    const std::string sent = kiv({"send", "dan", "after the client", "--from", "eve"}).out;
    EXPECT_TRUE(sent == send_outcome("dan", "sent") + "\n" ||
                sent == send_outcome("dan", "queued") + "\n")
        << sent;
    // Long before the wait's own 40 s.
    EXPECT_EQ(test::code_of(server->wait(k_stop_limit)), 0) << server->err();
    expect_offline("dan");
    int answers = 0;
    for (const Json& reply : test::rpc_lines_in(server->out())) {
        if (reply.value("id", Json()) == waiting) {
            ++answers;
            EXPECT_EQ(text_of(reply["result"]), "The wait ended before a message arrived: the "
                                                "server is ending. No message was taken.");
        }
    }
    EXPECT_EQ(answers, 1) << server->out();
    const auto waiting_lines = lines_of(kiv({"inbox", "dan", "--peek"}).out);
    ASSERT_EQ(waiting_lines.size(), 1u);
    EXPECT_EQ(Json::parse(waiting_lines[0]).value("body", ""), "after the client");
}

// A client that stops reading: a wait takes a message larger than the pipe holds, and its reply
// sticks. A stop request then gives the reply its grace, puts the message back with its id
// and ends the server: the message waits in the spool, once, and no reply carried it whole.
TEST_F(Mcp, AStopWhileTheClientDoesNotReadPutsTheTakenMessageBack) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("ida", Reader::stalls);
    ASSERT_TRUE(server);
    write(*server, {tool_call(1, "wait", {{"timeout_seconds", k_long_wait_seconds}})});
    // On standard input: a Windows command line holds 32767 characters at most.
    const std::string body(120 * 1024, 'm');
    EXPECT_EQ(kiv({"send", "ida", "-", "--from", "joe"}, body).out,
              send_outcome("ida", "sent") + "\n");
    // Taken: the wait's reply is on its way into a pipe nobody reads.
    // Its row is held by the server: no reader sees it waiting.
    ASSERT_TRUE(wait_until(
        [] {
            return peek_pending("ida", kivery_dir()).value_or(std::vector<SpoolMessage>(1)).empty();
        },
        k_reply_limit));

    // SIGTERM as the issue's user sent it; Ctrl-C under Wine, which cannot send Ctrl-Break.
    ASSERT_TRUE(server->request_stop(test::under_wine() ? test::StopRequest::Interrupt
                                                        : test::StopRequest::Terminate));
    ASSERT_TRUE(wait_until([] { return !fs::exists(perch_dir("ida") / "ready"); }, k_stop_limit))
        << server->err();
    // Only now is the pipe read: the server has put the message back and removed `ready`, and
    // a write that it left stuck must not end while the test reads.
    const test::Exit ended = server->kill();
    EXPECT_TRUE(ended.killed || ended.code == 0) << server->err();
    expect_offline("ida");
    for (const std::string& line : lines_of(server->out())) {
        const Json reply = Json::parse(line, nullptr, false);
        EXPECT_FALSE(reply.is_object() && reply.value("id", Json()) == 1)
            << "the reply was written whole through a pipe nobody read";
    }
    const auto waiting = lines_of(kiv({"inbox", "ida", "--peek"}).out);
    ASSERT_EQ(waiting.size(), 1u);
    const std::string kept = Json::parse(waiting[0]).value("body", "");
    EXPECT_TRUE(kept == body) << "kept " << kept.size() << " bytes of " << body.size();
}

// A reply that cannot be written (the client's end of standard output is closed): the message
// it took goes back to the spool with its id, and the server ends, with status 1.
TEST_F(Mcp, AReplyThatCannotBeWrittenPutsItsMessageBack) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto server = start_server("kay", Reader::has_gone);
    ASSERT_TRUE(server);
    EXPECT_EQ(kiv({"send", "kay", "keep me", "--from", "lou"}).out,
              send_outcome("kay", "sent") + "\n");
    const auto before = lines_of(kiv({"inbox", "kay", "--peek"}).out);
    ASSERT_EQ(before.size(), 1u);

    write(*server, {tool_call(1, "inbox", Json::object())});
    EXPECT_EQ(test::code_of(server->wait(k_stop_limit)), 1) << server->err();
    EXPECT_NE(server->err().find("cannot write standard output"), std::string::npos)
        << server->err();
    expect_offline("kay");
    EXPECT_EQ(lines_of(kiv({"inbox", "kay", "--peek"}).out), before);
}

// The official SDK's client, as many agents run it, against the real server: its handshake,
// and each tool on real perches.
TEST_F(Mcp, TheOfficialSdkClientUsesEachTool) {
    KIV_SKIP_WITHOUT_PROGRAM();
    std::string why_not;
    const auto sdk = test::installed_mcp_sdk(why_not);
    if (!sdk) {
        GTEST_SKIP() << why_not;
    }
    test::make_perch("bob");
    test::make_perch("alice");
    EXPECT_EQ(kiv({"send", "alice", "waiting for you", "--from", "bob"}).out,
              send_outcome("alice", "queued") + "\n");
    const fs::path tree = KIV_SOURCE_DIR;
    const std::vector<std::string> arguments = {
        (tree / "tests" / "mcp" / "sdk_client.mjs").string(),
        "--sdk",
        *sdk,
        "--call",
        "send",
        R"({"to":"bob","body":"hi bob \u00e9"})",
        "--call",
        "send",
        R"({"to":"nobody","body":"x"})",
        "--call",
        "list",
        R"({"online_only":true})",
        "--call",
        "inbox",
        R"({"peek":true})",
        "--call",
        "wait",
        R"({"timeout_seconds":20})",
        "--call",
        "wait",
        R"({"timeout_seconds":1})",
        "--call",
        "inbox",
        R"({"limit":0})",
        "--call",
        "nope",
        R"({})",
        "--",
        test::kiv_program(),
        "mcp",
        "alice",
    };
    const auto run = test::run_process("node", arguments, "", {}, 90s);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;

    std::vector<Json> events;
    for (const auto& line : lines_of(run->out)) {
        events.push_back(Json::parse(line, nullptr, false));
        ASSERT_TRUE(events.back().is_object()) << line;
    }
    ASSERT_EQ(events.size(), 11u) << run->out;
    EXPECT_EQ(events[0]["event"], "initialized");
    EXPECT_EQ(events[0]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(events[0]["serverInfo"]["name"], "kiv");
    EXPECT_NE(events[0]["instructions"].get<std::string>().find("\"alice\""), std::string::npos);
    EXPECT_EQ(events[1]["event"], "tools");
    EXPECT_EQ(events[1]["tools"].size(), 4u);

    const auto result = [&](std::size_t n) {
        EXPECT_EQ(events[n]["event"], "result") << events[n];
        return events[n].value("result", Json::object());
    };
    EXPECT_EQ(text_of(result(2)), send_outcome("bob", "queued"));
    EXPECT_FALSE(is_error(result(2)));
    EXPECT_EQ(text_of(result(3)), send_outcome("nobody", "no_perch"));
    EXPECT_TRUE(is_error(result(3)));
    Json listed = Json::parse(text_of(result(4)), nullptr, false);
    ASSERT_TRUE(listed.is_object()) << result(4);
    ASSERT_EQ(listed["online"].size(), 1u) << listed;
    EXPECT_EQ(listed["online"][0]["id"], "alice");
    EXPECT_EQ(messages_in(text_of(result(5))), (std::vector<Received>{{"bob", "waiting for you"}}));
    EXPECT_EQ(messages_in(text_of(result(6))), (std::vector<Received>{{"bob", "waiting for you"}}));
    EXPECT_EQ(text_of(result(7)), "No message arrived within 1 s.");
    EXPECT_FALSE(is_error(result(7)));
    EXPECT_TRUE(is_error(result(8)));
    EXPECT_EQ(events[9]["event"], "error");
    EXPECT_EQ(events[9]["code"], -32602);
    EXPECT_EQ(events[10]["event"], "closed");

    // What alice sent waits for bob, from alice; alice is offline again.
    const auto waiting = lines_of(kiv({"inbox", "bob"}).out);
    ASSERT_EQ(waiting.size(), 1u);
    const Json message = Json::parse(waiting[0]);
    EXPECT_EQ(message.value("from", ""), "alice");
    EXPECT_EQ(message.value("body", ""), "hi bob \xC3\xA9");
    expect_offline("alice");
}

} // namespace
} // namespace kiv
