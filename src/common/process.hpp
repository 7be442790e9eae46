#pragma once

#include <cstdint>
#include <filesystem>

namespace kiv {

// A snapshot: the process may end, or its ID be reused, right after the answer.
bool is_process_alive(std::uint32_t pid);

// Ends the process by ID alone, without waiting; never reports failure.
void terminate_process(std::uint32_t pid);

// Online when `ready` exists and the recorded pid (or, when it is gone, the parent pid)
// lives; a ready perch without a numeric pid is online.
bool is_perch_online(const std::filesystem::path& perch_dir);

} // namespace kiv
