// A real agent CLI end to end: Claude Code (pinned by tests/claude/package-lock.json, installed
// by scripts/agent-cli) runs one print-mode session offline against a scripted stand-in for its
// model service (tests/claude/fake_messages_api.mjs), with `kiv mcp alice` as its MCP server and
// `kiv hook alice` as its SessionStart and Stop hook, on a temporary nuk home and HOME.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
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
#include <optional>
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

    // Skips where the CLI or node is missing; sets `cli` to the CLI's path otherwise.
    void find_cli(std::string& cli) {
        if (test::k_windows) {
            GTEST_SKIP() << "scripts/agent-cli installs the agent CLI for the host, a native Linux "
                            "binary that a Windows program under Wine cannot run, and the stand-in "
                            "for its model service runs on the host's node; tested natively";
        }
        const fs::path tree = KIV_SOURCE_DIR;
        const auto installed =
            test::run_process("bash", {(tree / "scripts" / "agent-cli").string(), "--installed"},
                              "", {}, k_run_limit);
        if (!installed || installed->exit_code != 0) {
            GTEST_SKIP() << "the agent CLI is not installed: run scripts/agent-cli";
        }
        const auto node = test::run_process("node", {"--version"}, "", {}, k_run_limit);
        if (!node || node->exit_code != 0) {
            GTEST_SKIP() << "node is missing: the stand-in for the model service runs on it";
        }
        cli = trimmed(installed->out);
    }

    // Starts the stand-in for the model service (`mode` as its script takes it) and the CLI in
    // print mode with `prompt`, `kiv mcp alice` as its MCP server and `kiv hook alice` as its
    // SessionStart and Stop hook; `extra` adds to the CLI's environment.
    void start(const std::string& cli, const std::string& prompt, const std::string& mode,
               const std::vector<std::string>& extra = {}) {
        const fs::path tree = KIV_SOURCE_DIR;
        work = home.path() / "claude-session";
        const fs::path user_home = work / "home";
        const fs::path project = work / "project";
        ASSERT_TRUE(fs::create_directories(user_home));
        ASSERT_TRUE(fs::create_directories(project));
        const std::string kiv_program = test::kiv_program();
        const Json mcp_config = {
            {"mcpServers", {{"kiv", {{"command", kiv_program}, {"args", {"mcp", "alice"}}}}}}};
        const std::string hook_command = "\"" + kiv_program + "\" hook alice";
        const Json hook =
            Json::array({{{"hooks", {{{"type", "command"}, {"command", hook_command}}}}}});
        const Json settings = {{"hooks", {{"SessionStart", hook}, {"Stop", hook}}}};
        write(work / "mcp.json", mcp_config.dump());
        write(work / "settings.json", settings.dump());

        // The stand-in answers on a port of its own and holds answers until told.
        requests_file = work / "requests.jsonl";
        std::vector<std::string> fake_arguments = {
            (tree / "tests" / "claude" / "fake_messages_api.mjs").string(), requests_file.string(),
            "bob", k_note_to_bob};
        if (!mode.empty()) {
            fake_arguments.push_back(mode);
        }
        auto started_fake = Process::start("node", fake_arguments,
                                           {.hold_input = true,
                                            .output = test::Output::files,
                                            .output_dir = work,
                                            .output_name = "fake"});
        ASSERT_TRUE(started_fake) << started_fake.error().message;
        fake.emplace(std::move(*started_fake));
        ASSERT_TRUE(test::wait_until([&] { return has(fake->out(), "\n"); }, k_start_limit))
            << fake->err();
        const std::string first_line = lines_of(fake->out()).at(0);
        ASSERT_EQ(first_line.rfind("port ", 0), 0u) << first_line;
        const std::string port = first_line.substr(5);

        // A clean environment, so that nothing of the user's (a key, a model, a config folder)
        // leads the CLI elsewhere; started in a project folder of its own. Tool search is off, so
        // that the first request lists kiv's tools instead of deferring them behind a search tool.
        std::vector<std::string> environment = {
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
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<std::string> arguments = {"-c", R"(cd "$1" && shift && exec env -i "$@")", "sh",
                                              project.string()};
        arguments.insert(arguments.end(), environment.begin(), environment.end());
        const std::vector<std::string> cli_arguments = {
            cli,
            "-p",
            prompt,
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
        auto started = Process::start(
            "/bin/sh", arguments,
            {.output = test::Output::files, .output_dir = work, .output_name = "claude"});
        ASSERT_TRUE(started) << started.error().message;
        session.emplace(std::move(*started));
    }

    // The requests of the session's conversation, as the text a model reads of each: those
    // that offer kiv's send tool (the CLI may also ask side questions).
    std::vector<std::string> conversation_requests() const {
        const auto recorded = read_file(requests_file);
        EXPECT_TRUE(recorded) << recorded.error().message;
        std::vector<std::string> turns;
        for (const Json& request : objects_in(recorded.value_or(""))) {
            const Json body = request.value("body", Json::object());
            bool offers_send = false;
            for (const Json& tool : body.value("tools", Json::array())) {
                offers_send = offers_send || tool.value("name", "") == k_send_tool;
            }
            if (offers_send) {
                turns.push_back(text_of(body.value("messages", Json::array())));
            }
        }
        return turns;
    }

    // What the Stop hook printed each time, as the CLI reports it.
    std::vector<std::string> stop_answers() {
        std::vector<std::string> answers;
        for (const Json& event : objects_in(session->out())) {
            if (event.value("subtype", "") == "hook_response" &&
                event.value("hook_event", "") == "Stop") {
                answers.push_back(event.value("stdout", "?"));
            }
        }
        return answers;
    }

    fs::path work;
    fs::path requests_file;
    std::optional<Process> fake;
    std::optional<Process> session;
};

// The model calls kiv's send tool through the CLI's MCP client; the message that waited before
// the session reaches the model in its first request through the SessionStart hook; the message
// that arrived during the turn is handed over by the Stop hook and reaches the model in its next
// request as "Stop hook feedback"; the hook's second run prints nothing, so the session ends.
TEST_F(ClaudeCode, ASessionSendsThroughKivMcpAndItsHooksHandOverEachWaitingMessageOnce) {
    KIV_SKIP_WITHOUT_PROGRAM();
    std::string cli;
    find_cli(cli);
    if (IsSkipped()) {
        return;
    }
    test::make_perch("alice");
    test::make_perch("bob");
    ASSERT_EQ(kiv({"send", "alice", k_waiting_at_start, "--from", "carol"}).out,
              R"({"target":"alice","status":"queued","queued":true})"
              "\n");
    start(cli, "Tell bob the build is green.", "");
    if (HasFatalFailure()) {
        return;
    }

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

    const std::vector<std::string> turns = conversation_requests();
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
    const std::vector<std::string> stop_answers = this->stop_answers();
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

// A peer sends alice one message during every turn, and every turn end's Stop hook hands the
// message over: the CLI honours 8 blocks in a row and then ends the turn whatever the hook
// answers. kiv hook answers that turn end with nothing, so the session ends by itself with the
// last message still waiting; every message reaches a model request once, or waits.
TEST_F(ClaudeCode, APeerThatSendsDuringEveryTurnLosesNothingPastTheCapOnBlocksInARow) {
    KIV_SKIP_WITHOUT_PROGRAM();
    std::string cli;
    find_cli(cli);
    if (IsSkipped()) {
        return;
    }
    test::make_perch("alice");
    test::make_perch("bob");
    start(cli, "Wait for the notes of your peers.", "every-turn");
    if (HasFatalFailure()) {
        return;
    }
    // The CLI's cap is 8: at most 9 turns (8 of them after a block); more would be a fault.
    constexpr int k_cap = 8;
    constexpr int k_most_turns = 2 * k_cap;
    const auto note = [](int n) { return "peer note #" + std::to_string(n) + "."; };
    // How many rows of alice's spool hold `body`, read without taking them.
    const auto waits = [](const std::string& body) {
        auto rows = peek_pending("alice", kivery_dir());
        std::size_t count = 0;
        for (const SpoolMessage& row : rows.value_or(std::vector<SpoolMessage>{})) {
            count += row.body == body ? 1 : 0;
        }
        return count;
    };
    const auto held = [&] {
        const std::string out = fake->out();
        int count = 0;
        for (std::size_t at = 0; (at = out.find(" held\n", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    int sent = 0;
    while (sent < k_most_turns) {
        // The model's answer to the next turn is held: a note arrives meanwhile.
        ASSERT_TRUE(test::wait_until(
            [&] { return held() > sent || session->wait(0ms).has_value(); }, k_session_limit))
            << "turn " << sent + 1 << " never came and the session did not end\n"
            << session->err() << fake->err();
        if (held() <= sent) {
            break;
        }
        ++sent;
        const ProcessOutput sending = kiv({"send", "alice", note(sent), "--from", "bob"});
        ASSERT_EQ(sending.exit_code, 0) << sending.err;
        // The turn ends once the note waits for the hook (a sender may return before the
        // listener has stored it).
        ASSERT_TRUE(test::wait_until([&] { return waits(note(sent)) == 1; }, k_session_limit))
            << note(sent) << " never came to wait";
        ASSERT_TRUE(fake->write_input("go\n"));
    }
    const test::Exit ended = session->finish(k_session_limit);
    fake->close_input();
    fake->finish(k_run_limit);
    EXPECT_FALSE(ended.timed_out) << "the session did not end";
    EXPECT_EQ(ended.code, 0) << session->err();
    EXPECT_EQ(sent, k_cap + 1) << "turns: the first, one per block, and none after the cap";

    // Each note is handed over in one answer, at the end of the turn it arrived in, and reaches
    // the model in the next request (and not before); the note past the cap waits.
    const std::vector<std::string> turns = conversation_requests();
    const std::vector<std::string> answers = stop_answers();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(sent)) << session->out();
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(sent));
    for (int n = 1; n <= sent; ++n) {
        SCOPED_TRACE(note(n));
        int in_answers = 0;
        for (const std::string& answer : answers) {
            in_answers += has(answer, note(n)) ? 1 : 0;
        }
        EXPECT_FALSE(has(turns[n - 1], note(n))) << excerpt(turns[n - 1]);
        if (n <= k_cap) {
            const Json block = Json::parse(answers[n - 1], nullptr, false);
            ASSERT_TRUE(block.is_object()) << answers[n - 1];
            EXPECT_EQ(block.value("decision", ""), "block");
            EXPECT_TRUE(has(block.value("reason", ""), handed_over("bob", note(n)))) << block;
            EXPECT_EQ(in_answers, 1);
            ASSERT_LT(n, static_cast<int>(turns.size()));
            EXPECT_TRUE(has(turns[n], note(n))) << excerpt(turns[n]);
            EXPECT_EQ(waits(note(n)), 0u);
        } else {
            EXPECT_EQ(answers[n - 1], "") << "a block past the cap";
            EXPECT_EQ(in_answers, 0);
            EXPECT_EQ(waits(note(n)), 1u);
        }
    }
    const ProcessOutput waiting = kiv({"inbox", "alice", "--peek"});
    EXPECT_EQ(objects_in(waiting.out).size(), 1u) << waiting.out;
}

} // namespace
} // namespace kiv
