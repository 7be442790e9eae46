#include "common/files.hpp"
#include "common/kivery.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"
#include "support/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using kiv::test::NukHomeTest;
using kiv::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// The variable that the platform's default rule reads first.
const char* first_default_variable() {
    return os::nuk_home_rule() == os::NukHomeRule::Windows ? "LOCALAPPDATA" : "XDG_DATA_HOME";
}

// Runs `call` and returns the FatalError's text, or fails the test when nothing is thrown.
template <class Call>
std::string fatal_text(Call call) {
    try {
        call();
    } catch (const FatalError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no FatalError thrown";
    return {};
}

using KiveryLayout = NukHomeTest;

TEST_F(KiveryLayout, CreatesHomeKiveryAndStatusOnDemand) {
    const fs::path nested = home.path() / "a" / "b";
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(nested));
    EXPECT_EQ(nuk_home_dir(), nested);
    EXPECT_TRUE(kiv::is_directory(nested));
    EXPECT_EQ(kivery_dir(), nested / "kivery");
    EXPECT_TRUE(kiv::is_directory(nested / "kivery"));
    EXPECT_EQ(status_dir(), nested / "status");
    EXPECT_TRUE(kiv::is_directory(nested / "status"));
}

TEST_F(KiveryLayout, PerchPathsAreBuiltWithoutCreatingThePerch) {
    const fs::path kivery = home.path() / "kivery";
    EXPECT_EQ(perch_dir("agent-1"), kivery / "agent-1");
    EXPECT_EQ(ready_path("agent-1"), kivery / "agent-1" / "ready");
    EXPECT_EQ(session_cache_path(), kivery / ".session-cache");
    EXPECT_TRUE(kiv::is_directory(kivery));
    EXPECT_FALSE(path_exists(kivery / "agent-1"));
    EXPECT_FALSE(path_exists(kivery / ".session-cache"));
}

// Only directories are perches, whatever their names; a link counts as what it leads to and
// keeps its own path.
TEST_F(KiveryLayout, ListedPerchesAreTheKiverysDirectories) {
    const fs::path kivery = kivery_dir();
    for (const char* directory : {"agent-1", ".hidden", "x.msg"}) {
        ASSERT_FALSE(create_private_directories(kivery / directory));
    }
    for (const char* file : {".registry", ".session-cache", "plain"}) {
        ASSERT_TRUE(write_file(kivery / file, "x"));
    }
    std::vector<std::string> expected = {".hidden", "agent-1", "x.msg"};
    // Creating links needs a privilege on Windows; the rest runs there too.
    if (!test::k_windows) {
        fs::create_directory_symlink(kivery / "agent-1", kivery / "linked");
        fs::create_symlink(kivery / "gone", kivery / "dangling");
        fs::create_symlink(kivery / "plain", kivery / "to-file");
        expected.emplace_back("linked");
    }

    const auto perches = list_perches(kivery);
    ASSERT_TRUE(perches) << perches.error().message;
    std::vector<std::string> ids;
    for (const PerchEntry& perch : *perches) {
        EXPECT_EQ(perch.path, kivery / os::path_from_utf8(perch.id));
        ids.push_back(perch.id);
    }
    std::ranges::sort(ids);
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);

    const fs::path missing = kivery / "missing";
    const auto unlisted = list_perches(missing);
    ASSERT_FALSE(unlisted);
    EXPECT_TRUE(unlisted.error().message.starts_with("cannot list " + os::path_to_utf8(missing)))
        << unlisted.error().message;
}

TEST_F(KiveryLayout, RecreatesADeletedKivery) {
    const fs::path kivery = kivery_dir();
    fs::remove_all(kivery);
    ASSERT_FALSE(path_exists(kivery));
    EXPECT_EQ(kivery_dir(), kivery);
    EXPECT_TRUE(kiv::is_directory(kivery));
}

