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

// A message's id: made by its sender, unique in the nuk home, and kept by every copy of the
// message (the frame a listener gets, the row a sender stores after an unanswered frame, a row
// given back or taken over). A perch hands over a given id at most once, whichever copy a reader
// meets first. Ids are 1 to k_message_id_max_size characters of 0-9, a-z and '-'.
inline constexpr std::size_t k_message_id_max_size = 64;
bool is_message_id(std::string_view text);
// A new id: 12 characters of a 32-letter alphabet (60 random bits).
std::string new_message_id();

// The extra tables of a spool, beside `messages` (whose text stays k_spool_schema): the id of
// each row, and the ids a reader is handing over (`taker` set, `done_at` null) or has handed
// over (`done_at` set, in seconds since 1970), remembered for k_handed_memory_secs so that a
// copy that turns up later is dropped. A row another program stores has no id until a reader
// takes it, which gives it one.
inline constexpr const char* k_spool_id_schema =
    "CREATE TABLE IF NOT EXISTS message_ids (row_id INTEGER PRIMARY KEY, msg_id TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS message_ids_by_msg ON message_ids (msg_id);"
    "CREATE TABLE IF NOT EXISTS handover (msg_id TEXT PRIMARY KEY, taker INTEGER NOT NULL "
    "DEFAULT 0, done_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS handover_by_done ON handover (done_at);"
    "CREATE TRIGGER IF NOT EXISTS message_ids_follow AFTER DELETE ON messages BEGIN "
    "DELETE FROM message_ids WHERE row_id = OLD.id; END;";
inline constexpr std::int64_t k_handed_memory_secs = 7 * 24 * 60 * 60;

// One pending row as the agent reads it.
struct SpoolMessage {
    std::int64_t id;
    std::string from_id;
    std::string body;
    std::int64_t created_at;
    std::int64_t ttl_seconds = 0; // kept so that a row given back expires as it would have
    std::string msg_id;           // the message's id; empty for a row not yet taken

    bool operator==(const SpoolMessage&) const = default;
};

// The rows waiting now (pending, not held by a running taker, not a copy of a message handed
// over or being handed over), in `id` order, at most `limit` of them; nothing is changed.
Result<std::vector<SpoolMessage>> peek_pending(std::string_view perch_id,
                                               const std::filesystem::path& kivery,
                                               std::optional<std::size_t> limit = std::nullopt);

// Taking is a lease. A reader takes rows by marking them, in their `deferred` column, with its
// own taker mark, and claims their message ids in `handover`; they stay in the spool, pending
// for list and doctor, and no other reader takes or sees them, nor any other copy of the same
// message, while their taker runs. Once a row's line is written whole the reader confirms it
// (the row and every copy of its message leave, and its id is remembered as handed over); a row
// it will not write it gives back (the mark and the claim are cleared). A reader that finds
// rows or claims of a taker that has gone takes them as waiting, so a reader killed hard at any
// moment loses nothing: its rows wait again for the next reader.
//
// On POSIX a taker is known by a lock file, `.takers/MARK` in the perch directory, that it holds
// from before its first mark there until it holds nothing there: the system releases it however
// the process ends, and every process that reads the spool sees the same lock, whatever PID
// namespace (container, sandbox) it runs in; such marks are negative. Where every reader sees
// the same process IDs (Windows), and for marks of older readers, a mark is positive: a process
// ID and a fingerprint of its start, judged by that process. Threads of one process share its
// mark; each knows which rows it took itself. 0 is "not taken".
std::int64_t own_taker_mark();

// The reclaim rule: whether the taker that set `mark` on rows of `perch_directory` has gone. A
// mark whose taker cannot be judged counts as running.
bool taker_gone(std::int64_t mark, const std::filesystem::path& perch_directory);

// Takes the rows waiting now (as peek_pending finds them), in `id` order, at most `limit`,
// marking them with this process's mark and claiming their ids, in one write transaction: two
// readers never both take a message, and no lock is held while the caller puts the rows out.
// Rows of takers that have gone are waiting again here; copies of messages already handed over
// are deleted. Each row must then be confirmed or given back.
Result<std::vector<SpoolMessage>> lease_pending(std::string_view perch_id,
                                                const std::filesystem::path& kivery,
                                                std::optional<std::size_t> limit);

// Written whole: deletes the rows with these ids that this process holds, with every other copy
// of their messages, and remembers their ids as handed over, in one transaction.
Result<void> confirm_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                           const std::vector<std::int64_t>& ids);

// Not written: clears this process's mark from the rows with these ids and its claim on their
// messages, in one transaction, so that they wait again as they were, and writes the marker.
Result<void> give_back_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                             const std::vector<std::int64_t>& ids);

// The ids of `rows`, for confirm_taken and give_back_taken.
std::vector<std::int64_t> taken_ids(const std::vector<SpoolMessage>& rows);

// A message that reached a reader some other way (a listener's frame): before it is written the
// reader claims its id. Ours: claimed, write it, then confirm_handed or release_claims. Handed:
// it was handed over already. Held: another running reader is handing over a copy of it.
enum class Claim : std::uint8_t { Ours, Handed, Held };
Result<Claim> claim_message(std::string_view perch_id, const std::filesystem::path& kivery,
                            std::string_view msg_id);

// Written whole: the ids are remembered as handed over and every copy of them leaves the spool.
Result<void> confirm_handed(std::string_view perch_id, const std::filesystem::path& kivery,
                            const std::vector<std::string>& msg_ids);

// Not written: this process's claims on these ids are let go, so that a copy waits again.
Result<void> release_claims(std::string_view perch_id, const std::filesystem::path& kivery,
                            const std::vector<std::string>& msg_ids);

// A message to store: its id (empty: one is made), sender and body.
struct Incoming {
    std::string_view sender;
    std::string_view body;
    std::string_view msg_id = {};
};

// Stores several messages in one transaction, all or none, and writes the marker. Answers each
// message's row, in the order given: the new row, or 0 where a copy of that message is in the
// spool already or it was handed over (nothing is stored for it then). One commit for many
// spares a listener whose output stalls a sync per message while their senders wait for its
// answer.
Result<std::vector<std::int64_t>> store_messages(std::string_view perch_id,
                                                 const std::vector<Incoming>& messages,
                                                 const std::filesystem::path& kivery);

// store_messages for one message.
Result<std::int64_t> store_message(std::string_view perch_id, const Incoming& message,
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
