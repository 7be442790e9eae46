#pragma once

#include "common/error.hpp"
#include "common/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// `<kivery>/.registry`, opened with the agents table ensured; the kivery is not created.
Result<sqlite::Connection> open_registry(const std::filesystem::path& kivery);

// Lookups fold every failure into nothing.
std::optional<std::string> lookup_agent_address(std::string_view perch_id,
                                                const std::filesystem::path& kivery);
std::optional<std::uint32_t> lookup_agent_pid(std::string_view perch_id,
                                              const std::filesystem::path& kivery);

Result<void> remove_agent(std::string_view perch_id, const std::filesystem::path& kivery);

// Deletes the rows whose process is not alive; rows that cannot be read are kept.
Result<void> prune_dead_agents(const std::filesystem::path& kivery);

} // namespace kiv
