#pragma once

#include <optional>
#include <string>

namespace kiv::test {

// The folder of the official MCP SDK as scripts/mcp-sdk installed it, or nothing, with the
// reason in `why_not`, when it is not installed or the test runs on Windows (the SDK client runs
// on the host's node, which a Windows test cannot start).
std::optional<std::string> installed_mcp_sdk(std::string& why_not);

// The same for the SDK's second major version (@modelcontextprotocol/client), whose client
// speaks both protocol eras: the folder `scripts/mcp-sdk --v2` installed.
std::optional<std::string> installed_mcp_sdk2(std::string& why_not);

} // namespace kiv::test
