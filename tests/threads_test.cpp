// The result forms called from four threads at once on one nuk home, as a test runner that
// runs tests in parallel does. Built with ThreadSanitizer (the tsan preset), a data race
// fails the run; in every build each call must still give its ordinary outcome.

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/temp_nuk_home.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int k_rounds = 20;
constexpr auto k_run_limit = 60s;

constexpr const char* k_shared = "threads-shared";
constexpr const char* k_private = "threads-private";

} // namespace

TEST(Threads, ResultFormsRunSideBySide) {
    TempNukHome home;
    make_perch(k_shared);
    const auto started = std::chrono::steady_clock::now();
    const auto time_left = [&] { return std::chrono::steady_clock::now() - started < k_run_limit; };

    std::mutex mutex;
    std::vector<std::string> problems;
    const auto problem = [&](std::string what) {
        std::lock_guard lock(mutex);
        problems.push_back(std::move(what));
    };
    std::atomic<int> sent{0};

    // SQLite initialises itself on first use behind a flag with a memory barrier that
    // ThreadSanitizer does not model; a first call from one thread keeps that out of the run.
    ASSERT_TRUE(count_pending(k_shared, kivery_dir()));

    std::thread sender([&] {
        for (int i = 0; i < k_rounds && time_left(); ++i) {
            const auto outcome = send_result(k_shared, "threads", "message " + std::to_string(i));
            if (!outcome || outcome->status != SendStatus::Queued) {
                problem("send: " + (outcome ? to_json(*outcome) : outcome.error().message));
            } else {
                ++sent;
            }
        }
    });
    std::thread lister([&] {
        for (int i = 0; i < k_rounds && time_left(); ++i) {
            const ListOutcome outcome = list_result(false, false, false);
            for (const auto& row : outcome.online) {
                if (!row.online) {
                    problem("list: an online row with online false: " + row.id);
                }
            }
        }
    });
    std::thread doctor([&] {
        for (int i = 0; i < k_rounds && time_left(); ++i) {
            const DoctorOutcome outcome = doctor_result(false);
            if (outcome.pass_count + outcome.warn_count + outcome.fail_count !=
                outcome.checks.size()) {
                problem("doctor: counts do not add up: " + to_json(outcome));
            }
        }
    });
    std::thread stopper([&] {
        // A text pid, so that stop ends no process; "working" removes the whole perch.
        for (int i = 0; i < k_rounds && time_left(); ++i) {
            const auto perch = make_perch(k_private);
            const char* state = i % 2 == 0 ? "listener" : "working";
            write_info_text(perch, std::string(R"({"kiv_id":"k","started":"t","mode":"m",)") +
                                       R"("pid":"none","session_id":"s","state":")" + state +
                                       R"("})");
            write_marker(perch, "ready");
            const auto outcome = stop_result(k_private, false);
            if (!outcome || outcome->stopped != std::vector<std::string>{k_private}) {
                problem("stop: " + (outcome ? to_json(*outcome) : outcome.error().message));
            }
            // Wine unlinks a file only when its last handle closes, and the other threads may
            // hold `ready` open for a moment; Windows and POSIX remove the name at once.
            if (!kiv::test::under_wine() && fs::exists(perch / "ready")) {
                problem("stop left the ready marker");
            }
        }
    });
    sender.join();
    lister.join();
    doctor.join();
    stopper.join();

    EXPECT_TRUE(problems.empty()) << problems.front();
    const auto pending = count_pending(k_shared, kivery_dir());
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(*pending, sent.load());
    EXPECT_GT(sent.load(), 0);
}

// A wait that a stop ends, as the MCP `wait` tool and every stop request end theirs: the stop
// wakes the waiter from another thread, which then ends while the stop's callback may still be
// running. Each must end; a build whose standard library can miss that hand-over hangs within a
// few hundred rounds.
TEST(Threads, AStopAlwaysEndsTheWaitItWakes) {
    constexpr int k_waits = 2000;
    constexpr auto k_stall_limit = 30s; // no wait ended in this long: one hangs
    struct Progress {
        std::atomic<int> ended{0};
    };
    const auto progress = std::make_shared<Progress>();
    std::packaged_task<void()> task([progress] {
        for (int i = 0; i < k_waits; ++i) {
            std::mutex mutex;
            std::condition_variable_any changed;
            std::stop_source stop;
            bool waiting = false;
            std::thread waiter([&] {
                std::unique_lock lock(mutex);
                waiting = true;
                changed.notify_all();
                changed.wait_for(lock, stop.get_token(), 60s, [] { return false; });
            });
            {
                // The waiter holds the lock until its wait lets go of it.
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return waiting; });
            }
            stop.request_stop();
            waiter.join();
            ++progress->ended;
        }
    });
    auto done = task.get_future();
    std::thread runner(std::move(task));
    int seen = -1;
    while (done.wait_for(k_stall_limit) != std::future_status::ready) {
        const int ended = progress->ended.load();
        if (ended == seen) {
            // Stuck for good: left behind, so that the rest of the run goes on.
            runner.detach();
            FAIL() << "a wait ended by a stop never ended, after " << ended << " that did";
        }
        seen = ended;
    }
    runner.join();
    EXPECT_EQ(progress->ended.load(), k_waits);
}
