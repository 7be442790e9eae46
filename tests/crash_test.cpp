// Senders killed (SIGKILL, TerminateProcess) at random moments: the spools stay sound, every send
// that reported its outcome kept its message, and later sends work.

#include "common/kivery.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/listener.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Each kiv process under Wine takes several times as long to start: fewer rounds there.
constexpr int k_native_rounds = 40;
constexpr int k_wine_rounds = 20;
constexpr int k_sends_per_round = 4;
constexpr auto k_run_limit = 60s;

constexpr const char* k_offline = "crash-offline";
constexpr const char* k_live = "crash-live";

std::string outcome_line(const std::string& target) {
    const bool live = target == k_live;
    return R"({"target":")" + target + R"(","status":")" + (live ? "sent" : "queued") +
           R"(","queued":)" + (live ? "false" : "true") + "}\n";
}

} // namespace

TEST(Crash, KilledSendersLeaveSoundSpoolsAndKeepReportedMessages) {
    if (kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    TempNukHome home;
    const auto kivery = kivery_dir();
    make_perch(k_offline);
    const auto live = make_perch(k_live);
    write_info(live, os::current_process_id(), "listener");
    write_marker(live, "ready");
    LoopbackListener listener;
    register_listener(kivery, k_live, listener.address(), os::current_process_id());

    // Kills land anywhere from the start to past the end of a send: the delays spread over
    // twice what one send takes on this machine now, as measured here once the spool exists.
    // The spread follows the rounds, since the machine's load may change: it halves after a
    // round that no kill caught running and doubles after one whose sends all were killed.
    std::chrono::microseconds one_send{};
    for (const char* body : {"warm up", "measure"}) {
        const auto measured_from = std::chrono::steady_clock::now();
        auto child = Process::start(kiv_program(), {"send", k_offline, body, "--from", "m"});
        ASSERT_TRUE(child) << child.error().message;
        ASSERT_EQ(child->finish(30s).code, 0);
        one_send = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - measured_from);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::int64_t spread_us = 2 * one_send.count();
    SCOPED_TRACE("random seed " + std::to_string(seed));

    std::vector<Message> reported; // sends whose outcome reached standard output
    int killed = 0;
    int rounds = 0;
    const auto started = std::chrono::steady_clock::now();
    const int planned_rounds = under_wine() ? k_wine_rounds : k_native_rounds;
    for (; rounds < planned_rounds && std::chrono::steady_clock::now() - started < k_run_limit;
         ++rounds) {
        std::vector<std::pair<Message, Process>> sends;
        for (int i = 0; i < k_sends_per_round; ++i) {
            const std::string target = i % 2 == 0 ? k_offline : k_live;
            Message message{target, "killer-test",
                            "round " + std::to_string(rounds) + " send " + std::to_string(i)};
            auto child = Process::start(kiv_program(),
                                        {"send", target, message.body, "--from", message.sender});
            ASSERT_TRUE(child) << child.error().message;
            sends.emplace_back(std::move(message), std::move(*child));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, spread_us)(random)));
        int killed_now = 0;
        for (auto& [message, child] : sends) {
            const Exit done = child.kill();
            if (done.killed) {
                ++killed_now;
            } else {
                EXPECT_EQ(done.code, 0) << child.err();
            }
            if (child.out() == outcome_line(message.target)) {
                reported.push_back(message);
            } else {
                // Killed before it finished writing: at most a beginning of the outcome.
                EXPECT_TRUE(outcome_line(message.target).starts_with(child.out())) << child.out();
            }
        }
        killed += killed_now;
        if (killed_now == 0) {
            spread_us /= 2;
        } else if (killed_now == k_sends_per_round) {
            spread_us = std::min(2 * spread_us, 8 * one_send.count());
        }
    }

    // Later sends work, on the same spools and registry.
    std::vector<Message> later;
    for (const char* target : {k_offline, k_live}) {
        Message message{target, "after", std::string("after the kills to ") + target};
        auto child =
            Process::start(kiv_program(), {"send", target, message.body, "--from", message.sender});
        ASSERT_TRUE(child) << child.error().message;
        EXPECT_EQ(child->finish(30s).code, 0) << child->err();
        EXPECT_EQ(child->out(), outcome_line(target));
        later.push_back(std::move(message));
    }

    for (const auto& database :
         {kivery / k_offline / "spool.db", kivery / k_live / "spool.db", kivery / ".registry"}) {
        if (fs::exists(database)) {
            EXPECT_EQ(integrity_check(database), "ok") << database;
        }
    }

    // A killed sender may have left a frame unfinished; only whole frames count as received.
    // A sender sees its connection end before the listener has counted its frame, so the
    // listener is given time to count every reported one.
    auto kept = spooled_messages(kivery);
    std::ranges::sort(kept);
    const auto all_kept = [&](const std::vector<Message>& received) {
        for (const auto* messages : {&reported, &later}) {
            for (const auto& message : *messages) {
                if (!std::ranges::binary_search(kept, message) &&
                    std::ranges::find(received, message) == received.end()) {
                    return false;
                }
            }
        }
        return true;
    };
    wait_until([&] { return all_kept(received_messages(listener.tally(), k_live)); }, 10s);
    const auto received = received_messages(listener.tally(), k_live);
    kept.insert(kept.end(), received.begin(), received.end());
    std::ranges::sort(kept);
    for (const auto& message : reported) {
        EXPECT_TRUE(std::ranges::binary_search(kept, message))
            << "reported but lost: " << message.target << ": " << message.body;
    }
    for (const auto& message : later) {
        EXPECT_TRUE(std::ranges::binary_search(kept, message))
            << "later send lost: " << message.target << ": " << message.body;
    }
    EXPECT_GT(killed, 0) << "no send was killed: every delay outlasted the sends";

    std::cout << "crash" << (under_wine() ? " (under Wine)" : "") << ": "
              << rounds * k_sends_per_round << " sends in " << rounds << " rounds (one send takes "
              << one_send.count() / 1000 << " ms), " << killed << " killed, " << reported.size()
              << " reported before the kill and kept, " << received.size() << " received whole, "
              << listener.tally().broken << " frames cut off\n";
}
