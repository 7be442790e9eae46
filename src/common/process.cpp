#include "common/process.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/types.hpp"

namespace kiv {

bool is_perch_online(const std::filesystem::path& perch_dir) {
    if (!path_exists(perch_dir / k_ready_marker)) {
        return false;
    }
    // Without a numeric pid the ready marker alone settles it.
    const auto pid = read_pid(perch_dir);
    if (!pid || is_process_alive(*pid)) {
        return true;
    }
    const auto parent = read_parent_pid(perch_dir);
    return parent && is_process_alive(*parent);
}

} // namespace kiv
