#pragma once

#include <cstdint>
#include <optional>

namespace kiv::os {

// What the system says of a process ID now.
struct ProcessStart {
    enum class State : std::uint8_t {
        Running,    // a process with this ID runs; `stamp` tells which one, when readable
        Gone,       // no process has this ID, or it has ended and only waits to be reaped
        Unreadable, // a process may have this ID, but the system does not say more
    };
    State state = State::Gone;
    // A 32-bit fingerprint of the process's start: equal for one process at every reading,
    // and for a later process that reuses the ID only by a 1 in 2^32 chance (POSIX: the boot and
    // the start tick since that boot; Windows: the creation time to 100 ns).
    std::optional<std::uint32_t> stamp;
};

// Looks at the process with this ID now. A snapshot: it may end right after the answer.
ProcessStart process_start(std::uint32_t pid);

} // namespace kiv::os
