// Editing Codex's config.toml: kiv's MCP server is its own table, [mcp_servers.kiv], put in
// or taken out as text, so that everything else of the user's, comments and layout included,
// stays byte for byte. A TOML parser checks the file before and the result after.

#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kiv::setup {

// `text` with the table [mcp_servers.kiv] (and its subtables) replaced where it stands, or
// added at the end, as `command` and `args`. Fails, naming `file`, for text that is not valid
// TOML and for a server `kiv` defined otherwise than as its own table.
Result<std::string> put_toml_mcp_server(std::string_view text, std::string_view file,
                                        std::string_view command,
                                        const std::vector<std::string>& args);

// `text` without the table [mcp_servers.kiv] and its subtables.
Result<std::string> remove_toml_mcp_server(std::string_view text, std::string_view file);

} // namespace kiv::setup
