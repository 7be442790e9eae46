#include "kiv/stop.hpp"

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "platform/path.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr auto k_kill_pass_pause = std::chrono::milliseconds(500);
// How often a single stop looks whether the agent it asked to end has ended.
constexpr auto k_end_poll = std::chrono::milliseconds(10);

// Removes a file (or link) but never a directory, as the markers and message files are files.
void remove_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || fs::is_directory(status)) {
        return;
    }
    fs::remove(path, ec);
}

// Removes a perch directory with its contents, or only the link when it is one. A plain file
// is no perch: a name such as ".registry" must not delete the kivery's shared files.
void remove_perch_tree(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !(fs::is_directory(status) || fs::is_symlink(status))) {
        return;
    }
    fs::remove_all(path, ec);
}

// The kivery's perches in listing order; a listing that cannot start gives none.
std::vector<PerchEntry> perches_of(const fs::path& kivery) {
    return list_perches(kivery).value_or(std::vector<PerchEntry>{});
}

// The first pass asks each recorded agent to end (POSIX: SIGTERM, so that it can put back what
// it holds), the second forces what is left. Only the process a record of this user was written
// for is ended (common/process: judge_recorded_agent); any other is left running, and a note on
// standard error says so, as the outcome reports the perch stopped all the same.
enum class Pass : std::uint8_t { Ask, Force };

void end_agent(std::uint32_t pid, Pass pass) {
    if (pass == Pass::Ask) {
        request_process_end(pid);
    } else {
        terminate_process(pid);
    }
}

// The notes given so far, so that a perch that both passes judge alike is told of once.
using Noted = std::set<std::tuple<std::string, std::optional<std::uint32_t>, std::string>>;

void note_left_alone(std::string_view id, const RecordedAgent& judged, Noted& noted) {
    if (!noted.emplace(std::string(id), judged.pid, judged.reason).second) {
        return;
    }
    const std::string what = judged.pid ? "left process " + std::to_string(*judged.pid) + " running"
                                        : std::string("ended no process");
    std::fprintf(stderr, "kiv: perch %s: %s: %s\n", quoted_id(id).c_str(), what.c_str(),
                 judged.reason.c_str());
}

// The recorded agent of the perch when there is one to end; a note when a process is left.
std::optional<std::uint32_t> agent_to_end(std::string_view id, const fs::path& perch_directory,
                                          Noted& noted) {
    const RecordedAgent judged = judge_recorded_agent(perch_directory);
    if (judged.verdict == RecordedAgent::Verdict::NotAgent) {
        note_left_alone(id, judged, noted);
    }
    return judged.verdict == RecordedAgent::Verdict::Agent ? judged.pid : std::nullopt;
}

void kill_pass(const fs::path& kivery, Pass pass, Noted& noted) {
    for (const PerchEntry& perch : perches_of(kivery)) {
        if (const auto pid = agent_to_end(perch.id, perch.path, noted)) {
            end_agent(*pid, pass);
        }
    }
}

// Removes the perch's markers and its inbox's "msg" files; ignores every failure.
void clean_perch(const fs::path& perch_directory) {
    for (const char* marker :
         {k_ready_marker, k_poison_marker, k_idle_ready_marker, k_has_messages_marker}) {
        remove_file(perch_directory / marker);
    }

    // The listing is whole before the first removal, which could make a running listing skip
    // or repeat an entry. An inbox that cannot be listed keeps its files.
    const auto inbox = list_directory(perch_directory / k_inbox_folder);
    if (!inbox) {
        return;
    }
    for (const fs::directory_entry& entry : *inbox) {
        if (has_msg_extension(os::path_to_utf8(entry.path().filename()))) {
            remove_file(entry.path());
        }
    }
}

// A working perch, or one whose record cannot be read, goes entirely; any other keeps its
// record, spool and inbox and loses only its markers and message files.
void clear_perch(const fs::path& perch_directory) {
    const auto info = read_info(perch_directory);
    if (!info || info->state == PerchState::Working) {
        remove_perch_tree(perch_directory);
    } else {
        clean_perch(perch_directory);
    }
}

StopOutcome stop_one(std::string_view id) {
    const auto perch_directory = perch_dir(id);
    Noted noted;
    if (const auto pid = agent_to_end(id, perch_directory, noted)) {
        end_agent(*pid, Pass::Ask);
        // Forced only when the request has not ended it by the time all mode forces.
        const auto deadline = std::chrono::steady_clock::now() + k_kill_pass_pause;
        while (is_process_alive(*pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(k_end_poll);
        }
        if (is_process_alive(*pid) && agent_to_end(id, perch_directory, noted) == pid) {
            end_agent(*pid, Pass::Force);
        }
    }
    // Tells the agent it is being stopped; a missing perch directory makes this fail quietly.
    (void)write_file(perch_directory / k_poison_marker, "");
    forget_session(id);
    clear_perch(perch_directory);
    return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all() {
    const auto kivery = kivery_dir();
    // Each pass reads the records afresh, so the second also ends a process recorded after the
    // first (an agent its wrapper started again, say).
    Noted noted;
    kill_pass(kivery, Pass::Ask, noted);
    std::this_thread::sleep_for(k_kill_pass_pause);
    kill_pass(kivery, Pass::Force, noted);

    remove_file(session_cache_path());

    StopOutcome outcome{{}, StopMode::All};
    for (PerchEntry& perch : perches_of(kivery)) {
        clear_perch(perch.path);
        outcome.stopped.push_back(std::move(perch.id));
    }
    return outcome;
}

} // namespace

Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all) {
    if (all) {
        return stop_all();
    }
    if (!id) {
        return make_error("stop requires an ID or --all");
    }
    if (!is_valid_perch_id(*id)) {
        return invalid_perch_id(*id);
    }
    return stop_one(*id);
}

void forget_session(std::string_view id) {
    const auto path = session_cache_path();
    const auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) {
        return;
    }
    (void)write_file(path, without_session_lines(*text, id));
}

std::string without_session_lines(std::string_view text, std::string_view id) {
    std::string suffix = "\t";
    suffix += id;

    std::string kept;
    kept.reserve(text.size());
    while (!text.empty()) {
        std::string_view line;
        if (const auto end = text.find('\n'); end != std::string_view::npos) {
            line = text.substr(0, end);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            text.remove_prefix(end + 1);
        } else {
            // A final line without its line feed keeps a trailing "\r" as its own text.
            line = text;
            text = {};
        }
        if (!line.ends_with(suffix)) {
            kept += line;
            kept += '\n';
        }
    }
    return kept;
}

bool has_msg_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // No dot, or only a leading one (".msg"), means no extension; ".." has none either.
    if (dot == std::string_view::npos || dot == 0 || name == "..") {
        return false;
    }
    return name.substr(dot + 1) == "msg";
}

} // namespace kiv
