// End-to-end tests of the built `kiv` executable, run as a child process on a temporary nuk home.
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "kiv/doctor.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/doctor_fixtures.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::ProcessOutput;

class Cli : public test::NukHomeTest {
protected:
    static ProcessOutput kiv(const std::vector<std::string>& arguments, std::string_view input = "",
                             const std::map<std::string, std::string>& environment = {}) {
        Result<ProcessOutput> run =
            test::run_process(test::kiv_program(), arguments, input, environment);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }
};

struct Stored {
    std::string from;
    std::string body;
    bool operator==(const Stored&) const = default;
};

void PrintTo(const Stored& row, std::ostream* out) {
    *out << testing::PrintToString(row.from) << " / " << testing::PrintToString(row.body);
}

// The rows of the spool in `perch`, in the order they were queued; none when it has no spool.
std::vector<Stored> stored_messages(const fs::path& perch) {
    std::vector<Stored> rows;
    if (!fs::exists(perch / "spool.db")) {
        return rows;
    }
    Result<sqlite::Connection> spool = open_spool_at(perch);
    EXPECT_TRUE(spool) << spool.error().message;
    if (!spool) {
        return rows;
    }
    Result<sqlite::Statement> query =
        spool->prepare("SELECT from_id, body FROM messages ORDER BY id");
    EXPECT_TRUE(query);
    while (query && query->step().value_or(false)) {
        rows.push_back({query->column_text(0).value_or("?"), query->column_text(1).value_or("?")});
    }
    return rows;
}

// The JSON line is the same whatever the status; the status tells a script whether anything
// happened: a send that delivered nothing fails.
TEST_F(Cli, PrintsTheOutcomeAsOneJsonLineWithItsExitStatus) {
    test::make_perch("p");
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, 0, "{\"online\":[],\"offline\":[]}\n"},
        {{"list", "--online-only", "--live-only", "--include-zindle"},
         0,
         "{\"online\":[],\"offline\":[]}\n"},
        {{"send", "p", "hi"}, 0, "{\"target\":\"p\",\"status\":\"queued\",\"queued\":true}\n"},
        {{"send", "nobody", "hi", "--from", "me"},
         1,
         "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n"},
        {{"send", "a/b", "hi"},
         1,
         "{\"target\":\"a/b\",\"status\":\"no_perch\",\"queued\":false}\n"},
        {{"send", "p", ""},
         1,
         "{\"target\":\"p\",\"status\":\"empty_message\",\"queued\":false}\n"},
        {{"send", "p", " \n\t "},
         1,
         "{\"target\":\"p\",\"status\":\"empty_message\",\"queued\":false}\n"},
        {{"stop", "--all"}, 0, "{\"stopped\":[\"p\"],\"mode\":\"all\"}\n"},
        {{"stop", "gone"}, 0, "{\"stopped\":[\"gone\"],\"mode\":\"single\"}\n"},
    };
    for (const Case& c : cases) {
        const std::string shown = testing::PrintToString(c.arguments);
        const ProcessOutput run = kiv(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << shown;
        EXPECT_EQ(run.out, c.out) << shown;
        EXPECT_EQ(run.err, "") << shown;
    }
}