TEST_F(KiveryLayout, ConcurrentCreationSucceedsEverywhere) {
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(home.path() / "fresh" / "home"));
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (auto& failure : failures) {
        threads.emplace_back([&failure] {
            try {
                kivery_dir();
                status_dir();
            } catch (const FatalError& error) {
                failure = error.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "");
    }
}

TEST_F(KiveryLayout, EmptyNukHomeFallsBackToTheDefault) {
    const fs::path base = home.path() / "data";
    ScopedEnv nuk_home("NUK_HOME", "");
    ScopedEnv data("XDG_DATA_HOME", os::path_to_utf8(base));
    ScopedEnv local("LOCALAPPDATA", os::path_to_utf8(base));
    EXPECT_EQ(nuk_home_dir(), base / "nuk");
    EXPECT_TRUE(kiv::is_directory(base / "nuk"));
}

TEST_F(KiveryLayout, NukHomeOfInvalidBytesFallsBackToTheDefault) {
    if (test::k_windows) {
        GTEST_SKIP() << "Windows variables are UTF-16; set_env cannot store invalid bytes";
    }
    const fs::path base = home.path() / "data";
    ScopedEnv nuk_home("NUK_HOME", "\xFF");
    ScopedEnv data("XDG_DATA_HOME", os::path_to_utf8(base));
    EXPECT_EQ(nuk_home_dir(), base / "nuk");
}

TEST_F(KiveryLayout, RelativeNukHomeStaysRelative) {
    const fs::path previous = fs::current_path();
    fs::current_path(home.path());
    ScopedEnv nuk_home("NUK_HOME", "rel/home");
    const fs::path resolved = nuk_home_dir();
    const bool created = kiv::is_directory(home.path() / "rel" / "home");
    fs::current_path(previous);
    EXPECT_EQ(resolved, os::path_from_utf8("rel/home"));
    EXPECT_TRUE(resolved.is_relative());
    EXPECT_TRUE(created);
}

TEST_F(KiveryLayout, RegularFileAsNukHomeIsReturnedButKiveryIsFatal) {
    const fs::path file = home.path() / "plain-file";
    ASSERT_TRUE(write_file(file, "x"));
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(file));
    EXPECT_EQ(nuk_home_dir(), file);
    EXPECT_TRUE(
        fatal_text([] { kivery_dir(); }).starts_with("Failed to create kivery directory: "));
    EXPECT_TRUE(
        fatal_text([] { perch_dir("a"); }).starts_with("Failed to create kivery directory: "));
}

TEST_F(KiveryLayout, DirectoryCreationFailuresAreFatalWithTheirMessage) {
    const fs::path file = home.path() / "plain-file";
    ASSERT_TRUE(write_file(file, "x"));
    {
        ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(file / "home"));
        const std::string text = fatal_text([] { nuk_home_dir(); });
        EXPECT_TRUE(text.starts_with("Failed to create NUK_HOME directory: ")) << text;
        EXPECT_TRUE(text.contains(os::path_to_utf8(file / "home"))) << text;
    }
    {
        ScopedEnv nuk_home("NUK_HOME", std::nullopt);
        ScopedEnv data("XDG_DATA_HOME", os::path_to_utf8(file));
        ScopedEnv local("LOCALAPPDATA", os::path_to_utf8(file));
        EXPECT_TRUE(fatal_text([] {
                        nuk_home_dir();
                    }).starts_with("Failed to create nuk home directory: "));
    }
    ScopedEnv nuk_home("NUK_HOME", os::path_to_utf8(file));
    EXPECT_TRUE(
        fatal_text([] { status_dir(); }).starts_with("Failed to create status directory: "));
}

