#include "kiv/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kiv::cli {

namespace {

constexpr std::size_t k_help_column = 24;
constexpr std::size_t k_exit_column = 8; // "  124   meaning"
constexpr double k_most_seconds = 1e9;

// A character that may follow "-" or "--" in an option. Any other makes the argument
// positional, so that a body such as "- item", "---" or "-!" is sent as it is; a digit after a
// single "-" does too ("-1").
bool starts_option_name(char c) {
    return c != '-' && c != '!' && c != ' ' && c != '\n';
}

bool is_option(std::string_view arg) {
    if (arg.starts_with("--")) {
        return arg.size() > 2 && starts_option_name(arg[2]);
    }
    return arg.size() > 1 && arg[0] == '-' && starts_option_name(arg[1]) &&
           (arg[1] < '0' || arg[1] > '9');
}

bool is_help(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

std::optional<std::uint64_t> parse_whole(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parse_seconds(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value) || value < 0 ||
        value > k_most_seconds) {
        return std::nullopt;
    }
    return value;
}

// Empty when `value` suits `kind`, else what is wrong with it.
std::string check_value(const Option& option, std::string_view value) {
    const auto refused = [&](const std::string& wanted) {
        return std::string(option.name) + ": \"" + std::string(value) + "\" is not " + wanted;
    };
    switch (option.kind) {
    case ValueKind::Whole:
        if (const auto number = parse_whole(value);
            !number || *number < option.least || *number > option.most) {
            return refused("a whole number from " + std::to_string(option.least) +
                           (option.most == UINT64_MAX ? std::string(" up")
                                                      : " to " + std::to_string(option.most)));
        }
        break;
    case ValueKind::Seconds:
        if (!parse_seconds(value)) {
            return refused("a number of seconds from 0 to 1000000000");
        }
        break;
    case ValueKind::Flag:
    case ValueKind::Text:
        break;
    }
    return {};
}

// Empty when exactly one of the command's `one_of` pair was given, else what is wrong.
std::string check_one_of(const Command& command, const Parsed& parsed) {
    std::size_t given = parsed.flag(command.one_of.option) ? 1 : 0;
    for (std::size_t i = 0; i < command.arguments.size() && i < parsed.arguments.size(); ++i) {
        if (command.arguments[i].name == command.one_of.argument) {
            ++given;
        }
    }
    if (given == 0) {
        return std::string(command.name) + " requires " + std::string(command.one_of.phrase);
    }
    if (given > 1) {
        return std::string(command.name) + " takes " + std::string(command.one_of.phrase) +
               ", not both";
    }
    return {};
}

Parsed only(Action action, const Command* command, std::string message = {}) {
    Parsed parsed;
    parsed.action = action;
    parsed.command = command;
    parsed.message = std::move(message);
    return parsed;
}

Parsed usage(const Command* command, std::string message) {
    return only(Action::Usage, command, std::move(message));
}

// The part of the command line after the command's name.
Parsed parse_command(const Command& command, std::span<const std::string> args) {
    Parsed parsed;
    parsed.action = Action::Run;
    parsed.command = &command;
    parsed.values.resize(command.options.size());
    // The first error is kept, but --help later on still wins over it.
    std::string error;
    bool only_arguments = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!only_arguments && arg == "--") {
            only_arguments = true;
            continue;
        }
        if (only_arguments || !is_option(arg)) {
            if (parsed.arguments.size() < command.arguments.size()) {
                parsed.arguments.push_back(arg);
            } else if (error.empty()) {
                error = "unexpected argument \"" + std::string(arg) + "\"";
            }
            continue;
        }
        if (is_help(arg)) {
            return only(Action::Help, &command);
        }
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
        const std::string_view name = arg.substr(0, equals);
        const auto option = std::find_if(command.options.begin(), command.options.end(),
                                         [name](const Option& o) { return o.name == name; });
        if (option == command.options.end()) {
            if (error.empty()) {
                error = "unknown option \"" + std::string(name) + "\"";
            }
            continue;
        }
        std::optional<std::string_view>& slot =
            parsed.values[static_cast<std::size_t>(option - command.options.begin())];
        if (option->kind == ValueKind::Flag) {
            if (equals != std::string_view::npos && error.empty()) {
                error = std::string(name) + " takes no value";
            }
            slot = std::string_view();
            continue;
        }
        // The value is the rest after "=", else the next argument whatever it looks like.
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        if (error.empty()) {
            if (!value) {
                error =
                    std::string(name) + " needs a value (" + std::string(option->value_name) + ")";
            } else if (slot) {
                error = std::string(name) + " is given more than once";
            } else {
                error = check_value(*option, *value);
            }
        }
        slot = value;
    }
    if (error.empty()) {
        for (std::size_t i = parsed.arguments.size(); i < command.arguments.size(); ++i) {
            if (command.arguments[i].required) {
                error = std::string(command.arguments[i].name) + " is required";
                break;
            }
        }
    }
    if (error.empty() && !command.one_of.phrase.empty()) {
        error = check_one_of(command, parsed);
    }
    if (!error.empty()) {
        return usage(&command, std::move(error));
    }
    return parsed;
}

