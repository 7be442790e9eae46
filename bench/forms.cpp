// The result forms and the layers under them, each against a fixture nuk home of its own.

#include "fixture.hpp"
#include "listener.hpp"

#include "common/files.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"

#include <benchmark/benchmark.h>

namespace fs = std::filesystem;

namespace kiv::bench {

namespace {

// With the sender "bench", this body makes an 89-byte frame, as floor (f) writes.
constexpr std::string_view k_body =
    "a message body of sixty-five characters, as agents send them.....";
static_assert(4 + 13 + 5 + 1 + k_body.size() + 1 == 89);

// The home of the single-perch benchmarks, with its perches made on first use.
const fs::path& forms_home() {
    static const fs::path home = [] {
        fs::path h = home_path("forms");
        const fs::path kivery = h / "kivery";
        PerchSpec offline{.ready = false, .state = "listener", .pid = own_pid(), .spool_rows = 0};
        PerchSpec online{.ready = true, .state = "listener", .pid = own_pid(), .spool_rows = 0};
        bool ok = make_perch(kivery, "queue", offline).has_value() &&
                  make_perch(kivery, "offline", offline).has_value() &&
                  make_perch(kivery, "online", online).has_value() &&
                  register_agent(kivery, "someone-else", "127.0.0.1:9", own_pid()).has_value();
        for (int rows : {0, 3, 1000}) {
            PerchSpec spec = offline;
            spec.spool_rows = rows;
            ok = ok && make_perch(kivery, "rows-" + std::to_string(rows), spec).has_value();
        }
        if (!ok) {
            h.clear();
        }
        return h;
    }();
    return home;
}

// Points NUK_HOME at the forms home; false (and the benchmark skipped) when it could not be made.
bool enter_forms(benchmark::State& state) {
    if (forms_home().empty()) {
        state.SkipWithError("the fixture home could not be made");
        return false;
    }
    use_home(forms_home());
    return true;
}

void bm_queue_message(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path kivery = forms_home() / "kivery";
    for (auto _ : state) {
        if (auto done = queue_message("queue", "bench", k_body, kivery); !done) {
            state.SkipWithError(done.error().message.c_str());
            break;
        }
    }
}

void bm_count_pending(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path kivery = forms_home() / "kivery";
    const std::string id = "rows-" + std::to_string(state.range(0));
    for (auto _ : state) {
        auto count = count_pending(id, kivery);
        if (!count || *count != state.range(0)) {
            state.SkipWithError("count_pending failed or miscounted");
            break;
        }
    }
}

// A spool as kiv's own sends leave it: the messages still in the kept WAL, which every
// connection that opens the spool first recovers.
void bm_count_pending_in_wal(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path kivery = forms_home() / "kivery";
    const std::string id = "wal-" + std::to_string(state.range(0));
    for (auto count = count_pending(id, kivery); count && *count < state.range(0);
         count = count_pending(id, kivery)) {
        if (auto done = queue_message(id, "bench", k_body, kivery); !done) {
            state.SkipWithError(done.error().message.c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto count = count_pending(id, kivery);
        if (!count || *count != state.range(0)) {
            state.SkipWithError("count_pending failed or miscounted");
            break;
        }
    }
}

void bm_spool_stats(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path kivery = forms_home() / "kivery";
    const std::string id = "rows-" + std::to_string(state.range(0));
    for (auto _ : state) {
        auto stats = spool_stats(id, kivery);
        if (!stats || stats->messages != state.range(0)) {
            state.SkipWithError("spool_stats failed or miscounted");
            break;
        }
    }
}

void bm_lookup_missing(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path kivery = forms_home() / "kivery";
    for (auto _ : state) {
        if (lookup_agent_address("nobody", kivery)) {
            state.SkipWithError("found a row that is not there");
            break;
        }
    }
}

void bm_send_offline(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    for (auto _ : state) {
        auto outcome = send_result("offline", "bench", k_body);
        if (!outcome || outcome->status != SendStatus::Queued) {
            state.SkipWithError("the message was not queued");
            break;
        }
    }
}

void bm_send_listener(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    LoopbackListener listener;
    const fs::path kivery = forms_home() / "kivery";
    if (!listener.ok() ||
        !register_agent(kivery, "online", listener.address(), own_pid()).has_value()) {
        state.SkipWithError("no loopback listener");
        return;
    }
    for (auto _ : state) {
        auto outcome = send_result("online", "bench", k_body);
        if (!outcome || outcome->status != SendStatus::Sent) {
            state.SkipWithError("the message was not sent");
            break;
        }
    }
    // Every frame must have gone to the listener: nothing may have fallen back to the spool.
    if (auto pending = count_pending("online", kivery); !pending || *pending != 0) {
        state.SkipWithError("messages fell back to the spool");
    }
}

// The same through a listener that acknowledges each frame, as kiv's own do, and says so in
// its perch's info.json: the sender waits for the answer rather than for the end.
void bm_send_listener_ack(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    LoopbackListener listener(test::LoopbackListener::Mode::ack_after_frame);
    const fs::path kivery = forms_home() / "kivery";
    const fs::path info = kivery / "acked" / "info.json";
    PerchSpec online{.ready = true, .state = "listener", .pid = own_pid(), .spool_rows = 0};
    const bool made = make_perch(kivery, "acked", online).has_value();
    const auto text = made ? read_file(info) : Result<std::string>(make_error("no perch"));
    if (!listener.ok() || !text || !write_file(info, with_ack_member(*text)) ||
        !register_agent(kivery, "acked", listener.address(), own_pid()).has_value()) {
        state.SkipWithError("no acknowledging listener");
        return;
    }
    for (auto _ : state) {
        auto outcome = send_result("acked", "bench", k_body);
        if (!outcome || outcome->status != SendStatus::Sent) {
            state.SkipWithError("the message was not sent");
            break;
        }
    }
    if (auto pending = count_pending("acked", kivery); !pending || *pending != 0) {
        state.SkipWithError("messages fell back to the spool");
    }
}

// A home with `count` perches, each ready, live by its pid, with info.json and 3 messages.
bool enter_perches(benchmark::State& state, int count) {
    const fs::path home = home_path("perches-" + std::to_string(count));
    PerchSpec spec{.ready = true, .state = "listener", .pid = own_pid(), .spool_rows = 3};
    if (auto made = make_perches(home, count, spec); !made) {
        state.SkipWithError(made.error().message.c_str());
        return false;
    }
    use_home(home);
    return true;
}

void bm_list_result(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    if (!enter_perches(state, count)) {
        return;
    }
    for (auto _ : state) {
        ListOutcome outcome = list_result(false, false, false);
        if (outcome.online.size() != static_cast<std::size_t>(count) ||
            outcome.online.front().pending != 3) {
            state.SkipWithError("list did not report every perch");
            break;
        }
    }
}

void bm_doctor_result(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    if (!enter_perches(state, count)) {
        return;
    }
    for (auto _ : state) {
        DoctorOutcome outcome = doctor_result(false);
        benchmark::DoNotOptimize(outcome);
        if (outcome.checks.size() < 4) {
            state.SkipWithError("doctor returned too few rows");
            break;
        }
    }
}

void bm_to_json_list(benchmark::State& state) {
    ListOutcome outcome;
    for (int i = 0; i < state.range(0); ++i) {
        outcome.online.push_back(PerchInfo{"perch-" + std::to_string(i),
                                           static_cast<std::uint64_t>(i % 7), "listener", true,
                                           i % 2 == 0});
    }
    for (auto _ : state) {
        std::string json = to_json(outcome);
        benchmark::DoNotOptimize(json);
    }
}

void bm_read_info(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path dir = forms_home() / "kivery" / "online";
    for (auto _ : state) {
        auto info = read_info(dir);
        if (!info) {
            state.SkipWithError("info.json did not read");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
}

void bm_stat_ready(benchmark::State& state) {
    if (!enter_forms(state)) {
        return;
    }
    const fs::path ready = forms_home() / "kivery" / "online" / "ready";
    for (auto _ : state) {
        if (!path_exists(ready)) {
            state.SkipWithError("ready is missing");
            break;
        }
    }
}

void bm_is_process_alive(benchmark::State& state) {
    const std::uint32_t pid = own_pid();
    for (auto _ : state) {
        if (!is_process_alive(pid)) {
            state.SkipWithError("the bench process counts as dead");
            break;
        }
    }
}

} // namespace

BENCHMARK(bm_queue_message)->Name("queue_message")->UseRealTime();
BENCHMARK(bm_count_pending)->Name("count_pending")->Arg(0)->Arg(3)->Arg(1000)->UseRealTime();
BENCHMARK(bm_count_pending_in_wal)->Name("count_pending_in_wal")->Arg(3)->UseRealTime();
BENCHMARK(bm_spool_stats)->Name("spool_stats")->Arg(3)->UseRealTime();
BENCHMARK(bm_lookup_missing)->Name("lookup_agent_address")->UseRealTime();
BENCHMARK(bm_send_offline)->Name("send_result/offline")->UseRealTime();
BENCHMARK(bm_send_listener)->Name("send_result/listener")->UseRealTime();
BENCHMARK(bm_send_listener_ack)->Name("send_result/listener_ack")->UseRealTime();
BENCHMARK(bm_list_result)->Name("list_result")->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(bm_doctor_result)->Name("doctor_result")->Arg(100)->UseRealTime();
BENCHMARK(bm_to_json_list)->Name("to_json_list")->Arg(1000)->UseRealTime();
BENCHMARK(bm_read_info)->Name("read_info")->UseRealTime();
BENCHMARK(bm_stat_ready)->Name("stat_ready")->UseRealTime();
BENCHMARK(bm_is_process_alive)->Name("is_process_alive")->UseRealTime();

} // namespace kiv::bench
