// The POSIX half of KivProcess; the Windows one is in kiv_process_win.cpp.
#ifndef _WIN32

#include "support/kiv_process.hpp"
#include "support/traffic.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kiv::test {

Result<KivProcess> KivProcess::start(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& output_dir,
                                     const std::string& name, bool output_gone) {
    if (kiv_program() == nullptr) {
        return make_error("the kiv front end is not built");
    }
    KivProcess process;
    process.m_out = output_dir / (name + ".out");
    process.m_err = output_dir / (name + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int gone[2] = {-1, -1};
    if (output_gone) {
        if (::pipe2(gone, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return make_error(std::string("pipe2: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_adddup2(&actions, gone[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, process.m_out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, process.m_err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The default dispositions, whatever this process ignores: kiv is tested as a shell starts it.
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

    std::vector<char*> argv{const_cast<char*>(kiv_program())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, kiv_program(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Both ends go: the child holds the only writer, and no reader is left.
    for (const int fd : gone) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (spawned != 0) {
        return make_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    process.m_pid = static_cast<std::uint32_t>(pid);
    process.m_running = true;
    return process;
}

KivProcess::~KivProcess() {
    kill();
}

bool KivProcess::request_stop(StopRequest how) {
    if (!m_running) {
        return false;
    }
    return ::kill(static_cast<pid_t>(m_pid), how == StopRequest::Interrupt ? SIGINT : SIGTERM) == 0;
}

void KivProcess::kill() {
    if (!m_running) {
        return;
    }
    ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(m_pid), &status, 0) < 0 && errno == EINTR) {
    }
    m_running = false;
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> KivProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_running) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
        if (done == static_cast<pid_t>(m_pid)) {
            m_running = false;
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return m_exit;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_exit;
}

} // namespace kiv::test

#endif
