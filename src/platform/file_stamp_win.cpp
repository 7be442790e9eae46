#include "platform/file_stamp.hpp"

#include <algorithm>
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

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& identity) {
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

bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// `stretch` of the open file, shorter where it ends; nothing when it cannot be read.
std::optional<std::string> read_stretch(HANDLE file, const Stretch& stretch) {
    std::string bytes(stretch.size, '\0');
    std::size_t got = 0;
    while (got < stretch.size) {
        const std::uint64_t at = stretch.offset + got;
        OVERLAPPED place{};
        place.Offset = static_cast<DWORD>(at & 0xffffffffU);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(stretch.size - got, 1U << 20));
        DWORD read = 0;
        if (!::ReadFile(file, bytes.data() + got, wanted, &read, &place)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return std::nullopt;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    // Asked of the file itself, not of its directory entry, which the file system brings up
    // to date lazily while a writer holds the file open.
    const Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        if (is_missing(::GetLastError())) {
            return FileStamp{};
        }
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION identity{};
    if (!::GetFileInformationByHandle(file.get(), &identity)) {
        return std::nullopt;
    }
    return stamp_of(identity);
}

std::optional<FileLook> look_at_file(const std::filesystem::path& path,
                                     std::span<const Stretch> stretches) {
    // Locks on Windows belong to the handle that took them, so this handle's close disturbs
    // none; a stretch that another handle has locked fails to read.
    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        if (is_missing(::GetLastError())) {
            return FileLook{.stamp = {}, .bytes = std::vector<std::string>(stretches.size())};
        }
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION identity{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file.get(), &identity) ||
        (identity.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    FileLook look{.stamp = stamp_of(identity), .bytes = {}};
    for (const Stretch& stretch : stretches) {
        auto bytes = read_stretch(file.get(), stretch);
        if (!bytes) {
            return std::nullopt;
        }
        look.bytes.push_back(std::move(*bytes));
    }
    return look;
}

} // namespace kiv::os
