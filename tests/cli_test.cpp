// End-to-end tests of the built `kiv` executable, run as a child process on a temporary nuk home.
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "kiv/doctor.hpp"
#include "platform/path.hpp"
#include "support/doctor_fixtures.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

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

TEST_F(Cli, PrintsTheOutcomeAsOneJsonLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, "{\"online\":[],\"offline\":[]}\n"},
        {{"list", "--online-only", "--live-only", "--include-zindle"},
         "{\"online\":[],\"offline\":[]}\n"},
        {{"send", "nobody", "hi", "--from", "me"},
         "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n"},
        {{"stop", "--all"}, "{\"stopped\":[],\"mode\":\"all\"}\n"},
        {{"stop", "gone"}, "{\"stopped\":[\"gone\"],\"mode\":\"single\"}\n"},
    };
    for (const Case& c : cases) {
        const ProcessOutput run = kiv(c.arguments);
        EXPECT_EQ(run.exit_code, 0) << c.arguments[0];
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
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
        EXPECT_EQ(run.exit_code, 0) << shown << "\n" << run.err;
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
            EXPECT_EQ(run.err, "kiv: invalid perch ID \"" + c.arguments[1] + "\"\n") << shown;
        } else {
            EXPECT_EQ(run.exit_code, 0) << shown << "\n" << run.err;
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

TEST_F(Cli, DoctorPrintsWhatTheResultFormReturns) {
    for (const char* entry : {"kivery", "zindles/tracked", "pulses", "status", "logs_latest"}) {
        fs::create_directories(home.path() / os::path_from_utf8(entry));
    }
    test::touch(home.path() / "status" / ".zindle-wrapper-a.pid", "abc");
    const ProcessOutput run = kiv({"doctor"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, to_json(doctor_result(false)) + "\n");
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

TEST_F(Cli, ErrorsGoToStandardErrorWithStatusOne) {
    const fs::path not_a_directory = home.path() / "file";
    test::touch(not_a_directory);
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::map<std::string, std::string> environment;
        std::string err_prefix;
    };
    const Case cases[] = {
        {{"stop"}, "", {}, "kiv: stop requires an ID or --all\n"},
        {{"stop", "/x"}, "", {}, "kiv: invalid perch ID \"/x\"\n"},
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
    }
}

TEST_F(Cli, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::string> cases[] = {
        {},
        {"bogus"},
        {"send", "only-target"},
        {"list", "--nope"},
        {"doctor", "extra"},
        {"/help"},
        {"send", "p", "-x"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        const ProcessOutput run = kiv(arguments);
        EXPECT_EQ(run.exit_code, 2) << testing::PrintToString(arguments);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(home.path() / "kivery")) << "a usage error ran a command";
}

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
    const ProcessOutput help = kiv({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* command : {"send", "list", "stop", "doctor"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    // How to send a BODY that begins with "-".
    const ProcessOutput send_help = kiv({"send", "--help"});
    EXPECT_EQ(send_help.exit_code, 0);
    EXPECT_NE(send_help.out.find("kiv send TARGET -- BODY"), std::string::npos) << send_help.out;
    const ProcessOutput version = kiv({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

} // namespace
} // namespace kiv
