#pragma once

#include "base/error.hpp"

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace kiv {

struct FrameServerLimits {
    // A length prefix above this is refused before any of the payload is read.
    std::uint32_t max_bytes = 16 * 1024 * 1024;
    // A connection that brings no byte for this long is closed.
    std::chrono::milliseconds idle_limit = std::chrono::seconds(10);
    // Connections beyond this many at once are reset at once, so their senders queue.
    std::size_t max_connections = 64;
};

// Called on the server's thread with each frame that arrived whole and well formed. An error
// (the frame could not be put out) resets the connection, so that a sender that waits for the
// close learns the frame was not taken.
using OnFrame = std::function<Result<void>(std::string_view sender, std::string_view body)>;
// Called on the server's thread with one line of text for each connection refused or cut.
using OnProblem = std::function<void(std::string_view line)>;

// Receives frames on one listening TCP socket, on a thread of its own. Every connection is
// hostile input: bounded in size and in time without progress, checked to be UTF-8 and to be a
// payload frame_message could build, and closed at once when it is not; no connection can
// hold up another.
class FrameServer {
public:
    static Result<std::unique_ptr<FrameServer>> start(const asio::ip::tcp::endpoint& where,
                                                      const FrameServerLimits& limits,
                                                      OnFrame on_frame, OnProblem on_problem);

    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;
    ~FrameServer();

    // The address it listens on, with the port the system chose.
    asio::ip::tcp::endpoint local_endpoint() const { return m_endpoint; }

    // Stops listening, resets every connection still open and joins the thread.
    void stop();

    struct State; // the part shared with the thread's handlers

private:
    FrameServer() = default;
    std::shared_ptr<State> m_state;
    asio::ip::tcp::endpoint m_endpoint;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace kiv
