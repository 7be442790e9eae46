#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv {

// A metadata query that follows links; any failure counts as absence.
bool path_exists(const std::filesystem::path& path);

// True when `path` is a directory, following links; any failure counts as no.
bool is_directory(const std::filesystem::path& path);

// The entries of `dir` in the order the listing yields them; a listing that fails part-way
// ends there with the entries it has. Fails only when the listing cannot start.
Result<std::vector<std::filesystem::directory_entry>>
list_directory(const std::filesystem::path& dir);

// The whole file as bytes (no text conversion).
Result<std::string> read_file(const std::filesystem::path& path);

// What kiv creates is the user's alone (POSIX: directories 0700, files 0600; Windows: the folder's
// ACL). What exists already keeps its permissions: a user may share a nuk home on purpose.
// Whoever shares it may plant a link where kiv writes, so a file is written only through a plain
// file of its own name: a link there (POSIX: a symbolic link; Windows: a symbolic link, junction
// or mount point), a file that other names link to (a hard link) or a pipe is refused and left
// as it is, and what it points at is never touched. Links in the directories above are followed.

// Creates `dir` with each missing parent, each private. A directory that exists, also one made
// meanwhile by another process, counts as created; anything else at `dir` is not_a_directory.
// On failure, the error of the step that failed.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates `path` as an empty private file unless something is there already (a link too), which
// is left as it is and counts as success.
Result<void> create_private_file(const std::filesystem::path& path);

// Creates (private) or truncates `path` and writes `content`. An existing file keeps its
// permissions, being rewritten in place; a link or anything else refused (above) is not.
Result<void> write_file(const std::filesystem::path& path, std::string_view content);

// Replaces `path` with `content` in one step, so that a reader sees the old or the new content
// whole and never a part: the bytes go to a new private temporary file beside `path`, created
// exclusively under a name no other writer picks, which is then renamed over it (on Windows
// tried again while a reader holds `path` open for an instant). A replaced file's permissions
// are kept; a link at `path` is replaced itself, its target neither written nor its permissions
// taken over. On failure the temporary file is removed. Not flushed to the disk.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

} // namespace kiv
