// The command line of `kiv`: a table of commands, each with its arguments and options, and a
// parser that reads one command's part of it. The table is constant data and nothing is built
// for the commands not run: kiv starts once per message, and a general parser library built
// every command's options (and threw to print --version) at each start, a third of a send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// What an option's value must be. A value that is not is a usage error, found while parsing.
enum class ValueKind : std::uint8_t {
    Flag,    // no value: given or not
    Text,    // any text, empty included
    Whole,   // a whole number in decimal digits, from the option's `least` to its `most`
    Seconds, // a number of seconds from 0 to 1e9, fractions allowed ("0.5", "2e3")
};

struct Option {
    std::string_view name; // "--from"
    ValueKind kind = ValueKind::Flag;
    std::string_view value_name; // "SENDER"; empty for a flag
    std::string_view help;
    std::uint64_t least = 0;
    std::uint64_t most = UINT64_MAX;
};

struct Argument {
    std::string_view name; // "TARGET"
    bool required = true;
    std::string_view help;
};

// One exit status of a command and what it means, for its help.
struct ExitStatus {
    int code = 0;
    std::string_view meaning;
};

// An argument and an option of which exactly one must be given ("ID" or "--all"); `phrase`
// names them in the messages ("an ID or --all"). Empty when the command has none.
struct OneOf {
    std::string_view argument;
    std::string_view option;
    std::string_view phrase;
};

struct Command {
    std::string_view name;
    std::string_view summary;
    std::span<const Argument> arguments;
    std::span<const Option> options;
    std::string_view footer;             // printed below the options; may be empty
    std::span<const ExitStatus> exits{}; // printed last, as "Exit status:"
    OneOf one_of{};
};

struct Program {
    std::string_view name;
    std::string_view summary;
    std::string_view version;
    std::span<const Command> commands;
};

enum class Action : std::uint8_t {
    Run,     // run `command` with the values below
    Help,    // print the help of `command` (of the program when null) to standard output
    Version, // print the version to standard output
    Usage,   // `message` and usage_hint(command) to standard error
};

// One command line, parsed. The texts point into the arguments given to `parse`.
struct Parsed {
    Action action = Action::Usage;
    const Command* command = nullptr;
    std::string message;
    std::vector<std::string_view> arguments; // the positional arguments, in order
    // Per option of `command`, in its order: the value given, "" for a flag; none when absent.
    std::vector<std::optional<std::string_view>> values;

    bool flag(std::string_view option) const;
    std::optional<std::string_view> text(std::string_view option) const;
    // The value of a Whole option.
    std::optional<std::uint64_t> number(std::string_view option) const;
    std::optional<double> seconds(std::string_view option) const;
    // The positional argument at `index`, when it was given.
    std::optional<std::string_view> argument(std::size_t index) const;
};

// Parses `args`, the arguments after the program's name. The first is the command, or one of
// `help [COMMAND]`, `--help [COMMAND]` (-h), `version` and `--version`, which take nothing
// more. Options may come before, between and after a command's arguments, their values as the
// next argument or after "=" ("--from=me"); after "--" every argument is positional. An
// argument of "-" alone, or "-" and a digit ("-1"), is positional. --help anywhere before "--"
// asks for the command's help.
Parsed parse(const Program& program, std::span<const std::string> args);

// The help of `command`, or of the program when it is null.
std::string help_text(const Program& program, const Command* command);

// The one line that follows a usage error's message: the command's usage and where its help
// is ("Usage: kiv stop [OPTIONS] [ID]; run \"kiv stop --help\" for more"), or, without a
// command, the program's usage and where the list of commands is.
std::string usage_hint(const Program& program, const Command* command);

} // namespace kiv::cli
