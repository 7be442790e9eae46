// The kiv executable as a user runs it: its start-up beside a process that does nothing, and
// the peak resident memory of `kiv list` over many perches.

#include "child.hpp"
#include "fixture.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::bench {

namespace {

void bm_noop(benchmark::State& state) {
    for (auto _ : state) {
        if (!exited_zero(run_child(KIV_BENCH_NOOP, {}))) {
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
        if (!exited_zero(run_child(KIV_EXE, {"send", "offline",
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
        const auto exit = run_child(KIV_EXE, {"list"}, std::chrono::seconds(120));
        if (!exited_zero(exit)) {
            state.SkipWithError("kiv list failed");
            break;
        }
        peak_mib = std::max(peak_mib, static_cast<double>(exit->peak_memory_kib) / 1024.0);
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
