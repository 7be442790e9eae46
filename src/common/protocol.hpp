// Sending one message: the delivery decision (listener or spool) and the wire format it speaks.

#pragma once

#include "base/error.hpp"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// -------------------------------------------------------------------------------------------------
// Delivery: the perch's registered listener over TCP, else the perch's spool.

// Hands one message to the perch's registered listener, or queues it in the perch's spool.
// Fails for an invalid perch ID, and when the message could neither be written to a listener
// nor queued.
Result<void> deliver_message(std::string_view perch_id, std::string_view sender,
                             std::string_view body);

// -------------------------------------------------------------------------------------------------
// The wire: a numeric socket address, a connection with a time limit, and one frame per
// connection (a 4-byte big-endian length, then the payload), after which the sender waits for
// the listener to end the connection. The encoder and the decoder that undoes it sit together.

// The size of a frame's length prefix.
inline constexpr std::size_t k_length_prefix_size = 4;

// The largest payload a listener takes unless told otherwise.
inline constexpr std::uint32_t k_default_max_frame_bytes = 16 * 1024 * 1024;

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". No name is ever looked up.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Opens a connection to `endpoint`, giving up after `limit`.
Result<asio::ip::tcp::socket> connect_with_timeout(asio::io_context& io,
                                                   const asio::ip::tcp::endpoint& endpoint,
                                                   std::chrono::milliseconds limit);

// True when something accepts a TCP connection at the numeric `address` within `limit`; the
// connection is closed at once. An address that does not parse answers false.
bool accepts_connection(std::string_view address, std::chrono::milliseconds limit);

// The payload of one frame: "__REPLY_TO__:" sender "\n" body "\n", or body "\n" for an
// empty sender.
std::string frame_message(std::string_view sender, std::string_view body);

// The 4-byte big-endian length prefix for a payload of `payload_size` bytes, or nothing when
// that many bytes cannot be described by it.
std::optional<std::array<unsigned char, k_length_prefix_size>>
length_prefix(std::uint64_t payload_size);

// The payload length a prefix announces. `prefix` must be exactly k_length_prefix_size bytes,
// as received (big-endian).
std::uint32_t decode_length_prefix(std::string_view prefix);

// The sender and body of one frame's payload.
struct FramePayload {
    std::string_view sender; // "" when the payload has no reply line
    std::string_view body;   // without the payload's final line feed
};

// Splits a payload as frame_message builds it: an optional "__REPLY_TO__:" line (the sender
// runs to the first line feed), then the body and one final line feed. Nothing for a payload
// without its final line feed, which no sender builds. A reply line with nothing after it is
// read as a body without a sender, since that is what built it. Not every decoded payload is
// what frame_message would build from its parts: a reply line with an empty sender decodes as
// no sender, and frame_message writes no reply line for that.
std::optional<FramePayload> split_payload(std::string_view payload);

// Writes the 4-byte big-endian length prefix and the payload; the first I/O error is returned.
// A payload too long for the prefix is refused before anything is written. The write runs on
// `io`, which `stream` belongs to; one that takes no byte for `stall_limit` has failed.
Result<void> write_message(asio::io_context& io, asio::ip::tcp::socket& stream,
                           std::string_view sender, std::string_view body,
                           std::chrono::milliseconds stall_limit);

// How the listener ended a connection after the whole frame was written to it.
enum class ListenerEnd {
    Closed,    // end of stream: it read the frame and closed
    Reset,     // a reset or another error: its side went away with the frame unread
    StillOpen, // nothing within the limit: it keeps its end open
};

// Shuts down sending on `stream`, then waits up to `limit` for the listener to end the
// connection. Whatever the listener sends back is read and ignored.
ListenerEnd await_listener_end(asio::io_context& io, asio::ip::tcp::socket& stream,
                               std::chrono::milliseconds limit);

} // namespace kiv
