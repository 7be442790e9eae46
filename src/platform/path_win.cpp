#include "base/text.hpp"

#include "platform/path.hpp"

#include <string>

namespace kiv::os {

// Converted by hand: std::filesystem would use the ANSI code page for narrow text.
std::filesystem::path path_from_utf8(std::string_view text) {
    const std::u16string wide = utf8_to_utf16(text);
    return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    return utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

// SQLite's Windows VFS takes UTF-8 file names.
std::string path_for_sqlite(const std::filesystem::path& path) {
    return path_to_utf8(path);
}

NameRule name_rule() {
    return NameRule::Windows;
}

} // namespace kiv::os
