#include "common/spool.hpp"

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "platform/process_stamp.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <system_error>

namespace kiv {

namespace {

constexpr const char* k_count_pending = "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                                        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// Columns cast to their declared types, so that a row another program stored with odd types
// still reads; texts that are not UTF-8 are mended when read. Rows held by a running taker are
// skipped as they are met: they are few (what readers hold at once) and come first.
constexpr const char* k_select_pending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER), "
    "CAST(ttl_seconds AS INTEGER), CAST(deferred AS INTEGER) "
    "FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "ORDER BY id";

// Whether each taker mark met in one look is free to take, each taker looked at once.
class Takers {
public:
    bool free(std::int64_t mark) {
        if (mark == 0) {
            return true;
        }
        auto known = m_gone.find(mark);
        if (known == m_gone.end()) {
            known = m_gone.emplace(mark, taker_gone(mark)).first;
        }
        return known->second;
    }

    // This process's mark and those of the running takers met, as an SQL list.
    std::string held_list() const {
        std::string list = std::to_string(own_taker_mark());
        for (const auto& [mark, gone] : m_gone) {
            if (!gone) {
                list += "," + std::to_string(mark);
            }
        }
        return list;
    }

private:
    std::map<std::int64_t, bool> m_gone;
};

Result<std::filesystem::path> perch_path(std::string_view perch_id,
                                         const std::filesystem::path& kivery) {
    if (!is_valid_perch_id(perch_id)) {
        return invalid_perch_id(perch_id);
    }
    return kivery / os::path_from_utf8(perch_id);
}

// The integer in column 0 of the single row of `sql`, with ?1 bound to `param` when given.
Result<std::int64_t> single_int(sqlite::Connection& db, std::string_view sql,
                                std::optional<std::int64_t> param = std::nullopt) {
    auto statement = db.prepare(sql);
    if (!statement) {
        return forward_error(statement);
    }
    if (param) {
        if (auto bound = statement->bind(1, *param); !bound) {
            return forward_error(bound);
        }
    }
    auto row = statement->step();
    if (!row) {
        return forward_error(row);
    }
    if (!*row) {
        return make_error("no row from: " + std::string(sql));
    }
    auto value = statement->column_int(0);
    if (!value) {
        return make_error("not an integer from: " + std::string(sql));
    }
    return *value;
}

// The waiting rows at `now`, on a connection the caller holds.
Result<std::vector<SpoolMessage>> select_pending(sqlite::Connection& db, std::int64_t now,
                                                 std::optional<std::size_t> limit, Takers& takers) {
    std::vector<SpoolMessage> rows;
    if (limit == std::size_t{0}) {
        return rows;
    }
    auto query = db.prepare(k_select_pending);
    if (!query) {
        return forward_error(query);
    }
    if (auto bound = query->bind(1, now); !bound) {
        return forward_error(bound);
    }
    for (;;) {
        auto more = query->step();
        if (!more) {
            return forward_error(more);
        }
        if (!*more) {
            return rows;
        }
        auto id = query->column_int(0);
        if (!id) {
            // INTEGER PRIMARY KEY: SQLite itself keeps it an integer.
            return make_error("spool row without an integer id");
        }
        if (!takers.free(query->column_int(5).value_or(0))) {
            continue;
        }
        rows.push_back(SpoolMessage{*id, to_valid_utf8(query->column_text(1).value_or("")),
                                    to_valid_utf8(query->column_text(2).value_or("")),
                                    query->column_int(3).value_or(0),
                                    query->column_int(4).value_or(0)});
        if (limit && rows.size() >= *limit) {
            return rows;
        }
    }
}

// Runs `sql` once for each of `ids`, bound to ?1, with ?2 bound to `mark`, in one transaction.
Result<void> run_for_each(sqlite::Connection& db, const char* sql,
                          const std::vector<std::int64_t>& ids, std::int64_t mark) {
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) {
        return forward_error(transaction);
    }
    auto statement = db.prepare(sql);
    if (!statement) {
        return forward_error(statement);
    }
    for (const std::int64_t id : ids) {
        for (auto bound : {statement->bind(1, id), statement->bind(2, mark)}) {
            if (!bound) {
                return bound;
            }
        }
        if (auto done = statement->run(); !done) {
            return done;
        }
        statement->reset();
    }
    return transaction->commit();
}

