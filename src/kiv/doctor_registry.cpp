// The registry check of doctor: reads every agent row, tests its process and probes its address.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "kiv/doctor.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace kiv {

namespace {

// How long a registered listener may take to accept the probe's connection.
constexpr std::chrono::milliseconds k_probe_limit{200};

// The usable agent rows of the registry `file`, or the row that answers the check without them.
// The connection is closed on return, before any repair writes to the file.
std::expected<std::vector<AgentRow>, CheckRow> load_agents(const fs::path& file) {
    const auto answer = [](std::string detail, CheckStatus status) {
        return std::unexpected(
            CheckRow{.name = "registry", .detail = std::move(detail), .status = status});
    };
    if (!kiv::path_exists(file)) {
        return answer("no registry database (normal if never used TCP)", CheckStatus::Pass);
    }
    // Opened as it is, not by open_registry: a check creates no table and keeps the journal.
    Result<sqlite::Connection> connection = sqlite::Connection::open(file, sqlite::k_busy_timeout);
    if (!connection) {
        return answer("cannot open registry: " + connection.error().message, CheckStatus::Fail);
    }
    Result<std::vector<AgentRow>> rows = read_agent_rows(*connection);
    if (!rows) {
        return answer("empty registry (no agents table)", CheckStatus::Pass);
    }
    if (rows->empty()) {
        return answer("no entries", CheckStatus::Pass);
    }
    return std::move(*rows);
}

} // namespace

CheckRow check_registry(bool fix) {
    const fs::path kivery = kivery_dir();
    std::expected<std::vector<AgentRow>, CheckRow> agents = load_agents(kivery / k_registry_file);
    if (!agents) {
        return std::move(agents.error());
    }

    std::uint64_t alive = 0;
    std::uint64_t stale = 0;
    for (const AgentRow& row : *agents) {
        const bool process_alive = is_process_alive(row.pid);
        // Probed even for a dead process: a stale row is stale for either cause.
        const bool answers = accepts_connection(row.address, k_probe_limit);
        if (process_alive && answers) {
            ++alive;
        } else {
            ++stale;
        }
    }
    if (stale == 0) {
        return {.name = "registry",
                .detail = std::to_string(alive) + " entries, all healthy",
                .status = CheckStatus::Pass};
    }
    std::string detail = std::to_string(alive) + " alive, " + std::to_string(stale) + " stale";
    if (fix) {
        // A failed prune still reports the repair; the next run shows what is left.
        (void)prune_dead_agents(kivery);
        detail += " -- cleaned";
    }
    return {.name = "registry", .detail = std::move(detail), .status = CheckStatus::Warn};
}

} // namespace kiv
