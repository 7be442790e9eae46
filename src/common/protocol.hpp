// Sending one message: the delivery decision (listener or spool) and the wire format it speaks.

#pragma once

#include "base/error.hpp"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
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
// the listener to end the connection.

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". No name is ever looked up.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Opens a connection to `endpoint`, giving up after `limit`.
Result<asio::ip::tcp::socket> connect_with_timeout(asio::io_context& io,
                                                   const asio::ip::tcp::endpoint& endpoint,
                                                   std::chrono::milliseconds limit);

// The payload of one frame: "__REPLY_TO__:" sender "\n" body "\n", or body "\n" for an
// empty sender.
std::string frame_message(std::string_view sender, std::string_view body);

// The 4-byte big-endian length prefix for a payload of `payload_size` bytes, or nothing when
// that many bytes cannot be described by it.
std::optional<std::array<unsigned char, 4>> length_prefix(std::uint64_t payload_size);

// Writes the 4-byte big-endian length prefix and the payload; the first I/O error is returned.
// A payload too long for the prefix is refused before anything is written. The write runs on
// `io`, which `stream` belongs to; one that takes no byte for `stall_limit` has failed.
Result<void> write_message(asio::io_context& io, asio::ip::tcp::socket& stream,
                           std::string_view sender, std::string_view body,
                           std::chrono::milliseconds stall_limit);

// How the listener ended a connection after the whole frame was written to it.
enum class ListenerEnd {
    closed,     // end of stream: it read the frame and closed
    reset,      // a reset or another error: its side went away with the frame unread
    still_open, // nothing within the limit: it keeps its end open
};

// Shuts down sending on `stream`, then waits up to `limit` for the listener to end the
// connection. Whatever the listener sends back is read and ignored.
ListenerEnd await_listener_end(asio::io_context& io, asio::ip::tcp::socket& stream,
                               std::chrono::milliseconds limit);

} // namespace kiv
