#include "common/protocol.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/listener_owner.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cassert>
#include <charconv>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

namespace kiv {

// -------------------------------------------------------------------------------------------------
// Delivery: the perch's registered listener over TCP, else the perch's spool.

namespace {

constexpr auto k_connect_limit = std::chrono::milliseconds(2000);
// A listener that takes no byte of the frame for this long is stuck: the write has failed.
constexpr auto k_write_stall_limit = std::chrono::milliseconds(5000);

// Defined below, in the order a send reaches them.
bool try_listener(std::string_view perch_id, std::string_view sender, std::string_view body,
                  std::string_view msg_id, const std::filesystem::path& kivery);
std::uint64_t payload_size(std::string_view sender, std::string_view body);

} // namespace

Result<void> deliver_message(std::string_view perch_id, std::string_view sender,
                             std::string_view body) {
    // A guard: the commands have applied the rule already.
    if (!is_valid_perch_id(perch_id)) {
        return invalid_perch_id(perch_id);
    }
    const auto kivery = kivery_dir();
    // Every copy of the message carries this id, so that the perch hands it over once even when
    // the listener took a frame its sender stores as well.
    const std::string msg_id = new_message_id();
    if (try_listener(perch_id, sender, body, msg_id, kivery)) {
        return {};
    }
    // Neither way took the message: the caller must hear of it rather than lose it unseen.
    auto queued = store_message(perch_id, {sender, body, msg_id}, kivery);
    if (!queued) {
        return make_error("message neither delivered nor queued: " + queued.error().message);
    }
    return {};
}

namespace {

// Whether the registered agent still holds the address it registered, before anything is sent
// there: its process lives, and the socket listening there is its own (POSIX: this user's;
// Windows: the registered process's) where the system names the owner. A row that fails is
// stale and goes; a listener that cannot be judged gets nothing, and the row stays.
bool listener_is_registered(std::string_view perch_id, std::uint32_t pid,
                            const asio::ip::tcp::endpoint& endpoint,
                            const std::filesystem::path& kivery) {
    if (!is_process_alive(pid)) {
        // Only this row: a newer listener may have registered meanwhile.
        (void)unregister_agent(perch_id, pid, kivery);
        return false;
    }
    switch (os::find_listener_holder(endpoint, pid).holder) {
    case os::ListenerHolder::Registered:
    case os::ListenerHolder::NoneNamed:  // no one can be told apart, as for the peer check
    case os::ListenerHolder::NoListener: // the connect finds out
        return true;
    case os::ListenerHolder::Other:
        // Another program took the port of an agent that is gone, or never had it.
        (void)unregister_agent(perch_id, pid, kivery);
        return false;
    case os::ListenerHolder::Unreadable:
        return false;
    }
    return false;
}

// Tries the perch's registered listener; true when it took the whole frame: it acknowledged
// it, or (a listener that does not acknowledge) read it and closed, or kept the connection open
// past the limit with the whole frame written.
bool try_listener(std::string_view perch_id, std::string_view sender, std::string_view body,
                  std::string_view msg_id, const std::filesystem::path& kivery) {
    // A row without a process that can be tested names nobody who vouches for whoever listens
    // at its address.
    const auto agent = lookup_agent(perch_id, kivery);
    if (!agent) {
        return false;
    }
    const auto endpoint = parse_socket_address(agent->address);
    // A payload the prefix cannot describe would arrive cut; the spool takes it whole.
    if (!endpoint || !length_prefix(payload_size(sender, body))) {
        return false;
    }
    const std::uint32_t pid = agent->pid;
    if (!listener_is_registered(perch_id, pid, *endpoint, kivery)) {
        return false;
    }
    // Only the registered process answers: a record left by another agent of the perch says
    // nothing about this one.
    const auto wire = listener_wire(kivery / os::path_from_utf8(perch_id));
    const bool acknowledges = wire && wire->pid == pid;
    try {
        asio::io_context io;
        auto stream = connect_with_timeout(io, *endpoint, k_connect_limit);
        if (!stream) {
            if (!is_process_alive(pid)) {
                // Stale: nobody listens and its owner is gone. The message is queued anyway.
                (void)unregister_agent(perch_id, pid, kivery);
            }
            return false;
        }
        std::error_code ignored;
        if (!write_message(io, *stream, sender, body, k_write_stall_limit,
                           acknowledges && wire->ids ? msg_id : std::string_view())) {
            // The kernel did not take the whole frame, so the listener can never hold all of
            // it, and the length prefix tells it so: the spool takes the message.
            stream->close(ignored);
            return false;
        }
        if (acknowledges) {
            // A frame in the kernel's hands is not yet the listener's: only its answer says
            // that the line is out or the spool holds it.
            return await_ack(io, *stream, k_answer_limit);
        }
        // A listener that does not acknowledge: its end of the connection is all it tells.
        // End of stream means it read the frame; a reset means it never did (one that closed
        // its listening socket before accepting, say), and the spool takes the message. One
        // that keeps the connection open costs the sender up to the limit, and counts as
        // delivered.
        const ListenerEnd end = await_listener_end(io, *stream, k_answer_limit);
        stream->close(ignored);
        return end != ListenerEnd::Reset;
    } catch (const std::system_error&) {
        // The socket layer could not be set up: the spool still takes the message.
        return false;
    }
}

} // namespace

// -------------------------------------------------------------------------------------------------
// The wire: a numeric socket address, a connection with a time limit, and one frame per
// connection (a 4-byte big-endian length, then the payload), after which the sender waits for
// the listener to end the connection.

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_reply_to = "__REPLY_TO__:";
// The most one write step hands over. A Windows overlapped send reports only once all its
// bytes are taken, so a step of a whole large frame would hide the progress the stall limit
// looks for.
constexpr std::size_t k_write_step = 64 * 1024;
// How long a cancelled socket operation may take to report its end.
constexpr auto k_cancel_limit = std::chrono::milliseconds(1000);

// A decimal number of at most `max`, made of digits only.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Dotted decimal, exactly four parts of 0..255 without leading zeros: the one spelling every
// platform reads alike (inet_pton differs on octal and short forms).
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto dot = text.find('.');
        const bool last = i + 1 == bytes.size();
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto part = text.substr(0, dot);
        const auto value = parse_decimal<unsigned>(part, 255);
        if (!value || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return std::nullopt;
        }
        bytes[i] = static_cast<unsigned char>(*value);
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
    // A zone would name a network interface, which is a lookup. Only hex digits, colons and
    // dots get to the system's parser, whose leniency differs: Windows also takes "[::1]".
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.") != text.npos) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address_v6(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    return address;
}

} // namespace

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto port_number = parse_decimal<unsigned>(port, 65535);
    if (!port_number) {
        return std::nullopt;
    }
    const auto port_value = static_cast<unsigned short>(*port_number);
    if (text.starts_with('[')) {
        const auto v6 = parse_ipv6(host);
        return v6 ? std::optional(asio::ip::tcp::endpoint(*v6, port_value)) : std::nullopt;
    }
    const auto v4 = parse_ipv4(host);
    return v4 ? std::optional(asio::ip::tcp::endpoint(*v4, port_value)) : std::nullopt;
}

