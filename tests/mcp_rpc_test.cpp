// The MCP server's protocol engine alone, with tools that record their calls: the handshake,
// every error with its id, the tool list, tool calls and their arguments, hostile lines, and
// the line reader. Every reply must be one line of JSON-RPC, whatever came in.
#include "kiv/mcp_rpc.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kiv::mcp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Tools that write down each call and answer with that record; `send` to "nobody" fails.
class RecordingTools : public Tools {
public:
    std::vector<std::string> calls;
    std::string text_to_return; // when set, every tool answers with it

    ToolResult send(std::string_view to, std::string_view body) override {
        return record("send to=" + std::string(to) + " body=" + std::string(body), to == "nobody");
    }
    ToolResult list(bool online_only) override {
        return record(std::string("list online_only=") + (online_only ? "true" : "false"), false);
    }
    ToolResult inbox(std::optional<std::size_t> limit, bool peek) override {
        return record("inbox limit=" + (limit ? std::to_string(*limit) : std::string("none")) +
                          " peek=" + (peek ? "true" : "false"),
                      false);
    }
    ToolResult wait(std::chrono::milliseconds timeout, std::stop_token /*cancel*/) override {
        return record("wait " + std::to_string(timeout.count()) + "ms", false);
    }

private:
    ToolResult record(std::string call, bool failed) {
        calls.push_back(call);
        return {text_to_return.empty() ? "did " + call : text_to_return, failed};
    }
};

// A reply as a client reads it: one line, valid JSON, a JSON-RPC 2.0 object.
Json parse_reply(const std::string& reply) {
    EXPECT_EQ(reply.find_first_of("\r\n"), std::string::npos) << reply;
    const Json json = Json::parse(reply, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << reply;
    EXPECT_TRUE(json.is_object()) << reply;
    if (json.is_object()) {
        EXPECT_EQ(json.value("jsonrpc", ""), "2.0") << reply;
        EXPECT_EQ(json.contains("result") + json.contains("error"), 1) << reply;
        EXPECT_TRUE(json.contains("id")) << reply;
    }
    return json;
}

class McpRpc : public ::testing::Test {
protected:
    // The reply to `line`, parsed; fails the test when there is none.
    Json ask(std::string_view line) {
        const auto reply = m_server.handle_line(line);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? parse_reply(*reply) : Json();
    }

    Json call(std::string_view tool_name, const Json& arguments) {
        Json request = {{"jsonrpc", "2.0"},
                        {"id", 7},
                        {"method", "tools/call"},
                        {"params", {{"name", tool_name}, {"arguments", arguments}}}};
        const Json reply = ask(request.dump());
        EXPECT_EQ(reply["id"], 7);
        return reply["result"];
    }

    RecordingTools m_tools;
    Server m_server{m_tools, "alice"};
};

TEST_F(McpRpc, HandshakeEchoesEachSupportedVersionAndAnswersTheLatestOtherwise) {
    struct Case {
        const char* params;
        const char* answered;
    };
    const Case cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
        {R"({"protocolVersion":"2024-10-07"})", "2025-11-25"},
        {R"({"protocolVersion":""})", "2025-11-25"},
        {R"({"protocolVersion":20241105})", "2025-11-25"},
        {R"({})", "2025-11-25"},
        {R"(null)", "2025-11-25"},
    };
    for (const auto& c : cases) {
        const Json reply = ask(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)") +
                               R"("params":)" + c.params + "}");
        const Json& result = reply["result"];
        EXPECT_EQ(result["protocolVersion"], c.answered) << c.params;
        EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
        EXPECT_EQ(result["serverInfo"]["name"], "kiv");
        ASSERT_TRUE(result["serverInfo"]["version"].is_string());
        EXPECT_FALSE(result["serverInfo"]["version"].get<std::string>().empty());
        ASSERT_TRUE(result["instructions"].is_string());
        const auto instructions = result["instructions"].get<std::string>();
        EXPECT_NE(instructions.find("\"alice\""), std::string::npos) << instructions;
        EXPECT_NE(instructions.find("`wait`"), std::string::npos) << instructions;
        EXPECT_NE(instructions.find("`send`"), std::string::npos) << instructions;
    }
    // Asked again, it answers again; requests before the handshake are answered as well.
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":"again","method":"initialize","params":{}})")["id"],
              "again");
    EXPECT_TRUE(m_tools.calls.empty());
}

