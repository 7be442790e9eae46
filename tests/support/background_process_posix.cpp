// The POSIX background process; the Windows one is in background_process_win.cpp.
#ifndef _WIN32

#include "support/background_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kiv::test {

struct BackgroundProcess::Child {
    pid_t pid = 0;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;

    ~Child() {
        for (int fd : {out_fd, err_fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Reads what is there; true while a pipe is still open.
    bool drain(int timeout_ms) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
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
        read_from(out_fd, out);
        read_from(err_fd, err);
        return out_fd >= 0 || err_fd >= 0;
    }

    // The child is gone: only it held the pipes' other ends, so they reach their end at once.
    Finished reap(int status) {
        for (int round = 0; round < 1000 && drain(0); ++round) {
        }
        Finished result;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.killed = result.signal == SIGKILL;
        result.out = std::move(out);
        result.err = std::move(err);
        return result;
    }
};

BackgroundProcess::BackgroundProcess(std::unique_ptr<Child> child) : m_child(std::move(child)) {}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : m_child(std::move(other.m_child)) {}

BackgroundProcess::~BackgroundProcess() {
    if (m_child) {
        kill();
    }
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
    // Sockets and files this process opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->out_fd = out[0];
    child->err_fd = err[0];
    return BackgroundProcess(std::move(child));
}

std::uint32_t BackgroundProcess::pid() const {
    return m_child ? static_cast<std::uint32_t>(m_child->pid) : 0;
}

Finished BackgroundProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_child) {
        int status = 0;
        if (::waitpid(m_child->pid, &status, WNOHANG) == m_child->pid) {
            Finished result = m_child->reap(status);
            m_child.reset();
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Finished result = kill();
            result.timed_out = true;
            return result;
        }
        m_child->drain(2);
    }
    return {};
}

Finished BackgroundProcess::kill() {
    if (!m_child) {
        return {};
    }
    ::kill(m_child->pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    Finished result = m_child->reap(status);
    m_child.reset();
    return result;
}

} // namespace kiv::test

#endif
