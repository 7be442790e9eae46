#include "common/spool.hpp"

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "platform/file_lock.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "platform/process_stamp.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>

namespace kiv {

namespace {

constexpr const char* k_count_pending = "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                                        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// Columns cast to their declared types, so that a row another program stored with odd types
// still reads; texts that are not UTF-8 are mended when read. Rows held by a running taker are
// skipped as they are met: they are few (what readers hold at once) and come first. Each row
// comes with its message id and what `handover` knows of that id.
constexpr const char* k_select_pending =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER), "
    "CAST(m.ttl_seconds AS INTEGER), CAST(m.deferred AS INTEGER), i.msg_id, h.taker, h.done_at "
    "FROM messages m LEFT JOIN message_ids i ON i.row_id = m.id "
    "LEFT JOIN handover h ON h.msg_id = i.msg_id "
    "WHERE m.delivered = 0 AND (m.ttl_seconds <= 0 OR m.created_at + m.ttl_seconds >= ?1) "
    "ORDER BY m.id";

namespace fs = std::filesystem;

// The folder of the takers' lock files in a perch directory.
constexpr const char* k_takers_dir = ".takers";

std::string mark_name(std::int64_t mark) {
    static constexpr std::array<char, 16> k_hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                   '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    auto bits = static_cast<std::uint64_t>(mark);
    std::string name(16, '0');
    for (std::size_t i = name.size(); i-- > 0; bits >>= 4U) {
        name[i] = k_hex[bits & 0xFU];
    }
    return name;
}

// The lock files this process holds, one per perch directory where it holds rows or claims,
// each with the number of its operations under way there that may leave a mark.
struct HeldLock {
    os::FileLock lock;
    fs::path file;
    int pins = 0;
};

struct HeldLocks {
    std::mutex mutex;
    std::map<fs::path, HeldLock> locks;
};

HeldLocks& held_locks() {
    static HeldLocks held;
    return held;
}

// Removes the lock files of takers that have gone, so that the folder holds about as many as
// there are readers running.
void sweep_takers(const fs::path& takers, const std::string& own) {
    std::error_code ec;
    for (fs::directory_iterator it(takers, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = os::path_to_utf8(it->path().filename());
        if (name == own || name.size() != 16 || name.find('.') != std::string::npos) {
            continue;
        }
        if (os::FileLock::probe(it->path()) == os::FileLock::Probe::Free) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// An operation under way that may leave this process's mark in a perch: while one is, the
// perch's lock file stays held.
class LockPin {
public:
    explicit LockPin(fs::path perch_directory) : m_directory(std::move(perch_directory)) {}
    LockPin(LockPin&& other) noexcept : m_directory(std::exchange(other.m_directory, {})) {}
    LockPin& operator=(LockPin&&) = delete;
    LockPin(const LockPin&) = delete;
    LockPin& operator=(const LockPin&) = delete;
    ~LockPin() {
        if (m_directory.empty()) {
            return;
        }
        HeldLocks& held = held_locks();
        std::lock_guard guard(held.mutex);
        if (auto found = held.locks.find(m_directory); found != held.locks.end()) {
            --found->second.pins;
        }
    }

private:
    fs::path m_directory;
};

// Holds this process's lock file in `perch_directory` from now until it holds nothing there.
// It is locked under a passing name and only then renamed to its own, so that no reader ever
// finds it unlocked while its taker runs.
Result<LockPin> hold_taker_lock(const fs::path& perch_directory) {
    if (os::process_ids_are_shared()) {
        return LockPin({}); // the mark names this process itself
    }
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    if (auto found = held.locks.find(perch_directory); found != held.locks.end()) {
        ++found->second.pins;
        return LockPin(perch_directory);
    }
    const fs::path takers = perch_directory / k_takers_dir;
    if (const std::error_code ec = create_private_directories(takers)) {
        return make_error("cannot create directory " + os::path_to_utf8(takers) + ": " +
                          ec.message());
    }
    const std::string own = mark_name(own_taker_mark());
    const fs::path passing = takers / (own + ".new");
    auto lock = os::FileLock::acquire(passing);
    if (!lock) {
        return forward_error(lock);
    }
    std::error_code ec;
    fs::rename(passing, takers / own, ec);
    if (ec) {
        fs::remove(passing, ec);
        return make_error("cannot name the taker lock in " + os::path_to_utf8(takers) + ": " +
                          ec.message());
    }
    held.locks.emplace(perch_directory, HeldLock{std::move(*lock), takers / own, 1});
    sweep_takers(takers, own);
    return LockPin(perch_directory);
}

// Lets the perch's lock file go once this process holds nothing there any more (no operation
// under way, no row marked, no id claimed), as `db`, just committed, shows. A process that
// reads many perches (or a test process, many nuk homes) keeps no file open in those it is done
// with.
void let_go_when_idle(const fs::path& perch_directory, sqlite::Connection& db) {
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    const auto found = held.locks.find(perch_directory);
    if (found == held.locks.end() || found->second.pins > 0) {
        return;
    }
    auto holds = db.prepare("SELECT EXISTS (SELECT 1 FROM messages WHERE deferred = ?1) OR "
                            "EXISTS (SELECT 1 FROM handover WHERE taker = ?1 AND done_at IS NULL)");
    if (!holds || !holds->bind(1, own_taker_mark()) || !holds->step().value_or(false) ||
        holds->column_int(0).value_or(1) != 0) {
        return; // still held, or not known: kept
    }
    const fs::path file = found->second.file;
    held.locks.erase(found); // unlocked here
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Whether each taker mark met in one look is free to take, each taker looked at once.
class Takers {
public:
    explicit Takers(fs::path perch_directory) : m_directory(std::move(perch_directory)) {}

    bool free(std::int64_t mark) {
        if (mark == 0) {
            return true;
        }
        auto known = m_gone.find(mark);
        if (known == m_gone.end()) {
            known = m_gone.emplace(mark, taker_gone(mark, m_directory)).first;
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
    fs::path m_directory;
    std::map<std::int64_t, bool> m_gone;
};

Result<fs::path> perch_path(std::string_view perch_id, const fs::path& kivery) {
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

// A waiting row as one look met it.
struct Candidate {
    SpoolMessage row;
    bool has_id = false; // its message id is recorded (else one is given when it is taken)
};

// What one look at the waiting rows found: the rows to hand out, and the copies of messages
// handed over already, which are never handed out again.
struct Look {
    std::vector<Candidate> rows;
    std::vector<std::int64_t> handed_copies;
};

// The waiting rows at `now`, on a connection the caller holds.
Result<Look> select_pending(sqlite::Connection& db, std::int64_t now,
                            std::optional<std::size_t> limit, Takers& takers) {
    Look look;
    if (limit == std::size_t{0}) {
        return look;
    }
    auto query = db.prepare(k_select_pending);
    if (!query) {
        return forward_error(query);
    }
    if (auto bound = query->bind(1, now); !bound) {
        return forward_error(bound);
    }
    std::set<std::string, std::less<>> seen;
    for (;;) {
        auto more = query->step();
        if (!more) {
            return forward_error(more);
        }
        if (!*more) {
            return look;
        }
        auto id = query->column_int(0);
        if (!id) {
            // INTEGER PRIMARY KEY: SQLite itself keeps it an integer.
            return make_error("spool row without an integer id");
        }
        if (!takers.free(query->column_int(5).value_or(0))) {
            continue;
        }
        Candidate candidate;
        if (auto msg_id = query->column_text(6)) {
            if (query->column_int(8)) {
                look.handed_copies.push_back(*id);
                continue;
            }
            const std::int64_t claim = query->column_int(7).value_or(0);
            // Another copy of this message met first, or being handed over by a running reader
            // (this process included): not this row's turn.
            if (!seen.insert(*msg_id).second || !takers.free(claim)) {
                continue;
            }
            candidate.has_id = true;
            candidate.row.msg_id = std::move(*msg_id);
        }
        candidate.row.id = *id;
        candidate.row.from_id = to_valid_utf8(query->column_text(1).value_or(""));
        candidate.row.body = to_valid_utf8(query->column_text(2).value_or(""));
        candidate.row.created_at = query->column_int(3).value_or(0);
        candidate.row.ttl_seconds = query->column_int(4).value_or(0);
        look.rows.push_back(std::move(candidate));
        if (limit && look.rows.size() >= *limit) {
            return look;
        }
    }
}

// A statement prepared once per transaction and run for each of several bindings.
class Repeated {
public:
    static Result<Repeated> prepare(sqlite::Connection& db, std::string_view sql) {
        auto statement = db.prepare(sql);
        if (!statement) {
            return forward_error(statement);
        }
        return Repeated(std::move(*statement));
    }

    // Binds each value in turn (text or integer), runs the statement and resets it.
    template <class... Values>
    Result<void> run(const Values&... values) {
        if (auto bound = bind_all(values...); !bound) {
            return bound;
        }
        auto done = m_statement.run();
        m_statement.reset();
        return done;
    }

    // The same, answering the text of column 0 of the first row, if any.
    template <class... Values>
    Result<std::optional<std::string>> text(const Values&... values) {
        auto row = first_row(values...);
        if (!row) {
            return forward_error(row);
        }
        return finish(*row ? m_statement.column_text(0) : std::nullopt);
    }

    // The same, answering the integer of column 0 of the first row, if any.
    template <class... Values>
    Result<std::optional<std::int64_t>> integer(const Values&... values) {
        auto row = first_row(values...);
        if (!row) {
            return forward_error(row);
        }
        return finish(*row ? m_statement.column_int(0) : std::nullopt);
    }

private:
    explicit Repeated(sqlite::Statement statement) : m_statement(std::move(statement)) {}

    template <class... Values>
    Result<void> bind_all(const Values&... values) {
        int index = 0;
        Result<void> bound;
        ((bound = bound ? m_statement.bind(++index, values) : bound), ...);
        return bound;
    }

    // Binds and steps once: whether there is a row. A failure leaves the statement reset.
    template <class... Values>
    Result<bool> first_row(const Values&... values) {
        if (auto bound = bind_all(values...); !bound) {
            return forward_error(bound);
        }
        auto row = m_statement.step();
        if (!row) {
            m_statement.reset();
        }
        return row;
    }

    // A value read from the row, once the statement is reset for its next run.
    template <class T>
    T finish(T value) {
        m_statement.reset();
        return value;
    }

    sqlite::Statement m_statement;
};

// Marks `msg_ids` handed over and deletes every copy of them, on a transaction the caller
// holds; ids remembered longer than k_handed_memory_secs are forgotten.
Result<void> mark_handed(sqlite::Connection& db, const std::vector<std::string>& msg_ids) {
    const std::int64_t now = now_unix_secs();
    auto handed = Repeated::prepare(db, "INSERT INTO handover (msg_id, taker, done_at) VALUES "
                                        "(?1, 0, ?2) ON CONFLICT (msg_id) DO UPDATE SET "
                                        "taker = 0, done_at = ?2");
    if (!handed) {
        return forward_error(handed);
    }
    auto copies = Repeated::prepare(
        db, "DELETE FROM messages WHERE id IN (SELECT row_id FROM message_ids WHERE msg_id = ?1)");
    if (!copies) {
        return forward_error(copies);
    }
    for (const std::string& msg_id : msg_ids) {
        if (auto done = handed->run(std::string_view(msg_id), now); !done) {
            return done;
        }
        if (auto done = copies->run(std::string_view(msg_id)); !done) {
            return done;
        }
    }
    auto forget = db.prepare("DELETE FROM handover WHERE done_at IS NOT NULL AND done_at < ?1");
    if (!forget) {
        return forward_error(forget);
    }
    if (auto bound = forget->bind(1, now - k_handed_memory_secs); !bound) {
        return bound;
    }
    return forget->run();
}

// This process's claims on `msg_ids` let go, on a transaction the caller holds.
Result<void> drop_claims(sqlite::Connection& db, const std::vector<std::string>& msg_ids) {
    auto drop = Repeated::prepare(
        db, "DELETE FROM handover WHERE msg_id = ?1 AND taker = ?2 AND done_at IS NULL");
    if (!drop) {
        return forward_error(drop);
    }
    for (const std::string& msg_id : msg_ids) {
        if (auto done = drop->run(std::string_view(msg_id), own_taker_mark()); !done) {
            return done;
        }
    }
    return {};
}

// The message ids of the rows with `ids` that this process holds, in one transaction the
// caller holds; rows it does not hold are left out.
Result<std::vector<std::pair<std::int64_t, std::string>>>
held_rows(sqlite::Connection& db, const std::vector<std::int64_t>& ids) {
    auto lookup =
        Repeated::prepare(db, "SELECT COALESCE(i.msg_id, '') FROM messages m LEFT JOIN message_ids "
                              "i ON i.row_id = m.id WHERE m.id = ?1 AND m.deferred = ?2");
    if (!lookup) {
        return forward_error(lookup);
    }
    std::vector<std::pair<std::int64_t, std::string>> held;
    for (const std::int64_t id : ids) {
        auto msg_id = lookup->text(id, own_taker_mark());
        if (!msg_id) {
            return forward_error(msg_id);
        }
        if (*msg_id) {
            held.emplace_back(id, std::move(**msg_id));
        }
    }
    return held;
}

// A write transaction on the spool of `perch_id`, for the operations below. Held where it was
// made, since the transaction points at its connection.
struct Write {
    explicit Write(sqlite::Connection connection) : db(std::move(connection)) {}
    sqlite::Connection db;
    std::optional<sqlite::Transaction> transaction;
};

// `sync_normal`: a commit that need not wait for the disk, for what a power cut may undo at the
// cost of a message handed out twice, never lost.
Result<std::unique_ptr<Write>> begin_write_on(sqlite::Connection db, bool sync_normal) {
    auto write = std::make_unique<Write>(std::move(db));
    if (sync_normal) {
        // Should the setting not take, the commit is only slower.
        (void)write->db.exec("PRAGMA synchronous = NORMAL");
    }
    auto transaction = sqlite::Transaction::begin_immediate(write->db);
    if (!transaction) {
        return forward_error(transaction);
    }
    write->transaction.emplace(std::move(*transaction));
    return write;
}

Result<std::unique_ptr<Write>> begin_write(std::string_view perch_id, const fs::path& kivery,
                                           bool sync_normal) {
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    return begin_write_on(std::move(*db), sync_normal);
}

} // namespace

bool is_message_id(std::string_view text) {
    return !text.empty() && text.size() <= k_message_id_max_size &&
           std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
           });
}

std::string new_message_id() {
    // Lower-case letters and digits without i, l, o and u, which are read for 1, 0 and v.
    static constexpr std::string_view k_alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
    static std::mutex mutex;
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(),
                           device(),
                           device(),
                           device(),
                           os::current_process_id(),
                           static_cast<std::uint32_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count())};
        return std::mt19937_64(seed);
    }();
    std::uint64_t bits = 0;
    {
        std::lock_guard guard(mutex);
        bits = generator();
    }
    std::string id(12, '0');
    for (char& c : id) {
        c = k_alphabet[bits & 31U];
        bits >>= 5U;
    }
    return id;
}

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
    // The statement naming both later columns and the id tables prepares only when they are all
    // there, which is every spool once opened by this version: it spares the parsing of the
    // CREATE statements and the two ALTER TABLEs that would fail as duplicates, which were most
    // of each opening.
    if (db->prepare("SELECT m.delivered, m.deferred, i.msg_id, h.taker FROM messages m, "
                    "message_ids i, handover h")) {
        return db;
    }
    if (auto made = db->exec(k_spool_schema); !made) {
        return forward_error(made);
    }
    // A spool made before these columns existed gains them; where one is there already its
    // statement fails as a duplicate, which is expected.
    (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    if (auto made = db->exec(k_spool_id_schema); !made) {
        return forward_error(made);
    }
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
    auto write = begin_write(perch_id, kivery, /*sync_normal=*/false);
    if (!write) {
        return forward_error(write);
    }
    sqlite::Connection& db = (*write)->db;
    // A copy already there, or a message handed over already, is not stored again.
    auto known = Repeated::prepare(db, "SELECT 1 FROM message_ids WHERE msg_id = ?1 UNION ALL "
                                       "SELECT 1 FROM handover WHERE msg_id = ?1 AND done_at IS "
                                       "NOT NULL LIMIT 1");
    if (!known) {
        return forward_error(known);
    }
    auto insert = Repeated::prepare(db, "INSERT INTO messages (from_id, body, created_at, "
                                        "ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!insert) {
        return forward_error(insert);
    }
    auto name = Repeated::prepare(db, "INSERT INTO message_ids (row_id, msg_id) VALUES (?1, ?2)");
    if (!name) {
        return forward_error(name);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(messages.size());
    for (const Incoming& message : messages) {
        const std::string msg_id =
            message.msg_id.empty() ? new_message_id() : std::string(message.msg_id);
        if (!message.msg_id.empty()) {
            auto there = known->integer(std::string_view(msg_id));
            if (!there) {
                return forward_error(there);
            }
            if (*there) {
                ids.push_back(0);
                continue;
            }
        }
        if (auto done = insert->run(message.sender, message.body, now_unix_secs(), std::int64_t{0});
            !done) {
            return forward_error(done);
        }
        const std::int64_t row = db.last_insert_rowid();
        if (auto done = name->run(row, std::string_view(msg_id)); !done) {
            return forward_error(done);
        }
        ids.push_back(row);
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return forward_error(committed);
    }
    // The marker only hints the agent; the message is safely in the spool already. By rule it
    // goes into the perch directory as perch_dir resolves it now, not under the `kivery` given:
    // the two differ only for a caller that passes another kivery.
    (void)write_file(perch_dir(perch_id) / k_has_messages_marker, "");
    return ids;
}

Result<std::int64_t> store_message(std::string_view perch_id, const Incoming& message,
                                   const std::filesystem::path& kivery) {
    auto stored = store_messages(perch_id, {message}, kivery);
    if (!stored) {
        return forward_error(stored);
    }
    return stored->front();
}

Result<void> queue_message(std::string_view perch_id, std::string_view sender,
                           std::string_view body, const std::filesystem::path& kivery) {
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return forward_error(db);
    }
    auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                              "deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!insert) {
        return forward_error(insert);
    }
    for (auto bound : {insert->bind(1, sender), insert->bind(2, body),
                       insert->bind(3, now_unix_secs()), insert->bind(4, std::int64_t{0})}) {
        if (!bound) {
            return bound;
        }
    }
    if (auto done = insert->run(); !done) {
        return done;
    }
    (void)write_file(perch_dir(perch_id) / k_has_messages_marker, "");
    return {};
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

Result<std::vector<SpoolMessage>> lease_pending(std::string_view perch_id,
                                                const std::filesystem::path& kivery,
                                                std::optional<std::size_t> limit) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return forward_error(dir);
    }
    auto opened = open_spool_at(*dir);
    if (!opened) {
        return forward_error(opened);
    }
    // An empty spool is looked at without the write lock, so that a reader that looks often (a
    // listener's drain) holds the lock only when there is something to take: a reader paused by
    // its system then seldom holds up a sender.
    auto any = single_int(*opened, "SELECT EXISTS (SELECT 1 FROM messages)");
    if (!any) {
        return forward_error(any);
    }
    if (*any == 0) {
        return std::vector<SpoolMessage>{};
    }
    auto write = begin_write_on(std::move(*opened), /*sync_normal=*/false);
    if (!write) {
        return forward_error(write);
    }
    sqlite::Connection& db = (*write)->db;
    const std::int64_t now = now_unix_secs();
    Takers takers(*dir);
    auto look = select_pending(db, now, limit, takers);
    if (!look) {
        return forward_error(look);
    }
    // Rows that will never be handed out again go with the taken ones, so that a drained spool
    // is empty; those a running taker holds are its own to remove.
    const std::string purge_sql = "DELETE FROM messages WHERE (delivered <> 0 OR "
                                  "(ttl_seconds > 0 AND created_at + ttl_seconds < ?1)) AND "
                                  "deferred NOT IN (" +
                                  takers.held_list() + ")";
    auto purge = db.prepare(purge_sql);
    if (!purge) {
        return forward_error(purge);
    }
    if (auto bound = purge->bind(1, now); !bound) {
        return forward_error(bound);
    }
    if (auto done = purge->run(); !done) {
        return forward_error(done);
    }
    // Before any mark of ours is there, its taker lock is: a mark without one is a gone taker's.
    std::optional<LockPin> pin;
    if (!look->rows.empty()) {
        auto locked = hold_taker_lock(*dir);
        if (!locked) {
            return forward_error(locked);
        }
        pin.emplace(std::move(*locked));
    }
    auto drop = Repeated::prepare(db, "DELETE FROM messages WHERE id = ?1");
    if (!drop) {
        return forward_error(drop);
    }
    for (const std::int64_t copy : look->handed_copies) {
        if (auto done = drop->run(copy); !done) {
            return forward_error(done);
        }
    }
    auto mark = Repeated::prepare(db, "UPDATE messages SET deferred = ?2 WHERE id = ?1");
    auto name = Repeated::prepare(db, "INSERT INTO message_ids (row_id, msg_id) VALUES (?1, ?2)");
    auto claim = Repeated::prepare(db, "INSERT INTO handover (msg_id, taker, done_at) VALUES "
                                       "(?1, ?2, NULL) ON CONFLICT (msg_id) DO UPDATE SET "
                                       "taker = ?2, done_at = NULL");
    for (auto* prepared : {&mark, &name, &claim}) {
        if (!*prepared) {
            return forward_error(*prepared);
        }
    }
    std::vector<SpoolMessage> rows;
    rows.reserve(look->rows.size());
    for (Candidate& candidate : look->rows) {
        SpoolMessage& row = candidate.row;
        if (auto done = mark->run(row.id, own_taker_mark()); !done) {
            return forward_error(done);
        }
        if (!candidate.has_id) {
            row.msg_id = new_message_id();
            if (auto done = name->run(row.id, std::string_view(row.msg_id)); !done) {
                return forward_error(done);
            }
        }
        if (auto done = claim->run(std::string_view(row.msg_id), own_taker_mark()); !done) {
            return forward_error(done);
        }
        rows.push_back(std::move(row));
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return forward_error(committed);
    }
    return rows;
}