TEST_F(McpRpc, AnswersPingAndEchoesEveryKindOfIdUnchanged) {
    // The id comes back as the very same JSON text, however large or negative.
    for (const char* id :
         {"0", "-1", "1", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
          "\"\"", "\"0\"", "\"id with \\\" and \\n\"", "\"\\u0000\""}) {
        const std::string line =
            std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
        const auto reply = m_server.handle_line(line);
        ASSERT_TRUE(reply.has_value()) << line;
        const Json json = parse_reply(*reply);
        EXPECT_EQ(json["id"].dump(), Json::parse(id).dump()) << *reply;
        EXPECT_NE(reply->find(std::string("\"id\":") + Json::parse(id).dump()), std::string::npos)
            << *reply;
        EXPECT_EQ(json["result"], Json::object()) << *reply;
    }
}

TEST_F(McpRpc, EachErrorHasItsCodeAndTheRequestsIdOrNull) {
    struct Case {
        std::string line;
        int code;
        Json id;
    };
    const Json null;
    const std::vector<Case> cases = {
        // Not JSON at all.
        {"not json", k_parse_error, null},
        {"{", k_parse_error, null},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", k_parse_error, null},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", k_parse_error, null},
        {"{'jsonrpc':'2.0'}", k_parse_error, null},
        // JSON, but no request.
        {"[]", k_invalid_request, null},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", k_invalid_request, null},
        {"42", k_invalid_request, null},
        {R"("ping")", k_invalid_request, null},
        {"null", k_invalid_request, null},
        {R"({})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":1})", k_invalid_request, 1},
        {R"({"jsonrpc":"2.0","id":"x","params":{}})", k_invalid_request, "x"},
        {R"({"jsonrpc":"2.0","id":2,"method":5})", k_invalid_request, 2},
        {R"({"jsonrpc":"2.0","id":2,"method":null})", k_invalid_request, 2},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", k_invalid_request, 3},
        {R"({"jsonrpc":2.0,"id":3,"method":"ping"})", k_invalid_request, 3},
        {R"({"id":4,"method":"ping"})", k_invalid_request, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", k_invalid_request, 5},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":7})", k_invalid_request, 5},
        // An id that is neither a string nor an integer cannot be echoed.
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", k_invalid_request, null},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", k_invalid_request, null},
        // A notification that is no valid request is answered, with id null.
        {R"({"jsonrpc":"2.0","method":5})", k_invalid_request, null},
        {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", k_invalid_request, null},
        // Unknown methods.
        {R"({"jsonrpc":"2.0","id":"a","method":"nope"})", k_method_not_found, "a"},
        {R"({"jsonrpc":"2.0","id":0,"method":"resources/list"})", k_method_not_found, 0},
        {R"({"jsonrpc":"2.0","id":0,"method":"Ping"})", k_method_not_found, 0},
        {R"({"jsonrpc":"2.0","id":0,"method":""})", k_method_not_found, 0},
        // Bad params.
        {R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"nope"}})",
         k_invalid_params, 0},
        {R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"Send"}})",
         k_invalid_params, 0},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})", k_invalid_params, 6},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":null})", k_invalid_params, 6},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})", k_invalid_params, 6},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":5}})", k_invalid_params,
         6},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":["send"]})", k_invalid_params,
         6},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list","arguments":[]}})",
         k_invalid_params, 6},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list","arguments":"x"}})",
         k_invalid_params, 6},
        {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[]})", k_invalid_params, 8},
        {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":[]})", k_invalid_params, 8},
    };
    for (const auto& c : cases) {
        const Json reply = ask(c.line);
        EXPECT_EQ(reply["error"]["code"], c.code) << c.line;
        EXPECT_TRUE(reply["error"]["message"].is_string()) << c.line;
        EXPECT_EQ(reply["id"], c.id) << c.line;
    }
    EXPECT_TRUE(m_tools.calls.empty());
}

