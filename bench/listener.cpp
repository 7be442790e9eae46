#include "listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::bench {

namespace {

constexpr int k_poll_ms = 100;

// Reads the connection to its end; each poll is bounded and a stop request ends it.
void drain(int fd, const std::atomic<bool>& stop) {
    char buffer[4096];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, k_poll_ms) <= 0) {
            continue;
        }
        if (read(fd, buffer, sizeof buffer) <= 0) {
            return;
        }
    }
}

} // namespace

LoopbackListener::LoopbackListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_fd, SOMAXCONN) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
    m_stop.store(true);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void LoopbackListener::run() {
    while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, k_poll_ms) <= 0) {
            continue;
        }
        const int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        drain(conn, m_stop);
        close(conn);
        m_frames.fetch_add(1);
    }
}

} // namespace kiv::bench
