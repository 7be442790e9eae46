// The `kiv` command-line front end: parses one subcommand, calls its result form and prints the
// outcome's JSON text.
#include "base/error.hpp"
#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/protocol.hpp"
#include "kiv/command_line.hpp"
#include "kiv/doctor.hpp"
#include "kiv/hook.hpp"
#include "kiv/list.hpp"
#include "kiv/listen.hpp"
#include "kiv/mcp.hpp"
#include "kiv/send.hpp"
#include "kiv/setup.hpp"
#include "kiv/stop.hpp"
#include "kiv/table.hpp"
#include "kiv/whoami.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_error = 1;
constexpr int k_exit_usage = 2;

int fail(std::string_view message) {
    std::fprintf(stderr, "kiv: %.*s\n", static_cast<int>(message.size()), message.data());
    return k_exit_error;
}

// All of `text` to standard output.
int print_text(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return fail("cannot write standard output");
    }
    return k_exit_ok;
}

// Standard output is exactly the JSON text and one line feed.
int print_outcome(std::string text) {
    text += '\n';
    return print_text(text);
}

template <class Outcome>
int print_result(const kiv::Result<Outcome>& result) {
    if (!result) {
        return fail(result.error().message);
    }
    return print_outcome(kiv::to_json(*result));
}

// The outcome's texts are UTF-8, and so are the spool's columns: other bytes are refused.
bool is_utf8_argument(std::string_view name, std::string_view text) {
    if (kiv::is_valid_utf8(text)) {
        return true;
    }
    fail(std::string(name) + " is not valid UTF-8");
    return false;
}

namespace cli = kiv::cli;
using cli::ValueKind;

// The commands, their arguments and options: constant data, so that nothing runs before
// `main` and nothing is built for the commands not run.
constexpr cli::Argument k_send_arguments[] = {
    {"TARGET", true, "Perch ID of the receiving agent"},
    {"BODY", true, "Message text; - reads standard input"},
};
constexpr cli::Option k_send_options[] = {
    {"--from", ValueKind::Text, "SENDER", "Sender ID (default: $KIV, else empty)"},
};
constexpr cli::ExitStatus k_send_exits[] = {
    {0, "sent or queued (\"status\" says which)"},
    {1, "nothing delivered: no_perch or empty_message (the JSON says which), or an error on "
        "standard error"},
    {2, "usage error"},
};
constexpr cli::Option k_list_options[] = {
    {"--online-only", ValueKind::Flag, "", "Leave out offline perches"},
    {"--live-only", ValueKind::Flag, "", "Only perches whose recorded state is live"},
    {"--include-zindle", ValueKind::Flag, "", "Also perches in the zindle state"},
    {"--table", ValueKind::Flag, "", "Print a table for people instead of the JSON line"},
};
constexpr cli::ExitStatus k_list_exits[] = {
    {0, "listed (perhaps no perch)"},
    {1, "an error, on standard error"},
    {2, "usage error"},
};
constexpr cli::Argument k_stop_arguments[] = {{"ID", false, "Perch ID to stop"}};
constexpr cli::Option k_stop_options[] = {
    {"--all", ValueKind::Flag, "", "Stop every perch"},
};
constexpr cli::ExitStatus k_stop_exits[] = {
    {0, "stopped (the JSON lists the perches)"},
    {1, "an invalid perch ID, or an error; nothing touched"},
    {2, "usage error, such as neither or both of ID and --all"},
};
constexpr cli::Option k_doctor_options[] = {
    {"--fix", ValueKind::Flag, "", "Also repair stale perches, registry rows and pid files"},
    {"--table", ValueKind::Flag, "", "Print a table for people instead of the JSON line"},
};
constexpr cli::ExitStatus k_doctor_exits[] = {
    {0, "no check failed (warnings allowed)"},
    {1, "a check failed (its row says which), or an error"},
    {2, "usage error"},
};
constexpr cli::Argument k_listen_arguments[] = {{"ID", true, "Perch ID to receive for"}};
static_assert(kiv::k_default_max_frame_bytes == 16 * 1024 * 1024,
              "the help of --max-bytes names the default");
