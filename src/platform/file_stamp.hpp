#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// `size` bytes of a file from `offset`.
struct Stretch {
    std::uint64_t offset = 0;
    std::size_t size = 0;
};

// A file's stamp and stretches of what it holds, read at one look.
struct FileLook {
    FileStamp stamp; // exists false: there is no file
    // One per stretch asked for, shorter where the file ends first (empty: no file).
    std::vector<std::string> bytes;
};

// The stamp of `path` and the bytes of `stretches`, read through one handle while other
// programs use the file: shared for reading, writing and deleting, and taking no lock. Not for a
// file that this process may hold POSIX locks on, such as an SQLite database or its -shm index:
// on POSIX, closing any descriptor of a file drops every lock the process holds on it. Nothing
// when the file cannot be read or is not a regular file.
std::optional<FileLook> look_at_file(const std::filesystem::path& path,
                                     std::span<const Stretch> stretches);

} // namespace kiv::os
