#include "kiv/hook.hpp"

#include "agent/identity.hpp"
#include "base/json_depth.hpp"

#include "common/count_cache.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"
#include "platform/stop_request.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

// An event is a few kilobytes; Claude Code's and Gemini CLI's turn ends also carry the model's
// last answer, which can be long.
constexpr std::size_t k_max_event_bytes = 16 * 1024 * 1024;
// The most rows one answer looks at; each takes part of the text limit, so more rarely fit.
constexpr std::size_t k_rows_looked_at = 100;

std::string json_text(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// UTF-16 code units of valid UTF-8 `text`: one for each sequence, two for one of four bytes.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80 ? 1 : 0;
        units += byte >= 0xF0 ? 1 : 0;
    }
    return units;
}

// `id` as one word of a POSIX shell's command line (the shell the agents' tools run, also on
// Windows): bare when it is plain, else in single quotes.
std::string command_word(std::string_view id) {
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_.@+=,-").find(c) != std::string_view::npos;
    });
    if (plain && !id.empty() && id.front() != '-') {
        return std::string(id);
    }
    std::string word = "'";
    for (const char c : id) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

std::string text_head(std::size_t count, std::string_view id) {
    return "kiv: " + std::to_string(count) + (count == 1 ? " message" : " messages") + " for " +
           std::string(id) + (count == 1 ? "." : ", oldest first.");
}

std::string text_message(const SpoolMessage& row) {
    std::string sender = row.from_id;
    // A sender's line breaks would let it pose as the start of another message.
    std::replace_if(
        sender.begin(), sender.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; },
        ' ');
    return "\n\nFrom " + (sender.empty() ? std::string("an unnamed sender") : sender) + ":\n" +
           row.body;
}

std::string text_tail(std::string_view id, std::int64_t left) {
    const std::string word = command_word(id);
    std::string tail = "\n\nAnswer with: kiv send SENDER \"TEXT\" --from " + word;
    if (left > 0) {
        tail += "\n" + std::to_string(left) +
                (left == 1 ? " more message waits" : " more messages wait") + "; kiv inbox " +
                word + " takes them now.";
    }
    return tail;
}

std::string read_error_text(std::string_view what) {
    return "the event on standard input " + std::string(what) +
           ": kiv hook reads the JSON event that an agent CLI passes to its hook commands";
}

Result<std::string> read_event_input() {
    std::string input;
    // Not cleared: each read fills what it reports, and clearing 64 KiB costs more than the
    // rest of a hook with nothing waiting.
    std::array<char, 65536> buffer;
    for (;;) {
        auto got = os::read_standard_input(buffer.data(), buffer.size());
        if (!got) {
            return forward_error(got);
        }
        if (*got == 0) {
            return input;
        }
        if (input.size() + *got > k_max_event_bytes) {
            return make_error(read_error_text("is larger than 16 MiB"));
        }
        input.append(buffer.data(), *got);
    }
}

// Writes `answer` to standard output. A stop request while the write is blocked (the client
// does not read the answer) gives back the rows `ids` and ends the process at once, without the
// blocked write; a hard kill leaves them to the lease.
Result<void> write_answer(std::string_view id, const std::filesystem::path& kivery,
                          const std::vector<std::int64_t>& ids, std::string_view answer) {
    struct Watch {
        std::mutex mutex;
        bool finished = false;
    };
    auto watch = std::make_shared<Watch>();
    std::thread watcher([watch, perch_id = std::string(id), kivery, ids] {
        while (!os::wait_for_stop_request(std::chrono::seconds(1))) {
            const std::lock_guard lock(watch->mutex);
            if (watch->finished) {
                return;
            }
        }
        const std::lock_guard lock(watch->mutex);
        if (watch->finished) {
            return;
        }
        const auto back = give_back_taken(perch_id, kivery, ids);
        os::stop_request_done();
        if (!back) {
            std::fprintf(stderr,
                         "kiv: stopped while writing the answer; %zu message(s) could not "
                         "be put back: %s\n",
                         ids.size(), back.error().message.c_str());
        } else {
            std::fprintf(stderr, "kiv: stopped while writing the answer; the messages wait in the "
                                 "spool again\n");
        }
        std::_Exit(1);
    });
    auto written = os::write_standard_output(answer);
    {
        const std::lock_guard lock(watch->mutex);
        watch->finished = true;
    }
    // The watcher may wait for a stop request a while longer; the process ends without it.
    watcher.detach();
    return written;
}

