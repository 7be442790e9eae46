#include "platform/stop_request.hpp"

#include <string>
#include <windows.h>

namespace kiv::os {
namespace {

// Manual-reset events: a request stays visible to every later wait.
HANDLE g_stop_requested = nullptr;
HANDLE g_cleaned_up = nullptr;

// Windows ends the process when this handler returns from a close, logoff or shutdown event,
// and at the latest a few seconds after the event; 4 s stays inside that.
constexpr DWORD k_cleanup_limit_ms = 4000;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::SetEvent(g_stop_requested);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        ::SetEvent(g_stop_requested);
        ::WaitForSingleObject(g_cleaned_up, k_cleanup_limit_ms);
        return TRUE;
    default:
        return FALSE;
    }
}

std::string last_error(const char* call) {
    return std::string(call) + " failed with error " + std::to_string(::GetLastError());
}

} // namespace

Result<void> catch_stop_requests() {
    g_stop_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_cleaned_up = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop_requested == nullptr || g_cleaned_up == nullptr) {
        return make_error(last_error("CreateEventW"));
    }
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        return make_error(last_error("SetConsoleCtrlHandler"));
    }
    return {};
}

bool wait_for_stop_request(std::chrono::milliseconds limit) {
    if (g_stop_requested == nullptr) {
        return false;
    }
    const auto ms = limit.count() < 0 ? 0 : limit.count() > 60000 ? 60000 : limit.count();
    return ::WaitForSingleObject(g_stop_requested, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void stop_request_done() {
    if (g_cleaned_up != nullptr) {
        ::SetEvent(g_cleaned_up);
    }
}

} // namespace kiv::os
