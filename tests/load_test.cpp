// Many kiv processes on one nuk home at once: senders to the same perches, a listener that
// keeps stopping and starting to listen, and list and doctor --fix running in loops. Every message
// must end up exactly once, whole, with the listener or in a spool.
//
// The listener's pauses are paced by the sends, not by the clock, so that a fast machine and a
// slow one both see messages meet a closed port.

#include "common/kivery.hpp"
#include "platform/process_os.hpp"
#include "support/listener.hpp"
#include "support/perch_files.hpp"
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
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

constexpr int k_senders = 8;
// Sanitized kiv processes start and run several times slower, and so do processes under
// Wine: fewer messages keep the run within its time there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_native_messages_per_sender = 25;
#else
constexpr int k_native_messages_per_sender = 500;
#endif
constexpr int k_wine_messages_per_sender = 20;
// Far above what one kiv call needs even with the 5 s busy timeout of every statement.
constexpr auto k_call_limit = 60s;
// The whole run gives up here rather than hang, within the test runner's own limit.
constexpr auto k_native_run_limit = 300s;
constexpr auto k_wine_run_limit = 150s;
// Between two runs of list or doctor, so that the senders keep most of the machine.
constexpr auto k_reader_pause = 50ms;
// The listener stops listening after every 1/k_pause_every_part of all the planned sends,
// closing its listening socket at once, as an agent that restarts its listener does, and
// listens again once a send to it has run from start to end while it was closed.
constexpr int k_pause_every_part = 50;

const char* const k_offline[] = {"load-offline-a", "load-offline-b"};
constexpr const char* k_live = "load-live";

// The m-th message of sender s: to each perch in turn.
Message message_of(int s, int m) {
    const char* const targets[] = {k_offline[0], k_offline[1], k_live};
    return Message{targets[(s + m) % 3], "sender-" + std::to_string(s),
                   "load " + std::to_string(s) + " " + std::to_string(m)};
}

// Runs one kiv call and records what is wrong with it: a failure, a locked database, or an
// output that does not start as expected. Answers how long the call took.
std::chrono::milliseconds run_kiv(const std::vector<std::string>& arguments,
                                  std::string_view expected_start, Problems& problems) {
    const auto started = std::chrono::steady_clock::now();
    auto child = Process::start(kiv_program(), arguments);
    if (!child) {
        problems.add(child.error().message);
        return 0ms;
    }
    const Exit done = child->finish(k_call_limit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const std::string call =
        "kiv " + arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : "");
    const std::string out = child->out();
    const std::string err = child->err();
    if (done.timed_out || done.code != 0) {
        problems.add(call + ": exit " + std::to_string(done.code) + " signal " +
                     std::to_string(done.signal) + (done.timed_out ? " (timed out)" : "") + ": " +
                     err);
    } else if (err.find("locked") != std::string::npos || err.find("busy") != std::string::npos) {
        problems.add(call + ": " + err);
    } else if (!out.starts_with(expected_start)) {
        problems.add(call + ": unexpected output " + out);
    }
    return took;
}

} // namespace

