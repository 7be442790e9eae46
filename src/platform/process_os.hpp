#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::os {

// True when a process with this ID exists and may be queried. A snapshot: the process may end,
// or its ID be reused, right after the answer.
bool is_process_alive(std::uint32_t pid);

// Ends the process with this ID (exit code 1 where the platform has one) without waiting;
// never reports failure.
void terminate_process(std::uint32_t pid);

// Asks the process with this ID to end, without waiting: POSIX sends SIGTERM, which a process
// may handle to end in order; Windows has no such request for a process without a console and
// ends it as terminate_process does. Never reports failure.
void request_process_end(std::uint32_t pid);

// When the process with this ID started, by the system clock; nothing when it cannot be told
// (no such process, or one this user may not query). POSIX: to the kernel's clock tick (10 ms).
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// The calling process's ID.
std::uint32_t current_process_id();

// The ID of the process that started this one while that process still runs; nothing when it
// has gone (POSIX: this process was handed to init; Windows: no running process with that ID
// was started before this one, so the ID is not its parent's any more).
std::optional<std::uint32_t> parent_process_id();

// Whether a process ID names the same process for every process of this user that can read a
// folder of theirs. POSIX: no, a process in a container or sandbox of its own PID namespace
// sees other IDs. Windows: yes, one table of processes per machine.
bool process_ids_are_shared();

} // namespace kiv::os
