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

int open_retrying(const std::filesystem::path& path, int flags, mode_t permissions) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A C stream over the open `fd`, which it then owns; nullptr with `ec` set, `fd` closed.
std::FILE* stream_over(int fd, const char* stream_mode, std::error_code& ec) {
    std::FILE* file = ::fdopen(fd, stream_mode);
    if (file == nullptr) {
        ec = last_error();
        ::close(fd);
        return nullptr;
    }
    ec.clear();
    return file;
}

// Why an open that does not follow links failed, when what stands at `path` is the reason: the
// error of a link (ELOOP; EMLINK on FreeBSD) or of a pipe without a reader (ENXIO) says so less
// plainly than this.
std::error_code open_failure(const std::filesystem::path& path, int error) {
    struct stat status {};
    const bool told = error == ELOOP || error == EMLINK || error == ENXIO;
    if (told && ::lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            return make_error_code(Refused::Link);
        }
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            return make_error_code(Refused::NotAFile);
        }
    }
    return {error, std::generic_category()};
}

// What the open `fd` is when it is not a file kiv may write: a pipe or device, or a file that
// other names link to (whoever can write the directory could have linked it to a file of the
// user's elsewhere).
std::error_code refused_as_opened(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return last_error();
    }
    if (!S_ISREG(status.st_mode)) {
        return make_error_code(Refused::NotAFile);
    }
    if (status.st_nlink > 1) {
        return make_error_code(Refused::OtherNames);
    }
    return {};
}

} // namespace

std::error_code create_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
        return last_error();
    }
    return {};
}

std::FILE* open_private_file(const std::filesystem::path& path, OpenMode mode,
                             std::error_code& ec) {
    // O_NOFOLLOW refuses a link as `path` itself; O_NONBLOCK makes a pipe fail at once rather
    // than wait for a reader, and changes nothing for a file. The file is emptied only once it
    // is known to be one that kiv may write.
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (mode == OpenMode::CreateNew ? O_EXCL : 0);
    const int fd = open_retrying(path, flags, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        ec = open_failure(path, errno);
        return nullptr;
    }
    std::error_code failed = refused_as_opened(fd);
    if (!failed && mode == OpenMode::CreateOrTruncate && ::ftruncate(fd, 0) != 0) {
        failed = last_error();
    }
    if (!failed) {
        const int status_flags = ::fcntl(fd, F_GETFL);
        if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
            failed = last_error();
        }
    }
    if (failed) {
        ec = failed;
        ::close(fd);
        return nullptr;
    }
    return stream_over(fd, "wb", ec);
}

std::FILE* open_file_for_reading(const std::filesystem::path& path, std::error_code& ec) {
    // O_NONBLOCK: a pipe planted where a file is read would hold the reader for ever; it is
    // refused, as is anything but a plain file.
    const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        ec = last_error();
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ec = S_ISDIR(status.st_mode) ? std::error_code(EISDIR, std::generic_category())
                                     : make_error_code(Refused::NotAFile);
        ::close(fd);
        return nullptr;
    }
    return stream_over(fd, "rb", ec);
}

std::error_code copy_permissions(const std::filesystem::path& model, std::FILE* file) {
    struct stat status {};
    if (::lstat(model.c_str(), &status) != 0) {
        return errno == ENOENT ? std::error_code() : last_error();
    }
    // The target of a link is not what the replacement replaces: the replacement stays private.
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    if (::fchmod(::fileno(file), status.st_mode & 0777) != 0) {
        return last_error();
    }
    return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename() replaces a link at `to` itself, never its target.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

} // namespace kiv::os
