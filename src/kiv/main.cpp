// The `kiv` command-line front end: parses one subcommand, calls its result form and prints the
// outcome's JSON text.
#include "base/error.hpp"
#include "base/text.hpp"

#include "common/outcomes.hpp"
#include "common/protocol.hpp"
#include "kiv/doctor.hpp"
#include "kiv/hook.hpp"
#include "kiv/list.hpp"
#include "kiv/listen.hpp"
#include "kiv/mcp.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "platform/console.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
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

// Standard output is exactly the JSON text and one line feed.
int print_outcome(std::string text) {
    text += '\n';
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return fail("cannot write standard output");
    }
    return k_exit_ok;
}

template <class Outcome>
int print_result(const kiv::Result<Outcome>& result) {
    if (!result) {
        return fail(result.error().message);
    }
    return print_outcome(kiv::to_json(*result));
}

// All of standard input, byte for byte.
kiv::Result<std::string> read_standard_input() {
    std::string content;
    std::array<char, 65536> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0) {
        content.append(buffer.data(), got);
    }
    if (std::ferror(stdin) != 0) {
        return kiv::make_error("cannot read standard input");
    }
    return content;
}

// The outcome's texts are UTF-8, and so are the spool's columns: other bytes are refused.
bool is_utf8_argument(std::string_view name, std::string_view text) {
    if (kiv::is_valid_utf8(text)) {
        return true;
    }
    fail(std::string(name) + " is not valid UTF-8");
    return false;
}

struct SendArgs {
    std::string target;
    std::string body;
    std::string sender;
};

int run_send(const SendArgs& args) {
    std::string body = args.body;
    if (body == "-") {
        kiv::Result<std::string> input = read_standard_input();
        if (!input) {
            return fail(input.error().message);
        }
        body = std::move(*input);
    }
    if (!is_utf8_argument("TARGET", args.target) || !is_utf8_argument("SENDER", args.sender) ||
        !is_utf8_argument("BODY", body)) {
        return k_exit_error;
    }
    return print_result(kiv::send_result(args.target, args.sender, body));
}

} // namespace

