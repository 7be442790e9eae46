#include "support/listener.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <memory>

namespace kiv::test {

LoopbackListener::LoopbackListener(Mode mode, const asio::ip::address& address)
    : m_mode(mode), m_acceptor(m_io) {
    const asio::ip::tcp::endpoint endpoint(address, 0);
    m_acceptor.open(endpoint.protocol());
    if (mode == Mode::close_at_once) {
        // Accepted connections inherit it: a sender soon has to wait for a reader that is gone.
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

void LoopbackListener::accept_next() {
    m_acceptor.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec) {
            return;
        }
        if (m_mode == Mode::close_at_once) {
            std::error_code ignored;
            socket.close(ignored);
            finished({});
        } else {
            read_next(std::make_shared<asio::ip::tcp::socket>(std::move(socket)),
                      std::make_shared<std::string>());
        }
        accept_next();
    });
}

void LoopbackListener::read_next(std::shared_ptr<asio::ip::tcp::socket> socket,
                                 std::shared_ptr<std::string> bytes) {
    auto chunk = std::make_shared<std::array<char, 64 * 1024>>();
    socket->async_read_some(asio::buffer(*chunk),
                            [this, socket, bytes, chunk](const std::error_code& ec, std::size_t n) {
                                bytes->append(chunk->data(), n);
                                if (ec) {
                                    // End of stream, or the peer reset: either way the connection
                                    // is over.
                                    finished(std::move(*bytes));
                                    return;
                                }
                                read_next(socket, bytes);
                            });
}

void LoopbackListener::finished(std::string bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_connections.push_back(std::move(bytes));
    }
    m_changed.notify_all();
}

} // namespace kiv::test
