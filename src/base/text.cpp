#include "base/text.hpp"

#include <cstddef>
#include <cstdint>
#include <utf8.h>

namespace kiv {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

// Length of the well-formed sequence at `i`, or 0 when none starts there.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t i) {
    auto it = bytes.begin() + static_cast<std::ptrdiff_t>(i);
    const auto start = it;
    if (utf8::internal::validate_next(it, bytes.end()) != utf8::internal::UTF8_OK) {
        return 0;
    }
    return static_cast<std::size_t>(it - start);
}

// Length of the maximal subpart of an ill-formed sequence at `i` (the bytes that could
// still begin a valid sequence), so that each gets one U+FFFD as in Unicode's recommended
// practice; at least 1.
std::size_t invalid_subpart_length(std::string_view bytes, std::size_t i) {
    const std::uint8_t lead = byte_at(bytes, i);
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        lo = lead == 0xE0 ? std::uint8_t{0xA0} : lo;
        hi = lead == 0xED ? std::uint8_t{0x9F} : hi;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        lo = lead == 0xF0 ? std::uint8_t{0x90} : lo;
        hi = lead == 0xF4 ? std::uint8_t{0x8F} : hi;
    } else {
        return 1;
    }
    std::size_t length = 1;
    for (std::size_t k = 0; k < need && i + length < bytes.size(); ++k) {
        const std::uint8_t b = byte_at(bytes, i + length);
        const bool fits = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!fits) {
            break;
        }
        ++length;
    }
    return length;
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    utf8::append(cp, std::back_inserter(out));
}

enum class Unpaired : std::uint8_t { Fail, Replace, Keep };

// UTF-16 to UTF-8; an unpaired surrogate fails the whole, becomes U+FFFD, or keeps its three
// bytes.
std::optional<std::string> convert_utf16(std::u16string_view text, Unpaired unpaired) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (unpaired == Unpaired::Fail) {
                return std::nullopt;
            }
            if (unpaired == Unpaired::Replace) {
                out.append(k_replacement);
            } else {
                out += static_cast<char>(0xE0 | (unit >> 12));
                out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (unit & 0x3F));
            }
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    return utf8::is_valid(bytes.begin(), bytes.end());
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (const std::size_t n = valid_sequence_length(bytes, i); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(k_replacement);
            i += invalid_subpart_length(bytes, i);
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last_end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = valid_sequence_length(text, i);
        bool white = false;
        if (n > 0) {
            auto it = text.begin() + static_cast<std::ptrdiff_t>(i);
            white = is_white_space(utf8::unchecked::next(it));
        } else {
            n = 1;
        }
        if (!white) {
            first = std::min(first, i);
            last_end = i + n;
        }
        i += n;
    }
    if (first >= last_end) {
        return text.substr(0, 0);
    }
    return text.substr(first, last_end - first);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    return convert_utf16(text, Unpaired::Fail);
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    return *convert_utf16(text, Unpaired::Replace);
}

std::string utf16_to_utf8_keeping_unpaired(std::u16string_view text) {
    return *convert_utf16(text, Unpaired::Keep);
}

std::u16string utf8_to_utf16(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    std::u16string out;
    out.reserve(valid.size());
    utf8::unchecked::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}

} // namespace kiv
