#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kiv::os {

// What kiv creates is the user's alone. POSIX: directories get mode 0700 and files 0600, which
// the umask may narrow but never widen. Windows: the new entry inherits the ACL of its folder
// (under %LOCALAPPDATA%, the user's alone).

// Creates the one directory `dir`, whose parent must exist. Anything already at `dir` gives
// std::errc::file_exists and is left as it is.
std::error_code create_private_directory(const std::filesystem::path& dir);

enum class OpenMode : unsigned char {
    // An existing file is emptied and keeps its permissions; a missing one is created private.
    CreateOrTruncate,
    // Only a new file: anything already at the path (a link too) gives std::errc::file_exists.
    CreateNew,
};

// `path` opened for writing bytes, or nullptr with `ec` set. The caller closes it (fclose).
std::FILE* open_private_file(const std::filesystem::path& path, OpenMode mode, std::error_code& ec);

// `path` opened for reading bytes, or nullptr with `ec` set. The caller closes it (fclose).
// Windows: shared for reading and writing, as the file streams open it.
std::FILE* open_file_for_reading(const std::filesystem::path& path, std::error_code& ec);

// Gives the open `file` the permissions of the file at `model`, so that a replacement keeps the
// permissions of what it replaces. A missing `model` leaves `file` as it is. Windows: nothing to
// do, as a replacement inherits the same folder's ACL.
std::error_code copy_permissions(const std::filesystem::path& model, std::FILE* file);

// Puts the file `from` in place of `to` in one step, replacing a file already there. Windows:
// while a reader holds `to` open without delete sharing, the replacement is refused; it is
// tried again a bounded number of times, a few milliseconds apart, and only for that refusal.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace kiv::os
