// JSON-RPC 2.0 over lines: a line read once into the message it holds, and the lines that answer.

#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::mcp {

using Json = nlohmann::json;
// What the server writes keeps its members in the order they were set, as a reader expects.
using Reply = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused as a parse error: no message needs
// them, and a line of 16 MiB of "[" would otherwise build a gigabyte of nested arrays before it
// failed. (Numbers beyond a double's range are parse errors too: the JSON library refuses them.)
inline constexpr std::size_t k_max_depth = 64;

// JSON-RPC's error codes.
inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_internal_error = -32603;
// MCP's own code, from the range it reserves: the protocol version a request names is not one
// this server speaks.
inline constexpr int k_unsupported_protocol_version = -32022;

// One line, parsed and checked as JSON-RPC 2.0 (the version, a string method, params an object
// or an array or absent, an id a string or an integer).
struct Message {
    enum class Kind : std::uint8_t {
        Request,      // answer it
        Notification, // no id: never answered
        Refused,      // not a message: `refusal` is the error line to answer it with
        Nothing,      // a response (this server sends no requests), or only white space
    };
    Kind kind = Kind::Nothing;
    Reply id;           // a request's id
    std::string id_key; // the id as compact JSON, which tells "1" from 1
    std::string method;
    Json params; // an object or an array; null when absent
    std::string refusal;
};

// Reads one line (without its line feed) into the message it holds. A NUL byte anywhere in it
// makes it no JSON at all.
Message parse_message(std::string_view line);

// An id as a reply gives it back, when JSON-RPC allows it here: a string or an integer,
// signed or unsigned, kept exact (2^64-1 and -2^63 come back unchanged).
std::optional<Reply> usable_id(const Json& id);

// A usable id as compact JSON, which tells "1" from 1: what a cancel names is compared by it.
std::string id_key(const Reply& id);

// The lines the server writes, without their line feed: compact JSON, valid UTF-8 (a text that
// is not, such as a message body as its sender wrote it, has U+FFFD in its place), every
// character below U+0020 escaped, so no line feed inside.
std::string result_line(const Reply& id, Reply result);
std::string error_line(const Reply& id, int code, std::string_view message);
std::string error_line(const Reply& id, int code, std::string_view message, Reply data);
std::string notification_line(std::string_view method, Reply params);

// The member `name` of an object, or nullptr when it is missing or null: an optional argument
// sent as null is taken as not sent, as several clients fill in every property they know.
const Json* optional_member(const Json& object, std::string_view name);

} // namespace kiv::mcp
