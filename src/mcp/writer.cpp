#include "mcp/writer.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv::mcp {

// A line is waiting while it is in `waiting`, being written while its settle is in
// `writing_settle`, and done once that settle has been taken out and told: by the writer's
// thread when the write returns, or by `finish` when it gives up on it (the thread then finds
// it gone and tells nothing). Whoever takes a settle out tells it, so it is told once.
struct LineWriter::State {
    struct Line {
        std::string bytes;
        Settle settle;
        std::string key; // the request a reply answers; empty for any other line
    };

    WriteBytes write;
    std::function<void(const Error&)> on_failure;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Line> waiting;
    bool writing = false;
    Settle writing_settle;
    std::string writing_key;
    bool writing_withdrawn = false; // told false however its write ends
    std::uint64_t done = 0;         // lines done with, whichever way: progress, for finish's grace
    bool taking = true;             // put takes lines
    bool failed = false;
    bool closing = false; // the thread ends once nothing is waiting
};

namespace {

void tell(std::vector<Settle>& settles, bool written) {
    for (Settle& settle : settles) {
        if (settle) {
            settle(written);
        }
    }
    settles.clear();
}

void write_loop(const std::shared_ptr<LineWriter::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return !state->waiting.empty() || state->closing; });
        if (state->waiting.empty()) {
            return;
        }
        LineWriter::State::Line line = std::move(state->waiting.front());
        state->waiting.pop_front();
        state->writing = true;
        state->writing_settle = std::move(line.settle);
        state->writing_key = std::move(line.key);
        state->writing_withdrawn = false;
        state->changed.notify_all(); // room for the reader
        lock.unlock();

        auto written = state->write(line.bytes);

        lock.lock();
        state->writing = false;
        std::vector<Settle> settles;
        settles.push_back(std::exchange(state->writing_settle, {})); // empty if given up on
        const bool first_failure = !written && !state->failed;
        std::vector<Settle> dropped;
        if (first_failure) {
            state->failed = true;
            state->taking = false;
            for (auto& waiting : state->waiting) {
                dropped.push_back(std::move(waiting.settle));
            }
            state->waiting.clear();
        }
        const bool withdrawn = std::exchange(state->writing_withdrawn, false);
        state->writing_key.clear();
        lock.unlock();
        // Told before the progress is counted, so that `finish` returns only once what a
        // settle does (rows put back) is done.
        tell(settles, written.has_value() && !withdrawn);
        tell(dropped, false);
        if (first_failure && state->on_failure) {
            state->on_failure(written.error());
        }
        lock.lock();
        ++state->done;
        state->changed.notify_all();
    }
}

} // namespace

LineWriter::LineWriter(WriteBytes write, std::function<void(const Error&)> on_failure)
    : m_state(std::make_shared<State>()) {
    m_state->write = std::move(write);
    m_state->on_failure = std::move(on_failure);
    m_thread = std::thread([state = m_state] { write_loop(state); });
}

LineWriter::~LineWriter() {
    finish(std::chrono::milliseconds(0));
}

bool LineWriter::put(std::string line, Settle settle) {
    return put(std::move(line), std::move(settle), std::string());
}

void LineWriter::withdraw(const std::string& key) {
    std::vector<Settle> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        std::erase_if(m_state->waiting, [&](State::Line& line) {
            if (line.key != key) {
                return false;
            }
            dropped.push_back(std::move(line.settle));
            return true;
        });
        if (m_state->writing && m_state->writing_key == key) {
            m_state->writing_withdrawn = true;
        }
        m_state->changed.notify_all();
    }
    tell(dropped, false);
}

bool LineWriter::put(std::string line, Settle settle, std::string key) {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->taking) {
        lock.unlock();
        if (settle) {
            settle(false);
        }
        return false;
    }
    line += '\n';
    m_state->waiting.push_back({std::move(line), std::move(settle), std::move(key)});
    m_state->changed.notify_all();
    return true;
}

void LineWriter::wait_for_room(std::size_t most) const {
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return m_state->waiting.size() < most || !m_state->taking; });
}

bool LineWriter::finish(std::chrono::milliseconds grace) {
    if (m_finished) {
        return m_clean;
    }
    m_finished = true;
    State& state = *m_state;
    std::unique_lock lock(state.mutex);
    state.taking = false;
    state.changed.notify_all();
    const auto idle = [&] { return state.waiting.empty() && !state.writing; };
    std::uint64_t seen = state.done;
    while (!idle() && !state.failed) {
        const bool moved = state.changed.wait_for(
            lock, grace, [&] { return state.done != seen || idle() || state.failed; });
        if (!moved) {
            break; // the output took nothing within the grace: it has stalled
        }
        seen = state.done;
    }
    std::vector<Settle> given_up;
    for (auto& waiting : state.waiting) {
        given_up.push_back(std::move(waiting.settle));
    }
    state.waiting.clear();
    const bool stuck = state.writing;
    if (stuck) {
        given_up.push_back(std::exchange(state.writing_settle, {}));
    }
    state.closing = true;
    state.changed.notify_all();
    lock.unlock();
    tell(given_up, false);
    if (stuck) {
        m_thread.detach();
        m_clean = false;
    } else {
        m_thread.join();
    }
    return m_clean;
}

} // namespace kiv::mcp
