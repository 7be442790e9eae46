// Every session of an agent CLI is its own perch: `kiv hook`, `kiv mcp` and `kiv whoami` run
// without an ID, as the agent CLIs run them after `kiv setup`, against a temporary nuk home.
#include "agent/identity.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "platform/process_stamp.hpp"
#include "support/perch_files.hpp"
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
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous: kiv starts slowly under Wine and on a busy machine.
constexpr auto k_run_limit = 60s;

using Environment = std::map<std::string, std::string>;

// The variables that a session's environment file exports (`export NAME='VALUE'` lines, as a
// shell reads them), later lines winning.
Environment exports_in(const std::string& text) {
    Environment exported;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const auto equals = line.find('=');
        if (!line.starts_with("export ") || equals == std::string::npos) {
            ADD_FAILURE() << "not an export: " << line;
            continue;
        }
        std::string value;
        bool quoted = false;
        for (std::size_t index = equals + 1; index < line.size(); ++index) {
            if (line[index] == '\'') {
                quoted = !quoted;
            } else if (line[index] == '\\' && !quoted && index + 1 < line.size()) {
                value += line[++index];
            } else {
                value += line[index];
            }
        }
        exported[line.substr(7, equals - 7)] = value;
    }
    return exported;
}

Environment merged(Environment below, const Environment& above) {
    for (const auto& [name, value] : above) {
        below[name] = value;
    }
    return below;
}

// What the last line of `.session-cache` that has this key maps it to.
std::string cached_perch(const std::string& key) {
    const std::string text = read_file(kivery_dir() / k_session_cache_file).value_or("");
    std::string perch;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(at, end - at);
        if (line.starts_with(key + "\t")) {
            perch = line.substr(key.size() + 1);
        }
        at = end + 1;
    }
    return perch;
}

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

    // `kiv mcp` as an agent CLI starts it, with `environment` on top of the test's own.
    test::Process start_server(const Environment& environment, const std::string& name) const {
        auto server = test::Process::start(test::kiv_program(), {"mcp"},
                                           {.environment = environment,
                                            .hold_input = true,
                                            .output = test::Output::files,
                                            .output_dir = home.path(),
                                            .output_name = name,
                                            .console = test::Console::own});
        if (!server) {
            throw std::runtime_error(server.error().message);
        }
        return std::move(*server);
    }

    // The perch a started `kiv mcp` serves, once it has said so (other notes may come first).
    static std::string served_perch(const test::Process& server) {
        const std::string note = "kiv: serving perch ";
        std::string said;
        const auto serving = [&] {
            said = server.err();
            const auto at = said.find(note);
            return at != std::string::npos && said.find(" on ", at) != std::string::npos;
        };
        if (!test::wait_until(serving, k_run_limit)) {
            ADD_FAILURE() << "the server serves nothing: " << said;
            return {};
        }
        const auto start = said.find(note) + note.size();
        return said.substr(start, said.find(" on ", start) - start);
    }

    // The sender that `kiv send` gives in a shell with this environment, as its receiver sees
    // it.
    std::string sender_in(const Environment& shell) const {
        test::make_perch("bob");
        const auto sent = run({"send", "bob", "who sends this?"}, "", shell);
        EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
        const auto taken = run({"inbox", "bob"}, "");
        const Json row = Json::parse(taken.out, nullptr, false);
        if (row.is_discarded() || !row.is_object()) {
            ADD_FAILURE() << "no message for bob: " << taken.out << taken.err;
            return "?";
        }
        return row.value("from", "?");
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
    test::ScopedEnv no_export_marker{agent::k_export_marker, std::nullopt};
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
    // Beside KIV, which session exported it: the perch, the CLI's process and start, the id.
    const auto stamp = os::process_start(cli.pid()).stamp;
    EXPECT_EQ(read_file(env_file).value_or(""),
              "export OTHER=1\nexport KIV='web'\nexport KIV_EXPORTED_FOR='web:" +
                  std::to_string(cli.pid()) + ":" + (stamp ? std::to_string(*stamp) : "") +
                  ":s-agree'\nexport LIVE=0\n");

    EXPECT_EQ(run({"whoami"}, "", session).out, "{\"kiv_id\":\"web\",\"is_live\":false}\n");
    // The session's shell commands have KIV from the environment file.
    EXPECT_EQ(run({"whoami"}, "", {{"KIV", "web"}}).out,
              "{\"kiv_id\":\"web\",\"is_live\":false}\n");
    server->close_input();
    EXPECT_EQ(server->finish(k_run_limit).code, 0) << server->err();
}

