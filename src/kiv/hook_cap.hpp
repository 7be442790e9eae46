// The agent CLIs' caps on turn ends blocked in a row: past its cap a CLI ends the turn whatever
// the hook answers, so a message handed over there would reach no model and be gone.

#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The CLI that sent an event, as far as its event tells.
enum class HookClient : std::uint8_t { ClaudeCode, Codex, GeminiCli, CopilotCli };

// Claude Code's cap, and GitHub Copilot CLI's on `agentStop` since 1.0.72.
inline constexpr std::size_t k_default_stop_block_cap = 8;

// The variable by which a user sets Claude Code's cap.
inline constexpr const char* k_claude_cap_variable = "CLAUDE_CODE_STOP_HOOK_BLOCK_CAP";

// How many turn ends in a row `client` lets a hook block: Claude Code 8, or `claude_override`
// (the variable's value) where that is a whole number from 1; GitHub Copilot CLI 8, with no way
// to change it. Codex and Gemini CLI document none; kiv holds them to 8 as well, so that a peer
// that answers at every turn cannot keep a session busy without end.
std::size_t stop_block_cap(HookClient client, const std::optional<std::string>& claude_override);

// The turn ends of one session that kiv hook blocked in a row, kept in the perch (each hook
// run is a process of its own): a file per session that blocks, removed when the run ends.
class BlockRun {
public:
    // The run of session `session` at perch directory `perch`. `after_block` is the event's
    // own word on whether this turn end follows a block (Claude Code's, Codex's and Gemini
    // CLI's `stop_hook_active`): false starts a new run whatever the file says (a run the user
    // interrupted leaves its file behind); nothing leaves the file's count.
    static Result<BlockRun> load(const std::filesystem::path& perch, std::string_view session,
                                 std::optional<bool> after_block);

    std::size_t count() const { return m_count; }

    // One more block: stored before the answer is written, so that a process ended after
    // writing it cannot leave the count short.
    Result<void> add_block();
    // The turn ends, or a new one starts: the run is over.
    Result<void> end();

private:
    BlockRun(std::filesystem::path file, std::string session, std::size_t count, bool stored)
        : m_file(std::move(file)), m_session(std::move(session)), m_count(count), m_stored(stored) {
    }

    std::filesystem::path m_file;
    std::string m_session;
    std::size_t m_count;
    bool m_stored; // the file exists
};

// The file of session `session`'s run in perch directory `perch` (for tests).
std::filesystem::path block_run_file(const std::filesystem::path& perch, std::string_view session);

} // namespace kiv
