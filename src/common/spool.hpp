#pragma once

#include "base/error.hpp"

#include "common/sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The spool's table, as every spool stores it. The agent side reads this table too: its text,
// columns and defaults stay exactly so.
inline constexpr const char* k_spool_schema = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

// Each operation opens `<kivery>/<perch_id>/spool.db` (creating the perch directory and the
// database when missing), ensures its schema, works on that one connection and closes it.
// `perch_id` is a valid perch ID or the name of a directory found by listing the kivery.
Result<sqlite::Connection> open_spool(std::string_view perch_id,
                                      const std::filesystem::path& kivery);
Result<void> queue_message(std::string_view perch_id, std::string_view sender,
                           std::string_view body, const std::filesystem::path& kivery);
Result<std::int64_t> count_pending(std::string_view perch_id, const std::filesystem::path& kivery);

// One pending row as the agent reads it.
struct SpoolMessage {
    std::int64_t id;
    std::string from_id;
    std::string body;
    std::int64_t created_at;
    std::int64_t ttl_seconds = 0; // kept so that a row put back expires as it would have

    bool operator==(const SpoolMessage&) const = default;
};

// The rows waiting now (pending, and not held by a running taker), in `id` order, at most
// `limit` of them; nothing is changed.
Result<std::vector<SpoolMessage>> peek_pending(std::string_view perch_id,
                                               const std::filesystem::path& kivery,
                                               std::optional<std::size_t> limit = std::nullopt);

// Taking is a lease. A reader takes rows by marking them, in their `deferred` column, with its
// own taker mark; they stay in the spool, pending for list and doctor, and no other reader takes
// or sees them while their taker runs. Once a row's line is written whole the reader confirms it
// (the row leaves); a row it will not write it gives back (the mark is cleared). A reader that
// finds rows marked by a process that has gone takes them as waiting, so a reader killed hard at
// any moment loses nothing: its rows wait again for the next reader.
//
// A taker mark is this process's ID in bits 32 to 62 and a fingerprint of its start in bits 0
// to 31: a later process that reuses the ID has another start, so its rows are not taken for
// the dead one's, nor the dead one's for its own. Threads of one process share its mark; each
// knows which rows it took itself. 0 is "not taken".
std::int64_t own_taker_mark();

// The reclaim rule: whether the process that set `mark` has gone (no process has its ID, or the
// one that has it started at another moment). A mark that names no process is gone; one whose
// process runs but cannot be looked at closer counts as running.
bool taker_gone(std::int64_t mark);

// Takes the rows waiting now (pending, and not held by a running taker), in `id` order, at most
// `limit`, marking them with this process's mark, in one write transaction: two readers never
// both take a row, and no lock is held while the caller puts the rows out. Rows of takers that
// have gone are waiting again here. Each row must then be confirmed or given back.
Result<std::vector<SpoolMessage>> lease_pending(std::string_view perch_id,
                                                const std::filesystem::path& kivery,
                                                std::optional<std::size_t> limit);

// Written whole: deletes the rows with these ids that this process holds, in one transaction.
Result<void> confirm_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                           const std::vector<std::int64_t>& ids);

// Not written: clears this process's mark from the rows with these ids, in one transaction, so
// that they wait again as they were, and writes the marker.
Result<void> give_back_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                             const std::vector<std::int64_t>& ids);

// The ids of `rows`, for confirm_taken and give_back_taken.
std::vector<std::int64_t> taken_ids(const std::vector<SpoolMessage>& rows);

// Takes the rows waiting now, as lease_pending does, and deletes them at once in the same
// transaction: for a reader that puts back whatever it does not put out with `put_back`, and
// cannot lose rows to a hard kill only if it never holds them across one.
Result<std::vector<SpoolMessage>> take_pending(std::string_view perch_id,
                                               const std::filesystem::path& kivery,
                                               std::optional<std::size_t> limit);

// Stores taken rows again exactly as they were, their ids included, and writes the marker. A
// row whose id is in use again (it was never taken) is left as it is.
Result<void> put_back(std::string_view perch_id, const std::filesystem::path& kivery,
                      const std::vector<SpoolMessage>& rows);

// queue_message that answers the new row's id, for a listener that stores a message it could
// not put out in time and may still have to take it back.
Result<std::int64_t> store_message(std::string_view perch_id, std::string_view sender,
                                   std::string_view body, const std::filesystem::path& kivery);

// A sender and a body to store.
struct Incoming {
    std::string_view sender;
    std::string_view body;
};

// store_message for several messages in one transaction, all or none: the new rows' ids, in
// the order given. One commit for many spares a listener whose output stalls a sync per
// message while their senders wait for its answer.
Result<std::vector<std::int64_t>> store_messages(std::string_view perch_id,
                                                 const std::vector<Incoming>& messages,
                                                 const std::filesystem::path& kivery);

// Deletes one row, whoever holds it; success also when it is gone already.
Result<void> delete_message(std::string_view perch_id, std::int64_t id,
                            const std::filesystem::path& kivery);

struct SpoolStats {
    std::int64_t messages;   // every row, delivered or expired included
    std::int64_t body_chars; // sum of LENGTH(body): characters, not bytes
};
Result<SpoolStats> spool_stats(std::string_view perch_id, const std::filesystem::path& kivery);

// The same operations on a perch directory found by listing the kivery, so that a name that
// is not valid Unicode still opens its own directory's spool.
Result<sqlite::Connection> open_spool_at(const std::filesystem::path& perch_directory);
Result<std::int64_t> count_pending_at(const std::filesystem::path& perch_directory);
// The messages pending at `at_unix_secs` rather than now.
Result<std::int64_t> count_pending_at(const std::filesystem::path& perch_directory,
                                      std::int64_t at_unix_secs);
Result<SpoolStats> spool_stats_at(const std::filesystem::path& perch_directory);

// Whole seconds since 1970-01-01T00:00:00Z; throws FatalError for a clock before then.
std::int64_t now_unix_secs();
// The same reading of a given clock value.
std::int64_t unix_secs_at(std::chrono::system_clock::time_point when);

} // namespace kiv
