// The frame decoder reads bytes from other processes. Decoding never crashes, and whatever
// decodes re-encodes to the same bytes, but for the one case the format cannot tell apart: a
// reply line with an empty sender, which reads as no sender at all. The other way round, what
// the encoder writes always decodes, and to its own parts unless a sender holds a line feed or
// a body without a sender opens like a reply line.

#include "common/protocol.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool ok, const char* what, std::string_view input) {
    if (!ok) {
        std::fprintf(stderr, "frame decode: %s (%zu input bytes)\n", what, input.size());
        std::abort();
    }
}

// An empty part lies anywhere: a missing sender is a view of nothing at all.
bool within(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

// The start of a reply line, as the encoder writes one: "__REPLY_TO__:" without its sender.
std::string reply_opening() {
    const std::string line = kiv::frame_message("s", "");
    return line.substr(0, line.size() - 3);
}

// The input as one frame: a length prefix and at least that many bytes, the rest ignored as
// a stream's later bytes would be.
void decode_and_encode_again(std::string_view input) {
    if (input.size() < kiv::k_length_prefix_size) {
        return;
    }
    const std::uint32_t length =
        kiv::decode_length_prefix(input.substr(0, kiv::k_length_prefix_size));
    if (length > input.size() - kiv::k_length_prefix_size) {
        return;
    }
    const std::string_view frame = input.substr(0, kiv::k_length_prefix_size + length);
    const std::string_view payload = frame.substr(kiv::k_length_prefix_size);
    const auto parts = kiv::split_payload(payload);
    if (!parts) {
        return;
    }
    require(within(parts->sender, payload) && within(parts->body, payload),
            "parts lie outside the payload", input);
    require(parts->sender.find('\n') == std::string_view::npos, "sender holds a line feed", input);

    const std::string again = kiv::frame_message(parts->sender, parts->body);
    const bool had_reply_line = payload.size() != parts->body.size() + 1;
    // An empty sender is written without a reply line: only the line itself is lost.
    const std::string_view expected =
        parts->sender.empty() && had_reply_line ? payload.substr(payload.find('\n') + 1) : payload;
    require(again == expected, "payload does not re-encode to the same bytes", input);
    const auto prefix = kiv::length_prefix(again.size());
    require(prefix.has_value(), "re-encoded payload has no prefix", input);
    const std::string_view prefix_bytes(reinterpret_cast<const char*>(prefix->data()),
                                        prefix->size());
    require(kiv::decode_length_prefix(prefix_bytes) == again.size(),
            "prefix does not decode to its length", input);
    if (expected.size() == payload.size()) {
        require(prefix_bytes == frame.substr(0, kiv::k_length_prefix_size),
                "prefix does not re-encode to the same bytes", input);
    }
}

// The input as a sender and a body, split at its first NUL byte (no NUL: no sender).
void encode_and_decode_again(std::string_view input) {
    const auto nul = input.find('\0');
    const std::string_view sender = nul == std::string_view::npos ? "" : input.substr(0, nul);
    const std::string_view body = nul == std::string_view::npos ? input : input.substr(nul + 1);
    const std::string payload = kiv::frame_message(sender, body);
    const auto parts = kiv::split_payload(payload);
    require(parts.has_value(), "an encoded payload does not decode", input);
    const bool sender_whole = !sender.empty() && sender.find('\n') == std::string_view::npos;
    const bool body_alone = sender.empty() && !body.starts_with(reply_opening());
    if (sender_whole || body_alone) {
        require(parts->sender == sender && parts->body == body,
                "an encoded payload decodes to other parts", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    decode_and_encode_again(input);
    encode_and_decode_again(input);
    return 0;
}
