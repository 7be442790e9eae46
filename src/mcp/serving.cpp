#include "mcp/serving.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::mcp {

namespace {

// A request read and not yet answered: queued, or running.
struct Call {
    Call(Message message, Lane where) : request(std::move(message)), lane(where) {}

    Message request;
    Lane lane;
    std::stop_source stop;
    std::thread thread; // Lane::Beside: the thread that runs it
    bool ended = false; // Lane::Beside: the thread has answered, and may be joined
    // The client cancelled it: whatever it answers is not written, and what it took goes back.
    bool cancelled = false;
};
using CallPtr = std::shared_ptr<Call>;

std::string too_long_line(std::size_t max_line_bytes) {
    return error_line(nullptr, k_invalid_request,
                      "Invalid Request: a message longer than " + std::to_string(max_line_bytes) +
                          " bytes is not read");
}

} // namespace

struct Serving::State {
    State(const Server& served, WriteBytes write, ServeOptions serve_options)
        : server(served), options(std::move(serve_options)),
          writer(std::move(write), [this](const Error& error) { write_failed(error); }) {
        worker = std::thread([this] { work(); });
    }

    const Server& server;
    const ServeOptions options;
    LineWriter writer;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::list<CallPtr> calls;  // every call read and not yet answered, for cancels and the end
    std::deque<CallPtr> queue; // Lane::Queue calls not started
    std::list<CallPtr> beside; // Lane::Beside calls whose thread is not joined yet
    std::size_t long_running = 0;
    bool input_ended = false;
    bool writes_failed = false;
    bool finishing = false;
    bool finished = false;
    bool clean = true;
    std::optional<Error> failure; // the first failed read or write
    std::thread worker;           // runs Lane::Queue calls in turn

    bool gone() const { return input_ended || writes_failed; }

    Result<void> status() const {
        std::lock_guard lock(mutex);
        if (failure) {
            return std::unexpected(*failure);
        }
        return {};
    }

    void deliver(Answer answer) {
        if (answer.line) {
            writer.put(std::move(*answer.line), std::move(answer.settle));
        } else if (answer.settle) {
            answer.settle(false);
        }
    }

    // A call's answer, unless the client has cancelled the call: its reply is then dropped, and
    // what it took goes back. Handed to the writer under the lock, so that a cancel that comes
    // later finds the reply there to withdraw.
    void deliver(const CallPtr& call, Answer answer) {
        std::unique_lock lock(mutex);
        if (call->cancelled || !answer.line) {
            lock.unlock();
            if (answer.settle) {
                answer.settle(false);
            }
            return;
        }
        writer.put(std::move(*answer.line), std::move(answer.settle), call->request.id_key);
    }

    void take(Message message) {
        switch (message.kind) {
        case Message::Kind::Request:
            start(std::move(message));
            break;
        case Message::Kind::Notification:
            notified(message);
            break;
        case Message::Kind::Refused:
            writer.put(std::move(message.refusal));
            break;
        case Message::Kind::Nothing:
            break;
        }
    }

    void notified(const Message& notification) {
        if (notification.method == "notifications/cancelled" && notification.params.is_object()) {
            const auto named = notification.params.find("requestId");
            if (named != notification.params.end()) {
                if (const auto id = usable_id(*named)) {
                    cancel(id_key(*id));
                }
            }
        } else if (notification.method == "notifications/initialized" && options.on_initialized) {
            options.on_initialized();
        }
    }

    // Stops every call with that id: one not started ends unanswered; a running one as its tool
    // allows.
    void cancel(const std::string& key) {
        std::lock_guard lock(mutex);
        for (const CallPtr& call : calls) {
            if (call->request.id_key == key) {
                call->cancelled = true;
                call->stop.request_stop();
            }
        }
        // A reply already handed to the writer and not yet written whole is taken back too.
        writer.withdraw(key);
    }

    void start(Message request) {
        const Lane lane = server.lane(request);
        if (lane == Lane::Inline) {
            deliver(server.answer(request));
            return;
        }
        std::vector<CallPtr> ended;
        std::optional<std::string> refused;
        {
            std::lock_guard lock(mutex);
            if (finishing || gone()) {
                return; // nothing starts after the end
            }
            auto call = std::make_shared<Call>(std::move(request), lane);
            if (lane == Lane::Queue) {
                calls.push_back(call);
                queue.push_back(call);
                changed.notify_all();
                return;
            }
            ended = take_ended();
            if (long_running >= options.max_long_calls) {
                refused = server.refusal(call->request,
                                         "not started: " + std::to_string(options.max_long_calls) +
                                             " calls that wait are running already, the most this "
                                             "server runs at once; call again once one has ended");
            } else {
                ++long_running;
                calls.push_back(call);
                beside.push_back(call);
                call->thread = std::thread([this, call] { run_beside(call); });
            }
        }
        join(ended);
        if (refused) {
            writer.put(std::move(*refused));
        }
    }