TEST_F(McpRpc, NotificationsAndResponsesGetNoReply) {
    for (
        const char* line : {
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
            R"({"jsonrpc":"2.0","method":"no/such/method"})",
            R"({"jsonrpc":"2.0","method":"ping"})",
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"send","arguments":{"to":"bob","body":"x"}}})",
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})",
            R"({"jsonrpc":"2.0","id":5,"result":{}})",
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"x"}})",
            R"({"jsonrpc":"2.0","id":null,"result":{}})",
            "",
            " \t ",
            "\r",
        }) {
        EXPECT_FALSE(m_server.handle_line(line).has_value()) << line;
    }
    // A notification never runs a tool: its result could go nowhere.
    EXPECT_TRUE(m_tools.calls.empty());
}

TEST_F(McpRpc, ListsTheFourToolsWithTheirSchemas) {
    const Json reply = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const Json& tools = reply["result"]["tools"];
    ASSERT_TRUE(tools.is_array());
    std::vector<std::string> names;
    for (const auto& tool : tools) {
        names.push_back(tool["name"]);
        ASSERT_TRUE(tool["description"].is_string());
        EXPECT_GT(tool["description"].get<std::string>().size(), 40u);
        const Json& schema = tool["inputSchema"];
        EXPECT_EQ(schema["type"], "object");
        ASSERT_TRUE(schema["properties"].is_object());
        ASSERT_TRUE(schema["required"].is_array());
        for (const auto& required : schema["required"]) {
            EXPECT_TRUE(schema["properties"].contains(required.get<std::string>()));
        }
        for (const auto& [name, property] : schema["properties"].items()) {
            EXPECT_TRUE(property["type"].is_string()) << name;
            EXPECT_TRUE(property["description"].is_string()) << name;
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"send", "list", "inbox", "wait"}));

    const auto schema_of = [&](std::size_t n) { return tools[n]["inputSchema"]; };
    EXPECT_EQ(schema_of(0)["required"], Json::parse(R"(["to","body"])"));
    EXPECT_EQ(schema_of(0)["properties"]["to"]["type"], "string");
    EXPECT_EQ(schema_of(0)["properties"]["body"]["type"], "string");
    EXPECT_EQ(schema_of(1)["properties"]["online_only"]["type"], "boolean");
    EXPECT_EQ(schema_of(2)["properties"]["limit"]["type"], "integer");
    EXPECT_EQ(schema_of(2)["properties"]["limit"]["minimum"], 1);
    EXPECT_EQ(schema_of(2)["properties"]["peek"]["type"], "boolean");
    EXPECT_EQ(schema_of(3)["properties"]["timeout_seconds"]["type"], "number");
    const auto wait_text = schema_of(3)["properties"]["timeout_seconds"]["description"].dump();
    EXPECT_NE(wait_text.find("30"), std::string::npos);
    EXPECT_NE(wait_text.find("50"), std::string::npos);
    for (std::size_t n = 1; n < 4; ++n) {
        EXPECT_EQ(schema_of(n)["required"], Json::array());
    }
}

TEST_F(McpRpc, CallsEachToolWithItsCheckedArguments) {
    constexpr auto no_limit = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* tool;
        const char* arguments; // nullptr: no "arguments" member
        std::string call;
    };
    const std::vector<Case> cases = {
        {"send", R"({"to":"bob","body":"hi\nthere"})", "send to=bob body=hi\nthere"},
        {"send", R"({"to":"","body":""})", "send to= body="},
        {"list", nullptr, "list online_only=false"},
        {"list", "null", "list online_only=false"},
        {"list", R"({})", "list online_only=false"},
        {"list", R"({"online_only":true})", "list online_only=true"},
        {"list", R"({"online_only":null})", "list online_only=false"},
        {"inbox", R"({})", "inbox limit=none peek=false"},
        {"inbox", R"({"limit":3,"peek":true})", "inbox limit=3 peek=true"},
        {"inbox", R"({"limit":1})", "inbox limit=1 peek=false"},
        {"inbox", R"({"limit":2.0})", "inbox limit=2 peek=false"},
        {"inbox", R"({"limit":null,"peek":false})", "inbox limit=none peek=false"},
        {"inbox", R"({"limit":18446744073709551615})",
         "inbox limit=" + std::to_string(no_limit) + " peek=false"},
        {"inbox", R"({"limit":1e300})", "inbox limit=" + std::to_string(no_limit) + " peek=false"},
        {"wait", nullptr, "wait 30000ms"},
        {"wait", R"({"timeout_seconds":1.5})", "wait 1500ms"},
        {"wait", R"({"timeout_seconds":0})", "wait 0ms"},
        {"wait", R"({"timeout_seconds":50})", "wait 50000ms"},
        {"wait", R"({"timeout_seconds":51})", "wait 50000ms"},
        {"wait", R"({"timeout_seconds":1e300})", "wait 50000ms"},
        {"wait", R"({"timeout_seconds":18446744073709551615})", "wait 50000ms"},
        {"wait", R"({"timeout_seconds":null})", "wait 30000ms"},
    };
    for (const auto& c : cases) {
        m_tools.calls.clear();
        std::string line = R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":")";
        line.append(c.tool).append("\"");
        if (c.arguments != nullptr) {
            line.append(R"(,"arguments":)").append(c.arguments);
        }
        line.append("}}");
        const Json reply = ask(line);
        EXPECT_EQ(m_tools.calls, std::vector<std::string>{c.call}) << line;
        const Json expected = {{"content", {{{"type", "text"}, {"text", "did " + c.call}}}},
                               {"isError", false}};
        EXPECT_EQ(reply["result"], expected) << line;
    }
}

