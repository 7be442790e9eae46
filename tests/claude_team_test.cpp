// A team of real Claude Code sessions (pinned by tests/claude/package-lock.json, installed by
// scripts/agent-cli), wired by `kiv setup claude` alone in a temporary HOME that holds the
// user's own settings: two sessions at once in one project folder, each against a scripted
// stand-in for its model service (tests/claude/fake_team_api.mjs) that runs `kiv whoami` in the
// session's shell and then ends its turn.
#include "common/files.hpp"
#include "support/mcp_process.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

constexpr auto k_start_limit = 60s;
constexpr auto k_session_limit = 240s;
constexpr auto k_run_limit = 60s;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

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

std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text.substr(text.find_last_of('\n') + 1);
}

// One session: its stand-in model service and the CLI.
struct Member {
    fs::path record;
    std::optional<Process> fake;
    std::optional<Process> cli;
    std::string conversation; // the text of the requests that offer the Bash tool
};

class ClaudeTeam : public test::NukHomeTest {};

TEST_F(ClaudeTeam, TwoSessionsInOneFolderAreTwoPerchesAndEachGetsItsOwnMessage) {
    KIV_SKIP_WITHOUT_PROGRAM();
    if (test::k_windows) {
        GTEST_SKIP() << "scripts/agent-cli installs the agent CLI for the host, a native Linux "
                        "binary that a Windows program under Wine cannot run; tested natively";
    }
    const fs::path tree = KIV_SOURCE_DIR;
    const auto installed = test::run_process(
        "bash", {(tree / "scripts" / "agent-cli").string(), "--installed"}, "", {}, k_run_limit);
    if (!installed || installed->exit_code != 0) {
        GTEST_SKIP() << "the agent CLI is not installed: run scripts/agent-cli";
    }
    const std::string cli = last_line(installed->out);
    const auto node = test::run_process("node", {"--version"}, "", {}, k_run_limit);
    if (!node || node->exit_code != 0) {
        GTEST_SKIP() << "node is missing: the stand-in for the model service runs on it";
    }

    const fs::path work = home.path() / "team";
    const fs::path user_home = work / "home";
    const fs::path project = work / "web";
    ASSERT_TRUE(fs::create_directories(user_home / ".claude"));
    ASSERT_TRUE(fs::create_directories(project));
    // The user's own settings: kept byte for byte outside kiv's entries.
    const std::string own_settings = "{\n  \"permissions\": {\n    \"allow\": [\n      "
                                     "\"Bash(ls:*)\"\n    ]\n  },\n  \"hooks\": {\n    \"Stop\": "
                                     "[\n      {\n        \"hooks\": [\n          {\n            "
                                     "\"type\": \"command\",\n            \"command\": \"true\"\n"
                                     "          }\n        ]\n      }\n    ]\n  }\n}\n";
    ASSERT_TRUE(write_file(user_home / ".claude" / "settings.json", own_settings));

    const std::string kiv_program = test::kiv_program();
    const std::map<std::string, std::string> setup_environment = {{"HOME", user_home.string()}};
    const auto setup =
        test::run_process(kiv_program, {"setup", "claude"}, "", setup_environment, k_run_limit);
    ASSERT_TRUE(setup && setup->exit_code == 0) << (setup ? setup->err : setup.error().message);
    const std::string wired = read_file(user_home / ".claude" / "settings.json").value_or("");
    EXPECT_TRUE(
        wired.starts_with(own_settings.substr(0, own_settings.find("\"command\": \"true\"")) +
                          "\"command\": \"true\"\n          }\n        ]\n      },\n"))
        << wired;

    std::array<Member, 2> team;
    const std::string path_variable =
        std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    for (std::size_t index = 0; index < team.size(); ++index) {
        Member& member = team[index];
        const std::string name = "member" + std::to_string(index);
        member.record = work / (name + ".jsonl");
        auto fake = Process::start("node",
                                   {(tree / "tests" / "claude" / "fake_team_api.mjs").string(),
                                    member.record.string(), "\"" + kiv_program + "\" whoami"},
                                   {.hold_input = true,
                                    .output = test::Output::files,
                                    .output_dir = work,
                                    .output_name = name + "-fake"});
        ASSERT_TRUE(fake) << fake.error().message;
        member.fake.emplace(std::move(*fake));
        ASSERT_TRUE(test::wait_until([&] { return has(member.fake->out(), "\n"); }, k_start_limit))
            << member.fake->err();
        const std::string first_line = lines_of(member.fake->out()).at(0);
        ASSERT_EQ(first_line.rfind("port ", 0), 0u) << first_line;

        // A clean environment, with no kiv variable: the session finds its perch by itself.
        std::vector<std::string> arguments = {
            "-c",
            R"(cd "$1" && shift && exec env -i "$@")",
            "sh",
            project.string(),
            "PATH=" + path_variable,
            "HOME=" + user_home.string(),
            "NUK_HOME=" + home.path().string(),
            "ANTHROPIC_BASE_URL=http://127.0.0.1:" + first_line.substr(5),
            "ANTHROPIC_API_KEY=sk-kiv-test",
            "DISABLE_AUTOUPDATER=1",
            "DISABLE_TELEMETRY=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1",
            "ENABLE_TOOL_SEARCH=false",
            cli,
            "-p",
            "Which perch are you?",
            "--output-format",
            "stream-json",
            "--verbose",
            "--include-hook-events",
            "--allowedTools",
            "Bash"};
        auto session = Process::start(
            "/bin/sh", arguments,
            {.output = test::Output::files, .output_dir = work, .output_name = name + "-cli"});
        ASSERT_TRUE(session) << session.error().message;
        member.cli.emplace(std::move(*session));
    }

    // Both models have asked for their shell command: both sessions run, each a perch online.
    for (Member& member : team) {
        ASSERT_TRUE(test::wait_until(
            [&] { return has(member.fake->out(), " held\n") || member.cli->wait(0ms).has_value(); },
            k_session_limit))
            << member.cli->err() << member.fake->err();
        ASSERT_TRUE(has(member.fake->out(), " held\n"))
            << "a session ended before its first turn\n"
            << member.cli->out() << member.cli->err() << member.fake->err();
    }
    const auto listed =
        test::run_process(kiv_program, {"list", "--online-only"}, "", {}, k_run_limit);
    ASSERT_TRUE(listed);
    std::set<std::string> online;
    const Json listing = Json::parse(listed->out);
    for (const Json& perch : listing["online"]) {
        online.insert(perch["id"].get<std::string>());
    }
    ASSERT_EQ(online, (std::set<std::string>{"web", "web-2"})) << listed->out;
    for (const std::string& id : online) {
        const auto sent = test::run_process(
            kiv_program, {"send", id, "a note for " + id, "--from", "lead"}, "", {}, k_run_limit);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->exit_code, 0) << sent->out << sent->err;
    }
    for (Member& member : team) {
        ASSERT_TRUE(member.fake->write_input("go\n"));
    }
    for (Member& member : team) {
        const test::Exit ended = member.cli->finish(k_session_limit);
        member.fake->close_input();
        member.fake->finish(k_run_limit);
        EXPECT_FALSE(ended.timed_out) << "a session did not end";
        EXPECT_EQ(ended.code, 0) << member.cli->err();
        for (const Json& request : objects_in(read_file(member.record).value_or(""))) {
            const Json body = request.value("body", Json::object());
            bool offers_bash = false;
            for (const Json& tool : body.value("tools", Json::array())) {
                offers_bash = offers_bash || tool.value("name", "") == "Bash";
            }
            if (offers_bash) {
                collect_text(body.value("messages", Json::array()), member.conversation);
            }
        }
    }

    // Each session's shell named its own perch, and each got its own message and not the
    // other's.
    std::set<std::string> named;
    for (std::size_t index = 0; index < team.size(); ++index) {
        const std::string& conversation = team[index].conversation;
        const std::string& other = team[1 - index].conversation;
        std::string own;
        for (const std::string& id : online) {
            if (has(conversation, "{\"kiv_id\":\"" + id + "\",\"is_live\":false}")) {
                own = id;
            }
        }
        ASSERT_FALSE(own.empty()) << "no kiv whoami answer in\n" << conversation;
        named.insert(own);
        EXPECT_TRUE(has(conversation, "perch \"" + own + "\"")) << conversation;
        EXPECT_TRUE(has(conversation, "a note for " + own + "\n")) << conversation;
        EXPECT_FALSE(has(other, "a note for " + own + "\n")) << other;
    }
    EXPECT_EQ(named, online);
    // Nothing is left waiting for either perch.
    for (const std::string& id : online) {
        const auto left =
            test::run_process(kiv_program, {"inbox", id, "--peek"}, "", {}, k_run_limit);
        ASSERT_TRUE(left);
        EXPECT_EQ(left->out, "") << id;
    }
}

} // namespace
} // namespace kiv
