// The MCP server's dispatch and the perch's tools on it, with tools that record their calls:
// the handshake, every error with its id, the tool list, tool calls and their arguments, and
// hostile lines. Every reply must be one line of JSON-RPC, whatever came in.
#include "mcp/server.hpp"

#include "kiv/mcp.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace kiv::mcp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Tools that write down each call and answer with that record; `send` to "nobody" fails.
class RecordingTools : public PerchTools {
public:
    std::vector<std::string> calls;
    std::string text_to_return; // when set, every tool answers with it

    ToolResult send(std::string_view to, std::string_view body) override {
        return record("send to=" + std::string(to) + " body=" + std::string(body), to == "nobody");
    }
    ToolResult list(bool online_only) override {
        return record(std::string("list online_only=") + (online_only ? "true" : "false"), false);
    }
    ToolResult inbox(std::optional<std::size_t> limit, bool peek,
                     std::stop_token /*cancel*/) override {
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
        const auto reply = m_server.handle_line(line).line;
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
    Server m_server = perch_mcp_server("alice", m_tools);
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
        const auto reply = m_server.handle_line(line).line;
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
        EXPECT_FALSE(m_server.handle_line(line).line.has_value()) << line;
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
    const Server server = perch_mcp_server("alice", tools);
    const auto reply =
        server
            .handle_line(
                R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"list"}})")
            .line;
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
    const auto reply =
        m_server
            .handle_line(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list"}})")
            .line;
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
        // The JSON library stops at a NUL as at the end of a C string: the first message alone
        // would be answered and the rest dropped.
        {"two messages joined by a NUL",
         R"({"jsonrpc":"2.0","id":"a","method":"ping"})" + std::string(1, '\0') +
             R"({"jsonrpc":"2.0","id":"b","method":"ping"})",
         k_parse_error},
        {"a NUL after a whole message", ping + "}" + std::string(1, '\0'), k_parse_error},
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
        const auto reply = m_server.handle_line(c.line).line;
        ASSERT_TRUE(reply.has_value()) << c.what;
        const Json json = parse_reply(*reply);
        EXPECT_EQ(json["error"]["code"], c.code) << c.what;
        EXPECT_TRUE(json["id"].is_null()) << c.what;
    }
    EXPECT_NE(m_server.handle_line(std::string(100, '[')).line->find("nested more than 64 deep"),
              std::string::npos);
    EXPECT_NE(m_server.handle_line(R"({"x":-1e999})").line->find("a number out of range at byte"),
              std::string::npos);
    EXPECT_NE(m_server.handle_line(R"({"x":tru})").line->find("not valid JSON at byte"),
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

// The method table sends each request to where it runs: what only looks at the server at once,
// a tool in turn, a long-running tool beside the rest, and any error at once.
TEST_F(McpRpc, EachRequestRunsInItsLane) {
    struct Case {
        std::string line;
        Lane lane;
    };
    const auto tool = [](std::string_view name) {
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
               std::string(name) + R"(","arguments":{}}})";
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Lane::Inline},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", Lane::Inline},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Lane::Inline},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", Lane::Inline},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["wait"]})", Lane::Inline},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", Lane::Inline},
        {tool("shell"), Lane::Inline},
        {tool("send"), Lane::Queue},
        {tool("list"), Lane::Queue},
        {tool("inbox"), Lane::Queue},
        {tool("wait"), Lane::Beside},
    };
    for (const Case& c : cases) {
        const Message request = parse_message(c.line);
        ASSERT_EQ(request.kind, Message::Kind::Request) << c.line;
        EXPECT_EQ(m_server.lane(request), c.lane) << c.line;
    }
    EXPECT_TRUE(m_tools.calls.empty());
}

// The engine knows nothing of perches: the handshake's words and any further capabilities are
// the front's data, and a tool's settle reaches whoever writes the reply, also when the call
// ends cancelled with nothing to answer.
TEST(McpServerData, TheHandshakeCarriesTheFrontsWordsAndCapabilities) {
    int settled = 0;
    std::vector<Tool> tools = {{"hold", "Holds.", {}, true, [&](const Arguments&, std::stop_token) {
                                    return ToolResult{{}, false, true, [&](bool) { ++settled; }};
                                }}};
    ServerInfo info{"engine", "9.8.7", "Say hello.", Reply::object()};
    info.capabilities["experimental"] = {{"claude/channel", Reply::object()}};
    const Server server(std::move(info), std::move(tools));

    const auto reply = server.handle_line(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    ASSERT_TRUE(reply.line.has_value());
    EXPECT_EQ(*reply.line,
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":)"
              R"({"tools":{},"experimental":{"claude/channel":{}}},"serverInfo":{"name":"engine",)"
              R"("version":"9.8.7"},"instructions":"Say hello."}})");

    auto held = server.handle_line(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})");
    EXPECT_FALSE(held.line.has_value());
    ASSERT_TRUE(held.settle);
    held.settle(false);
    EXPECT_EQ(settled, 1);
}

