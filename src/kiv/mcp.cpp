#include "kiv/mcp.hpp"

#include "agent/identity.hpp"
#include "agent/inbox.hpp"
#include "agent/mailbox.hpp"
#include "agent/session.hpp"
#include "mcp/serving.hpp"

#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "platform/console.hpp"
#include "platform/stop_request.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef KIV_VERSION
#error "KIV_VERSION must be defined by the build"
#endif

namespace kiv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a waiting `wait` also looks at the spool, for rows that came another way than over
// this agent's listener (queued while it was starting, say).
constexpr auto k_wait_poll = 250ms;

constexpr std::string_view k_none_waiting = "No messages are waiting.";
constexpr std::string_view k_wait_ended = "The wait ended before a message arrived: the server "
                                          "is ending. No message was taken.";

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

std::string instructions(std::string_view perch_id) {
    std::string text = "kiv carries text messages between agent sessions on this computer. "
                       "Each session is reached at a perch, named by an ID; this session is "
                       "the agent of perch \"";
    text.append(perch_id);
    text.append("\", and messages it sends name that perch as their sender. Call `wait` to "
                "receive messages (it returns when one arrives), `inbox` to take those already "
                "waiting, `send` to answer a message by sending to its sender or to write to "
                "any perch, and `list` to see the perches and which are online.");
    return text;
}

// What a session loaded as a channel adds: the model sees each pushed message as a tag.
constexpr std::string_view k_channel_instructions =
    " Messages to this perch also arrive by themselves, without a tool call, each as <channel "
    "source=\"...\" from=\"SENDER\" via=\"spool\" id=\"N\">BODY</channel>: from is the perch "
    "that sent it (empty when the sender gave none), id its number in this perch's spool, and "
    "the text inside the tag is the message. A message that arrived this way is taken: `wait` "
    "and `inbox` will not give it again. To answer it, call `send` with `to` set to the from "
    "attribute.";