// A's MCP server ends (its client closes it, as a client's probe or restart does, or it
// crashes) while A's CLI runs: the perch stays A's, online; B, a new session in the same folder,
// gets another name, and a message for A reaches A's turn end and never B's.
TEST_F(Identity, ASessionKeepsItsPerchWhileItsCliRunsWhateverItsMcpServerDoes) {
    struct Case {
        const char* folder;
        bool crash;
    };
    for (const Case& one : {Case{"closed", false}, Case{"crashed", true}}) {
        SCOPED_TRACE(one.folder);
        // Each case on a kivery of its own: the test process stands in for both MCP servers' CLI.
        std::error_code ignored;
        fs::remove_all(kivery_dir(), ignored);
        const std::string name = one.folder;
        project = home.path() / "projects" / name;
        ASSERT_FALSE(create_private_directories(project));
        const std::string a_session = name + "-a";
        const std::string b_session = name + "-b";
        test::Process a_cli = test::idle_process();
        test::Process b_cli = test::idle_process();

        const auto a_start = hook("SessionStart", a_session, a_cli.pid());
        ASSERT_EQ(a_start.exit_code, 0) << a_start.err;
        ASSERT_EQ(perch_named(a_start), name);
        // Claude Code gives its MCP server the session id and the folder, not its own process.
        test::Process server = start_server({{"CLAUDE_CODE_SESSION_ID", a_session},
                                             {"CLAUDE_PROJECT_DIR", os::path_to_utf8(project)}},
                                            "mcp-" + name);
        ASSERT_EQ(served_perch(server), name);
        if (one.crash) {
            server.kill();
        } else {
            ASSERT_TRUE(server.close_input());
            EXPECT_EQ(server.finish(k_run_limit).code, 0) << server.err();
        }

        const auto b_start = hook("SessionStart", b_session, b_cli.pid());
        ASSERT_EQ(b_start.exit_code, 0) << b_start.err;
        EXPECT_EQ(perch_named(b_start), name + "-2");
        const auto online = run({"list", "--online-only"}, "");
        EXPECT_NE(online.out.find("\"id\":\"" + name + "\""), std::string::npos) << online.out;

        const auto sent = run({"send", name, "for A only", "--from", "boss"}, "");
        EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
        const auto b_stop = hook("Stop", b_session, b_cli.pid());
        EXPECT_EQ(b_stop.exit_code, 0) << b_stop.err;
        EXPECT_EQ(b_stop.out.find("for A only"), std::string::npos) << b_stop.out;
        const auto a_stop = hook("Stop", a_session, a_cli.pid());
        EXPECT_EQ(a_stop.exit_code, 0) << a_stop.err;
        EXPECT_NE(a_stop.out.find("for A only"), std::string::npos) << a_stop.out;

        // What A's model was told is still what its processes find.
        EXPECT_EQ(cached_perch(agent::session_key(a_session)), name);
        EXPECT_EQ(run({"whoami"}, "", {{"CLAUDE_CODE_SESSION_ID", a_session}}).out,
                  "{\"kiv_id\":\"" + name + "\",\"is_live\":false}\n");
    }
}

// A perch whose agent has gone is held by its owner for as long as the owner's CLI process
// runs: the same process, told by its start, not a later one that was given its ID.
TEST_F(Identity, APerchIsHeldByItsOwnersCliProcessAndNotByItsId) {
    test::Process owner_cli = test::idle_process();
    const auto stamp = os::process_start(owner_cli.pid()).stamp;
    if (!stamp) {
        GTEST_SKIP() << "the system tells no process start here";
    }
    struct Case {
        const char* folder;
        std::uint32_t pid;
        std::uint32_t stamp;
        const char* named; // the name a new session in the folder gets
    };
    const std::vector<Case> cases = {
        {"runs", owner_cli.pid(), *stamp, "runs-2"},
        {"reused", owner_cli.pid(), *stamp + 1, "reused"},
        {"ended", test::dead_pid(), *stamp, "ended"},
    };
    std::string cache;
    for (const Case& one : cases) {
        // The owner's perch as its session left it: made, its agent gone, nothing ready.
        test::make_perch(one.folder);
        cache += agent::owner_key(one.pid, one.stamp, std::string(one.folder) + "-old") + "\t" +
                 one.folder + "\n";
    }
    ASSERT_TRUE(write_file(kivery_dir() / k_session_cache_file, cache));
    for (const Case& one : cases) {
        SCOPED_TRACE(one.folder);
        project = home.path() / "projects" / one.folder;
        ASSERT_FALSE(create_private_directories(project));
        test::Process cli = test::idle_process();
        const auto started = hook("SessionStart", std::string(one.folder) + "-new", cli.pid());
        ASSERT_EQ(started.exit_code, 0) << started.err;
        EXPECT_EQ(perch_named(started), one.named);
    }
}

