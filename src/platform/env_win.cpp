#include "base/text.hpp"

#include "platform/env.hpp"

#include <string>
#include <system_error>
#include <windows.h>

namespace kiv::os {
namespace {

std::wstring to_wide(std::string_view text) {
    const std::u16string wide = utf8_to_utf16(text);
    return {wide.begin(), wide.end()};
}

std::string last_error_text() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

} // namespace

EnvValue get_env(const char* name) {
    const std::wstring wide_name = to_wide(name);
    std::wstring buffer(256, L'\0');
    // The value may change between the two calls; retry a few times with the size asked for.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                  static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::unexpected(EnvMissing::Absent);
            }
            return std::string(); // set, and empty
        }
        if (n < buffer.size()) {
            const std::u16string_view value(reinterpret_cast<const char16_t*>(buffer.data()), n);
            std::optional<std::string> text = utf16_to_utf8(value);
            if (!text) {
                return std::unexpected(EnvMissing::NotUnicode);
            }
            return std::move(*text);
        }
        buffer.assign(n, L'\0');
    }
    return std::unexpected(EnvMissing::Absent);
}

const char* describe(EnvMissing why) {
    return why == EnvMissing::Absent ? "not set" : "not valid Unicode";
}

NukHomeRule nuk_home_rule() {
    return NukHomeRule::Windows;
}

Result<void> set_env(const char* name, std::optional<std::string_view> value) {
    const std::wstring wide_name = to_wide(name);
    const std::wstring wide_value = value ? to_wide(*value) : std::wstring();
    if (!::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
        return make_error(std::string("cannot set environment variable ") + name + ": " +
                          last_error_text());
    }
    return {};
}

} // namespace kiv::os
