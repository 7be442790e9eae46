#include "fixture.hpp"

#include "common/registry.hpp"
#include "common/spool.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace kiv::bench {

namespace {

Result<void> write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        return make_error("cannot write " + path.string());
    }
    return {};
}

// A spool file with `rows` pending messages, made once per row count through open_spool_at
// (so its schema is the project's own) and copied into every perch that wants it.
Result<fs::path> template_spool(int rows) {
    static std::map<int, fs::path> made;
    if (auto it = made.find(rows); it != made.end()) {
        return it->second;
    }
    const fs::path dir = temp_root() / ("spool-template-" + std::to_string(rows));
    {
        auto db = open_spool_at(dir);
        if (!db) {
            return std::unexpected(db.error());
        }
        // A fixture needs no durability; the timed code never runs with this setting.
        if (auto done = db->exec("PRAGMA synchronous = OFF; BEGIN"); !done) {
            return std::unexpected(done.error());
        }
        for (int i = 0; i < rows; ++i) {
            auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, "
                                      "ttl_seconds, deferred) VALUES ('bench', ?1, ?2, 0, 0)");
            if (!insert) {
                return std::unexpected(insert.error());
            }
            if (!insert->bind(1, "message number " + std::to_string(i)) ||
                !insert->bind(2, now_unix_secs())) {
                return make_error("cannot bind the template row");
            }
            if (auto done = insert->run(); !done) {
                return std::unexpected(done.error());
            }
        }
        // Into the database file itself: only spool.db is copied, not its WAL.
        if (auto done = db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"); !done) {
            return std::unexpected(done.error());
        }
    }
    made[rows] = dir / "spool.db";
    return made[rows];
}

} // namespace

Result<void> make_perch(const fs::path& kivery, std::string_view id, const PerchSpec& spec) {
    const fs::path dir = kivery / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return make_error("cannot create " + dir.string() + ": " + ec.message());
    }
    if (spec.state) {
        const std::string info = R"({"kiv_id":")" + std::string(id) +
                                 R"(","started":"2026-01-01T00:00:00Z","mode":"bench","pid":)" +
                                 std::to_string(spec.pid) + R"(,"session_id":"s-)" +
                                 std::string(id) + R"(","state":")" + *spec.state + R"("})";
        if (auto done = write_text(dir / "info.json", info); !done) {
            return done;
        }
    }
    if (spec.ready) {
        if (auto done = write_text(dir / "ready", ""); !done) {
            return done;
        }
    }
    if (spec.spool_rows >= 0) {
        auto source = template_spool(spec.spool_rows);
        if (!source) {
            return std::unexpected(source.error());
        }
        fs::copy_file(*source, dir / "spool.db", fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return make_error("cannot copy the spool: " + ec.message());
        }
    }
    return {};
}

Result<void> make_perches(const fs::path& home, int count, const PerchSpec& spec) {
    static std::set<fs::path> made;
    if (made.contains(home)) {
        return {};
    }
    for (int i = 0; i < count; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "p%05d", i);
        if (auto done = make_perch(home / "kivery", id, spec); !done) {
            return done;
        }
    }
    made.insert(home);
    return {};
}

Result<void> register_agent(const fs::path& kivery, std::string_view id, std::string_view address,
                            std::uint32_t pid) {
    auto db = open_registry(kivery);
    if (!db) {
        return std::unexpected(db.error());
    }
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'bench')");
    if (!insert) {
        return std::unexpected(insert.error());
    }
    if (!insert->bind(1, id) || !insert->bind(2, address) || !insert->bind(3, std::int64_t{pid})) {
        return make_error("cannot bind the registry row");
    }
    return insert->run();
}

} // namespace kiv::bench
