#include "agent/printer.hpp"

#include "common/spool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv::agent {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stop waits for a line being written before it counts the output as stalled.
constexpr auto k_write_grace = std::chrono::milliseconds(300);

// Where one message on its way out is. It changes only in the transitions of Printer::State,
// under its lock, whoever makes the change: the writer, the keeper or the shut-down.
enum class Stage : std::uint8_t {
    Queued,      // in the queue, to be written
    Storing,     // off the queue, being stored in the spool
    Writing,     // being written
    Keeping,     // being written while a copy is stored in the spool
    WritingKept, // being written, with a copy in the spool (`kept_id`) and its frame answered
    Printed,     // written whole: delivered
    Kept,        // in the spool, its frame answered: delivered there
};

// One message: a frame, answered once it is written or kept, or a row taken from the spool,
// put back unless it is written.
struct Item {
    bool from_spool = false;
    SpoolMessage row; // a frame's sender and body in from_id and body
    std::string line;
    Settle settle;
    Clock::time_point deadline;
    Stage stage = Stage::Queued;
    std::int64_t kept_id = 0; // the row that holds it once kept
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
    std::deque<ItemPtr> queue; // Queued, in the order they go out
    ItemPtr current;           // Writing, Keeping or WritingKept
    // Copies kept of lines since written whole, for the writer to delete: it alone deletes
    // them, and its drain drops any it takes, so that no copy comes out a second time.
    std::vector<std::int64_t> copies_to_delete;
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

    // The transitions, each called with the lock held.

    // Queued → Writing: the writer takes the first in line.
    ItemPtr begin_write() {
        ItemPtr item = std::move(queue.front());
        queue.pop_front();
        item->stage = Stage::Writing;
        current = item;
        return item;
    }

    // The write ended: whole, Writing or WritingKept → Printed, its copy left to the writer to
    // delete; otherwise WritingKept → Kept (the copy stands for it) or Writing → Queued, for
    // the shut-down to store. A copy being stored is waited for first: it then has one owner.
    // Returns the frame's Settle, for the caller to answer once the lock is let go.
    Settle end_write(std::unique_lock<std::mutex>& lock, const ItemPtr& item, bool whole) {
        changed.wait(lock, [&] { return item->stage != Stage::Keeping; });
        current.reset();
        changed.notify_all();
        if (!whole) {
            failed = true;
            if (item->stage == Stage::WritingKept) {
                item->stage = Stage::Kept;
            } else {
                item->stage = Stage::Queued;
                queue.push_front(item);
            }
            return {};
        }
        if (item->stage == Stage::WritingKept) {
            copies_to_delete.push_back(item->kept_id);
        } else if (item->from_spool) {
            // Its row, held under this process's mark, leaves the spool before the next write.
            copies_to_delete.push_back(item->row.id);
        }
        item->stage = Stage::Printed;
        ++printed;
        return std::move(item->settle);
    }

    // Queued → Storing or Writing → Keeping: the keeper or the shut-down stores it.
    void begin_keep(const ItemPtr& item) {
        if (item->stage == Stage::Queued) {
            std::erase(queue, item);
            item->stage = Stage::Storing;
        } else {
            item->stage = Stage::Keeping;
        }
    }

    // Stored: Storing → Kept or Keeping → WritingKept; returns the frame's Settle, for the caller
    // to answer once the lock is let go. Not stored: back to Queued or Writing, to be tried again.
    Settle end_keep(const ItemPtr& item, const Result<std::int64_t>& stored) {
        const bool writing = item->stage == Stage::Keeping;
        changed.notify_all();
        if (!stored) {
            item->deadline = Clock::now() + options.settle_limit;
            item->stage = writing ? Stage::Writing : Stage::Queued;
            if (!writing) {
                queue.push_front(item);
            }
            return {};
        }
        item->stage = writing ? Stage::WritingKept : Stage::Kept;
        item->kept_id = *stored;
        drain_wanted = true; // put out from the spool once the output takes lines again
        return std::move(item->settle);
    }

