#include "platform/file_stamp.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace kiv::os {

namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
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

} // namespace kiv::os
