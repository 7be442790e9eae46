#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/stop.hpp"
#include "platform/path.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace kiv;
using namespace kiv::test;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// Every name below `root`, relative to it and sorted; SQLite's companion files of the spool are
// left out, as they come and go with its connections.
Names tree(const fs::path& root) {
    Names names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = os::path_to_utf8(it->path().lexically_relative(root));
        std::ranges::replace(name, '\\', '/'); // one separator on every platform
        if (name.starts_with("spool.db-")) {
            continue;
        }
        names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    return names;
}

void write(const fs::path& path, std::string_view content) {
    const auto written = write_file(path, content);
    ASSERT_TRUE(written) << written.error().message;
}

// A perch with a spool, every marker and an inbox mixing message files with others.
fs::path furnished_perch(std::string_view id) {
    const fs::path dir = make_perch(id);
    EXPECT_TRUE(open_spool_at(dir));
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        write_marker(dir, marker);
    }
    std::error_code ec;
    fs::create_directories(dir / "inbox" / "dir.msg", ec);
    EXPECT_FALSE(ec) << ec.message();
    for (const char* name : {"a.msg", "b.c.msg", "d.MSG", "e.txt", ".msg", "f.msg.bak"}) {
        write(dir / "inbox" / name, "m");
    }
    return dir;
}

// What a kept perch holds after its cleanup.
const Names k_cleaned = {"inbox",       "inbox/.msg",      "inbox/d.MSG", "inbox/dir.msg",
                         "inbox/e.txt", "inbox/f.msg.bak", "info.json",   "spool.db"};

bool still_runs(Process& child) {
    return !child.wait(std::chrono::milliseconds(100));
}

// Ended as stop ends an agent: POSIX asks first (SIGTERM), then forces (SIGKILL).
bool was_terminated(Process& child) {
    const auto exit = child.wait(std::chrono::seconds(5));
    return exit && (exit->terminated || (!k_windows && exit->signal == SIGTERM));
}

class StopTest : public NukHomeTest {};

} // namespace

// Refusals come before anything is resolved: not even the nuk home is created.
TEST_F(StopTest, RefusalsTouchNothing) {
    const fs::path fresh = home.path() / "fresh";
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(fresh));
    const struct {
        std::optional<std::string_view> id;
        const char* message;
    } cases[] = {
        {std::nullopt, "stop requires an ID or --all"},
        {"", R"(invalid perch ID "": it is empty)"},
        {".", R"(invalid perch ID ".": "." and ".." name no folder of their own)"},
        {"..", R"(invalid perch ID "..": "." and ".." name no folder of their own)"},
        {"a/b",
         R"(invalid perch ID "a/b": it holds "/"; a perch ID is one folder name, without \, / or :)"},
        {"a\\b",
         R"(invalid perch ID "a\b": it holds "\"; a perch ID is one folder name, without \, / or :)"},
        {"c:x",
         R"(invalid perch ID "c:x": it holds ":"; a perch ID is one folder name, without \, / or :)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto outcome = stop_result(c.id, false);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(fresh));
}

// The recorded agent is ended; the recorded state decides between removal and cleanup.
TEST_F(StopTest, StopOneEndsTheAgentAndClearsThePerchByState) {
    using InfoText = std::function<std::optional<std::string>(std::uint32_t pid)>;
    const auto info = [](const char* state) -> InfoText {
        return [state](std::uint32_t pid) { return info_text(pid, state); };
    };
    const struct {
        const char* id;
        InfoText info;
        bool terminated;
        bool kept;
    } cases[] = {
        {"listener", info("listener"), true, true},
        {"live", info("live"), true, true},
        {"zindle", info("zindle"), true, true},
        {"working", info("working"), true, false},
        {"no-record", [](std::uint32_t) { return std::nullopt; }, false, false},
        {"not-json", [](std::uint32_t pid) { return "{\"pid\":" + std::to_string(pid); }, false,
         false},
        {"no-mode",
         [](std::uint32_t pid) {
             return R"({"kiv_id":"a","started":"t","pid":)" + std::to_string(pid) +
                    R"(,"session_id":"s","state":"listener"})";
         },
         false, false},
        {"text-pid",
         [](std::uint32_t pid) {
             return R"({"kiv_id":"a","started":"t","mode":"m","pid":")" + std::to_string(pid) +
                    R"(","session_id":"s","state":"listener"})";
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Process agent = idle_process();
        const fs::path dir = furnished_perch(c.id);
        if (const auto text = c.info(agent.pid())) {
            write_info_text(dir, *text);
        }

        const auto outcome = stop_result(c.id, false);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(to_json(*outcome),
                  R"({"stopped":[")" + std::string(c.id) + R"("],"mode":"single"})");
        EXPECT_EQ(c.terminated ? was_terminated(agent) : still_runs(agent), true);
        if (c.kept) {
            EXPECT_EQ(tree(dir), k_cleaned);
        } else {
            EXPECT_FALSE(fs::exists(dir));
        }
    }
}

