// The Windows background process; the POSIX one is in background_process_posix.cpp.
#ifdef _WIN32

#include "base/text.hpp"

#include "support/background_process.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <windows.h>

namespace kiv::test {
namespace {

// The exit code kill() gives, as a shell reports a child ended by SIGKILL; kiv itself only
// ever exits with 0, 1 or 2.
constexpr UINT k_killed_exit_code = 137;
// How long a killed child may take to go.
constexpr DWORD k_reap_limit_ms = 30000;

std::string windows_error(const char* call) {
    return std::string(call) + " failed with error " + std::to_string(::GetLastError());
}

std::wstring widen(std::string_view text) {
    const std::u16string wide = utf8_to_utf16(text);
    return std::wstring(wide.begin(), wide.end());
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged (as run_process
// quotes them).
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
        // Backslashes double only before a quote, which itself gets one more.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

class Handle {
public:
    Handle() = default;
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE* out() { return &m_handle; }
    HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_handle);
        }
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// Takes what the pipe holds now, without waiting for more.
void read_available(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD available = 0;
    // Each round takes a non-empty chunk; a pipe holds a bounded amount.
    for (int round = 0; round < 1024; ++round) {
        DWORD got = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0 ||
            !::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
            got == 0) {
            return;
        }
        into.append(buffer, got);
    }
}

} // namespace

// The pipes are drained by polling, never read to their end: under Wine another process can
// keep a pipe's other end open after the child was terminated, so the end may never come.
// All a child wrote before it ended is in the pipe by then.
struct BackgroundProcess::Child {
    HANDLE process = nullptr;
    HANDLE out_pipe = nullptr;
    HANDLE err_pipe = nullptr;
    std::uint32_t pid = 0;
    std::string out;
    std::string err;

    ~Child() {
        for (HANDLE handle : {process, out_pipe, err_pipe}) {
            if (handle != nullptr) {
                ::CloseHandle(handle);
            }
        }
    }

    void drain() {
        read_available(out_pipe, out);
        read_available(err_pipe, err);
    }

    // The child has ended: collect the rest of what it wrote and how it ended.
    Finished reap() {
        drain();
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        Finished result;
        result.exit_code = static_cast<int>(code);
        result.killed = code == k_killed_exit_code;
        result.out = std::move(out);
        result.err = std::move(err);
        return result;
    }
};

BackgroundProcess::BackgroundProcess(std::unique_ptr<Child> child) : m_child(std::move(child)) {}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : m_child(std::move(other.m_child)) {}

BackgroundProcess::~BackgroundProcess() {
    if (m_child) {
        kill();
    }
}

Result<BackgroundProcess> BackgroundProcess::start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments) {
    // Every handle is made uninheritable; the child gets exactly the three in `inherited`.
    Handle out_read, out_write, err_read, err_write, null_input;
    if (!::CreatePipe(out_read.out(), out_write.out(), nullptr, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), nullptr, 0)) {
        return make_error(windows_error("CreatePipe"));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *null_input.out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, 0, nullptr);
    if (null_input.get() == INVALID_HANDLE_VALUE) {
        return make_error(windows_error("CreateFileW(NUL)"));
    }
    HANDLE inherited[] = {null_input.get(), out_write.get(), err_write.get()};
    for (HANDLE handle : inherited) {
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }

    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_storage(list_size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return make_error(windows_error("InitializeProcThreadAttributeList"));
    }
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    inherited, sizeof inherited, nullptr, nullptr);

    std::wstring command_line = quote(program.wstring());
    for (const std::string& argument : arguments) {
        command_line += L" " + quote(widen(argument));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    // No console: under Wine a console child gets a console host process of its own, which
    // outlives a child that was terminated and keeps the test runner's pipes open.
    const bool created =
        listed && ::CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr,
                                   TRUE, DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &startup.StartupInfo, &info);
    const std::string failure =
        listed ? windows_error("CreateProcessW") : windows_error("UpdateProcThreadAttribute");
    ::DeleteProcThreadAttributeList(list);
    if (!created) {
        return make_error(failure);
    }
    ::CloseHandle(info.hThread);

    auto child = std::make_unique<Child>();
    child->process = info.hProcess;
    child->pid = info.dwProcessId;
    child->out_pipe = out_read.release();
    child->err_pipe = err_read.release();
    // Our copies of the child's ends close here, so that the pipes end with the child.
    out_write.reset();
    err_write.reset();
    return BackgroundProcess(std::move(child));
}

std::uint32_t BackgroundProcess::pid() const {
    return m_child ? m_child->pid : 0;
}

Finished BackgroundProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_child) {
        if (::WaitForSingleObject(m_child->process, 2) == WAIT_OBJECT_0) {
            Finished result = m_child->reap();
            m_child.reset();
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Finished result = kill();
            result.timed_out = true;
            return result;
        }
        // A child blocks once its pipe is full: take what it wrote so far.
        m_child->drain();
    }
    return {};
}

Finished BackgroundProcess::kill() {
    if (!m_child) {
        return {};
    }
    // Through the handle of the process we started, never by a name or a bare ID. A child
    // that has just ended keeps its own exit code.
    ::TerminateProcess(m_child->process, k_killed_exit_code);
    ::WaitForSingleObject(m_child->process, k_reap_limit_ms);
    Finished result = m_child->reap();
    m_child.reset();
    return result;
}

} // namespace kiv::test

#endif
