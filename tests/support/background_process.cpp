#include "support/background_process.hpp"

#include <utility>

// Only a POSIX implementation: the tests that need it skip elsewhere.
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kiv::test {

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)), m_out_fd(std::exchange(other.m_out_fd, -1)),
      m_err_fd(std::exchange(other.m_err_fd, -1)), m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)) {}

#ifdef _WIN32

bool BackgroundProcess::supported() {
    return false;
}

Result<BackgroundProcess> BackgroundProcess::start(const std::filesystem::path&,
                                                   const std::vector<std::string>&) {
    return make_error("background processes are not implemented on this platform");
}

BackgroundProcess::~BackgroundProcess() = default;
Finished BackgroundProcess::wait(std::chrono::milliseconds) {
    return {};
}
Finished BackgroundProcess::kill() {
    return {};
}
bool BackgroundProcess::drain(int) {
    return false;
}
Finished BackgroundProcess::reap(bool) {
    return {};
}

#else

bool BackgroundProcess::supported() {
    return true;
}

Result<BackgroundProcess> BackgroundProcess::start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments) {
    // Close-on-exec, so that children started by other threads at the same time never
    // inherit these ends and hold the pipes open.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return make_error("pipe2: " + why);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    const std::string program_text = program.string();
    std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return make_error("posix_spawn(" + program_text + "): " + std::strerror(spawned));
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    return BackgroundProcess(static_cast<std::uint32_t>(pid), out[0], err[0]);
}

BackgroundProcess::~BackgroundProcess() {
    if (m_pid != 0) {
        kill();
    }
    for (int fd : {m_out_fd, m_err_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Reads what is there; true while a pipe is still open.
bool BackgroundProcess::drain(int timeout_ms) {
    pollfd fds[2] = {{m_out_fd, POLLIN, 0}, {m_err_fd, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    const auto read_from = [](int& fd, std::string& into) {
        char buffer[4096];
        // Each read takes a non-empty chunk; a pipe holds a bounded amount.
        for (int round = 0; fd >= 0 && round < 64; ++round) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(fd);
                fd = -1;
            }
            break;
        }
    };
    read_from(m_out_fd, m_out);
    read_from(m_err_fd, m_err);
    return m_out_fd >= 0 || m_err_fd >= 0;
}

Finished BackgroundProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_pid != 0) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
        if (done == static_cast<pid_t>(m_pid)) {
            Finished result = reap(false);
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Finished result = kill();
            result.timed_out = true;
            return result;
        }
        drain(2);
    }
    return {};
}

Finished BackgroundProcess::kill() {
    if (m_pid == 0) {
        return {};
    }
    ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(m_pid), &status, 0) < 0 && errno == EINTR) {
    }
    Finished result = reap(false);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// The child is gone: only it held the pipes' other ends, so they reach their end at once.
Finished BackgroundProcess::reap(bool timed_out) {
    m_pid = 0;
    for (int round = 0; round < 1000 && drain(0); ++round) {
    }
    Finished result;
    result.timed_out = timed_out;
    result.out = std::move(m_out);
    result.err = std::move(m_err);
    return result;
}

#endif

} // namespace kiv::test
