#include "platform/process_stamp.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace kiv::os {
namespace {

std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Tells this boot from every other, so that a start tick since boot names one process only
// until the next boot: after it, a process may get the same ID at the same tick.
const std::string& boot_id() {
    static const std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
    return id;
}

std::uint32_t fingerprint(std::string_view text) {
    // FNV-1a, folded to 32 bits.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

} // namespace

ProcessStart process_start(std::uint32_t pid) {
    using State = ProcessStart::State;
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return {State::Gone, {}};
    }
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid ...": the name may hold anything, spaces and parentheses too, so
    // the fields are counted from the last ')'.
    const auto name_end = stat.rfind(')');
    if (stat.empty() || name_end == std::string::npos) {
        // No such entry: gone, unless the system has no /proc to look in.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            return {State::Gone, {}};
        }
        if (read_small_file("/proc/self/stat").empty()) {
            return {State::Unreadable, {}};
        }
        // Ended between the two looks, or hidden from us: either way not a process of ours.
        return {State::Gone, {}};
    }
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X" || state == "x") {
        return {State::Gone, {}};
    }
    // Fields 4 to 21, then the start time in clock ticks since boot (field 22).
    std::string field;
    for (int skip = 4; skip <= 21 && fields >> field; ++skip) {
    }
    std::string start_ticks;
    if (!(fields >> start_ticks)) {
        return {State::Unreadable, {}};
    }
    return {State::Running, fingerprint(boot_id() + ":" + start_ticks)};
}

} // namespace kiv::os