TEST_F(KiveryLayout, NoHomeVariableIsFatalForEveryOperation) {
    ScopedEnv nuk_home("NUK_HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv user_home("HOME", std::nullopt);
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    const std::string expected = os::nuk_home_rule() == os::NukHomeRule::Windows
                                     ? "LOCALAPPDATA or USERPROFILE must be set on Windows: "
                                     : "XDG_DATA_HOME or HOME must be set: ";
    const std::function<void()> operations[] = {
        [] { default_nuk_home(); },   [] { nuk_home_dir(); }, [] { kivery_dir(); },
        [] { status_dir(); },         [] { perch_dir("a"); }, [] { ready_path("a"); },
        [] { session_cache_path(); },
    };
    for (const auto& operation : operations) {
        const std::string text = fatal_text(operation);
        EXPECT_TRUE(text.starts_with(expected)) << text;
    }
}

TEST_F(KiveryLayout, DefaultHomeUsesThePlatformRule) {
    const fs::path base = home.path() / "first";
    ScopedEnv variable(first_default_variable(), os::path_to_utf8(base));
    EXPECT_EQ(default_nuk_home(), base / "nuk");
    EXPECT_FALSE(path_exists(base)); // the default is only a path
}

// A fake environment: names absent from the map are not set.
EnvLookup fake_env(std::map<std::string, os::EnvValue> values) {
    return [values = std::move(values)](const char* name) -> os::EnvValue {
        const auto it = values.find(name);
        return it == values.end() ? std::unexpected(os::EnvMissing::Absent) : it->second;
    };
}

const os::EnvValue k_not_unicode = std::unexpected(os::EnvMissing::NotUnicode);

TEST(DefaultNukHome, WindowsRule) {
    const fs::path users_a = os::path_from_utf8("C:\\Users\\a");
    const struct {
        std::map<std::string, os::EnvValue> env;
        fs::path expected;
    } cases[] = {
        {{{"LOCALAPPDATA", "L"}, {"USERPROFILE", "U"}}, fs::path("L") / "nuk"},
        {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\a"}},
         users_a / "AppData" / "Local" / "nuk"},
        {{{"LOCALAPPDATA", k_not_unicode}, {"USERPROFILE", "U"}},
         fs::path("U") / "AppData" / "Local" / "nuk"},
        {{{"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "nuk"},
        {{{"USERPROFILE", ""}}, fs::path("AppData") / "Local" / "nuk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_nuk_home_windows(fake_env(c.env)), c.expected) << c.expected;
    }
    const std::map<std::string, os::EnvValue> refused[] = {
        {},
        {{"LOCALAPPDATA", ""}},
        {{"LOCALAPPDATA", k_not_unicode}},
        {{"USERPROFILE", k_not_unicode}},
    };
    for (const auto& env : refused) {
        const std::string text = fatal_text([&] { default_nuk_home_windows(fake_env(env)); });
        EXPECT_TRUE(text.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: "))
            << text;
    }
    // The cause tells absent from not valid Unicode.
    EXPECT_TRUE(fatal_text([&] {
                    default_nuk_home_windows(fake_env(refused[3]));
                }).contains("USERPROFILE is not valid Unicode"));
    EXPECT_TRUE(fatal_text([&] {
                    default_nuk_home_windows(fake_env(refused[0]));
                }).contains("USERPROFILE is not set"));
}

TEST(DefaultNukHome, PosixRule) {
    const struct {
        std::map<std::string, os::EnvValue> env;
        fs::path expected;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x") / "nuk"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h") / ".local" / "share" / "nuk"},
        {{{"XDG_DATA_HOME", k_not_unicode}, {"HOME", "/h"}},
         fs::path("/h") / ".local" / "share" / "nuk"},
        {{{"HOME", "/h"}}, fs::path("/h") / ".local" / "share" / "nuk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_nuk_home_posix(fake_env(c.env)), c.expected) << c.expected;
    }
    const std::map<std::string, os::EnvValue> refused[] = {
        {},
        {{"HOME", ""}},
        {{"XDG_DATA_HOME", ""}, {"HOME", k_not_unicode}},
    };
    for (const auto& env : refused) {
        const std::string text = fatal_text([&] { default_nuk_home_posix(fake_env(env)); });
        EXPECT_TRUE(text.starts_with("XDG_DATA_HOME or HOME must be set: ")) << text;
    }
}

// Each row holds for both rules on every platform, and `is_valid_perch_id` follows this
// platform's: Win32 drops a trailing "." or " " and opens devices for their names, so there
// such IDs would name another directory (or a device) instead of their own perch.
TEST(PerchId, ValidityRuleOfEachPlatform) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view id;
        bool posix;
        bool windows;
    } cases[] = {
        {"a"sv, true, true},         {"agent-1"sv, true, true},
        {".a"sv, true, true},        {"a b"sv, true, true},
        {"\xC3\xA9"sv, true, true},  {"a.b"sv, true, true},
        {" a"sv, true, true},        {"..."sv, true, false},
        {"a."sv, true, false},       {"a "sv, true, false},
        {"a. "sv, true, false},      {"nul"sv, true, false},
        {"NUL"sv, true, false},      {"Con"sv, true, false},
        {"prn"sv, true, false},      {"aux"sv, true, false},
        {"nul.txt"sv, true, false},  {"nul.tar.gz"sv, true, false},
        {"nul .txt"sv, true, false}, {"com1"sv, true, false},
        {"COM9"sv, true, false},     {"lpt1"sv, true, false},
        {"LPT9.log"sv, true, false}, {"COM\xC2\xB9"sv, true, false}, // superscript one
        {"nul-agent"sv, true, true}, {"nula"sv, true, true},
        {"anul"sv, true, true},      {"com"sv, true, true},
        {"com0"sv, true, true},      {"com10"sv, true, true},
        {"lpt"sv, true, true},       {""sv, false, false},
        {"."sv, false, false},       {".."sv, false, false},
        {"a/b"sv, false, false},     {"/"sv, false, false},
        {"a\\b"sv, false, false},    {"\\"sv, false, false},
        {"c:"sv, false, false},      {"a:b"sv, false, false},
        {"../x"sv, false, false},    {"a\0b"sv, false, false},
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(std::string(c.id));
        EXPECT_EQ(is_valid_perch_id_posix(c.id), c.posix) << shown;
        EXPECT_EQ(is_valid_perch_id_windows(c.id), c.windows) << shown;
        EXPECT_EQ(is_valid_perch_id(c.id), test::k_windows ? c.windows : c.posix) << shown;
    }
    // The length limit is in bytes of UTF-8, on both platforms.
    const std::string longest(k_perch_id_max_bytes, 'a');
    EXPECT_TRUE(is_valid_perch_id_posix(longest));
    EXPECT_TRUE(is_valid_perch_id_windows(longest));
    EXPECT_FALSE(is_valid_perch_id_posix(longest + "a"));
    EXPECT_FALSE(is_valid_perch_id_windows(longest + "a"));
    // One character more than the limit allows bytes: 255 characters, 256 bytes.
    EXPECT_FALSE(is_valid_perch_id_posix(std::string(k_perch_id_max_bytes - 1, 'a') + "\xC3\xA9"));
}

// The error names the part of the rule an ID breaks, in one line, with the ID shown safely.
TEST(PerchId, ProblemsNameThePartOfTheRuleBroken) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view id;
        std::optional<std::string> posix;
        std::optional<std::string> windows;
    } cases[] = {
        {"a"sv, std::nullopt, std::nullopt},
        {""sv, "it is empty", "it is empty"},
        {".."sv, R"("." and ".." name no folder of their own)",
         R"("." and ".." name no folder of their own)"},
        {"a:b"sv, R"(it holds ":"; a perch ID is one folder name, without \, / or :)",
         R"(it holds ":"; a perch ID is one folder name, without \, / or :)"},
        {"a\0b"sv, "it holds a NUL character; a perch ID is one folder name, without \\, / or :",
         "it holds a NUL character; a perch ID is one folder name, without \\, / or :"},
        {"a."sv, std::nullopt, R"(it ends with ".", which Windows drops from a name)"},
        {"a "sv, std::nullopt, "it ends with a space, which Windows drops from a name"},
        {"com1.log"sv, std::nullopt,
         "Windows reads it as a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, also with "
         "an extension)"},
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(std::string(c.id));
        EXPECT_EQ(perch_id_problem_posix(c.id), c.posix) << shown;
        EXPECT_EQ(perch_id_problem_windows(c.id), c.windows) << shown;
    }
    EXPECT_EQ(perch_id_problem_posix(std::string(300, 'a')),
              "it has 300 bytes, and a perch ID has at most 255");

    EXPECT_EQ(
        invalid_perch_id("a/b").error().message,
        R"(invalid perch ID "a/b": it holds "/"; a perch ID is one folder name, without \, / or :)");
    EXPECT_EQ(quoted_id("a\nb\x7f"), "\"a\\x0ab\\x7f\"");
    EXPECT_EQ(quoted_id(std::string(k_perch_id_max_bytes, 'z')),
              "\"" + std::string(k_perch_id_max_bytes, 'z') + "\"");
    // A long ID is cut, never inside a character.
    std::string accents;
    for (int i = 0; i < 150; ++i) {
        accents += "\xC3\xA9";
    }
    EXPECT_EQ(quoted_id(std::string(39, 'z') + accents), "\"" + std::string(39, 'z') + "...\"");
}

} // namespace
