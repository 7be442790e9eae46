// `kiv setup`: each agent CLI's settings files before and after, byte for byte; a second run;
// a dry run; taking kiv out again; and the command itself in a temporary home.
#include "common/files.hpp"
#include "kiv/settings_json.hpp"
#include "kiv/settings_toml.hpp"
#include "kiv/setup.hpp"
#include "platform/path.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiv::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_run_limit = 60s;

const std::string k_kiv = "/opt/kiv/bin/kiv";

std::string read_text(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : std::string("<absent>");
}

class Setup : public test::NukHomeTest {
protected:
    void SetUp() override {
        places.home = home.path() / "user";
        places.project = home.path() / "project";
        places.kiv = os::path_from_utf8(k_kiv);
        places.env = [](const char*) {
            return os::EnvValue(std::unexpected(os::EnvMissing::Absent));
        };
        places.rule = os::NukHomeRule::Posix;
    }

    void put(const fs::path& relative, const std::string& text) const {
        const fs::path path = places.home / relative;
        ASSERT_FALSE(create_private_directories(path.parent_path()));
        ASSERT_TRUE(write_file(path, text));
    }

    // Plans and applies; fails the test on an error.
    std::vector<FileChange> wire(AgentCli cli, bool remove = false, bool project = false) const {
        auto changes = plan_setup(cli, project, remove, places);
        EXPECT_TRUE(changes) << (changes ? "" : changes.error().message);
        if (!changes) {
            return {};
        }
        auto applied = apply_changes(*changes);
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().message);
        return *changes;
    }

    // A second run finds nothing to change.
    void expect_settled(AgentCli cli) const {
        auto again = plan_setup(cli, false, false, places);
        ASSERT_TRUE(again) << again.error().message;
        for (const FileChange& change : *again) {
            EXPECT_FALSE(change.changes()) << describe_change(change);
        }
    }

    SetupPlaces places;
};

const std::string k_claude_mcp = R"({
  "mcpServers": {
    "kiv": {
      "type": "stdio",
      "command": "/opt/kiv/bin/kiv",
      "args": [
        "mcp"
      ]
    }
  }
}
)";

const std::string k_claude_hooks = R"({
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/kiv/bin/kiv\" hook"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/kiv/bin/kiv\" hook"
          }
        ]
      }
    ]
  }
}
)";

TEST_F(Setup, ClaudeIntoAbsentOrEmptyFiles) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty files" : "absent files");
        if (empty) {
            put(".claude.json", "");
            put(".claude/settings.json", "\n");
        } else {
            fs::remove_all(places.home);
        }
        wire(AgentCli::Claude);
        EXPECT_EQ(read_text(places.home / ".claude.json"), k_claude_mcp);
        EXPECT_EQ(read_text(places.home / ".claude" / "settings.json"), k_claude_hooks);
        expect_settled(AgentCli::Claude);
    }
}

// The user's own servers, hooks and keys, four spaces deep: all kept in their order and layout;
// kiv's entries go beside them and come out again.
TEST_F(Setup, ClaudeKeepsTheUsersOwnSettings) {
    const std::string settings = R"js({
    "model": "opus",
    "hooks": {
        "Stop": [
            {
                "matcher": "",
                "hooks": [
                    {
                        "type": "command",
                        "command": "notify-send done"
                    }
                ]
            }
        ]
    },
    "permissions": {
        "allow": [
            "Bash(ls:*)"
        ]
    }
}
)js";
    const std::string servers = R"({
  "numStartups": 3,
  "mcpServers": {
    "docs": {
      "type": "stdio",
      "command": "docs-mcp",
      "args": []
    }
  },
  "projects": {}
}
)";
    put(".claude/settings.json", settings);
    put(".claude.json", servers);
    wire(AgentCli::Claude);

    const std::string after_settings = read_text(places.home / ".claude" / "settings.json");
    const std::string after_servers = read_text(places.home / ".claude.json");
    EXPECT_EQ(after_settings, R"js({
    "model": "opus",
    "hooks": {
        "Stop": [
            {
                "matcher": "",
                "hooks": [
                    {
                        "type": "command",
                        "command": "notify-send done"
                    }
                ]
            },
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "\"/opt/kiv/bin/kiv\" hook"
                    }
                ]
            }
        ],
        "SessionStart": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "\"/opt/kiv/bin/kiv\" hook"
                    }
                ]
            }
        ]
    },
    "permissions": {
        "allow": [
            "Bash(ls:*)"
        ]
    }
}
)js");
    EXPECT_EQ(after_servers, R"({
  "numStartups": 3,
  "mcpServers": {
    "docs": {
      "type": "stdio",
      "command": "docs-mcp",
      "args": []
    },
    "kiv": {
      "type": "stdio",
      "command": "/opt/kiv/bin/kiv",
      "args": [
        "mcp"
      ]
    }
  },
  "projects": {}
}
)");
    // The files as they were are kept beside them.
    EXPECT_EQ(read_text(backup_path(places.home / ".claude" / "settings.json")), settings);
    EXPECT_EQ(read_text(backup_path(places.home / ".claude.json")), servers);
    expect_settled(AgentCli::Claude);

    wire(AgentCli::Claude, true);
    EXPECT_EQ(read_text(places.home / ".claude" / "settings.json"), settings);
    EXPECT_EQ(read_text(places.home / ".claude.json"), servers);
}