Result<asio::ip::tcp::socket> connect_with_timeout(asio::io_context& io,
                                                   const asio::ip::tcp::endpoint& endpoint,
                                                   std::chrono::milliseconds limit) {
    asio::ip::tcp::socket stream(io);
    // Shared with the handler, which may run after this call when the attempt times out.
    auto outcome = std::make_shared<std::optional<std::error_code>>();
    stream.async_connect(endpoint, [outcome](const std::error_code& ec) { *outcome = ec; });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!*outcome && io.run_one_until(deadline) > 0) {
    }
    if (!*outcome) {
        // Out of time: closing abandons the attempt.
        std::error_code ignored;
        stream.close(ignored);
        return make_error("connect to " + endpoint.address().to_string() + " port " +
                          std::to_string(endpoint.port()) + ": no answer within " +
                          std::to_string(limit.count()) + " ms");
    }
    if (const auto ec = **outcome) {
        return make_error("connect to " + endpoint.address().to_string() + " port " +
                          std::to_string(endpoint.port()) + ": " + ec.message());
    }
    return stream;
}

bool accepts_connection(std::string_view address, std::chrono::milliseconds limit) {
    const auto endpoint = parse_socket_address(address);
    if (!endpoint) {
        return false;
    }
    try {
        asio::io_context io;
        auto stream = connect_with_timeout(io, *endpoint, limit);
        if (!stream) {
            return false;
        }
        std::error_code ignored;
        stream->close(ignored);
        return true;
    } catch (const std::system_error&) {
        // The socket layer could not be set up: nothing can be reached.
        return false;
    }
}

namespace {

// The size of frame_message(`sender`, `body`), without building it.
std::uint64_t payload_size(std::string_view sender, std::string_view body) {
    const std::uint64_t body_part = std::uint64_t{body.size()} + 1;
    return sender.empty() ? body_part : k_reply_to.size() + sender.size() + 1 + body_part;
}

} // namespace

