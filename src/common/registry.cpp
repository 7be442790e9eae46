#include "common/registry.hpp"

#include "common/kivery.hpp"
#include "common/process.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace kiv {

namespace {

// Rows are written by the agent side; this text is the table both sides agree on.
constexpr const char* k_create_agents = R"(CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// The row `statement` is on, selected as id, address, pid; nothing unless it reads whole.
std::optional<AgentRow> whole_row(const sqlite::Statement& statement) {
    std::optional<std::string> id = statement.column_text(0);
    std::optional<std::string> address = statement.column_text(1);
    const std::optional<std::uint32_t> pid = as_pid(statement.column_int(2));
    if (!id || !address || !pid) {
        return std::nullopt;
    }
    return AgentRow{.id = std::move(*id), .address = std::move(*address), .pid = *pid};
}

// The first row of `sql` with ?1 bound to `perch_id`, positioned for reading; nothing when
// there is no row or any step fails.
std::optional<sqlite::Statement> first_row(sqlite::Statement statement, std::string_view perch_id) {
    if (!statement.bind(1, perch_id)) {
        return std::nullopt;
    }
    auto row = statement.step();
    if (!row || !*row) {
        return std::nullopt;
    }
    return statement;
}

std::optional<sqlite::Statement> first_row(sqlite::Connection& db, std::string_view sql,
                                           std::string_view perch_id) {
    auto statement = db.prepare(sql);
    if (!statement) {
        return std::nullopt;
    }
    return first_row(std::move(*statement), perch_id);
}

Result<void> delete_row(sqlite::Connection& db, std::string_view perch_id) {
    auto statement = db.prepare("DELETE FROM agents WHERE id = ?1");
    if (!statement) {
        return forward_error(statement);
    }
    if (auto bound = statement->bind(1, perch_id); !bound) {
        return bound;
    }
    return statement->run();
}

} // namespace

Result<sqlite::Connection> open_registry(const std::filesystem::path& kivery) {
    // Mostly read (a look-up per send), and a kept WAL measured no faster here: the registry
    // closes as SQLite does by default and leaves no -wal or -shm behind.
    return sqlite::open_store(kivery / k_registry_file, k_create_agents,
                              sqlite::WalAtClose::Checkpoint);
}

