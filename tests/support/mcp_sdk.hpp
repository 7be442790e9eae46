#pragma once

#include <optional>
#include <string>

namespace kiv::test {

// The folder of the official MCP SDK as scripts/mcp-sdk installed it, or nothing, with the
// reason in `why_not`, when it is not installed.
std::optional<std::string> installed_mcp_sdk(std::string& why_not);

} // namespace kiv::test
