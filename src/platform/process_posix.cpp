#include "platform/process_os.hpp"

#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/types.h>
#include <unistd.h>

namespace kiv::os {
namespace {

// kill() reads 0 as our own process group and negative values as whole groups (-1: every
// process we may signal), so only IDs that name exactly one process get through.
bool names_one_process(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

} // namespace

bool is_process_alive(std::uint32_t pid) {
    if (!names_one_process(pid)) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void terminate_process(std::uint32_t pid) {
    if (names_one_process(pid)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint32_t> parent_process_id() {
    const pid_t parent = ::getppid();
    // An orphan is handed to init (or a subreaper); init never ends, so it would keep a perch
    // that names it online for ever.
    if (parent <= 1) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(parent);
}

} // namespace kiv::os
