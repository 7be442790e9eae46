#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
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

// Why an existing entry was not opened for writing: kiv writes only through a plain file of
// its own name, so that whoever else can write a directory of the nuk home cannot point a
// write of kiv's at another file.
enum class Refused : unsigned char {
    Link = 1,   // a symbolic link (Windows: a reparse point that names another entry, a junction)
    OtherNames, // a file with more than one hard link, which other paths name too
    NotAFile,   // a pipe, socket or device
};

class RefusedCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "kiv.refused"; }
    [[nodiscard]] std::string message(int value) const override {
        switch (static_cast<Refused>(value)) {
        case Refused::Link:
            return "a link is there, which kiv does not follow";
        case Refused::OtherNames:
            return "a file that other names link to is there, which kiv does not write";
        case Refused::NotAFile:
            return "something other than a file is there";
        }
        return "refused";
    }
};

inline const std::error_category& refused_category() {
    static const RefusedCategory category;
    return category;
}

inline std::error_code make_error_code(Refused refused) {
    return {static_cast<int>(refused), refused_category()};
}

// `path` opened for writing bytes, or nullptr with `ec` set. The caller closes it (fclose). The
// last component is never followed: an existing link, a file with other hard links or anything
// but a file there is refused (`Refused`) and left as it is, its target untouched. (The
// directories above are followed: a perch may be reached through a link.)
std::FILE* open_private_file(const std::filesystem::path& path, OpenMode mode, std::error_code& ec);

// `path` opened for reading bytes, or nullptr with `ec` set. The caller closes it (fclose).
// Windows: shared for reading and writing, as the file streams open it.
std::FILE* open_file_for_reading(const std::filesystem::path& path, std::error_code& ec);

// Gives the open `file` the permissions of the file at `model`, so that a replacement keeps the
// permissions of what it replaces. A missing `model`, or one that is not a file (a link is not
// followed), leaves `file` as it is. Windows: nothing to do, as a replacement inherits the same
// folder's ACL.
std::error_code copy_permissions(const std::filesystem::path& model, std::FILE* file);

// Puts the file `from` in place of `to` in one step, replacing a file already there; a link at
// `to` is itself replaced, its target untouched. Windows: while a reader holds `to` open without
// delete sharing, the replacement is refused; it is tried again a bounded number of times, a few
// milliseconds apart, and only for that refusal.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace kiv::os