// Arguments that look like options elsewhere reach the command as they are, on every platform:
// "/" starts no option (Windows-style switches would eat "/help" and send nothing), "-1" and
// "- item" are a BODY, and after "--" nothing is an option. Quotes, backslashes and spaces come
// through the Windows command line whole, and a wildcard is not expanded.
TEST_F(Cli, ArgumentsReachTheCommandByteForByte) {
    const fs::path perch = test::make_perch("p");
    const std::string non_ascii = "gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC "
                                  "\xF0\x9F\xA6\x9C caf\x65\xCC\x81";
    const std::string queued = "{\"target\":\"p\",\"status\":\"queued\",\"queued\":true}\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::optional<Stored> stored;
    };
    const Case cases[] = {
        {{"send", "p", "/x"}, queued, Stored{"", "/x"}},
        {{"send", "p", "/help"}, queued, Stored{"", "/help"}},
        {{"send", "p", "/compact now"}, queued, Stored{"", "/compact now"}},
        {{"send", "p", "-1"}, queued, Stored{"", "-1"}},
        {{"send", "p", "- item\n- item"}, queued, Stored{"", "- item\n- item"}},
        {{"send", "p", "*.txt"}, queued, Stored{"", "*.txt"}},
        {{"send", "p", "say \"hi\" \\ \\\"x\"\\"}, queued, Stored{"", "say \"hi\" \\ \\\"x\"\\"}},
        {{"send", "p", "  a  b  "}, queued, Stored{"", "a  b"}},
        {{"send", "p", "--", "--"}, queued, Stored{"", "--"}},
        {{"send", "p", "--", "-x"}, queued, Stored{"", "-x"}},
        {{"send", "p", "--", "--help"}, queued, Stored{"", "--help"}},
        {{"send", "--from", "/me", "p", "hi"}, queued, Stored{"/me", "hi"}},
        {{"send", "p", "hi", "--from", "-1"}, queued, Stored{"-1", "hi"}},
        {{"send", "p", non_ascii, "--from", non_ascii}, queued, Stored{non_ascii, non_ascii}},
        {{"send", "/abs", "hello"},
         "{\"target\":\"/abs\",\"status\":\"no_perch\",\"queued\":false}\n",
         std::nullopt},
        {{"send", "--", "-p", "hello"},
         "{\"target\":\"-p\",\"status\":\"no_perch\",\"queued\":false}\n",
         std::nullopt},
        {{"stop", "--", "-x"}, "{\"stopped\":[\"-x\"],\"mode\":\"single\"}\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string shown = testing::PrintToString(c.arguments);
        const std::size_t before = stored_messages(perch).size();
        const ProcessOutput run = kiv(c.arguments);
        const bool delivered = c.stored || c.arguments[0] == "stop";
        EXPECT_EQ(run.exit_code, delivered ? 0 : 1) << shown << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << shown;
        EXPECT_EQ(run.err, "") << shown;
        const std::vector<Stored> after = stored_messages(perch);
        ASSERT_EQ(after.size(), before + (c.stored ? 1 : 0)) << shown;
        if (c.stored) {
            EXPECT_EQ(after.back(), *c.stored) << shown;
        }
    }
}

// IDs that Win32 would rewrite into another path ("..." is the nuk home itself, "p " is "p")
// are refused on Windows; elsewhere they are ordinary names without a perch. Either way no
// spool lands outside its perch and no other perch is touched.
TEST_F(Cli, IdsThatWindowsRewritesNeverLeaveTheKivery) {
    const fs::path perch = test::make_perch("p");
    // A working perch is removed whole by stop: a rewritten ID must not reach it.
    test::write_info(perch, test::dead_pid(), "working");
    const auto no_perch = [](const std::string& id) {
        return "{\"target\":\"" + id + "\",\"status\":\"no_perch\",\"queued\":false}\n";
    };
    struct Case {
        std::vector<std::string> arguments;
        std::string out_posix;
        std::string out_windows;
    };
    const Case cases[] = {
        {{"send", "...", "hi"}, no_perch("..."), no_perch("...")},
        {{"send", "p ", "hi"}, no_perch("p "), no_perch("p ")},
        {{"send", "p.", "hi"}, no_perch("p."), no_perch("p.")},
        {{"send", "nul", "hi"}, no_perch("nul"), no_perch("nul")},
        {{"send", "NUL.txt", "hi"}, no_perch("NUL.txt"), no_perch("NUL.txt")},
        {{"stop", "..."}, "{\"stopped\":[\"...\"],\"mode\":\"single\"}\n", ""},
        {{"stop", "p "}, "{\"stopped\":[\"p \"],\"mode\":\"single\"}\n", ""},
        {{"stop", "com1"}, "{\"stopped\":[\"com1\"],\"mode\":\"single\"}\n", ""},
    };
    for (const Case& c : cases) {
        const std::string shown = testing::PrintToString(c.arguments);
        const ProcessOutput run = kiv(c.arguments);
        const std::string& out = test::k_windows ? c.out_windows : c.out_posix;
        EXPECT_EQ(run.out, out) << shown;
        if (out.empty()) {
            EXPECT_EQ(run.exit_code, 1) << shown;
            EXPECT_TRUE(run.err.starts_with("kiv: invalid perch ID \"" + c.arguments[1] + "\": "))
                << shown << ": " << run.err;
            EXPECT_NE(run.err.find("Windows"), std::string::npos) << shown << ": " << run.err;
        } else {
            EXPECT_EQ(run.exit_code, c.arguments[0] == "send" ? 1 : 0) << shown << "\n" << run.err;
            EXPECT_EQ(run.err, "") << shown;
        }
    }
    // The perch beside the rewritten names is whole, and every spool is inside a perch.
    EXPECT_TRUE(fs::exists(perch / "info.json"));
    EXPECT_FALSE(fs::exists(perch / "poison"));
    EXPECT_EQ(stored_messages(perch), std::vector<Stored>{});
    const fs::path kivery = home.path() / "kivery";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename() == "spool.db") {
            EXPECT_EQ(it->path().parent_path().parent_path(), kivery) << it->path();
        }
    }
    EXPECT_FALSE(ec) << ec.message();
}

