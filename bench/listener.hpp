#pragma once

#include "support/listener.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace kiv::bench {

// The tests' loopback listener as a benchmark holds it: it reads each connection to its end,
// keeps nothing of it, and one that cannot listen says so through ok() rather than an exception,
// so that the benchmark skips with an error.
class LoopbackListener {
public:
    explicit LoopbackListener(
        test::LoopbackListener::Mode mode = test::LoopbackListener::Mode::record) {
        try {
            m_listener = std::make_unique<test::LoopbackListener>(
                test::LoopbackListener::Options{.mode = mode, .keep_record = false});
        } catch (const std::system_error&) {
            m_listener.reset();
        }
    }

    bool ok() const { return m_listener != nullptr; }
    std::uint16_t port() const { return m_listener->port(); }
    std::string address() const { return m_listener->address(); }

private:
    std::unique_ptr<test::LoopbackListener> m_listener;
};

} // namespace kiv::bench
