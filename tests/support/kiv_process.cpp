#include "support/kiv_process.hpp"

#include "common/files.hpp"

#include <utility>

namespace kiv::test {

KivProcess::KivProcess(KivProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)), m_handle(std::exchange(other.m_handle, nullptr)),
      m_running(std::exchange(other.m_running, false)), m_exit(other.m_exit),
      m_out(std::move(other.m_out)), m_err(std::move(other.m_err)) {}

std::string KivProcess::out() const {
    return read_file(m_out).value_or("");
}

std::string KivProcess::err() const {
    return read_file(m_err).value_or("");
}

} // namespace kiv::test
