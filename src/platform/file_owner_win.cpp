#include "platform/file_owner.hpp"
#include "platform/path.hpp"
#include "platform/security_win.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace kiv::os {
namespace {

std::string win32_text(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

Error read_error(const char* operation, const std::filesystem::path& path, std::string cause) {
    return Error{std::string(operation) + " " + path_to_utf8(path) + ": " + std::move(cause)};
}

struct CloseHandleDeleter {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, CloseHandleDeleter>;

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// Whether `owner` is this process's user, or the owner its token gives to what it creates.
Result<bool> is_ours(const SecurityCalls& calls, PSID owner) {
    HANDLE raw_token = nullptr;
    if (!calls.open_process_token(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return make_error("this process's token cannot be opened: " + win32_text(::GetLastError()));
    }
    const UniqueHandle token(raw_token);
    auto user = token_information(calls, token.get(), TokenUser, "this process's");
    if (!user) {
        return forward_error(user);
    }
    if (calls.equal_sid(owner, reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid)) {
        return true;
    }
    auto default_owner = token_information(calls, token.get(), TokenOwner, "this process's");
    if (!default_owner) {
        return forward_error(default_owner);
    }
    return calls.equal_sid(owner,
                           reinterpret_cast<const TOKEN_OWNER*>(default_owner->data())->Owner) != 0;
}

std::chrono::system_clock::time_point system_time(FILETIME time) {
    // 100-nanosecond units since 1601-01-01; the Unix epoch is 11644473600 s later.
    constexpr std::int64_t k_ticks_1601_to_1970 = 116'444'736'000'000'000;
    const auto ticks =
        static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks -
                                                                           k_ticks_1601_to_1970)));
}

} // namespace

Result<std::optional<OwnedText>> read_owned_text(const std::filesystem::path& path) {
    // Shared for writing and deleting as well, so that a writer replacing the file is not held
    // up; the reparse point itself is opened, not what it points to.
    const UniqueHandle file([&]() -> HANDLE {
        HANDLE opened = ::CreateFileW(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return opened == INVALID_HANDLE_VALUE ? nullptr : opened;
    }());
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        return std::unexpected(read_error("cannot open", path, win32_text(error)));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        return std::unexpected(read_error("cannot read", path, win32_text(::GetLastError())));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(read_error("cannot read", path, "it is a link"));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(read_error("cannot read", path, "it is not a regular file"));
    }

    const auto& calls = security_calls();
    if (!calls) {
        return std::unexpected(read_error("cannot tell the owner of", path, calls.error().message));
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    const DWORD asked =
        calls->get_security_info(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &raw_descriptor);
    if (asked != ERROR_SUCCESS) {
        return std::unexpected(read_error("cannot tell the owner of", path, win32_text(asked)));
    }
    const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw_descriptor);
    const auto ours = is_ours(*calls, owner);
    if (!ours) {
        return std::unexpected(read_error("cannot tell the owner of", path, ours.error().message));
    }

    OwnedText owned;
    owned.ours = *ours;
    owned.owner = sid_text(*calls, owner);
    owned.written = system_time(information.ftLastWriteTime);
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr)) {
            return std::unexpected(read_error("cannot read", path, win32_text(::GetLastError())));
        }
        if (got == 0) {
            break;
        }
        owned.text.append(buffer.data(), got);
    }
    return owned;
}

} // namespace kiv::os
