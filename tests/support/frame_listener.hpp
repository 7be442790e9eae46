#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

// An agent's listener on 127.0.0.1 that can stop listening (so that connects are refused)
// and listen again on the same port. It accepts every connection at once, reads all of them
// side by side, each to its end with a time limit, closes each at its end and keeps the
// payload of each whole frame. Served on a thread of its own.
class FrameListener {
public:
    FrameListener(); // throws std::system_error when it cannot listen
    ~FrameListener();
    FrameListener(const FrameListener&) = delete;
    FrameListener& operator=(const FrameListener&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string address() const; // "127.0.0.1:port", as an agent registers it

    // Closes the listening socket; the connection being read is still read to the end first.
    // Connections still waiting in the backlog are reset with their frames unread, as when an
    // agent stops its listener.
    void pause();
    // Listens again on the same port; false when the port could not be bound.
    bool resume();

    struct Tally {
        std::vector<std::string> payloads; // each whole frame, in the order received
        std::size_t empty = 0;             // connections that sent nothing (probes)
        std::size_t broken = 0;            // connections that ended inside a frame
    };
    Tally tally() const;

private:
    struct Connection;
    void serve();
    void accept_waiting(std::vector<Connection>& open);
    bool read_some(Connection& connection);
    void finish(const std::string& bytes);
    bool open_acceptor();

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_want_listening = true; // what the callers asked for
    bool m_listening = false;     // what the serving thread has done
    bool m_stop = false;
    Tally m_tally;

    std::thread m_thread;
};

// The frame's payload split into its sender ("" without a reply line) and body, or nothing
// when it is not a payload that frame_message could have built.
struct Payload {
    std::string sender;
    std::string body;
};
std::optional<Payload> split_payload(const std::string& payload);

} // namespace kiv::test
