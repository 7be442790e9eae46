#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

// How a test asks a running kiv to stop in order.
enum class StopRequest : std::uint8_t {
    Interrupt, // POSIX: SIGINT; Windows: Ctrl-C
    Terminate, // POSIX: SIGTERM; Windows: Ctrl-Break
};

// The built kiv, started in the background with this process's environment, its standard
// output and error going to two files that a test reads while it runs (files, not pipes, so
// that the child never waits on a test that is busy elsewhere). On Windows it runs on a hidden
// console of its own, so that console events reach it alone. Only the child's own ID, handle
// or console is ever signalled; the destructor kills and reaps a child still running.
class KivProcess {
public:
    // `output_dir` receives the two files; `name` tells them apart from other children's. With
    // `output_gone`, standard output is instead a pipe that nobody reads any more, so that
    // every write to it fails, as when the program reading a listener's output has ended.
    static Result<KivProcess> start(const std::vector<std::string>& arguments,
                                    const std::filesystem::path& output_dir,
                                    const std::string& name, bool output_gone = false);

    KivProcess(KivProcess&& other) noexcept;
    KivProcess& operator=(KivProcess&&) = delete;
    KivProcess(const KivProcess&) = delete;
    KivProcess& operator=(const KivProcess&) = delete;
    ~KivProcess();

    std::uint32_t pid() const { return m_pid; }

    // What the child has written so far.
    std::string out() const;
    std::string err() const;

    // Asks the child to stop in order; false when the request could not be sent.
    bool request_stop(StopRequest how);

    // Ends the child at once (POSIX: SIGKILL; Windows: TerminateProcess) and reaps it.
    void kill();

    // Waits up to `limit` for the child to end and reaps it: its exit status (-1 when a signal
    // ended it), or nothing while it still runs. A child already reaped answers at once.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    KivProcess() = default;
    void reap(); // Windows: takes the exit code and closes the handle

    std::uint32_t m_pid = 0;
    void* m_handle = nullptr; // Windows: the process handle
    bool m_running = false;
    std::optional<int> m_exit; // once reaped
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

} // namespace kiv::test
