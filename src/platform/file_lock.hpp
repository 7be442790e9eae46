// An exclusive lock on a file, held by one process at a time for as long as the object lives:
// what several kiv processes decide together (a session's perch name) is decided under it.

#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <memory>

namespace kiv::os {

class FileLock {
public:
    // Creates `path` (private) when missing and waits until this process holds its lock. The
    // system releases it when the process ends, however it ends.
    static Result<FileLock> acquire(const std::filesystem::path& path);

    // Whether some process holds the lock of the existing file `path` now, without waiting:
    // Free when the file is missing or its lock could be taken (it is let go again at once),
    // Held when another holder has it, Unknown when the file cannot be opened to ask.
    enum class Probe : unsigned char { Free, Held, Unknown };
    static Probe probe(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    struct Held;
    explicit FileLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> m_held;
};

} // namespace kiv::os
