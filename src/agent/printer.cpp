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
    Elsewhere,   // a frame whose message another copy hands over (or handed over already)
};

// One message: a frame, answered once it is written or kept, or a row taken from the spool,
// given back unless it is written. Either is known by its message id, which a taken row has
// claimed already and a frame claims before its line is written, so that no other copy of it
// is handed over meanwhile.
struct Item {
    bool from_spool = false;
    SpoolMessage row; // a frame's sender, body and id in from_id, body and msg_id
    std::string line;
    Settle settle;
    Clock::time_point deadline;
    Stage stage = Stage::Queued;
    bool claimed = false;     // a frame whose id this process has claimed
    std::int64_t kept_id = 0; // the row that holds it once kept (0: another copy does)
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
    // The spool's part of what the writer has settled, done by the writer between writes: the
    // ids of lines written whole, to be confirmed as handed over (which removes every copy of
    // them); taken rows whose write failed, to be given back; and claims to let go. Until then
    // the claims stand, so that no copy of a message in these lists is taken again.
    std::vector<std::string> handed_to_confirm;
    std::vector<std::int64_t> rows_to_give_back;
    std::vector<std::string> claims_to_release;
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
                let_go(*item);
            } else {
                item->stage = Stage::Queued;
                queue.push_front(item);
            }
            return {};
        }
        // Its id is confirmed before the next write: the row it came from, or the copy kept
        // while it was written, leaves the spool with every other copy.
        handed_to_confirm.push_back(item->row.msg_id);
        item->stage = Stage::Printed;
        ++printed;
        return std::move(item->settle);
    }

    // A frame whose message another copy stands for: Writing or WritingKept → Elsewhere. It is
    // answered as taken, since the perch has it. Returns its Settle, as end_write does.
    Settle end_elsewhere(std::unique_lock<std::mutex>& lock, const ItemPtr& item) {
        changed.wait(lock, [&] { return item->stage != Stage::Keeping; });
        current.reset();
        changed.notify_all();
        item->stage = Stage::Elsewhere;
        return std::move(item->settle);
    }

    // What this process holds of a message that now waits in the spool goes back: a taken
    // row's mark and claim, or a frame's claim on the copy kept of it.
    void let_go(Item& item) {
        if (item.from_spool) {
            rows_to_give_back.push_back(item.row.id);
        } else if (item.claimed) {
            claims_to_release.push_back(item.row.msg_id);
            item.claimed = false;
        }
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
        if (!writing && item->claimed) {
            // Kept after its write failed: the copy is any reader's now.
            claims_to_release.push_back(item->row.msg_id);
            item->claimed = false;
        }
        drain_wanted = true; // put out from the spool once the output takes lines again
        return std::move(item->settle);
    }

    // Stores `items`, each Queued or Writing (a frame as a new row, a taken row as it was) and
    // answers the frames stored: the one way the keeper and the shut-down keep a message.
    // Answers the first failure's text, empty when every one was stored.
    std::string keep(std::unique_lock<std::mutex>& lock, const std::vector<ItemPtr>& items);

    // Does the spool's part of what was settled (handed_to_confirm, rows_to_give_back,
    // claims_to_release); what cannot be done now is tried again later.
    void settle_spool(std::unique_lock<std::mutex>& lock);
    // Takes waiting rows into the front of the queue; false when a stop came meanwhile. A copy
    // of a message this process is writing or has written is never taken: its id stays claimed
    // until it is confirmed.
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
    // A taken row that is not being written goes back; one being written stays taken, and its
    // row stands for its copy until the write ends.
    std::vector<std::int64_t> rows;
    for (const ItemPtr& item : items) {
        if (item->from_spool && item->stage == Stage::Storing) {
            rows.push_back(item->row.id);
        }
    }
    // Rows go back in one transaction, and frames are stored in one: their senders wait for
    // the answer, which a sync per message would hold up past their limit when many come at
    // once. A frame whose message the spool holds already, or has handed over, is not stored
    // again.
    const Result<void> put = give_back_taken(id, kivery, rows);
    std::vector<Incoming> frames;
    for (const ItemPtr& item : items) {
        if (!item->from_spool) {
            frames.push_back({item->row.from_id, item->row.body, item->row.msg_id});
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
        } else if (item->stage == Stage::Keeping || put) {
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

void Printer::State::settle_spool(std::unique_lock<std::mutex>& lock) {
    if (handed_to_confirm.empty() && rows_to_give_back.empty() && claims_to_release.empty()) {
        return;
    }
    std::vector<std::string> handed = std::exchange(handed_to_confirm, {});
    std::vector<std::int64_t> rows = std::exchange(rows_to_give_back, {});
    std::vector<std::string> claims = std::exchange(claims_to_release, {});
    lock.unlock();
    std::string problem;
    if (auto done = confirm_handed(id, kivery, handed); done) {
        handed.clear();
    } else {
        problem = done.error().message;
    }
    if (auto done = give_back_taken(id, kivery, rows); done) {
        rows.clear();
    } else {
        problem = done.error().message;
    }
    if (auto done = release_claims(id, kivery, claims); done) {
        claims.clear();
    } else {
        problem = done.error().message;
    }
    lock.lock();
    handed_to_confirm.insert(handed_to_confirm.end(), handed.begin(), handed.end());
    rows_to_give_back.insert(rows_to_give_back.end(), rows.begin(), rows.end());
    claims_to_release.insert(claims_to_release.end(), claims.begin(), claims.end());
    if (!problem.empty()) {
        spool_trouble("cannot record in the spool what was put out (trying again): " + problem);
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
            settle_spool(lock);
            return;
        }
        if (drain_wanted && (drain_first || queue.empty())) {
            if (!drain(lock)) {
                return;
            }
            settle_spool(lock);
            continue;
        }
        // A frame whose sender gave up waiting is the sender's to store: it never goes out.
        std::erase_if(queue, [](const ItemPtr& queued) { return queued->settle.withdrawn(); });
        if (queue.empty()) {
            continue;
        }
        const ItemPtr item = begin_write();
        lock.unlock();
        Claim claim = Claim::Ours;
        if (!item->from_spool) {
            // No other copy of the message may be handed over while its line is written.
            auto claimed = claim_message(id, kivery, item->row.msg_id);
            if (claimed) {
                claim = *claimed;
            } else {
                // Written all the same: a second copy beats a message held up.
                std::lock_guard guard(mutex);
                spool_trouble("cannot claim a message in the spool: " + claimed.error().message);
            }
        }
        Settle settle;
        if (claim == Claim::Ours) {
            {
                std::lock_guard guard(mutex);
                item->claimed = !item->from_spool;
            }
            const bool whole = out->write(item->line).has_value();
            lock.lock();
            settle = end_write(lock, item, whole);
        } else {
            lock.lock();
            settle = end_elsewhere(lock, item);
        }
        lock.unlock();
        settle(true);
        lock.lock();
        settle_spool(lock);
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

void Printer::on_frame(std::string_view msg_id, std::string_view sender, std::string_view body,
                       Settle settle) {
    auto item = std::make_shared<Item>();
    item->row.from_id = sender;
    item->row.body = body;
    item->row.msg_id = msg_id.empty() ? new_message_id() : std::string(msg_id);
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
    // The process ends now: a line still stuck in its write lets go of its message, whose copy
    // (or row) waits for the next reader at once, rather than once this process is seen gone,
    // which a system that keeps an ended process's ID a while can put off. The claims of frames
    // kept now go too, and what else the writer had left to record.
    if (state.current && state.current->stage == Stage::WritingKept) {
        state.let_go(*state.current);
    }
    state.settle_spool(lock);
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
