// parse_pid_file agrees with a plain reading of the rule: white space trimmed, an optional
// "+", then decimal digits only, with a value from 0 to 4294967295.

#include "base/text.hpp"

#include "kiv/doctor.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

std::optional<std::uint32_t> plain_reading(std::string_view content) {
    std::string_view text = kiv::trim_unicode_whitespace(content);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    if (kiv::parse_pid_file(content) != plain_reading(content)) {
        std::fprintf(stderr, "parse_pid_file disagrees on \"%.*s\"\n", static_cast<int>(size),
                     content.data());
        std::abort();
    }
    return 0;
}
