#include "common/process.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"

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

bool is_perch_online(const std::filesystem::path& perch_dir) {
    // The record is read only for a ready perch.
    return path_exists(perch_dir / k_ready_marker) && recorded_process_lives(read_info(perch_dir));
}

bool is_perch_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info) {
    return path_exists(perch_dir / k_ready_marker) && recorded_process_lives(info);
}

} // namespace kiv
