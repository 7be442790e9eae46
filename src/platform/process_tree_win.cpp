#include "base/text.hpp"

#include "platform/process_tree.hpp"

#include <string_view>

// tlhelp32.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

namespace kiv::os {

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<ProcessFacts> facts;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            facts = ProcessFacts{.parent = entry.th32ParentProcessID,
                                 .name = utf16_to_utf8_lossy(std::u16string_view(
                                     reinterpret_cast<const char16_t*>(entry.szExeFile))),
                                 .start = 0};
            break;
        }
    }
    ::CloseHandle(snapshot);
    if (!facts) {
        return std::nullopt;
    }
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return std::nullopt;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    const BOOL timed = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
    ::CloseHandle(process);
    if (!timed) {
        return std::nullopt;
    }
    facts->start = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    return facts;
}

} // namespace kiv::os
