#include "platform/process_tree.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace kiv::os {

// Linux's /proc/PID/stat: "PID (NAME) STATE PPID ..." with the start time as the 22nd field.
// The name may hold spaces and parentheses, so the fields are counted from its last ")".
// Other systems have no such file and tell nothing.
std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessFacts facts;
    facts.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // Fields after the name: 3 state, 4 ppid, ..., 22 starttime.
    for (int index = 3; index <= 22 && rest >> field; ++index) {
        if (index == 4) {
            std::uint32_t parent = 0;
            std::from_chars(field.data(), field.data() + field.size(), parent);
            facts.parent = parent;
        } else if (index == 22) {
            std::uint64_t start = 0;
            if (std::from_chars(field.data(), field.data() + field.size(), start).ec !=
                std::errc()) {
                return std::nullopt;
            }
            facts.start = start;
            return facts;
        }
    }
    return std::nullopt;
}

} // namespace kiv::os
