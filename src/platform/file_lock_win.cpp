#include "platform/file_lock.hpp"
#include "platform/path.hpp"

#include <string>
#include <system_error>
#include <windows.h>

namespace kiv::os {

struct FileLock::Held {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Held() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle); // closing the handle releases the lock
        }
    }
};

namespace {

std::string last_error_text() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

} // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto held = std::make_unique<Held>();
    held->handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held->handle == INVALID_HANDLE_VALUE) {
        return make_error("cannot open " + path_to_utf8(path) + ": " + last_error_text());
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(held->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return make_error("cannot lock " + path_to_utf8(path) + ": " + last_error_text());
    }
    return FileLock(std::move(held));
}

FileLock::FileLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

} // namespace kiv::os
