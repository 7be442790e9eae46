#include "platform/env.hpp"
#include "platform/path.hpp"
#include "support/platform.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace kiv;
using kiv::test::ScopedEnv;

namespace {

constexpr const char* k_variable = "KIV_TEST_VARIABLE";

TEST(Environment, SetReadAndRemove) {
    ScopedEnv guard(k_variable, std::nullopt);
    EXPECT_EQ(os::get_env(k_variable), std::unexpected(os::EnvMissing::Absent));
    const std::string values[] = {"plain", "h\xC3\xA9llo \xF0\x9F\x98\x80", "",
                                  std::string(5000, 'x')};
    for (const auto& value : values) {
        ASSERT_TRUE(os::set_env(k_variable, value));
        EXPECT_EQ(os::get_env(k_variable), value); // an empty value is a value
    }
    ASSERT_TRUE(os::set_env(k_variable, std::nullopt));
    EXPECT_EQ(os::get_env(k_variable), std::unexpected(os::EnvMissing::Absent));
    EXPECT_STREQ(os::describe(os::EnvMissing::Absent), "not set");
    EXPECT_STREQ(os::describe(os::EnvMissing::NotUnicode), "not valid Unicode");
}

TEST(Environment, InvalidBytesAreNotUnicode) {
    if (test::k_windows) {
        GTEST_SKIP() << "Windows variables are UTF-16; set_env cannot store invalid bytes";
    }
    ScopedEnv guard(k_variable, "a\xFF");
    EXPECT_EQ(os::get_env(k_variable), std::unexpected(os::EnvMissing::NotUnicode));
}

TEST(Paths, Utf8RoundTrip) {
    for (const std::string text :
         {"a/b", "rel", "", "dir/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.db", "spaces in name"}) {
        const auto path = os::path_from_utf8(text);
        EXPECT_EQ(os::path_to_utf8(path), text);
        EXPECT_EQ(os::path_for_sqlite(path), text);
    }
}

TEST(Paths, InvalidNamesBecomeReplacementCharacters) {
    if (test::k_windows) {
        GTEST_SKIP() << "Windows names are UTF-16; covered by the UTF-16 conversion tests";
    }
    const std::filesystem::path name(std::string("bad\xFFname"));
    EXPECT_EQ(os::path_to_utf8(name), "bad\xEF\xBF\xBDname");
    // SQLite must get the very bytes, or it would open another file.
    EXPECT_EQ(os::path_for_sqlite(name), std::string("bad\xFFname"));
}

} // namespace