TEST_F(McpRpc, AToolsFailureIsAResultWithIsError) {
    const Json result = call("send", {{"to", "nobody"}, {"body", "hi"}});
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], "did send to=nobody body=hi");
}

// A tool that throws ends neither the call unanswered nor the server: the client hears why.
TEST(McpRpcThrowingTool, IsAnsweredWithAnInternalError) {
    struct ThrowingTools : RecordingTools {
        ToolResult list(bool /*online_only*/) override { throw std::runtime_error("disk gone"); }
    } tools;
    const Server server(tools, "alice");
    const auto reply = server.handle_line(
        R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"list"}})");
    ASSERT_TRUE(reply.has_value());
    const Json json = parse_reply(*reply);
    EXPECT_EQ(json["id"], "x");
    EXPECT_EQ(json["error"]["code"], k_internal_error);
    EXPECT_EQ(json["error"]["message"], "Internal error: disk gone");
}

TEST_F(McpRpc, BadArgumentsAreFailedResultsThatSayWhy) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* why;
    };
    const Case cases[] = {
        {"send", R"({})", R"("to" is required)"},
        {"send", R"({"to":"bob"})", R"("body" is required)"},
        {"send", R"({"body":"x"})", R"("to" is required)"},
        {"send", R"({"to":null,"body":"x"})", R"("to" is required)"},
        {"send", R"({"to":5,"body":"x"})", R"("to" must be a string)"},
        {"send", R"({"to":"bob","body":["x"]})", R"("body" must be a string)"},
        {"send", R"({"to":"bob","body":"x","from":"eve"})", R"(unknown argument "from")"},
        {"list", R"({"online_only":"yes"})", R"("online_only" must be true or false)"},
        {"list", R"({"online_only":1})", R"("online_only" must be true or false)"},
        {"list", R"({"online":true})", R"(unknown argument "online")"},
        {"inbox", R"({"limit":0})", R"("limit" must be at least 1)"},
        {"inbox", R"({"limit":-1})", R"("limit" must be at least 1)"},
        {"inbox", R"({"limit":-9223372036854775808})", R"("limit" must be at least 1)"},
        {"inbox", R"({"limit":0.5})", R"("limit" must be a whole number)"},
        {"inbox", R"({"limit":1.5})", R"("limit" must be a whole number)"},
        {"inbox", R"({"limit":"3"})", R"("limit" must be a whole number)"},
        {"inbox", R"({"peek":1})", R"("peek" must be true or false)"},
        {"inbox", R"({"max":1})", R"(unknown argument "max")"},
        {"wait", R"({"timeout_seconds":-1})", R"("timeout_seconds" must not be negative)"},
        {"wait", R"({"timeout_seconds":-1e300})", R"("timeout_seconds" must not be negative)"},
        {"wait", R"({"timeout_seconds":"10"})", R"("timeout_seconds" must be a number)"},
        {"wait", R"({"timeout_seconds":true})", R"("timeout_seconds" must be a number)"},
        {"wait", R"({"timeout":10})", R"(unknown argument "timeout")"},
    };
    for (const auto& c : cases) {
        const Json result = call(c.tool, Json::parse(c.arguments));
        EXPECT_EQ(result["isError"], true) << c.tool << " " << c.arguments;
        const auto text = result["content"][0]["text"].get<std::string>();
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find(c.tool), std::string::npos) << text;
    }
    EXPECT_TRUE(m_tools.calls.empty());
}

