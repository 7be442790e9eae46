#include "common/files.hpp"

#include "platform/path.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace kiv {
namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Error file_error(const char* operation, const std::filesystem::path& path, std::string cause) {
    return Error{std::string(operation) + " " + os::path_to_utf8(path) + ": " + std::move(cause)};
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

Result<std::string> read_file(const std::filesystem::path& path) {
    // Opening a directory succeeds on some systems; refuse it with a clear cause.
    if (kiv::is_directory(path)) {
        return std::unexpected(file_error("cannot read", path, errno_text(EISDIR)));
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        return std::unexpected(
            file_error("cannot open", path, error != 0 ? errno_text(error) : "open failed"));
    }
    std::string content;
    // Left unfilled: read() writes it, and zeroing 64 KiB for every small file cost more than
    // reading the file itself.
    std::array<char, 64 * 1024> buffer;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        const int error = errno;
        return std::unexpected(
            file_error("cannot read", path, error != 0 ? errno_text(error) : "read failed"));
    }
    return content;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        const int error = errno;
        return std::unexpected(
            file_error("cannot create", path, error != 0 ? errno_text(error) : "open failed"));
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
        const int error = errno;
        return std::unexpected(
            file_error("cannot write", path, error != 0 ? errno_text(error) : "write failed"));
    }
    return {};
}

} // namespace kiv
