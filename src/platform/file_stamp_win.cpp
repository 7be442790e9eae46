#include "platform/file_stamp.hpp"

#include <windows.h>

namespace kiv::os {

namespace {

// FILETIME-style 100 ns ticks since 1601 as nanoseconds since 1970.
std::int64_t nanoseconds(LARGE_INTEGER ticks) {
    constexpr std::int64_t k_ticks_1601_to_1970 = 116'444'736'000'000'000;
    return (ticks.QuadPart - k_ticks_1601_to_1970) * 100;
}

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_handle);
        }
    }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    // Asked of the file itself, not of its directory entry, which the file system brings up
    // to date lazily while a writer holds the file open.
    const Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return FileStamp{};
        }
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION identity{};
    if (!::GetFileInformationByHandle(file.get(), &identity)) {
        return std::nullopt;
    }
    LARGE_INTEGER written{};
    written.LowPart = identity.ftLastWriteTime.dwLowDateTime;
    written.HighPart = static_cast<LONG>(identity.ftLastWriteTime.dwHighDateTime);
    return FileStamp{.exists = true,
                     .device = identity.dwVolumeSerialNumber,
                     .file_id = (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) |
                                identity.nFileIndexLow,
                     .size = (static_cast<std::uint64_t>(identity.nFileSizeHigh) << 32) |
                             identity.nFileSizeLow,
                     .write_ns = nanoseconds(written)};
}

} // namespace kiv::os
