#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/doctor.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/agents.hpp"
#include "support/doctor_fixtures.hpp"
#include "support/perch_files.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"

#include <cstdint>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::fail;
using test::fill_spool;
using test::NukHomeTest;
using test::pass;
using test::ScopedEnv;
using test::touch;
using test::warn;
using ::testing::UnorderedElementsAreArray;

using DoctorLayout = NukHomeTest;

TEST_F(DoctorLayout, ReportsTheMissingEntriesInOrder) {
    struct Case {
        std::vector<std::string> directories;
        std::vector<std::string> files;
        CheckRow expected;
    };
    const std::string all_present =
        "all subdirectories present at " + os::path_to_utf8(home.path());
    const Case cases[] = {
        {{},
         {},
         fail("nuk layout", "missing: kivery, zindles/tracked, pulses, status, logs_latest")},
        // A plain file counts as present, and "zindles" alone is not "zindles/tracked".
        {{"kivery", "status", "zindles"},
         {"pulses"},
         fail("nuk layout", "missing: zindles/tracked, logs_latest")},
        {{"kivery", "zindles/tracked", "pulses", "status", "logs_latest"},
         {},
         pass("nuk layout", all_present)},
    };
    for (const Case& c : cases) {
        fs::remove_all(home.path() / "kivery");
        for (const char* entry : {"zindles", "pulses", "status", "logs_latest"}) {
            fs::remove_all(home.path() / entry);
        }
        for (const std::string& directory : c.directories) {
            fs::create_directories(home.path() / os::path_from_utf8(directory));
        }
        for (const std::string& file : c.files) {
            touch(home.path() / file);
        }
        EXPECT_EQ(check_layout(), c.expected);
    }
}

TEST(DoctorEnvVars, ReportsWhichOfKivAndLiveAreMissing) {
    const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
    struct Case {
        std::optional<std::string_view> kiv;
        std::optional<std::string_view> live;
        CheckRow expected;
    };
    const Case cases[] = {
        {"k", "l", pass("env vars", "$KIV and $LIVE both set")},
        {"", "", pass("env vars", "$KIV and $LIVE both set")},
        {std::nullopt, "l", warn("env vars", "missing: $KIV" + hint)},
        {"k", std::nullopt, warn("env vars", "missing: $LIVE" + hint)},
        {std::nullopt, std::nullopt, warn("env vars", "missing: $KIV, $LIVE" + hint)},
    };
    for (const Case& c : cases) {
        const ScopedEnv kiv("KIV", c.kiv);
        const ScopedEnv live("LIVE", c.live);
        EXPECT_EQ(check_env_vars(), c.expected);
    }
}

using DoctorStalePerches = NukHomeTest;

TEST_F(DoctorStalePerches, CountsActivePerchesAndReportsStaleOnes) {
    const std::uint32_t alive = os::current_process_id();
    const std::uint32_t dead = test::dead_pid();
    struct Perch {
        std::string id;
        bool ready;
        std::optional<std::string> info; // info.json text; none for no file
    };
    struct Case {
        std::vector<Perch> perches;
        std::vector<CheckRow> expected; // with fix false
    };
    const Case cases[] = {
        {{}, {pass("stale perches", "0 active, 0 stale")}},
        {{{"a", true, test::info_text(alive)},
          {"b", true, test::info_text(dead, "live", alive)},
          {"c", true, test::info_text(alive, "working")},
          {"d", false, test::info_text(dead)}},
         {pass("stale perches", "3 active, 0 stale")}},
        // No readable pid counts as dead here, unlike the online test.
        {{{"a", true, test::info_text(alive)},
          {"no-info", true, std::nullopt},
          {"both-dead", true, test::info_text(dead, "live", dead)},
          {"text-pid", true,
           R"({"kiv_id":"a","started":"t","mode":"m","pid":"7","session_id":"s","state":"live"})"}},
         {warn("perch:no-info", "stale (pid + parent_pid dead)"),
          warn("perch:both-dead", "stale (pid + parent_pid dead)"),
          warn("perch:text-pid", "stale (pid + parent_pid dead)")}},
    };
    for (const Case& c : cases) {
        fs::remove_all(kivery_dir());
        for (const Perch& perch : c.perches) {
            const fs::path dir = test::make_perch(perch.id);
            if (perch.ready) {
                test::write_marker(dir, "ready");
            }
            if (perch.info) {
                test::write_info_text(dir, *perch.info);
            }
        }
        touch(kivery_dir() / ".session-cache");
        EXPECT_THAT(check_stale_perches(false), UnorderedElementsAreArray(c.expected));
        for (const Perch& perch : c.perches) {
            EXPECT_EQ(path_exists(perch_dir(perch.id) / "ready"), perch.ready) << perch.id;
        }
    }
}

