#include "support/listener.hpp"

#include "common/protocol.hpp"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <future>
#include <string_view>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace kiv::test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// What one read of a connection takes at the most.
constexpr std::size_t k_chunk_size = 64 * 1024;
// How long pause() and resume() wait for the serving thread, which answers at once.
constexpr auto k_serving_thread_limit = 10s;

template <class NativeHandle>
void keep_handle_from_children(NativeHandle handle) {
#ifdef _WIN32
    const auto socket = static_cast<SOCKET>(handle);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
#else
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
#endif
}

// Keeps the socket out of child processes that tests start: a child holding a copy would keep
// a listening socket listening, or a connection open, after this side closed it.
void keep_from_children(tcp::socket& socket) {
    keep_handle_from_children(socket.native_handle());
}

// Opens the listening socket so that no child process started meanwhile inherits it (on POSIX
// in the same call; Windows children inherit only the handles they are given).
void open_uninherited(tcp::acceptor& acceptor, const tcp& protocol, std::error_code& ec) {
#ifdef _WIN32
    acceptor.open(protocol, ec);
    if (!ec) {
        keep_handle_from_children(acceptor.native_handle());
    }
#else
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = std::error_code(errno, std::system_category());
        return;
    }
    acceptor.assign(protocol, fd, ec);
#endif
}

// The bytes after the id head that kiv's senders put before a frame for a listener that takes
// ids; nothing while the head is incomplete.
std::optional<std::string_view> after_id_head(std::string_view bytes) {
    if (!bytes.starts_with(k_id_head_marker)) {
        return bytes;
    }
    auto head = read_id_head(bytes);
    if (!head) {
        return bytes; // no head: the plain frame's own length
    }
    if (!*head) {
        return std::nullopt;
    }
    return bytes.substr((*head)->size);
}

// The connection's bytes as a frame: a big-endian length, then exactly that many bytes.
void add_to_tally(FrameTally& tally, const std::string& all_bytes) {
    const std::string bytes(after_id_head(all_bytes).value_or(all_bytes));
    if (bytes.empty()) {
        ++tally.empty;
        return;
    }
    if (bytes.size() >= 4) {
        const auto* prefix = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                     (std::uint32_t{prefix[1]} << 16) |
                                     (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
        if (length == bytes.size() - 4) {
            tally.payloads.push_back(bytes.substr(4));
            return;
        }
    }
    ++tally.broken;
}

} // namespace

LoopbackListener::LoopbackListener() : LoopbackListener(Options{}) {}

LoopbackListener::LoopbackListener(Options options)
    : m_options(std::move(options)), m_work(asio::make_work_guard(m_io)), m_acceptor(m_io),
      m_port(m_options.port) {
    std::error_code ec;
    if (!listen(ec)) {
        throw std::system_error(ec, "cannot listen on " + m_options.address.to_string());
    }
    // Taken now: once the thread runs, the acceptor is its alone.
    const auto bound = m_acceptor.local_endpoint();
    m_port = bound.port();
    const auto host = bound.address().to_string();
    const auto port = std::to_string(m_port);
    m_address = bound.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
    if (m_options.mode != Mode::never_accept) {
        accept_next(m_generation);
    }
    m_thread = std::thread([this] { m_io.run(); });
}

LoopbackListener::~LoopbackListener() {
    m_work.reset();
    m_io.stop();
    m_thread.join();
}

std::string LoopbackListener::address() const {
    return m_address;
}

std::vector<std::string> LoopbackListener::wait_for(std::size_t count,
                                                    std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_connections.size() >= count; });
    return m_connections;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackListener::ended_at() {
    std::lock_guard lock(m_mutex);
    return m_ended_at;
}

FrameTally LoopbackListener::tally() {
    std::lock_guard lock(m_mutex);
    FrameTally tally;
    for (const std::string& bytes : m_connections) {
        add_to_tally(tally, bytes);
    }
    return tally;
}

void LoopbackListener::pause() {
    on_serving_thread([this] {
        // A connection accepted by now is still served; the next accept is not made.
        ++m_generation;
        std::error_code ignored;
        m_acceptor.close(ignored);
        return true;
    });
}

bool LoopbackListener::resume() {
    return on_serving_thread([this] {
        if (m_acceptor.is_open()) {
            return true;
        }
        std::error_code ec;
        if (!listen(ec)) {
            return false;
        }
        if (m_options.mode != Mode::never_accept) {
            accept_next(m_generation);
        }
        return true;
    });
}

