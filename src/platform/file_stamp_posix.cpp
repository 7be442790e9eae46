#include "platform/file_stamp.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::os {

namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& status) {
#ifdef __APPLE__
    const timespec& written = status.st_mtimespec;
#else
    const timespec& written = status.st_mtim;
#endif
    return FileStamp{.exists = true,
                     .device = static_cast<std::uint64_t>(status.st_dev),
                     .file_id = static_cast<std::uint64_t>(status.st_ino),
                     .size = static_cast<std::uint64_t>(status.st_size),
                     .write_ns = nanoseconds(written)};
}

class Descriptor {
public:
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

// `stretch` of the open file, shorter where it ends; nothing when it cannot be read.
std::optional<std::string> read_stretch(int descriptor, const Stretch& stretch) {
    std::string bytes(stretch.size, '\0');
    std::size_t got = 0;
    while (got < stretch.size) {
        const ssize_t read = ::pread(descriptor, bytes.data() + got, stretch.size - got,
                                     static_cast<off_t>(stretch.offset + got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return std::nullopt;
        }
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return FileStamp{};
        }
        return std::nullopt;
    }
    return stamp_of(status);
}

std::optional<FileLook> look_at_file(const std::filesystem::path& path,
                                     std::span<const Stretch> stretches) {
    // Not blocking on a FIFO put in the file's place.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return FileLook{.stamp = {}, .bytes = std::vector<std::string>(stretches.size())};
        }
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    FileLook look{.stamp = stamp_of(status), .bytes = {}};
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
