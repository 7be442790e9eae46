#include "platform/program.hpp"

#include <system_error>

namespace kiv::os {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return make_error("cannot tell where this program is: /proc/self/exe: " + ec.message());
    }
    return path;
}

} // namespace kiv::os
