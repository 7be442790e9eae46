// Every session of an agent CLI is its own perch: `kiv hook`, `kiv mcp` and `kiv whoami` run
// without an ID, as the agent CLIs run them after `kiv setup`, against a temporary nuk home.
#include "agent/identity.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous: kiv starts slowly under Wine and on a busy machine.
constexpr auto k_run_limit = 60s;

TEST(PerchName, IsTheFolderNameMadeAValidId) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"web", "web"},
        {"My Web App", "my-web-app"},
        {"__api__v2__", "api-v2"},
        {"a.b:c\\d/e", "a-b-c-d-e"},
        {"...", "session"},
        {"\xc3\xa9t\xc3\xa9", "t"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "session"},
        {std::string(100, 'x'), std::string(48, 'x')},
    };
    for (const auto& [folder, name] : cases) {
        const std::string made = agent::perch_name_from_folder(folder);
        EXPECT_EQ(made, name) << folder;
        EXPECT_TRUE(is_valid_perch_id(made)) << made;
    }
}

class Identity : public test::NukHomeTest {
protected:
    void SetUp() override {
        KIV_SKIP_WITHOUT_PROGRAM();
        project = home.path() / "projects" / "web";
        ASSERT_FALSE(create_private_directories(project));
    }

    // What a Claude Code hook gets: its event on standard input, the CLI's process in CLAUDE_PID.
    test::ProcessOutput hook(const std::string& event, const std::string& session,
                             std::optional<std::uint32_t> agent,
                             std::map<std::string, std::string> environment = {}) const {
        const Json input = {{"session_id", session},
                            {"transcript_path", "/tmp/t.jsonl"},
                            {"cwd", os::path_to_utf8(project)},
                            {"hook_event_name", event}};
        if (agent) {
            environment["CLAUDE_PID"] = std::to_string(*agent);
        }
        return run({"hook"}, input.dump(), environment);
    }

    static test::ProcessOutput run(const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   const std::map<std::string, std::string>& environment = {}) {
        auto ran =
            test::run_process(test::kiv_program(), arguments, input, environment, k_run_limit);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        return ran.value_or(test::ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    // The perch that the session-start answer names.
    static std::string perch_named(const test::ProcessOutput& answer) {
        const Json json = Json::parse(answer.out, nullptr, false);
        if (json.is_discarded()) {
            ADD_FAILURE() << "not JSON: " << answer.out << answer.err;
            return {};
        }
        const std::string context = json["hookSpecificOutput"]["additionalContext"];
        const auto start = context.find("perch \"");
        const auto end = context.find('"', start + 7);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << context;
            return {};
        }
        return context.substr(start + 7, end - start - 7);
    }

    // The variables of the test's own session, if it runs in one, reach no child.
    test::ScopedEnv no_kiv{"KIV", std::nullopt};
    test::ScopedEnv no_session{"CLAUDE_CODE_SESSION_ID", std::nullopt};
    test::ScopedEnv no_agent{"CLAUDE_PID", std::nullopt};
    test::ScopedEnv no_project{"CLAUDE_PROJECT_DIR", std::nullopt};
    test::ScopedEnv no_env_file{"CLAUDE_ENV_FILE", std::nullopt};
    fs::path project;
};

TEST_F(Identity, TwoSessionsInOneFolderAreTwoPerchesAndAResumedOneKeepsItsPerch) {
    test::Process first_cli = test::idle_process();
    test::Process second_cli = test::idle_process();

    const auto first = hook("SessionStart", "s-one", first_cli.pid());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(perch_named(first), "web");
    const auto second = hook("SessionStart", "s-two", second_cli.pid());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(perch_named(second), "web-2");
    // The second is told who else is online.
    EXPECT_NE(second.out.find("Online now: web."), std::string::npos) << second.out;

    const auto listed = run({"list", "--online-only"}, "");
    EXPECT_NE(listed.out.find("\"id\":\"web\""), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"id\":\"web-2\""), std::string::npos) << listed.out;