enum class Taking : std::uint8_t { Lease, Delete };

Result<std::vector<SpoolMessage>> take(std::string_view perch_id,
                                       const std::filesystem::path& kivery,
                                       std::optional<std::size_t> limit, Taking how) {
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    if (!transaction) {
        return forward_error(transaction);
    }
    const std::int64_t now = now_unix_secs();
    Takers takers;
    auto rows = select_pending(*db, now, limit, takers);
    if (!rows) {
        return forward_error(rows);
    }
    // Rows that will never be handed out again go with the taken ones, so that a drained spool
    // is empty; those a running taker holds are its own to remove.
    const std::string purge_sql = "DELETE FROM messages WHERE (delivered <> 0 OR "
                                  "(ttl_seconds > 0 AND created_at + ttl_seconds < ?1)) AND "
                                  "deferred NOT IN (" +
                                  takers.held_list() + ")";
    auto purge = db->prepare(purge_sql);
    if (!purge) {
        return forward_error(purge);
    }
    if (auto bound = purge->bind(1, now); !bound) {
        return forward_error(bound);
    }
    if (auto done = purge->run(); !done) {
        return forward_error(done);
    }
    auto mark = db->prepare(how == Taking::Lease ? "UPDATE messages SET deferred = ?2 WHERE id = ?1"
                                                 : "DELETE FROM messages WHERE id = ?1");
    if (!mark) {
        return forward_error(mark);
    }
    for (const SpoolMessage& row : *rows) {
        if (auto bound = mark->bind(1, row.id); !bound) {
            return forward_error(bound);
        }
        if (how == Taking::Lease) {
            if (auto bound = mark->bind(2, own_taker_mark()); !bound) {
                return forward_error(bound);
            }
        }
        if (auto done = mark->run(); !done) {
            return forward_error(done);
        }
        mark->reset();
    }
    if (auto committed = transaction->commit(); !committed) {
        return forward_error(committed);
    }
    return rows;
}

} // namespace

Result<sqlite::Connection> open_spool_at(const std::filesystem::path& perch_directory) {
    // Private: the spool holds the message bodies.
    if (const std::error_code ec = create_private_directories(perch_directory)) {
        return make_error("cannot create directory " + os::path_to_utf8(perch_directory) + ": " +
                          ec.message());
    }
    const std::filesystem::path file = perch_directory / k_spool_file;
    auto db = sqlite::Connection::open(file, sqlite::k_busy_timeout);
    if (!db) {
        return make_error("cannot open " + os::path_to_utf8(file) + ": " + db.error().message);
    }
    // Each queued message is one commit: keeping the WAL spares every send re-creating it.
    if (auto kept = db->keep_wal_at_close(); !kept) {
        return forward_error(kept);
    }
    if (auto wal = db->exec("PRAGMA journal_mode = WAL"); !wal) {
        return forward_error(wal);
    }
    // The statement naming both later columns prepares only when the table is there with
    // them, which is every spool of today: it spares the parsing of the CREATE TABLE and the
    // two ALTER TABLEs that would fail as duplicates, which were most of each opening.
    if (db->prepare("SELECT delivered, deferred FROM messages")) {
        return db;
    }
    if (auto made = db->exec(k_spool_schema); !made) {
        return forward_error(made);
    }
    // A spool made before these columns existed gains them; where one is there already its
    // statement fails as a duplicate, which is expected.
    (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    return db;
}

Result<sqlite::Connection> open_spool(std::string_view perch_id,
                                      const std::filesystem::path& kivery) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return forward_error(dir);
    }
    return open_spool_at(*dir);
}

