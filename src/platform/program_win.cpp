#include "platform/program.hpp"

#include <string>
#include <system_error>
#include <windows.h>

namespace kiv::os {

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int tries = 0; tries < 8; ++tries) {
        const DWORD got =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) {
            return make_error("cannot tell where this program is: GetModuleFileNameW: " +
                              std::system_category().message(static_cast<int>(::GetLastError())));
        }
        if (got < buffer.size()) {
            buffer.resize(got);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return make_error("cannot tell where this program is: its path is too long");
}

} // namespace kiv::os
