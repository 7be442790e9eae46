#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kiv::test {

// How a background child ended, with everything it wrote.
struct Finished {
    bool timed_out = false; // still running at the limit, so it was killed
    bool killed = false;    // ended by kill() (POSIX: SIGKILL; Windows: TerminateProcess)
    int exit_code = -1;     // the exit status; -1 when a signal ended it
    int signal = 0;         // POSIX: the signal that ended it, or 0
    std::string out;
    std::string err;
};

// A child process started with this process's environment, its standard output and error
// captured, that a test waits for or kills at a moment of its choosing. Only the child itself
// is ever ended, by its own ID or handle; the destructor kills and reaps a child still
// running, so no test leaves one behind. The child inherits no handle but its standard
// streams, so that it never holds a test's sockets or another child's pipes open.
class BackgroundProcess {
public:
    static Result<BackgroundProcess> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments);

    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&&) = delete;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    std::uint32_t pid() const;

    // Waits up to `limit` for the child to end; a child still running then is killed.
    Finished wait(std::chrono::milliseconds limit);

    // Kills the child now, reaps it and returns what it wrote.
    Finished kill();

    struct Child; // the running child, as each platform holds it

private:
    explicit BackgroundProcess(std::unique_ptr<Child> child);

    std::unique_ptr<Child> m_child; // empty once reaped or moved from
};

} // namespace kiv::test