// A kiv entry of an older setup (with a fixed ID) is replaced where it stands; a second copy
// of it goes.
TEST_F(Setup, ClaudeReplacesAPreviousKivEntry) {
    put(".claude/settings.json",
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"kiv hook alice"},{"type":"command","command":"say hi"}]}],"UserPromptSubmit":[{"hooks":[{"type":"command","command":"'/usr/local/bin/kiv' hook alice"}]}]},"env":{"A":"1"}})");
    put(".claude.json",
        R"({"mcpServers":{"kiv":{"command":"kiv","args":["mcp","alice"]},"other":{"command":"x"}}})");
    wire(AgentCli::Claude);
    EXPECT_EQ(
        read_text(places.home / ".claude" / "settings.json"),
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"\"/opt/kiv/bin/kiv\" hook"},{"type":"command","command":"say hi"}]}],"SessionStart":[{"hooks":[{"type":"command","command":"\"/opt/kiv/bin/kiv\" hook"}]}]},"env":{"A":"1"}})");
    EXPECT_EQ(
        read_text(places.home / ".claude.json"),
        R"({"mcpServers":{"kiv":{"type":"stdio","command":"/opt/kiv/bin/kiv","args":["mcp"]},"other":{"command":"x"}}})");
    expect_settled(AgentCli::Claude);
}

// Files in layouts of the user's own (one line with spaces as a script writes it, tabs with
// arrays kept on one line and Windows line ends, an empty object): kiv's entries go in laid out
// as the file is, every other byte stays where it was, and taking kiv out gives the file back.
TEST_F(Setup, TheUsersOwnLayoutIsKeptByteForByte) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"one line",
         R"({"theme": "dark", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "echo mine"}]}]}, "n": 1.50, "u": "\u00e9"})",
         R"({"theme": "dark", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "echo mine"}]}, {"hooks": [{"type": "command", "command": "\"/opt/kiv/bin/kiv\" hook"}]}], "SessionStart": [{"hooks": [{"type": "command", "command": "\"/opt/kiv/bin/kiv\" hook"}]}]}, "n": 1.50, "u": "\u00e9"})"},
        {"tabs and CRLF",
         "{\r\n\t\"permissions\": {\"allow\": [\"Bash(ls:*)\", \"Read\"]},\r\n\t\"hooks\": {\r\n"
         "\t\t\"Stop\": [ { \"matcher\": \"\", \"hooks\": [ { \"type\": \"command\", \"command\": "
         "\"echo mine\" } ] } ],\r\n\t\t\"PreToolUse\": []\r\n\t}\r\n}\r\n",
         "{\r\n\t\"permissions\": {\"allow\": [\"Bash(ls:*)\", \"Read\"]},\r\n\t\"hooks\": {\r\n"
         "\t\t\"Stop\": [ { \"matcher\": \"\", \"hooks\": [ { \"type\": \"command\", \"command\": "
         "\"echo mine\" } ] },\r\n\t\t\t{\r\n\t\t\t\t\"hooks\": [\r\n\t\t\t\t\t{\r\n"
         "\t\t\t\t\t\t\"type\": \"command\",\r\n"
         "\t\t\t\t\t\t\"command\": \"\\\"/opt/kiv/bin/kiv\\\" "
         "hook\"\r\n\t\t\t\t\t}\r\n\t\t\t\t]\r\n"
         "\t\t\t} ],\r\n\t\t\"PreToolUse\": [],\r\n\t\t\"SessionStart\": [\r\n\t\t\t{\r\n"
         "\t\t\t\t\"hooks\": [\r\n\t\t\t\t\t{\r\n\t\t\t\t\t\t\"type\": \"command\",\r\n"
         "\t\t\t\t\t\t\"command\": \"\\\"/opt/kiv/bin/kiv\\\" "
         "hook\"\r\n\t\t\t\t\t}\r\n\t\t\t\t]\r\n"
         "\t\t\t}\r\n\t\t]\r\n\t}\r\n}\r\n"},
        {"compact, servers",
         R"({"numStartups":3,"mcpServers":{"docs":{"command":"d","args":[]}},"projects":{}})",
         R"({"numStartups":3,"mcpServers":{"docs":{"command":"d","args":[]},"kiv":{"type":"stdio","command":"/opt/kiv/bin/kiv","args":["mcp"]}},"projects":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool servers = c.before.find("mcpServers") != std::string::npos;
        const fs::path file =
            servers ? fs::path(".claude.json") : fs::path(".claude/settings.json");
        put(file, c.before);
        wire(AgentCli::Claude);
        EXPECT_EQ(read_text(places.home / file), c.after);
        expect_settled(AgentCli::Claude);
        wire(AgentCli::Claude, true);
        EXPECT_EQ(read_text(places.home / file), c.before);
        std::error_code ignored;
        fs::remove_all(places.home, ignored);
    }
}

