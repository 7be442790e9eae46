#include "platform/process_stamp.hpp"

#include <windows.h>

namespace kiv::os {

ProcessStart process_start(std::uint32_t pid) {
    using State = ProcessStart::State;
    if (pid == 0) {
        return {State::Gone, {}};
    }
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    bool can_wait = true;
    if (process == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
        process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        can_wait = false;
    }
    if (process == nullptr) {
        // An ID no process has is an invalid parameter; anything else means one may have it.
        return {::GetLastError() == ERROR_INVALID_PARAMETER ? State::Gone : State::Unreadable, {}};
    }
    // A process that has ended lives on as an object while anyone holds a handle to it.
    bool ended = false;
    if (can_wait) {
        ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    } else {
        DWORD code = 0;
        ended = ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    const bool timed = ::GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    ::CloseHandle(process);
    if (ended) {
        return {State::Gone, {}};
    }
    if (!timed) {
        return {State::Unreadable, {}};
    }
    // 100 ns since 1601: folded to 32 bits, two processes that share an ID match only by chance.
    const std::uint64_t ticks =
        (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    std::uint64_t hash = 14695981039346656037ULL;
    for (int byte = 0; byte < 8; ++byte) {
        hash ^= (ticks >> (8 * byte)) & 0xFF;
        hash *= 1099511628211ULL;
    }
    return {State::Running, static_cast<std::uint32_t>(hash ^ (hash >> 32))};
}

} // namespace kiv::os
