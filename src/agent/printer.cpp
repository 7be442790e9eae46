#include "agent/printer.hpp"

#include "common/spool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv::agent {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stop waits for a line being written before it counts the output as stalled.
constexpr auto k_write_grace = std::chrono::milliseconds(300);

// One message on its way out: a frame, answered once it is put out or stored, or a row taken
// from the spool, put back unless it is put out.
struct Item {
    bool from_spool = false;
    SpoolMessage row; // a frame's sender and body in from_id and body
    std::string line;
    Settle settle;
    Clock::time_point deadline;
    bool writing = false;
    bool printed = false;
    bool storing = false;
    std::optional<std::int64_t> stored_id; // the row that holds it while it is being written
};
using ItemPtr = std::shared_ptr<Item>;

} // namespace

struct Printer::State {
    State(std::string perch_id, std::filesystem::path kivery_dir,
          std::shared_ptr<LineOutput> output, std::shared_ptr<LineOutput> note_output,
          const PrinterOptions& printer_options)
        : id(std::move(perch_id)), kivery(std::move(kivery_dir)), out(std::move(output)),
          notes(std::move(note_output)), options(printer_options) {}

    const std::string id;
    const std::filesystem::path kivery;
    const std::shared_ptr<LineOutput> out;
    const std::shared_ptr<LineOutput> notes;
    const PrinterOptions options;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<ItemPtr> queue;
    ItemPtr writing;
    bool started = false;
    bool drain_wanted = true;
    bool drain_first = true; // rows that waited before the start go out before any frame
    bool stopping = false;
    bool failed = false;
    std::size_t printed = 0;
    std::string spool_problem;

    bool reached() const { return options.count && printed >= *options.count; }

    void note(const std::string& line) { (void)notes->write("kiv: " + line + "\n"); }

    // Said once, not at every try while the spool stays unusable. Called with the lock held.
    void spool_trouble(const std::string& what) {
        if (what != spool_problem) {
            spool_problem = what;
            note(what);
        }
    }

    // Stores one message that was not put out: a frame as a new row, a taken row as it was.
    // Called without the lock.
    Result<std::int64_t> store(const Item& item) {
        if (item.from_spool) {
            auto put = put_back(id, kivery, {item.row});
            return put ? Result<std::int64_t>(item.row.id) : forward_error(put);
        }
        return store_message(id, item.row.from_id, item.row.body, kivery);
    }

    void write_loop();
    void keep_loop();
};

void Printer::State::write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] {
            return stopping || reached() || (!drain_first && !queue.empty()) || drain_wanted;
        });
        if (stopping || reached()) {
            if (stopping) {
                return;
            }
            changed.wait(lock, [this] { return stopping; });
            return;
        }
        if (drain_wanted && (drain_first || queue.empty())) {
            drain_wanted = false;
            std::size_t wanted = k_rows_per_take;
            if (options.count) {
                // Rows that waited come before frames: the first drain has all the room.
                const std::size_t room = *options.count - printed; // positive: not reached
                const std::size_t held = drain_first ? 0 : queue.size();
                wanted = held >= room ? 0 : std::min(wanted, room - held);
            }
            if (wanted == 0) {
                drain_first = false;
                continue;
            }
            lock.unlock();
            auto rows = take_pending(id, kivery, wanted);
            lock.lock();
            if (rows && stopping) {
                // The shut-down has collected what it stores already: these go back at once.
                lock.unlock();
                if (auto put = put_back(id, kivery, *rows); !put) {
                    note("cannot put messages back in the spool: " + put.error().message);
                }
                return;
            }
            if (!rows) {
                // The next hint or the periodic check tries again.
                drain_first = false;
                spool_trouble("cannot read the spool (trying again): " + rows.error().message);
                continue;
            }
            spool_problem.clear();
            const auto deadline = Clock::now() + options.settle_limit;
            // Rows go out before frames that came meanwhile: they waited longer.
            for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
                auto item = std::make_shared<Item>();
                item->from_spool = true;
                item->line = spool_line(*row);
                item->row = std::move(*row);
                item->deadline = deadline;
                queue.push_front(std::move(item));
            }
            drain_first = false;
            // A full batch may have more behind it.
            drain_wanted = rows->size() == wanted;
            changed.notify_all();
            continue;
        }
        ItemPtr item = queue.front();
        queue.pop_front();
        item->writing = true;
        writing = item;
        lock.unlock();
        auto written = out->write(item->line);
        lock.lock();
        writing.reset();
        item->writing = false;
        if (!written) {
            // Back in front, to be stored by the shut-down that follows.
            queue.push_front(item);
            failed = true;
            changed.notify_all();
            // The writer stops here: the owner sees the failure and shuts down.
            changed.wait(lock, [this] { return stopping; });
            return;
        }
        item->printed = true;
        ++printed;
        const bool stored = !item->storing && item->stored_id.has_value();
        const std::int64_t stored_row = stored ? *item->stored_id : 0;
        Settle settle = std::move(item->settle);
        changed.notify_all();
        lock.unlock();
        // Put out after all: the copy kept in the spool meanwhile goes. A keeper storing it at
        // this moment deletes its copy itself once it sees it printed.
        if (stored) {
            if (auto deleted = delete_message(id, stored_row, kivery); !deleted) {
                note("cannot remove a message put out from the spool: " + deleted.error().message);
            }
        }
        settle(true);
        lock.lock();
    }
}

