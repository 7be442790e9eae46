#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::sqlite {

class Statement;

// How long a statement of any store waits for another connection's lock before it fails.
inline constexpr std::chrono::milliseconds k_busy_timeout{5000};

// One connection, closed when the object goes away.
class Connection {
public:
    // Opens `file` for reading and writing, creating it when missing, with the busy timeout
    // set at once. A failure carries SQLite's message alone; callers name the file.
    static Result<Connection> open(const std::filesystem::path& file,
                                   std::chrono::milliseconds busy_timeout);

    // From now on this connection leaves the WAL in place when it closes, until a commit finds
    // it long (see sqlite.cpp).
    Result<void> keep_wal_at_close();

    // Executes one or more statements that return no rows of interest.
    Result<void> exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);

    // The rowid of the last row this connection inserted.
    std::int64_t last_insert_rowid() const;

    // The first 96 bytes of the WAL index that this connection maps (the -shm file's two copies
    // of the index header), as they are now, read through SQLite's own mapping: a descriptor of
    // the -shm file opened and closed beside SQLite's would drop the POSIX locks this process
    // holds on it. Empty when the connection maps no index yet. For a connection in WAL mode
    // that has read its database.
    Result<std::string> wal_index_start() const;

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db) : m_db(db) {}
    std::unique_ptr<sqlite3, Closer> m_db;
    std::chrono::milliseconds m_busy_timeout{0};
};

// A prepared statement with numbered parameters (?1, ?2, ...).
class Statement {
public:
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::int64_t value);

    // Steps once: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until the statement is done.
    Result<void> run();
    // Makes the statement ready to run again; its bound values stay.
    void reset();

    // A column of the current row, only when it holds that type.
    std::optional<std::string> column_text(int index) const;
    std::optional<std::int64_t> column_int(int index) const;

private:
    friend class Connection;
    struct Finalizer {
        void operator()(sqlite3_stmt* stmt) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::chrono::milliseconds busy_timeout)
        : m_db(db), m_stmt(stmt), m_busy_timeout(busy_timeout) {}
    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_stmt;
    std::chrono::milliseconds m_busy_timeout;
    bool m_has_row = false;
};

// A write transaction begun with BEGIN IMMEDIATE, so that it holds the write lock from its
// first statement on: what it read cannot change under it before it commits. Rolled back when
// it goes away uncommitted.
class Transaction {
public:
    static Result<Transaction> begin_immediate(Connection& db);

    Transaction(Transaction&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection& db) : m_db(&db) {}
    Connection* m_db; // nothing once committed or rolled back
};

// What a store's connections do with its WAL when they close: SQLite's own close, which copies
// the WAL into the database and deletes it when no other connection is open, or keep it for the
// next call (Connection::keep_wal_at_close).
enum class WalAtClose : std::uint8_t { Checkpoint, Keep };

// Opens the store `file` (created when missing) with the busy timeout, in WAL mode, and runs
// `schema` on it, its CREATE ... IF NOT EXISTS statements. A failure to open names the file.
Result<Connection> open_store(const std::filesystem::path& file, const char* schema,
                              WalAtClose wal);

} // namespace kiv::sqlite
