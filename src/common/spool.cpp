#include "common/spool.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "platform/path.hpp"

#include <string>
#include <system_error>

namespace kiv {

namespace {

// The agent side reads this table too: its text, columns and defaults stay exactly so.
constexpr const char* k_create_messages = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

constexpr const char* k_count_pending = "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                                        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

constexpr auto k_busy_timeout = std::chrono::milliseconds(5000);

Result<std::filesystem::path> perch_path(std::string_view perch_id,
                                         const std::filesystem::path& kivery) {
    if (!is_valid_perch_id(perch_id)) {
        return make_error("invalid perch ID \"" + std::string(perch_id) + "\"");
    }
    return kivery / os::path_from_utf8(perch_id);
}

// The integer in column 0 of the single row of `sql`, with ?1 bound to `param` when given.
Result<std::int64_t> single_int(sqlite::Connection& db, std::string_view sql,
                                std::optional<std::int64_t> param = std::nullopt) {
    auto statement = db.prepare(sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (param) {
        if (auto bound = statement->bind(1, *param); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    auto row = statement->step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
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

} // namespace

Result<sqlite::Connection> open_spool_at(const std::filesystem::path& perch_directory) {
    // Private: the spool holds the message bodies.
    if (const std::error_code ec = create_private_directories(perch_directory)) {
        return make_error("cannot create directory " + os::path_to_utf8(perch_directory) + ": " +
                          ec.message());
    }
    const std::filesystem::path file = perch_directory / "spool.db";
    auto db = sqlite::Connection::open(file, k_busy_timeout);
    if (!db) {
        return make_error("cannot open " + os::path_to_utf8(file) + ": " + db.error().message);
    }
    for (const char* sql :
         {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000", k_create_messages}) {
        if (auto done = db->exec(sql); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // A spool made before these columns existed gains them; on any other spool they fail
    // as duplicates, which is expected.
    (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    return db;
}

Result<sqlite::Connection> open_spool(std::string_view perch_id,
                                      const std::filesystem::path& kivery) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return open_spool_at(*dir);
}

Result<std::int64_t> count_pending_at(const std::filesystem::path& perch_directory,
                                      std::int64_t at_unix_secs) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    return single_int(*db, k_count_pending, at_unix_secs);
}

Result<std::int64_t> count_pending_at(const std::filesystem::path& perch_directory) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    return single_int(*db, k_count_pending, now_unix_secs());
}

Result<std::int64_t> count_pending(std::string_view perch_id, const std::filesystem::path& kivery) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return count_pending_at(*dir);
}

Result<void> queue_message(std::string_view perch_id, std::string_view sender,
                           std::string_view body, const std::filesystem::path& kivery) {
    auto db = open_spool(perch_id, kivery);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                              "deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!insert) {
        return std::unexpected(std::move(insert.error()));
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
    // The marker only hints the agent; the message is safely in the spool already.
    (void)write_file(perch_dir(perch_id) / ".has-messages", "");
    return {};
}

Result<SpoolStats> spool_stats_at(const std::filesystem::path& perch_directory) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    auto messages = single_int(*db, "SELECT COUNT(*) FROM messages");
    if (!messages) {
        return std::unexpected(std::move(messages.error()));
    }
    auto chars = single_int(*db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (!chars) {
        return std::unexpected(std::move(chars.error()));
    }
    return SpoolStats{*messages, *chars};
}

Result<SpoolStats> spool_stats(std::string_view perch_id, const std::filesystem::path& kivery) {
    auto dir = perch_path(perch_id, kivery);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return spool_stats_at(*dir);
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
