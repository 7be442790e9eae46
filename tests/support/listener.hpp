#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

// A TCP listener on a loopback address and an ephemeral port, served on a thread of its own.
// It records the bytes of every connection it accepts until that connection's end of stream.
class LoopbackListener {
public:
    enum class Mode {
        record,           // read each connection to its end, then close it
        close_at_once,    // close each connection as soon as it is accepted, reading nothing;
                          // its receive buffer is small
        keep_open,        // read each connection to its end and keep it open
        reset_after_read, // read each connection to its end, then reset it (abortive close)
        never_read,       // keep each connection open and read nothing (a stuck agent); the
                          // connection ends when it is accepted; its receive buffer is small
    };

    // Listens on `address` (127.0.0.1 unless told); throws std::system_error when it cannot.
    explicit LoopbackListener(Mode mode = Mode::record,
                              const asio::ip::address& address = asio::ip::address_v4::loopback());
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // "127.0.0.1:port" or "[::1]:port", as an agent registers it.
    std::string address() const;

    // The bytes of each connection that has ended, in the order they ended; waits until there
    // are `count` of them or `limit` has passed, whichever is first.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit);

    // When each connection that has ended did so (after this side closed or reset it, where
    // the mode does), in the same order.
    std::vector<std::chrono::steady_clock::time_point> ended_at();

private:
    using Socket = std::shared_ptr<asio::ip::tcp::socket>;
    void accept_next();
    void read_next(Socket socket, std::shared_ptr<std::string> bytes);
    void read_to_end(Socket socket, std::shared_ptr<std::string> bytes);
    void finished(std::string bytes);

    Mode m_mode;
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::string m_address;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_connections;
    std::vector<std::chrono::steady_clock::time_point> m_ended_at;
    std::vector<Socket> m_held; // the connections kept open; the serving thread's alone
    std::thread m_thread;
};

// Keeps the socket out of child processes that tests start: a child holding a copy would keep
// a listening socket listening, or a connection open, after this side closed it.
void keep_from_children(asio::ip::tcp::acceptor& acceptor);
void keep_from_children(asio::ip::tcp::socket& socket);

// Waits up to `limit` for a connection that `acceptor` could accept, without accepting it;
// true when there is one.
bool wait_for_connection(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds limit);

} // namespace kiv::test
