#include "platform/file_os.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <thread>
#include <windows.h>

namespace kiv::os {
namespace {

std::error_code last_errno() {
    return {errno, std::generic_category()};
}

// A reader that holds the target open without delete sharing (kiv list reading info.json, say)
// makes a replacement fail for as long as it reads; small files are read in far less than the
// tries take together.
constexpr int k_replace_attempts = 100;
constexpr auto k_replace_pause = std::chrono::milliseconds(5);

} // namespace

// The C runtime's calls, as std::filesystem and the file streams use them: the same error
// texts, and the new entry inherits its folder's ACL.
std::error_code create_private_directory(const std::filesystem::path& dir) {
    if (::_wmkdir(dir.c_str()) != 0) {
        return last_errno();
    }
    return {};
}

namespace {

// A stream over the open descriptor `fd`, which it then owns; nullptr (and `fd` closed) when
// none can be made.
std::FILE* stream_over(int fd, const char* stream_mode, std::error_code& ec) {
    std::FILE* file = ::_fdopen(fd, stream_mode);
    if (file == nullptr) {
        ec = last_errno();
        ::_close(fd);
        return nullptr;
    }
    ec.clear();
    return file;
}

// A C stream over a file opened with `flags` (and, when it is created, `permissions`), its
// handle not inherited by child processes.
std::FILE* open_stream(const std::filesystem::path& path, int flags, int permissions,
                       const char* stream_mode, std::error_code& ec) {
    const int fd = ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, permissions);
    if (fd < 0) {
        ec = last_errno();
        return nullptr;
    }
    return stream_over(fd, stream_mode, ec);
}

} // namespace

namespace {

// The error of a Win32 file call: the C runtime's errno for the causes that callers tell apart
// (something already there, no such folder, a refusal), as its own calls report them; Win32's
// code for any other.
std::error_code file_error(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return {EEXIST, std::generic_category()};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {ENOENT, std::generic_category()};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return {EACCES, std::generic_category()};
    default:
        return {static_cast<int>(error), std::system_category()};
    }
}

std::error_code last_file_error() {
    return file_error(::GetLastError());
}

// Write access, and the attributes that tell what was opened; shared as the C runtime's open
// shares a file.
HANDLE open_for_writing(const std::filesystem::path& path, DWORD disposition, DWORD flags) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Checks what `handle`, opened without following a reparse point, is. A symbolic link, a
// junction or a mount point (a reparse point that names another entry) is refused; so are a
// directory and a file that other names link to. Any other reparse point (a cloud or
// deduplicated file) is a file whose driver must see the write: `handle` is replaced by the
// same file opened the ordinary way, refused if that turns out to be another file.
std::error_code refused_as_opened(HANDLE& handle, const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == 0) {
        return last_file_error();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) == 0 ||
            IsReparseTagNameSurrogate(tag.ReparseTag)) {
            return make_error_code(Refused::Link);
        }
        const HANDLE followed = open_for_writing(path, OPEN_EXISTING, 0);
        if (followed == INVALID_HANDLE_VALUE) {
            return last_file_error();
        }
        BY_HANDLE_FILE_INFORMATION followed_info{};
        const bool known = ::GetFileInformationByHandle(followed, &followed_info) != 0;
        ::CloseHandle(handle);
        handle = followed;
        if (!known) {
            return last_file_error();
        }
        if (!same_file(info, followed_info)) {
            return make_error_code(Refused::Link);
        }
        info = followed_info;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {EISDIR, std::generic_category()};
    }
    if (info.nNumberOfLinks > 1) {
        return make_error_code(Refused::OtherNames);
    }
    return {};
}

} // namespace

std::FILE* open_private_file(const std::filesystem::path& path, OpenMode mode,
                             std::error_code& ec) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link at `path` itself rather than what it names; the
    // file is emptied only once it is known to be one that kiv may write. The handle is not
    // inherited by child processes, and the new file inherits its folder's ACL.
    HANDLE handle = open_for_writing(path, mode == OpenMode::CreateNew ? CREATE_NEW : OPEN_ALWAYS,
                                     FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_file_error();
        return nullptr;
    }
    std::error_code failed = refused_as_opened(handle, path);
    if (!failed && mode == OpenMode::CreateOrTruncate && ::SetEndOfFile(handle) == 0) {
        failed = last_file_error();
    }
    int fd = -1;
    if (!failed) {
        fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            failed = last_errno();
        }
    }
    if (failed) {
        ::CloseHandle(handle);
        ec = failed;
        return nullptr;
    }
    return stream_over(fd, "wb", ec);
}

std::FILE* open_file_for_reading(const std::filesystem::path& path, std::error_code& ec) {
    return open_stream(path, _O_RDONLY, 0, "rb", ec);
}

std::error_code copy_permissions(const std::filesystem::path&, std::FILE*) {
    return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // MoveFileExW replaces a link at `to` itself, never what it names.
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
            return {};
        }
        const DWORD error = ::GetLastError();
        // Only a reader's handle passes; any other failure stays what it is.
        const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!held || attempt == k_replace_attempts) {
            return {static_cast<int>(error), std::system_category()};
        }
        std::this_thread::sleep_for(k_replace_pause);
    }
}

} // namespace kiv::os
