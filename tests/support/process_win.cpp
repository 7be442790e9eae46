// The Windows child process; the POSIX one is in process_posix.cpp.
#ifdef _WIN32

#include "base/text.hpp"

#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>
#include <utility>
#include <windows.h>

namespace kiv::test {
namespace {

// The exit code kill() gives, as a shell reports a child ended by SIGKILL; kiv itself only
// ever exits with 0, 1 or 2.
constexpr UINT k_killed_exit_code = 137;
// The exit code terminate_process gives, which kiv's failure status shares.
constexpr DWORD k_terminated_exit_code = 1;
// How long a killed child may take to end, and an ended child's ID to go.
constexpr DWORD k_reap_limit_ms = 30000;
constexpr DWORD k_gone_limit_ms = 10000;
// How long a stop request's helper may take.
constexpr auto k_stop_request_limit = std::chrono::seconds(30);

std::string windows_error(const char* call) {
    return std::string(call) + " failed with error " + std::to_string(::GetLastError());
}

// UTF-8 to UTF-16; the three bytes UTF-8's scheme gives a surrogate's value become that
// surrogate alone, so that a test can hand a child an argument no valid UTF-8 could give.
std::wstring widen(std::string_view text) {
    std::u16string wide;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        if (byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF &&
            (byte(i + 2) & 0xC0) == 0x80) {
            wide += utf8_to_utf16(text.substr(start, i - start));
            wide +=
                static_cast<char16_t>(0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F));
            start = i + 3;
            i += 2;
        }
    }
    wide += utf8_to_utf16(text.substr(start));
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
        // Backslashes double only before a quote, which itself gets one more.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

// This process's environment with `overrides` set on top (names compare case-insensitively),
// as the double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::string>& overrides) {
    std::vector<std::wstring> names;
    for (const auto& [name, value] : overrides) {
        names.push_back(upper(widen(name)));
    }
    std::wstring block;
    wchar_t* current = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = current; current != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring text(entry);
        // Entries such as "=C:=C:\dir" begin with "="; their name goes up to the second "=".
        const std::wstring name = upper(text.substr(0, text.find(L'=', 1)));
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            block += text;
            block.push_back(L'\0');
        }
    }
    if (current != nullptr) {
        ::FreeEnvironmentStringsW(current);
    }
    for (const auto& [name, value] : overrides) {
        block += widen(name) + L"=" + widen(value);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    handle = nullptr;
}

// A handle closed when the object goes away unless taken.
class Handle {
public:
    Handle() = default;
    ~Handle() { close_handle(m_handle); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE* out() { return &m_handle; }
    HANDLE get() const { return m_handle; }
    HANDLE take() { return std::exchange(m_handle, nullptr); }
    void reset() { close_handle(m_handle); }

private:
    HANDLE m_handle = nullptr;
};

// Opens a file, or the null device, for the child to inherit.
HANDLE open_for_child(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Shared, so that a test reads the child's output while the child writes it.
    return ::CreateFileW(path.empty() ? L"NUL" : path.wstring().c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Takes what the pipe holds now, without waiting for more.
void read_available(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD available = 0;
    // Each round takes a non-empty chunk; a pipe holds a bounded amount.
    for (int round = 0; pipe != nullptr && round < 1024; ++round) {
        DWORD got = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0 ||
            !::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
            got == 0) {
            return;
        }
        into.append(buffer, got);
    }
}

DWORD creation_flags(Console console) {
    switch (console) {
    case Console::none:
        return DETACHED_PROCESS;
    case Console::no_window:
        return CREATE_NO_WINDOW;
    case Console::own:
        return CREATE_NEW_CONSOLE;
    }
    return DETACHED_PROCESS;
}

} // namespace

// The output pipes are drained by polling, never read to their end: under Wine another process
// can keep a pipe's other end open after the child was terminated, so the end may never come.
// All a child wrote before it ended is in the pipe by then.
struct Process::Child {
    HANDLE process = nullptr;
    std::uint32_t pid = 0;
    HANDLE held_input = nullptr; // our end of a standard input only write_input writes
    std::thread feeder;          // writes the input, then closes our end; or one write_input
    std::string input;
    std::atomic<bool> fed{true}; // the last write_input's write has returned
    bool fed_whole = true;       // and took every byte (read once `fed`)
    HANDLE out_pipe = nullptr;
    HANDLE err_pipe = nullptr;
    std::string out;
    std::string err;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    std::optional<Exit> exit; // once reaped
    bool reap_until_gone = false;
    bool ends_only_when_ended = false;
    bool terminate_sent = false; // Process::terminate ended it while it ran

    ~Child() {
        if (feeder.joinable()) {
            feeder.join();
        }
        for (HANDLE* handle : {&process, &held_input, &out_pipe, &err_pipe}) {
            close_handle(*handle);
        }
    }

    void drain() {
        read_available(out_pipe, out);
        read_available(err_pipe, err);
    }

