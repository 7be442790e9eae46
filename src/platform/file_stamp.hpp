#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kiv::os {

// What the file system tells of a file without opening its contents: which file it is, how
// long, and when its contents last changed. Every write to a file changes its stamp, provided
// the write is later than the stamp's time by more than the file system's granularity. (Not
// the time of the last status change: SQLite, run as root, gives a WAL its owner again at
// every opening, which changes that time without a write.)
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    // Nanoseconds since 1970-01-01T00:00:00Z.
    std::int64_t write_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (a missing file has exists false), or nothing when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

} // namespace kiv::os