int main(int argc, char** argv) {
    kiv::os::use_binary_stdio();

    CLI::App app{"Local messaging between coding-agent sessions.", "kiv"};
    app.set_version_flag("--version", KIV_VERSION);
    // Arguments reach the commands as given on every platform: no "/x" switches on Windows,
    // where a body such as "/help" would otherwise print the help and send nothing. Each
    // subcommand takes this setting over from the app when it is added.
    app.allow_windows_style_options(false);
    // At most one; a missing one is reported after parsing, since CLI11 would otherwise report
    // an unknown subcommand as a missing one.
    app.require_subcommand(0, 1);
    // "kiv: " and what is wrong, then the usage of the (sub)command that was being parsed.
    app.failure_message([](const CLI::App* parser, const CLI::Error& error) {
        return "kiv: " + std::string(error.what()) + "\n\n" + parser->help();
    });

    SendArgs send_args;
    CLI::App* send = app.add_subcommand("send", "Send one message to a perch's agent, or queue it");
    send->add_option("TARGET", send_args.target, "Perch ID of the receiving agent")->required();
    send->add_option("BODY", send_args.body, "Message text; - reads standard input")->required();
    send->add_option("--from", send_args.sender, "Sender ID (empty when not given)")
        ->option_text("SENDER");
    send->footer("Arguments are taken as they are. No option follows \"--\", so\n"
                 "  kiv send TARGET -- BODY\n"
                 "sends a BODY that begins with \"-\".");

    bool online_only = false;
    bool live_only = false;
    bool include_zindle = false;
    CLI::App* list = app.add_subcommand("list", "Report the perches, their state and messages");
    list->add_flag("--online-only", online_only, "Leave out offline perches");
    list->add_flag("--live-only", live_only, "Only perches whose recorded state is live");
    list->add_flag("--include-zindle", include_zindle, "Also perches in the zindle state");

    std::string stop_id;
    bool stop_everything = false;
    CLI::App* stop = app.add_subcommand("stop", "End one agent, or all, and clear their perches");
    CLI::Option* stop_id_option = stop->add_option("ID", stop_id, "Perch ID to stop");
    stop->add_flag("--all", stop_everything, "Stop every perch");

    bool fix = false;
    CLI::App* doctor = app.add_subcommand("doctor", "Run the health checks");
    doctor->add_flag("--fix", fix, "Also repair stale perches, registry rows and pid files");

    // The receiving half: messages go to standard output as JSON lines, one per message.
    std::string listen_id;
    kiv::agent::ListenOptions listen_options;
    std::optional<std::size_t> listen_count;
    std::optional<double> listen_timeout;
    CLI::App* listen = app.add_subcommand(
        "listen", "Become the agent of a perch: print each message as a JSON line");
    listen->add_option("ID", listen_id, "Perch ID to receive for")->required();
    listen
        ->add_option("--port", listen_options.session.port,
                     "Port on 127.0.0.1 (default: any free one)")
        ->option_text("N");
    listen
        ->add_option("--max-bytes", listen_options.session.max_bytes,
                     "Largest message accepted over TCP, in bytes (default " +
                         std::to_string(kiv::k_default_max_frame_bytes / (1024 * 1024)) + " MiB)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    listen->add_option("--count", listen_count, "End after printing N messages (exit status 0)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    listen
        ->add_option("--timeout", listen_timeout,
                     "End after SECONDS; exit status 124 when --count was not reached")
        ->option_text("SECONDS")
        ->check(CLI::Range(0.0, 1e9));
    listen->footer("Without --count or --timeout it runs until Ctrl-C or SIGTERM.");

    std::string inbox_id;
    bool inbox_peek = false;
    std::optional<std::size_t> inbox_limit;
    CLI::App* inbox = app.add_subcommand(
        "inbox", "Print a perch's waiting spooled messages and take them out of the spool");
    inbox->add_option("ID", inbox_id, "Perch ID whose spool to read")->required();
    inbox->add_flag("--peek", inbox_peek, "Print only; leave the messages waiting");
    inbox->add_option("--limit", inbox_limit, "Print at most N messages")
        ->option_text("N")
        ->check(CLI::PositiveNumber);

    std::string mcp_id;
    CLI::App* mcp = app.add_subcommand(
        "mcp", "Be the agent of a perch as an MCP server on standard input and output");
    mcp->add_option("ID", mcp_id, "Perch ID to receive for")->required();
    mcp->footer("Register it with an agent as the command `kiv` with the arguments `mcp ID`.\n"
                "Tools: send, list, inbox, wait. It runs until standard input ends.");

    std::string hook_id;
    CLI::App* hook = app.add_subcommand(
        "hook", "Answer an agent CLI's hook event on standard input with the waiting messages");
    hook->add_option("ID", hook_id, "Perch ID whose messages to hand over")->required();

    const std::vector<std::string> arguments = kiv::os::utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& error) {
        // Help and version go to standard output with status 0; the rest is a usage error.
        const int status = app.exit(error);
        return status == static_cast<int>(CLI::ExitCodes::Success) ? k_exit_ok : k_exit_usage;
    }

    try {
        if (send->parsed()) {
            return run_send(send_args);
        }
        if (list->parsed()) {
            return print_outcome(
                kiv::to_json(kiv::list_result(online_only, live_only, include_zindle)));
        }
        if (stop->parsed()) {
            if (!is_utf8_argument("ID", stop_id)) {
                return k_exit_error;
            }
            const std::optional<std::string_view> id =
                stop_id_option->count() > 0 ? std::optional<std::string_view>(stop_id)
                                            : std::nullopt;
            return print_result(kiv::stop_result(id, stop_everything));
        }
        if (doctor->parsed()) {
            return print_outcome(kiv::to_json(kiv::doctor_result(fix)));
        }
        if (mcp->parsed()) {
            if (!is_utf8_argument("ID", mcp_id)) {
                return k_exit_error;
            }
            return kiv::mcp_command(mcp_id);
        }
        if (hook->parsed()) {
            return is_utf8_argument("ID", hook_id) ? kiv::hook_command(hook_id) : k_exit_error;
        }
        if (listen->parsed() || inbox->parsed()) {
            const std::string& id = listen->parsed() ? listen_id : inbox_id;
            if (!is_utf8_argument("ID", id)) {
                return k_exit_error;
            }
            if (inbox->parsed()) {
                return kiv::inbox_command(id, inbox_peek, inbox_limit);
            }
            listen_options.printer.count = listen_count;
            if (listen_timeout) {
                listen_options.timeout = std::chrono::milliseconds(
                    static_cast<std::int64_t>(*listen_timeout * 1000.0 + 0.5));
            }
            return kiv::listen_command(id, listen_options);
        }
        std::fprintf(stderr, "kiv: a subcommand is required\n\n%s", app.help().c_str());
        return k_exit_usage;
    } catch (const kiv::FatalError& error) {
        return fail(error.what());
    } catch (const std::exception& error) {
        // Not expected from the layers below; reported rather than left to terminate().
        return fail(error.what());
    }
}