TEST_F(McpRpc, ToolTextOfAnyBytesBecomesOneLineOfValidJson) {
    m_tools.text_to_return = std::string("line one\nline two\r\n\x01\x1f\x7f tab\t nul") +
                             std::string(1, '\0') + " bad \xff\xfe utf8 \xed\xa0\x80 end \xe2\x80";
    const auto reply = m_server.handle_line(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list"}})");
    ASSERT_TRUE(reply.has_value());
    const Json json = parse_reply(*reply);
    const auto text = json["result"]["content"][0]["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("line one\nline two\r\n\x01\x1f\x7f tab\t nul")) << text;
    EXPECT_NE(text.find(std::string(1, '\0')), std::string::npos);
    EXPECT_NE(text.find(" bad \xEF\xBF\xBD"), std::string::npos) << text; // U+FFFD
    EXPECT_TRUE(text.ends_with("\xEF\xBF\xBD")) << text;
}

TEST_F(McpRpc, HostileLinesGetOneErrorLineEach) {
    struct Case {
        std::string what;
        std::string line;
        int code;
    };
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping")";
    std::vector<Case> cases = {
        {"deep arrays", std::string(100'000, '['), k_parse_error},
        {"deep objects",
         [] {
             std::string line;
             for (int n = 0; n < 100'000; ++n) {
                 line += R"({"a":)";
             }
             return line;
         }(),
         k_parse_error},
        {"deep but closed", std::string(65, '[') + std::string(65, ']'), k_parse_error},
        {"deep params",
         ping + R"(,"params":{"x":)" + std::string(70, '[') + std::string(70, ']') + "}}",
         k_parse_error},
        {"NUL outside a string", ping + std::string(1, '\0') + "}", k_parse_error},
        {"NUL inside a string",
         R"({"jsonrpc":"2.0","id":")" + std::string(1, '\0') + R"(","method":"ping"})",
         k_parse_error},
        {"raw control character in a string",
         R"({"jsonrpc":"2.0","id":"a)"
         "\x0b"
         R"(","method":"ping"})",
         k_parse_error},
        {"invalid UTF-8", R"({"jsonrpc":"2.0","id":"\xff","method":"ping"})", k_parse_error},
        {"overlong UTF-8", R"({"jsonrpc":"2.0","id":"\xc0\xaf","method":"ping"})", k_parse_error},
        {"encoded surrogate", R"({"jsonrpc":"2.0","id":"\xed\xa0\x80","method":"ping"})",
         k_parse_error},
        {"truncated UTF-8", R"({"jsonrpc":"2.0","id":"\xe2\x80","method":"ping"})", k_parse_error},
        {"escaped lone surrogate", R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
         k_parse_error},
        {"invalid UTF-8 in a method", R"({"jsonrpc":"2.0","id":1,"method":"\xff"})", k_parse_error},
        {"bytes only", "\xff\xfe\x00\x01", k_parse_error},
        // Numbers beyond a double's range are refused by the parser; those within it, of
        // any length, are numbers, and no id.
        {"integer id beyond a double",
         R"({"jsonrpc":"2.0","id":)" + std::string(5000, '9') + R"(,"method":"ping"})",
         k_parse_error},
        {"exponent beyond a double",
         R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e999999}})", k_parse_error},
        {"long integer id",
         R"({"jsonrpc":"2.0","id":)" + std::string(300, '9') + R"(,"method":"ping"})",
         k_invalid_request},
        {"tiny exponent id", R"({"jsonrpc":"2.0","id":1e-999999,"method":"ping"})",
         k_invalid_request},
    };
    for (const auto& c : cases) {
        const auto reply = m_server.handle_line(c.line);
        ASSERT_TRUE(reply.has_value()) << c.what;
        const Json json = parse_reply(*reply);
        EXPECT_EQ(json["error"]["code"], c.code) << c.what;
        EXPECT_TRUE(json["id"].is_null()) << c.what;
    }
    EXPECT_NE(m_server.handle_line(std::string(100, '['))->find("nested more than 64 deep"),
              std::string::npos);
    EXPECT_NE(m_server.handle_line(R"({"x":-1e999})")->find("a number out of range at byte"),
              std::string::npos);
    EXPECT_NE(m_server.handle_line(R"({"x":tru})")->find("not valid JSON at byte"),
              std::string::npos);
    // Within the nesting limit, and with numbers of any length within a double's range where
    // any number may stand, a request is answered as usual.
    for (const std::string& line : {
             ping + R"(,"params":{"x":)" + std::string(62, '[') + std::string(62, ']') + "}}",
             ping + R"(,"params":{"x":1e308,"y":)" + std::string(300, '9') + R"(,"z":-1e-999999}})",
             "\xEF\xBB\xBF" + ping + "}",
             ping + R"(,"params":{"s":"\u0000 \ud83d\ude00 \u2028"}})",
         }) {
        const Json json = ask(line);
        EXPECT_EQ(json["result"], Json::object()) << line.substr(0, 80);
    }
    EXPECT_TRUE(m_tools.calls.empty());
}

