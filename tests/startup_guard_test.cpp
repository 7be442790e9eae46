// A guard against a gross regression of kiv's start-up, which every command pays: `kiv
// --version` beside a program that does nothing, linked as kiv is, run alternately pair by pair
// at the same moment on the same machine. It times nothing against a clock: the median of the
// per-pair ratios is held to a margin wide enough for a busy machine (load slows both of a pair
// alike, and the median leaves out the pairs that one spike hit). bench/ measures it closely.
#include "support/platform.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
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

// Wall time of one run of `program`, in seconds; negative when it did not exit with status 0.
double time_run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    auto child = test::Process::start(program, arguments, {.output = test::Output::discard});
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

TEST(StartupGuard, VersionStartsWithinTwiceANoOp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' run-time start-up, not kiv's, would be measured";
#endif
    KIV_SKIP_WITHOUT_PROGRAM();
    const std::filesystem::path noop = test::program_beside_this_one("noop");
    const std::filesystem::path kiv = test::kiv_program();
    const int pairs = test::under_wine() ? k_pairs_wine : k_pairs;
    // One pair first, so that neither program is timed as it is first read from the disk.
    ASSERT_GE(time_run(noop, {}), 0);
    ASSERT_GE(time_run(kiv, {"--version"}), 0);
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        // Each goes first in every other pair, so that neither always meets a warm cache.
        const bool noop_first = i % 2 == 0;
        double noop_time = noop_first ? time_run(noop, {}) : 0;
        const double kiv_time = time_run(kiv, {"--version"});
        if (!noop_first) {
            noop_time = time_run(noop, {});
        }
        ASSERT_GT(noop_time, 0);
        ASSERT_GT(kiv_time, 0);
        ratios.push_back(kiv_time / noop_time);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    EXPECT_LE(median, k_most_ratio)
        << "kiv --version took " << median << " times as long as a no-op process (median of "
        << pairs << " pairs; least " << ratios.front() << ", most " << ratios.back() << ")";
    RecordProperty("median_ratio", std::to_string(median));
}

} // namespace
} // namespace kiv
