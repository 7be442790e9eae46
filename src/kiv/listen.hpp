#pragma once

#include "base/error.hpp"

#include "kiv/message_lines.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct ListenOptions {
    std::uint16_t port = 0; // 0: the system chooses
    std::uint32_t max_bytes = 16 * 1024 * 1024;
};

// Becomes the agent of perch `id` until a stop request (SIGINT, SIGTERM; on Windows also
// Ctrl-Break and closing the console): listens on 127.0.0.1, claims the perch's registry row,
// writes info.json and `ready`, and prints every message, from the network or the spool, as
// one JSON line to `out`. Refused connections are noted on `notes`, one line each. On a stop
// request it removes `ready` and its own registry row and returns success.
//
// Fails, with nothing in the perch changed, for an invalid ID or when the perch already has a
// live listener; fails after cleaning up when `out` can no longer be written.
Result<void> listen(std::string_view id, const ListenOptions& options, LineOutput& out,
                    LineOutput& notes);

// The JSON text of the info.json a listener writes.
std::string listener_info_json(std::string_view id, std::string_view started, std::uint32_t pid,
                               std::string_view session_id,
                               std::optional<std::uint32_t> parent_pid);

// A UTC time as ISO 8601 to the second, "2026-01-02T03:04:05Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

} // namespace kiv
