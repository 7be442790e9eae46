// `kiv listen` and `kiv inbox`: the agent side's fronts for a person or a script.

#pragma once

#include "agent/listener.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The status of a listener whose time ran out before its count of messages came.
inline constexpr int k_exit_timed_out = 124;

// `kiv listen ID`: the agent of perch `id` until a stop request (SIGINT, SIGTERM; on Windows
// also Ctrl-Break and closing the console), the count or the timeout; messages to standard
// output, notes to standard error. Answers the process's exit status; an error is printed.
int listen_command(std::string_view id, agent::ListenOptions options);

// `kiv inbox ID`: the waiting spool rows to standard output. Answers the exit status.
int inbox_command(std::string_view id, bool peek, std::optional<std::size_t> limit);

} // namespace kiv
