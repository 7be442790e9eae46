#pragma once

#include "agent/lines.hpp"
#include "base/error.hpp"

#include "common/spool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::agent {

// Puts out the waiting spool rows of perch `id` as JSON lines, at most `limit` of them, one
// line per write, taking them as it goes (unless `peek`), so that another reader of the perch
// never puts them out too: each row leaves the spool once its line is written whole, and a row
// not written whole waits again. `stop` may end it at once from another thread, even while a
// write is blocked on a reader that does not read.
// How long a stop waits for a line being written before it counts the output as stalled.
inline constexpr std::chrono::milliseconds k_stop_grace{300};

class WaitingPrinter {
public:
    WaitingPrinter(std::string id, bool peek, std::optional<std::size_t> limit, LineOutput& out)
        : m_id(std::move(id)), m_peek(peek), m_limit(limit), m_out(out) {}

    // Answers how many lines were put out. A perch or spool that does not exist puts out
    // nothing and is not created. Fails for an invalid ID, a spool that cannot be read, or when
    // `out` cannot be written (what was taken and not written whole waits again then).
    Result<std::size_t> run();

    // `before` runs once in `run`, before it reads the spool, and not at all when there is
    // nothing to read: what only output needs (a watcher for a write that blocks) starts there.
    void before_reading(std::function<void()> before) { m_before_reading = std::move(before); }

    // Ends `run` where it is: the rows written whole leave the spool, those not written whole
    // (the one being written included) wait again, and nothing more is written. Answers how
    // many went back. Later calls, and `run` after it, do nothing.
    Result<std::size_t> stop();

private:
    // Settles what is held, with the lock held: the first `m_written` rows leave, the rest go
    // back. Answers how many went back.
    Result<std::size_t> settle_held();

    const std::string m_id;
    const bool m_peek;
    const std::optional<std::size_t> m_limit;
    LineOutput& m_out;
    std::function<void()> m_before_reading;
    std::mutex m_mutex;
    std::vector<SpoolMessage> m_held; // taken, neither confirmed nor given back
    std::size_t m_written = 0;        // of m_held, written whole
    bool m_writing = false;           // a write is under way
    std::condition_variable m_wrote;
    bool m_stopped = false; // stop() has begun: nothing more is taken or written
    bool m_settled = false; // stop() has settled what was held
};

// print_waiting as one call on this thread.
Result<std::size_t> print_waiting(std::string_view id, bool peek, std::optional<std::size_t> limit,
                                  LineOutput& out);

// Rows taken out of a perch's spool, with their JSON lines, for a reader that puts them out
// itself: until they are put out whole they are the taker's alone, held in the spool under its
// mark, and they must be settled: `confirm_written` once their lines are written whole,
// `give_back` otherwise. A taker killed before it settles them leaves them waiting.
struct TakenRows {
    std::vector<SpoolMessage> rows;
    std::string lines;
};

// Takes the waiting rows of perch `id`, at most `limit` of them, in batches; once `cancel` is
// requested it takes no further batch. A perch or spool that does not exist gives none and is
// not created. Fails for an invalid ID or a spool that cannot be read; what was taken before the
// failure is back in the spool then.
Result<TakenRows> take_waiting(std::string_view id, std::optional<std::size_t> limit,
                               const std::stop_token& cancel = {});

// The lines of the waiting rows, at most `limit` of them, taking nothing.
Result<std::string> peek_waiting(std::string_view id, std::optional<std::size_t> limit);

// Rows taken from perch `id`'s spool and written whole: they leave it.
Result<void> confirm_written(std::string_view id, const std::vector<SpoolMessage>& rows);

// Rows taken from perch `id`'s spool and not written whole: they wait again, as they were.
Result<void> give_back(std::string_view id, const std::vector<SpoolMessage>& rows);

} // namespace kiv::agent
