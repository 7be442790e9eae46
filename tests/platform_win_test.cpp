// What only Windows shows of the platform layer: UTF-16 variables and names, `\` between
// components, the home rule on the real environment, SQLite under non-ASCII paths, and a
// replacement that a reader's open handle holds up.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

using namespace kiv;
using kiv::test::NukHomeTest;
using kiv::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Sets a variable to raw UTF-16, which may hold what set_env cannot (an unpaired surrogate),
// and restores the previous value when destroyed.
class ScopedWideEnv {
public:
    ScopedWideEnv(const wchar_t* name, const std::wstring& value) : m_name(name) {
        std::vector<wchar_t> previous(32768);
        const DWORD n =
            ::GetEnvironmentVariableW(name, previous.data(), static_cast<DWORD>(previous.size()));
        if (n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            m_previous = std::wstring(previous.data(), n);
        }
        EXPECT_TRUE(::SetEnvironmentVariableW(name, value.c_str()));
    }
    ~ScopedWideEnv() {
        ::SetEnvironmentVariableW(m_name, m_previous ? m_previous->c_str() : nullptr);
    }
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

private:
    const wchar_t* m_name;
    std::optional<std::wstring> m_previous;
};

const std::wstring k_lone_surrogate = L"a\xD800z";
const std::string k_non_ascii = "h\u00E9-\u043A\u043E\u0442-\U0001F600";

TEST(WindowsEnvironment, UnpairedSurrogateCountsAsNotSet) {
    ScopedWideEnv variable(L"KIV_TEST_VARIABLE", k_lone_surrogate);
    EXPECT_EQ(os::get_env("KIV_TEST_VARIABLE"), std::unexpected(os::EnvMissing::NotUnicode));
    ScopedWideEnv paired(L"KIV_TEST_VARIABLE", L"a\xD83D\xDE00z");
    EXPECT_EQ(os::get_env("KIV_TEST_VARIABLE"), "a\xF0\x9F\x98\x80z");
}

using WindowsHome = NukHomeTest;

// A variable that is not valid Unicode hands over to the next source, on the real environment.
TEST_F(WindowsHome, InvalidVariablesFallThroughToTheNextSource) {
    const fs::path local = home.path() / "local";
    const fs::path profile = home.path() / "profile";
    ScopedEnv user_profile("USERPROFILE", os::path_to_utf8(profile));
    {
        ScopedWideEnv nuk_home(L"NUK_HOME", k_lone_surrogate);
        ScopedEnv local_app_data("LOCALAPPDATA", os::path_to_utf8(local));
        EXPECT_EQ(nuk_home_dir(), local / "nuk");
        EXPECT_TRUE(kiv::is_directory(local / "nuk"));
    }
    {
        ScopedEnv nuk_home("NUK_HOME", std::nullopt);
        ScopedWideEnv local_app_data(L"LOCALAPPDATA", k_lone_surrogate);
        EXPECT_EQ(nuk_home_dir(), profile / "AppData" / "Local" / "nuk");
        EXPECT_TRUE(kiv::is_directory(profile / "AppData" / "Local" / "nuk"));
    }
}

// Compared as text: fs::path equality would take `/` for `\`.
TEST_F(WindowsHome, EveryComponentIsJoinedWithABackslash) {
    const std::string root = os::path_to_utf8(home.path());
    EXPECT_EQ(os::path_to_utf8(kivery_dir()), root + "\\kivery");
    EXPECT_EQ(os::path_to_utf8(status_dir()), root + "\\status");
    EXPECT_EQ(os::path_to_utf8(ready_path("p")), root + "\\kivery\\p\\ready");
    EXPECT_EQ(os::path_to_utf8(session_cache_path()), root + "\\kivery\\.session-cache");

    ScopedEnv nuk_home("NUK_HOME", std::nullopt);
    const struct {
        const char* local_app_data; // nullptr: not set
        const char* user_profile;
        const char* expected;
    } cases[] = {
        {"C:\\L", "C:\\Users\\a", "C:\\L\\nuk"},
        {"", "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\nuk"},
        {nullptr, "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\nuk"},
        {nullptr, "", "AppData\\Local\\nuk"},
    };
    for (const auto& c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local_app_data
                                            ? std::optional<std::string_view>(c.local_app_data)
                                            : std::nullopt);
        ScopedEnv profile("USERPROFILE", c.user_profile);
        EXPECT_EQ(os::path_to_utf8(default_nuk_home()), c.expected) << c.expected;
    }
}