// Session A's start exports KIV to its shell. Another agent CLI started from that shell
// inherits it, with a new session id and a CLI process of its own: it gets a perch of its own
// (its hooks and its MCP server alike) and never A's messages. A KIV the user sets still wins.
TEST_F(Identity, AKivThatASessionExportedNamesThatSessionOnly) {
    struct Case {
        const char* second; // the agent CLI started in A's shell
        bool claude_code;   // it gives its hooks its own session id and process, and an MCP
                            // server; else its hooks have only their event (and A's variables)
    };
    for (const Case& one : {Case{"Claude Code", true}, Case{"another CLI", false}}) {
        SCOPED_TRACE(one.second);
        // Each case on a kivery of its own: the test process stands in for both second CLIs.
        std::error_code ignored;
        fs::remove_all(kivery_dir(), ignored);
        test::Process a_cli = test::idle_process();
        test::Process b_cli = test::idle_process();
        const fs::path a_file = home.path() / "a.env";
        const fs::path b_file = home.path() / "b.env";
        ASSERT_TRUE(write_file(a_file, ""));
        ASSERT_TRUE(write_file(b_file, ""));

        const auto a_start = hook("SessionStart", "s-a", a_cli.pid(),
                                  {{"CLAUDE_ENV_FILE", os::path_to_utf8(a_file)}});
        ASSERT_EQ(a_start.exit_code, 0) << a_start.err;
        ASSERT_EQ(perch_named(a_start), "web");
        const Environment a_exports = exports_in(read_file(a_file).value_or(""));
        EXPECT_EQ(a_exports.at("KIV"), "web");
        // A's shell: what Claude Code gives its commands, and what A's start exported.
        const Environment a_shell =
            merged(a_exports, {{"CLAUDE_CODE_SESSION_ID", "s-a"},
                               {"CLAUDE_PID", std::to_string(a_cli.pid())},
                               {"CLAUDE_PROJECT_DIR", os::path_to_utf8(project)}});
        EXPECT_EQ(run({"whoami"}, "", a_shell).out, "{\"kiv_id\":\"web\",\"is_live\":false}\n");
        EXPECT_EQ(sender_in(a_shell), "web");

        // The second CLI's hooks: Claude Code's own variables over A's; another CLI's hooks keep
        // A's variables and have only their event for their own session.
        const Environment b_hooks =
            one.claude_code ? merged(a_shell, {{"CLAUDE_CODE_SESSION_ID", "s-b"},
                                               {"CLAUDE_PID", std::to_string(b_cli.pid())}})
                            : a_shell;
        if (one.claude_code) {
            // Its MCP server starts before its first hook, with A's CLAUDE_PID still in its
            // environment (Claude Code does not set that variable for MCP servers).
            test::Process server =
                start_server(merged(a_shell, {{"CLAUDE_CODE_SESSION_ID", "s-b"}}), "mcp-b");
            EXPECT_EQ(served_perch(server), "web-2");
            // Before B's own start exports its KIV, B's shell sends as nobody, not as A.
            EXPECT_EQ(sender_in(merged(a_shell, {{"CLAUDE_CODE_SESSION_ID", "s-b"},
                                                 {"CLAUDE_PID", std::to_string(b_cli.pid())}})),
                      "");
            ASSERT_TRUE(server.close_input());
            EXPECT_EQ(server.finish(k_run_limit).code, 0) << server.err();
        }
        // Only Claude Code names its process to its hooks and has an environment file.
        const auto b_agent = [&]() -> std::optional<std::uint32_t> {
            if (one.claude_code) {
                return b_cli.pid();
            }
            return std::nullopt;
        };
        const auto b_start =
            hook("SessionStart", "s-b", b_agent(),
                 one.claude_code ? merged(b_hooks, {{"CLAUDE_ENV_FILE", os::path_to_utf8(b_file)}})
                                 : b_hooks);
        ASSERT_EQ(b_start.exit_code, 0) << b_start.err;
        EXPECT_EQ(perch_named(b_start), "web-2");
        if (one.claude_code) {
            // B's shell then has B's own KIV over A's.
            const Environment b_shell = merged(
                merged(a_shell, exports_in(read_file(b_file).value_or(""))),
                {{"CLAUDE_CODE_SESSION_ID", "s-b"}, {"CLAUDE_PID", std::to_string(b_cli.pid())}});
            EXPECT_EQ(b_shell.at("KIV"), "web-2");
            EXPECT_EQ(sender_in(b_shell), "web-2");
        }

        const auto sent = run({"send", "web", "for A only", "--from", "boss"}, "");
        EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
        const auto b_stop = hook("Stop", "s-b", b_agent(), b_hooks);
        EXPECT_EQ(b_stop.exit_code, 0) << b_stop.err;
        EXPECT_EQ(b_stop.out.find("for A only"), std::string::npos) << b_stop.out;
        const auto a_stop = hook("Stop", "s-a", a_cli.pid());
        EXPECT_NE(a_stop.out.find("for A only"), std::string::npos) << a_stop.out;
    }

    // KIV set by hand wins, also beside a marker that A's start exported for another ID.
    test::make_perch("reviewer");
    test::Process cli = test::idle_process();
    const Environment marked = {{"KIV", "reviewer"},
                                {agent::k_export_marker, "web:1:2:s-a"},
                                {"CLAUDE_CODE_SESSION_ID", "s-c"}};
    for (const Environment& environment : {Environment{{"KIV", "reviewer"}}, marked}) {
        const auto started = hook("SessionStart", "s-c", cli.pid(), environment);
        ASSERT_EQ(started.exit_code, 0) << started.err;
        EXPECT_EQ(perch_named(started), "reviewer");
        EXPECT_EQ(run({"whoami"}, "", environment).out,
                  "{\"kiv_id\":\"reviewer\",\"is_live\":false}\n");
        EXPECT_EQ(sender_in(environment), "reviewer");
    }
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
