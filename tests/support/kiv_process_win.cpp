// The Windows half of KivProcess; the POSIX one is in kiv_process_posix.cpp.
#ifdef _WIN32

#include "base/text.hpp"

#include "support/kiv_process.hpp"
#include "support/traffic.hpp"

#include <vector>
#include <windows.h>

namespace kiv::test {
namespace {

std::string windows_error(const char* call) {
    return std::string(call) + " failed with error " + std::to_string(::GetLastError());
}

std::wstring widen(std::string_view text) {
    const std::u16string wide = utf8_to_utf16(text);
    return std::wstring(wide.begin(), wide.end());
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quote(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// A file the child writes and the test reads at the same time.
HANDLE open_output(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// tests/helpers/console_event.cpp, built beside this program.
std::filesystem::path console_event_path() {
    std::wstring own(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
        if (n != 0 && n < own.size()) {
            own.resize(n);
            return std::filesystem::path(own).parent_path() / L"console_event.exe";
        }
        own.resize(own.size() * 2);
    }
    return {};
}

} // namespace

Result<KivProcess> KivProcess::start(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& output_dir,
                                     const std::string& name, bool output_gone) {
    if (kiv_program() == nullptr) {
        return make_error("the kiv front end is not built");
    }
    KivProcess process;
    process.m_out = output_dir / (name + ".out");
    process.m_err = output_dir / (name + ".err");
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE reader = nullptr;
    if (output_gone) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&reader, &out, &inherit, 0)) {
            return make_error(windows_error("CreatePipe"));
        }
        // Nobody reads: once the child is started, every write to the pipe fails.
        ::CloseHandle(reader);
    } else {
        out = open_output(process.m_out);
    }
    const HANDLE err = open_output(process.m_err);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        const std::string why = windows_error("CreateFileW");
        for (HANDLE handle : {out, err}) {
            if (handle != INVALID_HANDLE_VALUE) {
                ::CloseHandle(handle);
            }
        }
        return make_error(why);
    }

    const std::wstring program = widen(kiv_program());
    std::wstring command_line = quote(program);
    for (const std::string& argument : arguments) {
        command_line += L" " + quote(widen(argument));
    }
    // The child inherits its two output handles and nothing else: any other handle this
    // process holds open at that moment (a file a test keeps open, another child's pipe)
    // would otherwise stay open in the child for its whole life.
    HANDLE inherited[] = {out, err};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    const bool listed =
        ::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) &&
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // A console of its own (hidden), so that console events can be sent to it alone.
    const BOOL created =
        listed && ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_CONSOLE | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &startup.StartupInfo, &info);
    const std::string why = created ? std::string() : windows_error("CreateProcessW");
    if (listed) {
        ::DeleteProcThreadAttributeList(attributes);
    }
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!created) {
        return make_error(why);
    }
    ::CloseHandle(info.hThread);
    process.m_pid = info.dwProcessId;
    process.m_handle = info.hProcess;
    process.m_running = true;
    return process;
}

KivProcess::~KivProcess() {
    kill();
}

// The handle goes as soon as the child has ended: while any process holds it, Windows counts
// the ended process as alive.
void KivProcess::reap() {
    DWORD code = 0;
    ::GetExitCodeProcess(m_handle, &code);
    m_exit = static_cast<int>(code);
    ::CloseHandle(m_handle);
    m_handle = nullptr;
    m_running = false;
}

bool KivProcess::request_stop(StopRequest how) {
    if (!m_running) {
        return false;
    }
    // Started without a console, so that it can attach to the child's: a program started with
    // CREATE_NO_WINDOW (as run_process does) cannot send events through the console it attaches.
    const std::filesystem::path helper = console_event_path();
    std::wstring command_line = quote(helper.wstring()) + L" " + std::to_wstring(m_pid) +
                                (how == StopRequest::Interrupt ? L" c" : L" break");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(helper.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    ::CloseHandle(info.hThread);
    DWORD code = 1;
    if (::WaitForSingleObject(info.hProcess, 30000) != WAIT_OBJECT_0) {
        ::TerminateProcess(info.hProcess, 1);
    }
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    return code == 0;
}

void KivProcess::kill() {
    if (!m_running) {
        return;
    }
    // Through the handle of the process we started, never by a bare ID.
    ::TerminateProcess(m_handle, 1);
    ::WaitForSingleObject(m_handle, 10000);
    reap();
}

std::optional<int> KivProcess::wait(std::chrono::milliseconds limit) {
    if (!m_running) {
        return m_exit;
    }
    if (::WaitForSingleObject(m_handle, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    reap();
    return m_exit;
}

} // namespace kiv::test

#endif
