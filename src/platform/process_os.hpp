#pragma once

#include <cstdint>
#include <optional>

namespace kiv::os {

// True when a process with this ID exists and may be queried. A snapshot: the process may end,
// or its ID be reused, right after the answer.
bool is_process_alive(std::uint32_t pid);

// Ends the process with this ID (exit code 1 where the platform has one) without waiting;
// never reports failure.
void terminate_process(std::uint32_t pid);

// The calling process's ID.
std::uint32_t current_process_id();

// The ID of the process that started this one while that process still runs; nothing when it
// has gone (POSIX: this process was handed to init; Windows: no running process with that ID
// was started before this one, so the ID is not its parent's any more).
std::optional<std::uint32_t> parent_process_id();

} // namespace kiv::os
