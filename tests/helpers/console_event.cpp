// Sends Ctrl-C or Ctrl-Break to the console of one process, for the Windows tests of console
// events: a program attaches to that console, which the test program itself must not do (it
// would leave its own console, and its output with it).
//
//   console_event PID c|break    exit status 0 when the event was sent
#include <charconv>
#include <cstdio>
#include <string_view>
#include <windows.h>

namespace {

// This process is on the console too and gets the event as well: it lets it pass.
BOOL WINAPI ignore_event(DWORD) {
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: console_event PID c|break\n", stderr);
        return 2;
    }
    const std::string_view pid_text(argv[1]);
    DWORD pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    const std::string_view which(argv[2]);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() ||
        (which != "c" && which != "break")) {
        std::fputs("console_event: PID must be a number and the event c or break\n", stderr);
        return 2;
    }
    ::FreeConsole();
    if (!::AttachConsole(pid)) {
        std::fprintf(stderr, "console_event: AttachConsole(%lu) failed with error %lu\n", pid,
                     ::GetLastError());
        return 1;
    }
    ::SetConsoleCtrlHandler(ignore_event, TRUE);
    const DWORD event = which == "c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    // Process group 0: every process on that console, which is the child's own.
    if (!::GenerateConsoleCtrlEvent(event, 0)) {
        std::fprintf(stderr, "console_event: GenerateConsoleCtrlEvent failed with error %lu\n",
                     ::GetLastError());
        return 1;
    }
    return 0;
}
