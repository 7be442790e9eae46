#include "common/sqlite.hpp"

#include "common/files.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <sqlite3.h>
#include <thread>

namespace kiv::sqlite {

namespace {

std::string message_of(sqlite3* db) {
    return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string("out of memory");
}

int busy_timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, std::numeric_limits<int>::max()));
}

// A lock that SQLite reports at once, without calling the busy handler (a WAL snapshot gone
// stale before the write lock, a recovery in progress), is waited out here as well, but only
// for what is left of the busy timeout since the statement began: the handler's own waits
// count, so one statement never waits much longer than `timeout`.
template <class Attempt>
int retry_while_busy(sqlite3* db, std::chrono::milliseconds timeout, Attempt&& attempt) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [deadline] {
        return std::chrono::duration_cast<milliseconds>(deadline -
                                                        std::chrono::steady_clock::now());
    };
    int rc = attempt();
    if ((rc & 0xff) != SQLITE_BUSY || left() <= milliseconds(0)) {
        return rc;
    }
    do {
        std::this_thread::sleep_for(std::min(milliseconds(2), left()));
        // The handler of the next attempt may wait only for the rest.
        sqlite3_busy_timeout(db, busy_timeout_ms(left()));
        rc = attempt();
    } while ((rc & 0xff) == SQLITE_BUSY && left() > milliseconds(0));
    sqlite3_busy_timeout(db, busy_timeout_ms(timeout));
    return rc;
}

// A connection that keeps the WAL leaves it in place when it closes, rather than copying it
// into the database and deleting it: every call opens a connection of its own, and a WAL made
// afresh for each call cost it three more syncs (the new WAL's header, then the checkpoint's
// two). Commits are synced to the WAL either way (synchronous stays FULL), and every
// reader, this program or another, recovers them from it. Once a commit leaves this many pages
// in the WAL, the committing connection closes as SQLite does by default, checkpointing the
// WAL and deleting it when no other connection is open, so that each opening recovers a short
// WAL only.
constexpr int k_wal_pages_kept = 32;
// SQLite's own automatic checkpoint, which the WAL hook below takes the place of.
constexpr int k_wal_autocheckpoint_pages = 1000;

int after_commit(void*, sqlite3* db, const char* schema, int pages) {
    if (pages >= k_wal_pages_kept) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    if (pages >= k_wal_autocheckpoint_pages) {
        // Passive, as SQLite's own: it never waits, and what it cannot copy now is copied by a
        // later checkpoint. The commit is durable already, whatever this returns.
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

} // namespace

void Connection::Closer::operator()(sqlite3* db) const {
    // close_v2 also frees a connection whose statements are still being finalised.
    sqlite3_close_v2(db);
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

Result<Connection> Connection::open(const std::filesystem::path& file,
                                    std::chrono::milliseconds busy_timeout) {
    // Made private here, before SQLite creates it with its own default (0644 in a system
    // library); SQLite gives its -wal and -shm files the mode of this one. When this fails,
    // SQLite's open fails too and reports why.
    (void)create_private_file(file);
    sqlite3* raw = nullptr;
    const std::string name = os::path_for_sqlite(file);
    const int rc =
        sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned from here on, so that a failed open still releases its handle.
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        return make_error(message_of(raw));
    }
    if (sqlite3_busy_timeout(raw, busy_timeout_ms(busy_timeout)) != SQLITE_OK) {
        return make_error(message_of(raw));
    }
    connection.m_busy_timeout = busy_timeout;
    return connection;
}

Result<void> Connection::keep_wal_at_close() {
    if (sqlite3_db_config(m_db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        return make_error(message_of(m_db.get()));
    }
    sqlite3_wal_hook(m_db.get(), after_commit, nullptr);
    return {};
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(m_db.get());
}

Result<std::string> Connection::wal_index_start() const {
    constexpr std::size_t k_bytes = 96;
    // The first region of the index: 32 KiB, as SQLite maps it.
    constexpr int k_region_size = 32768;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(m_db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return make_error("the database has no open file");
    }
    if (file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
        return std::string();
    }
    void volatile* region = nullptr;
    if (const int rc = file->pMethods->xShmMap(file, 0, k_region_size, 0, &region);
        rc != SQLITE_OK) {
        return make_error(std::string("cannot map the WAL index: ") + sqlite3_errstr(rc));
    }
    if (region == nullptr) {
        return std::string();
    }
    file->pMethods->xShmBarrier(file);
    std::string bytes(k_bytes, '\0');
    // Other processes write it meanwhile, as SQLite's own readers expect: the copies tell.
    std::memcpy(bytes.data(), const_cast<const void*>(region), k_bytes);
    return bytes;
}

Result<void> Connection::exec(const char* sql) {
    char* message = nullptr;
    const int rc = retry_while_busy(m_db.get(), m_busy_timeout, [&] {
        sqlite3_free(message);
        message = nullptr;
        return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message);
    });
    if (rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : message_of(m_db.get());
        sqlite3_free(message);
        return make_error(std::move(text));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return make_error("statement too long");
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Statement statement(m_db.get(), raw, m_busy_timeout);
    if (rc != SQLITE_OK) {
        return make_error(message_of(m_db.get()));
    }
    if (raw == nullptr) {
        return make_error("no statement to prepare");
    }
    // Only the first statement would run; refuse the rest rather than drop it unseen.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        return make_error("more than one statement to prepare");
    }
    return statement;
}

Result<void> Statement::bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    if (sqlite3_bind_text64(m_stmt.get(), index, data, text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        return make_error(message_of(m_db));
    }
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt.get(), index, value) != SQLITE_OK) {
        return make_error(message_of(m_db));
    }
    return {};
}

