#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// `text` without leading and trailing characters of Unicode's White_Space property.
// Invalid UTF-8 is never treated as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// UTF-16 (as Windows hands out names and variables) to UTF-8: nothing when `text` holds an
// unpaired surrogate, or with each unpaired surrogate replaced by U+FFFD.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);
// ... or with each unpaired surrogate as the three bytes that UTF-8's scheme gives its value,
// which are not valid UTF-8: a text that every later check of UTF-8 refuses, never altered.
std::string utf16_to_utf8_keeping_unpaired(std::u16string_view text);

// UTF-8 to UTF-16; invalid sequences become U+FFFD first.
std::u16string utf8_to_utf16(std::string_view text);

} // namespace kiv