constexpr cli::Option k_listen_options[] = {
    {"--port", ValueKind::Whole, "N", "Port on 127.0.0.1 (default: any free one)", 0, 65535},
    {"--max-bytes", ValueKind::Whole, "N",
     "Largest message taken over TCP, in bytes (default 16 MiB); see below", 1, UINT32_MAX},
    {"--count", ValueKind::Whole, "N", "End after printing N messages (exit status 0)", 1,
     SIZE_MAX},
    {"--timeout", ValueKind::Seconds, "SECONDS",
     "End after SECONDS; exit status 124 when --count was not reached"},
};
constexpr cli::ExitStatus k_listen_exits[] = {
    {0, "ended by Ctrl-C, SIGTERM or --count"},
    {1, "an error: an invalid ID, another agent has the perch, output cannot be written"},
    {2, "usage error"},
    {124, "--timeout ran out first"},
};
constexpr cli::Argument k_inbox_arguments[] = {{"ID", true, "Perch ID whose spool to read"}};
constexpr cli::Option k_inbox_options[] = {
    {"--peek", ValueKind::Flag, "", "Print only; leave the messages waiting"},
    {"--limit", ValueKind::Whole, "N", "Print at most N messages", 1, SIZE_MAX},
};
constexpr cli::ExitStatus k_inbox_exits[] = {
    {0, "printed what waited (perhaps nothing)"},
    {1, "no such perch, an invalid ID, or an error"},
    {2, "usage error"},
};
constexpr cli::Argument k_mcp_arguments[] = {
    {"ID", false, "Perch ID to receive for (default: $KIV, else the calling session's own)"}};
constexpr cli::Option k_mcp_options[] = {
    {"--channel", ValueKind::Flag, "",
     "Also push each message to the client as a channel notification"},
    {"--channel-on-windows", ValueKind::Flag, "", "--channel, also on Windows (see below)"},
};
constexpr cli::ExitStatus k_mcp_exits[] = {
    {0, "standard input ended, or a stop request"},
    {1, "an error: an invalid ID, another agent has the perch, a failed read or write"},
    {2, "usage error"},
};
constexpr cli::Argument k_hook_arguments[] = {
    {"ID", false,
     "Perch ID whose messages to hand over (default: $KIV, else the calling session's own)"}};

constexpr cli::ExitStatus k_hook_exits[] = {
    {0, "answered, or printed nothing when nothing waits"},
    {1, "bad event, no such perch or an invalid ID: nothing taken, the agent goes on"},
    {2, "usage error"},
};
constexpr cli::Argument k_setup_arguments[] = {
    {"CLI", true, "The agent CLI: claude, codex, gemini or copilot"}};
constexpr cli::Option k_setup_options[] = {
    {"--project", ValueKind::Flag, "", "Write the current project's files, not the user's"},
    {"--dry-run", ValueKind::Flag, "", "Print what would change and write nothing"},
    {"--remove", ValueKind::Flag, "", "Take kiv's entries out again"},
};
constexpr cli::ExitStatus k_setup_exits[] = {
    {0, "the files are as kiv wants them (perhaps unchanged)"},
    {1, "a file that does not parse or cannot be written: nothing changed there"},
    {2, "usage error"},
};
constexpr cli::ExitStatus k_whoami_exits[] = {
    {0, "printed the session's perch"},
    {1, "not inside a session, and KIV is not set"},
    {2, "usage error"},
};

