// Serving a client: its lines read and answered as each answer is ready, replies correlated by
// their ids, long-running calls beside the rest, the client's cancels, and the end.

#pragma once

#include "base/error.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/server.hpp"
#include "mcp/writer.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace kiv::mcp {

// Long-running calls (a `wait`) that may run at once. One more is answered at once with a
// failed result that says so, rather than queued: a queued one would spend its own timeout
// waiting for another's, and the model learns at once that it has waits enough running.
inline constexpr std::size_t k_max_long_calls = 8;

// How long the end gives the output to take a reply being written before it counts the output
// as stalled and settles what is left as not written: the grace kiv listen gives a line.
inline constexpr std::chrono::milliseconds k_write_grace{300};

struct ServeOptions {
    std::size_t max_long_calls = k_max_long_calls;
    // Lines read ahead of their replies, at most: a client that writes and never reads holds up
    // its own reading, not the server's memory.
    std::size_t max_waiting = 64;
    std::chrono::milliseconds write_grace = k_write_grace;
    // Called on the reading thread when the client says `notifications/initialized`, after
    // which a server may send it notifications of its own.
    std::function<void()> on_initialized;
};

// Answers a client's requests. The quick ones (the handshake, ping, errors) are answered on the
// reading thread as they are read; tool calls in turn on a worker thread; long-running ones
// each on a thread of its own, at most `max_long_calls` at once. Every line goes out through
// one LineWriter, as soon as its answer is ready: replies correlate by id, not by order.
//
// The client's `notifications/cancelled` stops the call it names, whether it runs or has not
// started: a long-running call or one not started ends unanswered, as the tool allows.
//
// The end of input means the client is gone: long-running calls are stopped at once, nothing
// new starts, and the calls already read are answered. A failed write means the same, and
// nothing more is answered.
class Serving {
public:
    Serving(const Server& server, WriteBytes write, ServeOptions options = {});
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving(); // finish()

    // Reads and answers `lines` until the end of input, a failed read or a failed write, or
    // until `finish`. Fails with the failed read or write.
    Result<void> read(LineReader& lines);

    // The first failed read or write, if any.
    Result<void> status() const;

    // Whether the client has gone: its input ended or failed, or a write failed.
    bool client_gone() const;

    // Sends the client a notification through the one writer, in its turn among the replies.
    // `settle` (it may be empty) is told once whether the line was written whole. False, with
    // `settle` told false, once the client has gone or serving is finishing.
    bool notify(std::string_view method, Reply params, Settle settle = {});

    // Ends serving: nothing more starts; long-running calls are stopped; calls not started are
    // answered if the input had ended and dropped otherwise (a stop); every running call is let
    // end; then the writer finishes with the grace, and every reply not written whole is settled
    // as not written. Answers whether the writer's thread ended (false: it is stuck in a write
    // and the process should end without it). `read` may go on on its thread, blocked in a
    // read: it answers nothing more. Later calls answer the same.
    bool finish();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Serves `lines` until their end (or a failed read or write), then finishes: for tests and for
// programs whose input always ends.
Result<void> serve(const Server& server, LineReader& lines, WriteBytes write,
                   ServeOptions options = {});

} // namespace kiv::mcp
