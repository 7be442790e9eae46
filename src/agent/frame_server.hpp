#pragma once

#include "base/error.hpp"

#include "common/protocol.hpp"

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kiv {

struct FrameServerLimits {
    // A length prefix above this is refused before any of the payload is read.
    std::uint32_t max_bytes = k_default_max_frame_bytes;
    // A connection that brings no byte for this long is closed.
    std::chrono::milliseconds idle_limit = std::chrono::seconds(10);
    // Connections beyond this many at once are reset at once, so their senders queue.
    std::size_t max_connections = 64;
};

// The answer to one frame, given exactly once from any thread: true once its message is settled
// (put out, or stored where it will be found), which answers the sender with the
// acknowledgement and ends the connection in order; false resets it, so that the sender learns
// the frame was not taken. A Settle that goes away unanswered answers false.
class Settle {
public:
    Settle() = default;
    explicit Settle(std::function<void(bool taken)> answer,
                    std::shared_ptr<const std::atomic<bool>> withdrawn = {})
        : m_answer(std::move(answer)), m_withdrawn(std::move(withdrawn)) {}
    Settle(Settle&& other) noexcept
        : m_answer(std::exchange(other.m_answer, {})),
          m_withdrawn(std::exchange(other.m_withdrawn, {})) {}
    Settle& operator=(Settle&& other) noexcept {
        if (this != &other) {
            (*this)(false);
            m_answer = std::exchange(other.m_answer, {});
            m_withdrawn = std::exchange(other.m_withdrawn, {});
        }
        return *this;
    }
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() { (*this)(false); }

    void operator()(bool taken) {
        if (auto answer = std::exchange(m_answer, {})) {
            answer(taken);
        }
    }

    // True once the sender has given up waiting for the answer (it closed or reset its end): it
    // stores the message itself, so the frame must not be put out or stored any more.
    bool withdrawn() const { return m_withdrawn && m_withdrawn->load(); }

private:
    std::function<void(bool)> m_answer;
    std::shared_ptr<const std::atomic<bool>> m_withdrawn;
};

// Called on the server's thread with each frame that arrived whole and well formed, with the
// message id its head carried (empty for a plain frame). The views last only for the call; until
// `settle` is answered the connection stays open, and ends with a reset should the process die
// meanwhile.
using OnFrame = std::function<void(std::string_view msg_id, std::string_view sender,
                                   std::string_view body, Settle settle)>;
// Called on the server's thread with one line of text for each connection refused or cut.
using OnProblem = std::function<void(std::string_view line)>;
// Called on the server's thread for each new connection before anything is read from it:
// nothing admits it, a text says why it is refused (it is then reset).
using AdmitPeer = std::function<std::optional<std::string>(const asio::ip::tcp::endpoint& local,
                                                           const asio::ip::tcp::endpoint& remote)>;

// Receives frames on one listening TCP socket, on a thread of its own. Every connection is
// hostile input: admitted or reset before it is read, bounded in size and in time without
// progress, checked to be UTF-8 and to be a payload frame_message could build, and reset at
// once when it is not; no connection can hold up another, and only a settled frame ends its
// connection in order.
class FrameServer {
public:
    static Result<std::unique_ptr<FrameServer>> start(const asio::ip::tcp::endpoint& where,
                                                      const FrameServerLimits& limits,
                                                      OnFrame on_frame, OnProblem on_problem,
                                                      AdmitPeer admit = {});

    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;
    ~FrameServer();

    // The address it listens on, with the port the system chose.
    asio::ip::tcp::endpoint local_endpoint() const { return m_endpoint; }

    // Closes the listening socket: later connections are refused, those open go on.
    void stop_accepting();

    // Stops listening, resets every connection whose frame is not settled and joins the thread.
    void stop();

    struct State; // the part shared with the thread's handlers

private:
    FrameServer() = default;
    std::shared_ptr<State> m_state;
    asio::ip::tcp::endpoint m_endpoint;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace kiv
