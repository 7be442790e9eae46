#pragma once

#include "base/error.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::os {

// A file's contents together with what the handle they were read through tells of the file, so
// that its owner and its time belong to the very text that was read.
struct OwnedText {
    std::string text;
    // The file belongs to the user running this process. POSIX: its owner is the effective
    // user. Windows: its owner is this process token's user, or the owner that the token gives
    // to what it creates (the Administrators group for an elevated administrator).
    bool ours = false;
    // Who owns it, for a message: "uid 65534", "S-1-5-21-...".
    std::string owner;
    // When its contents were last written, by the system clock.
    std::chrono::system_clock::time_point written;
};

// Reads the regular file at `path` through one handle. A final link is not followed: it is an
// error, as is anything that is not a regular file (POSIX: a FIFO is refused without waiting for
// a writer). Nothing when there is no file at `path` (nor a folder for it).
Result<std::optional<OwnedText>> read_owned_text(const std::filesystem::path& path);

} // namespace kiv::os