    // Stores `items`, each Queued or Writing (a frame as a new row, a taken row as it was) and
    // answers the frames stored: the one way the keeper and the shut-down keep a message.
    // Answers the first failure's text, empty when every one was stored.
    std::string keep(std::unique_lock<std::mutex>& lock, const std::vector<ItemPtr>& items);

    // Deletes `copies_to_delete`; what cannot be deleted now is tried again later.
    void delete_copies(std::unique_lock<std::mutex>& lock);
    // Takes waiting rows into the front of the queue; false when a stop came meanwhile. Only the
    // writer drains, between writes: no copy of a line is then being stored (a write's end waits
    // for that) or deleted (the writer deletes them itself), so none is taken and put out again.
    bool drain(std::unique_lock<std::mutex>& lock);

    void write_loop();
    void keep_loop();
};

std::string Printer::State::keep(std::unique_lock<std::mutex>& lock,
                                 const std::vector<ItemPtr>& all_items) {
    // A frame whose sender gave up waiting is the sender's to store, not the spool's twice.
    std::vector<ItemPtr> items;
    for (const ItemPtr& item : all_items) {
        if (item->settle.withdrawn()) {
            // One being written is the write's to finish, and is no longer late.
            std::erase(queue, item);
            item->deadline = Clock::time_point::max();
        } else {
            items.push_back(item);
        }
    }
    for (const ItemPtr& item : items) {
        begin_keep(item);
    }
    lock.unlock();
    std::vector<SpoolMessage> rows;
    for (const ItemPtr& item : items) {
        if (item->from_spool) {
            rows.push_back(item->row);
        }
    }
    // Rows go back in one transaction, and frames are stored in one: their senders wait for
    // the answer, which a sync per message would hold up past their limit when many come at
    // once.
    const Result<void> put = give_back_taken(id, kivery, taken_ids(rows));
    std::vector<Incoming> frames;
    for (const ItemPtr& item : items) {
        if (!item->from_spool) {
            frames.push_back({item->row.from_id, item->row.body});
        }
    }
    const auto new_ids = store_messages(id, frames, kivery);
    std::vector<Result<std::int64_t>> stored;
    std::size_t frame = 0;
    for (const ItemPtr& item : items) {
        if (!item->from_spool) {
            if (new_ids) {
                stored.emplace_back((*new_ids)[frame++]);
            } else {
                stored.emplace_back(std::unexpect, new_ids.error());
            }
        } else if (put) {
            stored.emplace_back(item->row.id);
        } else {
            stored.emplace_back(std::unexpect, put.error());
        }
    }
    lock.lock();
    std::string problem;
    std::vector<Settle> answers;
    // Backwards, so that what goes back to the queue keeps its order.
    for (std::size_t i = items.size(); i-- > 0;) {
        answers.push_back(end_keep(items[i], stored[i]));
        if (!stored[i]) {
            problem = stored[i].error().message;
        }
    }
    lock.unlock();
    for (Settle& answer : answers) {
        answer(true);
    }
    lock.lock();
    return problem;
}

void Printer::State::delete_copies(std::unique_lock<std::mutex>& lock) {
    if (copies_to_delete.empty()) {
        return;
    }
    const std::vector<std::int64_t> copies = std::exchange(copies_to_delete, {});
    lock.unlock();
    std::vector<std::int64_t> left;
    std::string problem;
    for (const std::int64_t copy : copies) {
        if (auto deleted = delete_message(id, copy, kivery); !deleted) {
            left.push_back(copy);
            problem = deleted.error().message;
        }
    }
    lock.lock();
    if (!left.empty()) {
        copies_to_delete.insert(copies_to_delete.end(), left.begin(), left.end());
        spool_trouble("cannot remove a message put out from the spool (trying again): " + problem);
    }
}