// A perch that does not exist is still stopped: its session lines go, nothing is created.
TEST_F(StopTest, StopOneWithoutPerchDirectory) {
    const fs::path fresh = home.path() / "fresh";
    {
        ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(fresh));
        const auto outcome = stop_result("ghost", false);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(to_json(*outcome), R"({"stopped":["ghost"],"mode":"single"})");
        EXPECT_EQ(tree(fresh), Names{"kivery"});
    }

    const fs::path cache = session_cache_path();
    write(cache, "s1\tghost\ns2\tother\n");
    ASSERT_TRUE(stop_result("ghost", false));
    EXPECT_EQ(read_file(cache), "s2\tother\n");
    EXPECT_EQ(tree(kivery_dir()), Names{".session-cache"});

    // A shared file of the kivery is a valid name but no perch: it stays as it was.
    write(kivery_dir() / ".registry", "rows");
    ASSERT_TRUE(stop_result(".registry", false));
    EXPECT_EQ(read_file(kivery_dir() / ".registry"), "rows");
}

TEST(StopSessionLines, DropTheLinesEndingInTabAndId) {
    const struct {
        const char* text;
        const char* id;
        const char* kept;
    } cases[] = {
        {"s1\tagent1\r\ns2\tagent10\ns3\tagent1", "agent1", "s2\tagent10\n"},
        {"a\tx\nb\tx\r\nc\tx", "x", ""},
        {"", "x", ""},
        {"\n\na\tx\n", "x", "\n\n"},             // empty lines are lines of their own
        {"k\r\nl\n", "x", "k\nl\n"},             // kept lines end in "\n" alone
        {"a\tx\r", "x", "a\tx\r\n"},             // a final "\r" without "\n" is text
        {"a\r\tx\nb\tx\r\r\n", "x", "b\tx\r\n"}, // only the "\r" before "\n" is line ending
        {"ax\na\ty\tx\nx\n", "x", "ax\nx\n"},    // the tab belongs to the suffix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(without_session_lines(c.text, c.id), c.kept);
    }
}

TEST_F(StopTest, ForgetSessionRewritesTheCacheOrLeavesItAlone) {
    const fs::path cache = session_cache_path();
    const struct {
        std::optional<std::string> before;
        std::optional<std::string> after;
    } cases[] = {
        {"s1\tagent1\r\ns2\tagent10\ns3\tagent1", "s2\tagent10\n"},
        {"s1\tagent1\n", ""},                         // emptied, not deleted
        {"s1\tagent1\n\xff\n", "s1\tagent1\n\xff\n"}, // not UTF-8: untouched
        {std::nullopt, std::nullopt},                 // missing: not created
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("<missing>"));
        std::error_code ec;
        fs::remove(cache, ec);
        if (c.before) {
            write(cache, *c.before);
        }
        forget_session("agent1");
        const auto after = read_file(cache);
        EXPECT_EQ(after ? std::optional(*after) : std::nullopt, c.after);
    }
}

TEST(StopInbox, MsgExtensionRule) {
    const struct {
        const char* name;
        bool msg;
    } cases[] = {
        {"a.msg", true},  {"b.c.msg", true}, {"..msg", true},   {"x..msg", true},
        {"d.MSG", false}, {"e.txt", false},  {".msg", false},   {"f.msg.bak", false},
        {"msg", false},   {"msg.", false},   {"..", false},     {".", false},
        {"", false},      {"a.msgx", false}, {"a.xmsg", false}, {"\xff.msg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_msg_extension(c.name), c.msg);
    }
}

// All mode ends every recorded agent (also one recorded between the passes), deletes the
// session cache and clears every subdirectory; the ID is ignored and plain files stay.
TEST_F(StopTest, StopAllEndsEveryAgentAndClearsEveryPerch) {
    Process keeper = idle_process();
    Process worker = idle_process();
    Process first = idle_process();
    Process restarted = idle_process();
    const fs::path keep = furnished_perch("keep");
    write_info(keep, keeper.pid(), "listener");
    write_info(furnished_perch("work"), worker.pid(), "working");
    furnished_perch(".bare");
    const fs::path again = make_perch("again");
    write_info(again, first.pid(), "live");
    const fs::path kivery = kivery_dir();
    for (const char* file : {".registry", ".session-cache", "plain"}) {
        write(kivery / file, "x");
    }

    // Records a new agent after the first pass has run and well before the second.
    std::jthread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        write_info(again, restarted.pid(), "live");
    });
    const auto outcome = stop_result("ghost", true);
    restart.join();

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->mode, StopMode::All);
    auto stopped = outcome->stopped;
    std::ranges::sort(stopped);
    EXPECT_EQ(stopped, (Names{".bare", "again", "keep", "work"}));
    for (Process* agent : {&keeper, &worker, &first, &restarted}) {
        EXPECT_TRUE(was_terminated(*agent)) << "pid " << agent->pid();
    }
    EXPECT_EQ(tree(keep), k_cleaned);
    EXPECT_EQ(tree(again), Names{"info.json"});
    for (const char* gone : {"work", ".bare", "ghost", ".session-cache"}) {
        EXPECT_FALSE(fs::exists(kivery / gone)) << gone;
    }
    for (const char* kept : {".registry", "plain"}) {
        EXPECT_TRUE(fs::exists(kivery / kept)) << kept;
    }
}

