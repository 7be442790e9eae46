#include "common/protocol.hpp"

#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <system_error>

namespace kiv {

namespace {

constexpr std::string_view k_reply_to = "__REPLY_TO__:";
constexpr auto k_connect_limit = std::chrono::milliseconds(2000);

// The size of frame_message(`sender`, `body`), without building it.
std::uint64_t payload_size(std::string_view sender, std::string_view body) {
    const std::uint64_t body_part = std::uint64_t{body.size()} + 1;
    return sender.empty() ? body_part : k_reply_to.size() + sender.size() + 1 + body_part;
}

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

// Tries the perch's registered listener; true when the whole frame was written to it.
bool try_listener(std::string_view perch_id, std::string_view sender, std::string_view body,
                  const std::filesystem::path& kivery) {
    const auto address = lookup_agent_address(perch_id, kivery);
    if (!address) {
        return false;
    }
    const auto endpoint = parse_socket_address(*address);
    // A payload the prefix cannot describe would arrive cut; the spool takes it whole.
    if (!endpoint || !length_prefix(payload_size(sender, body))) {
        return false;
    }
    try {
        asio::io_context io;
        auto stream = connect_with_timeout(io, *endpoint, k_connect_limit);
        if (!stream) {
            const auto pid = lookup_agent_pid(perch_id, kivery);
            if (pid && !is_process_alive(*pid)) {
                // Stale: nobody listens and its owner is gone. The message is queued anyway.
                (void)remove_agent(perch_id, kivery);
            }
            return false;
        }
        const auto written = write_message(*stream, sender, body);
        // Whatever closing reports, the frame is in the kernel's hands or already failed.
        std::error_code ignored;
        stream->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        stream->close(ignored);
        return written.has_value();
    } catch (const std::system_error&) {
        // The socket layer could not be set up: the spool still takes the message.
        return false;
    }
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

std::optional<std::array<unsigned char, 4>> length_prefix(std::uint64_t payload_size) {
    if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return std::array<unsigned char, 4>{static_cast<unsigned char>(payload_size >> 24),
                                        static_cast<unsigned char>(payload_size >> 16),
                                        static_cast<unsigned char>(payload_size >> 8),
                                        static_cast<unsigned char>(payload_size)};
}

Result<void> write_message(asio::ip::tcp::socket& stream, std::string_view sender,
                           std::string_view body) {
    const std::string payload = frame_message(sender, body);
    const auto prefix = length_prefix(payload.size());
    if (!prefix) {
        return make_error("message of " + std::to_string(payload.size()) +
                          " bytes is too long for one frame");
    }
    // The prefix and the payload go out in one gathered write, in that order: one system call
    // and one segment, where two small writes would leave the second to wait on the first's
    // acknowledgement. Partial writes are continued until every byte is out.
    const std::array<asio::const_buffer, 2> frame{asio::buffer(*prefix), asio::buffer(payload)};
    std::error_code ec;
    asio::write(stream, frame, ec);
    // A socket has nothing to flush: the write above returned once the kernel took the bytes.
    if (ec) {
        return make_error("write to listener: " + ec.message());
    }
    return {};
}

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

Result<void> deliver_message(std::string_view perch_id, std::string_view sender,
                             std::string_view body) {
    if (!is_valid_perch_id(perch_id)) {
        return make_error("invalid perch ID \"" + std::string(perch_id) + "\"");
    }
    const auto kivery = kivery_dir();
    if (try_listener(perch_id, sender, body, kivery)) {
        return {};
    }
    // Neither way took the message: the caller must hear of it rather than lose it unseen.
    auto queued = queue_message(perch_id, sender, body, kivery);
    if (!queued) {
        return make_error("message neither delivered nor queued: " + queued.error().message);
    }
    return {};
}

} // namespace kiv