// The system's own wait: asio's asynchronous wait on a listening socket never ends under Wine.
bool LoopbackListener::wait_for_pending(std::chrono::milliseconds limit) {
#ifdef _WIN32
    WSAPOLLFD entry{static_cast<SOCKET>(m_acceptor.native_handle()), POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, static_cast<INT>(limit.count())) == 1;
#else
    pollfd entry{m_acceptor.native_handle(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
#endif
}

// Port 0 the first time: the system picks one, which later openings reuse.
bool LoopbackListener::listen(std::error_code& ec) {
    const tcp::endpoint endpoint(m_options.address, m_port);
    open_uninherited(m_acceptor, endpoint.protocol(), ec);
    // The port is bound again after a pause while its closed connections linger.
    if (!ec) {
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    // Accepted connections inherit it: a sender soon has to wait for a reader that is gone or
    // does not read.
    if (!ec && (m_options.mode == Mode::close_at_once || m_options.mode == Mode::never_read)) {
        m_acceptor.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    }
    if (!ec) {
        m_acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        m_acceptor.listen(m_options.backlog, ec);
    }
    if (ec) {
        std::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    }
    return true;
}

// An accepted connection and what it has carried so far.
struct LoopbackListener::Connection {
    explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    std::string bytes;
    std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(k_chunk_size);
};

void LoopbackListener::accept_next(std::uint64_t generation) {
    m_acceptor.async_accept([this, generation](const std::error_code& ec, tcp::socket socket) {
        if (ec) {
            return; // closed by pause() or the destructor
        }
        keep_from_children(socket);
        auto connection = std::make_shared<Connection>(std::move(socket));
        if (m_options.mode == Mode::close_at_once) {
            std::error_code ignored;
            connection->socket.close(ignored);
            finished({});
        } else if (m_options.mode == Mode::never_read) {
            m_held.push_back(std::move(connection));
            finished({});
        } else {
            read_next(std::move(connection));
        }
        // Only the listening socket of this generation accepts on: one opened by resume()
        // after this accept began has an accept of its own.
        if (generation == m_generation) {
            accept_next(generation);
        }
    });
}

void LoopbackListener::read_next(std::shared_ptr<Connection> connection) {
    auto* const chunk = connection->chunk.get();
    connection->socket.async_read_some(
        asio::buffer(chunk, k_chunk_size),
        [this, connection = std::move(connection)](const std::error_code& ec, std::size_t n) {
            if (m_options.keep_record || reads_one_frame()) {
                connection->bytes.append(connection->chunk.get(), n);
            }
            if (reads_one_frame() && holds_a_frame(connection->bytes)) {
                after_frame(connection);
                return;
            }
            if (ec) {
                // End of stream, or the peer reset: either way the connection is over.
                read_to_end(connection);
                return;
            }
            read_next(connection);
        });
}

bool LoopbackListener::reads_one_frame() const {
    switch (m_options.mode) {
    case Mode::ack_after_frame:
    case Mode::close_after_frame:
    case Mode::reset_after_frame:
    case Mode::hold_after_frame:
        return true;
    default:
        return false;
    }
}

bool LoopbackListener::holds_a_frame(const std::string& all_bytes) {
    const auto bytes = after_id_head(all_bytes);
    return bytes && bytes->size() >= k_length_prefix_size &&
           bytes->size() - k_length_prefix_size >=
               decode_length_prefix(bytes->substr(0, k_length_prefix_size));
}

void LoopbackListener::after_frame(const std::shared_ptr<Connection>& connection) {
    std::error_code ignored;
    switch (m_options.mode) {
    case Mode::ack_after_frame:
        asio::write(connection->socket, asio::buffer(&k_ack, 1), ignored);
        connection->socket.close(ignored);
        break;
    case Mode::reset_after_frame:
        connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        connection->socket.close(ignored);
        break;
    case Mode::hold_after_frame:
        m_held.push_back(connection);
        break;
    default:
        connection->socket.close(ignored);
        break;
    }
    finished(std::move(connection->bytes));
}

void LoopbackListener::read_to_end(const std::shared_ptr<Connection>& connection) {
    std::error_code ignored;
    if (m_options.mode == Mode::keep_open) {
        m_held.push_back(connection);
    } else if (m_options.mode == Mode::reset_after_read) {
        connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        connection->socket.close(ignored);
    } else {
        connection->socket.close(ignored);
    }
    finished(std::move(connection->bytes));
}

void LoopbackListener::finished(std::string bytes) {
    if (!m_options.keep_record) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_connections.push_back(std::move(bytes));
        m_ended_at.push_back(std::chrono::steady_clock::now());
    }
    m_changed.notify_all();
}

bool LoopbackListener::on_serving_thread(const std::function<bool()>& task) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(m_io, [task, done] { done->set_value(task()); });
    return result.wait_for(k_serving_thread_limit) == std::future_status::ready && result.get();
}

std::optional<Payload> split_payload(const std::string& payload) {
    const auto parts = kiv::split_payload(payload);
    if (!parts) {
        return std::nullopt;
    }
    return Payload{std::string(parts->sender), std::string(parts->body)};
}

std::uint16_t unused_loopback_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

} // namespace kiv::test