std::string frame_message(std::string_view sender, std::string_view body) {
    std::string payload;
    payload.reserve(static_cast<std::size_t>(payload_size(sender, body)));
    if (!sender.empty()) {
        payload.append(k_reply_to).append(sender).push_back('\n');
    }
    payload.append(body).push_back('\n');
    return payload;
}

std::string with_ack_member(std::string_view info_text) {
    std::string text(info_text);
    const auto close = text.rfind('}');
    if (close == std::string::npos) {
        return text;
    }
    std::string member = ",\"";
    member.append(k_ack_member).append("\":\"").append(k_ack_value).append("\",\"");
    member.append(k_ids_member).append("\":\"").append(k_ids_value).append("\"");
    text.insert(close, member);
    return text;
}

std::optional<ListenerWire> listener_wire(const std::filesystem::path& perch_dir) {
    const auto text = read_file(perch_dir / k_info_file);
    if (!text) {
        return std::nullopt;
    }
    // The strict reader vouches for the record; the member is looked up beside it.
    const auto info = parse_info(*text);
    const auto pid = pid_of(info);
    if (!pid) {
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    const auto says = [&json](std::string_view name, std::string_view value) {
        const auto member = json.find(name);
        return member != json.end() && member->is_string() &&
               member->get_ref<const std::string&>() == value;
    };
    if (!says(k_ack_member, k_ack_value)) {
        return std::nullopt;
    }
    return ListenerWire{*pid, says(k_ids_member, k_ids_value)};
}

std::string id_head(std::string_view msg_id) {
    std::string head(k_id_head_marker);
    head.push_back(static_cast<char>(msg_id.size()));
    head.append(msg_id);
    return head;
}

Result<std::optional<IdHead>> read_id_head(std::string_view data) {
    const std::size_t marker = k_id_head_marker.size();
    if (data.size() <= marker) {
        return std::optional<IdHead>{};
    }
    const auto size = static_cast<unsigned char>(data[marker]);
    if (size == 0 || size > k_message_id_max_size) {
        return make_error("a message id of " + std::to_string(size) + " bytes");
    }
    if (data.size() < marker + 1 + size) {
        return std::optional<IdHead>{};
    }
    const std::string_view msg_id = data.substr(marker + 1, size);
    if (!is_message_id(msg_id)) {
        return make_error("a message id that is not one");
    }
    return std::optional<IdHead>{IdHead{msg_id, marker + 1 + size}};
}

std::optional<std::array<unsigned char, k_length_prefix_size>>
length_prefix(std::uint64_t payload_size) {
    if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return std::array<unsigned char, k_length_prefix_size>{
        static_cast<unsigned char>(payload_size >> 24),
        static_cast<unsigned char>(payload_size >> 16),
        static_cast<unsigned char>(payload_size >> 8), static_cast<unsigned char>(payload_size)};
}

std::uint32_t decode_length_prefix(std::string_view prefix) {
    assert(prefix.size() == k_length_prefix_size);
    std::uint32_t length = 0;
    // Bounded by the prefix's own size too, so that a shorter one is never read past.
    for (const char byte : prefix.substr(0, k_length_prefix_size)) {
        length = (length << 8) | static_cast<unsigned char>(byte);
    }
    return length;
}

std::optional<FramePayload> split_payload(std::string_view payload) {
    if (!payload.ends_with('\n')) {
        return std::nullopt;
    }
    const std::string_view body = payload.substr(0, payload.size() - 1);
    if (payload.starts_with(k_reply_to)) {
        const auto line_end = payload.find('\n');
        // A reply line that is the whole payload has no body after it: only a body without a
        // sender that happens to open like a reply line builds that, so it is read as one.
        if (line_end + 1 < payload.size()) {
            return FramePayload{payload.substr(k_reply_to.size(), line_end - k_reply_to.size()),
                                body.substr(line_end + 1)};
        }
    }
    return FramePayload{{}, body};
}

namespace {

// What one asynchronous socket operation reported.
struct Step {
    std::error_code ec;
    std::size_t bytes = 0;
};
using StepSlot = std::shared_ptr<std::optional<Step>>;

void run_until_reported(asio::io_context& io, const StepSlot& step, Clock::time_point deadline) {
    io.restart();
    while (!*step && io.run_one_until(deadline) > 0) {
    }
}

// Runs `io` until the operation started on `stream` reports into `step`, or `deadline`. At
// the deadline the operation is cancelled (the socket closed if that is not enough) and its
// report awaited, so that it never completes behind the caller's back. True when the
// operation ended by itself, even if only as the deadline struck.
bool run_step(asio::io_context& io, asio::ip::tcp::socket& stream, const StepSlot& step,
              Clock::time_point deadline) {
    run_until_reported(io, step, deadline);
    if (*step) {
        return true;
    }
    std::error_code ignored;
    stream.cancel(ignored);
    run_until_reported(io, step, Clock::now() + k_cancel_limit);
    if (!*step) {
        stream.close(ignored);
        run_until_reported(io, step, Clock::now() + k_cancel_limit);
    }
    return *step && (*step)->ec != asio::error::operation_aborted;
}

// The bytes of one frame, shared with the write's handler: a write abandoned at its limit
// must not outlive them.
struct Frame {
    std::string head; // the id head, if any, and the length prefix
    std::string payload;
};

} // namespace

Result<void> write_message(asio::io_context& io, asio::ip::tcp::socket& stream,
                           std::string_view sender, std::string_view body,
                           std::chrono::milliseconds stall_limit, std::string_view msg_id) {
    auto frame = std::make_shared<Frame>();
    frame->payload = frame_message(sender, body);
    const auto prefix = length_prefix(frame->payload.size());
    if (!prefix) {
        return make_error("message of " + std::to_string(frame->payload.size()) +
                          " bytes is too long for one frame");
    }
    if (!msg_id.empty()) {
        if (!is_message_id(msg_id)) {
            return make_error("not a message id: " + std::string(msg_id));
        }
        frame->head = id_head(msg_id);
    }
    frame->head.append(prefix->begin(), prefix->end());
    // The prefix and the payload go out in gathered writes, in that order: one system call
    // and one segment for a small frame, where two small writes would leave the second to wait
    // on the first's acknowledgement. Partial writes are continued until every byte is out;
    // the limit starts again with every step taken.
    std::array<asio::const_buffer, 2> rest{asio::buffer(frame->head), asio::buffer(frame->payload)};
    while (rest[0].size() + rest[1].size() > 0) {
        auto step = std::make_shared<std::optional<Step>>();
        const std::array<asio::const_buffer, 2> next{
            rest[0], asio::buffer(rest[1], k_write_step - rest[0].size())};
        stream.async_write_some(next, [step, frame](const std::error_code& ec, std::size_t n) {
            *step = Step{ec, n};
        });
        if (!run_step(io, stream, step, Clock::now() + stall_limit)) {
            return make_error("write to listener: no progress within " +
                              std::to_string(stall_limit.count()) + " ms");
        }
        if ((*step)->ec) {
            return make_error("write to listener: " + (*step)->ec.message());
        }
        std::size_t taken = (*step)->bytes;
        for (asio::const_buffer& buffer : rest) {
            const std::size_t part = std::min(taken, buffer.size());
            buffer += part;
            taken -= part;
        }
    }
    // A socket has nothing to flush: the writes above ended once the kernel took the bytes.
    return {};
}

bool await_ack(asio::io_context& io, asio::ip::tcp::socket& stream,
               std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::array<char, 1>>();
    auto step = std::make_shared<std::optional<Step>>();
    stream.async_read_some(asio::buffer(*answer),
                           [step, answer](const std::error_code& ec, std::size_t n) {
                               *step = Step{ec, n};
                           });
    const bool acked = run_step(io, stream, step, Clock::now() + limit) && !(*step)->ec &&
                       (*step)->bytes == 1 && (*answer)[0] == k_ack;
    std::error_code ignored;
    if (!acked) {
        stream.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    stream.close(ignored);
    return acked;
}

ListenerEnd await_listener_end(asio::io_context& io, asio::ip::tcp::socket& stream,
                               std::chrono::milliseconds limit) {
    std::error_code ec;
    // The listener sees the end of the stream, as it would at the close.
    stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        return ListenerEnd::Reset;
    }
    const auto deadline = Clock::now() + limit;
    auto sink = std::make_shared<std::array<char, 4096>>();
    // Each round takes a non-empty chunk or ends; the deadline bounds a listener that talks on.
    while (Clock::now() < deadline) {
        auto step = std::make_shared<std::optional<Step>>();
        stream.async_read_some(asio::buffer(*sink),
                               [step, sink](const std::error_code& read_ec, std::size_t n) {
                                   *step = Step{read_ec, n};
                               });
        if (!run_step(io, stream, step, deadline)) {
            return ListenerEnd::StillOpen;
        }
        if ((*step)->ec == asio::error::eof) {
            return ListenerEnd::Closed;
        }
        if ((*step)->ec) {
            return ListenerEnd::Reset;
        }
    }
    return ListenerEnd::StillOpen;
}

} // namespace kiv