TEST_F(DoctorStalePerches, FixRemovesOnlyTheStaleReadyFiles) {
    const fs::path live = test::make_perch("live");
    test::write_marker(live, "ready");
    test::write_info(live, os::current_process_id());
    const fs::path stale = test::make_perch("stale");
    test::write_marker(stale, "ready");
    test::write_info(stale, test::dead_pid());

    EXPECT_THAT(check_stale_perches(true),
                testing::ElementsAre(warn("perch:stale", "stale -- removed ready file")));
    EXPECT_FALSE(path_exists(stale / "ready"));
    EXPECT_TRUE(path_exists(live / "ready"));
    // The repaired perch is no longer examined.
    EXPECT_THAT(check_stale_perches(true),
                testing::ElementsAre(pass("stale perches", "1 active, 0 stale")));
}

TEST(DoctorPidFile, ParsesTrimmedDecimalIds) {
    const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
        {" 4242\r\n", 4242},
        {"+17", 17},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"\xC2\xA0"
         "12\xE2\x80\x83",
         12}, // no-break space and em space are white space too
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        EXPECT_EQ(parse_pid_file(content), expected) << '"' << content << '"';
    }
}

using DoctorPidFiles = NukHomeTest;

TEST_F(DoctorPidFiles, ReportsDeadWrappersAndDeletesTheirFilesOnlyWithFix) {
    const std::uint32_t dead = test::dead_pid();
    const std::string dead_text = std::to_string(dead);
    const fs::path status = status_dir();

    EXPECT_THAT(check_pid_files(false),
                testing::ElementsAre(pass("pid files", "0 wrapper pid files, all alive")));

    touch(status / ".zindle-wrapper-live.pid", "+" + std::to_string(os::current_process_id()));
    touch(status / ".zindle-wrapper-letters.pid", "abc");
    touch(status / "zindle-wrapper-nodot.pid", dead_text);
    touch(status / ".zindle-wrapper-other.txt", dead_text);
    EXPECT_THAT(check_pid_files(false),
                testing::ElementsAre(pass("pid files", "1 wrapper pid files, all alive")));

    touch(status / ".zindle-wrapper-x.pid", " " + dead_text + "\r\n");
    EXPECT_THAT(check_pid_files(false),
                testing::ElementsAre(warn("pid:.zindle-wrapper-x.pid", "dead pid " + dead_text)));
    EXPECT_TRUE(path_exists(status / ".zindle-wrapper-x.pid"));

    EXPECT_THAT(check_pid_files(true),
                testing::ElementsAre(
                    warn("pid:.zindle-wrapper-x.pid", "dead pid " + dead_text + " -- removed")));
    EXPECT_FALSE(path_exists(status / ".zindle-wrapper-x.pid"));
    for (const char* kept : {".zindle-wrapper-live.pid", ".zindle-wrapper-letters.pid",
                             "zindle-wrapper-nodot.pid", ".zindle-wrapper-other.txt"}) {
        EXPECT_TRUE(path_exists(status / kept)) << kept;
    }
}

using DoctorSpoolCapacity = NukHomeTest;

