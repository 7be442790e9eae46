// The POSIX child process; the Windows one is in process_win.cpp.
#ifndef _WIN32

#include "platform/process_os.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kiv::test {
namespace {

std::string last_error(const char* call, int error = errno) {
    return std::string(call) + ": " + std::strerror(error);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends of a pipe, closed when the object goes away unless taken. Close-on-exec, so that
// children started by other threads at the same time never inherit them.
struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
    int take(int end) { return std::exchange(fds[end], -1); }
    ~Pipe() {
        close_fd(fds[0]);
        close_fd(fds[1]);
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

Exit exit_from(int status, const rusage& usage) {
    Exit exit;
    exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    exit.peak_memory_kib = usage.ru_maxrss;
    return exit;
}

} // namespace

struct Process::Child {
    pid_t pid = 0;
    int pidfd = -1; // readable once the child has ended; -1 where the system has none
    int in_fd = -1; // our end of its standard input
    std::string input;
    std::size_t input_written = 0;
    bool hold_input = false;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    std::optional<Exit> exit; // once reaped
    bool kill_sent = false;   // Process::kill sent the SIGKILL

    ~Child() {
        for (int* fd : {&pidfd, &in_fd, &out_fd, &err_fd}) {
            close_fd(*fd);
        }
    }

    // Moves what is ready, output into the strings and input into the pipe, after waiting at
    // most `timeout_ms` for something to be ready or for the child to end.
    void pump(int timeout_ms) {
        const bool feeding = in_fd >= 0 && !hold_input;
        pollfd fds[4] = {{out_fd, POLLIN, 0},
                         {err_fd, POLLIN, 0},
                         {feeding ? in_fd : -1, POLLOUT, 0},
                         {pidfd, POLLIN, 0}};
        if (::poll(fds, 4, timeout_ms) <= 0) {
            return;
        }
        read_ready(fds[0], fds[1]);
        if (fds[2].revents != 0) {
            const ssize_t written = write_without_sigpipe(in_fd, input.data() + input_written,
                                                          input.size() - input_written);
            if (written > 0) {
                input_written += static_cast<std::size_t>(written);
            }
            if (input_written == input.size() ||
                (written < 0 && errno != EAGAIN && errno != EINTR)) {
                close_fd(in_fd);
            }
        }
    }

    void read_ready(const pollfd& out_ready, const pollfd& err_ready) {
        if (out_ready.revents != 0) {
            read_from(out_fd, out);
        }
        if (err_ready.revents != 0) {
            read_from(err_fd, err);
        }
    }

    static void read_from(int& fd, std::string& into) {
        char buffer[4096];
        // Each read takes a non-empty chunk; a pipe holds a bounded amount.
        for (int round = 0; fd >= 0 && round < 64; ++round) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_fd(fd);
            }
            break;
        }
    }

    // Waits for the child to end and reaps it.
    void reap_now() {
        int status = 0;
        rusage usage{};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped(status, usage);
    }

    // Reaps the child if it has ended, without waiting; true when it was.
    bool try_reap() {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, WNOHANG, &usage) != pid) {
            return false;
        }
        reaped(status, usage);
        return true;
    }

    void reaped(int status, const rusage& usage) {
        exit = exit_from(status, usage);
        // A SIGKILL that Process::kill did not send came from terminate_process.
        exit->killed = exit->signal == SIGKILL && kill_sent;
        exit->terminated = exit->signal == SIGKILL && !kill_sent;
        // Only the child held the pipes' other ends, so they reach their end at once; should
        // anything else hold them, all the child wrote is in them by now.
        for (int round = 0; round < 1000 && (out_fd >= 0 || err_fd >= 0); ++round) {
            pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
            if (::poll(fds, 2, 0) <= 0) {
                break;
            }
            read_ready(fds[0], fds[1]);
        }
        for (int* fd : {&pidfd, &in_fd, &out_fd, &err_fd}) {
            close_fd(*fd);
        }
    }
};

void Process::DeleteChild::operator()(Child* child) const {
    delete child;
}

