#include "platform/process_os.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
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

void request_process_end(std::uint32_t pid) {
    if (names_one_process(pid)) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
    if (!names_one_process(pid)) {
        return std::nullopt;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) {
        return std::nullopt;
    }
    // The command name, in parentheses, may hold spaces and parentheses itself: the fields
    // after it start at the last ')'. The start time is the 20th of them, in clock ticks
    // since boot.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!fields || ec != std::errc() || end != field.data() + field.size() || per_second <= 0) {
        return std::nullopt;
    }
    // The boot's moment by the system clock: now, less the time since boot.
    timespec real{};
    timespec boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return std::nullopt;
    }
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    const auto since_epoch = seconds(real.tv_sec) + nanoseconds(real.tv_nsec);
    const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    const auto started =
        nanoseconds(ticks * 1'000'000'000ULL / static_cast<unsigned long>(per_second));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch - since_boot +
                                                                        started));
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

bool process_ids_are_shared() {
    return false;
}

} // namespace kiv::os
