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

FileLock::Probe FileLock::probe(const std::filesystem::path& path) {
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Probe::Free
                                                                              : Probe::Unknown;
    }
    OVERLAPPED whole{};
    Probe answer = Probe::Unknown;
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
        OVERLAPPED again{};
        (void)::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &again);
        answer = Probe::Free;
    } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
        answer = Probe::Held;
    }
    ::CloseHandle(handle);
    return answer;
}

FileLock::FileLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

} // namespace kiv::os
