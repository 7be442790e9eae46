// A real agent CLI end to end: Claude Code (pinned by tests/claude/package-lock.json, installed
// by scripts/agent-cli) runs one print-mode session offline against a scripted stand-in for its
// model service (tests/claude/fake_messages_api.mjs), with `kiv mcp alice` as its MCP server and
// `kiv hook alice` as its SessionStart and Stop hook, on a temporary nuk home and HOME.
#include "common/files.hpp"
#include "support/mcp_process.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::lines_of;
using test::objects_in;
using test::Process;
using test::ProcessOutput;

// Generous: the session itself takes a few seconds; a busy machine may take many times that.
constexpr auto k_start_limit = 60s;
constexpr auto k_session_limit = 240s;
constexpr auto k_run_limit = 60s;

constexpr const char* k_send_tool = "mcp__kiv__send";
constexpr const char* k_note_to_bob = "the build is green, bob";
// Waits before the session starts: the SessionStart hook hands it over.
constexpr const char* k_waiting_at_start = "Good morning: the release is on Friday";
// Arrives while the model works on the first turn: the Stop hook hands it over.
constexpr const char* k_arriving_in_turn = "One more thing: please rebase on main";

// Every string inside `value`, one per line: what a model reads of a request's messages.
void collect_text(const Json& value, std::string& text) {
    if (value.is_string()) {
        text += value.get<std::string>();
        text += '\n';
    } else if (value.is_array() || value.is_object()) {
        for (const Json& item : value) {
            collect_text(item, text);
        }
    }
}

std::string text_of(const Json& value) {
    std::string text;
    collect_text(value, text);
    return text;
}