    void run_beside(const CallPtr& call) {
        Answer answer = server.answer(call->request, call->stop.get_token());
        {
            // Its place is free before its reply goes out.
            std::lock_guard lock(mutex);
            --long_running;
        }
        deliver(call, std::move(answer));
        std::lock_guard lock(mutex);
        calls.remove(call);
        call->ended = true;
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty() || finishing; });
            if (queue.empty()) {
                return;
            }
            CallPtr call = queue.front();
            queue.pop_front();
            changed.notify_all(); // room for the reader
            if (!call->stop.stop_requested()) {
                lock.unlock();
                deliver(call, server.answer(call->request, call->stop.get_token()));
                lock.lock();
            }
            calls.remove(call);
        }
    }

    // The beside calls whose thread has answered, out of the list. Called with the lock held.
    std::vector<CallPtr> take_ended() {
        std::vector<CallPtr> ended;
        for (auto each = beside.begin(); each != beside.end();) {
            if ((*each)->ended) {
                ended.push_back(*each);
                each = beside.erase(each);
            } else {
                ++each;
            }
        }
        return ended;
    }

    static void join(std::vector<CallPtr>& calls_to_join) {
        for (const CallPtr& call : calls_to_join) {
            if (call->thread.joinable()) {
                call->thread.join();
            }
        }
    }

    // Stops the calls of `lane`, or every call; calls not started are dropped when `drop`.
    // Called with the lock held.
    void stop_calls(std::optional<Lane> lane, bool drop) {
        for (const CallPtr& call : calls) {
            if (!lane || call->lane == *lane) {
                call->stop.request_stop();
            }
        }
        if (drop) {
            for (const CallPtr& call : queue) {
                calls.remove(call);
            }
            queue.clear();
        }
        changed.notify_all();
    }

    void input_gone(std::optional<Error> error) {
        std::lock_guard lock(mutex);
        input_ended = true;
        if (error && !failure) {
            failure = std::move(error);
        }
        // The calls read already are answered; the long-running ones end before they take
        // anything more.
        stop_calls(Lane::Beside, false);
    }

    void write_failed(const Error& error) {
        std::lock_guard lock(mutex);
        writes_failed = true;
        if (!failure) {
            failure = error;
        }
        stop_calls(std::nullopt, true);
    }
};

Serving::Serving(const Server& server, WriteBytes write, ServeOptions options)
    : m_state(std::make_unique<State>(server, std::move(write), std::move(options))) {}

Serving::~Serving() {
    finish();
}

Result<void> Serving::read(LineReader& lines) {
    State& state = *m_state;
    for (;;) {
        state.writer.wait_for_room(state.options.max_waiting);
        {
            std::unique_lock lock(state.mutex);
            state.changed.wait(lock, [&] {
                return state.queue.size() < state.options.max_waiting || state.finishing ||
                       state.gone();
            });
            if (state.finishing || state.writes_failed) {
                break;
            }
        }
        auto line = lines.next();
        if (!line) {
            state.input_gone(line.error());
            break;
        }
        if (!line->has_value()) {
            state.input_gone(std::nullopt);
            break;
        }
        if ((*line)->too_long) {
            state.writer.put(too_long_line(lines.max_line_bytes()));
            continue;
        }
        state.take(parse_message((*line)->text));
    }
    return state.status();
}

Result<void> Serving::status() const {
    return m_state->status();
}

bool Serving::client_gone() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->gone();
}

bool Serving::notify(std::string_view method, Reply params, Settle settle) {
    State& state = *m_state;
    {
        std::unique_lock lock(state.mutex);
        if (state.finishing || state.gone()) {
            lock.unlock();
            if (settle) {
                settle(false);
            }
            return false;
        }
    }
    return state.writer.put(notification_line(method, std::move(params)), std::move(settle));
}

bool Serving::finish() {
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        if (state.finishing) {
            // A second call, or one from the destructor after the first.
            return state.clean;
        }
        state.finishing = true;
        const bool answer_queued = state.input_ended && !state.writes_failed;
        if (answer_queued) {
            state.stop_calls(Lane::Beside, false);
        } else {
            state.stop_calls(std::nullopt, true);
        }
    }
    if (state.worker.joinable()) {
        state.worker.join();
    }
    std::vector<CallPtr> beside;
    {
        std::lock_guard lock(state.mutex);
        beside.assign(state.beside.begin(), state.beside.end());
        state.beside.clear();
    }
    State::join(beside);
    const bool clean = state.writer.finish(state.options.write_grace);
    std::lock_guard lock(state.mutex);
    state.clean = clean;
    state.finished = true;
    return clean;
}

Result<void> serve(const Server& server, LineReader& lines, WriteBytes write,
                   ServeOptions options) {
    Serving serving(server, std::move(write), std::move(options));
    auto read = serving.read(lines);
    serving.finish();
    if (!read) {
        return read;
    }
    return serving.status();
}

} // namespace kiv::mcp