void Printer::State::keep_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (stopping) {
            return;
        }
        // The earliest deadline of a message neither put out nor stored.
        std::optional<Clock::time_point> next;
        const auto consider = [&](const ItemPtr& item) {
            if (item && !item->printed && !item->storing && !item->stored_id &&
                (!next || item->deadline < *next)) {
                next = item->deadline;
            }
        };
        for (const ItemPtr& item : queue) {
            consider(item);
        }
        consider(writing);
        if (!next) {
            changed.wait(lock);
            continue;
        }
        if (Clock::now() < *next) {
            changed.wait_until(lock, *next);
            continue;
        }
        const auto now = Clock::now();
        // Messages waiting in the queue past their limit leave it for the spool.
        std::vector<ItemPtr> late;
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->deadline <= now) {
                late.push_back(*it);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        ItemPtr stuck = writing && !writing->printed && !writing->storing && !writing->stored_id &&
                                writing->deadline <= now
                            ? writing
                            : nullptr;
        if (stuck) {
            stuck->storing = true;
        }
        lock.unlock();
        std::vector<ItemPtr> unstored;
        for (const ItemPtr& item : late) {
            auto stored = store(*item);
            if (stored) {
                item->settle(true);
            } else {
                unstored.push_back(item);
            }
        }
        std::optional<std::int64_t> stuck_row;
        std::string stuck_problem;
        if (stuck) {
            auto stored = store(*stuck);
            if (stored) {
                stuck_row = *stored;
            } else {
                stuck_problem = stored.error().message;
            }
        }
        lock.lock();
        if (!unstored.empty() || !stuck_problem.empty()) {
            spool_trouble("cannot store a message the output did not take (trying again)");
            // Kept, to be tried again: the queue is the only place they are.
            const auto retry = Clock::now() + options.settle_limit;
            for (auto it = unstored.rbegin(); it != unstored.rend(); ++it) {
                (*it)->deadline = retry;
                queue.push_front(*it);
            }
            if (stuck) {
                stuck->deadline = retry;
            }
        }
        if (stuck) {
            stuck->storing = false;
            if (stuck_row) {
                if (stuck->printed) {
                    // Put out while it was being stored: the stored copy goes.
                    lock.unlock();
                    (void)delete_message(id, *stuck_row, kivery);
                    lock.lock();
                } else {
                    stuck->stored_id = stuck_row;
                    Settle settle = std::move(stuck->settle);
                    lock.unlock();
                    settle(true);
                    lock.lock();
                }
            }
        }
        if (!late.empty() || stuck_row) {
            // Put out from the spool once the output takes lines again.
            drain_wanted = true;
            changed.notify_all();
        }
    }
}