bool Printer::State::drain(std::unique_lock<std::mutex>& lock) {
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
        return true;
    }
    lock.unlock();
    auto rows = lease_pending(id, kivery, wanted);
    lock.lock();
    if (!rows) {
        // The next hint or the periodic check tries again.
        drain_first = false;
        spool_trouble("cannot read the spool (trying again): " + rows.error().message);
        return true;
    }
    // A full batch may have more behind it.
    drain_wanted = rows->size() == wanted;
    // A copy of a line written whole that is taken here is not put out again: it stays to be
    // deleted.
    std::erase_if(*rows, [this](const SpoolMessage& row) {
        return std::ranges::find(copies_to_delete, row.id) != copies_to_delete.end();
    });
    if (stopping) {
        // The shut-down has collected what it stores already: these go back at once.
        lock.unlock();
        if (auto put = give_back_taken(id, kivery, taken_ids(*rows)); !put) {
            note("cannot put messages back in the spool: " + put.error().message);
        }
        lock.lock();
        return false;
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
    changed.notify_all();
    return true;
}

void Printer::State::write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] {
            return stopping || failed || reached() || (!drain_first && !queue.empty()) ||
                   drain_wanted;
        });
        if (stopping || failed || reached()) {
            // The owner sees the count or the failure and shuts down.
            changed.wait(lock, [this] { return stopping; });
            delete_copies(lock);
            return;
        }
        if (drain_wanted && (drain_first || queue.empty())) {
            if (!drain(lock)) {
                return;
            }
            delete_copies(lock);
            continue;
        }
        // A frame whose sender gave up waiting is the sender's to store: it never goes out.
        std::erase_if(queue, [](const ItemPtr& queued) { return queued->settle.withdrawn(); });
        if (queue.empty()) {
            continue;
        }
        const ItemPtr item = begin_write();
        lock.unlock();
        const bool whole = out->write(item->line).has_value();
        lock.lock();
        Settle settle = end_write(lock, item, whole);
        lock.unlock();
        settle(true);
        lock.lock();
        delete_copies(lock);
    }
}

void Printer::State::keep_loop() {
    std::unique_lock lock(mutex);
    // The messages neither written nor kept: the queue, and the line being written.
    const auto each_open = [this](const auto& visit) {
        for (const ItemPtr& item : queue) {
            visit(item);
        }
        if (current && current->stage == Stage::Writing) {
            visit(current);
        }
    };
    while (!stopping) {
        std::optional<Clock::time_point> next;
        each_open([&](const ItemPtr& item) {
            if (!next || item->deadline < *next) {
                next = item->deadline;
            }
        });
        if (!next) {
            changed.wait(lock);
            continue;
        }
        if (Clock::now() < *next) {
            changed.wait_until(lock, *next);
            continue;
        }
        const auto now = Clock::now();
        std::vector<ItemPtr> late;
        each_open([&](const ItemPtr& item) {
            if (item->deadline <= now) {
                late.push_back(item);
            }
        });
        if (const std::string problem = keep(lock, late); !problem.empty()) {
            spool_trouble("cannot store a message the output did not take (trying again): " +
                          problem);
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
    // copy that a process ending at once could leave behind beside the written line.
    state.changed.wait_for(lock, k_write_grace, [&] { return state.current == nullptr; });
    // Everything not written nor kept, the line stuck in a write included: that one may yet
    // be written, and its copy then goes, but the process may end first.
    std::vector<ItemPtr> open(state.queue.begin(), state.queue.end());
    if (state.current && state.current->stage == Stage::Writing) {
        open.push_back(state.current);
    }
    const std::string problem = state.keep(lock, open);
    // What could not be stored is let go: its frame is answered as not taken, so that its
    // sender queues it; a taken row stays held under this process's mark, and waits again once
    // the process has ended.
    const std::deque<ItemPtr> left = std::exchange(state.queue, {});
    const bool writer_blocked = state.current != nullptr;
    const bool stuck_unkept = writer_blocked && state.current->stage == Stage::Writing;
    lock.unlock();
    if (!problem.empty()) {
        const auto rows =
            std::ranges::count_if(left, [](const ItemPtr& item) { return item->from_spool; });
        state.note(
            "cannot store " + std::to_string(left.size() + (stuck_unkept ? 1 : 0)) +
            " message(s) not put out, " + std::to_string(rows) +
            " of them taken from the spool, to wait again when this process has ended: " + problem);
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
