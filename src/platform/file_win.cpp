#include "platform/file_os.hpp"

#include <cerrno>
#include <chrono>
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

// A C stream over a file opened with `flags` (and, when it is created, `permissions`), its
// handle not inherited by child processes.
std::FILE* open_stream(const std::filesystem::path& path, int flags, int permissions,
                       const char* stream_mode, std::error_code& ec) {
    const int fd = ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, permissions);
    if (fd < 0) {
        ec = last_errno();
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, stream_mode);
    if (file == nullptr) {
        ec = last_errno();
        ::_close(fd);
        return nullptr;
    }
    ec.clear();
    return file;
}

} // namespace

std::FILE* open_private_file(const std::filesystem::path& path, OpenMode mode,
                             std::error_code& ec) {
    const int flags = _O_WRONLY | _O_CREAT | (mode == OpenMode::CreateNew ? _O_EXCL : _O_TRUNC);
    return open_stream(path, flags, _S_IREAD | _S_IWRITE, "wb", ec);
}

std::FILE* open_file_for_reading(const std::filesystem::path& path, std::error_code& ec) {
    return open_stream(path, _O_RDONLY, 0, "rb", ec);
}

std::error_code copy_permissions(const std::filesystem::path&, std::FILE*) {
    return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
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