// ----- the line reader -----

// A byte source that hands out the given chunks one read at a time, then the end of input.
struct ChunkSource {
    std::deque<std::string> chunks;
    int reads = 0;
    std::size_t taken = 0; // of the first chunk

    Result<std::size_t> operator()(std::span<char> buffer) {
        ++reads;
        if (chunks.empty()) {
            return std::size_t{0};
        }
        const auto& front = chunks.front();
        const auto count = std::min(front.size() - taken, buffer.size());
        std::copy_n(front.data() + taken, count, buffer.data());
        taken += count;
        if (taken == front.size()) {
            chunks.pop_front();
            taken = 0;
        }
        return count;
    }
};

// The lines of `input`, "!" standing for a line that was too long.
std::vector<std::string> lines_of(std::deque<std::string> input, std::size_t limit) {
    auto source = std::make_shared<ChunkSource>(ChunkSource{std::move(input)});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); }, limit);
    std::vector<std::string> lines;
    for (int n = 0; n < 1000; ++n) {
        auto line = reader.next();
        EXPECT_TRUE(line.has_value());
        if (!line || !*line) {
            break;
        }
        lines.push_back((*line)->too_long ? "!" : (*line)->text);
    }
    return lines;
}

std::deque<std::string> bytewise(std::string_view text) {
    std::deque<std::string> chunks;
    for (const char byte : text) {
        chunks.emplace_back(1, byte);
    }
    return chunks;
}

TEST(McpLines, SplitsLinesHoweverTheBytesArrive) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string input;
        Lines lines;
    };
    const Case cases[] = {
        {"a\nb\r\n\n\r\n\nc", {"a", "b", "c"}},
        {"one\n", {"one"}},
        {"last", {"last"}},
        {"a\r\rb\r\n", {"a\r\rb"}},
        {"\r", {}},
        {"", {}},
        {"x\n\n\n\n", {"x"}},
        {std::string("nu\0l\n", 5), {std::string("nu\0l", 4)}},
        // At the limit of 8, with and without "\r"; one over it, here and as the last line.
        {"12345678\n12345678\r\nok\n123456789\n123456789\r\nok\n123456789",
         {"12345678", "12345678", "ok", "!", "!", "ok", "!"}},
        {"12345678\r", {"12345678"}},
        {std::string(1000, 'x') + "\n" + std::string(9, 'y') + "\nafter", {"!", "!", "after"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of({c.input}, 8), c.lines) << c.input;
        EXPECT_EQ(lines_of(bytewise(c.input), 8), c.lines) << c.input;
    }
}

TEST(McpLines, ReportsALongLineBeforeReadingTheRestOfIt) {
    std::deque<std::string> chunks(1000, std::string(100, 'x'));
    chunks.emplace_back("\nnext\n");
    auto source = std::make_shared<ChunkSource>(ChunkSource{std::move(chunks)});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); }, 250);
    auto first = reader.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE((*first)->too_long);
    EXPECT_LE(source->reads, 3);
    auto second = reader.next();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->text, "next");
    EXPECT_FALSE((*second)->too_long);
    auto end = reader.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(McpLines, AReadErrorEndsReadingWithThatError) {
    int reads = 0;
    LineReader reader([&](std::span<char> buffer) -> Result<std::size_t> {
        if (++reads == 1) {
            buffer[0] = 'a';
            buffer[1] = '\n';
            buffer[2] = 'b';
            return std::size_t{3};
        }
        return make_error("pipe broke");
    });
    auto first = reader.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->text, "a");
    auto second = reader.next();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "pipe broke");
}

