// The command-line parser on a table of its own: every kind of value, the edges of the option
// syntax and the usage errors. tests/cli_test runs kiv's own table end to end.
#include "kiv/command_line.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kiv::cli {
namespace {

constexpr Argument k_arguments[] = {{"TARGET", true, "target"}, {"BODY", false, "body"}};
constexpr Option k_options[] = {
    {"--from", ValueKind::Text, "SENDER", "sender"},
    {"--all", ValueKind::Flag, "", "all"},
    {"--port", ValueKind::Whole, "N", "port", 0, 65535},
    {"--count", ValueKind::Whole, "N", "count", 1, UINT64_MAX},
    {"--timeout", ValueKind::Seconds, "SECONDS", "timeout"},
};
constexpr ExitStatus k_exits[] = {{0, "went"}, {2, "usage error"}};
constexpr Argument k_pick_arguments[] = {{"ID", false, "id"}};
constexpr Option k_pick_options[] = {{"--all", ValueKind::Flag, "", "all"}};
constexpr Command k_commands[] = {
    {"go", "Go somewhere", k_arguments, k_options, "A footer line.", k_exits, {}},
    {"bare", "Nothing to give", {}, {}, "", {}, {}},
    {"pick",
     "One or all",
     k_pick_arguments,
     k_pick_options,
     "",
     {},
     {"ID", "--all", "an ID or --all"}},
};
constexpr Program k_program{"tool", "A tool.", "1.2.3", k_commands};

Parsed parse_of(const std::vector<std::string>& args) {
    return parse(k_program, args);
}

TEST(CommandLine, RunsACommandWithItsArgumentsAndOptionsInAnyOrder) {
    const std::vector<std::string> args = {"go", "--from", "me", "t", "--all", "b", "--port=80"};
    const Parsed parsed = parse_of(args);
    ASSERT_EQ(parsed.action, Action::Run) << parsed.message;
    EXPECT_EQ(parsed.command, &k_commands[0]);
    EXPECT_EQ(parsed.arguments, (std::vector<std::string_view>{"t", "b"}));
    EXPECT_EQ(parsed.text("--from"), "me");
    EXPECT_TRUE(parsed.flag("--all"));
    EXPECT_EQ(parsed.number("--port"), 80u);
    EXPECT_EQ(parsed.number("--count"), std::nullopt);
    EXPECT_EQ(parsed.seconds("--timeout"), std::nullopt);
    // The texts are the arguments' own bytes.
    EXPECT_EQ(parsed.arguments[0].data(), args[3].data());
}

// What looks like an option elsewhere is an argument or a value here, byte for byte.
TEST(CommandLine, ArgumentsAndValuesPassAsTheyAre) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string_view> arguments;
        std::optional<std::string_view> from;
    };
    const Case cases[] = {
        {{"go", "t", "--", "--from"}, {"t", "--from"}, std::nullopt},
        {{"go", "--", "-x", "--"}, {"-x", "--"}, std::nullopt},
        {{"go", "t", "--", "--help"}, {"t", "--help"}, std::nullopt},
        {{"go", "t", "-"}, {"t", "-"}, std::nullopt},
        {{"go", "t", "-1"}, {"t", "-1"}, std::nullopt},
        {{"go", "t", "- item\n- item"}, {"t", "- item\n- item"}, std::nullopt},
        {{"go", "t", "---"}, {"t", "---"}, std::nullopt},
        {{"go", "t", "-!x"}, {"t", "-!x"}, std::nullopt},
        {{"go", "t", "/help"}, {"t", "/help"}, std::nullopt},
        {{"go", "", ""}, {"", ""}, std::nullopt},
        {{"go", "t", "--from", "--help"}, {"t"}, "--help"},
        {{"go", "t", "--from", "-x"}, {"t"}, "-x"},
        {{"go", "t", "--from="}, {"t"}, ""},
        {{"go", "t", "--from=a=b"}, {"t"}, "a=b"},
        {{"go", "t", "--from", ""}, {"t"}, ""},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse_of(c.args);
        const std::string shown = testing::PrintToString(c.args);
        ASSERT_EQ(parsed.action, Action::Run) << shown << ": " << parsed.message;
        EXPECT_EQ(parsed.arguments, c.arguments) << shown;
        EXPECT_EQ(parsed.text("--from"), c.from) << shown;
    }
}

TEST(CommandLine, ValuesAreCheckedAgainstTheirKind) {
    struct Case {
        std::string option;
        std::string value;
        bool good;
    };
    const Case cases[] = {
        {"--port", "0", true},
        {"--port", "65535", true},
        {"--port", "65536", false},
        {"--port", "-1", false},
        {"--port", "1.5", false},
        {"--port", "", false},
        {"--port", " 1", false},
        {"--port", "0x10", false},
        {"--count", "1", true},
        {"--count", "0", false},
        {"--count", "99999999999999999999", false},
        {"--timeout", "0", true},
        {"--timeout", "0.5", true},
        {"--timeout", "2e3", true},
        {"--timeout", "1e9", true},
        {"--timeout", "1e10", false},
        {"--timeout", "-1", false},
        {"--timeout", "nan", false},
        {"--timeout", "inf", false},
        {"--timeout", "1s", false},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse_of({"go", "t", c.option, c.value});
        EXPECT_EQ(parsed.action, c.good ? Action::Run : Action::Usage)
            << c.option << " " << c.value;
        if (!c.good) {
            EXPECT_EQ(parsed.command, &k_commands[0]);
            EXPECT_TRUE(parsed.message.starts_with(c.option + ": \"" + c.value + "\" is not"))
                << parsed.message;
        }
    }
    EXPECT_EQ(parse_of({"go", "t", "--timeout", "0.25"}).seconds("--timeout"), 0.25);
    EXPECT_EQ(parse_of({"go", "t", "--count=7"}).number("--count"), 7u);
}

