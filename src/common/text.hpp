#pragma once

#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// `text` without leading and trailing characters of Unicode's White_Space property.
// Invalid UTF-8 is never treated as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

} // namespace kiv