TEST(McpServe, AnswersEachLineInOrderAndRefusesAnOverlongOneAtTheRealLimit) {
    RecordingTools tools;
    const Server server(tools, "alice");
    // A request of exactly the limit is read; one byte more is refused unread.
    const std::string head = R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"s":")";
    const std::string tail = "\"}}";
    const std::string at_limit =
        head + std::string(k_max_line_bytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), k_max_line_bytes);
    const std::string over_limit =
        head + std::string(k_max_line_bytes - head.size() - tail.size() + 1, 'x') + tail;

    std::deque<std::string> input = {
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\r\n",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n\n",
        at_limit + "\n",
        over_limit + "\r\n",
        "garbage\n",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait","arguments":{"timeout_seconds":2}}})",
    };
    auto source = std::make_shared<ChunkSource>(ChunkSource{std::move(input)});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); });
    std::vector<Json> replies;
    const auto served = serve(server, reader, [&](std::string_view line) -> Result<void> {
        replies.push_back(parse_reply(std::string(line)));
        return {};
    });
    ASSERT_TRUE(served.has_value()) << served.error().message;
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(replies[1]["id"], "big");
    EXPECT_EQ(replies[1]["result"], Json::object());
    EXPECT_EQ(replies[2]["error"]["code"], k_invalid_request);
    EXPECT_TRUE(replies[2]["id"].is_null());
    EXPECT_EQ(replies[3]["error"]["code"], k_parse_error);
    EXPECT_EQ(replies[4]["id"], 2);
    EXPECT_EQ(tools.calls, std::vector<std::string>{"wait 2000ms"});
}

TEST(McpServe, AFailedWriteEndsServingWithItsError) {
    RecordingTools tools;
    const Server server(tools, "alice");
    auto source = std::make_shared<ChunkSource>(ChunkSource{{
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list"}})"
        "\n",
    }});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); });
    int writes = 0;
    const auto served = serve(server, reader, [&](std::string_view) -> Result<void> {
        ++writes;
        return make_error("output closed");
    });
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().message, "output closed");
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(tools.calls.empty());
}

// A source that the test feeds while `serve` reads it on another thread: a read waits for the
// next chunk, the end of input or a failure. One that waits 30 s fails, so that nothing hangs.
class FedSource {
public:
    void feed(std::string chunk) { push(Item{std::move(chunk), false}); }
    void end() { push(Item{{}, false}); }
    void fail(std::string message) { push(Item{std::move(message), true}); }

    Result<std::size_t> read(std::span<char> buffer) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 30s, [&] { return !m_items.empty(); })) {
            return make_error("the test fed nothing for 30 s");
        }
        Item& front = m_items.front();
        if (front.failure) {
            return make_error(front.text);
        }
        if (front.text.empty()) {
            return std::size_t{0}; // the end stays, for every later read
        }
        const auto count = std::min(front.text.size(), buffer.size());
        std::copy_n(front.text.data(), count, buffer.data());
        front.text.erase(0, count);
        if (front.text.empty()) {
            m_items.pop_front();
        }
        return count;
    }

private:
    struct Item {
        std::string text; // empty: the end of input
        bool failure = false;
    };
    void push(Item item) {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
};

// Tools whose `wait` holds until it is cancelled or the test releases it (20 s at most).
class HeldWaitTools : public Tools {
public:
    ToolResult send(std::string_view to, std::string_view /*body*/) override {
        return {"sent to " + std::string(to), false};
    }
    ToolResult list(bool /*online_only*/) override { return {"listed", false}; }
    ToolResult inbox(std::optional<std::size_t> /*limit*/, bool /*peek*/) override {
        return {"inbox", false};
    }
    ToolResult wait(std::chrono::milliseconds /*timeout*/, std::stop_token cancel) override {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        const std::uint64_t release = m_releases;
        m_changed.wait_for(lock, cancel, 20s, [&] { return m_releases > release; });
        if (cancel.stop_requested()) {
            ++m_cancelled;
            m_changed.notify_all();
            return {{}, false, true};
        }
        return {m_releases > release ? "released" : "held for 20 s", false};
    }

