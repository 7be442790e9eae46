// Sending one message: the delivery decision (listener or spool) and the wire format it speaks.

#pragma once

#include "base/error.hpp"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
// The acknowledgement: a listener that says so in its perch's info.json answers every frame it
// has taken (put out whole, or stored in the perch's spool) with one byte, then closes. To its
// sender, a frame without that answer was not taken.

// The listener's answer to a frame it has taken.
inline constexpr char k_ack = '\x06';

// The member that an acknowledging listener adds to its perch's info.json, and its value.
// Readers of the record skip members they do not know.
inline constexpr std::string_view k_ack_member = "wire";
inline constexpr std::string_view k_ack_value = "ack";

// How long a sender waits for the answer to a whole frame. Our listener answers once the line
// is out or, when its output does not take it within its settle limit (1 s), once the spool
// has stored it, which may wait out the spool's busy timeout (5 s): 6 s at worst on an idle
// machine; the rest is room for a loaded one.
inline constexpr std::chrono::milliseconds k_answer_limit{10000};

// The member by which a listener says that it takes frames that carry their message's id
// (see write_message), and its value. Only a listener that says so is sent one: a listener
// that does not gets the frame alone.
inline constexpr std::string_view k_ids_member = "ids";
inline constexpr std::string_view k_ids_value = "frame";

// `info_text` (an info.json record, one JSON object) with the acknowledgement member and the
// ids member added.
std::string with_ack_member(std::string_view info_text);

// What the perch's info.json says of its listener's wire: the pid of the process that answers
// frames, and whether it takes message ids; nothing when the record carries no
// acknowledgement member, or cannot be read.
struct ListenerWire {
    std::uint32_t pid = 0;
    bool ids = false;
};
std::optional<ListenerWire> listener_wire(const std::filesystem::path& perch_dir);

// -------------------------------------------------------------------------------------------------
// The wire: a numeric socket address, a connection with a time limit, and one frame per
// connection (a 4-byte big-endian length, then the payload), after which the sender waits for
// the listener's answer or its end of the connection. The encoder and the decoder that undoes
// it sit together.

// The size of a frame's length prefix.
inline constexpr std::size_t k_length_prefix_size = 4;

// A frame for a listener that takes ids opens with a head: these four bytes (a length no frame
// of the plain form announces in practice, and above any listener's limit), one byte N (1 to
// k_message_id_max_size), the N bytes of the message's id, then the plain frame.
inline constexpr std::string_view k_id_head_marker = "\xFF\xFF\xFF\xFF";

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

// The head that carries `msg_id` (a valid message id) before a plain frame.
std::string id_head(std::string_view msg_id);

// The message id at the start of `data`, as id_head writes it: the id and the size of the head
// once all of it has arrived; nothing yet while it is incomplete; an error for a head that is
// not well formed. `data` must start with k_id_head_marker.
struct IdHead {
    std::string_view msg_id;
    std::size_t size = 0;
};
Result<std::optional<IdHead>> read_id_head(std::string_view data);

// Writes the 4-byte big-endian length prefix and the payload, after the head of `msg_id` when
// one is given; the first I/O error is returned. A payload too long for the prefix is refused
// before anything is written. The write runs on `io`, which `stream` belongs to; one that takes
// no byte for `stall_limit` has failed.
Result<void> write_message(asio::io_context& io, asio::ip::tcp::socket& stream,
                           std::string_view sender, std::string_view body,
                           std::chrono::milliseconds stall_limit, std::string_view msg_id = {});

// How the listener ended a connection after the whole frame was written to it.
enum class ListenerEnd {
    Closed,    // end of stream: it read the frame and closed
    Reset,     // a reset or another error: its side went away with the frame unread
    StillOpen, // nothing within the limit: it keeps its end open
};

// Shuts down sending on `stream`, then waits up to `limit` for the listener to end the
// connection. Whatever the listener sends back is read and ignored. For a listener that does
// not acknowledge.
ListenerEnd await_listener_end(asio::io_context& io, asio::ip::tcp::socket& stream,
                               std::chrono::milliseconds limit);

// Waits up to `limit` for an acknowledging listener's answer to the frame written on `stream`;
// true when it is k_ack. Sending is not shut down: the listener takes an end of stream for a
// sender that gave up. Any other ending (a close, a reset, another byte, silence) means the
// frame was not taken; the connection is then reset, so that a listener still holding the
// frame learns at once that its sender has given up.
bool await_ack(asio::io_context& io, asio::ip::tcp::socket& stream,
               std::chrono::milliseconds limit);

} // namespace kiv
