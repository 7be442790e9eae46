// The Windows child process; the POSIX one is in child_process_posix.cpp.
#ifdef _WIN32

#include "support/child_process.hpp"

#include <iostream>
#include <stdexcept>
#include <string>
#include <windows.h>

namespace kiv::test {
namespace {

std::runtime_error windows_error(const char* call) {
    return std::runtime_error(std::string(call) + " failed with error " +
                              std::to_string(::GetLastError()));
}

} // namespace

bool ended_by_termination(const ChildExit& exit) {
    return exit.exit_code == 1;
}

// `cmd.exe` reading commands from a pipe that only we hold runs until killed, and ends by
// itself once the pipe closes, also when the test process dies.
ChildProcess::ChildProcess() {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
        throw windows_error("CreatePipe");
    }
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION info{};
    std::wstring command = L"cmd.exe /q /k";
    const BOOL created = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          DETACHED_PROCESS, nullptr, nullptr, &startup, &info);
    ::CloseHandle(read_end);
    if (!created) {
        ::CloseHandle(write_end);
        throw windows_error("CreateProcessW(cmd.exe)");
    }
    ::CloseHandle(info.hThread);
    m_pid = info.dwProcessId;
    m_process = info.hProcess;
    m_stdin = write_end;
}

ChildProcess::~ChildProcess() {
    try {
        kill_and_reap();
    } catch (const std::exception& error) {
        std::cerr << "child process " << m_pid << ": " << error.what() << '\n';
    }
    if (m_stdin != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(m_stdin));
    }
    if (m_process != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(m_process));
    }
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (m_exit) {
        return m_exit;
    }
    const auto handle = static_cast<HANDLE>(m_process);
    if (::WaitForSingleObject(handle, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(handle, &code);
    m_exit = ChildExit{.killed_by_signal = false, .signal = 0, .exit_code = static_cast<int>(code)};
    // Reaping: an ended process whose handle is still open counts as alive, and its ID stays
    // taken until the last handle closes.
    ::CloseHandle(handle);
    m_process = nullptr;
    ::CloseHandle(static_cast<HANDLE>(m_stdin));
    m_stdin = nullptr;
    // Other holders of a handle (a console host, Wine's server) can keep the ID openable for
    // a moment; reaped means gone, so wait for that, bounded.
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        const HANDLE probe = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, m_pid);
        if (probe == nullptr) {
            break;
        }
        ::CloseHandle(probe);
        ::Sleep(10);
    }
    return m_exit;
}

ChildExit ChildProcess::kill_and_reap() {
    if (m_exit) {
        return *m_exit;
    }
    // Exit code 9, so that a test can tell this end from one by the code under test (1).
    ::TerminateProcess(static_cast<HANDLE>(m_process), 9);
    if (auto exit = wait(std::chrono::milliseconds(10000))) {
        return *exit;
    }
    throw std::runtime_error("child process did not end after TerminateProcess");
}

} // namespace kiv::test

#endif
