// The POSIX process runner; the Windows one is in run_process_win.cpp.
#ifndef _WIN32

#include "support/run_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kiv::test {

namespace {

std::string last_error(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// Both ends of a pipe, closed when the object goes away.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int end) {
        if (fds[end] >= 0) {
            ::close(fds[end]);
            fds[end] = -1;
        }
    }
};

// Writes to a pipe whose reader may have gone without letting SIGPIPE end this process: the
// signal is blocked for this thread and a pending one is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EPIPE) {
        const timespec zero{};
        sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (!overrides.contains(name)) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

} // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, std::string_view input,
                                  const std::map<std::string, std::string>& environment,
                                  std::chrono::milliseconds limit) {
    Pipe in;
    Pipe out;
    Pipe err;
    if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0 ||
        ::pipe2(err.fds, O_CLOEXEC) != 0) {
        return make_error(last_error("pipe2"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

    const std::string program_text = program.string();
    std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_entries = child_environment(environment);
    std::vector<char*> envp;
    for (std::string& entry : env_entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return make_error("posix_spawn: " + std::string(std::strerror(spawned)));
    }
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (input.empty()) {
        in.close_end(1);
    } else {
        ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    }

    ProcessOutput result{.exit_code = -1, .out = {}, .err = {}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    // Each round either moves bytes or waits; the deadline bounds the number of rounds.
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            timed_out = true;
            break;
        }
        for (int stream = 0; stream < 2; ++stream) {
            if (fds[stream].fd < 0 || fds[stream].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[stream].fd, buffer, sizeof buffer);
            if (got > 0) {
                (stream == 0 ? result.out : result.err)
                    .append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (stream == 0 ? out : err).close_end(0);
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t written = write_without_sigpipe(in.fds[1], input.data(), input.size());
            if (written > 0) {
                input.remove_prefix(static_cast<std::size_t>(written));
            }
            if (input.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
                in.close_end(1);
            }
        }
    }
    // A child that closed its streams may still run: wait for it up to the same deadline.
    int status = 0;
    pid_t waited = 0;
    while (!timed_out) {
        waited = ::waitpid(pid, &status, WNOHANG);
        if (waited != 0) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not reaped yet, so the ID is still this child's.
    if (timed_out) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return make_error("the child did not finish within the time limit");
    }
    if (waited < 0) {
        return make_error(last_error("waitpid"));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace kiv::test

#endif