constexpr cli::Command k_commands[] = {
    {"send", "Send one message to a perch's agent, or queue it", k_send_arguments, k_send_options,
     "Arguments are taken as they are. No option follows \"--\", so\n"
     "  kiv send TARGET -- BODY\n"
     "sends a BODY that begins with \"-\".",
     k_send_exits},
    {"list", "Report the perches, their state and messages", {}, k_list_options, "", k_list_exits},
    {"stop", "End one agent, or all, and clear their perches", k_stop_arguments, k_stop_options, "",
     k_stop_exits, cli::OneOf{"ID", "--all", "an ID or --all"}},
    {"doctor",
     "Run the health checks",
     {},
     k_doctor_options,
     "On a new machine \"nuk layout\" fails until kiv setup has made the nuk home's folders.",
     k_doctor_exits},
    // The receiving half: messages go to standard output as JSON lines, one per message.
    {"listen", "Become the agent of a perch: print each message as a JSON line", k_listen_arguments,
     k_listen_options,
     "Without --count or --timeout it runs until Ctrl-C or SIGTERM.\n"
     "--max-bytes bounds what one TCP connection may make it read into memory: a larger\n"
     "message is refused there, its sender stores it in the perch's spool, and it is\n"
     "printed from there like every waiting message, whatever its size.",
     k_listen_exits},
    {"inbox", "Print a perch's waiting spooled messages and take them out of the spool",
     k_inbox_arguments, k_inbox_options, "", k_inbox_exits},
    {"mcp", "Be the agent of a perch as an MCP server on standard input and output",
     k_mcp_arguments, k_mcp_options,
     "Register it with an agent as the command `kiv` with the arguments `mcp ID`.\n"
     "Tools: send, list, inbox, wait. It runs until standard input ends.\n"
     "With --channel a message counts as delivered once its notification is written:\n"
     "use it only with a client that loaded the server as a channel. On Windows, where\n"
     "Claude Code is reported to drop channel notifications silently, --channel pushes\n"
     "nothing (messages wait for wait, inbox and hooks) unless --channel-on-windows.",
     k_mcp_exits},
    {"hook",
     "Answer an agent CLI's hook event on standard input with the waiting messages",
     k_hook_arguments,
     {},
     "",
     k_hook_exits},
    {"whoami", "Print the perch of the calling session", {}, {}, "", k_whoami_exits},
    {"setup", "Wire kiv into an agent CLI: its MCP server and hooks", k_setup_arguments,
     k_setup_options,
     "CLI is claude, codex, gemini or copilot. Every session of that CLI is then its own perch,\n"
     "named after its project folder. The user's own settings are kept; kiv's entries are\n"
     "replaced, and each file changed is first copied to NAME.kiv-backup.",
     k_setup_exits},
};

constexpr cli::Program k_program{"kiv", "Local messaging between coding-agent sessions.",
                                 KIV_VERSION, k_commands};

// Help and version go to standard output with status 0; a usage error's message and a one-line
// hint go to standard error with status 2.
int print_help(const cli::Parsed& parsed) {
    if (parsed.action == cli::Action::Usage) {
        const std::string hint = cli::usage_hint(k_program, parsed.command);
        std::fprintf(stderr, "kiv: %s\n%s\n", parsed.message.c_str(), hint.c_str());
        return k_exit_usage;
    }
    if (parsed.action == cli::Action::Version) {
        return print_outcome(std::string(k_program.version));
    }
    std::string help = cli::help_text(k_program, parsed.command);
    help.pop_back(); // print_outcome ends it with its own line feed
    return print_outcome(std::move(help));
}

int run_send(const cli::Parsed& parsed) {
    const std::string_view target = parsed.argument(0).value_or("");
    // A session's shell commands have their perch in KIV: it is the sender unless one is given
    // (a KIV that another session exported names that session, not this shell's).
    const std::string session_sender =
        parsed.text("--from") ? std::string() : kiv::default_sender();
    const std::string_view sender = parsed.text("--from").value_or(session_sender);
    std::string body(parsed.argument(1).value_or(""));
    if (body == "-") {
        kiv::Result<std::string> input = kiv::os::read_all_standard_input();
        if (!input) {
            return fail(input.error().message);
        }
        body = std::move(*input);
    }
    if (!is_utf8_argument("TARGET", target) || !is_utf8_argument("SENDER", sender) ||
        !is_utf8_argument("BODY", body)) {
        return k_exit_error;
    }
    const kiv::Result<kiv::SendOutcome> sent = kiv::send_result(target, sender, body);
    const int printed = print_result(sent);
    // Nothing delivered is a failure a script can test, with the same JSON as its reason.
    if (printed == k_exit_ok && (sent->status == kiv::SendStatus::NoPerch ||
                                 sent->status == kiv::SendStatus::EmptyMessage)) {
        return k_exit_error;
    }
    return printed;
}

int run_doctor(const cli::Parsed& parsed) {
    const kiv::DoctorOutcome outcome = kiv::doctor_result(parsed.flag("--fix"));
    int printed = k_exit_ok;
    if (parsed.flag("--table")) {
        printed = print_text(kiv::doctor_table(outcome));
    } else {
        printed = print_outcome(kiv::to_json(outcome));
    }
    return printed == k_exit_ok && outcome.fail_count > 0 ? k_exit_error : printed;
}