// A recorded ID that a process started after the record was written merely reuses: stop leaves
// that process alone, in either mode, and still clears the perch.
TEST_F(StopTest, AProcessStartedAfterTheRecordIsNotItsAgent) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "single");
        const fs::path dir = furnished_perch("reused");
        Process newcomer = idle_process();
        write_info(dir, newcomer.pid(), "listener");
        // The record is a minute old: the agent it names ended, and its ID went to newcomer.
        std::error_code ec;
        fs::last_write_time(dir / "info.json",
                            fs::last_write_time(dir / "info.json") - std::chrono::minutes(1), ec);
        ASSERT_FALSE(ec) << ec.message();

        const auto outcome = all ? stop_result(std::nullopt, true) : stop_result("reused", false);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_TRUE(still_runs(newcomer));
        EXPECT_EQ(tree(dir), k_cleaned);
    }
}

// POSIX: an agent that does not end when asked is forced, in either mode.
TEST_F(StopTest, AnAgentThatIgnoresTheRequestIsForced) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has one way to end a process, TerminateProcess, which the other "
                    "stop tests cover";
#else
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "single");
        auto deaf = Process::start("sh", {"-c", "trap '' TERM; echo deaf; exec sleep 60"},
                                   {.output = Output::files,
                                    .output_dir = home.path(),
                                    .output_name = all ? "all" : "single"});
        ASSERT_TRUE(deaf) << deaf.error().message;
        // Asked only once the request is ignored.
        ASSERT_TRUE(wait_until([&] { return deaf->out() == "deaf\n"; }, std::chrono::seconds(30)));
        const fs::path dir = furnished_perch("deaf");
        write_info(dir, deaf->pid(), "listener");
        const auto outcome = all ? stop_result(std::nullopt, true) : stop_result("deaf", false);
        ASSERT_TRUE(outcome) << outcome.error().message;
        const auto exit = deaf->wait(std::chrono::seconds(5));
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->signal, SIGKILL);
    }
#endif
}

TEST_F(StopTest, StopAllOnKiveryWithoutPerches) {
    const fs::path kivery = kivery_dir();
    write(kivery / ".session-cache", "s\tx\n");
    write(kivery / "plain", "x");
    const auto outcome = stop_result(std::nullopt, true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(to_json(*outcome), R"({"stopped":[],"mode":"all"})");
    EXPECT_EQ(tree(kivery), Names{"plain"});
}

// A name that is not valid UTF-8 is reported with U+FFFD, and its own directory is cleared.
TEST_F(StopTest, StopAllClearsNamesThatAreNotUnicode) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file name cannot hold invalid UTF-8 bytes";
#else
    const fs::path kivery = kivery_dir();
    const fs::path removed = kivery / fs::path(std::string("x\xff"));
    const fs::path cleaned = kivery / fs::path(std::string("y\xfe"));
    ASSERT_TRUE(fs::create_directory(removed));
    ASSERT_TRUE(fs::create_directory(cleaned));
    write_info(cleaned, dead_pid(), "listener");
    write_marker(cleaned, "ready");

    auto outcome = stop_result(std::nullopt, true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    std::ranges::sort(outcome->stopped);
    EXPECT_EQ(outcome->stopped, (Names{"x\uFFFD", "y\uFFFD"}));
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_EQ(tree(cleaned), Names{"info.json"});
    EXPECT_EQ(tree(kivery), (Names{"y\uFFFD", "y\uFFFD/info.json"}));
#endif
}
