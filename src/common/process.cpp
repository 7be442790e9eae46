#include "common/process.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"

#include <chrono>
#include <system_error>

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

std::optional<std::uint32_t> recorded_agent(const std::filesystem::path& perch_dir) {
    // The record's time is taken before the record is read: a record rewritten in between is
    // newer, never older, than the pid it gives.
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(perch_dir / k_info_file, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto pid = read_pid(perch_dir);
    if (!pid) {
        return std::nullopt;
    }
    const auto started = os::process_start_time(*pid);
    if (!started) {
        return std::nullopt;
    }
    // Room for the clocks' grain: a file system's time may be coarse (2 s on FAT), a process's
    // start is told to a clock tick, and the system clock may have been set since.
    constexpr auto k_slack = std::chrono::seconds(2);
    const auto written_at = std::chrono::file_clock::to_sys(written);
    if (*started > written_at + k_slack) {
        return std::nullopt;
    }
    return pid;
}

bool is_perch_online(const std::filesystem::path& perch_dir) {
    // The record is read only for a ready perch.
    return path_exists(perch_dir / k_ready_marker) && recorded_process_lives(read_info(perch_dir));
}

bool is_perch_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info) {
    return path_exists(perch_dir / k_ready_marker) && recorded_process_lives(info);
}

} // namespace kiv
