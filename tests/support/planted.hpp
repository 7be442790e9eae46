#pragma once

// What another user who can write a folder of a shared nuk home may plant where kiv writes: a
// link to a file of the user's elsewhere, or a pipe.

#include "support/platform.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kiv::test {

enum class Plant : unsigned char {
    Symlink,         // a symbolic link to `target`
    DanglingSymlink, // a symbolic link to `target`, which does not exist
    HardLink,        // a second name of `target`
    Pipe,            // a named pipe, which no one reads
};

inline const char* plant_name(Plant kind) {
    switch (kind) {
    case Plant::Symlink:
        return "Symlink";
    case Plant::DanglingSymlink:
        return "DanglingSymlink";
    case Plant::HardLink:
        return "HardLink";
    case Plant::Pipe:
        return "Pipe";
    }
    return "?";
}

// Plants `kind` at `at`, naming `target`. Empty when it is there; otherwise why this platform
// cannot have it, for the test's skip message.
inline std::string plant(Plant kind, const std::filesystem::path& target,
                         const std::filesystem::path& at) {
    std::error_code ec;
    switch (kind) {
    case Plant::Symlink:
    case Plant::DanglingSymlink:
#ifdef _WIN32
        // The C++ library of this build makes no links on Windows; Win32 does, in developer
        // mode or with the privilege, as unprivileged as it allows.
        (void)::CreateSymbolicLinkW(at.c_str(), target.c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        if (const DWORD attributes = ::GetFileAttributesW(at.c_str());
            attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            return under_wine()
                       ? "Wine makes no symbolic link (CreateSymbolicLinkW reports success and "
                         "makes none), and it follows a Unix symlink so that no Windows program "
                         "can tell it is one (a handle opened with FILE_FLAG_OPEN_REPARSE_POINT "
                         "is the target's, its attributes no reparse point)"
                       : "this Windows makes no symbolic link without developer mode or the "
                         "privilege to create one";
        }
        return {};
#else
        std::filesystem::create_symlink(target, at, ec);
        return ec ? "cannot create a symbolic link: " + ec.message() : std::string();
#endif
    case Plant::HardLink:
        std::filesystem::create_hard_link(target, at, ec);
        return ec ? "cannot create a hard link: " + ec.message() : std::string();
    case Plant::Pipe:
#ifdef _WIN32
        return "Windows has no named pipe in a folder";
#else
        return ::mkfifo(at.c_str(), 0600) == 0
                   ? std::string()
                   : "cannot create a named pipe: " +
                         std::error_code(errno, std::generic_category()).message();
#endif
    }
    return "unknown plant";
}

} // namespace kiv::test
