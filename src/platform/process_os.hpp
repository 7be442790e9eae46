#pragma once

#include <cstdint>

namespace kiv::os {

// True when a process with this ID exists and may be queried.
bool process_exists(std::uint32_t pid);

// Ends the process with this ID (exit code 1 where the platform has one); never reports.
void process_terminate(std::uint32_t pid);

// The calling process's ID.
std::uint32_t current_process_id();

} // namespace kiv::os
