// An agent that puts its messages out as JSON lines: what `kiv listen` runs.

#pragma once

#include "agent/lines.hpp"
#include "agent/printer.hpp"
#include "agent/session.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace kiv::agent {

struct ListenOptions {
    SessionOptions session;
    PrinterOptions printer;
    std::optional<std::chrono::milliseconds> timeout; // nothing: no end but a stop
};

enum class ListenEnd : std::uint8_t {
    Stopped,      // a stop request came
    CountReached, // the count of messages was put out
    TimedOut,     // the time ran out first
};

// Waits up to `limit` for a request to stop; true when one has come, now or earlier.
using StopWait = std::function<bool(std::chrono::milliseconds limit)>;

// Becomes the agent of perch `id` and puts out every message, from the spool or the network,
// as one JSON line to `out`, until `stop` answers true, the count is reached or the time runs
// out. Problems with connections and the spool are told to `notes`, one line each. At the end
// the registry row goes first, then whatever was not put out is stored in the spool and the
// perch is left as a stopped agent leaves it.
//
// Fails, with nothing in the perch changed, for an invalid ID or when the perch already has a
// live agent; fails after cleaning up when `out` can no longer be written.
Result<ListenEnd> run_listener(std::string_view id, const ListenOptions& options,
                               std::shared_ptr<LineOutput> out, std::shared_ptr<LineOutput> notes,
                               const StopWait& stop);

} // namespace kiv::agent
