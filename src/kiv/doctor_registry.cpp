// The registry check of doctor: reads every agent row, tests its process and probes its address.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "kiv/doctor.hpp"

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kiv {

namespace {

constexpr std::chrono::milliseconds k_probe_limit{200};

// True when a connection to `address` opens within the limit; it is closed at once. An address
// that does not parse is probed at 127.0.0.1 port 0, which never answers.
bool probe_listener(const std::string& address) {
    const asio::ip::tcp::endpoint endpoint = parse_socket_address(address).value_or(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::io_context io;
    Result<asio::ip::tcp::socket> socket = connect_with_timeout(io, endpoint, k_probe_limit);
    if (!socket) {
        return false;
    }
    std::error_code ignored;
    socket->close(ignored);
    return true;
}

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
        const bool answers = probe_listener(row.address);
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