    // The first CLI ends; the session is resumed by a new one: same session id, same perch.
    const std::uint32_t first_pid = first_cli.pid();
    first_cli.kill();
    // Windows keeps an ended process's ID for a moment while handles to it close.
    ASSERT_TRUE(test::wait_until([&] { return !os::is_process_alive(first_pid); }, k_run_limit));
    const auto offline = run({"list"}, "");
    EXPECT_NE(
        offline.out.find("{\"id\":\"web\",\"pending\":0,\"state\":\"listener\",\"online\":false"),
        std::string::npos)
        << offline.out;
    test::Process resumed_cli = test::idle_process();
    const auto resumed = hook("SessionStart", "s-one", resumed_cli.pid());
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(perch_named(resumed), "web");
    const auto info = read_info(perch_dir("web"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id, "s-one");
    EXPECT_EQ(pid_of(info), resumed_cli.pid());

    // A turn end of each session serves its own perch.
    ASSERT_TRUE(queue_message("web-2", "boss", "for two", kivery_dir()));
    const auto turn_end = hook("Stop", "s-two", second_cli.pid());
    ASSERT_EQ(turn_end.exit_code, 0) << turn_end.err;
    EXPECT_NE(turn_end.out.find("for two"), std::string::npos) << turn_end.out;
    EXPECT_EQ(hook("Stop", "s-one", resumed_cli.pid()).out, "");
}

TEST_F(Identity, SessionsStartingAtOnceGetDifferentPerches) {
    constexpr int k_sessions = 4;
    std::vector<test::Process> clis;
    std::vector<test::Process> hooks;
    for (int index = 0; index < k_sessions; ++index) {
        clis.push_back(test::idle_process());
    }
    for (int index = 0; index < k_sessions; ++index) {
        const Json input = {{"session_id", "at-once-" + std::to_string(index)},
                            {"transcript_path", "/tmp/t.jsonl"},
                            {"cwd", os::path_to_utf8(project)},
                            {"hook_event_name", "SessionStart"}};
        auto started = test::Process::start(
            test::kiv_program(), {"hook"},
            {.environment = {{"CLAUDE_PID",
                              std::to_string(clis[static_cast<std::size_t>(index)].pid())}},
             .input = input.dump()});
        ASSERT_TRUE(started) << started.error().message;
        hooks.push_back(std::move(*started));
    }
    std::set<std::string> names;
    for (test::Process& started : hooks) {
        const test::Exit exit = started.finish(k_run_limit);
        ASSERT_EQ(exit.code, 0) << started.err();
        names.insert(perch_named({.exit_code = 0, .out = started.out(), .err = {}}));
    }
    EXPECT_EQ(names, (std::set<std::string>{"web", "web-2", "web-3", "web-4"}));
}

TEST_F(Identity, HooksAloneMakeThePerchAndHandOverItsMessages) {
    test::Process cli = test::idle_process();
    // No session start was seen (kiv was wired in mid-session): the turn end makes the perch.
    const auto first = hook("Stop", "s-late", cli.pid());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "");
    ASSERT_TRUE(kiv::is_directory(perch_dir("web")));

    // The perch is online while its CLI runs; with no listener the message waits in its spool.
    const auto sent = run({"send", "web", "hello there", "--from", "bob"}, "");
    EXPECT_EQ(sent.out, "{\"target\":\"web\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
    const auto turn_end = hook("Stop", "s-late", cli.pid());
    ASSERT_EQ(turn_end.exit_code, 0) << turn_end.err;
    const Json answer = Json::parse(turn_end.out, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << turn_end.out;
    EXPECT_EQ(answer["decision"], "block");
    EXPECT_NE(answer["reason"].get<std::string>().find("hello there"), std::string::npos);
}

TEST_F(Identity, HookServerAndWhoamiOfOneSessionAgree) {
    test::Process cli = test::idle_process();
    const fs::path env_file = home.path() / "session.env";
    ASSERT_TRUE(write_file(env_file, "export OTHER=1\n"));
    // Claude Code gives hooks and its MCP server the session id and the project folder.
    const std::map<std::string, std::string> session = {
        {"CLAUDE_CODE_SESSION_ID", "s-agree"}, {"CLAUDE_PROJECT_DIR", os::path_to_utf8(project)}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(session.begin(), session.end());
        return more;
    };

    // The MCP server starts first (no hook has run): it makes the perch.
    auto server = test::Process::start(test::kiv_program(), {"mcp"},
                                       {.environment = session,
                                        .hold_input = true,
                                        .output = test::Output::files,
                                        .output_dir = home.path(),
                                        .output_name = "mcp",
                                        .console = test::Console::own});
    ASSERT_TRUE(server) << server.error().message;
    const auto deadline = std::chrono::steady_clock::now() + k_run_limit;
    std::optional<InfoJson> info;
    while (std::chrono::steady_clock::now() < deadline) {
        info = read_info(perch_dir("web"));
        if (info && info->mode == "mcp") {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(info && info->mode == "mcp") << server->err();
    EXPECT_EQ(info->session_id, "s-agree");

    const auto started = hook("SessionStart", "s-agree", cli.pid(),
                              with({{"CLAUDE_ENV_FILE", os::path_to_utf8(env_file)}}));
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(perch_named(started), "web");
    EXPECT_EQ(read_file(env_file).value_or(""),
              "export OTHER=1\nexport KIV='web'\nexport LIVE=0\n");

    EXPECT_EQ(run({"whoami"}, "", session).out, "{\"kiv_id\":\"web\",\"is_live\":false}\n");
    // The session's shell commands have KIV from the environment file.
    EXPECT_EQ(run({"whoami"}, "", {{"KIV", "web"}}).out,
              "{\"kiv_id\":\"web\",\"is_live\":false}\n");
    server->close_input();
    EXPECT_EQ(server->finish(k_run_limit).code, 0) << server->err();
}

TEST_F(Identity, WhoamiOutsideASessionFailsInOneLine) {
    const auto outside = run({"whoami"}, "");
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_EQ(outside.out, "");
    EXPECT_TRUE(outside.err.starts_with("kiv: ")) << outside.err;
    EXPECT_EQ(outside.err.find('\n'), outside.err.size() - 1) << outside.err;

    EXPECT_EQ(run({"whoami"}, "", {{"KIV", "alice"}}).out,
              "{\"kiv_id\":\"alice\",\"is_live\":false}\n");
    EXPECT_EQ(run({"whoami"}, "", {{"KIV", "a/b"}}).exit_code, 1);
}

} // namespace
} // namespace kiv