TEST_F(DoctorSpoolCapacity, WarnsAboveEitherLimitWithRoundedKilobytes) {
    struct Case {
        int messages;
        std::int64_t chars;
        std::vector<CheckRow> expected;
    };
    const Case cases[] = {
        {100, 512000, {pass("spool capacity", "all spools within limits")}},
        {101, 1536, {warn("spool:p", "101 messages, 2KB -- consider draining")}},
        // Halves go to the even neighbour: 2.5 -> 2, 3.5 -> 4.
        {101, 2560, {warn("spool:p", "101 messages, 2KB -- consider draining")}},
        {101, 3584, {warn("spool:p", "101 messages, 4KB -- consider draining")}},
        {1, 512001, {warn("spool:p", "1 messages, 500KB -- consider draining")}},
    };
    for (const Case& c : cases) {
        fs::remove_all(kivery_dir());
        fill_spool(test::make_perch("p"), c.messages, c.chars);
        EXPECT_EQ(check_spool_capacity(), c.expected) << c.messages << " / " << c.chars;
    }
}

TEST_F(DoctorSpoolCapacity, OpensTheSpoolOfTheDirectoryFoundUnderALossyName) {
    const fs::path name(std::string("bad\xff"));
    if (os::path_to_utf8(name) != "bad\xEF\xBF\xBD") {
        GTEST_SKIP() << "this platform's names cannot hold the invalid byte 0xFF";
    }
    const fs::path perch = kivery_dir() / name;
    fs::create_directories(perch);
    fill_spool(perch, 101, 101);

    EXPECT_THAT(check_spool_capacity(),
                testing::ElementsAre(
                    warn("spool:bad\xEF\xBF\xBD", "101 messages, 0KB -- consider draining")));
    EXPECT_FALSE(path_exists(kivery_dir() / os::path_from_utf8("bad\xEF\xBF\xBD")));
}

using DoctorResult = NukHomeTest;

TEST_F(DoctorResult, LayoutIsCheckedBeforeTheChecksThatCreateDirectories) {
    EXPECT_EQ(doctor_result(false).checks.at(0).detail,
              "missing: kivery, zindles/tracked, pulses, status, logs_latest");
    EXPECT_EQ(doctor_result(false).checks.at(0).detail,
              "missing: zindles/tracked, pulses, logs_latest");
}

TEST_F(DoctorResult, RunsTheChecksInOrderAndRepairsOnlyWithFix) {
    const ScopedEnv kiv("KIV", "k");
    const ScopedEnv live("LIVE", std::nullopt);
    const std::uint32_t dead = test::dead_pid();
    const fs::path perch = test::make_perch("s");
    test::write_marker(perch, "ready");
    test::write_info(perch, dead);
    fill_spool(perch, 101, 101);
    const fs::path pid_file = status_dir() / ".zindle-wrapper-w.pid";
    touch(pid_file, std::to_string(dead));
    test::add_agent(kivery_dir(), "s", "not-an-address", dead);

    const auto names = [](const DoctorOutcome& outcome) {
        std::vector<std::string> found;
        for (const DoctorCheck& check : outcome.checks) {
            found.push_back(check.name + " " + check.status);
        }
        return found;
    };
    const std::vector<std::string> expected = {"nuk layout fail",
                                               "env vars warn",
                                               "perch:s warn",
                                               "registry warn",
                                               "pid:.zindle-wrapper-w.pid warn",
                                               "spool:s warn"};

    const DoctorOutcome report = doctor_result(false);
    EXPECT_EQ(names(report), expected);
    EXPECT_EQ(std::tuple(report.pass_count, report.warn_count, report.fail_count),
              std::tuple(0u, 5u, 1u));
    EXPECT_TRUE(path_exists(perch / "ready"));
    EXPECT_TRUE(path_exists(pid_file));
    EXPECT_EQ(test::agent_count(), 1);

    const DoctorOutcome repaired = doctor_result(true);
    EXPECT_EQ(names(repaired), expected);
    EXPECT_EQ(repaired.checks.at(2).detail, "stale -- removed ready file");
    EXPECT_EQ(repaired.checks.at(3).detail, "0 alive, 1 stale -- cleaned");
    EXPECT_EQ(repaired.checks.at(4).detail, "dead pid " + std::to_string(dead) + " -- removed");
    EXPECT_FALSE(path_exists(perch / "ready"));
    EXPECT_FALSE(path_exists(pid_file));
    EXPECT_EQ(test::agent_count(), 0);
}

} // namespace
} // namespace kiv