void append_row(std::string& out, std::string_view left, std::string_view right,
                std::size_t column = k_help_column) {
    out += "  ";
    out += left;
    const std::size_t used = 2 + left.size();
    if (used + 2 > column) {
        out += '\n';
        out.append(column, ' ');
    } else {
        out.append(column - used, ' ');
    }
    out += right;
    out += '\n';
}

// "Usage: kiv stop [OPTIONS] [ID]"
std::string usage_line(const Program& program, const Command& command) {
    std::string out = "Usage: ";
    out += program.name;
    out += ' ';
    out += command.name;
    if (!command.options.empty()) {
        out += " [OPTIONS]";
    }
    for (const Argument& argument : command.arguments) {
        out += argument.required ? " " : " [";
        out += argument.name;
        out += argument.required ? "" : "]";
    }
    return out;
}

const Command* find_command(const Program& program, std::string_view name) {
    for (const Command& command : program.commands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// `help [COMMAND]` and `--help [COMMAND]`: what follows the word in `args`.
Parsed parse_help(const Program& program, std::span<const std::string> args) {
    if (args.empty()) {
        return only(Action::Help, nullptr);
    }
    const Command* command = find_command(program, args.front());
    if (command == nullptr) {
        return usage(nullptr, "unknown command \"" + args.front() + "\"");
    }
    if (args.size() > 1) {
        return usage(nullptr, "unexpected argument \"" + args[1] + "\"");
    }
    return only(Action::Help, command);
}

} // namespace

Parsed parse(const Program& program, std::span<const std::string> args) {
    if (args.empty()) {
        return usage(nullptr, "a command is required");
    }
    const std::string_view first = args.front();
    if (is_help(first) || first == "help") {
        return parse_help(program, args.subspan(1));
    }
    if (first == "--version" || first == "version") {
        if (args.size() > 1) {
            return usage(nullptr, "unexpected argument \"" + args[1] + "\"");
        }
        return only(Action::Version, nullptr);
    }
    if (is_option(first) || first == "--") {
        return usage(nullptr, "unknown option \"" + std::string(first) + "\"");
    }
    if (const Command* command = find_command(program, first)) {
        return parse_command(*command, args.subspan(1));
    }
    return usage(nullptr, "unknown command \"" + std::string(first) + "\"");
}

std::string help_text(const Program& program, const Command* command) {
    std::string out;
    if (command == nullptr) {
        out += program.summary;
        out += "\nUsage: ";
        out += program.name;
        out += " COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n";
        for (const Command& each : program.commands) {
            append_row(out, each.name, each.summary);
        }
        append_row(out, "help [COMMAND]", "Print this help, or the help of COMMAND");
        append_row(out, "version", "Print the version");
        out += "\nOptions:\n";
        append_row(out, "-h, --help", "Print this help and exit");
        append_row(out, "--version", "Print the version and exit");
        out += "\nExit status: 0 done, 1 failed or nothing done (the command's help says when),\n"
               "2 usage error. Run \"";
        out += program.name;
        out += " help COMMAND\" for a command's arguments, options and exit statuses.\n";
        return out;
    }
    out += command->summary;
    out += "\n";
    out += usage_line(program, *command);
    out += '\n';
    if (!command->arguments.empty()) {
        out += "\nArguments:\n";
        for (const Argument& argument : command->arguments) {
            append_row(out, argument.name, argument.help);
        }
    }
    out += "\nOptions:\n";
    append_row(out, "-h, --help", "Print this help and exit");
    for (const Option& option : command->options) {
        std::string left(option.name);
        if (option.kind != ValueKind::Flag) {
            left += ' ';
            left += option.value_name;
        }
        append_row(out, left, option.help);
    }
    if (!command->footer.empty()) {
        out += '\n';
        out += command->footer;
        out += '\n';
    }
    if (!command->exits.empty()) {
        out += "\nExit status:\n";
        for (const ExitStatus& exit : command->exits) {
            append_row(out, std::to_string(exit.code), exit.meaning, k_exit_column);
        }
    }
    return out;
}

std::string usage_hint(const Program& program, const Command* command) {
    if (command == nullptr) {
        return "Usage: " + std::string(program.name) + " COMMAND [ARGUMENTS] [OPTIONS]; run \"" +
               std::string(program.name) + " help\" for the commands.";
    }
    return usage_line(program, *command) + "; run \"" + std::string(program.name) + " " +
           std::string(command->name) + " --help\" for more.";
}

bool Parsed::flag(std::string_view option) const {
    return text(option).has_value();
}

std::optional<std::string_view> Parsed::text(std::string_view option) const {
    if (command == nullptr) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < command->options.size() && i < values.size(); ++i) {
        if (command->options[i].name == option) {
            return values[i];
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Parsed::number(std::string_view option) const {
    const auto value = text(option);
    return value ? parse_whole(*value) : std::nullopt;
}

std::optional<double> Parsed::seconds(std::string_view option) const {
    const auto value = text(option);
    return value ? parse_seconds(*value) : std::nullopt;
}

std::optional<std::string_view> Parsed::argument(std::size_t index) const {
    return index < arguments.size() ? std::optional(arguments[index]) : std::nullopt;
}

} // namespace kiv::cli
