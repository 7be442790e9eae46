#include "pairs.hpp"

#include "child.hpp"
#include "fixture.hpp"
#include "listener.hpp"

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kiv::bench {

namespace {

#ifdef KIV_EXE

// With the sender "bench", this body makes an 89-byte frame.
constexpr const char* k_body = "a message body of sixty-five characters, as agents send them.....";
constexpr int k_list_perches = 1000;
constexpr int k_list_messages = 3;

// The kiv executable timed: the one built beside the bench unless --kiv_exe names another.
std::string g_kiv = KIV_EXE;

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Wall time of one child (its program first in `args`), in seconds; negative when it failed.
double time_child(const std::vector<std::string>& args, const std::optional<std::string>& input) {
    const std::vector<std::string> arguments(args.begin() + 1, args.end());
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        exited_zero(run_child(args.front(), arguments, std::chrono::seconds(120), input));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1;
}

// Runs the pair once per iteration, the alternative first on even iterations and `kiv` first
// on odd ones, so that neither always meets a warm or a cold cache. The iteration time is
// kiv's; `per` scales the reported times (a per-perch figure), not the ratio. Both get `input`
// on their standard input, when given.
void run_pairs(benchmark::State& state, const std::vector<std::string>& kiv_args,
               const std::vector<std::string>& alt_args, double per = 1,
               const std::optional<std::string>& input = std::nullopt) {
    std::vector<double> kiv_times;
    std::vector<double> alt_times;
    std::vector<double> ratios;
    for (auto _ : state) {
        const bool alt_first = kiv_times.size() % 2 == 0;
        double alt = alt_first ? time_child(alt_args, input) : 0;
        const double kiv = time_child(kiv_args, input);
        if (!alt_first) {
            alt = time_child(alt_args, input);
        }
        if (kiv < 0 || alt <= 0) {
            state.SkipWithError(kiv < 0 ? "the kiv process failed" : "the alternative failed");
            return;
        }
        state.SetIterationTime(kiv);
        kiv_times.push_back(kiv);
        alt_times.push_back(alt);
        ratios.push_back(kiv / alt);
    }
    state.counters["kiv_s"] = median_of(kiv_times) / per;
    state.counters["alt_s"] = median_of(alt_times) / per;
    state.counters["ratio"] = median_of(ratios);
}

Result<void> make_maildir(const fs::path& root, int messages) {
    std::error_code ec;
    fs::create_directories(root / "tmp", ec);
    fs::create_directories(root / "new", ec);
    if (ec) {
        return make_error("cannot create " + root.string() + ": " + ec.message());
    }
    for (int i = 0; i < messages; ++i) {
        std::ofstream out(root / "new" / ("message-" + std::to_string(i)));
        out << "__REPLY_TO__:bench\nmessage number " << i << "\n";
        if (!out) {
            return make_error("cannot write into " + root.string());
        }
    }
    return {};
}

// `kiv send` to a perch without a listener (a durable queued message) beside a Maildir drop
// into the same file system.
void pair_send_offline(benchmark::State& state) {
    const fs::path home = home_path("pair-send-offline");
    PerchSpec offline{.ready = false, .state = "listener", .pid = own_pid(), .spool_rows = 0};
    if (auto made = make_perch(home / "kivery", "offline", offline); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    if (auto made = make_maildir(home / "maildir", 0); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    use_home(home);
    const auto before = count_pending("offline", home / "kivery");
    run_pairs(state, {g_kiv, "send", "offline", k_body, "--from", "bench"},
              {KIV_BENCH_DROP, (home / "maildir").string(), "bench", k_body});
    // Every send must have queued its message.
    const auto after = count_pending("offline", home / "kivery");
    if (!before || !after || *after - *before != state.iterations()) {
        state.SkipWithError("kiv send did not queue every message");
    }
}

// `kiv send` to a listening perch beside a program that connects and writes one frame, both
// to the same loopback listener.
void pair_send_online(benchmark::State& state) {
    const fs::path home = home_path("pair-send-online");
    PerchSpec online{.ready = true, .state = "listener", .pid = own_pid(), .spool_rows = 0};
    LoopbackListener listener;
    if (!listener.ok()) {
        state.SkipWithError("no loopback listener");
        return;
    }
    if (auto made = make_perch(home / "kivery", "online", online); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    if (auto made = register_agent(home / "kivery", "online", listener.address(), own_pid());
        !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    use_home(home);
    run_pairs(state, {g_kiv, "send", "online", k_body, "--from", "bench"},
              {KIV_BENCH_FRAME, std::to_string(listener.port()), "bench", k_body});
    // Every kiv send must have gone over the wire: none fell back to the spool.
    if (auto pending = count_pending("online", home / "kivery"); !pending || *pending != 0) {
        state.SkipWithError("messages fell back to the spool");
    }
}

// Loopback connections that this process holds open, both ends of each: the unrelated sockets
// of a busy desktop, which the listener's check of each connection must not pay for.
class Crowd {
public:
    explicit Crowd(int connections) {
        using asio::ip::tcp;
        tcp::acceptor acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        for (int i = 0; i < connections; ++i) {
            std::error_code ec;
            tcp::socket client(m_io);
            client.connect(acceptor.local_endpoint(), ec);
            if (ec) {
                m_error = "connect: " + ec.message();
                return;
            }
            tcp::socket accepted = acceptor.accept(ec);
            if (ec) {
                m_error = "accept: " + ec.message();
                return;
            }
            m_sockets.push_back(std::move(client));
            m_sockets.push_back(std::move(accepted));
        }
    }
    const std::string& error() const { return m_error; }

private:
    asio::io_context m_io;
    std::vector<asio::ip::tcp::socket> m_sockets;
    std::string m_error;
};

// `kiv send` to a perch served by a real `kiv listen` beside a program that connects and writes
// one frame to the same listener, with `crowd` unrelated loopback connections open meanwhile.
void send_to_kiv_listen(benchmark::State& state, const char* home_name, int crowd) {
    const fs::path home = home_path(home_name);
    use_home(home);
    const Crowd connections(crowd);
    if (!connections.error().empty()) {
        state.SkipWithError(connections.error().c_str());
        return;
    }
    auto listener =
        test::Process::start(g_kiv, {"listen", "online"}, {.output = test::Output::discard});
    if (!listener) {
        state.SkipWithError(listener.error().message.c_str());
        return;
    }
    // Serving once its address is registered; bounded.
    std::optional<std::string> address;
    for (int i = 0; i < 600 && !address; ++i) {
        address = lookup_agent_address("online", home / "kivery");
        if (!address) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const auto colon = address ? address->rfind(':') : std::string::npos;
    if (colon == std::string::npos) {
        state.SkipWithError("kiv listen did not register");
        return;
    }
    run_pairs(state, {g_kiv, "send", "online", k_body, "--from", "bench"},
              {KIV_BENCH_FRAME, address->substr(colon + 1), "bench", k_body});
    if (auto pending = count_pending("online", home / "kivery"); !pending || *pending != 0) {
        state.SkipWithError("messages fell back to the spool");
    }
    state.counters["connections_open"] = crowd;
}

void pair_send_listen(benchmark::State& state) {
    send_to_kiv_listen(state, "pair-send-listen", 0);
}

void pair_send_listen_crowded(benchmark::State& state) {
    send_to_kiv_listen(state, "pair-send-listen-5000", 5000);
}

// `kiv --version` beside a process that returns at once.
void pair_version(benchmark::State& state) {
    run_pairs(state, {g_kiv, "--version"}, {KIV_BENCH_NOOP});
}

// The same beside a no-op linked as kiv is: static, without the dynamic loader's work.
void pair_version_static(benchmark::State& state) {
    run_pairs(state, {g_kiv, "--version"}, {KIV_BENCH_NOOP_STATIC});
}

// A perch whose spool exists, holds nothing and has not been written to for a while: what
// `kiv inbox` and `kiv hook` meet at most of their calls. The spool is opened once as kiv opens
// it, which leaves its WAL, and its files are dated an hour back.
Result<void> make_idle_perch(const fs::path& home) {
    PerchSpec idle{.ready = false, .state = "listener", .pid = own_pid(), .spool_rows = 0};
    if (auto made = make_perch(home / "kivery", "idle", idle); !made) {
        return made;
    }
    const fs::path dir = home / "kivery" / "idle";
    if (auto db = open_spool_at(dir); !db) {
        return std::unexpected(db.error());
    }
    for (const char* name : {"spool.db", "spool.db-wal"}) {
        std::error_code ec;
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1),
                            ec);
        if (ec) {
            return make_error("cannot date " + (dir / name).string() + ": " + ec.message());
        }
    }
    return {};
}

// `kiv inbox` with nothing waiting beside the static no-op.
void pair_inbox_empty(benchmark::State& state) {
    const fs::path home = home_path("pair-inbox-empty");
    if (auto made = make_idle_perch(home); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    use_home(home);
    run_pairs(state, {g_kiv, "inbox", "idle"}, {KIV_BENCH_NOOP_STATIC});
}

// A turn's end in an agent CLI's session: the event on standard input.
constexpr const char* k_stop_event =
    R"({"hook_event_name":"Stop","stop_hook_active":false,"session_id":"s",)"
    R"("transcript_path":"/tmp/t","cwd":"/tmp"})"
    "\n";

// `kiv hook` with nothing waiting beside the static no-op, both fed the event.
void pair_hook_empty(benchmark::State& state) {
    const fs::path home = home_path("pair-hook-empty");
    if (auto made = make_idle_perch(home); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    use_home(home);
    run_pairs(state, {g_kiv, "hook", "idle"}, {KIV_BENCH_NOOP_STATIC}, 1,
              std::string(k_stop_event));
}

// True when the timed kiv lists the command `name` in its help.
bool has_command(const std::string& name) {
    const auto help = test::run_process(g_kiv, {"--help"}, "");
    return help && help->exit_code == 0 && help->out.find("\n  " + name + " ") != std::string::npos;
}

// `kiv list` over offline perches, each with a spool of 3 messages, beside a program that per
// perch reads info.json, stats ready and counts the 3 files of a Maildir new/.
void pair_list(benchmark::State& state) {
    const fs::path home = home_path("pair-list-" + std::to_string(k_list_perches));
    static bool made_maildirs = false;
    PerchSpec offline{
        .ready = false, .state = "listener", .pid = own_pid(), .spool_rows = k_list_messages};
    if (auto made = make_perches(home, k_list_perches, offline); !made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    for (int i = 0; !made_maildirs && i < k_list_perches; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "p%05d", i);
        if (auto made = make_maildir(home / "kivery" / id, k_list_messages); !made) {
            state.SkipWithError(made.error().message.c_str());
            return;
        }
    }
    made_maildirs = true;
    use_home(home);
    run_pairs(state, {g_kiv, "list"}, {KIV_BENCH_MAILDIR_LIST, (home / "kivery").string()},
              k_list_perches);
}

#endif

} // namespace

void register_process_pairs(int pairs, const std::string& kiv_exe) {
#ifdef KIV_EXE
    if (!kiv_exe.empty()) {
        g_kiv = kiv_exe;
    }
    const auto add = [pairs](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)
            ->Iterations(pairs)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    add("process/send_offline", pair_send_offline);
    add("process/send_online", pair_send_online);
    add("process/send_listen", pair_send_listen);
    add("process/send_listen_5000", pair_send_listen_crowded);
    add("process/version", pair_version);
    add("process/version_static", pair_version_static);
    add("process/inbox_empty", pair_inbox_empty);
    if (has_command("hook")) {
        add("process/hook_empty", pair_hook_empty);
    } else {
        std::fprintf(stderr, "kiv_bench: process/hook_empty left out: %s has no hook command\n",
                     g_kiv.c_str());
    }
    add("process/list_1000", pair_list);
#else
    (void)pairs;
    (void)kiv_exe;
#endif
}

} // namespace kiv::bench
