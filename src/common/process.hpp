#pragma once

#include "common/types.hpp"
#include "platform/process_os.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kiv {

// The platform's own operations, under the names the rest of the core calls them by.
using os::is_process_alive;
using os::request_process_end;
using os::terminate_process;

// The process recorded in the perch's info.json while it can still be the perch's agent: one
// that started no later than the record was written. A process that started after it merely
// reuses the recorded ID, and so does one whose start cannot be told: neither is the agent.
// Nothing as well when the record has no numeric pid.
std::optional<std::uint32_t> recorded_agent(const std::filesystem::path& perch_dir);

// Online when `ready` exists and the recorded pid (or, when it is gone, the parent pid)
// lives; a ready perch without a numeric pid is online.
bool is_perch_online(const std::filesystem::path& perch_dir);

// The same test on the record the caller has read from `perch_dir` (read_info), for a caller
// that needs the record too and so reads the file once.
bool is_perch_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info);

} // namespace kiv