    // The child has ended: collect the rest of what it wrote and how it ended, and let its ID
    // go: while any process holds a handle, Windows counts an ended process as alive.
    void reap() {
        drain();
        // A feeder still writing fails once the child's end of the pipe has gone with it.
        if (feeder.joinable()) {
            feeder.join();
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        exit = Exit{.code = static_cast<int>(code),
                    .signal = 0,
                    .killed = code == k_killed_exit_code,
                    .terminated =
                        code == k_terminated_exit_code && (ends_only_when_ended || terminate_sent),
                    .timed_out = false,
                    .peak_memory_kib = 0};
        for (HANDLE* handle : {&process, &held_input, &out_pipe, &err_pipe}) {
            close_handle(*handle);
        }
        // Other holders of a handle (a console host, Wine's server) can keep the ID openable for
        // a moment.
        for (DWORD waited_ms = 0; reap_until_gone && waited_ms < k_gone_limit_ms; waited_ms += 10) {
            const HANDLE probe = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            if (probe == nullptr) {
                break;
            }
            ::CloseHandle(probe);
            ::Sleep(10);
        }
    }
};

void Process::DeleteChild::operator()(Child* child) const {
    delete child;
}

Result<Process> Process::start(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments, const Launch& launch) {
    ChildPointer child(new Child);
    // Every handle here is made uninheritable but the child's three, which are listed for it.
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    const bool piped_input = launch.input || launch.hold_input;
    if (piped_input) {
        if (!::CreatePipe(in_read.out(), in_write.out(), nullptr, 0)) {
            return make_error(windows_error("CreatePipe"));
        }
    } else {
        *in_read.out() = open_for_child({}, GENERIC_READ, OPEN_EXISTING);
        if (in_read.get() == INVALID_HANDLE_VALUE) {
            return make_error(windows_error("CreateFileW(NUL)"));
        }
    }
    if (launch.output == Output::files) {
        child->out_file = launch.output_dir / (launch.output_name + ".out");
        child->err_file = launch.output_dir / (launch.output_name + ".err");
    }
    const auto open_output = [&](Handle& read, Handle& write, const std::filesystem::path& file) {
        if (launch.output == Output::pipes) {
            return ::CreatePipe(read.out(), write.out(), nullptr, 0) != FALSE;
        }
        *write.out() = open_for_child(
            file, GENERIC_WRITE, launch.output == Output::files ? CREATE_ALWAYS : OPEN_EXISTING);
        return write.get() != INVALID_HANDLE_VALUE;
    };
    bool opened = open_output(err_read, err_write, child->err_file);
    if (launch.output_gone) {
        // Nobody reads: once the child has started, every write to the pipe fails.
        opened = opened && ::CreatePipe(out_read.out(), out_write.out(), nullptr, 0);
        out_read.reset();
    } else {
        opened = opened && open_output(out_read, out_write, child->out_file);
    }
    if (!opened) {
        return make_error(windows_error("CreatePipe or CreateFileW"));
    }
    HANDLE inherited[] = {in_read.get(), out_write.get(), err_write.get()};
    for (HANDLE handle : inherited) {
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }

    // The child inherits its three standard handles and nothing else: any other handle this
    // process holds open at that moment (a file a test keeps open, another child's pipe)
    // would otherwise stay open in the child for its whole life.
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
    std::wstring environment;
    if (!launch.environment.empty()) {
        environment = environment_block(launch.environment);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    if (launch.console == Console::own) {
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    }
    startup.StartupInfo.hStdInput = in_read.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    // A program named without a directory is looked up as a shell would.
    const std::wstring application = program.wstring();
    // On a busy machine Wine now and then fails a start with ERROR_INTERNAL_ERROR before the
    // program has run at all: such a start is tried again, a few times.
    bool created = false;
    for (int attempt = 1; listed; ++attempt) {
        created = ::CreateProcessW(program.has_parent_path() ? application.c_str() : nullptr,
                                   command_line.data(), nullptr, nullptr, TRUE,
                                   creation_flags(launch.console) | CREATE_UNICODE_ENVIRONMENT |
                                       EXTENDED_STARTUPINFO_PRESENT,
                                   environment.empty() ? nullptr : environment.data(), nullptr,
                                   &startup.StartupInfo, &info);
        if (created || attempt == 3 || ::GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string failure =
        listed ? windows_error("CreateProcessW") : windows_error("UpdateProcThreadAttribute");
    ::DeleteProcThreadAttributeList(list);
    if (!created) {
        return make_error(failure + " for " + os::path_to_utf8(program));
    }
    ::CloseHandle(info.hThread);
    child->process = info.hProcess;
    child->pid = info.dwProcessId;
    child->reap_until_gone = launch.reap_until_gone;
    child->ends_only_when_ended = launch.ends_only_when_ended;
    child->out_pipe = out_read.take();
    child->err_pipe = err_read.take();
    if (launch.hold_input) {
        child->held_input = in_write.take();
    } else if (piped_input) {
        // A child that never reads leaves the write blocked until it ends and the pipe breaks.
        child->input = launch.input.value_or("");
        child->feeder = std::thread([pipe = in_write.take(), &input = child->input] {
            std::string_view rest = input;
            DWORD written = 0;
            while (!rest.empty() && ::WriteFile(pipe, rest.data(), static_cast<DWORD>(rest.size()),
                                                &written, nullptr)) {
                rest.remove_prefix(written);
            }
            ::CloseHandle(pipe);
        });
    }
    // Our copies of the child's ends close here, so that the pipes end with the child.
    return Process(std::move(child));
}

std::uint32_t Process::pid() const {
    return m_child ? m_child->pid : 0;
}

std::optional<Exit> Process::wait(std::chrono::milliseconds limit) {
    if (!m_child || m_child->exit) {
        return m_child ? m_child->exit : std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Short waits while output comes through pipes: a child blocks once its pipe is full.
    const bool draining = m_child->out_pipe != nullptr || m_child->err_pipe != nullptr;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto slice = std::max<std::chrono::milliseconds::rep>(left.count(), 0);
        if (draining) {
            slice = std::min<std::chrono::milliseconds::rep>(slice, 2);
        }
        if (::WaitForSingleObject(m_child->process, static_cast<DWORD>(slice)) == WAIT_OBJECT_0) {
            m_child->reap();
            return m_child->exit;
        }
        if (left.count() <= 0) {
            return std::nullopt;
        }
        m_child->drain();
    }
}

Exit Process::kill() {
    if (!m_child) {
        return {};
    }
    if (!m_child->exit) {
        // Through the handle of the process we started, never by a name or a bare ID. A child
        // that has just ended keeps its own exit code.
        ::TerminateProcess(m_child->process, k_killed_exit_code);
        ::WaitForSingleObject(m_child->process, k_reap_limit_ms);
        m_child->reap();
    }
    return *m_child->exit;
}

Exit Process::terminate() {
    if (!m_child) {
        return {};
    }
    // While this process holds the handle, the ID names no other process.
    if (!m_child->exit && ::WaitForSingleObject(m_child->process, 0) == WAIT_TIMEOUT) {
        m_child->terminate_sent = true;
        os::terminate_process(m_child->pid);
    }
    if (!m_child->exit) {
        ::WaitForSingleObject(m_child->process, k_reap_limit_ms);
        m_child->reap();
    }
    return *m_child->exit;
}

// Through tests/helpers/console_event.cpp, started without a console so that it can attach to
// the child's: a program on a console without a window (Console::no_window) cannot send events
// through the console it attaches.
bool Process::request_stop(StopRequest how) {
    if (!m_child || m_child->exit) {
        return false;
    }
    auto sender = Process::start(
        program_beside_this_one("console_event"),
        {std::to_string(m_child->pid), how == StopRequest::Interrupt ? "c" : "break"},
        {.output = Output::discard});
    return sender && sender->finish(k_stop_request_limit).code == 0;
}

// A write to a pipe blocks until the child reads, and nothing portable bounds it: the write runs
// on a thread of its own, which a child that never reads holds until it ends and the pipe breaks.
bool Process::write_input(std::string_view bytes, std::chrono::milliseconds limit) {
    if (!m_child || m_child->exit || m_child->held_input == nullptr) {
        return false;
    }
    Child& child = *m_child;
    if (child.feeder.joinable()) {
        if (!child.fed) {
            return false; // an earlier write is still blocked
        }
        child.feeder.join();
    }
    child.input.assign(bytes);
    child.fed = false;
    child.feeder = std::thread([&child] {
        std::string_view rest = child.input;
        DWORD written = 0;
        while (!rest.empty() && ::WriteFile(child.held_input, rest.data(),
                                            static_cast<DWORD>(rest.size()), &written, nullptr)) {
            rest.remove_prefix(written);
        }
        child.fed_whole = rest.empty();
        child.fed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child blocked on a full output pipe reads no more input.
    while (!child.fed && std::chrono::steady_clock::now() < deadline) {
        child.drain();
        ::Sleep(2);
    }
    return child.fed && child.fed_whole;
}

bool Process::close_input() {
    if (!m_child || m_child->held_input == nullptr || !m_child->fed) {
        return false;
    }
    if (m_child->feeder.joinable()) {
        m_child->feeder.join();
    }
    close_handle(m_child->held_input);
    return true;
}

std::string Process::out() const {
    return m_child ? captured(m_child->out, m_child->out_file) : "";
}

std::string Process::err() const {
    return m_child ? captured(m_child->err, m_child->err_file) : "";
}

std::filesystem::path program_beside_this_one(std::string_view name) {
    std::wstring own(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
        if (n != 0 && n < own.size()) {
            own.resize(n);
            return std::filesystem::path(own).parent_path() / (widen(name) + L".exe");
        }
        own.resize(own.size() * 2);
    }
    return {};
}

} // namespace kiv::test

#endif
