// Many kiv processes on one nuk home, with `kiv listen` as the receivers: senders to two
// listened perches, the listeners stopped and started again in turns, `kiv inbox` reading one
// of the same spools and `kiv list` in a loop. Every message must be printed exactly once
// overall, as a TCP line of some listener or a spool line of a listener or of inbox.
//
// The restarts are paced by the sends, not by the clock, so that a fast machine and a slow one
// both see messages meet a stopped listener.

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

const char* const k_perches[] = {"listened-a", "listened-b"};
constexpr int k_senders = 6;
// A kiv process starts far more slowly under the sanitizers and under Wine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_messages_native = 12;
#else
constexpr int k_messages_native = 100;
#endif
constexpr int k_messages_wine = 12;
// A listener is restarted after every 1/k_restart_every_part of all the planned messages, and
// the senders go on past their plan until at least k_min_restarts restarts are done.
constexpr int k_restart_every_part = 8;
constexpr int k_min_restarts = 4;
constexpr auto k_call_limit = 60s;
constexpr auto k_start_limit = 30s;
constexpr auto k_run_limit = 240s;

// The m-th message of sender s: to each perch in turn.
Message message_of(int s, int m) {
    return Message{k_perches[(s + m) % 2], "sender-" + std::to_string(s),
                   "load " + std::to_string(s) + " " + std::to_string(m)};
}

// Every line printed, as a message and by the way it came.
struct Printed {
    std::mutex mutex;
    std::vector<Message> messages;
    std::map<std::string, int> by_way; // "tcp", "spool", "inbox"

    void add(const std::string& target, const std::string& output, bool from_inbox,
             Problems& problems) {
        std::lock_guard lock(mutex);
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = output.substr(start, end - start);
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded() || !json.is_object() || !json.contains("via") ||
                !json.contains("from") || !json.contains("body")) {
                problems.add(target + ": not a message line: " + line);
                continue;
            }
            messages.push_back(
                Message{target, json["from"].get<std::string>(), json["body"].get<std::string>()});
            ++by_way[from_inbox ? "inbox" : json["via"].get<std::string>()];
        }
        if (start != output.size()) {
            problems.add(target + ": output ends inside a line");
        }
    }
};

} // namespace