// Hands the oldest waiting messages of perch `id` over in the answer to `event`: whether it
// handed any. A turn end's `run` counts the block before the answer is written.
Result<bool> hand_over_waiting(std::string_view id, const std::filesystem::path& kivery,
                               const std::filesystem::path& perch, const HookEvent& event,
                               std::string_view intro, BlockRun* run) {
    // Opening a spool creates it: with no spool, nothing waits.
    if (!path_exists(perch / k_spool_file)) {
        return false;
    }
    // Most turns end with nothing waiting: a spool known to hold nothing is not opened.
    EmptySpoolCheck empty(kivery, perch);
    if (empty.known_empty()) {
        return false;
    }
    auto rows = peek_pending(id, kivery, k_rows_looked_at);
    if (!rows) {
        return forward_error(rows);
    }
    if (rows->empty()) {
        empty.found_nothing();
        return false;
    }
    std::int64_t waiting = static_cast<std::int64_t>(rows->size());
    if (rows->size() == k_rows_looked_at) {
        auto counted = count_pending(id, kivery);
        if (!counted) {
            return forward_error(counted);
        }
        waiting = std::max(waiting, *counted);
    }
    // A client that has given up on the hook takes no answer.
    if (os::wait_for_stop_request(std::chrono::milliseconds(0))) {
        return false;
    }
    if (run != nullptr) {
        if (auto counted = run->add_block(); !counted) {
            return forward_error(counted);
        }
    }
    // Another reader may take some of these first; what this one takes is then later rows,
    // handed over whole even where they pass the limit, rather than taken back. The rows stay in
    // the spool under this process's mark until the answer is written whole, so that a hard kill
    // (the way some clients end a hook) leaves them waiting.
    auto taken = lease_pending(id, kivery, hook_rows_that_fit(id, *rows, waiting));
    if (!taken) {
        return forward_error(taken);
    }
    if (taken->empty()) {
        return false;
    }
    const std::vector<std::int64_t> ids = taken_ids(*taken);
    const std::int64_t left =
        std::max<std::int64_t>(0, waiting - static_cast<std::int64_t>(taken->size()));
    const std::string answer =
        hook_answer(event, (intro.empty() ? std::string() : std::string(intro) + "\n\n") +
                               hook_text(id, *taken, left));
    const auto written = write_answer(id, kivery, ids, answer);
    if (!written) {
        if (auto put = give_back_taken(id, kivery, ids); !put) {
            return make_error(written.error().message + "; " + std::to_string(ids.size()) +
                              " message(s) could not be put back: " + put.error().message);
        }
        return make_error(written.error().message + "; the messages wait in the spool again");
    }
    if (auto confirmed = confirm_taken(id, kivery, ids); !confirmed) {
        // The exit status tells the client to use none of the answer; the rows stay marked, and
        // wait again once this process has gone.
        return make_error("cannot remove the messages handed over from the spool, so they wait "
                          "again: " +
                          confirmed.error().message);
    }
    return true;
}

