#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

// The connections that ended, sorted by what they carried.
struct FrameTally {
    std::vector<std::string> payloads; // each whole frame's payload, in the order they ended
    std::size_t empty = 0;             // connections that sent nothing (probes)
    std::size_t broken = 0;            // connections that ended inside a frame
};

// The agent's side of delivery, for the tests and the benchmarks: a TCP listener on a loopback
// address and an ephemeral port, served on a thread of its own. It keeps the bytes of every
// connection it accepts until that connection's end of stream.
class LoopbackListener {
public:
    // What it does with each connection.
    enum class Mode : std::uint8_t {
        record,           // read each connection to its end, then close it
        keep_open,        // read each connection to its end and keep it open
        reset_after_read, // read each connection to its end, then reset it (abortive close)
        close_at_once,    // close each connection as soon as it is accepted, reading nothing;
                          // its receive buffer is small
        never_read,       // keep each connection open and read nothing (a stuck agent); the
                          // connection ends when it is accepted; its receive buffer is small
        never_accept,     // accept nothing: connections wait in the backlog (an agent that
                          // stops before it accepts)
        // The modes of a listener that reads one frame by its length prefix, without waiting
        // for the sender's end of stream, and then:
        ack_after_frame,   // answers with the acknowledgement and closes, as kiv's listener does
        close_after_frame, // closes without a word
        reset_after_frame, // resets the connection
        hold_after_frame,  // keeps the connection open and says nothing
    };

    struct Options {
        Mode mode = Mode::record;
        asio::ip::address address = asio::ip::address_v4::loopback();
        // How many completed connections may wait to be accepted; the system's most unless told.
        int backlog = asio::socket_base::max_listen_connections;
        // False: keep nothing of the connections (a benchmark makes millions of them).
        bool keep_record = true;
        // The port to listen on; 0: the system chooses.
        std::uint16_t port = 0;
    };

    // Listen on 127.0.0.1 or as told; throw std::system_error when they cannot.
    LoopbackListener();
    explicit LoopbackListener(Options options);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:port" or "[::1]:port", as an agent registers it.
    std::string address() const;

    // The bytes of each connection that has ended, in the order they ended; waits until there
    // are `count` of them or `limit` has passed, whichever is first.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit);

    // When each connection that has ended did so (after this side closed or reset it, where
    // the mode does), in the same order.
    std::vector<std::chrono::steady_clock::time_point> ended_at();

    // The connections that have ended so far, as frames.
    FrameTally tally();

    // Closes the listening socket, as an agent that stops its listener does: connections still
    // waiting in the backlog are reset with their frames unread; those accepted are served on.
    void pause();
    // Listens again on the same port; false when the port could not be bound.
    bool resume();

    // Waits up to `limit` for a connection that the system has completed and nobody accepted
    // (Mode::never_accept); true when there is one. Not while pause() or resume() runs.
    bool wait_for_pending(std::chrono::milliseconds limit);

private:
    struct Connection;
    bool listen(std::error_code& ec);
    void accept_next(std::uint64_t generation);
    void read_next(std::shared_ptr<Connection> connection);
    void read_to_end(const std::shared_ptr<Connection>& connection);
    bool reads_one_frame() const;
    static bool holds_a_frame(const std::string& bytes);
    void after_frame(const std::shared_ptr<Connection>& connection);
    void finished(std::string bytes);
    // Runs `task` on the serving thread, which alone touches the sockets, and waits for it.
    bool on_serving_thread(const std::function<bool()>& task);

    Options m_options;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::string m_address;
    std::uint64_t m_generation = 0; // counts the listening sockets; the serving thread's alone
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_connections;
    std::vector<std::chrono::steady_clock::time_point> m_ended_at;
    std::vector<std::shared_ptr<Connection>> m_held; // kept open; the serving thread's alone
    std::thread m_thread;
};

// The frame's payload split as kiv::split_payload splits it, into texts of its own.
struct Payload {
    std::string sender;
    std::string body;
};
std::optional<Payload> split_payload(const std::string& payload);

// A loopback port where nothing listens: bound once, then closed again.
std::uint16_t unused_loopback_port();

} // namespace kiv::test
