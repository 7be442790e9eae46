#include "platform/file_owner.hpp"
#include "platform/path.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kiv::os {
namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Error read_error(const char* operation, const std::filesystem::path& path, std::string cause) {
    return Error{std::string(operation) + " " + path_to_utf8(path) + ": " + std::move(cause)};
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(m_fd); }
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Result<std::optional<OwnedText>> read_owned_text(const std::filesystem::path& path) {
    // Not blocking: a FIFO put in the file's place would hold the open until someone writes.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        if (error == ELOOP) {
            return std::unexpected(read_error("cannot read", path, "it is a link"));
        }
        return std::unexpected(read_error("cannot open", path, errno_text(error)));
    }
    const Descriptor file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(read_error("cannot read", path, errno_text(errno)));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(read_error("cannot read", path, "it is not a regular file"));
    }
    OwnedText owned;
    owned.ours = status.st_uid == ::geteuid();
    owned.owner = "uid " + std::to_string(status.st_uid);
#ifdef __APPLE__
    const timespec& written = status.st_mtimespec;
#else
    const timespec& written = status.st_mtim;
#endif
    owned.written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(written.tv_sec) + std::chrono::nanoseconds(written.tv_nsec)));
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(read_error("cannot read", path, errno_text(errno)));
        }
        owned.text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return owned;
}

} // namespace kiv::os