// Answers `event` for perch `id`: at a turn end within the client's cap, or at a session start
// or prompt, with what waits; past the cap with nothing, so that the turn ends.
Result<void> answer_event(std::string_view id, const std::filesystem::path& kivery,
                          const std::filesystem::path& perch, const HookEvent& event,
                          std::string_view intro) {
    auto run = BlockRun::load(perch, event.session, event.after_block);
    if (!run) {
        return forward_error(run);
    }
    const bool turn_end = event.form == HookForm::Block || event.form == HookForm::Deny;
    if (!turn_end) {
        // A session start or a prompt begins a turn of the user's: no run of blocks goes on.
        if (auto ended = run->end(); !ended) {
            return ended;
        }
    }
    if (event.form == HookForm::Ignored) {
        std::fprintf(stderr,
                     "kiv: nothing handed over: this client ignores the answer to %s hooks; the "
                     "messages wait for the hook at the turn's end\n",
                     event.name.c_str());
        return {};
    }
    if (turn_end) {
        const auto claude_cap = os::get_env(k_claude_cap_variable);
        const std::size_t cap = stop_block_cap(
            event.client, claude_cap ? std::optional<std::string>(*claude_cap) : std::nullopt);
        if (run->count() >= cap) {
            if (auto ended = run->end(); !ended) {
                return ended;
            }
            std::fprintf(stderr,
                         "kiv: nothing handed over: %zu turn ends in a row were blocked, as many "
                         "as this client allows; the messages wait for the next turn end, "
                         "prompt or session start\n",
                         cap);
            return {};
        }
    }
    auto handed = hand_over_waiting(id, kivery, perch, event, intro, turn_end ? &*run : nullptr);
    if (!handed) {
        return forward_error(handed);
    }
    // A session's start is told who it is even when nothing waits.
    if (!*handed && !intro.empty() && event.form == HookForm::Context) {
        return os::write_standard_output(hook_answer(event, std::string(intro)));
    }
    if (turn_end && !*handed) {
        // Nothing blocks this turn end: the turn ends, and the run with it.
        return run->end();
    }
    return {};
}

// Hands the waiting messages of perch `id` over in the answer to the event on standard input.
Result<void> hand_over(std::optional<std::string_view> named) {
    if (named && !is_valid_perch_id(*named)) {
        return invalid_perch_id(*named);
    }
    auto input = read_event_input();
    if (!input) {
        return forward_error(input);
    }
    auto event = read_hook_event(*input);
    if (!event) {
        return forward_error(event);
    }
    // Without an ID, the session's own perch, made at its first hook; its start is told who
    // it is.
    agent::HookPerch own;
    if (!named) {
        auto found = agent::hook_perch(*input, event->name == "SessionStart" ||
                                                   event->name == "sessionStart");
        if (!found) {
            return forward_error(found);
        }
        own = std::move(*found);
    }
    const std::string_view id = named ? *named : std::string_view(own.id);
    const auto kivery = kivery_dir();
    const auto perch = kivery / os::path_from_utf8(id);
    // A hook that names a perch nobody uses is a mistake to show, not a perch to create.
    if (!kiv::is_directory(perch)) {
        return make_error("no perch " + json_text(id) + ": kiv listen or kiv mcp creates it");
    }
    return answer_event(id, kivery, perch, *event, own.intro);
}

// The kind of `event` (a JSON object) from its name, or for GitHub Copilot CLI's camelCase
// events from their fields.
Result<HookEvent> event_kind(const nlohmann::json& event);