Result<std::vector<std::int64_t>> store_messages(std::string_view perch_id,
                                                 const std::vector<Incoming>& messages,
                                                 const std::filesystem::path& kivery) {
    if (messages.empty()) {
        return std::vector<std::int64_t>{};
    }
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    std::optional<sqlite::Transaction> transaction;
    if (messages.size() > 1) {
        auto begun = sqlite::Transaction::begin_immediate(*db);
        if (!begun) {
            return forward_error(begun);
        }
        transaction.emplace(std::move(*begun));
    }
    auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                              "deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!insert) {
        return forward_error(insert);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(messages.size());
    for (const Incoming& message : messages) {
        for (auto bound : {insert->bind(1, message.sender), insert->bind(2, message.body),
                           insert->bind(3, now_unix_secs()), insert->bind(4, std::int64_t{0})}) {
            if (!bound) {
                return forward_error(bound);
            }
        }
        if (auto done = insert->run(); !done) {
            return forward_error(done);
        }
        insert->reset();
        ids.push_back(db->last_insert_rowid());
    }
    if (transaction) {
        if (auto committed = transaction->commit(); !committed) {
            return forward_error(committed);
        }
    }
    // The marker only hints the agent; the message is safely in the spool already. By rule it
    // goes into the perch directory as perch_dir resolves it now, not under the `kivery` given:
    // the two differ only for a caller that passes another kivery.
    (void)write_file(perch_dir(perch_id) / k_has_messages_marker, "");
    return ids;
}

Result<std::int64_t> store_message(std::string_view perch_id, std::string_view sender,
                                   std::string_view body, const std::filesystem::path& kivery) {
    auto stored = store_messages(perch_id, {{sender, body}}, kivery);
    if (!stored) {
        return forward_error(stored);
    }
    return stored->front();
}

Result<void> queue_message(std::string_view perch_id, std::string_view sender,
                           std::string_view body, const std::filesystem::path& kivery) {
    auto stored = store_message(perch_id, sender, body, kivery);
    return stored ? Result<void>{} : forward_error(stored);
}

Result<std::int64_t> count_pending_at(const std::filesystem::path& perch_directory,
                                      std::int64_t at_unix_secs) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return forward_error(db);
    }
    return single_int(*db, k_count_pending, at_unix_secs);
}

Result<std::int64_t> count_pending_at(const std::filesystem::path& perch_directory) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return forward_error(db);
    }
    return single_int(*db, k_count_pending, now_unix_secs());
}

Result<std::int64_t> count_pending(std::string_view perch_id, const std::filesystem::path& kivery) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return forward_error(dir);
    }
    return count_pending_at(*dir);
}

Result<SpoolStats> spool_stats_at(const std::filesystem::path& perch_directory) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return forward_error(db);
    }
    auto messages = single_int(*db, "SELECT COUNT(*) FROM messages");
    if (!messages) {
        return forward_error(messages);
    }
    auto chars = single_int(*db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (!chars) {
        return forward_error(chars);
    }
    return SpoolStats{*messages, *chars};
}

Result<SpoolStats> spool_stats(std::string_view perch_id, const std::filesystem::path& kivery) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return forward_error(dir);
    }
    return spool_stats_at(*dir);
}

Result<std::vector<SpoolMessage>> take_pending(std::string_view perch_id,
                                               const std::filesystem::path& kivery,
                                               std::optional<std::size_t> limit) {
    return take(perch_id, kivery, limit, Taking::Delete);
}

Result<std::vector<SpoolMessage>> lease_pending(std::string_view perch_id,
                                                const std::filesystem::path& kivery,
                                                std::optional<std::size_t> limit) {
    return take(perch_id, kivery, limit, Taking::Lease);
}