TEST(Load, EveryMessageArrivesOnceUnderConcurrentProcesses) {
    if (kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    const int messages_per_sender =
        under_wine() ? k_wine_messages_per_sender : k_native_messages_per_sender;
    const auto run_limit = under_wine() ? k_wine_run_limit : k_native_run_limit;
    TempNukHome home;
    const auto kivery = kivery_dir();
    // The folders of doctor's layout check, so that a doctor that fails counts as a problem.
    for (const char* folder : {"zindles/tracked", "pulses", "status", "logs_latest"}) {
        std::filesystem::create_directories(home.path() / folder);
    }
    for (const char* id : k_offline) {
        make_perch(id);
    }
    const std::uint32_t own_pid = os::current_process_id();
    const auto live = make_perch(k_live);
    write_info(live, own_pid, "listener");
    write_marker(live, "ready");

    LoopbackListener listener;
    register_listener(kivery, k_live, listener.address(), own_pid);

    Problems problems;
    // Sends done in all; sends to the live perch that ran wholly within one pause; and the
    // listener's state, odd while it is closed, counting each pause and each resume.
    std::atomic<int> sent_total{0};
    std::atomic<int> sends_within_pause{0};
    std::atomic<int> epoch{0};
    std::atomic<bool> senders_done{false};
    const auto started = std::chrono::steady_clock::now();
    const auto run_over = [&] {
        return senders_done || std::chrono::steady_clock::now() - started > run_limit;
    };

    std::array<std::atomic<int>, k_senders> sent_counts{};
    // How long each send took, for the report of a lost message; each sender writes its own.
    std::array<std::vector<std::chrono::milliseconds>, k_senders> send_times;
    std::vector<std::thread> senders;
    for (int s = 0; s < k_senders; ++s) {
        senders.emplace_back([&, s] {
            for (int m = 0; m < messages_per_sender && !run_over();
                 ++m, ++sent_counts[s], ++sent_total) {
                const Message message = message_of(s, m);
                const bool to_live = message.target == k_live;
                const std::string status = to_live ? "sent" : "queued";
                const int epoch_before = epoch;
                send_times[static_cast<std::size_t>(s)].push_back(
                    run_kiv({"send", message.target, message.body, "--from", message.sender},
                            R"({"target":")" + message.target + R"(","status":")" + status + '"',
                            problems));
                if (to_live && epoch_before % 2 == 1 && epoch == epoch_before) {
                    ++sends_within_pause;
                }
            }
        });
    }
    int lists = 0;
    int doctors = 0;
    std::thread lister([&] {
        for (; !run_over(); ++lists) {
            run_kiv({"list"}, R"({"online":[)", problems);
            std::this_thread::sleep_for(k_reader_pause);
        }
    });
    std::thread doctor([&] {
        for (; !run_over(); ++doctors) {
            run_kiv({"doctor", "--fix"}, R"({"checks":[)", problems);
            std::this_thread::sleep_for(k_reader_pause);
        }
    });

    // Stops listening after every `pause_every` sends, with no grace: connections that wait in
    // the backlog then are reset with their frames unread, and their senders must queue those
    // messages. It listens again once a send to it has run wholly within the pause, so each
    // pause puts the fallback to work; and it pauses only once it has taken a frame since it
    // last listened again, so that where sends are slow (under Wine) the TCP path is used too.
    const int pause_every = std::max(1, k_senders * messages_per_sender / k_pause_every_part);
    int pauses = 0;
    std::thread toggler([&] {
        const auto wait_unless_over = [&](const auto& done) {
            while (!done() && !run_over()) {
                std::this_thread::sleep_for(1ms);
            }
        };
        std::size_t taken_before = 0;
        while (!run_over()) {
            wait_unless_over([&] {
                return sent_total >= (pauses + 1) * pause_every &&
                       listener.tally().payloads.size() > taken_before;
            });
            if (run_over()) {
                break;
            }
            listener.pause();
            ++pauses;
            const int met_before = sends_within_pause;
            ++epoch;
            wait_unless_over([&] { return sends_within_pause > met_before; });
            taken_before = listener.tally().payloads.size();
            ++epoch;
            if (!listener.resume()) {
                problems.add("the listener could not listen again on its port");
            }
        }
        listener.resume();
    });

    for (auto& sender : senders) {
        sender.join();
    }
    senders_done = true;
    lister.join();
    doctor.join();
    toggler.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);

    EXPECT_EQ(problems.count(), 0u) << problems.text();
    for (const auto& database :
         {kivery / k_offline[0] / "spool.db", kivery / k_offline[1] / "spool.db",
          kivery / k_live / "spool.db", kivery / ".registry"}) {
        EXPECT_EQ(integrity_check(database), "ok") << database;
    }

    const auto spooled = spooled_messages(kivery);
    // A sender sees its connection end before the listener has counted the frame.
    int total_sent = sent_total;
    wait_until(
        [&] {
            return listener.tally().payloads.size() + spooled.size() >=
                   static_cast<std::size_t>(total_sent);
        },
        10s);
    const auto tally = listener.tally();
    const auto received = received_messages(tally, k_live);
    std::vector<Message> found = spooled;
    found.insert(found.end(), received.begin(), received.end());
    std::vector<Message> sent;
    std::map<Message, std::chrono::milliseconds> send_took;
    for (int s = 0; s < k_senders; ++s) {
        EXPECT_EQ(sent_counts[s], messages_per_sender) << "sender " << s << " ran out of time";
        for (int m = 0; m < sent_counts[s]; ++m) {
            sent.push_back(message_of(s, m));
            send_took[sent.back()] =
                send_times[static_cast<std::size_t>(s)][static_cast<std::size_t>(m)];
        }
    }
    const Reckoning reckoning = reckon(sent, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
    for (const Message& message : reckoning.lost) {
        std::cout << "lost: " << message.body << " to " << message.target << ", whose send took "
                  << send_took[message].count() << " ms\n";
    }
    EXPECT_EQ(tally.broken, 0u) << "frames that ended early";
    EXPECT_GT(received.size(), 0u) << "the listener took nothing: the TCP path went untested";
    EXPECT_GT(pauses, 0) << "the listener never stopped";
    EXPECT_GT(std::ranges::count(spooled, std::string(k_live), &Message::target), 0)
        << "no message to the listener was spooled: the fallback went untested";

    int total = 0;
    for (const auto& count : sent_counts) {
        total += count;
    }
    std::cout << "load" << (under_wine() ? " (under Wine)" : "") << ": " << total
              << " messages from " << k_senders << " senders in " << seconds.count()
              << " s: " << received.size() << " received, " << spooled.size() << " spooled, "
              << reckoning.lost.size() << " lost, " << reckoning.duplicated.size()
              << " duplicated; " << lists << " list and " << doctors << " doctor --fix runs, "
              << pauses << " listener pauses (" << sends_within_pause.load()
              << " sends wholly within one), " << tally.empty << " empty probes\n";
}
