// The POSIX child process; the Windows one is in child_process_win.cpp.
#ifndef _WIN32

#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kiv::test {
namespace {

ChildExit exit_from_status(int status) {
    ChildExit exit;
    if (WIFSIGNALED(status)) {
        exit.killed_by_signal = true;
        exit.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        exit.exit_code = WEXITSTATUS(status);
    }
    return exit;
}

} // namespace

bool ended_by_termination(const ChildExit& exit) {
    return exit.killed_by_signal && exit.signal == SIGKILL;
}

ChildProcess::ChildProcess() {
    // Bounded: should the test process die without reaping it, the child still ends.
    char program[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (rc != 0) {
        throw std::runtime_error(std::string("posix_spawnp(sleep): ") + std::strerror(rc));
    }
    m_pid = static_cast<std::uint32_t>(pid);
}

ChildProcess::~ChildProcess() {
    if (!m_exit) {
        kill_and_reap();
    }
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (m_exit) {
        return m_exit;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
        if (rc == static_cast<pid_t>(m_pid)) {
            m_exit = exit_from_status(status);
            return m_exit;
        }
        if (rc < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ChildExit ChildProcess::kill_and_reap() {
    if (m_exit) {
        return *m_exit;
    }
    ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(m_pid), &status, 0) < 0 && errno == EINTR) {
    }
    m_exit = exit_from_status(status);
    return *m_exit;
}

} // namespace kiv::test

#endif