Result<void> confirm_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                           const std::vector<std::int64_t>& ids) {
    if (ids.empty()) {
        return {};
    }
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    // A confirm lost to a power cut only hands a message out twice, never loses it: the commit
    // need not wait for the disk, which spares a reader a sync per line. Should the setting not
    // take, the commit is only slower.
    (void)db->exec("PRAGMA synchronous = NORMAL");
    return run_for_each(*db, "DELETE FROM messages WHERE id = ?1 AND deferred = ?2", ids,
                        own_taker_mark());
}

Result<void> give_back_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                             const std::vector<std::int64_t>& ids) {
    if (ids.empty()) {
        return {};
    }
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    if (auto done = run_for_each(*db,
                                 "UPDATE messages SET deferred = 0 WHERE id = ?1 AND "
                                 "deferred = ?2",
                                 ids, own_taker_mark());
        !done) {
        return done;
    }
    (void)write_file(perch_dir(perch_id) / k_has_messages_marker, "");
    return {};
}

std::vector<std::int64_t> taken_ids(const std::vector<SpoolMessage>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const SpoolMessage& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

std::int64_t own_taker_mark() {
    static const std::int64_t mark = [] {
        const std::uint32_t pid = os::current_process_id();
        const std::uint32_t stamp = os::process_start(pid).stamp.value_or(0);
        return static_cast<std::int64_t>((std::uint64_t{pid & 0x7FFFFFFFU} << 32) | stamp);
    }();
    return mark;
}

bool taker_gone(std::int64_t mark) {
    if (mark <= 0) {
        return true; // names no process: not a mark of ours
    }
    if (mark == own_taker_mark()) {
        return false;
    }
    const auto pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mark) >> 32);
    const auto stamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mark) & 0xFFFFFFFFU);
    const os::ProcessStart now = os::process_start(pid);
    switch (now.state) {
    case os::ProcessStart::State::Gone:
        return true;
    case os::ProcessStart::State::Unreadable:
        return false;
    case os::ProcessStart::State::Running:
        // Another start is another process that reuses the ID.
        return now.stamp && *now.stamp != stamp;
    }
    return false;
}

Result<void> put_back(std::string_view perch_id, const std::filesystem::path& kivery,
                      const std::vector<SpoolMessage>& rows) {
    if (rows.empty()) {
        return {};
    }
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    if (!transaction) {
        return forward_error(transaction);
    }
    auto insert = db->prepare("INSERT OR IGNORE INTO messages (id, from_id, body, created_at, "
                              "ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, ?5, 0)");
    if (!insert) {
        return forward_error(insert);
    }
    for (const SpoolMessage& row : rows) {
        for (auto bound :
             {insert->bind(1, row.id), insert->bind(2, row.from_id), insert->bind(3, row.body),
              insert->bind(4, row.created_at), insert->bind(5, row.ttl_seconds)}) {
            if (!bound) {
                return bound;
            }
        }
        if (auto done = insert->run(); !done) {
            return done;
        }
        insert->reset();
    }
    if (auto committed = transaction->commit(); !committed) {
        return committed;
    }
    (void)write_file(perch_dir(perch_id) / k_has_messages_marker, "");
    return {};
}

Result<void> delete_message(std::string_view perch_id, std::int64_t id,
                            const std::filesystem::path& kivery) {
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    auto remove = db->prepare("DELETE FROM messages WHERE id = ?1");
    if (!remove) {
        return forward_error(remove);
    }
    if (auto bound = remove->bind(1, id); !bound) {
        return bound;
    }
    return remove->run();
}

Result<std::vector<SpoolMessage>> peek_pending(std::string_view perch_id,
                                               const std::filesystem::path& kivery,
                                               std::optional<std::size_t> limit) {
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    Takers takers;
    return select_pending(*db, now_unix_secs(), limit, takers);
}

std::int64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        throw FatalError("System clock before UNIX epoch");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t now_unix_secs() {
    return unix_secs_at(std::chrono::system_clock::now());
}

} // namespace kiv
