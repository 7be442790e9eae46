// The methods an MCP server answers, as one table: the handshake, ping, the tool list and the
// tool calls. Which tools, and the words that describe them, are the front's data.

#pragma once

#include "mcp/json_rpc.hpp"
#include "mcp/tools.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mcp {

// The protocol versions this server speaks through `initialize`. A client asking for one of
// them gets it back; any other request is answered with the latest, which the client may then
// refuse.
inline constexpr std::array<std::string_view, 4> k_protocol_versions = {"2024-11-05", "2025-03-26",
                                                                        "2025-06-18", "2025-11-25"};
inline constexpr std::string_view k_latest_protocol_version = "2025-11-25";

// What the handshake tells about the server.
struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;
    // Added to the capabilities the handshake names; "tools" is always there.
    Reply capabilities = Reply::object();
};

// Where a request runs.
enum class Lane : std::uint8_t {
    Inline, // at once, on the thread that read it: it only looks at what the server knows
    Queue,  // in turn with the other queued calls, on the server's worker thread
    Beside, // on a thread of its own beside everything else: a long-running tool
};

// The answer to one request: its reply line, or nothing (a call cancelled before it did
// anything), and the result's settle (see ToolResult), which whoever takes the answer must call
// exactly once.
struct Answer {
    std::optional<std::string> line;
    Settle settle{};
};

// Answers requests. It keeps no state between them: every request is answered alike before and
// after `initialize`, which may come again, so it answers on several threads at once (the tools
// must allow that).
class Server {
public:
    Server(ServerInfo info, std::vector<Tool> tools);

    // Where `request` (a Message::Kind::Request) runs.
    Lane lane(const Message& request) const;

    // The answer to `request`. A tool that throws is answered with an internal error that says
    // what it threw.
    Answer answer(const Message& request, std::stop_token cancel = {}) const;

    // A tool call refused before it ran, as a failed result that says `why`.
    std::string refusal(const Message& request, std::string_view why) const;

    // One line parsed and answered, for tests and fuzzing: nothing for a notification, a
    // response or white space.
    Answer handle_line(std::string_view line, std::stop_token cancel = {}) const;

    const ServerInfo& info() const { return m_info; }
    const std::vector<Tool>& tools() const { return m_tools; }

private:
    using Handler = Answer (Server::*)(const Message&, const std::stop_token&) const;
    using LaneOf = Lane (Server::*)(const Message&) const;
    // One method of the protocol. Another revision of it adds its own methods here.
    struct Method {
        Handler answer;
        LaneOf lane;
    };

    Lane inline_lane(const Message& /*request*/) const { return Lane::Inline; }
    Lane tool_lane(const Message& request) const;

    Answer initialize(const Message& request, const std::stop_token& cancel) const;
    Answer ping(const Message& request, const std::stop_token& cancel) const;
    Answer list_tools(const Message& request, const std::stop_token& cancel) const;
    Answer call_tool(const Message& request, const std::stop_token& cancel) const;

    // The tool a tools/call names, or why it names none.
    const Tool* named_tool(const Message& request, std::string* why = nullptr) const;

    ServerInfo m_info;
    std::vector<Tool> m_tools;
    std::map<std::string, Method, std::less<>> m_methods;
};

} // namespace kiv::mcp
