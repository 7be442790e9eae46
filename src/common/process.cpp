#include "common/process.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "platform/file_owner.hpp"
#include "platform/process_stamp.hpp"

#include <chrono>
#include <utility>

namespace kiv {
namespace {

// The pids' half of the online test.
bool recorded_process_lives(const std::optional<InfoJson>& info) {
    // Without a numeric pid the ready marker alone settles it.
    const auto pid = pid_of(info);
    if (!pid || is_process_alive(*pid)) {
        return true;
    }
    const auto parent = parent_pid_of(info);
    return parent && is_process_alive(*parent);
}

} // namespace

RecordedAgent judge_recorded_agent(const std::filesystem::path& perch_dir) {
    using Verdict = RecordedAgent::Verdict;
    // The owner and the time come with the text, through the one handle it is read by.
    auto read = os::read_owned_text(perch_dir / k_info_file);
    if (!read) {
        return {Verdict::NotAgent, std::nullopt, std::move(read.error().message)};
    }
    if (!*read) {
        return {};
    }
    const os::OwnedText& record = **read;
    const auto info = parse_info(record.text);
    const auto pid = pid_of(info);
    if (!pid) {
        return {};
    }
    // Another user's record names no process of ours to end, whatever it holds.
    if (!record.ours) {
        if (!is_process_alive(*pid)) {
            return {Verdict::NoProcess, pid, {}};
        }
        return {Verdict::NotAgent, pid,
                "its record is not this user's: info.json belongs to " + record.owner};
    }
    const os::ProcessStart now = os::process_start(*pid);
    if (now.state == os::ProcessStart::State::Gone) {
        return {Verdict::NoProcess, pid, {}};
    }
    if (info->pid_start) {
        if (now.stamp == info->pid_start) {
            return {Verdict::Agent, pid, {}};
        }
        return {Verdict::NotAgent, pid,
                now.stamp ? "it is not the process its record was written for, only one that "
                            "has its ID now"
                          : "its start cannot be read, so it cannot be told from a later process "
                            "with its ID"};
    }
    // A record without the fingerprint (an older kiv's, another program's) is judged by the
    // clocks. Room for their grain: a file system's time may be coarse (2 s on FAT), a
    // process's start is told to a clock tick, and the system clock may have been set since.
    constexpr auto k_slack = std::chrono::seconds(2);
    const auto started = os::process_start_time(*pid);
    if (!started) {
        return {Verdict::NotAgent, pid,
                "its start cannot be read, so it cannot be told from a later process with its ID"};
    }
    if (*started > record.written + k_slack) {
        return {Verdict::NotAgent, pid,
                "it started after its record was written, so it only has the recorded ID"};
    }
    return {Verdict::Agent, pid, {}};
}

std::optional<std::uint32_t> recorded_agent(const std::filesystem::path& perch_dir) {
    const RecordedAgent judged = judge_recorded_agent(perch_dir);
    if (judged.verdict != RecordedAgent::Verdict::Agent) {
        return std::nullopt;
    }
    return judged.pid;
}

bool is_perch_online(const std::filesystem::path& perch_dir) {
    // The record is read only for a ready perch.
    return path_exists(perch_dir / k_ready_marker) && recorded_process_lives(read_info(perch_dir));
}

bool is_perch_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info) {
    return path_exists(perch_dir / k_ready_marker) && recorded_process_lives(info);
}

} // namespace kiv
