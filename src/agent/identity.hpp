// Which perch a coding-agent session is. An explicit ID wins (an argument, or `KIV` set by hand);
// otherwise the session is keyed by what its CLI hands every process of the session: a session
// id where one reaches the process, else the agent CLI's own process, the ancestor that its
// hooks, its MCP server and its shell commands share. The kivery's `.session-cache` maps the keys
// to perch IDs, one line per key ending in a tab and the perch ID; an owner line per perch names
// the session that holds it (its CLI's process and start, its session id), and the perch is
// that session's while that process runs, whatever the session's MCP server does.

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
// did not tell them already. The event is the CLI's own word: where it names another session
// than the environment does, the environment was inherited from the session that the CLI was
// started in, and none of its clues is kept. Input that is not a JSON object adds nothing.
void add_event_clues(SessionClues& clues, std::string_view event);

// What a session's start exports beside `KIV`: the perch ID, the agent CLI's process and start,
// and the session id, so that a `KIV` inherited by another agent CLI started from the session's
// shell is told from one the user sets.
inline constexpr const char* k_export_marker = "KIV_EXPORTED_FOR";

// `KIV` as this process may take it for its own perch: set by the user (no export marker names
// it), or exported by this process's own session, the one of `clues` (the same session id, or
// the same agent CLI process). Nothing when it is unset, empty, or exported by another session.
// The value as it is, checked for nothing.
std::optional<std::string> own_kiv(const SessionClues& clues);

// own_kiv's `KIV` when it is a valid perch ID. Fails for a value that is not a valid perch ID.
Result<std::optional<std::string>> explicit_perch_id(const SessionClues& clues);

// A valid perch ID made from a folder's name: letters and digits kept (ASCII in lower case),
// every other run of characters one "-", none at either end, at most 48 characters; "session"
// when nothing is left.
std::string perch_name_from_folder(std::string_view folder);

// The key of one process in `.session-cache`: its ID and its start, so that a later process
// with the same ID is not taken for it.
std::string process_key(std::uint32_t pid, std::uint64_t start);
std::string session_key(std::string_view session_id);
// The key of a perch's owner line: the session's agent CLI process, its start fingerprint
// (os::process_start; none where the system does not tell it) and its session id.
std::string owner_key(std::uint32_t pid, std::optional<std::uint32_t> stamp,
                      std::string_view session_id);

// The keys that find this process's session, nearest first: the session id's, then those of
// its ancestors' processes.
std::vector<std::string> lookup_keys(const SessionClues& clues);

struct SessionPerch {
    std::string id;
    bool made = false; // the perch was made (or taken over) by this call
};

// The session's perch. Looks its keys up in `.session-cache`; a perch found there is kept
// (and made ready again when its agent has gone, as for a resumed session), unless another
// session holds it now: its agent is online, or its owner's CLI process still runs (the same
// process, told by its start where the system tells it). With nothing found and `create`,
// names a new perch after the project folder, unique among the perches in use ("web",
// "web-2", ...: online, or held by a session whose CLI runs), makes it with an info.json that
// records the session and the agent's process, maps every key of the session to it and makes
// the session its owner. All of this under one lock on the kivery, so that sessions starting at
// once get different names. Without `create`, finding nothing is an error.
Result<SessionPerch> session_perch(const SessionClues& clues, bool create);

// For the agent of perch `id` (in `perch_dir`) that ends: when the perch's owner is a session
// whose CLI process still runs, the perch goes back to that session as its hooks keep it
// (info.json records the CLI, `ready` stays) and true is returned; false, with nothing
// changed, where no session owns it or its CLI has gone. Fails when the kivery's session files
// cannot be read or the perch's record cannot be written.
Result<bool> hand_back_to_session(const std::filesystem::path& perch_dir, std::string_view id);

// Two lines for the model: which perch this session is, which perches are online, how to
// answer.
std::string session_intro(std::string_view id);

// Appends `export KIV=...`, its marker (k_export_marker: `id` and the session of `clues`) and
// `export LIVE=...` for perch `id` to a session's environment file, which the CLI runs before
// each shell command of the session.
Result<void> export_to_env_file(const std::filesystem::path& file, std::string_view id,
                                const SessionClues& clues);

// The perch of the session whose hook runs with the event `event` (its JSON text): `KIV` (see
// own_kiv), or the session's own, made at its first hook. At the session's start
// (`session_start`), also the two lines for the model, and `KIV`, its marker and `LIVE` exported
// to the session's environment file where the CLI names one (`CLAUDE_ENV_FILE`).
struct HookPerch {
    std::string id;
    std::string intro; // empty but at the session's start
};
Result<HookPerch> hook_perch(std::string_view event, bool session_start);

// The perch an MCP server serves: `named`, else `KIV`'s (see own_kiv), else the calling
// session's own (made when the server is the session's first process). Its info.json records
// the session's id. The server's CLI is its nearest ancestor that is no shell: a `CLAUDE_PID`
// reaches an MCP server only from the session that its CLI was started in.
Result<std::string> server_perch(std::optional<std::string_view> named);

// The perch of the calling process's session (`KIV`, see own_kiv, else found by its keys;
// nothing is made).
Result<std::string> calling_perch();

} // namespace kiv::agent
