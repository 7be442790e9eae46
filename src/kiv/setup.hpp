// `kiv setup CLI`: wires kiv into an agent CLI's own settings files: the MCP server `kiv` and
// the hooks of the session's start and turn end, each in the file that CLI reads.

#pragma once

#include "base/error.hpp"

#include "common/kivery.hpp"
#include "platform/env.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::setup {

enum class AgentCli : std::uint8_t { Claude, Codex, Gemini, Copilot };

// "claude", "codex", "gemini", "copilot"; nothing for any other name.
std::optional<AgentCli> agent_cli_named(std::string_view name);

struct SetupPlaces {
    std::filesystem::path home;                    // the user's home folder (USERPROFILE, HOME)
    std::filesystem::path project;                 // the project folder, for --project
    std::filesystem::path kiv;                     // the kiv program that the entries run
    EnvLookup env;                                 // for CODEX_HOME and COPILOT_HOME
    os::NukHomeRule rule = os::NukHomeRule::Posix; // whose command lines the hooks are
};

// The user's home folder by the platform's rule: USERPROFILE on Windows, HOME elsewhere.
Result<std::filesystem::path> user_home(const EnvLookup& env, os::NukHomeRule rule);

// One settings file's change: its text before (empty when it does not exist) and after
// (nothing: the file goes).
struct FileChange {
    std::filesystem::path path;
    bool existed = false;
    std::string before;
    std::optional<std::string> after;

    bool changes() const { return after ? !existed || *after != before : existed; }
};

// The files that wiring (or with `remove`, unwiring) `cli` touches, with their new texts;
// nothing is written. Fails for a file that cannot be read or does not parse.
Result<std::vector<FileChange>> plan_setup(AgentCli cli, bool project, bool remove,
                                           const SetupPlaces& places);

// What a dry run prints for `change`: the file, what would happen, and the lines that differ.
std::string describe_change(const FileChange& change);

// Writes the changes that change something: each file replaced in one step, after a copy of
// it as it was beside it ("NAME.kiv-backup"); a file that goes is renamed to its backup.
Result<void> apply_changes(const std::vector<FileChange>& changes);

// The name of a file's backup.
std::filesystem::path backup_path(const std::filesystem::path& file);

// The command: answers the exit status, messages printed.
int setup_command(std::string_view cli, bool project, bool dry_run, bool remove);

} // namespace kiv::setup