Result<std::vector<AgentRow>> read_agent_rows(sqlite::Connection& db) {
    auto query = db.prepare("SELECT id, address, pid FROM agents");
    if (!query) {
        return forward_error(query);
    }
    std::vector<AgentRow> rows;
    for (Result<bool> stepped = query->step(); stepped && *stepped; stepped = query->step()) {
        if (auto row = whole_row(*query)) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

namespace {

// The row of `sql` for `perch_id` (selected by ?1), read with `read` on a connection that
// only looks: one send makes a look-up, so its open is kept to what a read needs. It leaves
// the WAL and its index in place when it closes (a closing connection that writes nothing
// has nothing to copy), sparing every look-up the making and deleting of both files; the
// writers of the registry still set its journal mode and copy the WAL back. A registry that
// is missing, or has no table yet, is opened as any other operation opens it, which makes
// it whole (so is one that vanished just before the opening here, which leaves an empty file).
template <class Read>
auto look_up(const std::filesystem::path& kivery, std::string_view sql, std::string_view perch_id,
             const Read& read) -> decltype(read(std::declval<const sqlite::Statement&>())) {
    const std::filesystem::path file = kivery / k_registry_file;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        if (auto db = sqlite::Connection::open(file, sqlite::k_busy_timeout); db) {
            // A statement that does not prepare (no table yet) sends it the long way.
            if (auto statement = db->prepare(sql); db->keep_wal_at_close() && statement) {
                auto row = first_row(std::move(*statement), perch_id);
                return row ? read(*row) : std::nullopt;
            }
        }
    }
    auto db = open_registry(kivery);
    if (!db) {
        return std::nullopt;
    }
    auto row = first_row(*db, sql, perch_id);
    return row ? read(*row) : std::nullopt;
}

} // namespace

std::optional<std::string> lookup_agent_address(std::string_view perch_id,
                                                const std::filesystem::path& kivery) {
    return look_up(kivery, "SELECT address FROM agents WHERE id = ?1", perch_id,
                   [](const sqlite::Statement& row) { return row.column_text(0); });
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view perch_id,
                                              const std::filesystem::path& kivery) {
    return look_up(kivery, "SELECT pid FROM agents WHERE id = ?1", perch_id,
                   [](const sqlite::Statement& row) { return as_pid(row.column_int(0)); });
}

std::optional<AgentRow> lookup_agent(std::string_view perch_id,
                                     const std::filesystem::path& kivery) {
    return look_up(kivery, "SELECT id, address, pid FROM agents WHERE id = ?1", perch_id,
                   [](const sqlite::Statement& row) { return whole_row(row); });
}

Result<void> remove_agent(std::string_view perch_id, const std::filesystem::path& kivery) {
    auto db = open_registry(kivery);
    if (!db) {
        return forward_error(db);
    }
    return delete_row(*db, perch_id);
}

Result<bool> register_agent(std::string_view perch_id, std::string_view address, std::uint32_t pid,
                            std::string_view started, const std::filesystem::path& kivery,
                            const KeepAgent& keep) {
    auto db = open_registry(kivery);
    if (!db) {
        return forward_error(db);
    }
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    if (!transaction) {
        return forward_error(transaction);
    }
    if (keep) {
        auto existing =
            first_row(*db, "SELECT id, address, pid FROM agents WHERE id = ?1", perch_id);
        if (existing) {
            if (auto row = whole_row(*existing); row && keep(*row)) {
                return false;
            }
        }
    }
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) {
        return forward_error(insert);
    }
    for (auto bound : {insert->bind(1, perch_id), insert->bind(2, address),
                       insert->bind(3, std::int64_t{pid}), insert->bind(4, started)}) {
        if (!bound) {
            return forward_error(bound);
        }
    }
    if (auto done = insert->run(); !done) {
        return forward_error(done);
    }
    if (auto committed = transaction->commit(); !committed) {
        return forward_error(committed);
    }
    return true;
}

Result<bool> unregister_agent(std::string_view perch_id, std::uint32_t pid,
                              const std::filesystem::path& kivery) {
    auto db = open_registry(kivery);
    if (!db) {
        return forward_error(db);
    }
    auto statement = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2 RETURNING id");
    if (!statement) {
        return forward_error(statement);
    }
    for (auto bound : {statement->bind(1, perch_id), statement->bind(2, std::int64_t{pid})}) {
        if (!bound) {
            return forward_error(bound);
        }
    }
    auto row = statement->step();
    if (!row) {
        return forward_error(row);
    }
    const bool deleted = *row;
    if (auto done = statement->run(); !done) {
        return forward_error(done);
    }
    return deleted;
}

Result<void> prune_dead_agents(const std::filesystem::path& kivery) {
    auto db = open_registry(kivery);
    if (!db) {
        return forward_error(db);
    }
    std::vector<std::string> dead;
    {
        auto rows = db->prepare("SELECT id, pid FROM agents");
        if (!rows) {
            return forward_error(rows);
        }
        auto row = rows->step();
        if (!row) {
            return forward_error(row);
        }
        // The whole scan ends before the first delete; a failed step keeps what was read.
        for (; row && *row; row = rows->step()) {
            auto id = rows->column_text(0);
            auto pid = as_pid(rows->column_int(1));
            if (id && pid && !is_process_alive(*pid)) {
                dead.push_back(std::move(*id));
            }
        }
    }
    for (const auto& id : dead) {
        if (auto done = delete_row(*db, id); !done) {
            return done;
        }
    }
    return {};
}

} // namespace kiv
