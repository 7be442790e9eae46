// Which perch a coding-agent session is. An explicit ID wins (an argument, or `KIV`); otherwise
// the session is keyed by what its CLI hands every process of the session: a session id where
// one reaches the process, else the agent CLI's own process, the ancestor that its hooks, its
// MCP server and its shell commands share. The kivery's `.session-cache` maps the keys to perch
// IDs, one line per key ending in a tab and the perch ID.

#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::agent {

// What the process knows of its session.
struct SessionClues {
    std::optional<std::string> session_id;
    std::filesystem::path project_dir;      // the session's folder; empty: the current one
    std::optional<std::uint32_t> agent_pid; // the agent CLI's process, when the CLI names it
};

// From the environment the CLI gives hooks and MCP servers (`CLAUDE_CODE_SESSION_ID`,
// `CLAUDE_PROJECT_DIR`, `CLAUDE_PID`).
SessionClues clues_from_environment();

// Adds what a hook's event tells: `session_id` (`sessionId`) and `cwd`, where the environment
// did not tell them already. Input that is not a JSON object adds nothing.
void add_event_clues(SessionClues& clues, std::string_view event);

// `KIV` when it is set to a valid perch ID; nothing when unset or empty. Fails for a value that
// is not a valid perch ID.
Result<std::optional<std::string>> explicit_perch_id();

// A valid perch ID made from a folder's name: letters and digits kept (ASCII in lower case),
// every other run of characters one "-", none at either end, at most 48 characters; "session"
// when nothing is left.
std::string perch_name_from_folder(std::string_view folder);

// The key of one process in `.session-cache`: its ID and its start, so that a later process
// with the same ID is not taken for it.
std::string process_key(std::uint32_t pid, std::uint64_t start);
std::string session_key(std::string_view session_id);

// The keys that find this process's session, nearest first: the session id's, then those of
// its ancestors' processes.
std::vector<std::string> lookup_keys(const SessionClues& clues);

struct SessionPerch {
    std::string id;
    bool made = false; // the perch was made (or taken over) by this call
};

// The session's perch. Looks its keys up in `.session-cache`; a perch found there is kept
// (and made ready again when its agent has gone, as for a resumed session), unless another
// live session holds it now. With nothing found and `create`, names a new perch after the
// project folder, unique among the perches in use ("web", "web-2", ...), makes it with an
// info.json that records the session and the agent's process, and maps every key of the
// session to it. All of this under one lock on the kivery, so that sessions starting at once
// get different names. Without `create`, finding nothing is an error.
Result<SessionPerch> session_perch(const SessionClues& clues, bool create);

// Two lines for the model: which perch this session is, which perches are online, how to
// answer.
std::string session_intro(std::string_view id);

// Appends `export KIV=...` and `export LIVE=...` for perch `id` to a session's environment
// file, which the CLI runs before each shell command of the session.
Result<void> export_to_env_file(const std::filesystem::path& file, std::string_view id);

// The perch of the session whose hook runs with the event `event` (its JSON text): `KIV`, or
// the session's own, made at its first hook. At the session's start (`session_start`), also
// the two lines for the model, and `KIV` and `LIVE` exported to the session's environment file
// where the CLI names one (`CLAUDE_ENV_FILE`).
struct HookPerch {
    std::string id;
    std::string intro; // empty but at the session's start
};
Result<HookPerch> hook_perch(std::string_view event, bool session_start);

// The perch an MCP server serves: `named`, else `KIV`'s, else the calling session's own (made
// when the server is the session's first process). Its info.json records the session's id.
Result<std::string> server_perch(std::optional<std::string_view> named);

// The perch of the calling process's session (`KIV`, else found by its keys; nothing is made).
Result<std::string> calling_perch();

} // namespace kiv::agent