TEST_F(Setup, InvalidFilesAreRefusedAndLeftAlone) {
    struct Case {
        AgentCli cli;
        fs::path file;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {AgentCli::Claude, ".claude/settings.json", "{\"hooks\": {", "is not valid JSON"},
        {AgentCli::Claude, ".claude.json", "[1, 2]", "does not hold a JSON object"},
        {AgentCli::Claude, ".claude/settings.json", R"({"hooks": []})",
         "\"hooks\" is not a JSON object"},
        {AgentCli::Gemini, ".gemini/settings.json", R"({"mcpServers": 1})",
         "\"mcpServers\" is not a JSON object"},
        {AgentCli::Codex, ".codex/config.toml", "model = \n", "is not valid TOML (line 1"},
        {AgentCli::Codex, ".codex/config.toml", "mcp_servers = { kiv = { command = \"x\" } }\n",
         "otherwise than as its own table"},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.text);
        fs::remove_all(places.home);
        put(bad.file, bad.text);
        auto changes = plan_setup(bad.cli, false, false, places);
        ASSERT_FALSE(changes);
        EXPECT_NE(changes.error().message.find(bad.error), std::string::npos)
            << changes.error().message;
        EXPECT_NE(changes.error().message.find(
                      os::path_to_utf8((places.home / bad.file).make_preferred())),
                  std::string::npos)
            << changes.error().message;
        EXPECT_EQ(read_text(places.home / bad.file), bad.text);
    }
}

TEST_F(Setup, WindowsPathsInCommandLines) {
    places.rule = os::NukHomeRule::Windows;
    places.kiv = os::path_from_utf8("C:\\Users\\A B\\kiv.exe");
    wire(AgentCli::Claude);
    wire(AgentCli::Copilot);
    const auto settings =
        nlohmann::json::parse(read_text(places.home / ".claude" / "settings.json"));
    EXPECT_EQ(settings["hooks"]["Stop"][0]["hooks"][0]["command"], "\"C:/Users/A B/kiv.exe\" hook");
    const auto servers = nlohmann::json::parse(read_text(places.home / ".claude.json"));
    EXPECT_EQ(servers["mcpServers"]["kiv"]["command"], "C:\\Users\\A B\\kiv.exe");
    const auto copilot =
        nlohmann::json::parse(read_text(places.home / ".copilot" / "hooks" / "kiv.json"));
    EXPECT_EQ(copilot["hooks"]["agentStop"][0]["powershell"], "& \"C:\\Users\\A B\\kiv.exe\" hook");
    EXPECT_EQ(copilot["hooks"]["agentStop"][0]["bash"], "\"C:/Users/A B/kiv.exe\" hook");
    // kiv's own command lines are recognised in every form setup writes.
    EXPECT_TRUE(is_kiv_command("& \"C:\\Users\\A B\\kiv.exe\" hook", "hook"));
    EXPECT_TRUE(is_kiv_command("\"C:/Users/A B/KIV.EXE\" hook", "hook"));
    EXPECT_FALSE(is_kiv_command("kivy hook", "hook"));
    EXPECT_FALSE(is_kiv_command("kiv hookx", "hook"));
    EXPECT_FALSE(is_kiv_command("echo kiv hook", "hook"));
    expect_settled(AgentCli::Claude);
    expect_settled(AgentCli::Copilot);
}

