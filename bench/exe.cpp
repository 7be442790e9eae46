// The kiv executable as a user runs it: its start-up beside a process that does nothing, and
// the peak resident memory of `kiv list` over many perches.

#include "fixture.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kiv::bench {

namespace {

struct Exit {
    int status;
    long max_rss_kib;
};

// Runs `argv` with standard output discarded and waits for it, at most `limit`; a child that
// overstays is killed by its ID.
std::optional<Exit> run_child(std::vector<std::string> args,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::nullopt;
    }
    // Wait on a pidfd, so that the wait is bounded without polling; a child that overstays
    // is killed by its ID.
    int status = 0;
    rusage usage{};
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && poll(&p, 1, static_cast<int>(limit.count() * 1000)) == 1;
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (!ended) {
        kill(pid, SIGKILL);
    }
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!ended) {
        return std::nullopt;
    }
    return Exit{status, usage.ru_maxrss};
}

bool exited_zero(const std::optional<Exit>& exit) {
    return exit && WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0;
}

void bm_noop(benchmark::State& state) {
    for (auto _ : state) {
        if (!exited_zero(run_child({KIV_BENCH_NOOP}))) {
            state.SkipWithError("the no-op process failed");
            break;
        }
    }
}

#ifdef KIV_EXE
void bm_kiv_send_offline(benchmark::State& state) {
    const std::filesystem::path home = home_path("exe-send");
    PerchSpec offline{.ready = false, .state = "listener", .pid = own_pid(), .spool_rows = 0};
    if (!make_perch(home / "kivery", "offline", offline)) {
        state.SkipWithError("no perch");
        return;
    }
    use_home(home);
    for (auto _ : state) {
        if (!exited_zero(run_child({KIV_EXE, "send", "offline",
                                    "a message body of sixty-five characters, as agents "
                                    "send them.....",
                                    "--from", "bench"}))) {
            state.SkipWithError("kiv send failed");
            break;
        }
    }
}

void bm_kiv_list_peak_rss(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::filesystem::path home = home_path("perches-" + std::to_string(count));
    PerchSpec spec{.ready = true, .state = "listener", .pid = own_pid(), .spool_rows = 3};
    if (auto made = make_perches(home, count, spec); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    use_home(home);
    double peak_mib = 0;
    for (auto _ : state) {
        const auto exit = run_child({KIV_EXE, "list"}, std::chrono::seconds(120));
        if (!exited_zero(exit)) {
            state.SkipWithError("kiv list failed");
            break;
        }
        peak_mib = std::max(peak_mib, static_cast<double>(exit->max_rss_kib) / 1024.0);
    }
    state.counters["peak_rss_mib"] = peak_mib;
}
#endif

} // namespace

BENCHMARK(bm_noop)->Name("kiv_exe/noop")->UseRealTime();
#ifdef KIV_EXE
BENCHMARK(bm_kiv_send_offline)->Name("kiv_exe/send_offline")->UseRealTime();
BENCHMARK(bm_kiv_list_peak_rss)
    ->Name("kiv_exe/list_peak_rss")
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime();
#endif

} // namespace kiv::bench