TEST(ListenLoad, EveryMessageIsPrintedOnceWhileListenersRestart) {
    if (kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    const int messages_per_sender = under_wine() ? k_messages_wine : k_messages_native;
    TempNukHome home;
    const auto kivery = kivery_dir();
    Problems problems;
    Printed printed;
    int generation = 0;

    const auto start_listener = [&](const std::string& id) -> std::optional<Process> {
        auto started =
            start_kiv({"listen", id}, home.path(), id + "-" + std::to_string(++generation));
        if (!started) {
            problems.add("kiv listen " + id + ": " + started.error().message);
            return std::nullopt;
        }
        const auto pid = started->pid();
        if (!wait_until([&] { return lookup_agent_pid(id, kivery) == pid; }, k_start_limit)) {
            problems.add("kiv listen " + id + " did not register: " + started->err());
        }
        return std::move(*started);
    };
    // Stops a listener in order and counts what it printed.
    const auto stop_listener = [&](const std::string& id, Process& listener) {
        if (!listener.request_stop(StopRequest::Interrupt)) {
            problems.add("kiv listen " + id + ": the stop request could not be sent");
        }
        const auto status = code_of(listener.wait(k_call_limit));
        if (status != 0) {
            problems.add("kiv listen " + id + " ended with " +
                         (status ? std::to_string(*status) : "nothing (still running)") + ": " +
                         listener.err());
            listener.kill();
        }
        printed.add(id, listener.out(), false, problems);
    };

    std::vector<std::optional<Process>> listeners;
    for (const char* id : k_perches) {
        listeners.push_back(start_listener(id));
        ASSERT_TRUE(listeners.back()) << problems.text();
    }

    // Sends done in all, and sends answered "queued" for each perch.
    std::atomic<int> sent_total{0};
    std::array<std::atomic<int>, 2> queued{};
    std::atomic<int> restarts{0};
    std::atomic<bool> senders_done{false};
    const auto started = std::chrono::steady_clock::now();
    const auto run_over = [&] {
        return senders_done || std::chrono::steady_clock::now() - started > k_run_limit;
    };
    const auto run_kiv = [&](const std::vector<std::string>& arguments) {
        auto run = run_process(kiv_program(), arguments, "", {}, k_call_limit);
        if (!run) {
            problems.add("kiv " + arguments.front() + ": " + run.error().message);
            return std::optional<ProcessOutput>();
        }
        if (run->exit_code != 0) {
            problems.add("kiv " + arguments.front() + " " + arguments.at(1) + ": exit " +
                         std::to_string(run->exit_code) + ": " + run->err);
        }
        return std::optional<ProcessOutput>(std::move(*run));
    };

    std::vector<int> sent_counts(k_senders, 0);
    std::vector<std::thread> senders;
    for (int s = 0; s < k_senders; ++s) {
        senders.emplace_back([&, s] {
            for (int m = 0; (m < messages_per_sender || restarts < k_min_restarts) && !run_over();
                 ++m, ++sent_counts[s], ++sent_total) {
                const Message message = message_of(s, m);
                const std::string& target = message.target;
                const auto run = run_kiv({"send", target, message.body, "--from", message.sender});
                // Online or briefly between two listeners: either way the message is kept.
                if (!run) {
                    continue;
                }
                if (run->out.starts_with(R"({"target":")" + target + R"(","status":"queued")")) {
                    ++queued[static_cast<std::size_t>((s + m) % 2)];
                } else if (!run->out.starts_with(R"({"target":")" + target +
                                                 R"(","status":"sent")")) {
                    problems.add("kiv send: unexpected output " + run->out);
                }
            }
        });
    }
    int inbox_runs = 0;
    std::thread inbox([&] {
        for (; !run_over(); ++inbox_runs) {
            if (const auto run = run_kiv({"inbox", k_perches[0]})) {
                printed.add(k_perches[0], run->out, true, problems);
            }
        }
    });
    int list_runs = 0;
    std::thread lister([&] {
        for (; !run_over(); ++list_runs) {
            run_kiv({"list"});
        }
    });

    // Restarts the listeners in turns after every `restart_every` sends, with no grace: a
    // sender may be connecting to a listener that stops. The listener ends a connection whose
    // frame it took in order and resets any other, and the sender waits for that end, so
    // either the line is printed or the message is queued. A stopped listener starts again
    // once a send to it has been queued, so every restart puts the spool path to work.
    const int restart_every = std::max(1, k_senders * messages_per_sender / k_restart_every_part);
    std::thread restarter([&] {
        for (std::size_t turn = 0; !run_over(); ++turn) {
            const int due = static_cast<int>(turn + 1) * restart_every;
            while (sent_total < due && !run_over()) {
                std::this_thread::sleep_for(1ms);
            }
            if (run_over()) {
                return;
            }
            const std::size_t which = turn % 2;
            auto& listener = listeners[which];
            const std::string id = k_perches[which];
            const int queued_before = queued[which];
            stop_listener(id, *listener);
            listener.reset();
            while (queued[which] == queued_before && !run_over()) {
                std::this_thread::sleep_for(1ms);
            }
            auto next = start_listener(id);
            if (!next) {
                return;
            }
            listener.emplace(std::move(*next));
            ++restarts;
        }
    });

    for (auto& sender : senders) {
        sender.join();
    }
    senders_done = true;
    inbox.join();
    lister.join();
    restarter.join();

    // The listeners still running print what the spools hold, then stop.
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (!listeners[i]) {
            continue;
        }
        EXPECT_TRUE(
            wait_until([&] { return count_pending(k_perches[i], kivery).value_or(-1) == 0; }, 30s))
            << k_perches[i] << ": messages left in the spool";
        stop_listener(k_perches[i], *listeners[i]);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);

    EXPECT_EQ(problems.count(), 0u) << problems.text();
    std::vector<Message> sent;
    for (int s = 0; s < k_senders; ++s) {
        EXPECT_GE(sent_counts[s], messages_per_sender) << "sender " << s << " ran out of time";
        for (int m = 0; m < sent_counts[s]; ++m) {
            sent.push_back(message_of(s, m));
        }
    }
    std::lock_guard lock(printed.mutex);
    const Reckoning reckoning = reckon(sent, printed.messages);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
    EXPECT_GT(printed.by_way["tcp"], 0) << "no message went over TCP";
    EXPECT_GT(printed.by_way["spool"] + printed.by_way["inbox"], 0) << "no message was spooled";
    EXPECT_GE(restarts.load(), k_min_restarts) << "the listeners were not restarted enough";

    std::cout << "listen load: " << sent.size() << " messages from " << k_senders << " senders in "
              << seconds.count() << " s: " << printed.by_way["tcp"] << " tcp, "
              << printed.by_way["spool"] << " spool and " << printed.by_way["inbox"]
              << " inbox lines, " << reckoning.lost.size() << " lost, "
              << reckoning.duplicated.size() << " duplicated; " << restarts.load() << " restarts, "
              << queued[0].load() + queued[1].load() << " queued sends, " << inbox_runs
              << " inbox and " << list_runs << " list runs\n";
}
