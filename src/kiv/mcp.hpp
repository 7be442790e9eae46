// `kiv mcp ID`: the agent of a perch as an MCP server over standard input and output.

#pragma once

#include <string_view>

namespace kiv {

// Serves the MCP protocol on standard input and output, one JSON-RPC message per line, while
// being the agent of perch `id` exactly as `kiv listen` is; messages that arrive are stored in
// the perch's spool, and the tools read them from there. Runs until standard input ends, a stop
// request or the console closes. Answers the process's exit status; an error is printed.
int mcp_command(std::string_view id);

} // namespace kiv
