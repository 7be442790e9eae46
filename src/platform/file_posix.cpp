#include "platform/file_os.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::os {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

} // namespace

std::error_code create_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
        return last_error();
    }
    return {};
}

namespace {

// A C stream over a file opened with `flags` (and, when it is created, `permissions`).
std::FILE* open_stream(const std::filesystem::path& path, int flags, mode_t permissions,
                       const char* stream_mode, std::error_code& ec) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = last_error();
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, stream_mode);
    if (file == nullptr) {
        ec = last_error();
        ::close(fd);
        return nullptr;
    }
    ec.clear();
    return file;
}

} // namespace

std::FILE* open_private_file(const std::filesystem::path& path, OpenMode mode,
                             std::error_code& ec) {
    const int flags = O_WRONLY | O_CREAT | (mode == OpenMode::CreateNew ? O_EXCL : O_TRUNC);
    return open_stream(path, flags, S_IRUSR | S_IWUSR, "wb", ec);
}

std::FILE* open_file_for_reading(const std::filesystem::path& path, std::error_code& ec) {
    return open_stream(path, O_RDONLY, 0, "rb", ec);
}

std::error_code copy_permissions(const std::filesystem::path& model, std::FILE* file) {
    struct stat status {};
    if (::stat(model.c_str(), &status) != 0) {
        return errno == ENOENT ? std::error_code() : last_error();
    }
    if (::fchmod(::fileno(file), status.st_mode & 0777) != 0) {
        return last_error();
    }
    return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

} // namespace kiv::os
