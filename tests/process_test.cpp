#include "common/process.hpp"
#include "common/types.hpp"
#include "platform/process_os.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace kiv;
using kiv::test::NukHomeTest;

namespace {

constexpr std::chrono::seconds k_exit_limit{10};

TEST(ProcessLiveness, KnowsLiveAndDeadProcesses) {
    EXPECT_TRUE(is_process_alive(os::current_process_id()));
    auto child = test::idle_process();
    EXPECT_TRUE(is_process_alive(child.pid()));
    child.kill();
    EXPECT_FALSE(is_process_alive(child.pid()));
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(test::dead_pid()));
}

TEST(ProcessTermination, EndsTheProcess) {
    auto child = test::idle_process();
    terminate_process(child.pid());
    const auto exit = child.wait(k_exit_limit);
    ASSERT_TRUE(exit) << "the child still runs";
    EXPECT_TRUE(exit->terminated) << "signal " << exit->signal << ", exit code " << exit->code;
}

// A child that fails with status 1 is not taken for one that was terminated, which on Windows
// ends with the same code; the helper knows a termination by the child it started or by its own
// call. Each case's child is one that could exit with 1 by itself.
TEST(ProcessTermination, TerminatedIsToldApartFromAnExitWithOne) {
    const auto start = [](std::string_view script) {
        auto child = test::k_windows
                         ? test::Process::start("cmd.exe", {"/d", "/q", "/c", std::string(script)})
                         : test::Process::start("sh", {"-c", std::string(script)});
        if (!child) {
            throw std::runtime_error(child.error().message);
        }
        return std::move(*child);
    };
    // Waits on its input, which nobody writes until the child is reaped.
    const auto waiting = [] {
        auto child =
            test::k_windows
                ? test::Process::start("cmd.exe", {"/d", "/q", "/k"},
                                       {.hold_input = true, .output = test::Output::discard})
                : test::Process::start("sh", {"-c", "read line; exit 1"}, {.hold_input = true});
        if (!child) {
            throw std::runtime_error(child.error().message);
        }
        return std::move(*child);
    };

    auto failed = start("exit 1");
    const auto failed_exit = failed.wait(k_exit_limit);
    ASSERT_TRUE(failed_exit) << "the child still runs";
    EXPECT_EQ(failed_exit->code, 1);
    EXPECT_FALSE(failed_exit->terminated);
    EXPECT_FALSE(failed.terminate().terminated) << "an ended child keeps its own exit";

    auto ended_by_helper = waiting();
    const auto terminated = ended_by_helper.terminate();
    EXPECT_TRUE(terminated.terminated)
        << "signal " << terminated.signal << ", exit code " << terminated.code;
    EXPECT_FALSE(terminated.killed);

    auto killed = waiting();
    const auto killed_exit = killed.kill();
    EXPECT_TRUE(killed_exit.killed);
    EXPECT_FALSE(killed_exit.terminated);

    // Ended by another's call: POSIX tells by the signal; on Windows its code 1 could be the
    // child's own, so it does not count.
    auto ended_elsewhere = waiting();
    terminate_process(ended_elsewhere.pid());
    const auto elsewhere = ended_elsewhere.wait(k_exit_limit);
    ASSERT_TRUE(elsewhere) << "the child still runs";
    EXPECT_EQ(elsewhere->terminated, !test::k_windows)
        << "signal " << elsewhere->signal << ", exit code " << elsewhere->code;
}

// IDs that name no single process must reach no process: on POSIX 0 would be our own
// process group and values above the largest pid_t whole groups or, as -1, every process.
// The canary, in our process group, must survive them all, and so must we.
TEST(ProcessTermination, IdsOfNoProcessLeaveEveryProcessAlone) {
    auto canary = test::idle_process();
    const std::uint32_t ids[] = {0u,          test::dead_pid(), 4294967295u, 4294967294u,
                                 2147483648u, 2147483649u,      4000000000u};
    for (const std::uint32_t id : ids) {
        EXPECT_FALSE(is_process_alive(id)) << id;
        terminate_process(id);
    }
    EXPECT_FALSE(canary.wait(std::chrono::milliseconds(200))) << "the canary was ended";
    EXPECT_TRUE(is_process_alive(canary.pid()));
    EXPECT_TRUE(is_process_alive(os::current_process_id()));
}

using PerchOnline = NukHomeTest;

TEST_F(PerchOnline, Outcomes) {
    const std::uint32_t live = os::current_process_id();
    const std::uint32_t dead = test::dead_pid();
    const struct {
        const char* name;
        bool ready;
        std::string info; // empty: no info.json
        bool online;
    } cases[] = {
        {"ready-no-info", true, "", true},
        {"no-ready", false, test::info_text(live), false},
        {"pid-alive", true, test::info_text(live), true},
        {"pid-alive-parent-dead", true, test::info_text(live, "live", dead), true},
        {"pid-dead-no-parent", true, test::info_text(dead), false},
        {"pid-dead-parent-alive", true, test::info_text(dead, "live", live), true},
        {"pid-dead-parent-dead", true, test::info_text(dead, "live", dead), false},
        {"pid-zero-parent-alive", true, test::info_text(0, "live", live), true},
        {"text-pid", true,
         R"({"kiv_id":"a","started":"t","mode":"m","pid":"123","session_id":"s","state":"live","parent_pid":)" +
             std::to_string(dead) + "}",
         true},
        {"unusable-info", true, "{not json", true},
    };
    for (const auto& c : cases) {
        const auto perch = test::make_perch(c.name);
        if (c.ready) {
            test::write_marker(perch, "ready");
        }
        if (!c.info.empty()) {
            test::write_info_text(perch, c.info);
        }
        EXPECT_EQ(is_perch_online(perch), c.online) << c.name;
        EXPECT_EQ(is_perch_online(perch, read_info(perch)), c.online) << c.name;
    }
    EXPECT_FALSE(is_perch_online(home.path() / "kivery" / "absent"));
    EXPECT_FALSE(is_perch_online(home.path() / "kivery" / "absent", std::nullopt));
}

// The form that takes the record judges by that record and does not read info.json again.
TEST_F(PerchOnline, TheGivenRecordDecides) {
    const auto perch = test::make_perch("p");
    test::write_marker(perch, "ready");
    test::write_info(perch, os::current_process_id());
    auto record = read_info(perch);
    ASSERT_TRUE(record);
    record->pid.value = test::dead_pid();
    EXPECT_TRUE(is_perch_online(perch));
    EXPECT_FALSE(is_perch_online(perch, record));
    record->parent_pid = os::current_process_id();
    EXPECT_TRUE(is_perch_online(perch, record));
}

} // namespace