Printer::Printer(std::string perch_id, std::filesystem::path kivery,
                 std::shared_ptr<LineOutput> out, std::shared_ptr<LineOutput> notes,
                 const PrinterOptions& options)
    : m_state(std::make_shared<State>(std::move(perch_id), std::move(kivery), std::move(out),
                                      std::move(notes), options)) {}

Printer::~Printer() {
    shut_down();
}

void Printer::start() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->started) {
        return;
    }
    m_state->started = true;
    m_writer = std::thread([state = m_state] { state->write_loop(); });
    m_keeper = std::thread([state = m_state] { state->keep_loop(); });
}

void Printer::on_frame(std::string_view sender, std::string_view body, Settle settle) {
    auto item = std::make_shared<Item>();
    item->row.from_id = sender;
    item->row.body = body;
    item->line = tcp_line(sender, body);
    item->deadline = Clock::now() + m_state->options.settle_limit;
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping || m_state->reached() || m_state->failed) {
        return; // `settle` goes unanswered: a reset, and the sender queues the message itself
    }
    item->settle = std::move(settle);
    m_state->queue.push_back(std::move(item));
    m_state->changed.notify_all();
}

void Printer::spool_changed() {
    std::lock_guard lock(m_state->mutex);
    m_state->drain_wanted = true;
    m_state->changed.notify_all();
}

bool Printer::wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit,
                                     [this] { return m_state->reached() || m_state->failed; });
}

std::size_t Printer::printed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->printed;
}

bool Printer::count_reached() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->reached();
}

bool Printer::output_failed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->failed;
}

void Printer::shut_down() {
    if (m_shut_down) {
        return;
    }
    m_shut_down = true;
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
        state.changed.notify_all();
    }
    // The keeper only ever waits on the spool, never on the output.
    if (m_keeper.joinable()) {
        m_keeper.join();
    }
    std::unique_lock lock(state.mutex);
    // A write under way on an output that takes it ends in a moment: waiting for it spares a
    // stored copy that a process ending at once could leave behind beside the printed line.
    state.changed.wait_for(lock, k_write_grace, [&] { return state.writing == nullptr; });
    std::vector<ItemPtr> left(state.queue.begin(), state.queue.end());
    state.queue.clear();
    ItemPtr stuck = state.writing && !state.writing->printed && !state.writing->stored_id
                        ? state.writing
                        : nullptr;
    if (stuck) {
        stuck->storing = true;
    }
    const bool writer_blocked = state.writing != nullptr;
    lock.unlock();

    std::vector<SpoolMessage> rows;
    for (const ItemPtr& item : left) {
        if (item->from_spool) {
            rows.push_back(item->row);
        }
    }
    if (auto put = put_back(state.id, state.kivery, rows); !put) {
        state.note("cannot put " + std::to_string(rows.size()) +
                   " message(s) back in the spool: " + put.error().message);
    }
    for (const ItemPtr& item : left) {
        if (!item->from_spool) {
            auto stored = state.store(*item);
            if (!stored) {
                state.note("cannot store a message: " + stored.error().message);
            }
            item->settle(stored.has_value());
        }
    }
    if (stuck) {
        // Being written to an output that does not take it: kept in the spool as well, since
        // the process may end before the write does.
        auto stored = state.store(*stuck);
        lock.lock();
        stuck->storing = false;
        if (stored) {
            if (stuck->printed) {
                lock.unlock();
                (void)delete_message(state.id, *stored, state.kivery);
                lock.lock();
            } else {
                stuck->stored_id = *stored;
            }
        }
        Settle settle = std::move(stuck->settle);
        lock.unlock();
        settle(stored.has_value());
    }
    if (m_writer.joinable()) {
        if (writer_blocked) {
            m_writer.detach(); // it holds the state it needs; the process may end first
        } else {
            m_writer.join();
        }
    }
}

} // namespace kiv::agent