Result<bool> Statement::step() {
    // Before the first row the statement can start over; after it, a retry would repeat rows.
    const int rc =
        m_has_row ? sqlite3_step(m_stmt.get()) : retry_while_busy(m_db, m_busy_timeout, [&] {
            const int step_rc = sqlite3_step(m_stmt.get());
            if ((step_rc & 0xff) == SQLITE_BUSY) {
                sqlite3_reset(m_stmt.get());
            }
            return step_rc;
        });
    switch (rc) {
    case SQLITE_ROW:
        m_has_row = true;
        return true;
    case SQLITE_DONE:
        return false;
    default:
        return make_error(message_of(m_db));
    }
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            return forward_error(row);
        }
        if (!*row) {
            return {};
        }
    }
}

void Statement::reset() {
    // Its return code repeats the last step's error, which that step already reported.
    (void)sqlite3_reset(m_stmt.get());
    m_has_row = false;
}

std::optional<std::string> Statement::column_text(int index) const {
    if (index < 0 || index >= sqlite3_data_count(m_stmt.get()) ||
        sqlite3_column_type(m_stmt.get(), index) != SQLITE_TEXT) {
        return std::nullopt;
    }
    const auto* bytes = sqlite3_column_text(m_stmt.get(), index);
    const int size = sqlite3_column_bytes(m_stmt.get(), index);
    if (bytes == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int(int index) const {
    if (index < 0 || index >= sqlite3_data_count(m_stmt.get()) ||
        sqlite3_column_type(m_stmt.get(), index) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt.get(), index));
}

Result<Transaction> Transaction::begin_immediate(Connection& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
        return forward_error(begun);
    }
    return Transaction(db);
}

Transaction::~Transaction() {
    if (m_db != nullptr) {
        // Nothing to report from a destructor: a failed rollback leaves SQLite to roll back
        // when the connection closes.
        (void)m_db->exec("ROLLBACK");
    }
}

Result<void> Transaction::commit() {
    Connection* db = std::exchange(m_db, nullptr);
    if (db == nullptr) {
        return make_error("the transaction has already ended");
    }
    if (auto done = db->exec("COMMIT"); !done) {
        // A failed COMMIT may leave the transaction open; it must not outlive this call.
        (void)db->exec("ROLLBACK");
        return done;
    }
    return {};
}

Result<Connection> open_store(const std::filesystem::path& file, const char* schema,
                              WalAtClose wal) {
    auto db = Connection::open(file, k_busy_timeout);
    if (!db) {
        return make_error("cannot open " + os::path_to_utf8(file) + ": " + db.error().message);
    }
    if (wal == WalAtClose::Keep) {
        if (auto kept = db->keep_wal_at_close(); !kept) {
            return forward_error(kept);
        }
    }
    for (const char* sql : {"PRAGMA journal_mode = WAL", schema}) {
        if (auto done = db->exec(sql); !done) {
            return forward_error(done);
        }
    }
    return db;
}

} // namespace kiv::sqlite
