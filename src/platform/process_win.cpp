#include "platform/process_os.hpp"

#include <windows.h>

namespace kiv::os {

bool process_exists(std::uint32_t pid) {
    const HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (handle == nullptr) {
        return false;
    }
    ::CloseHandle(handle);
    return true;
}

void process_terminate(std::uint32_t pid) {
    const HANDLE handle = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (handle == nullptr) {
        return;
    }
    ::TerminateProcess(handle, 1);
    ::CloseHandle(handle);
}

std::uint32_t current_process_id() {
    return ::GetCurrentProcessId();
}

} // namespace kiv::os