TEST(CommandLine, UsageErrorsNameWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        const Command* command;
        std::string message;
    };
    const Case cases[] = {
        {{}, nullptr, "a command is required"},
        {{"nope"}, nullptr, "unknown command \"nope\""},
        {{"/help"}, nullptr, "unknown command \"/help\""},
        {{"--nope"}, nullptr, "unknown option \"--nope\""},
        {{"--", "go"}, nullptr, "unknown option \"--\""},
        {{"go"}, &k_commands[0], "TARGET is required"},
        {{"go", "t", "b", "c"}, &k_commands[0], "unexpected argument \"c\""},
        {{"go", "t", "-x"}, &k_commands[0], "unknown option \"-x\""},
        {{"go", "t", "--nope=1"}, &k_commands[0], "unknown option \"--nope\""},
        {{"go", "t", "--version"}, &k_commands[0], "unknown option \"--version\""},
        {{"go", "t", "--from"}, &k_commands[0], "--from needs a value (SENDER)"},
        {{"go", "t", "--from", "a", "--from", "b"},
         &k_commands[0],
         "--from is given more than once"},
        {{"go", "t", "--all=1"}, &k_commands[0], "--all takes no value"},
        {{"bare", "x"}, &k_commands[1], "unexpected argument \"x\""},
        {{"pick"}, &k_commands[2], "pick requires an ID or --all"},
        {{"pick", "a", "--all"}, &k_commands[2], "pick takes an ID or --all, not both"},
        {{"pick", "--all", "--", "a"}, &k_commands[2], "pick takes an ID or --all, not both"},
        // Help and version take nothing more than a command's name.
        {{"help", "nope"}, nullptr, "unknown command \"nope\""},
        {{"-h", "nope"}, nullptr, "unknown command \"nope\""},
        {{"help", "go", "x"}, nullptr, "unexpected argument \"x\""},
        {{"--version", "go"}, nullptr, "unexpected argument \"go\""},
        {{"version", "x"}, nullptr, "unexpected argument \"x\""},
        // The first error is the one told.
        {{"go", "--nope", "-x"}, &k_commands[0], "unknown option \"--nope\""},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse_of(c.args);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(parsed.action, Action::Usage) << shown;
        EXPECT_EQ(parsed.command, c.command) << shown;
        EXPECT_EQ(parsed.message, c.message) << shown;
    }
    // A flag given twice is still a flag.
    EXPECT_EQ(parse_of({"go", "t", "--all", "--all"}).action, Action::Run);
    EXPECT_EQ(parse_of({"pick", "a"}).action, Action::Run);
    EXPECT_EQ(parse_of({"pick", "--all"}).action, Action::Run);
}

TEST(CommandLine, HelpAndVersionWinOverEverythingBeforeThem) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        const Command* command;
    };
    const Case cases[] = {
        {{"--help"}, Action::Help, nullptr},
        {{"help"}, Action::Help, nullptr},
        {{"help", "go"}, Action::Help, &k_commands[0]},
        {{"-h", "bare"}, Action::Help, &k_commands[1]},
        {{"--version"}, Action::Version, nullptr},
        {{"version"}, Action::Version, nullptr},
        {{"pick", "--help"}, Action::Help, &k_commands[2]},
        {{"go", "--help"}, Action::Help, &k_commands[0]},
        {{"go", "--nope", "c", "d", "e", "-h"}, Action::Help, &k_commands[0]},
        {{"bare", "--help"}, Action::Help, &k_commands[1]},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse_of(c.args);
        EXPECT_EQ(parsed.action, c.action) << testing::PrintToString(c.args);
        EXPECT_EQ(parsed.command, c.command) << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, HelpShowsTheUsageArgumentsOptionsAndFooter) {
    const std::string go = help_text(k_program, &k_commands[0]);
    EXPECT_TRUE(go.starts_with("Go somewhere\nUsage: tool go [OPTIONS] TARGET [BODY]\n")) << go;
    for (const char* part :
         {"  TARGET ", "  --from SENDER ", "  --all ", "  -h, --help ", "\nA footer line.\n",
          "\nExit status:\n  0     went\n  2     usage error\n"}) {
        EXPECT_NE(go.find(part), std::string::npos) << part << "\n" << go;
    }
    EXPECT_TRUE(
        help_text(k_program, &k_commands[1]).starts_with("Nothing to give\nUsage: tool bare\n"));
    const std::string top = help_text(k_program, nullptr);
    EXPECT_TRUE(top.starts_with("A tool.\nUsage: tool ")) << top;
    EXPECT_NE(top.find("  go "), std::string::npos) << top;
    EXPECT_NE(top.find("  bare "), std::string::npos) << top;
    EXPECT_NE(top.find("  help [COMMAND] "), std::string::npos) << top;
    EXPECT_EQ(usage_hint(k_program, nullptr),
              "Usage: tool COMMAND [ARGUMENTS] [OPTIONS]; run \"tool help\" for the commands.");
    EXPECT_EQ(usage_hint(k_program, &k_commands[0]),
              "Usage: tool go [OPTIONS] TARGET [BODY]; run \"tool go --help\" for more.");
}

} // namespace
} // namespace kiv::cli
