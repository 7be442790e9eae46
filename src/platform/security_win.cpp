#include "platform/security_win.hpp"

#include <memory>
#include <system_error>

namespace kiv::os {
namespace {

std::string win32_text(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

template <class Function>
Result<Function> find_call(HMODULE library, const char* name) {
    const FARPROC found = ::GetProcAddress(library, name);
    if (found == nullptr) {
        return make_error(std::string("advapi32.dll has no ") + name + ": " +
                          win32_text(::GetLastError()));
    }
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

} // namespace

const Result<SecurityCalls>& security_calls() {
    static const auto calls = []() -> Result<SecurityCalls> {
        HMODULE library = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr) {
            return make_error("cannot load advapi32.dll: " + win32_text(::GetLastError()));
        }
        auto get_security = find_call<decltype(&::GetSecurityInfo)>(library, "GetSecurityInfo");
        if (!get_security) {
            return forward_error(get_security);
        }
        auto open = find_call<decltype(&::OpenProcessToken)>(library, "OpenProcessToken");
        if (!open) {
            return forward_error(open);
        }
        auto get_token =
            find_call<decltype(&::GetTokenInformation)>(library, "GetTokenInformation");
        if (!get_token) {
            return forward_error(get_token);
        }
        auto equal = find_call<decltype(&::EqualSid)>(library, "EqualSid");
        if (!equal) {
            return forward_error(equal);
        }
        auto text =
            find_call<decltype(&::ConvertSidToStringSidA)>(library, "ConvertSidToStringSidA");
        if (!text) {
            return forward_error(text);
        }
        return SecurityCalls{*get_security, *open, *get_token, *equal, *text};
    }();
    return calls;
}

Result<std::vector<std::uint64_t>> token_information(const SecurityCalls& calls, HANDLE token,
                                                     TOKEN_INFORMATION_CLASS which,
                                                     const std::string& whose) {
    DWORD size = 0;
    calls.get_token_information(token, which, nullptr, 0, &size);
    if (size == 0) {
        return make_error(whose + " token cannot be read: " + win32_text(::GetLastError()));
    }
    std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
    if (!calls.get_token_information(token, which, buffer.data(),
                                     static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)),
                                     &size)) {
        return make_error(whose + " token cannot be read: " + win32_text(::GetLastError()));
    }
    return buffer;
}

std::string sid_text(const SecurityCalls& calls, PSID sid) {
    char* raw = nullptr;
    if (!calls.convert_sid_to_string_sid(sid, &raw)) {
        return "(unnamed)";
    }
    const std::unique_ptr<char, LocalFreeDeleter> text(raw);
    return text.get();
}

} // namespace kiv::os