Result<void> confirm_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                           const std::vector<std::int64_t>& ids) {
    if (ids.empty()) {
        return {};
    }
    // A confirm lost to a power cut only hands a message out twice, never loses it: the commit
    // need not wait for the disk, which spares a reader a sync per line.
    auto write = begin_write(perch_id, kivery, /*sync_normal=*/true);
    if (!write) {
        return forward_error(write);
    }
    auto held = held_rows((*write)->db, ids);
    if (!held) {
        return forward_error(held);
    }
    std::vector<std::string> msg_ids;
    auto drop = Repeated::prepare((*write)->db, "DELETE FROM messages WHERE id = ?1");
    if (!drop) {
        return forward_error(drop);
    }
    for (const auto& [id, msg_id] : *held) {
        if (auto done = drop->run(id); !done) {
            return done;
        }
        if (!msg_id.empty()) {
            msg_ids.push_back(msg_id);
        }
    }
    if (auto done = mark_handed((*write)->db, msg_ids); !done) {
        return done;
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return committed;
    }
    let_go_when_idle(kivery / os::path_from_utf8(perch_id), (*write)->db);
    return {};
}

Result<void> give_back_taken(std::string_view perch_id, const std::filesystem::path& kivery,
                             const std::vector<std::int64_t>& ids) {
    if (ids.empty()) {
        return {};
    }
    auto write = begin_write(perch_id, kivery, /*sync_normal=*/false);
    if (!write) {
        return forward_error(write);
    }
    auto held = held_rows((*write)->db, ids);
    if (!held) {
        return forward_error(held);
    }
    auto clear = Repeated::prepare((*write)->db, "UPDATE messages SET deferred = 0 WHERE id = ?1");
    if (!clear) {
        return forward_error(clear);
    }
    std::vector<std::string> msg_ids;
    for (const auto& [id, msg_id] : *held) {
        if (auto done = clear->run(id); !done) {
            return done;
        }
        msg_ids.push_back(msg_id);
    }
    if (auto done = drop_claims((*write)->db, msg_ids); !done) {
        return done;
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return committed;
    }
    let_go_when_idle(kivery / os::path_from_utf8(perch_id), (*write)->db);
    (void)write_file(perch_dir(perch_id) / k_has_messages_marker, "");
    return {};
}

