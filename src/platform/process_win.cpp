#include "platform/process_os.hpp"

// tlhelp32.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

namespace kiv::os {

bool is_process_alive(std::uint32_t pid) {
    const HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (handle == nullptr) {
        return false;
    }
    ::CloseHandle(handle);
    return true;
}

void terminate_process(std::uint32_t pid) {
    const HANDLE handle = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (handle == nullptr) {
        return;
    }
    ::TerminateProcess(handle, 1);
    ::CloseHandle(handle);
}

void request_process_end(std::uint32_t pid) {
    terminate_process(pid);
}

std::uint32_t current_process_id() {
    return ::GetCurrentProcessId();
}

namespace {

std::optional<ULONGLONG> creation_time(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return std::nullopt;
    }
    const auto created = creation_time(process);
    ::CloseHandle(process);
    // 100-nanosecond units since 1601-01-01; the Unix epoch is 11644473600 s later.
    constexpr ULONGLONG k_unix_epoch = 116444736000000000ULL;
    if (!created || *created < k_unix_epoch) {
        return std::nullopt;
    }
    const auto since_epoch = std::chrono::duration<long long, std::ratio<1, 10'000'000>>(
        static_cast<long long>(*created - k_unix_epoch));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::optional<std::uint32_t> parent_process_id() {
    const DWORD self = ::GetCurrentProcessId();
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<DWORD> parent;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    ::CloseHandle(snapshot);
    if (!parent || *parent == 0) {
        return std::nullopt;
    }
    // Windows keeps the ID a process was started by even after that process ends and its ID
    // goes to another: only a process that began before this one can be its parent.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent);
    if (process == nullptr) {
        return std::nullopt;
    }
    const auto parent_created = creation_time(process);
    ::CloseHandle(process);
    const auto self_created = creation_time(::GetCurrentProcess());
    if (!parent_created || !self_created || *parent_created > *self_created) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*parent);
}

bool process_ids_are_shared() {
    return true;
}

} // namespace kiv::os
