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
        record,        // read each connection to its end
        close_at_once, // close each connection as soon as it is accepted, reading nothing;
                       // its receive buffer is small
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

private:
    void accept_next();
    void read_next(std::shared_ptr<asio::ip::tcp::socket> socket,
                   std::shared_ptr<std::string> bytes);
    void finished(std::string bytes);

    Mode m_mode;
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::string m_address;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_connections;
    std::thread m_thread;
};

} // namespace kiv::test
