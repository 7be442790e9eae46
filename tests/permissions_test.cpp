// What kiv creates is readable and writable by its user alone, whatever the umask; what exists
// already keeps its permissions.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/types.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "platform/path.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/umask.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_windows_skip =
    "Windows: what kiv creates inherits the ACL of %LOCALAPPDATA%, which is the user's alone; "
    "kiv sets no permissions there";

constexpr fs::perms k_shared = fs::perms::group_all | fs::perms::others_all;

fs::perms mode_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
    return status.permissions() & fs::perms::mask;
}

std::string octal(fs::perms perms) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms));
    return text;
}

// Every entry at and below `root` (relative names) that group or others may use.
std::vector<std::string> shared_entries(const fs::path& root, std::set<std::string>& seen) {
    std::vector<std::string> shared;
    auto visit = [&](const fs::path& path) {
        const std::string name = os::path_to_utf8(path.lexically_relative(root.parent_path()));
        seen.insert(os::path_to_utf8(path.filename()));
        if (const fs::perms perms = mode_of(path); (perms & k_shared) != fs::perms::none) {
            shared.push_back(name + " " + octal(perms));
        }
    };
    visit(root);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        visit(it->path());
    }
    EXPECT_FALSE(ec) << ec.message();
    return shared;
}

// A connection that stays open after a read, so that SQLite's -wal and -shm files exist while
// the tree is looked at.
Result<sqlite::Connection> held_open(const fs::path& database, const std::string& table) {
    auto db = sqlite::Connection::open(database, std::chrono::milliseconds(5000));
    if (!db) {
        return db;
    }
    auto count = db->prepare("SELECT COUNT(*) FROM " + table);
    if (!count) {
        return forward_error(count);
    }
    if (auto row = count->step(); !row) {
        return forward_error(row);
    }
    return db;
}

// The steps a user takes, run either by the result forms in this process or by the `kiv`
// executable as a child (which inherits the umask).
enum class Step { List, Send, DoctorFix, Stop };

void run_in_process(Step step) {
    switch (step) {
    case Step::List:
        (void)list_result(false, false, false);
        break;
    case Step::Send: {
        const auto sent = send_result("p", "me", "secret");
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ(sent->status, SendStatus::Queued);
        break;
    }
    case Step::DoctorFix:
        (void)doctor_result(true);
        break;
    case Step::Stop:
        ASSERT_TRUE(stop_result("p", false));
        break;
    }
}

void run_kiv(Step step) {
    std::vector<std::string> arguments;
    switch (step) {
    case Step::List:
        arguments = {"list"};
        break;
    case Step::Send:
        arguments = {"send", "p", "secret", "--from", "me"};
        break;
    case Step::DoctorFix:
        arguments = {"doctor", "--fix"};
        break;
    case Step::Stop:
        arguments = {"stop", "p"};
        break;
    }
    const auto run = test::run_process(test::kiv_program(), arguments, "");
    ASSERT_TRUE(run) << run.error().message;
    // Doctor fails its layout check here: nothing made the folders kiv does not own.
    EXPECT_EQ(run->exit_code, step == Step::DoctorFix ? 1 : 0) << arguments[0] << ": " << run->err;
}

using Permissions = test::NukHomeTest;

// A fresh nuk home below missing parents, after send, list, doctor --fix and stop: nothing in
// it is open to group or others, SQLite's companion files included.
TEST_F(Permissions, WhatKivCreatesIsTheUsersAlone) {
    if (test::k_windows) {
        GTEST_SKIP() << k_windows_skip;
    }
    const struct {
        const char* name;
        std::function<void(Step)> run;
    } runners[] = {{"result forms", run_in_process}, {"kiv executable", run_kiv}};
    const test::ScopedUmask umask(022);
    for (const auto& runner : runners) {
        SCOPED_TRACE(runner.name);
        const fs::path first_missing = home.path() / runner.name;
        const test::ScopedEnv nuk_home("NUK_HOME",
                                       os::path_to_utf8(first_missing / "data" / "nuk"));

        runner.run(Step::List); // creates the nuk home, its parents and the kivery
        // The perch as an agent sets it up through kiv's helpers: spool and record.
        const fs::path perch = perch_dir("p");
        ASSERT_TRUE(open_spool("p", kivery_dir()));
        ASSERT_TRUE(write_file_atomic(perch / "info.json", test::info_text(1, "listener")));
        ASSERT_TRUE(write_file(session_cache_path(), "s1\tp\ns2\tq\n"));
        for (const Step step : {Step::Send, Step::DoctorFix, Step::Stop, Step::List}) {
            runner.run(step);
        }
        ASSERT_TRUE(fs::exists(perch / "spool.db")) << "a listener's perch keeps its spool";

        const auto spool = held_open(perch / "spool.db", "messages");
        ASSERT_TRUE(spool) << spool.error().message;
        const auto registry = held_open(kivery_dir() / ".registry", "agents");
        ASSERT_TRUE(registry) << registry.error().message;
        std::set<std::string> seen;
        EXPECT_EQ(shared_entries(first_missing, seen), std::vector<std::string>{});
        for (const char* name :
             {"data", "nuk", "kivery", "status", "p", "spool.db", "spool.db-wal", "spool.db-shm",
              ".registry", ".registry-wal", ".registry-shm", "info.json", ".session-cache"}) {
            EXPECT_TRUE(seen.contains(name)) << name << " was not looked at";
        }
    }
}

