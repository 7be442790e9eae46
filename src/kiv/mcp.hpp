// `kiv mcp ID`: the agent of a perch as an MCP server over standard input and output.

#pragma once

#include "mcp/server.hpp"
#include "mcp/tools.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string_view>

namespace kiv {

// `wait` without a timeout waits this long; a longer one is cut to the maximum, since clients
// give up on a tool call after about a minute.
inline constexpr std::chrono::seconds k_default_wait{30};
inline constexpr std::chrono::seconds k_max_wait{50};

// The work of a perch's four tools, called with arguments the server has checked, maybe on
// several threads at once. A result that carries messages taken from the spool settles them:
// they go back unless its reply was written whole.
class PerchTools {
public:
    PerchTools() = default;
    PerchTools(const PerchTools&) = delete;
    PerchTools& operator=(const PerchTools&) = delete;
    virtual ~PerchTools() = default;

    // Sends `body` from this perch to perch `to`.
    virtual mcp::ToolResult send(std::string_view to, std::string_view body) = 0;
    // The perches, as `kiv list` prints them.
    virtual mcp::ToolResult list(bool online_only) = 0;
    // Takes (or with `peek` shows) the waiting messages, at most `limit` of them (>= 1). Once
    // `cancel` is requested it ends as soon as it can, and what it took waits again.
    virtual mcp::ToolResult inbox(std::optional<std::size_t> limit, bool peek,
                                  std::stop_token cancel) = 0;
    // Waits up to `timeout` (0 to k_max_wait) for at least one message, then takes them. Once
    // `cancel` is requested it ends as soon as it can, with nothing taken.
    virtual mcp::ToolResult wait(std::chrono::milliseconds timeout, std::stop_token cancel) = 0;
};

// The notification that pushes a message to a client that loaded the server as a channel, and
// the capability that tells the client to listen for it.
inline constexpr std::string_view k_channel_method = "notifications/claude/channel";
inline constexpr std::string_view k_channel_capability = "claude/channel";

// The MCP server of perch `perch_id`: the handshake's words and the four tools' descriptions and
// schemas, run on `tools`, which must outlive it. With `channel` the handshake also declares
// the channel capability, and the instructions say how pushed messages look and are answered.
mcp::Server perch_mcp_server(std::string_view perch_id, PerchTools& tools, bool channel = false);

// Serves the MCP protocol on standard input and output, one JSON-RPC message per line, while
// being the agent of perch `id` exactly as `kiv listen` is; messages that arrive are stored in
// the perch's spool, and the tools read them from there. With `channel`, once the client has
// said `notifications/initialized`, every message in the spool is also pushed to it as a
// channel notification, oldest first, and counts as taken once its line is written whole.
// Runs until standard input ends, a stop request or the console closes. Answers the process's
// exit status; an error is printed.
int mcp_command(std::string_view id, bool channel = false);

} // namespace kiv