// Doctor prints its outcome either way; a failed check makes its status 1, warnings do not.
TEST_F(Cli, DoctorPrintsWhatTheResultFormReturnsAndFailsOnAFailedCheck) {
    const test::ScopedEnv kiv_variable("KIV", std::nullopt);
    const ProcessOutput fresh = kiv({"doctor"});
    EXPECT_EQ(fresh.exit_code, 1);
    EXPECT_TRUE(fresh.out.starts_with(R"({"checks":[{"name":"nuk layout","status":"fail",)"))
        << fresh.out;
    EXPECT_EQ(fresh.err, "");
    const ProcessOutput fresh_table = kiv({"doctor", "--table"});
    EXPECT_EQ(fresh_table.exit_code, 1);
    EXPECT_TRUE(fresh_table.out.starts_with("STATUS  CHECK           DETAIL\n"
                                            "fail    nuk layout      missing: zindles/tracked, "
                                            "pulses, logs_latest\n"
                                            "warn    env vars        missing: $KIV"))
        << fresh_table.out;

    for (const char* entry : {"kivery", "zindles/tracked", "pulses", "status", "logs_latest"}) {
        fs::create_directories(home.path() / os::path_from_utf8(entry));
    }
    test::touch(home.path() / "status" / ".zindle-wrapper-a.pid", "abc");
    const ProcessOutput run = kiv({"doctor"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, to_json(doctor_result(false)) + "\n");
    EXPECT_EQ(run.err, "");
    const DoctorOutcome outcome = doctor_result(false);
    const ProcessOutput table = kiv({"doctor", "--table"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.err, "");
    // One line per check and one for the counts, below the heading.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'),
              static_cast<std::ptrdiff_t>(outcome.checks.size() + 2))
        << table.out;
    EXPECT_TRUE(table.out.ends_with("\n" + std::to_string(outcome.pass_count) + " pass, " +
                                    std::to_string(outcome.warn_count) + " warn, 0 fail\n"))
        << table.out;
}

TEST_F(Cli, ListAsATableForPeople) {
    EXPECT_EQ(kiv({"list", "--table"}).out, "no perches\n");
    test::write_info(test::make_perch("bob"), test::dead_pid(), "live");
    const fs::path perch = test::make_perch("alice-with-a-long-name");
    test::write_info(perch, os::current_process_id(), "listener");
    test::touch(perch / "ready");
    ASSERT_TRUE(queue_message("bob", "x", "hello", kivery_dir()));
    const ProcessOutput run = kiv({"list", "--table"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ID                      ONLINE  STATE     LIVE  PENDING\n"
                       "alice-with-a-long-name  yes     listener  no    0\n"
                       "bob                     no      live      yes   1\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(Cli, SendReadsTheWholeBodyFromStandardInput) {
    const fs::path perch = test::make_perch("p");
    const ProcessOutput run = kiv({"send", "p", "-", "--from", "me"}, "  line one\r\nline two\n\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"target\":\"p\",\"status\":\"queued\",\"queued\":true}\n");

    Result<sqlite::Connection> spool = open_spool_at(perch);
    ASSERT_TRUE(spool) << spool.error().message;
    Result<sqlite::Statement> query = spool->prepare("SELECT from_id, body FROM messages");
    ASSERT_TRUE(query);
    ASSERT_TRUE(query->step().value_or(false));
    EXPECT_EQ(query->column_text(0), "me");
    EXPECT_EQ(query->column_text(1), "line one\r\nline two");
    EXPECT_FALSE(query->step().value_or(true));
}

// An error is one line on standard error that says what is wrong and, where there is one, what
// to do; nothing on standard output; status 1.
TEST_F(Cli, ErrorsGoToStandardErrorWithStatusOne) {
    const fs::path not_a_directory = home.path() / "file";
    test::touch(not_a_directory);
    test::make_perch("p");
    const std::string long_id(300, 'x');
    const std::string hook_event = R"({"hook_event_name":"Stop","session_id":"s"})";
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::map<std::string, std::string> environment;
        std::string err_prefix;
    };
    const Case cases[] = {
        {{"stop", "/x"},
         "",
         {},
         "kiv: invalid perch ID \"/x\": it holds \"/\"; a perch ID is one folder name, without "
         "\\, / or :\n"},
        {{"stop", "a:b"}, "", {}, "kiv: invalid perch ID \"a:b\": it holds \":\";"},
        {{"stop", ".."}, "", {}, "kiv: invalid perch ID \"..\": \".\" and \"..\" name no folder"},
        {{"stop", ""}, "", {}, "kiv: invalid perch ID \"\": it is empty\n"},
        {{"stop", "a\n/b"}, "", {}, "kiv: invalid perch ID \"a\\x0a/b\": it holds \"/\""},
        {{"stop", long_id},
         "",
         {},
         "kiv: invalid perch ID \"" + std::string(40, 'x') +
             "...\": it has 300 bytes, and a perch ID has at most 255\n"},
        {{"inbox", long_id}, "", {}, "kiv: invalid perch ID \"xxx"},
        {{"listen", "a/b"}, "", {}, "kiv: invalid perch ID \"a/b\": it holds \"/\""},
        {{"inbox", "nobody"}, "", {}, "kiv: no perch \"nobody\"; kiv list shows the perches\n"},
        {{"inbox", "nobody", "--peek"}, "", {}, "kiv: no perch \"nobody\";"},
        {{"hook", "nobody"}, hook_event, {}, "kiv: no perch \"nobody\""},
        {{"send", "p", "-"}, "a\xff", {}, "kiv: BODY is not valid UTF-8\n"},
        {{"list"},
         "",
         {{"NUK_HOME", os::path_to_utf8(not_a_directory)}},
         "kiv: Failed to create kivery directory: "},
    };
    for (const Case& c : cases) {
        const ProcessOutput run = kiv(c.arguments, c.input, c.environment);
        EXPECT_EQ(run.exit_code, 1) << c.err_prefix;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // Refused by the ID check (the message above), not by the file system; no perch made.
    EXPECT_FALSE(fs::exists(home.path() / "kivery" / "nobody"));
    // At the limit an ID is a perch like any other.
    const std::string longest(k_perch_id_max_bytes, 'y');
    test::make_perch(longest);
    const ProcessOutput at_limit = kiv({"send", longest, "hi"});
    EXPECT_EQ(at_limit.exit_code, 0) << at_limit.err;
    EXPECT_EQ(kiv({"inbox", longest}).exit_code, 0);
}

// A usage error is the message and one line of usage with where the help is, on standard
// error, status 2; the command does not run.
TEST_F(Cli, UsageErrorsExitWithStatusTwoAndAOneLineHint) {
    test::make_perch("p");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
        std::string hint;
    };
    const std::string top_hint =
        "Usage: kiv COMMAND [ARGUMENTS] [OPTIONS]; run \"kiv help\" for the commands.\n";
    const Case cases[] = {
        {{}, "a command is required", top_hint},
        {{"bogus"}, "unknown command \"bogus\"", top_hint},
        {{"/help"}, "unknown command \"/help\"", top_hint},
        {{"--version", "extra"}, "unexpected argument \"extra\"", top_hint},
        {{"version", "extra"}, "unexpected argument \"extra\"", top_hint},
        {{"help", "bogus"}, "unknown command \"bogus\"", top_hint},
        {{"help", "send", "extra"}, "unexpected argument \"extra\"", top_hint},
        {{"send", "only-target"},
         "BODY is required",
         "Usage: kiv send [OPTIONS] TARGET BODY; run \"kiv send --help\" for more.\n"},
        {{"send", "p", "-x"},
         "unknown option \"-x\"",
         "Usage: kiv send [OPTIONS] TARGET BODY; run \"kiv send --help\" for more.\n"},
        {{"list", "--nope"},
         "unknown option \"--nope\"",
         "Usage: kiv list [OPTIONS]; run \"kiv list --help\" for more.\n"},
        {{"doctor", "extra"},
         "unexpected argument \"extra\"",
         "Usage: kiv doctor [OPTIONS]; run \"kiv doctor --help\" for more.\n"},
        {{"stop"},
         "stop requires an ID or --all",
         "Usage: kiv stop [OPTIONS] [ID]; run \"kiv stop --help\" for more.\n"},
        {{"stop", "p", "--all"},
         "stop takes an ID or --all, not both",
         "Usage: kiv stop [OPTIONS] [ID]; run \"kiv stop --help\" for more.\n"},
        {{"stop", "p", "q"},
         "unexpected argument \"q\"",
         "Usage: kiv stop [OPTIONS] [ID]; run \"kiv stop --help\" for more.\n"},
        {{"inbox"},
         "ID is required",
         "Usage: kiv inbox [OPTIONS] ID; run \"kiv inbox --help\" for more.\n"},
    };
    for (const Case& c : cases) {
        const ProcessOutput run = kiv(c.arguments);
        const std::string shown = testing::PrintToString(c.arguments);
        EXPECT_EQ(run.exit_code, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err, "kiv: " + c.message + "\n" + c.hint) << shown;
    }
    // Neither stop ran: the perch is whole.
    EXPECT_TRUE(fs::exists(home.path() / "kivery" / "p"));
    EXPECT_FALSE(fs::exists(home.path() / "kivery" / "p" / "poison"));
}

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
    const ProcessOutput help = kiv({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* command :
         {"send", "list", "stop", "doctor", "help [COMMAND]", "Exit status"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(kiv({"help"}).out, help.out);
    EXPECT_EQ(kiv({"-h"}).out, help.out);
    // Each command's help ends with its exit statuses; `help COMMAND` is `COMMAND --help`.
    for (const char* command :
         {"send", "list", "stop", "doctor", "listen", "inbox", "mcp", "hook"}) {
        const ProcessOutput own = kiv({command, "--help"});
        EXPECT_EQ(own.exit_code, 0) << command;
        const auto exits = own.out.find("\nExit status:\n  0     ");
        EXPECT_NE(exits, std::string::npos) << own.out;
        EXPECT_NE(own.out.find("\n  2     usage error", exits), std::string::npos) << own.out;
        EXPECT_EQ(kiv({"help", command}).out, own.out) << command;
        EXPECT_EQ(kiv({"--help", command}).out, own.out) << command;
    }
    // How to send a BODY that begins with "-"; what --max-bytes bounds.
    EXPECT_NE(kiv({"send", "--help"}).out.find("kiv send TARGET -- BODY"), std::string::npos);
    EXPECT_NE(kiv({"listen", "--help"}).out.find("printed from there"), std::string::npos);
    const ProcessOutput version = kiv({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    EXPECT_EQ(kiv({"version"}).out, version.out);
}

// Claude Code on native Windows is reported to drop channel notifications, which kiv counts as
// delivered once written: there --channel serves without the push, says so once, and
// --channel-on-windows pushes anyway. Elsewhere --channel is the push.
TEST_F(Cli, ChannelOnWindowsIsOffUnlessAskedFor) {
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    const std::string note = "kiv: --channel pushes nothing on Windows";
    struct Case {
        std::vector<std::string> arguments;
        bool pushes;
        bool noted;
    };
    const Case cases[] = {
        {{"mcp", "w", "--channel"}, !test::k_windows, test::k_windows},
        {{"mcp", "w", "--channel-on-windows"}, true, false},
        {{"mcp", "w"}, false, false},
    };
    for (const Case& c : cases) {
        const std::string shown = testing::PrintToString(c.arguments);
        const ProcessOutput run = kiv(c.arguments, initialize);
        EXPECT_EQ(run.exit_code, 0) << shown << run.err;
        EXPECT_TRUE(run.out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << run.out;
        EXPECT_EQ(run.out.find("claude/channel") != std::string::npos, c.pushes) << shown;
        std::size_t notes = 0;
        for (std::size_t at = run.err.find(note); at != std::string::npos;
             at = run.err.find(note, at + 1)) {
            ++notes;
        }
        EXPECT_EQ(notes, c.noted ? 1u : 0u) << shown << run.err;
    }
}

} // namespace
} // namespace kiv
