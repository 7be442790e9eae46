#pragma once

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::test {

// How a background child ended, with everything it wrote.
struct Finished {
    bool timed_out = false; // still running at the limit, so it was killed
    int exit_code = -1;     // the exit status; -1 when a signal ended it
    int signal = 0;         // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// A child process started with this process's environment, its standard output and error
// captured, that a test waits for or kills at a moment of its choosing. Only the child's own
// ID is ever signalled; the destructor kills and reaps a child still running, so no test
// leaves one behind. POSIX only: elsewhere `start` fails and the tests skip.
class BackgroundProcess {
public:
    static bool supported();

    static Result<BackgroundProcess> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments);

    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&&) = delete;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    std::uint32_t pid() const { return m_pid; }

    // Waits up to `limit` for the child to end; a child still running then is killed.
    Finished wait(std::chrono::milliseconds limit);

    // Kills the child with SIGKILL now (by its ID), reaps it and returns what it wrote.
    Finished kill();

private:
    BackgroundProcess(std::uint32_t pid, int out_fd, int err_fd)
        : m_pid(pid), m_out_fd(out_fd), m_err_fd(err_fd) {}
    bool drain(int timeout_ms);
    Finished reap(bool timed_out);

    std::uint32_t m_pid = 0; // 0 once reaped
    int m_out_fd = -1;
    int m_err_fd = -1;
    std::string m_out;
    std::string m_err;
};

} // namespace kiv::test
