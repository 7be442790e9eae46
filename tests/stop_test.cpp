#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/stop.hpp"
#include "platform/file_owner.hpp"
#include "platform/path.hpp"
#include "platform/process_stamp.hpp"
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

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// The record's text with the start fingerprint of the process it was written for.
std::string with_pid_start(std::string text, std::uint32_t stamp) {
    text.insert(text.rfind('}'), R"(,"pid_start":)" + std::to_string(stamp));
    return text;
}

// Moves the record's time by `shift`, as a clock set after the record was written shows it.
void shift_record_time(const fs::path& dir, std::chrono::seconds shift) {
    std::error_code ec;
    const fs::path record = dir / "info.json";
    fs::last_write_time(record, fs::last_write_time(record) + shift, ec);
    ASSERT_FALSE(ec) << ec.message();
}

// `kiv` run with these arguments to its end.
ProcessOutput run_kiv(const std::vector<std::string>& arguments) {
    auto run = run_process(kiv_program(), arguments, "");
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
}

std::string single_outcome(std::string_view id) {
    return R"({"stopped":[")" + std::string(id) + R"("],"mode":"single"})" + "\n";
}

// The stop's note that the recorded process `pid` was left running: one line, kiv's own.
void expect_left_running_note(const std::string& err, std::uint32_t pid) {
    EXPECT_TRUE(err.starts_with("kiv: ")) << err;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_TRUE(err.contains("left process " + std::to_string(pid) + " running")) << err;
}

// Makes `file` another user's, where this test may; why not where it may not.
std::optional<std::string> give_to_another_user(const fs::path& file) {
#ifdef _WIN32
    if (!under_wine()) {
        return "Windows gives a file to another owner only with the restore privilege, which "
               "this test does not take";
    }
    // Wine shows a file of another host user as owned by another SID, and runs host programs:
    // the host's chown gives the file away, as far as this test runs as root there.
    using UnixName = char*(CDECL*)(LPCWSTR);
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
    const auto dos_name = reinterpret_cast<DosName>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (unix_name == nullptr || dos_name == nullptr) {
        return "this Wine does not name its files by the host's paths";
    }
    char* host_path = unix_name(file.c_str());
    WCHAR* chown = dos_name("/bin/chown");
    if (host_path == nullptr || chown == nullptr) {
        return "the host's path of the file or of chown is not known";
    }
    std::wstring command = L"chown 65534:65534 \"" + fs::path(host_path).wstring() + L"\"";
    ::HeapFree(::GetProcessHeap(), 0, host_path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const BOOL ran = ::CreateProcessW(chown, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &started);
    ::HeapFree(::GetProcessHeap(), 0, chown);
    if (!ran) {
        return "the host's chown cannot be started under this Wine";
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    // Wine tells nothing of a host program's end: the file's owner does.
    const bool given = wait_until(
        [&] {
            const auto read = os::read_owned_text(file);
            return read && *read && !(*read)->ours;
        },
        std::chrono::seconds(20));
    if (!given) {
        return "the host's chown did not give the file away (the test runs under Wine as a user "
               "other than root)";
    }
    return std::nullopt;
#else
    if (::geteuid() != 0) {
        return "only root gives a file to another user, and this test runs as uid " +
               std::to_string(::geteuid());
    }
    if (::chown(file.c_str(), 65534, 65534) != 0) {
        return "chown to uid 65534 failed: " +
               std::error_code(errno, std::generic_category()).message();
    }
    return std::nullopt;
#endif
}

// Makes `link` a symbolic link to the file `target`, where this system can; why not where not.
std::optional<std::string> make_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return "no link can be made here (it needs developer mode or a privilege): " +
               std::system_category().message(static_cast<int>(::GetLastError()));
    }
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return "this system makes no link that shows as one: Wine 8 answers the call without "
               "making a link, and shows a host's link as the file it points to";
    }
#else
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) {
        return "no link can be made here: " + ec.message();
    }
