#include "platform/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace kiv::os {

struct FileLock::Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) {
            ::close(fd); // closing the last descriptor releases the lock
        }
    }
};

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto held = std::make_unique<Held>();
    held->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held->fd < 0) {
        return make_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    while (::flock(held->fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return make_error("cannot lock " + path.string() + ": " + std::strerror(errno));
        }
    }
    return FileLock(std::move(held));
}

FileLock::Probe FileLock::probe(const std::filesystem::path& path) {
    // O_NOFOLLOW: a link planted in place of the file names nobody.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT ? Probe::Free : Probe::Unknown;
    }
    // flock locks belong to the open file, whichever process or PID namespace holds it.
    Probe answer = Probe::Unknown;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            answer = Probe::Free;
            break;
        }
        if (errno == EWOULDBLOCK) {
            answer = Probe::Held;
            break;
        }
        if (errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return answer;
}

FileLock::FileLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

} // namespace kiv::os