    void release_all() {
        std::lock_guard lock(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }
    // Waits until `count` waits have started and `cancelled` of them were cancelled.
    bool reached(int started, int cancelled) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s,
                                  [&] { return m_started == started && m_cancelled == cancelled; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    int m_started = 0;
    int m_cancelled = 0;
    std::uint64_t m_releases = 0;
};

// The replies `serve` wrote, as they come.
class ReplySink {
public:
    Result<void> write(std::string_view line) {
        Json reply = parse_reply(std::string(line));
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
        m_changed.notify_all();
        return {};
    }
    // The reply to `id`, once written; null when none came in 20 s.
    Json reply_to(const Json& id) {
        std::unique_lock lock(m_mutex);
        Json found;
        m_changed.wait_for(lock, 20s, [&] {
            for (const Json& reply : m_replies) {
                if (reply["id"] == id) {
                    found = reply;
                    return true;
                }
            }
            return false;
        });
        EXPECT_FALSE(found.is_null()) << "no reply to " << id;
        return found;
    }
    std::vector<Json> replies() {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_replies;
};

std::string wait_line(const Json& id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "wait"}, {"arguments", {{"timeout_seconds", 50}}}}}}
               .dump() +
           "\n";
}

std::string cancel_line(const Json& id) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "notifications/cancelled"},
                {"params", {{"requestId", id}, {"reason", "the user interrupted"}}}}
               .dump() +
           "\n";
}

std::string ping_line(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"ping"})"
           "\n";
}

std::vector<Json> ids_of(const std::vector<Json>& replies) {
    std::vector<Json> ids;
    for (const Json& reply : replies) {
        ids.push_back(reply["id"]);
    }
    return ids;
}

// `serve` on input the test feeds as it goes, with waits that hold until cancelled or released.
class McpServeFed : public ::testing::Test {
protected:
    Result<void> serve_all() {
        return serve(m_server, m_reader, [&](std::string_view line) { return m_sink.write(line); });
    }

    HeldWaitTools m_tools;
    const Server m_server{m_tools, "alice"};
    FedSource m_source;
    ReplySink m_sink;
    LineReader m_reader{[this](std::span<char> buffer) { return m_source.read(buffer); }};
};

// Replies keep the order of their requests, a wait's too; meanwhile the client's cancel is
// read: it ends the running wait without an answer, and a queued one that it names too, and
// nothing else (the id names it, not its text). At the end of input what is queued or running
// is let finish and answered.
TEST_F(McpServeFed, ACancelEndsTheWaitItNamesUnansweredAndRepliesKeepTheirOrder) {
    Result<void> served;
    std::thread serving([&] { served = serve_all(); });

    m_source.feed(wait_line("w") + ping_line(2) + wait_line(1) + wait_line(3));
    EXPECT_TRUE(m_tools.reached(1, 0));
    m_source.feed(cancel_line("1") + cancel_line(2) + cancel_line(1) + cancel_line("w"));
    EXPECT_EQ(m_sink.reply_to(2)["result"], Json::object());
    EXPECT_TRUE(m_tools.reached(3, 2)); // "w" and 1 cancelled; 3 holds

    m_source.feed(ping_line(4) + wait_line(5));
    m_source.end();
    m_tools.release_all(); // wait 3; then 5 holds until released again
    EXPECT_EQ(m_sink.reply_to(4)["result"], Json::object());
    EXPECT_TRUE(m_tools.reached(4, 2));
    m_tools.release_all();
    serving.join();
    ASSERT_TRUE(served.has_value()) << served.error().message;

    const auto replies = m_sink.replies();
    EXPECT_EQ(ids_of(replies), (std::vector<Json>{2, 3, 4, 5}));
    for (const Json& reply : replies) {
        if (reply["id"] == 3 || reply["id"] == 5) {
            EXPECT_EQ(reply["result"]["content"][0]["text"], "released") << reply;
        }
    }
}

// A failed read ends serving with its error: the running wait is cancelled, and what was read
// before it is still answered.
TEST_F(McpServeFed, AFailedReadCancelsTheRunningWait) {
    m_source.feed(wait_line(1) + ping_line(2));
    m_source.fail("pipe broke");
    const auto served = serve_all();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().message, "pipe broke");
    EXPECT_TRUE(m_tools.reached(1, 1));
    EXPECT_EQ(ids_of(m_sink.replies()), std::vector<Json>{2});
}

} // namespace
} // namespace kiv::mcp