TEST_F(Setup, CodexKeepsTomlCommentsByteForByte) {
    const std::string config = "# my settings\r\nmodel = \"o3\"   # the model\r\n\r\n"
                               "[mcp_servers.docs]\r\ncommand = \"docs-mcp\"\r\n"
                               "args = [\"--port\", \"1\"]\r\n\r\n# trailing comment\r\n";
    put(".codex/config.toml", config);
    wire(AgentCli::Codex);
    EXPECT_EQ(read_text(places.home / ".codex" / "config.toml"),
              config +
                  "\r\n[mcp_servers.kiv]\r\ncommand = '/opt/kiv/bin/kiv'\r\nargs = ['mcp']\r\n");
    const auto hooks = nlohmann::json::parse(read_text(places.home / ".codex" / "hooks.json"));
    EXPECT_EQ(hooks["hooks"]["SessionStart"][0]["hooks"][0]["command"],
              "\"/opt/kiv/bin/kiv\" hook");
    EXPECT_EQ(hooks["hooks"]["Stop"][0]["hooks"][0]["command"], "\"/opt/kiv/bin/kiv\" hook");
    expect_settled(AgentCli::Codex);
    wire(AgentCli::Codex, true);
    EXPECT_EQ(read_text(places.home / ".codex" / "config.toml"), config);
    EXPECT_EQ(read_text(places.home / ".codex" / "hooks.json"), "{}\n");
}

TEST_F(Setup, CodexReplacesAPreviousKivTableWhereItStands) {
    const std::string head = "model = \"o3\"\n\n";
    const std::string tail = "\n# the next table\n[profiles.x]\nmodel = \"y\"\n";
    put(".codex/config.toml", head +
                                  "[mcp_servers.kiv]\ncommand = \"/old/kiv\"\nargs = [\"mcp\", "
                                  "\"alice\"]\n\n[mcp_servers.kiv.env]\nA = \"1\"\n" +
                                  tail);
    wire(AgentCli::Codex);
    EXPECT_EQ(read_text(places.home / ".codex" / "config.toml"),
              head + "[mcp_servers.kiv]\ncommand = '/opt/kiv/bin/kiv'\nargs = ['mcp']\n" + tail);
    expect_settled(AgentCli::Codex);
    // A path that a literal string cannot hold is written as a basic string.
    const std::string odd = "/opt/it's/kiv";
    auto put_odd = put_toml_mcp_server("", "config.toml", odd, {"mcp"});
    ASSERT_TRUE(put_odd) << put_odd.error().message;
    EXPECT_EQ(*put_odd, "[mcp_servers.kiv]\ncommand = \"/opt/it's/kiv\"\nargs = ['mcp']\n");
}