// Names travel as UTF-8 through our code and as UTF-16 through Windows and SQLite's VFS.
TEST_F(WindowsHome, NonAsciiHomeAndPerchRoundTrip) {
    const fs::path nuk_home = home.path() / os::path_from_utf8(k_non_ascii);
    ScopedEnv variable("NUK_HOME", os::path_to_utf8(nuk_home));
    ASSERT_EQ(kivery_dir(), nuk_home / "kivery");
    EXPECT_TRUE(fs::is_directory(nuk_home / L"kivery"));

    ASSERT_TRUE(queue_message(k_non_ascii, "s\u00E9nder", "b\u00F6dy", kivery_dir()));
    const auto stats = spool_stats(k_non_ascii, kivery_dir());
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->messages, 1);
    EXPECT_EQ(stats->body_chars, 4); // characters, not bytes
    EXPECT_TRUE(fs::exists(nuk_home / L"kivery" /
                           std::wstring(L"h\x00E9-\x043A\x043E\x0442-\xD83D\xDE00") / L"spool.db"));

    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(kivery_dir())) {
        listed.push_back(os::path_to_utf8(entry.path().filename()));
    }
    EXPECT_EQ(listed, std::vector<std::string>{k_non_ascii});
}

// Windows file names are UTF-16 that need not be valid; such a name reads as U+FFFD.
TEST(WindowsPaths, UnpairedSurrogateInANameBecomesAReplacementCharacter) {
    const fs::path name(std::wstring(L"bad\xD800name\xDC00"));
    EXPECT_EQ(os::path_to_utf8(name), "bad\xEF\xBF\xBDname\xEF\xBF\xBD");
}

using WindowsFiles = NukHomeTest;

// A reader's handle without delete sharing, as a reader of info.json holds one.
HANDLE open_as_reader(const fs::path& file) {
    return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True once a temporary file of an atomic write stands beside `file`'s name.
bool temporary_beside(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().wstring().starts_with(L".info.json.tmp-")) {
            return true;
        }
    }
    return false;
}

// A reader that holds the file for an instant delays the replacement; one that holds it on
// makes it fail, after a bounded wait, with the old content whole and nothing left beside.
TEST_F(WindowsFiles, AtomicWriteWaitsOutAReaderOnlyForAWhile) {
    const fs::path dir = home.path() / "perch";
    ASSERT_FALSE(create_private_directories(dir));
    const fs::path file = dir / "info.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));

    HANDLE held = open_as_reader(file);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto started = std::chrono::steady_clock::now();
    const auto refused = write_file_atomic(file, "new");
    ::CloseHandle(held);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("cannot replace")) << refused.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(read_file(file), "old");
    EXPECT_FALSE(temporary_beside(dir));

    // The reader lets go once the writer has its temporary file, that is while it tries.
    held = open_as_reader(file);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread reader([&] {
        for (int look = 0; look < 20000 && !temporary_beside(dir); ++look) {
            std::this_thread::yield();
        }
        ::CloseHandle(held);
    });
    const auto written = write_file_atomic(file, "new");
    reader.join();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(file), "new");
    EXPECT_FALSE(temporary_beside(dir));
}

} // namespace

#else

TEST(WindowsPlatform, RunsOnlyOnWindows) {
    GTEST_SKIP() << "UTF-16 variables and names, backslash paths and the Windows home rule "
                    "need Windows (the windows preset runs these under Wine)";
}

#endif
