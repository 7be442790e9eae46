// The methods an MCP server answers, as one table, in both eras of the protocol: the legacy one,
// where an `initialize` handshake names the version, and the modern one, where every request
// names its version and the client's capabilities in its `_meta` and is answered on its own.
// Which tools, and the words that describe them, are the front's data.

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

// The modern versions this server speaks: a request naming one in its `_meta` is answered by
// that revision's rules.
inline constexpr std::array<std::string_view, 1> k_modern_protocol_versions = {"2026-07-28"};

// The `_meta` members of a modern request, and of a modern result.
inline constexpr std::string_view k_meta_protocol_version =
    "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view k_meta_client_capabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view k_meta_server_info = "io.modelcontextprotocol/serverInfo";

// Every version this server speaks, modern first, then the legacy ones newest first: what
// server/discover offers and what an unsupported version is told.
Reply supported_versions();

// What the server tells about itself: in the handshake's result, and in server/discover's.
struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;
    // Added to the capabilities `initialize` names; "tools" is always there.
    Reply capabilities = Reply::object();
    // Added to the capabilities server/discover names; "tools" is always there. Kept apart from
    // the handshake's: a capability for notifications the server pushes has no place in the
    // modern era, where the server speaks only when asked.
    Reply modern_capabilities = Reply::object();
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

// The rules a request is answered by.
enum class Era : std::uint8_t {
    Legacy, // its `_meta` names no version, or a legacy one: as the handshake's versions have it
    Modern, // its `_meta` names a modern version: `resultType`, cache hints, the server's identity
};

// Answers requests. It keeps no state between them: every request is answered alike before and
// after `initialize`, which may come again, and by the era its own `_meta` names, so it answers
// on several threads at once (the tools must allow that).
class Server {
public:
    Server(ServerInfo info, std::vector<Tool> tools);

    // Where `request` (a Message::Kind::Request) runs.
    Lane lane(const Message& request) const;

    // The answer to `request`. A tool that throws is answered with an internal error that says
    // what it threw.
    Answer answer(const Message& request, std::stop_token cancel = {}) const;

    // A tool call refused before it ran, as a failed result that says `why`, in the shape of
    // the request's era.
    std::string refusal(const Message& request, std::string_view why) const;

    // One line parsed and answered, for tests and fuzzing: nothing for a notification, a
    // response or white space.
    Answer handle_line(std::string_view line, std::stop_token cancel = {}) const;

    const ServerInfo& info() const { return m_info; }
    const std::vector<Tool>& tools() const { return m_tools; }

private:
    using Handler = Answer (Server::*)(const Message&, Era, const std::stop_token&) const;
    using LaneOf = Lane (Server::*)(const Message&) const;
    // The eras a method is answered in.
    enum class Eras : std::uint8_t {
        Handshake, // `initialize`: it selects the legacy era, whatever its `_meta` says
        Legacy,    // gone from the modern era: a modern request for it is an unknown method
        Modern,    // only in the modern era: a request must name a modern version
        Both,
    };
    // One method of the protocol, and the eras it is answered in.
    struct Method {
        Handler answer;
        LaneOf lane;
        Eras eras;
    };
    // The era a request is answered in, or the error line that refuses it.
    struct Served {
        Era era = Era::Legacy;
        std::optional<std::string> refusal;
    };
    // Whether a modern result may be reused, and by whom: the cache hints the modern era asks
    // of list results.
    enum class Cache : std::uint8_t { None, Private, Public };

    Lane inline_lane(const Message& /*request*/) const { return Lane::Inline; }
    Lane tool_lane(const Message& request) const;

    Served served(const Message& request, const Method& method) const;
    // A result line in `era`'s shape.
    std::string result(const Message& request, Era era, Reply body, Cache cache) const;

    Answer initialize(const Message& request, Era era, const std::stop_token& cancel) const;
    Answer ping(const Message& request, Era era, const std::stop_token& cancel) const;
    Answer discover(const Message& request, Era era, const std::stop_token& cancel) const;
    Answer list_tools(const Message& request, Era era, const std::stop_token& cancel) const;
    Answer call_tool(const Message& request, Era era, const std::stop_token& cancel) const;

    // The tool a tools/call names, or why it names none.
    const Tool* named_tool(const Message& request, std::string* why = nullptr) const;

    ServerInfo m_info;
    std::vector<Tool> m_tools;
    std::map<std::string, Method, std::less<>> m_methods;
};

} // namespace kiv::mcp
