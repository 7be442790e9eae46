#include "support/listener.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#endif

namespace kiv::test {
namespace {

template <class NativeHandle>
void keep_handle_from_children(NativeHandle handle) {
#ifdef _WIN32
    const auto socket = static_cast<SOCKET>(handle);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
#else
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
#endif
}

} // namespace

void keep_from_children(asio::ip::tcp::acceptor& acceptor) {
    keep_handle_from_children(acceptor.native_handle());
}

void keep_from_children(asio::ip::tcp::socket& socket) {
    keep_handle_from_children(socket.native_handle());
}

// The system's own wait: asio's asynchronous wait on a listening socket never ends under Wine.
bool wait_for_connection(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds limit) {
#ifdef _WIN32
    WSAPOLLFD entry{static_cast<SOCKET>(acceptor.native_handle()), POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, static_cast<INT>(limit.count())) == 1;
#else
    pollfd entry{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
#endif
}

LoopbackListener::LoopbackListener(Mode mode, const asio::ip::address& address)
    : m_mode(mode), m_acceptor(m_io) {
    const asio::ip::tcp::endpoint endpoint(address, 0);
    m_acceptor.open(endpoint.protocol());
    keep_from_children(m_acceptor);
    if (mode == Mode::close_at_once || mode == Mode::never_read) {
        // Accepted connections inherit it: a sender soon has to wait for a reader that is gone
        // or does not read.
        m_acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    // Taken now: once the thread runs, the acceptor is its alone.
    const auto bound = m_acceptor.local_endpoint();
    const auto host = bound.address().to_string();
    const auto port = std::to_string(bound.port());
    m_address = bound.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
    accept_next();
    m_thread = std::thread([this] { m_io.run(); });
}

LoopbackListener::~LoopbackListener() {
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

void LoopbackListener::accept_next() {
    m_acceptor.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec) {
            return;
        }
        keep_from_children(socket);
        if (m_mode == Mode::close_at_once) {
            std::error_code ignored;
            socket.close(ignored);
            finished({});
        } else if (m_mode == Mode::never_read) {
            m_held.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
            finished({});
        } else {
            read_next(std::make_shared<asio::ip::tcp::socket>(std::move(socket)),
                      std::make_shared<std::string>());
        }
        accept_next();
    });
}

void LoopbackListener::read_next(Socket socket, std::shared_ptr<std::string> bytes) {
    auto chunk = std::make_shared<std::array<char, 64 * 1024>>();
    socket->async_read_some(asio::buffer(*chunk),
                            [this, socket, bytes, chunk](const std::error_code& ec, std::size_t n) {
                                bytes->append(chunk->data(), n);
                                if (ec) {
                                    // End of stream, or the peer reset: either way the connection
                                    // is over.
                                    read_to_end(socket, bytes);
                                    return;
                                }
                                read_next(socket, bytes);
                            });
}

void LoopbackListener::read_to_end(Socket socket, std::shared_ptr<std::string> bytes) {
    std::error_code ignored;
    if (m_mode == Mode::keep_open) {
        m_held.push_back(socket);
    } else if (m_mode == Mode::reset_after_read) {
        socket->set_option(asio::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
    } else {
        socket->close(ignored);
    }
    finished(std::move(*bytes));
}

void LoopbackListener::finished(std::string bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_connections.push_back(std::move(bytes));
        m_ended_at.push_back(std::chrono::steady_clock::now());
    }
    m_changed.notify_all();
}

} // namespace kiv::test
