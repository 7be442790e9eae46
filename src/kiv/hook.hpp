// `kiv hook ID`: an agent CLI's hook command that hands the perch's waiting messages to the
// session at its turn ends, session start and prompts.

#pragma once

#include "base/error.hpp"

#include "common/spool.hpp"
#include "kiv/hook_cap.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// How an event is answered.
enum class HookForm : std::uint8_t {
    Block,   // a turn end: {"decision":"block","reason":TEXT} keeps the agent going with TEXT
    Deny,    // Gemini CLI's AfterAgent, the same with "deny"
    Context, // a session start or prompt: {"hookSpecificOutput":{"hookEventName":E,
             // "additionalContext":TEXT}} adds TEXT to what the model reads
    Ignored, // an event whose answer the client ignores: nothing is taken or printed
};

struct HookEvent {
    std::string name; // as the client names it (answered back in the Context form)
    HookForm form;
    HookClient client = HookClient::ClaudeCode;
    std::string session{}; // the session id the event names; empty when it names none
    // Whether this turn end follows a blocked one (`stop_hook_active`), where the event says.
    std::optional<bool> after_block{};
};

// Nesting deeper than any event needs is refused before it is built.
inline constexpr std::size_t k_max_event_depth = 64;

// The event that hook input `input` (a JSON object) describes: by `hook_event_name`, or for
// GitHub Copilot CLI's camelCase events, which carry no name, by their fields; with the client,
// the session and whether the turn end follows a block. Fails with a message for input that is
// not a JSON object (or nests deeper than k_max_event_depth) and for an event kiv does not
// answer.
Result<HookEvent> read_hook_event(std::string_view input);

// The most text every client takes whole, in UTF-16 code units (Claude Code caps hook output
// at 10,000 characters and moves the rest to a file).
inline constexpr std::size_t k_hook_text_limit = 10000;

// How many of `rows` (the oldest waiting messages, in order; not empty) the answer to perch
// `id` carries within k_hook_text_limit when `waiting` messages wait in all: always at least
// one, so that a message larger than the limit is handed over alone rather than never.
std::size_t hook_rows_that_fit(std::string_view id, std::span<const SpoolMessage> rows,
                               std::int64_t waiting);

// The text for the model: the messages of `rows` (sender and body), how to answer them with kiv
// as perch `id`, and how many more (`left`) still wait.
std::string hook_text(std::string_view id, std::span<const SpoolMessage> rows, std::int64_t left);

// The whole answer for `event`: one line of JSON, line feed included.
std::string hook_answer(const HookEvent& event, std::string_view text);

// `kiv hook ID`: reads the event on standard input and prints the answer to it, taking the
// messages it carries out of the spool; with none waiting it prints nothing. Messages count as
// handed over once the answer is written whole; if it cannot be, they go back to the spool. A
// turn end that would pass the client's cap on blocks in a row (stop_block_cap) gets nothing:
// the messages wait for the next turn end, prompt or session start.
// Answers the exit status: 0, or 1 after printing the error, which every client takes as a
// failed hook that blocks nothing.
// Without `id`, the perch is `KIV`'s or the session's own (made at its first hook), and the
// answer at a session's start also tells the model which perch it is.
int hook_command(std::optional<std::string_view> id);

} // namespace kiv
