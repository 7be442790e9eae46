#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kiv::bench {

// A loopback listener on a thread of its own: it accepts one connection at a time and reads
// it to the end. It waits in bounded polls so that stopping never hangs.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return m_fd >= 0; }
    std::uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::uint64_t frames() const { return m_frames.load(); }

private:
    void run();

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_frames{0};
    std::thread m_thread;
};

} // namespace kiv::bench
