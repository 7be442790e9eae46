// What the system tells of another process: who started it, what it runs, when it started.
// Sessions of agent CLIs are told apart by these when no session id reaches a process.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::os {

struct ProcessFacts {
    std::uint32_t parent = 0; // 0: none known
    std::string name;         // the executable's file name, as the system gives it
    std::uint64_t start = 0;  // in the system's own unit: together with the ID it names one
                              // process, whatever process gets the ID later
};

// Nothing when the process has gone or the system does not tell.
std::optional<ProcessFacts> process_facts(std::uint32_t pid);

} // namespace kiv::os
