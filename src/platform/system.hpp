#pragma once

#include <cstdint>

namespace kiv::os {

// The system this build runs on, for the few behaviours of the programs kiv serves that differ
// by system (an agent CLI that drops what it is sent on one of them).
enum class System : std::uint8_t { Windows, Posix };
System this_system();

} // namespace kiv::os
