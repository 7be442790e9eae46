#pragma once

// Windows only: the system's TCP tables with their owning processes, read through IPHLPAPI,
// which is loaded the first time a table is read rather than with the program.

#include "base/error.hpp"

#include <cstdint>
#include <vector>

// iphlpapi.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace kiv::os {

// One family's (AF_INET or AF_INET6) table of the class `which`, in 8-byte units so that its
// rows stay aligned; empty when the system returned no table.
Result<std::vector<std::uint64_t>> read_tcp_table(ULONG family, TCP_TABLE_CLASS which);

} // namespace kiv::os
