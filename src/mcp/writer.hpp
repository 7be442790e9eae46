// The one writer of a server's output: whole lines, one at a time, each one settled as written
// whole or not.

#pragma once

#include "base/error.hpp"
#include "mcp/tools.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kiv::mcp {

// Writes all of `bytes` or fails; it may block for as long as the reader does not read.
using WriteBytes = std::function<Result<void>(std::string_view bytes)>;

// A thread of its own writes the lines in the order they are put. Each line is in one state:
// waiting, being written, then written (its settle told true) or not (told false: its write
// failed, an earlier one failed, or `finish` gave up on it). After the first failed write
// nothing more is written.
class LineWriter {
public:
    // `on_failure` hears the first failed write, once, on the writer's thread.
    LineWriter(WriteBytes write, std::function<void(const Error&)> on_failure);
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    // Finishes with no grace, if `finish` was not called.
    ~LineWriter();

    // Queues `line`; a line feed is added. `settle` (it may be empty) is told once, on any
    // thread. False when the line is refused, because a write failed or the writer is finishing:
    // `settle` has been told false then.
    bool put(std::string line, Settle settle = {});
    // The same for the reply to a request, which `withdraw` may take back by its id key.
    bool put(std::string line, Settle settle, std::string key);

    // The client cancelled the request with this id key, and ignores a reply that reaches it
    // afterwards: its lines still waiting are dropped, and one being written is told false
    // whatever becomes of its write, so that what it took goes back. A line written whole
    // already stays delivered.
    void withdraw(const std::string& key);

    // Waits while `most` lines or more are waiting, until a write fails or the writer finishes.
    void wait_for_room(std::size_t most) const;

    // Takes no more lines, and writes those waiting for as long as the output takes each one
    // within `grace` of the one before; on a stall every line not written whole is told false at
    // once. A write still under way is left to its thread, which ends when it returns. Answers
    // whether the writer's thread ended; false when it is stuck in a write, so that the process
    // should end without it. Later calls answer the same.
    bool finish(std::chrono::milliseconds grace);

    struct State;

private:
    std::shared_ptr<State> m_state; // shared with the thread, which may outlive this object
    std::thread m_thread;
    bool m_finished = false;
    bool m_clean = true;
};

} // namespace kiv::mcp