// `kiv inbox` of a perch nobody made is a typo to show, not an empty spool.
int run_inbox(std::string_view id, const cli::Parsed& parsed) {
    if (!kiv::is_valid_perch_id(id)) {
        return fail(kiv::invalid_perch_id(id).error().message);
    }
    if (!kiv::is_directory(kiv::perch_dir(id))) {
        return fail("no perch " + kiv::quoted_id(id) + "; kiv list shows the perches");
    }
    const auto limit = parsed.number("--limit");
    return kiv::inbox_command(id, parsed.flag("--peek"),
                              limit ? std::optional<std::size_t>(*limit) : std::nullopt);
}

// Claude Code on native Windows is reported to drop channel notifications without a sign, and
// a pushed message counts as delivered once written: there the push stays off unless asked for.
int run_mcp(std::optional<std::string_view> id, const cli::Parsed& parsed) {
    bool channel = parsed.flag("--channel") || parsed.flag("--channel-on-windows");
    if (channel && !parsed.flag("--channel-on-windows") &&
        kiv::os::this_system() == kiv::os::System::Windows) {
        std::fputs("kiv: --channel pushes nothing on Windows, where Claude Code is reported to "
                   "drop channel notifications silently; messages wait for the wait and inbox "
                   "tools and the hooks (--channel-on-windows pushes anyway)\n",
                   stderr);
        channel = false;
    }
    return kiv::mcp_command(id, channel);
}

int run_listen(std::string_view id, const cli::Parsed& parsed) {
    kiv::agent::ListenOptions options;
    if (const auto port = parsed.number("--port")) {
        options.session.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto max_bytes = parsed.number("--max-bytes")) {
        options.session.max_bytes = static_cast<std::uint32_t>(*max_bytes);
    }
    if (const auto count = parsed.number("--count")) {
        options.printer.count = static_cast<std::size_t>(*count);
    }
    if (const auto timeout = parsed.seconds("--timeout")) {
        options.timeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(*timeout * 1000.0 + 0.5));
    }
    return kiv::listen_command(id, options);
}

// The command that was parsed, with its values; its exit status.
int run(const cli::Parsed& parsed) {
    const std::string_view command = parsed.command->name;
    if (command == "send") {
        return run_send(parsed);
    }
    if (command == "list") {
        const kiv::ListOutcome outcome =
            kiv::list_result(parsed.flag("--online-only"), parsed.flag("--live-only"),
                             parsed.flag("--include-zindle"));
        return parsed.flag("--table") ? print_text(kiv::list_table(outcome))
                                      : print_outcome(kiv::to_json(outcome));
    }
    if (command == "setup") {
        return kiv::setup::setup_command(parsed.argument(0).value_or(""), parsed.flag("--project"),
                                         parsed.flag("--dry-run"), parsed.flag("--remove"));
    }
    if (command == "whoami") {
        return print_result(kiv::whoami_result());
    }
    if (command == "doctor") {
        return run_doctor(parsed);
    }
    // The rest name a perch; stop may leave it out.
    const std::optional<std::string_view> id = parsed.argument(0);
    if (id && !is_utf8_argument("ID", *id)) {
        return k_exit_error;
    }
    if (command == "stop") {
        return print_result(kiv::stop_result(id, parsed.flag("--all")));
    }
    if (command == "listen") {
        return run_listen(*id, parsed);
    }
    if (command == "inbox") {
        return run_inbox(*id, parsed);
    }
    if (command == "mcp") {
        return run_mcp(id, parsed);
    }
    if (command == "hook") {
        return kiv::hook_command(id);
    }
    return fail("no such command: " + std::string(command));
}

} // namespace

int main(int argc, char** argv) {
    kiv::os::use_binary_stdio();
    const std::vector<std::string> arguments = kiv::os::utf8_arguments(argc, argv);
    const cli::Parsed parsed =
        cli::parse(k_program, std::span(arguments).subspan(arguments.empty() ? 0 : 1));
    if (parsed.action != cli::Action::Run) {
        return print_help(parsed);
    }
    try {
        return run(parsed);
    } catch (const kiv::FatalError& error) {
        return fail(error.what());
    } catch (const std::exception& error) {
        // Not expected from the layers below; reported rather than left to terminate().
        return fail(error.what());
    }
}
