#include "kiv/mcp.hpp"

#include "agent/inbox.hpp"
#include "agent/mailbox.hpp"
#include "agent/session.hpp"

#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "kiv/list.hpp"
#include "kiv/listen.hpp"
#include "kiv/mcp_rpc.hpp"
#include "kiv/send.hpp"
#include "platform/console.hpp"
#include "platform/stop_request.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace kiv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a waiting `wait` also looks at the spool, for rows that came another way than over
// this agent's listener (queued while it was starting, say).
constexpr auto k_wait_poll = 250ms;

// Lines gathered for a tool's text.
class TextOutput final : public LineOutput {
public:
    Result<void> write(std::string_view lines) override {
        m_text.append(lines);
        return {};
    }
    std::string take() { return std::exchange(m_text, {}); }

private:
    std::string m_text;
};

// "30", or "0.5" for a time that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds span) {
    std::string text = std::to_string(span.count() / 1000);
    if (const auto rest = span.count() % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}

// The four tools, on this agent's perch and mailbox.
class AgentTools final : public mcp::Tools {
public:
    AgentTools(std::string id, agent::Mailbox& mailbox) : m_id(std::move(id)), m_mailbox(mailbox) {}

    mcp::ToolResult send(std::string_view to, std::string_view body) override {
        return guarded([&] { return send_now(to, body); });
    }
    mcp::ToolResult list(bool online_only) override {
        return guarded([&] {
            return mcp::ToolResult{to_json(list_result(online_only, false, false)), false};
        });
    }
    mcp::ToolResult inbox(std::optional<std::size_t> limit, bool peek) override {
        return guarded([&] { return inbox_now(limit, peek); });
    }
    mcp::ToolResult wait(std::chrono::milliseconds timeout, std::stop_token cancel) override {
        return guarded([&] { return wait_now(timeout, cancel); });
    }

    void stop() { m_stopping = true; }

private:
    // A fatal condition (no nuk home, say) ends the call, not the server: the model is told.
    template <class Call>
    static mcp::ToolResult guarded(const Call& call) {
        try {
            return call();
        } catch (const std::exception& error) {
            return {error.what(), true};
        }
    }

    mcp::ToolResult send_now(std::string_view to, std::string_view body) {
        auto outcome = send_result(to, m_id, body);
        if (!outcome) {
            return {outcome.error().message, true};
        }
        const bool sent =
            outcome->status == SendStatus::Sent || outcome->status == SendStatus::Queued;
        return {to_json(*outcome), !sent};
    }

    mcp::ToolResult inbox_now(std::optional<std::size_t> limit, bool peek) {
        TextOutput out;
        auto printed = agent::print_waiting(m_id, peek, limit, out);
        if (!printed) {
            return {"cannot read the inbox: " + printed.error().message, true};
        }
        if (*printed == 0) {
            return {"No messages are waiting.", false};
        }
        return {out.take(), false};
    }

    mcp::ToolResult wait_now(std::chrono::milliseconds timeout, const std::stop_token& cancel) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Looked at before anything is taken: what a cancelled wait took would be answered
            // to a client that no longer listens for it.
            if (cancel.stop_requested()) {
                return {{}, false, true};
            }
            // Counted before the look, so that an arrival during it is not slept through.
            const std::uint64_t seen = m_mailbox.arrivals();
            auto taken = inbox_now(std::nullopt, false);
            if (taken.is_error || taken.text != "No messages are waiting.") {
                return taken;
            }
            const auto now = Clock::now();
            if (now >= deadline || m_stopping) {
                return {"No message arrived within " + seconds_text(timeout) + " s.", false};
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            m_mailbox.wait_for_arrival(seen, std::min<std::chrono::milliseconds>(left, k_wait_poll),
                                       cancel);
        }
    }

    std::string m_id;
    agent::Mailbox& m_mailbox;
    std::atomic<bool> m_stopping{false};
};

void note(std::string_view line) {
    std::fprintf(stderr, "kiv: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// What the thread that reads standard input shares with the main thread.
struct Serving {
    std::atomic<bool> input_ended{false};
    std::string input_problem;
};

} // namespace

int mcp_command(std::string_view id) {
    if (auto caught = os::catch_stop_requests(); !caught) {
        note(caught.error().message);
        return 1;
    }
    auto notes = std::make_shared<FileOutput>(stderr, "standard error");
    agent::Mailbox mailbox(std::string(id), kivery_dir(), notes);
    agent::SessionOptions options;
    options.mode = "mcp";
    options.admit = same_user_only;
    auto session = agent::Session::open(
        id, options,
        [&mailbox](std::string_view sender, std::string_view body, Settle settle) {
            mailbox.on_frame(sender, body, std::move(settle));
        },
        [](std::string_view line) { note(line); });
    if (!session) {
        note(session.error().message);
        os::stop_request_done();
        return 1;
    }
    note("serving perch " + std::string(id) + " on " + (*session)->address() +
         " as an MCP server on standard input and output");

    AgentTools tools(std::string(id), mailbox);
    const mcp::Server server(tools, std::string(id));
    auto serving = std::make_shared<Serving>();
    std::thread reader([&server, serving] {
        mcp::LineReader lines([](std::span<char> buffer) {
            return os::read_standard_input(buffer.data(), buffer.size());
        });
        const auto served = mcp::serve(server, lines, [](std::string_view reply) {
            std::string line(reply);
            line += '\n';
            return os::write_standard_output(line);
        });
        if (!served) {
            serving->input_problem = served.error().message;
        }
        serving->input_ended = true;
    });

    while (!os::wait_for_stop_request(100ms) && !serving->input_ended) {
    }
    // Senders queue from here on; the frames received are in the spool before their senders
    // hear that they were taken.
    (*session)->stop_receiving();
    tools.stop();
    mailbox.wake();
    mailbox.shut_down();
    (*session)->close();
    os::stop_request_done();
    if (serving->input_ended) {
        reader.join();
        if (!serving->input_problem.empty()) {
            note(serving->input_problem);
            return 1;
        }
        return 0;
    }
    // A stop request while the reader waits on standard input, which nothing portable wakes:
    // the process ends without it.
    reader.detach();
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace kiv
