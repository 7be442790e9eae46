// The MCP engine as a program over pipes (helpers/mcp_echo: the perch's server with tools that
// describe their calls): bytes in and out unchanged on every platform, and accepted by the
// official MCP SDK's client, the one many agents use.
#include "support/mcp_sdk.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(McpEcho, AnswersOverPipesLineForLineWithNothingElseOnItsOutput) {
    // A Ctrl-Z on a line of its own, which a text-mode Windows stream would take for the end of
    // input; "\r\n" line ends; a last line without a line feed, with a NUL byte inside.
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
        "\r\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n\n"
        "\x1a\n"
        R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"send","arguments":{"to":"bob","body":"a\nb \u00e9"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send","arguments":{"to":"nobody","body":"x"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
        "\n"
        // Two requests joined by a NUL: one line, and not JSON.
        R"({"jsonrpc":"2.0","id":"a","method":"ping"})" +
        std::string(1, '\0') + R"({"jsonrpc":"2.0","id":"b","method":"ping"})";
    const auto run =
        test::run_process(test::program_beside_this_one("mcp_echo"), {"alice"}, input, {}, 60s);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out.find('\r'), std::string::npos) << run->out;
    ASSERT_TRUE(run->out.ends_with("\n")) << run->out;
    // Replies come as they are ready, each with the id of its request.
    const auto lines = split_lines(run->out);
    ASSERT_EQ(lines.size(), 6u) << run->out;
    std::map<std::string, Json> replies;
    std::vector<int> parse_errors;
    for (const auto& line : lines) {
        Json reply = Json::parse(line, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << line;
        EXPECT_EQ(reply["jsonrpc"], "2.0") << line;
        if (reply["id"].is_null()) {
            parse_errors.push_back(reply["error"].value("code", 0));
        } else {
            EXPECT_TRUE(replies.emplace(reply["id"].dump(), reply).second) << line;
        }
    }
    // The Ctrl-Z and the NUL line: neither half of the latter is answered.
    EXPECT_EQ(parse_errors, (std::vector<int>{-32700, -32700})) << run->out;
    ASSERT_EQ(replies.size(), 4u) << run->out;
    EXPECT_EQ(replies["1"]["result"]["protocolVersion"], "2024-11-05");
    EXPECT_NE(replies["1"]["result"]["instructions"].get<std::string>().find("\"alice\""),
              std::string::npos);
    EXPECT_EQ(replies["\"two\""]["result"]["isError"], false);
    EXPECT_EQ(Json::parse(replies["\"two\""]["result"]["content"][0]["text"].get<std::string>()),
              Json::parse(R"({"tool":"send","to":"bob","body":"a\nb \u00e9"})"));
    EXPECT_EQ(replies["3"]["result"]["isError"], true);
    EXPECT_EQ(replies["4"]["result"], Json::object());
}

TEST(McpEcho, TheOfficialSdkClientAcceptsTheHandshakeToolListAndResults) {
    if (test::k_windows) {
        GTEST_SKIP() << "the SDK client runs on the host's node, which a Windows test cannot start";
    }
    std::string why_not;
    const auto sdk = test::installed_mcp_sdk(why_not);
    if (!sdk) {
        GTEST_SKIP() << why_not;
    }
    const std::filesystem::path tree = KIV_SOURCE_DIR;
    const std::vector<std::string> arguments = {
        (tree / "tests" / "mcp" / "sdk_client.mjs").string(),
        "--sdk",
        *sdk,
        "--call",
        "send",
        R"({"to":"bob","body":"hi there \u00e9"})",
        "--call",
        "send",
        R"({"to":"nobody","body":"x"})",
        "--call",
        "list",
        R"({"online_only":true})",
        "--call",
        "inbox",
        R"({"limit":2,"peek":true})",
        "--call",
        "wait",
        R"({"timeout_seconds":75})",
        "--call",
        "wait",
        R"({})",
        "--call",
        "inbox",
        R"({"limit":0})",
        "--call",
        "nope",
        R"({})",
        "--",
        test::program_beside_this_one("mcp_echo").string(),
        "alice",
    };
    const auto run = test::run_process("node", arguments, "", {}, 60s);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;

    std::vector<Json> events;
    for (const auto& line : split_lines(run->out)) {
        events.push_back(Json::parse(line, nullptr, false));
        ASSERT_TRUE(events.back().is_object()) << line;
    }
    ASSERT_EQ(events.size(), 11u) << run->out;

    const Json& hello = events[0];
    EXPECT_EQ(hello["event"], "initialized");
    EXPECT_EQ(hello["protocolVersion"], "2025-11-25");
    EXPECT_EQ(hello["serverInfo"]["name"], "kiv");
    EXPECT_EQ(hello["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_NE(hello["instructions"].get<std::string>().find("\"alice\""), std::string::npos);

    EXPECT_EQ(events[1]["event"], "tools");
    std::vector<std::string> names;
    for (const auto& tool : events[1]["tools"]) {
        names.push_back(tool["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"send", "list", "inbox", "wait"}));

    // The client hands each result through as the server sent it.
    const auto result = [&](std::size_t n) { return events[n]["result"]; };
    const auto described = [&](std::size_t n) {
        return Json::parse(result(n)["content"][0]["text"].get<std::string>());
    };
    for (std::size_t n = 2; n <= 8; ++n) {
        EXPECT_EQ(events[n]["event"], "result") << events[n];
        EXPECT_EQ(result(n)["content"][0]["type"], "text") << events[n];
    }
    EXPECT_EQ(described(2), Json::parse(R"({"tool":"send","to":"bob","body":"hi there \u00e9"})"));
    EXPECT_EQ(result(2)["isError"], false);
    EXPECT_EQ(result(3)["isError"], true);
    EXPECT_EQ(described(4), Json::parse(R"({"tool":"list","online_only":true})"));
    EXPECT_EQ(described(5), Json::parse(R"({"tool":"inbox","limit":2,"peek":true})"));
    EXPECT_EQ(described(6), Json::parse(R"({"tool":"wait","timeout_ms":50000})"));
    EXPECT_EQ(described(7), Json::parse(R"({"tool":"wait","timeout_ms":30000})"));
    EXPECT_EQ(result(8)["isError"], true);
    EXPECT_NE(result(8)["content"][0]["text"].get<std::string>().find("\"limit\""),
              std::string::npos);

    EXPECT_EQ(events[9]["event"], "error");
    EXPECT_EQ(events[9]["code"], -32602);
    EXPECT_EQ(events[10]["event"], "closed");
}

} // namespace
} // namespace kiv
