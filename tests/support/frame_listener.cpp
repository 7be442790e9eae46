#include "support/frame_listener.hpp"

#include "support/listener.hpp"

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace kiv::test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view k_reply_prefix = "__REPLY_TO__:";
// A connection that sends nothing more for this long is given up on.
constexpr auto k_read_limit = 5s;

// Opens the listening socket so that child processes never inherit it: the tests start kiv
// processes while listening, and a child holding a copy would keep the port listening after
// this side closed it, taking connections that nobody ever reads.
void open_uninherited(tcp::acceptor& acceptor, std::error_code& ec) {
#ifdef _WIN32
    acceptor.open(tcp::v4(), ec);
    if (!ec) {
        keep_from_children(acceptor);
    }
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = std::error_code(errno, std::system_category());
        return;
    }
    acceptor.assign(tcp::v4(), fd, ec);
#endif
}

} // namespace

FrameListener::FrameListener() : m_acceptor(m_io) {
    if (!open_acceptor()) {
        throw std::system_error(std::make_error_code(std::errc::address_not_available),
                                "cannot listen on 127.0.0.1");
    }
    m_port = m_acceptor.local_endpoint().port();
    m_listening = true;
    m_thread = std::thread([this] { serve(); });
}

FrameListener::~FrameListener() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::string FrameListener::address() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void FrameListener::pause() {
    std::unique_lock lock(m_mutex);
    m_want_listening = false;
    m_changed.wait_for(lock, 10s, [this] { return !m_listening; });
}

bool FrameListener::resume() {
    std::unique_lock lock(m_mutex);
    m_want_listening = true;
    return m_changed.wait_for(lock, 10s, [this] { return m_listening; });
}

FrameListener::Tally FrameListener::tally() const {
    std::lock_guard lock(m_mutex);
    return m_tally;
}

bool FrameListener::open_acceptor() {
    std::error_code ec;
    // Port 0 the first time: the system picks one, which later openings reuse.
    const tcp::endpoint same_port(asio::ip::address_v4::loopback(), m_port);
    open_uninherited(m_acceptor, ec);
    if (!ec) {
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        m_acceptor.bind(same_port, ec);
    }
    if (!ec) {
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        m_acceptor.non_blocking(true, ec);
    }
    if (ec) {
        m_acceptor.close(ec);
        return false;
    }
    return true;
}

struct FrameListener::Connection {
    tcp::socket socket;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
};

// Polls rather than blocks, so that pause, resume and stop are seen within a millisecond
// and the sockets are only ever touched by this thread.
void FrameListener::serve() {
    std::vector<Connection> open;
    for (;;) {
        bool want = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) {
                break;
            }
            want = m_want_listening;
        }
        if (want != m_listening) {
            std::error_code ec;
            const bool now_listening = want ? open_acceptor() : (m_acceptor.close(ec), false);
            {
                std::lock_guard lock(m_mutex);
                m_listening = now_listening;
            }
            m_changed.notify_all();
        }
        if (m_listening) {
            accept_waiting(open);
        }
        // Each connection ends at its end of stream, an error or its time limit.
        std::erase_if(open, [this](Connection& connection) { return !read_some(connection); });
        std::this_thread::sleep_for(1ms);
    }
    std::error_code ignored;
    m_acceptor.close(ignored);
}

// Takes every connection waiting now, so that none waits behind another's reading.
void FrameListener::accept_waiting(std::vector<Connection>& open) {
    // Each round takes one waiting connection or ends; the backlog is bounded.
    for (int round = 0; round < 4096; ++round) {
        std::error_code ec;
        tcp::socket socket = m_acceptor.accept(ec);
        if (ec) {
            return;
        }
        keep_from_children(socket);
        socket.non_blocking(true, ec);
        open.push_back(
            Connection{std::move(socket), {}, std::chrono::steady_clock::now() + k_read_limit});
    }
}

// Reads what the connection holds now; false once it has ended, after closing it and
// counting what it carried.
bool FrameListener::read_some(Connection& connection) {
    char buffer[8192];
    // Each round takes a non-empty chunk or ends; the deadline bounds a sender that talks on.
    while (std::chrono::steady_clock::now() < connection.deadline) {
        std::error_code ec;
        const std::size_t got = connection.socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            return true;
        }
        if (ec) {
            break; // end of stream, or the sender went away
        }
        connection.bytes.append(buffer, got);
        connection.deadline = std::chrono::steady_clock::now() + k_read_limit;
    }
    std::error_code ignored;
    connection.socket.close(ignored);
    finish(connection.bytes);
    return false;
}

void FrameListener::finish(const std::string& bytes) {
    std::lock_guard lock(m_mutex);
    if (bytes.empty()) {
        ++m_tally.empty;
        return;
    }
    if (bytes.size() >= 4) {
        const auto* prefix = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                     (std::uint32_t{prefix[1]} << 16) |
                                     (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
        if (length == bytes.size() - 4) {
            m_tally.payloads.push_back(bytes.substr(4));
            return;
        }
    }
    ++m_tally.broken;
}

std::optional<Payload> split_payload(const std::string& payload) {
    if (payload.empty() || payload.back() != '\n') {
        return std::nullopt;
    }
    const std::string_view text(payload.data(), payload.size() - 1);
    if (!text.starts_with(k_reply_prefix)) {
        return Payload{"", std::string(text)};
    }
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos) {
        return std::nullopt;
    }
    return Payload{
        std::string(text.substr(k_reply_prefix.size(), line_end - k_reply_prefix.size())),
        std::string(text.substr(line_end + 1))};
}

} // namespace kiv::test
