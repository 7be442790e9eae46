#include "common/files.hpp"

#include "platform/file_os.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace kiv {
namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Error file_error(const char* operation, const std::filesystem::path& path, std::string cause) {
    return Error{std::string(operation) + " " + os::path_to_utf8(path) + ": " + std::move(cause)};
}

Error file_error(const char* operation, const std::filesystem::path& path,
                 const std::error_code& ec) {
    return file_error(operation, path, ec.message());
}

// Writes `content` to `file` and closes it; the error names `path`.
Result<void> write_and_close(std::FILE* file, const std::filesystem::path& path,
                             std::string_view content) {
    errno = 0;
    bool written =
        content.empty() || std::fwrite(content.data(), 1, content.size(), file) == content.size();
    int error = written ? 0 : errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        return std::unexpected(
            file_error("cannot write", path, error != 0 ? errno_text(error) : "write failed"));
    }
    return {};
}

// A name beside `path` that no other writer picks: this process's ID and a running count.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> count{0};
    std::filesystem::path name(".");
    name += path.filename();
    name += ".tmp-" + std::to_string(os::current_process_id()) + "-" + std::to_string(count++);
    return std::filesystem::path(path).replace_filename(name);
}

} // namespace

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

bool is_directory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) && !ec;
}

Result<std::vector<std::filesystem::directory_entry>>
list_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        return std::unexpected(file_error("cannot list", dir, ec));
    }
    std::vector<std::filesystem::directory_entry> entries;
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    return entries;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    // Opening a directory succeeds on some systems; refuse it with a clear cause.
    if (kiv::is_directory(path)) {
        return std::unexpected(file_error("cannot read", path, errno_text(EISDIR)));
    }
    // The C library's stream, not a C++ file stream: a stream of the standard library builds
    // the global locale on its first use, a tenth of a whole `kiv send` to a listener.
    std::error_code ec;
    std::FILE* in = os::open_file_for_reading(path, ec);
    if (in == nullptr) {
        return std::unexpected(file_error("cannot open", path, ec));
    }
    std::string content;
    // Left unfilled: fread() writes it, and zeroing 64 KiB for every small file cost more than
    // reading the file itself.
    std::array<char, 64 * 1024> buffer;
    std::size_t got = 0;
    errno = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        content.append(buffer.data(), got);
    }
    const bool failed = std::ferror(in) != 0;
    const int error = failed ? errno : 0;
    std::fclose(in);
    if (failed) {
        return std::unexpected(
            file_error("cannot read", path, error != 0 ? errno_text(error) : "read failed"));
    }
    return content;
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (path_exists(dir)) {
        return kiv::is_directory(dir) ? std::error_code()
                                      : std::make_error_code(std::errc::not_a_directory);
    }
    // The missing ones, from `dir` up to the first that exists, then made top down.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = dir; !at.empty() && !path_exists(at);) {
        missing.push_back(at);
        std::filesystem::path parent = at.parent_path();
        if (parent == at) {
            break;
        }
        at = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::error_code ec = os::create_private_directory(*it);
        if (ec && !(ec == std::errc::file_exists && kiv::is_directory(*it))) {
            return ec;
        }
    }
    return {};
}

Result<void> create_private_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::FILE* file = os::open_private_file(path, os::OpenMode::CreateNew, ec);
    if (file == nullptr) {
        if (ec == std::errc::file_exists) {
            return {};
        }
        return std::unexpected(file_error("cannot create", path, ec));
    }
    return write_and_close(file, path, "");
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content) {
    std::error_code ec;
    std::FILE* file = os::open_private_file(path, os::OpenMode::CreateOrTruncate, ec);
    if (file == nullptr) {
        return std::unexpected(file_error("cannot create", path, ec));
    }
    return write_and_close(file, path, content);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary;
    std::FILE* file = nullptr;
    std::error_code ec;
    // A name left behind by a writer that died is skipped, not reused.
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        temporary = temporary_beside(path);
        file = os::open_private_file(temporary, os::OpenMode::CreateNew, ec);
        if (file == nullptr && ec != std::errc::file_exists) {
            break;
        }
    }
    if (file == nullptr) {
        return std::unexpected(file_error("cannot create", temporary, ec));
    }
    auto discard = [&temporary](Error error) -> Result<void> {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(std::move(error));
    };
    if (const auto kept = os::copy_permissions(path, file)) {
        std::fclose(file);
        return discard(file_error("cannot copy the permissions of", path, kept));
    }
    if (auto written = write_and_close(file, temporary, content); !written) {
        return discard(std::move(written.error()));
    }
    if (const auto replaced = os::replace_file(temporary, path)) {
        return discard(file_error("cannot replace", path, replaced));
    }
    return {};
}

} // namespace kiv
