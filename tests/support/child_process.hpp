#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::test {

// How a reaped child ended.
struct ChildExit {
    bool killed_by_signal = false; // POSIX: ended by a signal
    int signal = 0;                // POSIX: that signal
    int exit_code = 0;             // the exit status or, on Windows, the exit code
};

// True when the child was ended the way terminate_process ends a process (POSIX: SIGKILL;
// Windows: exit code 1).
bool ended_by_termination(const ChildExit& exit);

// A real, harmless child process (POSIX: `sleep 60`; Windows: `cmd.exe` waiting on a pipe)
// that a test keeps running or ends. The destructor kills and reaps a child still running,
// so no test leaves one behind.
class ChildProcess {
public:
    ChildProcess(); // throws std::runtime_error when the child cannot be started
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return m_pid; }

    // Waits at most `limit` for the child to end and reaps it; nothing when it still runs.
    std::optional<ChildExit> wait(std::chrono::milliseconds limit);

    // Kills the child and reaps it.
    ChildExit kill_and_reap();

private:
    std::uint32_t m_pid = 0;
    void* m_process = nullptr; // Windows: the process handle
    void* m_stdin = nullptr;   // Windows: our end of the child's standard input
    std::optional<ChildExit> m_exit;
};

// The ID of a child process that has ended and been reaped, so no process has it (unless
// the system reuses it, which the tests' short run makes very unlikely).
std::uint32_t dead_pid();

} // namespace kiv::test
