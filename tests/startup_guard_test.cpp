// A guard against a gross regression of kiv's start-up, which every command pays: `kiv
// --version` beside a program that does nothing, linked as kiv is, run alternately pair by pair
// at the same moment on the same machine. It times nothing against a clock: the median of the
// per-pair ratios is held to a margin wide enough for a busy machine (load slows both of a pair
// alike, and the median leaves out the pairs that one spike hit). bench/ measures it closely.
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Start-up is held to this many times a no-op's. When this guard came the median was 1.2 to
// 1.3 natively and 1.1 to 1.4 under Wine, on a busy machine.
constexpr double k_most_ratio = 2.0;
constexpr int k_pairs = 31;
// Under Wine each process start costs the emulator tens of milliseconds, for both of a pair.
constexpr int k_pairs_wine = 15;
constexpr auto k_child_limit = 60s;

// `kiv hook` with nothing waiting, which an agent CLI runs at every turn's end, is held to
// this many times a no-op's: it opens the perch's spool. When this guard came the median was
// 1.3 natively on a busy machine.
constexpr double k_most_ratio_hook = 3.0;

// Wall time of one run of `program`, in seconds; negative when it did not exit with status 0.
double time_run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::optional<std::string>& input = std::nullopt) {
    const auto start = std::chrono::steady_clock::now();
    auto child =
        test::Process::start(program, arguments, {.input = input, .output = test::Output::discard});
    if (!child) {
        ADD_FAILURE() << program << ": " << child.error().message;
        return -1;
    }
    const test::Exit exit = child->finish(k_child_limit);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (exit.code != 0) {
        ADD_FAILURE() << program << " ended with status " << exit.code;
        return -1;
    }
    return took.count();
}

// The median ratio of `kiv_arguments` to the no-op over pairs run alternately, both fed
// `input`; nothing after a failure.
std::optional<double> median_ratio(const std::vector<std::string>& kiv_arguments,
                                   const std::optional<std::string>& input, std::string& range) {
    const std::filesystem::path noop = test::program_beside_this_one("noop");
    const std::filesystem::path kiv = test::kiv_program();
    const int pairs = test::under_wine() ? k_pairs_wine : k_pairs;
    // One pair first, so that neither program is timed as it is first read from the disk.
    if (time_run(noop, {}, input) < 0 || time_run(kiv, kiv_arguments, input) < 0) {
        return std::nullopt;
    }
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        // Each goes first in every other pair, so that neither always meets a warm cache.
        const bool noop_first = i % 2 == 0;
        double noop_time = noop_first ? time_run(noop, {}, input) : 0;
        const double kiv_time = time_run(kiv, kiv_arguments, input);
        if (!noop_first) {
            noop_time = time_run(noop, {}, input);
        }
        if (noop_time <= 0 || kiv_time <= 0) {
            return std::nullopt;
        }
        ratios.push_back(kiv_time / noop_time);
    }
    std::sort(ratios.begin(), ratios.end());
    range = "median of " + std::to_string(pairs) + " pairs; least " +
            std::to_string(ratios.front()) + ", most " + std::to_string(ratios.back());
    return ratios[ratios.size() / 2];
}

TEST(StartupGuard, VersionStartsWithinTwiceANoOp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' run-time start-up, not kiv's, would be measured";
#endif
    KIV_SKIP_WITHOUT_PROGRAM();
    std::string range;
    const auto median = median_ratio({"--version"}, std::nullopt, range);
    ASSERT_TRUE(median.has_value());
    EXPECT_LE(*median, k_most_ratio) << "kiv --version took " << *median
                                     << " times as long as a no-op process (" << range << ")";
    RecordProperty("median_ratio", std::to_string(*median));
}

// A turn's end with nothing waiting in an existing spool: the call an agent CLI makes most.
TEST(StartupGuard, HookWithNothingWaitingWithinThriceANoOp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' run-time start-up, not kiv's, would be measured";
#endif
    KIV_SKIP_WITHOUT_PROGRAM();
    const test::TempNukHome home;
    ASSERT_TRUE(open_spool("idle", kivery_dir()).has_value());
    const std::string event = R"({"hook_event_name":"Stop","stop_hook_active":false,)"
                              R"("session_id":"s","transcript_path":"t","cwd":"."})"
                              "\n";
    std::string range;
    const auto median = median_ratio({"hook", "idle"}, event, range);
    ASSERT_TRUE(median.has_value());
    EXPECT_LE(*median, k_most_ratio_hook) << "kiv hook with nothing waiting took " << *median
                                          << " times as long as a no-op process (" << range << ")";
    RecordProperty("median_ratio", std::to_string(*median));
}

} // namespace
} // namespace kiv