Result<Claim> claim_message(std::string_view perch_id, const std::filesystem::path& kivery,
                            std::string_view msg_id) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return forward_error(dir);
    }
    auto pin = hold_taker_lock(*dir);
    if (!pin) {
        return forward_error(pin);
    }
    // A claim lost to a power cut costs at most a second copy, never a message.
    auto write = begin_write(perch_id, kivery, /*sync_normal=*/true);
    if (!write) {
        return forward_error(write);
    }
    sqlite::Connection& db = (*write)->db;
    auto current = db.prepare("SELECT taker, done_at FROM handover WHERE msg_id = ?1");
    if (!current) {
        return forward_error(current);
    }
    if (auto bound = current->bind(1, msg_id); !bound) {
        return forward_error(bound);
    }
    auto found = current->step();
    if (!found) {
        return forward_error(found);
    }
    if (*found) {
        if (current->column_int(1)) {
            return Claim::Handed;
        }
        const std::int64_t taker = current->column_int(0).value_or(0);
        if (taker == own_taker_mark() || !taker_gone(taker, *dir)) {
            return Claim::Held;
        }
    }
    current->reset();
    // A copy in the spool held by a running reader is that reader's to hand over.
    auto copies =
        db.prepare("SELECT CAST(m.deferred AS INTEGER) FROM messages m JOIN message_ids i ON "
                   "i.row_id = m.id WHERE i.msg_id = ?1 AND m.deferred <> 0");
    if (!copies) {
        return forward_error(copies);
    }
    if (auto bound = copies->bind(1, msg_id); !bound) {
        return forward_error(bound);
    }
    Takers takers(*dir);
    for (;;) {
        auto more = copies->step();
        if (!more) {
            return forward_error(more);
        }
        if (!*more) {
            break;
        }
        if (!takers.free(copies->column_int(0).value_or(0))) {
            return Claim::Held;
        }
    }
    auto claim = db.prepare("INSERT INTO handover (msg_id, taker, done_at) VALUES (?1, ?2, NULL) "
                            "ON CONFLICT (msg_id) DO UPDATE SET taker = ?2, done_at = NULL");
    if (!claim) {
        return forward_error(claim);
    }
    for (auto bound : {claim->bind(1, msg_id), claim->bind(2, own_taker_mark())}) {
        if (!bound) {
            return forward_error(bound);
        }
    }
    if (auto done = claim->run(); !done) {
        return forward_error(done);
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return forward_error(committed);
    }
    return Claim::Ours;
}

