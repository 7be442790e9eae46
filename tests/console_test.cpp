// What reaches `kiv` from its console: arguments that are not Unicode, and a body typed at a
// terminal.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: kiv starts slowly under Wine and on a busy machine.
constexpr auto k_run_limit = 60s;

class Console : public test::NukHomeTest {
protected:
    static std::vector<SpoolMessage> waiting(const std::string& id) {
        if (!fs::exists(perch_dir(id) / k_spool_file)) {
            return {};
        }
        auto rows = peek_pending(id, kivery_dir());
        EXPECT_TRUE(rows) << rows.error().message;
        return rows.value_or(std::vector<SpoolMessage>{});
    }
};

// "\xED\xA0\x80" is what UTF-8's scheme would make of the lone surrogate U+D800: on Windows the
// test hands the child that surrogate in its UTF-16 command line, on POSIX these bytes. Either
// way the argument is refused; nothing is sent with U+FFFD in its place.
TEST_F(Console, AnArgumentThatIsNotUnicodeIsRefusedNeverAltered) {
    KIV_SKIP_WITHOUT_PROGRAM();
    test::make_perch("alice");
    const std::string bad = "a\xED\xA0\x80z";
    struct Case {
        std::vector<std::string> arguments;
        const char* refused;
    };
    const std::vector<Case> cases = {
        {{"send", "alice", bad}, "BODY is not valid UTF-8"},
        {{"send", "alice", "hi", "--from", bad}, "SENDER is not valid UTF-8"},
        {{"send", "alice" + bad, "hi"}, "TARGET is not valid UTF-8"},
        {{"inbox", bad}, "ID is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        const auto run = test::run_process(test::kiv_program(), c.arguments, "", {}, k_run_limit);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->exit_code, 1) << run->out;
        EXPECT_EQ(run->out, "");
        EXPECT_EQ(run->err, std::string("kiv: ") + c.refused + "\n");
    }
    EXPECT_TRUE(waiting("alice").empty());
}

#ifndef _WIN32

// `kiv send alice -` on a terminal of its own (a pseudo-terminal without echo), with `typed`
// typed at once; whether it ended by itself within the limit (else it is killed).
struct Typed {
    bool ended = false;
    int status = 0;
};

Typed send_typed(const std::string& typed, const fs::path& output) {
    Typed result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return result;
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    termios mode{};
    if (terminal < 0 || out < 0 || ::tcgetattr(terminal, &mode) != 0) {
        ADD_FAILURE() << "cannot open the terminal: " << std::strerror(errno);
        return result;
    }
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(terminal, TCSANOW, &mode);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, terminal, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> arguments = {
        test::kiv_program(), "send", "alice", "-", "--from", "tty"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, test::kiv_program(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(terminal);
    ::close(out);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        ::close(master);
        return result;
    }
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The terminal stays open meanwhile: its closing would end the input and hide a command
    // that waits for more.
    const auto deadline = std::chrono::steady_clock::now() + k_run_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &result.status, WNOHANG) == pid) {
            result.ended = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!result.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &result.status, 0);
    }
    ::close(master);
    return result;
}

TEST_F(Console, SendDashAtATerminalEndsItsBodyAtTheFirstCtrlD) {
    KIV_SKIP_WITHOUT_PROGRAM();
    struct Case {
        std::string typed; // "\x04" is Ctrl-D
        std::string body;
    };
    const std::vector<Case> cases = {
        {"hello\x04", "hello"},
        {"line one\nline two\x04", "line one\nline two"},
        {"line one\n\x04", "line one"}, // send trims the body's ends
        {"\x04", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        test::make_perch("alice");
        const fs::path output = home.path() / "send-output";
        const Typed run = send_typed(c.typed, output);
        EXPECT_TRUE(run.ended) << "still reading after the first Ctrl-D";
        const std::vector<SpoolMessage> rows = waiting("alice");
        if (c.body.empty()) {
            // An empty body is refused as ever.
            const auto said = read_file(output);
            EXPECT_NE(said.value_or("").find(R"("status":"empty_message")"), std::string::npos)
                << said.value_or("");
            EXPECT_TRUE(rows.empty());
        } else {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].body, c.body);
            EXPECT_EQ(rows[0].from_id, "tty");
        }
        fs::remove_all(perch_dir("alice"));
    }
}

#else

TEST_F(Console, SendDashAtATerminalEndsItsBodyAtTheFirstCtrlD) {
    GTEST_SKIP() << "a console cannot be typed into from a test under Wine; Windows ends a "
                    "console's input at a line of Ctrl-Z, which reads as the end at once";
}

#endif

} // namespace
} // namespace kiv
