#pragma once

#include "base/error.hpp"

#include "common/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// `<kivery>/.registry`, opened with the agents table ensured; the kivery is not created.
Result<sqlite::Connection> open_registry(const std::filesystem::path& kivery);

// Lookups fold every failure into nothing.
std::optional<std::string> lookup_agent_address(std::string_view perch_id,
                                                const std::filesystem::path& kivery);
std::optional<std::uint32_t> lookup_agent_pid(std::string_view perch_id,
                                              const std::filesystem::path& kivery);

Result<void> remove_agent(std::string_view perch_id, const std::filesystem::path& kivery);

// A registry row that reads whole: text id and address, and a 32-bit process ID.
struct AgentRow {
    std::string id;
    std::string address;
    std::uint32_t pid;

    bool operator==(const AgentRow&) const = default;
};

// The perch's row, when it reads whole: one open of the registry for a sender's address and
// process together.
std::optional<AgentRow> lookup_agent(std::string_view perch_id,
                                     const std::filesystem::path& kivery);

// The rows of the agents table on `db` that read whole; other rows are passed over, and a step that
// fails ends the list with what was read. Fails only when the table cannot be queried (`db` holds
// none, or is no database). The table is not created.
Result<std::vector<AgentRow>> read_agent_rows(sqlite::Connection& db);

// Answers true for an existing row that must stay (its listener still runs).
using KeepAgent = std::function<bool(const AgentRow& existing)>;

// Adds the perch's row, or replaces the row it has, in one write transaction: what a listener
// does when it starts. When `keep` answers true for the row already there, nothing is written
// and the answer is false; the transaction keeps two listeners that start at once from both
// believing they own the perch. A row that does not read whole names no running listener and
// is replaced without asking `keep`.
Result<bool> register_agent(std::string_view perch_id, std::string_view address, std::uint32_t pid,
                            std::string_view started, const std::filesystem::path& kivery,
                            const KeepAgent& keep = {});

// Deletes the perch's row only while it still records `pid`, so that a listener that stops
// never removes the row of a newer listener of the same perch. True when a row was deleted.
Result<bool> unregister_agent(std::string_view perch_id, std::uint32_t pid,
                              const std::filesystem::path& kivery);

// Deletes the rows whose process is not alive; rows that cannot be read are kept.
Result<void> prune_dead_agents(const std::filesystem::path& kivery);

} // namespace kiv