Result<void> confirm_handed(std::string_view perch_id, const std::filesystem::path& kivery,
                            const std::vector<std::string>& msg_ids) {
    if (msg_ids.empty()) {
        return {};
    }
    auto write = begin_write(perch_id, kivery, /*sync_normal=*/true);
    if (!write) {
        return forward_error(write);
    }
    if (auto done = mark_handed((*write)->db, msg_ids); !done) {
        return done;
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return committed;
    }
    let_go_when_idle(kivery / os::path_from_utf8(perch_id), (*write)->db);
    return {};
}

Result<void> release_claims(std::string_view perch_id, const std::filesystem::path& kivery,
                            const std::vector<std::string>& msg_ids) {
    if (msg_ids.empty()) {
        return {};
    }
    auto write = begin_write(perch_id, kivery, /*sync_normal=*/false);
    if (!write) {
        return forward_error(write);
    }
    if (auto done = drop_claims((*write)->db, msg_ids); !done) {
        return done;
    }
    if (auto committed = (*write)->transaction->commit(); !committed) {
        return committed;
    }
    let_go_when_idle(kivery / os::path_from_utf8(perch_id), (*write)->db);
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
    // Where every reader sees the same process IDs, the mark names the process: its ID in bits
    // 32 to 62 and a fingerprint of its start in bits 0 to 31, so that a later process that
    // reuses the ID is told apart. Elsewhere it is negative, random and known by its lock file.
    static const std::int64_t mark = [] {
        if (os::process_ids_are_shared()) {
            const std::uint32_t pid = os::current_process_id();
            const std::uint32_t stamp = os::process_start(pid).stamp.value_or(0);
            return static_cast<std::int64_t>((std::uint64_t{pid & 0x7FFFFFFFU} << 32) | stamp);
        }
        std::random_device device;
        const std::uint64_t bits =
            (std::uint64_t{device()} << 32U) ^ device() ^
            (std::uint64_t{os::current_process_id()} << 16U) ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return static_cast<std::int64_t>(bits | (std::uint64_t{1} << 63U));
    }();
    return mark;
}

bool taker_gone(std::int64_t mark, const std::filesystem::path& perch_directory) {
    if (mark == 0) {
        return true;
    }
    if (mark == own_taker_mark()) {
        return false;
    }
    if (mark < 0) {
        return os::FileLock::probe(perch_directory / k_takers_dir / mark_name(mark)) ==
               os::FileLock::Probe::Free;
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
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return forward_error(dir);
    }
    auto db = open_spool_at(*dir);
    if (!db) {
        return forward_error(db);
    }
    Takers takers(*dir);
    auto look = select_pending(*db, now_unix_secs(), limit, takers);
    if (!look) {
        return forward_error(look);
    }
    std::vector<SpoolMessage> rows;
    rows.reserve(look->rows.size());
    for (Candidate& candidate : look->rows) {
        rows.push_back(std::move(candidate.row));
    }
    return rows;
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
