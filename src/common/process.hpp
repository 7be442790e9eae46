#pragma once

#include "common/types.hpp"
#include "platform/process_os.hpp"

#include <filesystem>
#include <optional>

namespace kiv {

// The platform's own operations, under the names the rest of the core calls them by.
using os::is_process_alive;
using os::terminate_process;

// Online when `ready` exists and the recorded pid (or, when it is gone, the parent pid)
// lives; a ready perch without a numeric pid is online.
bool is_perch_online(const std::filesystem::path& perch_dir);

// The same test on the record the caller has read from `perch_dir` (read_info), for a caller
// that needs the record too and so reads the file once.
bool is_perch_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info);

} // namespace kiv
