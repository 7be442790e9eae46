#pragma once

#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

// The MCP server's protocol engine: JSON-RPC 2.0 requests in, one line each, replies out, the
// agent's four tools behind an interface. It knows nothing of perches or stores, so that it is
// tested and fuzzed alone and the session that runs the tools stays out of it.
namespace kiv::mcp {

// The protocol versions this server speaks. A client asking for one of them gets it back;
// any other request is answered with the latest, which the client may then refuse.
inline constexpr std::array<std::string_view, 4> k_protocol_versions = {"2024-11-05", "2025-03-26",
                                                                        "2025-06-18", "2025-11-25"};
inline constexpr std::string_view k_latest_protocol_version = "2025-11-25";

// `wait` without a timeout waits this long; a longer one is cut to the maximum, since clients
// give up on a tool call after about a minute.
inline constexpr std::chrono::seconds k_default_wait{30};
inline constexpr std::chrono::seconds k_max_wait{50};

// A line longer than this is refused unread. Arrays and objects nested deeper than
// k_max_depth are refused as a parse error: no request needs them, and a line of 16 MiB of
// "[" would otherwise build a gigabyte of nested arrays before it failed. (Numbers beyond a
// double's range are parse errors too: the JSON library refuses them.)
inline constexpr std::size_t k_max_line_bytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t k_max_depth = 64;

// JSON-RPC's error codes.
inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_internal_error = -32603;

// What a tool gives the model: a text, and whether the call failed. A failure is still a
// result, so that the model reads why and can correct itself.
struct ToolResult {
    std::string text;
    bool is_error = false;
    // The call ended at its cancel without doing anything: the client asked for no answer.
    bool cancelled = false;
};

// The agent's tools. The server calls them only with arguments that passed its checks; a call
// with bad arguments is answered by the server itself, as a failed result.
class Tools {
public:
    virtual ~Tools() = default;

    // Sends `body` from this perch to perch `to`.
    virtual ToolResult send(std::string_view to, std::string_view body) = 0;
    // The perches, as `kiv list` prints them.
    virtual ToolResult list(bool online_only) = 0;
    // Takes (or with `peek` shows) the waiting messages, at most `limit` of them (>= 1).
    virtual ToolResult inbox(std::optional<std::size_t> limit, bool peek) = 0;
    // Waits up to `timeout` (0 to k_max_wait) for at least one message, then takes them. Once
    // `cancel` is requested it ends as soon as it can, and cancelled unless it took something.
    virtual ToolResult wait(std::chrono::milliseconds timeout, std::stop_token cancel) = 0;
};

// Answers one request line at a time. It keeps no state between lines: every request is
// answered alike before and after `initialize`, and `initialize` may come again. So lines may
// be handled on several threads at once when the tools allow it.
class Server {
public:
    // `perch_id` is named to the model in the instructions.
    Server(Tools& tools, std::string perch_id);

    // The reply to one line (without its line feed): one line of compact JSON, valid UTF-8,
    // with every character below U+0020 escaped, so no line feed inside; nothing for a notification
    // or for a response (the server sends no requests, so no response can be meant for it).
    // Nothing either for a `wait` that ended at `cancel`. A tool that throws is answered with
    // an internal error that says what it threw.
    std::optional<std::string> handle_line(std::string_view line,
                                           std::stop_token cancel = {}) const;

    // How `serve` treats a line: answered in its turn; a `wait`, which the client's cancel can
    // end; or that cancel. `request` is the id of the wait, or the id the cancel names, as
    // compact JSON.
    struct Route {
        enum class Kind { Answer, Wait, Cancel };
        Kind kind = Kind::Answer;
        std::string request;
    };
    Route route(std::string_view line) const;

private:
    Tools& m_tools;
    std::string m_perch_id;
};

// The error reply, id null, for a line that was longer than k_max_line_bytes.
std::string line_too_long_reply(std::size_t max_line_bytes = k_max_line_bytes);

// Reads bytes into `buffer` and returns how many; 0 at the end of input.
using ReadBytes = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Splits a byte source into lines. A line ends at "\n" (a "\r" before it is dropped) or at
// the end of input; empty lines are skipped. A line longer than `max_line_bytes` is reported
// once, as soon as it is known to be too long, and the rest of it is skipped unread.
class LineReader {
public:
    struct Line {
        std::string text; // empty when too_long
        bool too_long = false;
    };

    explicit LineReader(ReadBytes read, std::size_t max_line_bytes = k_max_line_bytes);

    // The next line; nothing at the end of input; an error when reading failed.
    Result<std::optional<Line>> next();

    std::size_t max_line_bytes() const { return m_max_line_bytes; }

private:
    std::optional<Line> take_line();

    ReadBytes m_read;
    std::size_t m_max_line_bytes;
    std::string m_chunk;         // the read buffer
    std::size_t m_chunk_end = 0; // how much of it the last read filled
    std::size_t m_chunk_pos = 0; // the first byte of those not yet split
    std::string m_line;          // the line so far
    bool m_skipping = false;     // inside a line already reported too long
    bool m_ended = false;
};

// Standard input as a byte source, returning as soon as a line feed has been read, so that a
// request is answered without waiting for more input. On Windows put standard input in binary
// mode first (os::use_binary_stdio).
Result<std::size_t> read_stdin(std::span<char> buffer);

// Writes `line` and a line feed to standard output and flushes it. On Windows put standard
// output in binary mode first, or the line feed becomes "\r\n".
Result<void> write_stdout_line(std::string_view line);

// Answers every line of `lines` through `write_line` until the end of input, one at a time and
// in order. Reading goes on while a line is answered, so that the client's cancel of a running
// `wait` is seen: the wait ends without an answer, as does a queued one that the cancel names.
// Fails when a read or a write fails; the waits are cancelled then.
Result<void> serve(const Server& server, LineReader& lines,
                   const std::function<Result<void>(std::string_view line)>& write_line);

} // namespace kiv::mcp
