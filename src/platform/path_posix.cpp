#include "base/text.hpp"

#include "platform/path.hpp"

namespace kiv::os {

// POSIX paths are bytes; ours are UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

std::string path_for_sqlite(const std::filesystem::path& path) {
    return path.native();
}

NameRule name_rule() {
    return NameRule::Posix;
}

} // namespace kiv::os