Result<Process> Process::start(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments, const Launch& launch) {
    ChildPointer child(new Child);
    Pipe in;
    Pipe out;
    Pipe err;
    Pipe gone;
    const bool piped_input = launch.input || launch.hold_input;
    const bool piped_output = launch.output == Output::pipes;
    if ((piped_input && !in.open()) || (piped_output && (!out.open() || !err.open())) ||
        (launch.output_gone && !gone.open())) {
        return make_error(last_error("pipe2"));
    }
    if (launch.output == Output::files) {
        child->out_file = launch.output_dir / (launch.output_name + ".out");
        child->err_file = launch.output_dir / (launch.output_name + ".err");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped_input) {
        posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    const auto add_output = [&](int fd, Pipe& pipe, const std::filesystem::path& file) {
        if (fd == 1 && launch.output_gone) {
            posix_spawn_file_actions_adddup2(&actions, gone.fds[1], fd);
        } else if (launch.output == Output::pipes) {
            posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], fd);
        } else if (launch.output == Output::files) {
            posix_spawn_file_actions_addopen(&actions, fd, file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        }
    };
    add_output(1, out, child->out_file);
    add_output(2, err, child->err_file);
    // Sockets and files this process opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The default dispositions, whatever this process ignores or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string program_text = program.string();
    std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (!launch.environment.empty()) {
        env_entries = child_environment(launch.environment);
        for (std::string& entry : env_entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }

    const int spawned = ::posix_spawnp(&child->pid, program_text.c_str(), &actions, &attributes,
                                       argv.data(), envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return make_error(last_error(("posix_spawn(" + program_text + ")").c_str(), spawned));
    }
    // The child's ends go with the pipes; a gone output keeps neither end here.
    child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
    if (piped_input) {
        child->in_fd = in.take(1);
        child->input = launch.input.value_or("");
        child->hold_input = launch.hold_input;
        ::fcntl(child->in_fd, F_SETFL, O_NONBLOCK);
        if (!launch.hold_input && child->input.empty()) {
            close_fd(child->in_fd);
        }
    }
    if (piped_output) {
        child->out_fd = out.take(0);
        child->err_fd = err.take(0);
        ::fcntl(child->out_fd, F_SETFL, O_NONBLOCK);
        ::fcntl(child->err_fd, F_SETFL, O_NONBLOCK);
    }
    return Process(std::move(child));
}

std::uint32_t Process::pid() const {
    return m_child ? static_cast<std::uint32_t>(m_child->pid) : 0;
}

std::optional<Exit> Process::wait(std::chrono::milliseconds limit) {
    if (!m_child || m_child->exit) {
        return m_child ? m_child->exit : std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round moves what is ready or waits for it; the deadline bounds the rounds.
    while (!m_child->try_reap()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Without a pidfd the end of the child is only seen by asking again.
        const auto slice =
            m_child->pidfd >= 0 ? left : std::min(left, std::chrono::milliseconds(5));
        m_child->pump(static_cast<int>(slice.count()));
    }
    return m_child->exit;
}

Exit Process::kill() {
    if (!m_child) {
        return {};
    }
    if (!m_child->exit) {
        m_child->kill_sent = true;
        ::kill(m_child->pid, SIGKILL);
        m_child->reap_now();
    }
    return *m_child->exit;
}

Exit Process::terminate() {
    if (!m_child) {
        return {};
    }
    // Unreaped, the child keeps its ID, so the call cannot reach another process.
    if (!m_child->try_reap()) {
        os::terminate_process(static_cast<std::uint32_t>(m_child->pid));
        m_child->reap_now();
    }
    return *m_child->exit;
}

bool Process::request_stop(StopRequest how) {
    if (!m_child || m_child->exit) {
        return false;
    }
    return ::kill(m_child->pid, how == StopRequest::Interrupt ? SIGINT : SIGTERM) == 0;
}

bool Process::write_input(std::string_view bytes, std::chrono::milliseconds limit) {
    if (!m_child || m_child->exit || !m_child->hold_input || m_child->in_fd < 0) {
        return false;
    }
    Child& child = *m_child;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round writes what the pipe takes, or waits until it takes more; the deadline bounds
    // the rounds.
    while (!bytes.empty()) {
        const ssize_t written = write_without_sigpipe(child.in_fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // A child blocked on a full output pipe reads no more input.
        pollfd fds[3] = {
            {child.in_fd, POLLOUT, 0}, {child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) > 0) {
            child.read_ready(fds[1], fds[2]);
        }
    }
    return true;
}

bool Process::close_input() {
    if (!m_child || !m_child->hold_input || m_child->in_fd < 0) {
        return false;
    }
    close_fd(m_child->in_fd);
    return true;
}

std::string Process::out() const {
    return m_child ? captured(m_child->out, m_child->out_file) : "";
}

std::string Process::err() const {
    return m_child ? captured(m_child->err, m_child->err_file) : "";
}

std::filesystem::path program_beside_this_one(std::string_view name) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

} // namespace kiv::test

#endif