// A perch as a listener makes it, its directories through create_private_directories and its
// record through write_file_atomic: under the common umask nothing of it is open to others.
TEST_F(Permissions, ListenerPerchIsPrivateUnderTheCommonUmask) {
    if (test::k_windows) {
        GTEST_SKIP() << k_windows_skip;
    }
    const test::ScopedUmask umask(022);
    const fs::path kivery = home.path() / "fresh" / "kivery";
    const fs::path perch = kivery / "p";
    ASSERT_FALSE(create_private_directories(perch));
    const InfoJson info{.kiv_id = "p",
                        .started = "2026-01-02T03:04:05Z",
                        .mode = "listen",
                        .pid = PidValue{1u},
                        .session_id = "",
                        .state = PerchState::Listener,
                        .parent_pid = std::nullopt,
                        .parent_id = std::nullopt,
                        .agent_id = std::nullopt};
    ASSERT_TRUE(write_file_atomic(perch / k_info_file, info_json_text(info)));
    for (const fs::path& dir : {kivery.parent_path(), kivery, perch}) {
        EXPECT_EQ(octal(mode_of(dir)), "0700") << dir;
    }
    EXPECT_EQ(octal(mode_of(perch / k_info_file)), "0600");
}

// A queued message's marker, which stop removes before the tree above is looked at.
TEST_F(Permissions, MarkersArePrivate) {
    if (test::k_windows) {
        GTEST_SKIP() << k_windows_skip;
    }
    const test::ScopedUmask umask(022);
    ASSERT_TRUE(open_spool("p", kivery_dir()));
    ASSERT_TRUE(queue_message("p", "me", "secret", kivery_dir()));
    EXPECT_EQ(octal(mode_of(perch_dir("p") / ".has-messages")), "0600");
    EXPECT_EQ(octal(mode_of(perch_dir("p"))), "0700");
}

// What exists already is left as it is: a nuk home shared on purpose stays shared, files that
// kiv rewrites in place keep their modes, and SQLite gives its companion files the spool's.
TEST_F(Permissions, ExistingEntriesKeepTheirModes) {
    if (test::k_windows) {
        GTEST_SKIP() << k_windows_skip;
    }
    const test::ScopedUmask umask(022);
    const fs::path kivery = home.path() / "kivery";
    const fs::path perch = kivery / "p";
    ASSERT_TRUE(fs::create_directories(perch));
    test::write_info_text(perch, test::info_text(1, "listener"));
    ASSERT_TRUE(write_file(perch / "spool.db", "")); // an empty file is an empty database
    ASSERT_TRUE(write_file(perch / ".has-messages", "old"));
    ASSERT_TRUE(write_file(kivery / ".session-cache", "s1\tp\ns2\tq\n"));
    const struct {
        fs::path path;
        fs::perms mode;
    } existing[] = {
        {home.path(), fs::perms(0755)},
        {kivery, fs::perms(0755)},
        {perch, fs::perms(0750)},
        {perch / "spool.db", fs::perms(0644)},
        {perch / ".has-messages", fs::perms(0640)},
        {kivery / ".session-cache", fs::perms(0644)},
    };
    for (const auto& e : existing) {
        fs::permissions(e.path, e.mode);
    }

    const auto sent = send_result("p", "me", "secret");
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(sent->status, SendStatus::Queued);
    (void)doctor_result(true);
    {
        const auto spool = held_open(perch / "spool.db", "messages");
        ASSERT_TRUE(spool) << spool.error().message;
        for (const char* companion : {"spool.db-wal", "spool.db-shm"}) {
            EXPECT_EQ(octal(mode_of(perch / companion)), "0644") << companion;
        }
    }
    // The send emptied the marker in place: its mode stays.
    EXPECT_EQ(read_file(perch / ".has-messages"), "");
    EXPECT_EQ(octal(mode_of(perch / ".has-messages")), "0640");
    ASSERT_TRUE(stop_result("p", false));
    EXPECT_EQ(read_file(kivery / ".session-cache"), "s2\tq\n");

    for (const auto& e : existing) {
        if (e.path.filename() != ".has-messages") {
            EXPECT_EQ(octal(mode_of(e.path)), octal(e.mode)) << e.path;
        }
    }
    // New entries beside the shared ones are private all the same.
    EXPECT_EQ(octal(mode_of(kivery / ".registry")), "0600");
    EXPECT_EQ(octal(mode_of(home.path() / "status")), "0700");
}

} // namespace
} // namespace kiv
