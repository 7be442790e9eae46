// The Windows process runner; the POSIX one is in run_process_posix.cpp.
#ifdef _WIN32

#include "base/text.hpp"

#include "support/run_process.hpp"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>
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

class Handle {
public:
    Handle() = default;
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE* out() { return &m_handle; }
    HANDLE get() const { return m_handle; }
    void reset() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_handle);
        }
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// A pipe whose child end is inherited and whose parent end is not.
bool make_pipe(Handle& read, Handle& write, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(read.out(), write.out(), &inherit, 0)) {
        return false;
    }
    return ::SetHandleInformation(child_reads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0);
}

void read_all(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD got = 0;
    // Ends when the child's end closes (it exited or was ended) or on any error.
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
}

} // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, std::string_view input,
                                  const std::map<std::string, std::string>& environment,
                                  std::chrono::milliseconds limit) {
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    if (!make_pipe(in_read, in_write, true) || !make_pipe(out_read, out_write, false) ||
        !make_pipe(err_read, err_write, false)) {
        return make_error(windows_error("CreatePipe"));
    }

    std::wstring command_line = quote(program.wstring());
    for (const std::string& argument : arguments) {
        command_line += L" " + quote(widen(argument));
    }
    std::wstring env = environment_block(environment);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr,
                          &startup, &process)) {
        return make_error(windows_error("CreateProcessW"));
    }
    Handle child;
    *child.out() = process.hProcess;
    ::CloseHandle(process.hThread);
    in_read.reset();
    out_write.reset();
    err_write.reset();

    ProcessOutput result{.exit_code = -1, .out = {}, .err = {}};
    std::thread out_reader(read_all, out_read.get(), std::ref(result.out));
    std::thread err_reader(read_all, err_read.get(), std::ref(result.err));
    // A child that never reads leaves the write blocked until the child ends and the pipe breaks.
    std::thread writer([&in_write, input] {
        DWORD written = 0;
        std::string_view rest = input;
        while (!rest.empty() && ::WriteFile(in_write.get(), rest.data(),
                                            static_cast<DWORD>(rest.size()), &written, nullptr)) {
            rest.remove_prefix(written);
        }
        in_write.reset();
    });

    const bool finished =
        ::WaitForSingleObject(child.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    if (!finished) {
        // Ended through the handle of the process we started, never by a name or a bare ID.
        ::TerminateProcess(child.get(), 1);
        ::WaitForSingleObject(child.get(), 10000);
    }
    writer.join();
    out_reader.join();
    err_reader.join();
    if (!finished) {
        return make_error("the child did not finish within the time limit");
    }
    DWORD code = 0;
    ::GetExitCodeProcess(child.get(), &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

} // namespace kiv::test

#endif
