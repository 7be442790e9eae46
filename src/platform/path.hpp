#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::os {

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

// A path, or a directory entry's name, as UTF-8 text; what is not valid Unicode
// (POSIX: invalid byte sequences; Windows: unpaired surrogates) becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// The file name SQLite must be given to open exactly this file (POSIX: the native bytes;
// Windows: UTF-8).
std::string path_for_sqlite(const std::filesystem::path& path);

// Which file names this platform's paths keep as they are (the rules themselves are in
// common/kivery, testable everywhere): Windows drops trailing dots and spaces from a name and
// reads device names such as NUL or COM1 as devices.
enum class NameRule : std::uint8_t { Windows, Posix };
NameRule name_rule();

} // namespace kiv::os