TEST_F(Setup, GeminiAndCopilotFiles) {
    put(".gemini/settings.json", "{\n  \"theme\": \"GitHub\"\n}\n");
    wire(AgentCli::Gemini);
    EXPECT_EQ(read_text(places.home / ".gemini" / "settings.json"), R"({
  "theme": "GitHub",
  "mcpServers": {
    "kiv": {
      "command": "/opt/kiv/bin/kiv",
      "args": [
        "mcp"
      ]
    }
  },
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/kiv/bin/kiv\" hook"
          }
        ]
      }
    ],
    "AfterAgent": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/kiv/bin/kiv\" hook"
          }
        ]
      }
    ]
  }
}
)");
    expect_settled(AgentCli::Gemini);

    wire(AgentCli::Copilot);
    EXPECT_EQ(read_text(places.home / ".copilot" / "hooks" / "kiv.json"), R"({
  "version": 1,
  "hooks": {
    "sessionStart": [
      {
        "type": "command",
        "bash": "\"/opt/kiv/bin/kiv\" hook",
        "powershell": "& \"/opt/kiv/bin/kiv\" hook"
      }
    ],
    "agentStop": [
      {
        "type": "command",
        "bash": "\"/opt/kiv/bin/kiv\" hook",
        "powershell": "& \"/opt/kiv/bin/kiv\" hook"
      }
    ]
  }
}
)");
    const auto servers =
        nlohmann::json::parse(read_text(places.home / ".copilot" / "mcp-config.json"));
    EXPECT_EQ(servers["mcpServers"]["kiv"],
              nlohmann::json(
                  {{"type", "local"}, {"command", k_kiv}, {"args", {"mcp"}}, {"tools", {"*"}}}));
    expect_settled(AgentCli::Copilot);
    wire(AgentCli::Copilot, true);
    EXPECT_FALSE(path_exists(places.home / ".copilot" / "hooks" / "kiv.json"));
}

TEST_F(Setup, ProjectFilesAndDryRun) {
    auto planned = plan_setup(AgentCli::Claude, true, false, places);
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ(planned->size(), 2U);
    EXPECT_EQ((*planned)[0].path, places.project / ".mcp.json");
    EXPECT_EQ((*planned)[1].path, places.project / ".claude" / "settings.json");
    const std::string described = describe_change((*planned)[0]);
    EXPECT_TRUE(described.starts_with(os::path_to_utf8(places.project / ".mcp.json") +
                                      ": would be created\n+{\n"))
        << described;
    EXPECT_FALSE(path_exists(places.project)); // planning writes nothing
}

// The command itself, in a temporary home: the files, a second run, the nuk layout that doctor
// checks, a dry run and the removal.
TEST_F(Setup, CommandInATemporaryHome) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const fs::path user = home.path() / "user";
    ASSERT_FALSE(create_private_directories(user / ".claude"));
    const std::string settings = "{\n  \"model\": \"opus\"\n}\n";
    ASSERT_TRUE(write_file(user / ".claude" / "settings.json", settings));
    const std::map<std::string, std::string> environment = {
        {"HOME", os::path_to_utf8(user)}, {"USERPROFILE", os::path_to_utf8(user)}};
    auto run = [&](const std::vector<std::string>& arguments) {
        auto ran = test::run_process(test::kiv_program(), arguments, "", environment, k_run_limit);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        return ran.value_or(test::ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    };

    const auto dry = run({"setup", "claude", "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_NE(dry.out.find(".claude.json: would be created"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("settings.json: would change"), std::string::npos) << dry.out;
    EXPECT_FALSE(path_exists(user / ".claude.json"));
    EXPECT_EQ(read_text(user / ".claude" / "settings.json"), settings);

    const auto first = run({"setup", "claude"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto servers = nlohmann::json::parse(read_text(user / ".claude.json"));
    const fs::path program = servers["mcpServers"]["kiv"]["command"].get<std::string>();
    EXPECT_TRUE(program.is_absolute()) << program;
    EXPECT_EQ(servers["mcpServers"]["kiv"]["args"], nlohmann::json::array({"mcp"}));
    const std::string wired = read_text(user / ".claude" / "settings.json");
    EXPECT_TRUE(wired.starts_with("{\n  \"model\": \"opus\",\n  \"hooks\": {")) << wired;

    const auto second = run({"setup", "claude"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_text(user / ".claude" / "settings.json"), wired);
    EXPECT_NE(second.out.find("settings.json: unchanged"), std::string::npos) << second.out;

    const auto doctor = run({"doctor"});
    EXPECT_NE(doctor.out.find("{\"name\":\"nuk layout\",\"status\":\"pass\""), std::string::npos)
        << doctor.out;

    const auto removed = run({"setup", "claude", "--remove"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(read_text(user / ".claude" / "settings.json"), settings);
    EXPECT_EQ(read_text(user / ".claude.json"), "{}\n");

    const auto unknown = run({"setup", "vim"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("claude, codex, gemini or copilot"), std::string::npos);
}

} // namespace
} // namespace kiv::setup