// Both eras on one server, in one sequence: a request naming a modern version in its `_meta`
// is answered by that revision's rules whatever came before it, one naming none by the legacy
// rules, and each reply is exact. The front's legacy-only capability (a channel's push) stays
// out of the modern era.
TEST(McpServerEras, EachRequestIsAnsweredByTheEraItsMetaNames) {
    std::vector<Tool> tools = {
        {"echo",
         "Echoes.",
         {},
         false,
         [](const Arguments&, std::stop_token) {
             return ToolResult{"echoed", false};
         }},
        {"fail",
         "Fails.",
         {{"why", ParameterType::String, "Why.", true, std::nullopt}},
         false,
         [](const Arguments& arguments, std::stop_token) {
             return ToolResult{std::string(arguments.text("why").value_or("")), true};
         }},
    };
    ServerInfo info{"engine", "9.8.7", "Say hello.", Reply::object()};
    info.capabilities["experimental"] = {{"claude/channel", Reply::object()}};
    const Server server(std::move(info), std::move(tools));

    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                             R"("io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"},)"
                             R"("io.modelcontextprotocol/clientCapabilities":{}})";
    const auto with_version = [](std::string_view version) {
        return R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(version) +
               R"(","io.modelcontextprotocol/clientCapabilities":{}})";
    };
    const std::string identity =
        R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"engine","version":"9.8.7"}})";
    const std::string listed =
        R"("tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object",)"
        R"("properties":{},"required":[],"additionalProperties":false}},{"name":"fail",)"
        R"("description":"Fails.","inputSchema":{"type":"object","properties":{"why":{"type":)"
        R"("string","description":"Why."}},"required":["why"],"additionalProperties":false}}])";
    const std::string supported =
        R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";
    const auto request = [](int id, std::string_view method, std::string_view params) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
               std::string(method) + R"(","params":{)" + std::string(params) + "}}";
    };
    const auto result = [](int id, std::string_view body) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{)" +
               std::string(body) + "}}";
    };
    const auto error = [](int id, int code, std::string_view rest) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
               std::to_string(code) + R"(,"message":)" + std::string(rest) + "}}";
    };
    const auto unsupported = [&](int id, std::string_view requested) {
        return error(id, k_unsupported_protocol_version,
                     R"("Unsupported protocol version","data":{"supported":)" + supported +
                         R"(,"requested":")" + std::string(requested) + R"("})");
    };
    const std::string echo = R"("name":"echo","arguments":{})";
    const std::string echoed = R"("content":[{"type":"text","text":"echoed"}],"isError":false)";
    const std::string missing_meta =
        R"("Invalid params: server/discover needs the _meta of a modern protocol revision )"
        R"j((io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities)")j";
    const std::string needs_capabilities =
        R"("Invalid params: a request of protocol revision 2026-07-28 needs )"
        R"j(_meta[\"io.modelcontextprotocol/clientCapabilities\"] as an object ({} when it has none)")j";

    struct Case {
        std::string what;
        std::string line;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"a legacy handshake, as today",
         request(1, "initialize", R"("protocolVersion":"2025-11-25")"),
         result(1, R"("protocolVersion":"2025-11-25","capabilities":{"tools":{},)"
                   R"("experimental":{"claude/channel":{}}},"serverInfo":{"name":"engine",)"
                   R"("version":"9.8.7"},"instructions":"Say hello.")")},
        {"discover after the handshake", request(2, "server/discover", meta),
         result(2, R"("resultType":"complete","supportedVersions":)" + supported +
                       R"(,"capabilities":{"tools":{}},"instructions":"Say hello.","ttlMs":0,)"
                       R"("cacheScope":"private",)" +
                       identity)},
        {"a modern list after the handshake", request(3, "tools/list", meta),
         result(3, R"("resultType":"complete",)" + listed + R"(,"ttlMs":0,"cacheScope":"public",)" +
                       identity)},
        {"a modern call", request(4, "tools/call", echo + "," + meta),
         result(4, R"("resultType":"complete",)" + echoed + "," + identity)},
        {"a modern call that fails",
         request(5, "tools/call",
                 R"("name":"fail","arguments":)"
                 R"({"why":"no"},)" +
                     meta),
         result(5, R"("resultType":"complete","content":[{"type":"text","text":"no"}],)"
                   R"("isError":true,)" +
                       identity)},
        {"a legacy list after modern ones", request(6, "tools/list", ""), result(6, listed)},
        {"a legacy call", request(7, "tools/call", echo), result(7, echoed)},
        {"a legacy call whose _meta names no version",
         request(8, "tools/call", echo + R"(,"_meta":{"progressToken":3})"), result(8, echoed)},
        {"a call whose _meta names a legacy version",
         request(9, "tools/call", echo + "," + with_version("2025-06-18")), result(9, echoed)},
        {"a legacy ping", request(10, "ping", ""), result(10, "")},
        {"a handshake is legacy whatever its _meta says",
         request(11, "initialize", R"("protocolVersion":"2024-11-05",)" + meta),
         result(11, R"("protocolVersion":"2024-11-05","capabilities":{"tools":{},)"
                    R"("experimental":{"claude/channel":{}}},"serverInfo":{"name":"engine",)"
                    R"("version":"9.8.7"},"instructions":"Say hello.")")},
        {"a modern list after the second handshake", request(12, "tools/list", meta),
         result(12, R"("resultType":"complete",)" + listed +
                        R"(,"ttlMs":0,"cacheScope":"public",)" + identity)},
        {"an unknown version", request(13, "tools/list", with_version("1900-01-01")),
         unsupported(13, "1900-01-01")},
        {"an unknown version asking to discover",
         request(14, "server/discover", with_version("2099-01-01")), unsupported(14, "2099-01-01")},
        {"an empty version", request(15, "tools/call", echo + "," + with_version("")),
         unsupported(15, "")},
        {"discover naming a legacy version",
         request(16, "server/discover", with_version("2025-11-25")), unsupported(16, "2025-11-25")},
        {"discover without _meta", request(17, "server/discover", ""),
         error(17, k_invalid_params, missing_meta)},
        {"a modern request without clientCapabilities",
         request(18, "tools/list",
                 R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
         error(18, k_invalid_params, needs_capabilities)},
        {"clientCapabilities that are no object",
         request(19, "tools/call",
                 echo + R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                        R"("io.modelcontextprotocol/clientCapabilities":[]})"),
         error(19, k_invalid_params, needs_capabilities)},
        {"a version that is no string",
         request(20, "server/discover",
                 R"("_meta":{"io.modelcontextprotocol/protocolVersion":20260728,)"
                 R"("io.modelcontextprotocol/clientCapabilities":{}})"),
         error(20, k_invalid_params,
               R"("Invalid params: _meta[\"io.modelcontextprotocol/protocolVersion\"] must be )"
               R"(a string")")},
        {"ping is gone from the modern era", request(21, "ping", meta),
         error(21, k_method_not_found,
               R"j("Method not found: ping (protocol revision 2026-07-28 has no ping)")j")},
        {"so is logging", request(22, "logging/setLevel", R"("level":"info",)" + meta),
         error(22, k_method_not_found, R"("Method not found: logging/setLevel")")},
        {"an unknown tool, modern", request(23, "tools/call", R"("name":"nope",)" + meta),
         error(23, k_invalid_params,
               R"j("Invalid params: unknown tool: nope (the tools are echo and fail)")j")},
    };
    for (const Case& c : cases) {
        const auto reply = server.handle_line(c.line).line;
        ASSERT_TRUE(reply.has_value()) << c.what;
        EXPECT_EQ(*reply, c.reply) << c.what << "\n" << c.line;
    }

    // Arguments that do not fit are a failed result, in the era of the call.
    const auto refused = server.handle_line(request(30, "tools/call", R"("name":"fail",)" + meta));
    ASSERT_TRUE(refused.line.has_value());
    const Json json = parse_reply(*refused.line);
    EXPECT_EQ(json["result"]["resultType"], "complete") << *refused.line;
    EXPECT_EQ(json["result"]["isError"], true) << *refused.line;
    EXPECT_EQ(json["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "engine");
    EXPECT_EQ(server.refusal(parse_message(request(31, "tools/call", echo + "," + meta)), "full"),
              result(31, R"("resultType":"complete","content":[{"type":"text","text":"full"}],)"
                         R"("isError":true,)" +
                             identity));
    EXPECT_EQ(server.refusal(parse_message(request(32, "tools/call", echo)), "full"),
              result(32, R"("content":[{"type":"text","text":"full"}],"isError":true)"));
}

// A modern request runs in its tool's lane; one its era refuses is answered at once.
TEST_F(McpRpc, AModernRequestRunsInItsLaneAndARefusedOneInline) {
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                             R"("io.modelcontextprotocol/clientCapabilities":{}})";
    const auto tool = [](std::string_view name, std::string_view meta_member) {
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
               std::string(name) + R"(","arguments":{},)" + std::string(meta_member) + "}}";
    };
    EXPECT_EQ(m_server.lane(parse_message(tool("wait", meta))), Lane::Beside);
    EXPECT_EQ(m_server.lane(parse_message(tool("send", meta))), Lane::Queue);
    EXPECT_EQ(m_server.lane(parse_message(tool(
                  "wait", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"})"))),
              Lane::Inline);
    EXPECT_EQ(m_server.lane(parse_message(tool(
                  "wait", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"))),
              Lane::Inline);
    EXPECT_EQ(
        m_server.lane(parse_message(
            R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}")),
        Lane::Inline);
    EXPECT_TRUE(m_tools.calls.empty());
}

} // namespace
} // namespace kiv::mcp
