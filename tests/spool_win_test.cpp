// The spool under several Windows processes at once; the POSIX run forks (spool_test.cpp).
#ifdef _WIN32

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/temp_nuk_home.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include <windows.h>

using namespace kiv;
using kiv::test::NukHomeTest;
namespace fs = std::filesystem;

namespace {

using Spool = NukHomeTest;

// tests/helpers/spool_writer.cpp, built beside this program.
fs::path spool_writer_path() {
    std::wstring own(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
        if (n != 0 && n < own.size()) {
            own.resize(n);
            return fs::path(own).parent_path() / L"spool_writer.exe";
        }
        own.resize(own.size() * 2);
    }
    return {};
}

// Several processes queue into one new spool at once (SQLite's locking on Windows is its
// own); every message lands exactly once. The writers inherit the test's NUK_HOME.
TEST_F(Spool, ProcessesQueueingAtOnceLoseNothing) {
    constexpr int k_processes = 6;
    constexpr int k_each = 50;
    const auto kivery = kivery_dir();
    const fs::path writer = spool_writer_path();
    ASSERT_TRUE(fs::exists(writer)) << writer.string();

    std::vector<HANDLE> children;
    for (int p = 0; p < k_processes; ++p) {
        std::wstring command = L"\"" + writer.wstring() + L"\" shared " + std::to_wstring(p) +
                               L" " + std::to_wstring(k_each);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
            << "CreateProcessW failed with error " << ::GetLastError();
        ::CloseHandle(info.hThread);
        children.push_back(info.hProcess);
    }

    // One bounded wait for all; a writer still running after it is ended.
    const DWORD waited =
        ::WaitForMultipleObjects(static_cast<DWORD>(children.size()), children.data(), TRUE, 60000);
    EXPECT_NE(waited, WAIT_TIMEOUT) << "the writers did not finish in time";
    for (const HANDLE child : children) {
        DWORD code = 0;
        if (::WaitForSingleObject(child, 0) != WAIT_OBJECT_0) {
            ::TerminateProcess(child, 9);
            ::WaitForSingleObject(child, 10000);
        }
        ::GetExitCodeProcess(child, &code);
        EXPECT_EQ(code, 0u) << "a writer failed";
        ::CloseHandle(child);
    }

    auto db = open_spool("shared", kivery);
    ASSERT_TRUE(db.has_value());
    auto rows = db->prepare("SELECT body, COUNT(*) FROM messages GROUP BY body");
    ASSERT_TRUE(rows.has_value());
    std::map<std::string, std::int64_t> seen;
    for (int guard = 0; guard <= k_processes * k_each && rows->step().value_or(false); ++guard) {
        seen[rows->column_text(0).value_or("?")] = rows->column_int(1).value_or(0);
    }
    std::map<std::string, std::int64_t> expected;
    for (int p = 0; p < k_processes; ++p) {
        for (int m = 0; m < k_each; ++m) {
            expected[std::to_string(p) + "/" + std::to_string(m)] = 1;
        }
    }
    EXPECT_EQ(seen, expected);
}

} // namespace

#endif