// A member's text under either of two spellings; empty when neither is a string.
std::string text_member(const nlohmann::json& event, const char* name, const char* other) {
    for (const char* key : {name, other}) {
        if (const auto found = event.find(key); found != event.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return {};
}

std::optional<bool> bool_member(const nlohmann::json& event, const char* name, const char* other) {
    for (const char* key : {name, other}) {
        if (const auto found = event.find(key); found != event.end() && found->is_boolean()) {
            return found->get<bool>();
        }
    }
    return std::nullopt;
}

} // namespace

Result<HookEvent> read_hook_event(std::string_view input) {
    if (input.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return make_error(read_error_text("is empty"));
    }
    auto parsed = parse_json_within_depth(input, k_max_event_depth);
    if (!parsed && parsed.error().message.starts_with("arrays")) {
        return make_error(read_error_text("has " + parsed.error().message));
    }
    if (!parsed || !parsed->is_object()) {
        return make_error(read_error_text("is not a JSON object"));
    }
    auto named = event_kind(*parsed);
    if (!named) {
        return forward_error(named);
    }
    named->session = text_member(*parsed, "session_id", "sessionId");
    if (const auto active = bool_member(*parsed, "stop_hook_active", "stopHookActive")) {
        named->after_block = *active;
    }
    return named;
}

namespace {

Result<HookEvent> event_kind(const nlohmann::json& event) {
    const std::string supported =
        "kiv hook answers Stop, agentStop and AfterAgent at a turn's end, and SessionStart, "
        "UserPromptSubmit and BeforeAgent";
    if (const auto name = event.find("hook_event_name"); name != event.end()) {
        if (!name->is_string()) {
            return make_error("the event's hook_event_name is not a string");
        }
        std::string named = name->get<std::string>();
        if (named == "Stop") {
            // Codex names the turn; GitHub Copilot CLI's PascalCase form gives the reason.
            const HookClient client = event.contains("turn_id")       ? HookClient::Codex
                                      : event.contains("stop_reason") ? HookClient::CopilotCli
                                                                      : HookClient::ClaudeCode;
            return HookEvent{.name = std::move(named), .form = HookForm::Block, .client = client};
        }
        if (named == "AfterAgent") {
            return HookEvent{
                .name = std::move(named), .form = HookForm::Deny, .client = HookClient::GeminiCli};
        }
        if (named == "SessionStart" || named == "UserPromptSubmit" || named == "BeforeAgent") {
            // GitHub Copilot CLI sends these two without a transcript_path, and ignores what
            // its hook prints: a message handed over there would be lost.
            const bool read = event.contains("transcript_path");
            return HookEvent{.name = std::move(named),
                             .form = read ? HookForm::Context : HookForm::Ignored,
                             .client = read ? HookClient::ClaudeCode : HookClient::CopilotCli};
        }
        return make_error("kiv hook does not answer the event " + json_text(named) + "; " +
                          supported);
    }
    // GitHub Copilot CLI's events as configured in camelCase carry no name.
    if (event.contains("stopReason")) {
        if (event.contains("agentName")) {
            return make_error("kiv hook does not answer a subagent's stop; " + supported);
        }
        return HookEvent{
            .name = "agentStop", .form = HookForm::Block, .client = HookClient::CopilotCli};
    }
    if (event.contains("source")) {
        return HookEvent{
            .name = "sessionStart", .form = HookForm::Ignored, .client = HookClient::CopilotCli};
    }
    if (event.contains("prompt")) {
        return HookEvent{.name = "userPromptSubmitted",
                         .form = HookForm::Ignored,
                         .client = HookClient::CopilotCli};
    }
    return make_error("the event has no hook_event_name and is not one kiv hook knows; " +
                      supported);
}

} // namespace

std::size_t hook_rows_that_fit(std::string_view id, std::span<const SpoolMessage> rows,
                               std::int64_t waiting) {
    std::size_t messages_units = 0;
    for (std::size_t count = 1; count <= rows.size(); ++count) {
        messages_units += utf16_units(text_message(rows[count - 1]));
        const std::size_t units =
            utf16_units(text_head(count, id)) + messages_units +
            utf16_units(text_tail(id, waiting - static_cast<std::int64_t>(count)));
        if (units > k_hook_text_limit) {
            return std::max<std::size_t>(1, count - 1);
        }
    }
    return rows.size();
}

std::string hook_text(std::string_view id, std::span<const SpoolMessage> rows, std::int64_t left) {
    std::string text = text_head(rows.size(), id);
    for (const SpoolMessage& row : rows) {
        text += text_message(row);
    }
    return text + text_tail(id, left);
}

std::string hook_answer(const HookEvent& event, std::string_view text) {
    std::string answer;
    switch (event.form) {
    case HookForm::Block:
    case HookForm::Deny:
        answer = event.form == HookForm::Block ? R"({"decision":"block","reason":)"
                                               : R"({"decision":"deny","reason":)";
        append_json_string(answer, text);
        answer += "}\n";
        break;
    case HookForm::Context:
        answer = R"({"hookSpecificOutput":{"hookEventName":)";
        append_json_string(answer, event.name);
        answer += R"(,"additionalContext":)";
        append_json_string(answer, text);
        answer += "}}\n";
        break;
    case HookForm::Ignored:
        break;
    }
    return answer;
}

int hook_command(std::optional<std::string_view> id) {
    if (auto caught = os::catch_stop_requests(); !caught) {
        std::fprintf(stderr, "kiv: %s\n", caught.error().message.c_str());
        return 1;
    }
    auto handed = hand_over(id);
    os::stop_request_done();
    if (!handed) {
        std::fprintf(stderr, "kiv: %s\n", handed.error().message.c_str());
        return 1;
    }
    return 0;
}

} // namespace kiv