#endif
    return std::nullopt;
}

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

    // Records a new agent once the first pass has ended the first, which leaves the pause
    // between the passes (500 ms) to write it in, however long the first pass takes.
    std::jthread restart([&] {
        (void)first.wait(std::chrono::seconds(20));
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

// Whether the recorded process is the perch's agent does not follow the clocks: a record with
// the start fingerprint of the process it was written for is judged by that alone, so a clock
// set after the writing (a resumed machine, a time correction) changes nothing; one without it
// by its time.
TEST_F(StopTest, TheRecordedProcessIsJudgedByItsStartNotByTheClock) {
    using namespace std::chrono_literals;
    Process agent = idle_process();
    const auto stamp = os::process_start(agent.pid()).stamp;
    ASSERT_TRUE(stamp) << "the start of process " << agent.pid() << " cannot be read";
    const std::string plain = info_text(agent.pid(), "listener");
    const struct {
        const char* what;
        std::optional<std::uint32_t> pid_start;
        std::chrono::seconds shift;
        bool agent;
    } cases[] = {
        {"its start; the clock went forward since", *stamp, -1h, true},
        {"its start; the clock went back since", *stamp, 1h, true},
        {"another start; a record newer than the process", *stamp ^ 1u, 1h, false},
        {"another start; a record older than the process", *stamp ^ 1u, -1h, false},
        {"no start; a record older than the process", std::nullopt, -1h, false},
        {"no start; a record newer than the process", std::nullopt, 1h, true},
    };
    const fs::path dir = make_perch("p");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_info_text(dir, c.pid_start ? with_pid_start(plain, *c.pid_start) : plain);
        shift_record_time(dir, c.shift);
        EXPECT_EQ(recorded_agent(dir), c.agent ? std::optional(agent.pid()) : std::nullopt);
    }
}

// A listener's record names the listener, whatever the clock did after it was written: stop
// ends it and reports only what the outcome says.
TEST_F(StopTest, StopEndsAListenerWhateverTheClockDidSinceItsRecord) {
    KIV_SKIP_WITHOUT_PROGRAM();
    using namespace std::chrono_literals;
    const struct {
        const char* id;
        std::chrono::seconds shift;
    } cases[] = {{"forward", -1h}, {"back", 1h}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto listener = start_kiv({"listen", c.id}, home.path(), c.id);
        ASSERT_TRUE(listener) << listener.error().message;
        const fs::path dir = perch_dir(c.id);
        ASSERT_TRUE(wait_until(
            [&] { return fs::exists(dir / "ready") && read_pid(dir) == listener->pid(); }, 30s))
            << "kiv listen did not get ready: " << listener->err();
        shift_record_time(dir, c.shift);

        const ProcessOutput stop = run_kiv({"stop", c.id});
        EXPECT_EQ(stop.exit_code, 0);
        EXPECT_EQ(stop.out, single_outcome(c.id));
        EXPECT_EQ(stop.err, "");
        EXPECT_TRUE(listener->wait(20s)) << "the listener still runs";
    }
}

// A process that merely has the recorded ID now is left running, in either mode, and stop says
// so once on standard error; the outcome is what it always is.
TEST_F(StopTest, AProcessThatIsNotTheAgentIsLeftRunningAndStopSaysSo) {
    KIV_SKIP_WITHOUT_PROGRAM();
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "single");
        Process other = idle_process();
        const auto stamp = os::process_start(other.pid()).stamp;
        ASSERT_TRUE(stamp) << "the start of process " << other.pid() << " cannot be read";
        const fs::path dir = furnished_perch("p");
        // Written for an earlier process with this ID, later than this one started: only the
        // start tells them apart.
        write_info_text(dir, with_pid_start(info_text(other.pid(), "listener"), *stamp ^ 1u));
        shift_record_time(dir, std::chrono::hours(1));

        const ProcessOutput stop = all ? run_kiv({"stop", "--all"}) : run_kiv({"stop", "p"});
        EXPECT_EQ(stop.exit_code, 0);
        EXPECT_EQ(stop.out, all ? std::string(R"({"stopped":["p"],"mode":"all"})") + "\n"
                                : single_outcome("p"));
        expect_left_running_note(stop.err, other.pid());
        EXPECT_TRUE(still_runs(other));
        EXPECT_EQ(tree(dir), k_cleaned);
    }
}