// The start and end of a long text, for a failure message.
std::string excerpt(const std::string& text) {
    constexpr std::size_t k_part = 1500;
    if (text.size() <= 2 * k_part) {
        return text;
    }
    return text.substr(0, k_part) + "\n[...]\n" + text.substr(text.size() - k_part);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What `kiv hook alice` hands over for one message (its format, which tests/hook_test.cpp pins).
std::string handed_over(const std::string& sender, const std::string& body) {
    return "kiv: 1 message for alice.\n\nFrom " + sender + ":\n" + body;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text.substr(text.find_last_of('\n') + 1);
}

class ClaudeCode : public test::NukHomeTest {
protected:
    static ProcessOutput kiv(const std::vector<std::string>& arguments) {
        auto run = test::run_process(test::kiv_program(), arguments, "", {}, k_run_limit);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    static void write(const fs::path& file, const std::string& text) {
        const auto written = write_file(file, text);
        ASSERT_TRUE(written) << written.error().message;
    }
};

// The model calls kiv's send tool through the CLI's MCP client; the message that waited before
// the session reaches the model in its first request through the SessionStart hook; the message
// that arrived during the turn is handed over by the Stop hook and reaches the model in its next
// request as "Stop hook feedback"; the hook's second run prints nothing, so the session ends.
TEST_F(ClaudeCode, ASessionSendsThroughKivMcpAndItsHooksHandOverEachWaitingMessageOnce) {
    KIV_SKIP_WITHOUT_PROGRAM();
    if (test::k_windows) {
        GTEST_SKIP() << "scripts/agent-cli installs the agent CLI for the host, a native Linux "
                        "binary that a Windows program under Wine cannot run, and the stand-in for "
                        "its model service runs on the host's node; tested natively";
    }
    const fs::path tree = KIV_SOURCE_DIR;
    const auto installed = test::run_process(
        "bash", {(tree / "scripts" / "agent-cli").string(), "--installed"}, "", {}, k_run_limit);
    if (!installed || installed->exit_code != 0) {
        GTEST_SKIP() << "the agent CLI is not installed: run scripts/agent-cli";
    }
    const std::string cli = trimmed(installed->out);
    const auto node = test::run_process("node", {"--version"}, "", {}, k_run_limit);
    if (!node || node->exit_code != 0) {
        GTEST_SKIP() << "node is missing: the stand-in for the model service runs on it";
    }

    const fs::path work = home.path() / "claude-session";
    const fs::path user_home = work / "home";
    const fs::path project = work / "project";
    ASSERT_TRUE(fs::create_directories(user_home));
    ASSERT_TRUE(fs::create_directories(project));
    test::make_perch("alice");
    test::make_perch("bob");
    ASSERT_EQ(kiv({"send", "alice", k_waiting_at_start, "--from", "carol"}).out,
              R"({"target":"alice","status":"queued","queued":true})"
              "\n");

    const std::string kiv_program = test::kiv_program();
    const Json mcp_config = {
        {"mcpServers", {{"kiv", {{"command", kiv_program}, {"args", {"mcp", "alice"}}}}}}};
    const std::string hook_command = "\"" + kiv_program + "\" hook alice";
    const Json hook =
        Json::array({{{"hooks", {{{"type", "command"}, {"command", hook_command}}}}}});
    const Json settings = {{"hooks", {{"SessionStart", hook}, {"Stop", hook}}}};
    write(work / "mcp.json", mcp_config.dump());
    write(work / "settings.json", settings.dump());

    // The stand-in answers on a port of its own and holds the model's tool call until told.
    const fs::path requests_file = work / "requests.jsonl";
    auto fake = Process::start("node",
                               {(tree / "tests" / "claude" / "fake_messages_api.mjs").string(),
                                requests_file.string(), "bob", k_note_to_bob},
                               {.hold_input = true,
                                .output = test::Output::files,
                                .output_dir = work,
                                .output_name = "fake"});
    ASSERT_TRUE(fake) << fake.error().message;
    ASSERT_TRUE(test::wait_until([&] { return has(fake->out(), "\n"); }, k_start_limit))
        << fake->err();
    const std::string first_line = lines_of(fake->out()).at(0);
    ASSERT_EQ(first_line.rfind("port ", 0), 0u) << first_line;
    const std::string port = first_line.substr(5);

    // A clean environment, so that nothing of the user's (a key, a model, a config folder) leads
    // the CLI elsewhere; started in a project folder of its own. Tool search is off, so that the
    // first request lists kiv's tools instead of deferring them behind a search tool.
    const std::vector<std::string> environment = {
        "PATH=" +
            std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + user_home.string(),
        "NUK_HOME=" + home.path().string(),
        "ANTHROPIC_BASE_URL=http://127.0.0.1:" + port,
        "ANTHROPIC_API_KEY=sk-kiv-test",
        "DISABLE_AUTOUPDATER=1",
        "DISABLE_TELEMETRY=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1",
        "ENABLE_TOOL_SEARCH=false",
    };
    std::vector<std::string> arguments = {"-c", R"(cd "$1" && shift && exec env -i "$@")", "sh",
                                          project.string()};
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    const std::vector<std::string> cli_arguments = {
        cli,
        "-p",
        "Tell bob the build is green.",
        "--output-format",
        "stream-json",
        "--verbose",
        "--include-hook-events",
        "--mcp-config",
        (work / "mcp.json").string(),
        "--strict-mcp-config",
        "--settings",
        (work / "settings.json").string(),
        "--allowedTools",
        k_send_tool,
    };
    arguments.insert(arguments.end(), cli_arguments.begin(), cli_arguments.end());
    auto session = Process::start(
        "/bin/sh", arguments,
        {.output = test::Output::files, .output_dir = work, .output_name = "claude"});
    ASSERT_TRUE(session) << session.error().message;

    // While the model's first answer (the tool call) is held, a message arrives for alice.
    ASSERT_TRUE(test::wait_until(
        [&] { return has(fake->out(), " held\n") || session->wait(0ms).has_value(); },
        k_session_limit))
        << "no tool call was asked for\n"
        << session->err() << fake->err();
    ASSERT_TRUE(has(fake->out(), " held\n")) << "the session ended before its first turn\n"
                                             << session->out() << session->err() << fake->err();
    // alice is online now (the CLI lists kiv mcp's tools only once it runs): the message goes
    // to that server, which keeps it in the spool for the hook.
    ASSERT_EQ(kiv({"send", "alice", k_arriving_in_turn, "--from", "dave"}).out,
              R"({"target":"alice","status":"sent","queued":false})"
              "\n");
    ASSERT_TRUE(fake->write_input("go\n"));

    const test::Exit ended = session->finish(k_session_limit);
    fake->close_input();
    fake->finish(k_run_limit);
    EXPECT_FALSE(ended.timed_out) << "the session did not end";
    EXPECT_EQ(ended.code, 0) << session->err();

    // The requests of the session's conversation: those that offer kiv's send tool (the CLI may
    // also ask side questions).
    const auto recorded = read_file(requests_file);
    ASSERT_TRUE(recorded) << recorded.error().message;
    std::vector<std::string> turns;
    for (const Json& request : objects_in(*recorded)) {
        const Json body = request.value("body", Json::object());
        bool offers_send = false;
        for (const Json& tool : body.value("tools", Json::array())) {
            offers_send = offers_send || tool.value("name", "") == k_send_tool;
        }
        if (offers_send) {
            turns.push_back(text_of(body.value("messages", Json::array())));
        }
    }
    // The whole record holds the CLI's long prompt and tools: a failure shows excerpts.
    std::string ends;
    for (const std::string& turn : turns) {
        ends += "--- turn:\n" + excerpt(turn);
    }
    ASSERT_EQ(turns.size(), 3u) << "expected: the tool call, its result, the stop hook's feedback; "
                                << "the record is " << requests_file.string() << "\n"
                                << ends;
    EXPECT_TRUE(has(turns[0], handed_over("carol", k_waiting_at_start))) << excerpt(turns[0]);
    EXPECT_FALSE(has(turns[0], k_arriving_in_turn)) << excerpt(turns[0]);
    EXPECT_TRUE(has(turns[1], R"({"target":"bob","status":"queued","queued":true})"))
        << excerpt(turns[1]);
    EXPECT_FALSE(has(turns[1], "Stop hook feedback")) << excerpt(turns[1]);
    EXPECT_TRUE(has(turns[2], "Stop hook feedback:\n" + handed_over("dave", k_arriving_in_turn)))
        << excerpt(turns[2]);

    // What the Stop hook printed, as the CLI reports it: the block answer once, then nothing.
    std::vector<std::string> stop_answers;
    for (const Json& event : objects_in(session->out())) {
        if (event.value("subtype", "") == "hook_response" &&
            event.value("hook_event", "") == "Stop") {
            stop_answers.push_back(event.value("stdout", "?"));
        }
    }
    ASSERT_EQ(stop_answers.size(), 2u) << session->out();
    const Json block = Json::parse(stop_answers[0], nullptr, false);
    ASSERT_TRUE(block.is_object()) << stop_answers[0];
    EXPECT_EQ(block.value("decision", ""), "block");
    EXPECT_TRUE(has(block.value("reason", ""), handed_over("dave", k_arriving_in_turn))) << block;
    EXPECT_FALSE(has(block.value("reason", ""), k_waiting_at_start)) << "handed over twice";
    EXPECT_EQ(stop_answers[1], "");

    // The tool's message waits in bob's spool; alice's spool is empty.
    const auto bob = objects_in(kiv({"inbox", "bob"}).out);
    ASSERT_EQ(bob.size(), 1u);
    EXPECT_EQ(bob[0].value("from", ""), "alice");
    EXPECT_EQ(bob[0].value("body", ""), k_note_to_bob);
    const ProcessOutput alice = kiv({"inbox", "alice"});
    EXPECT_EQ(alice.exit_code, 0) << alice.err;
    EXPECT_EQ(alice.out, "");
}

} // namespace
} // namespace kiv