void note(std::string_view line) {
    std::fprintf(stderr, "kiv: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// Rows taken for a line (a reply, a notification), once that line is settled: written whole,
// they leave the spool; not, they wait again.
void settle_taken(const std::string& id, const std::vector<SpoolMessage>& rows, bool written,
                  std::string_view what) {
    if (written) {
        if (auto confirmed = agent::confirm_written(id, rows); !confirmed) {
            note(std::to_string(rows.size()) + " message(s) written in " + std::string(what) +
                 " could not be removed from the spool: " + confirmed.error().message);
        }
        return;
    }
    if (auto put = agent::give_back(id, rows); !put) {
        note(std::to_string(rows.size()) + " message(s) taken for " + std::string(what) +
             " that was not written could not be given back: " + put.error().message);
    }
}

// The four tools, on this agent's perch and mailbox.
class AgentTools final : public PerchTools {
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
    mcp::ToolResult inbox(std::optional<std::size_t> limit, bool peek,
                          std::stop_token cancel) override {
        return guarded([&] { return inbox_now(limit, peek, cancel); });
    }
    mcp::ToolResult wait(std::chrono::milliseconds timeout, std::stop_token cancel) override {
        return guarded([&] { return wait_now(timeout, cancel); });
    }

    // The client has gone or the process ends: a wait ends before it takes anything more.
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

    // Rows taken for a reply are this call's alone until the reply is written whole, held in
    // the spool under this process's mark: then they leave it; if it is not, they wait again
    // for the next reader, and if the process is killed first, the next reader finds them.
    mcp::ToolResult taken_result(agent::TakenRows taken) const {
        mcp::ToolResult result{std::move(taken.lines), false};
        result.settle = [id = m_id, rows = std::move(taken.rows)](bool written) {
            settle_taken(id, rows, written, "a reply");
        };
        return result;
    }

    // What a take gives back when its call was cancelled meanwhile: nothing is answered, and the
    // rows wait again.
    static std::optional<mcp::ToolResult> cancelled_take(const std::string& id,
                                                         const agent::TakenRows& taken,
                                                         const std::stop_token& cancel) {
        if (!cancel.stop_requested()) {
            return std::nullopt;
        }
        settle_taken(id, taken.rows, false, "a cancelled call");
        return mcp::ToolResult{{}, false, true};
    }

    mcp::ToolResult inbox_now(std::optional<std::size_t> limit, bool peek,
                              const std::stop_token& cancel) const {
        if (peek) {
            auto lines = agent::peek_waiting(m_id, limit);
            if (!lines) {
                return {"cannot read the inbox: " + lines.error().message, true};
            }
            return {lines->empty() ? std::string(k_none_waiting) : std::move(*lines), false};
        }
        auto taken = agent::take_waiting(m_id, limit, cancel);
        if (!taken) {
            return {"cannot read the inbox: " + taken.error().message, true};
        }
        if (auto cancelled = cancelled_take(m_id, *taken, cancel)) {
            return *cancelled;
        }
        if (taken->rows.empty()) {
            return {std::string(k_none_waiting), false};
        }
        return taken_result(std::move(*taken));
    }

    mcp::ToolResult wait_now(std::chrono::milliseconds timeout, const std::stop_token& cancel) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Looked at before anything is taken. A client that cancelled drops the answer; one
            // whose input ended, or a server that ends, hears at once that nothing was taken,
            // while it may still read.
            if (cancel.stop_requested() || m_stopping) {
                return {std::string(k_wait_ended), false};
            }
            // Counted before the look, so that an arrival during it is not slept through.
            const std::uint64_t seen = m_mailbox.arrivals();
            auto taken = agent::take_waiting(m_id, std::nullopt, cancel);
            if (!taken) {
                return {"cannot read the inbox: " + taken.error().message, true};
            }
            if (!taken->rows.empty()) {
                if (cancel.stop_requested()) {
                    settle_taken(m_id, taken->rows, false, "a cancelled call");
                    return {std::string(k_wait_ended), false};
                }
                return taken_result(std::move(*taken));
            }
            const auto now = Clock::now();
            if (now >= deadline) {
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

// Pushes the perch's messages to a client that loaded this server as a channel: each message
// is taken from the spool, sent as one notification through the server's one writer, and put
// back with its id unless that line was written whole, as a tool's reply. Every frame the
// mailbox receives is stored in the spool first, so the spool is the one place to push from,
// and a message pushed is taken there once: `wait` and `inbox` beside it never see it again.
class ChannelPush {
public:
    ChannelPush(std::string id, agent::Mailbox& mailbox)
        : m_id(std::move(id)), m_mailbox(mailbox), m_in_flight(std::make_shared<InFlight>()) {}
    ChannelPush(const ChannelPush&) = delete;
    ChannelPush& operator=(const ChannelPush&) = delete;
    ~ChannelPush() {
        stop_taking();
        join();
    }

    // Where the notifications go; before `start`.
    void serve_to(mcp::Serving& serving) { m_serving = &serving; }

    // Starts pushing, the messages already waiting first. The client may initialize again:
    // later calls do nothing, as do calls after `stop_taking`.
    void start() {
        std::lock_guard lock(m_mutex);
        if (m_started || m_stopped || m_serving == nullptr) {
            return;
        }
        m_started = true;
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // Takes nothing more from the spool. What was taken is settled by the serving's end.
    void stop_taking() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_thread.request_stop();
    }

    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // Notifications sent and not yet settled: one batch at a time, so that a client that does
    // not read holds up the push, not the process's memory.
    struct InFlight {
        std::mutex mutex;
        std::condition_variable_any settled;
        std::size_t count = 0;
    };

    // Messages taken from the spool at once. Few: a client that does not read holds them.
    static constexpr std::size_t k_batch = 8;

    static mcp::Reply params_of(const SpoolMessage& row) {
        // Meta values are strings, keys letters and underscores: the client makes each an
        // attribute of the tag the model sees, and drops any other.
        return {
            {"content", row.body},
            {"meta", {{"from", row.from_id}, {"via", "spool"}, {"id", std::to_string(row.id)}}}};
    }

    // Sends one taken row; false when the client has gone or serving ends (the row is back in
    // the spool then).
    bool push(SpoolMessage row) {
        mcp::Reply params = params_of(row);
        {
            std::lock_guard lock(m_in_flight->mutex);
            ++m_in_flight->count;
        }
        auto settle = [id = m_id, row = std::move(row), in_flight = m_in_flight](bool written) {
            settle_taken(id, {row}, written, "a notification");
            std::lock_guard lock(in_flight->mutex);
            --in_flight->count;
            in_flight->settled.notify_all();
        };
        return m_serving->notify(k_channel_method, std::move(params), std::move(settle));
    }

    void run(const std::stop_token& stop) {
        bool failing = false;
        while (!stop.stop_requested()) {
            // Counted before the look, so that an arrival during it is not slept through.
            const std::uint64_t seen = m_mailbox.arrivals();
            auto taken = agent::take_waiting(m_id, k_batch);
            if (!taken) {
                if (!failing) {
                    note("cannot take messages to push: " + taken.error().message);
                }
                failing = true;
                m_mailbox.wait_for_arrival(seen, k_wait_poll, stop);
                continue;
            }
            failing = false;
            if (taken->rows.empty()) {
                // Also looks again after a while, for rows that came another way than over
                // this agent's listener.
                m_mailbox.wait_for_arrival(seen, k_wait_poll, stop);
                continue;
            }
            bool client_there = true;
            for (SpoolMessage& row : taken->rows) {
                // Once the client has gone, the rest are refused too and go back.
                client_there = push(std::move(row)) && client_there;
            }
            if (!client_there) {
                return;
            }
            std::unique_lock lock(m_in_flight->mutex);
            m_in_flight->settled.wait(lock, stop, [&] { return m_in_flight->count == 0; });
        }
    }

    const std::string m_id;
    agent::Mailbox& m_mailbox;
    mcp::Serving* m_serving = nullptr;
    const std::shared_ptr<InFlight> m_in_flight;
    std::mutex m_mutex;
    bool m_started = false;
    bool m_stopped = false;
    std::jthread m_thread;
};

// What the thread that reads standard input tells the main thread.
struct Reading {
    std::atomic<bool> done{false};
};

} // namespace

mcp::Server perch_mcp_server(std::string_view perch_id, PerchTools& tools, bool channel,
                             std::string_view intro) {
    using mcp::ParameterType;
    const std::string default_wait = std::to_string(k_default_wait.count());
    const std::string max_wait = std::to_string(k_max_wait.count());
    std::vector<mcp::Tool> list;
    list.push_back({
        "send",
        "Send a text message from this perch to the perch `to`. The receiver sees this perch "
        "as the sender and can answer it. Returns the outcome as JSON: status \"sent\" when the "
        "receiver's agent is online and got it, \"queued\" when it waits in the receiver's "
        "spool until its agent comes online. Any other status (no such perch, an empty body) "
        "is an error and nothing was sent.",
        {{"to", ParameterType::String, "The ID of the perch to send to.", true, {}},
         {"body", ParameterType::String, "The message text. Must not be empty.", true, {}}},
        false,
        [&tools](const mcp::Arguments& arguments, std::stop_token /*cancel*/) {
            return tools.send(arguments.text("to").value_or(""),
                              arguments.text("body").value_or(""));
        },
    });
    list.push_back({
        "list",
        "List the perches on this machine as JSON, each with whether its agent is online, so "
        "you know whom you can send to.",
        {{"online_only",
          ParameterType::Boolean,
          "List only the perches whose agent is running now. Default false.",
          false,
          {}}},
        false,
        [&tools](const mcp::Arguments& arguments, std::stop_token /*cancel*/) {
            return tools.list(arguments.flag("online_only").value_or(false));
        },
    });
    list.push_back({
        "inbox",
        "Take the messages waiting for this perch, one JSON line each with the sender "
        "(\"from\") and the \"body\"; taken messages are removed. Returns at once, with a note "
        "when none are waiting; use `wait` to wait for one. Answer a message with `send` to its "
        "sender.",
        {{"limit", ParameterType::Integer, "Take at most this many messages, oldest first.", false,
          1.0},
         {"peek",
          ParameterType::Boolean,
          "Show the messages without taking them: they stay waiting. Default false.",
          false,
          {}}},
        false,
        [&tools](const mcp::Arguments& arguments, std::stop_token cancel) {
            std::optional<std::size_t> limit;
            if (const auto asked = arguments.whole("limit")) {
                limit = static_cast<std::size_t>(
                    std::min<std::uint64_t>(*asked, std::numeric_limits<std::size_t>::max()));
            }
            return tools.inbox(limit, arguments.flag("peek").value_or(false), std::move(cancel));
        },
    });
    list.push_back({
        "wait",
        "Wait for messages to this perch and take them, one JSON line each as `inbox` gives "
        "them. Returns as soon as at least one message is waiting, or when the timeout runs out "
        "with a note that nothing arrived; that is not an error: call it again to keep "
        "waiting.",
        {{"timeout_seconds", ParameterType::Number,
          "How long to wait, in seconds. Default " + default_wait + "; at most " + max_wait +
              ", a larger value waits " + max_wait + ".",
          false, 0.0}},
        true,
        [&tools](const mcp::Arguments& arguments, std::stop_token cancel) {
            const double asked = arguments.number("timeout_seconds")
                                     .value_or(static_cast<double>(k_default_wait.count()));
            const double seconds = std::min(asked, static_cast<double>(k_max_wait.count()));
            return tools.wait(std::chrono::milliseconds(std::llround(seconds * 1000.0)),
                              std::move(cancel));
        },
    });
    mcp::ServerInfo info{"kiv", KIV_VERSION,
                         intro.empty() ? instructions(perch_id)
                                       : std::string(intro) + "\n" + instructions(perch_id),
                         mcp::Reply::object()};
    if (channel) {
        info.instructions += k_channel_instructions;
        info.capabilities["experimental"] = {{k_channel_capability, mcp::Reply::object()}};
    }
    return mcp::Server(std::move(info), std::move(list));
}

int mcp_command(std::optional<std::string_view> named, bool channel) {
    if (auto caught = os::catch_stop_requests(); !caught) {
        note(caught.error().message);
        return 1;
    }
    auto own = agent::server_perch(named);
    if (!own) {
        note(own.error().message);
        os::stop_request_done();
        return 1;
    }
    const std::string_view id = *own;
    auto notes = std::make_shared<FileOutput>(stderr, "standard error");
    agent::Mailbox mailbox(std::string(id), kivery_dir(), notes);
    agent::SessionOptions options;
    options.mode = "mcp";
    auto session = agent::Session::open(
        id, options,
        [&mailbox](std::string_view msg_id, std::string_view sender, std::string_view body,
                   Settle settle) { mailbox.on_frame(msg_id, sender, body, std::move(settle)); },
        [](std::string_view line) { note(line); });
    if (!session) {
        note(session.error().message);
        os::stop_request_done();
        return 1;
    }
    note("serving perch " + std::string(id) + " on " + (*session)->address() +
         " as an MCP server on standard input and output");

    AgentTools tools(std::string(id), mailbox);
    const mcp::Server server = perch_mcp_server(id, tools, channel, agent::session_intro(id));
    ChannelPush push(std::string(id), mailbox);
    mcp::ServeOptions serve_options;
    if (channel) {
        // Nothing is pushed before the client says it is ready for notifications.
        serve_options.on_initialized = [&push] { push.start(); };
    }
    // Standard output is written here alone: replies and notifications, each as soon as it is
    // ready.
    mcp::Serving serving(
        server, [](std::string_view bytes) { return os::write_standard_output(bytes); },
        std::move(serve_options));
    push.serve_to(serving);
    auto reading = std::make_shared<Reading>();
    std::thread reader([&serving, reading] {
        mcp::LineReader lines([](std::span<char> buffer) {
            return os::read_standard_input(buffer.data(), buffer.size());
        });
        (void)serving.read(lines); // its failure is the serving's status
        reading->done = true;
    });

    // The end of input means the client is gone, as does a failed write.
    while (!os::wait_for_stop_request(50ms) && !serving.client_gone()) {
    }
    // Senders queue from here on; the frames received are in the spool before their senders
    // hear that they were taken. No wait takes anything more, and every reply that carries
    // messages is written whole within the grace or its messages go back to the spool.
    (*session)->stop_receiving();
    tools.stop();
    push.stop_taking();
    mailbox.wake();
    // Every notification not written whole within the grace puts its message back.
    const bool writer_ended = serving.finish();
    push.join();
    mailbox.shut_down();
    (*session)->close();
    os::stop_request_done();
    const auto served = serving.status();
    if (!served) {
        note(served.error().message);
    }
    const int status = served ? 0 : 1;
    if (reading->done && writer_ended) {
        reader.join();
        return status;
    }
    // The reader waits on standard input, which nothing portable wakes, or the writer is stuck
    // on an output nobody reads; what they held is settled: the process ends without them.
    reader.detach();
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace kiv