// A record that another user owns (planted in a nuk home that others may write) names no
// process to end, even one it names exactly; stop says so and clears the perch all the same.
TEST_F(StopTest, AnotherUsersRecordNamesNoProcess) {
    KIV_SKIP_WITHOUT_PROGRAM();
    Process victim = idle_process();
    const auto stamp = os::process_start(victim.pid()).stamp;
    ASSERT_TRUE(stamp) << "the start of process " << victim.pid() << " cannot be read";
    const fs::path dir = furnished_perch("planted");
    write_info_text(dir, with_pid_start(info_text(victim.pid(), "listener"), *stamp));
    ASSERT_EQ(recorded_agent(dir), victim.pid()) << "the record as its own user's";
    if (const auto why_not = give_to_another_user(dir / "info.json")) {
        GTEST_SKIP() << *why_not;
    }

    EXPECT_EQ(recorded_agent(dir), std::nullopt);
    const ProcessOutput stop = run_kiv({"stop", "planted"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, single_outcome("planted"));
    expect_left_running_note(stop.err, victim.pid());
    EXPECT_TRUE(stop.err.contains(k_windows ? "S-1-" : "uid 65534")) << stop.err;
    EXPECT_TRUE(still_runs(victim));
    EXPECT_EQ(tree(dir), k_cleaned);
}

// A record that is a link names no process either, whoever owns what it points to.
TEST_F(StopTest, ALinkedRecordNamesNoProcess) {
    KIV_SKIP_WITHOUT_PROGRAM();
    Process victim = idle_process();
    const auto stamp = os::process_start(victim.pid()).stamp;
    ASSERT_TRUE(stamp) << "the start of process " << victim.pid() << " cannot be read";
    const fs::path elsewhere = home.path() / "elsewhere.json";
    write(elsewhere, with_pid_start(info_text(victim.pid(), "listener"), *stamp));
    const fs::path dir = furnished_perch("linked");
    if (const auto why_not = make_link(elsewhere, dir / "info.json")) {
        GTEST_SKIP() << *why_not;
    }

    EXPECT_EQ(recorded_agent(dir), std::nullopt);
    const ProcessOutput stop = run_kiv({"stop", "linked"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, single_outcome("linked"));
    EXPECT_TRUE(stop.err.starts_with("kiv: ")) << stop.err;
    EXPECT_EQ(std::ranges::count(stop.err, '\n'), 1) << stop.err;
    EXPECT_TRUE(stop.err.contains("link")) << stop.err;
    EXPECT_TRUE(still_runs(victim));
}

// The record is read with its owner and time through one handle, and never through a link or
// from anything but a regular file.
TEST_F(StopTest, TheRecordIsReadWithItsOwnerThroughOneHandle) {
    const fs::path dir = make_perch("p");
    const fs::path file = dir / "info.json";
    write(file, "text");
    const auto when = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, when);
    const auto mine = os::read_owned_text(file);
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_TRUE(*mine);
    EXPECT_EQ((*mine)->text, "text");
    EXPECT_TRUE((*mine)->ours) << (*mine)->owner;
    EXPECT_EQ((*mine)->owner.starts_with(k_windows ? "S-1-" : "uid "), true) << (*mine)->owner;
    const auto expected_time = std::chrono::file_clock::to_sys(when);
    EXPECT_LT(std::chrono::abs((*mine)->written - expected_time), std::chrono::seconds(2));

    for (const fs::path& missing : {dir / "none", dir / "none" / "info.json"}) {
        const auto read = os::read_owned_text(missing);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_FALSE(*read) << missing;
    }
    std::vector<fs::path> refused{dir};
#ifndef _WIN32
    // A FIFO would hold a plain open until someone writes to it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    refused.push_back(dir / "fifo");
#endif
    // Where no link can be made, ALinkedRecordNamesNoProcess says why.
    if (!make_link(file, dir / "link")) {
        refused.push_back(dir / "link");
    }
    for (const fs::path& path : refused) {
        const auto read = os::read_owned_text(path);
        EXPECT_FALSE(read) << path;
    }
}
