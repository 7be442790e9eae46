#include "common/files.hpp"
#include "platform/path.hpp"
#include "support/platform.hpp"
#include "support/temp_nuk_home.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace kiv;
using kiv::test::NukHomeTest;
namespace fs = std::filesystem;

namespace {

using Files = NukHomeTest;

TEST_F(Files, WriteAndReadBytesUnchanged) {
    const fs::path file = home.path() / "data.bin";
    const std::string content("a\0b\r\n\xFF\xEF\xBB\xBF end", 13);
    ASSERT_TRUE(write_file(file, content));
    EXPECT_EQ(read_file(file), content);
    // Rewriting truncates.
    ASSERT_TRUE(write_file(file, "x"));
    EXPECT_EQ(read_file(file), "x");
    ASSERT_TRUE(write_file(file, ""));
    EXPECT_EQ(read_file(file), "");
    const std::string big(3 * 1024 * 1024 + 7, 'q');
    ASSERT_TRUE(write_file(file, big));
    EXPECT_EQ(read_file(file), big);
}

TEST_F(Files, FailuresNameTheOperationPathAndCause) {
    const fs::path missing = home.path() / "missing";
    const struct {
        Result<void> outcome;
        fs::path path;
        const char* operation;
    } writes[] = {
        {write_file(missing / "f", "x"), missing / "f", "cannot create"},
        {write_file(home.path(), "x"), home.path(), "cannot create"},
    };
    for (const auto& w : writes) {
        ASSERT_FALSE(w.outcome);
        const std::string& message = w.outcome.error().message;
        EXPECT_TRUE(
            message.starts_with(std::string(w.operation) + " " + os::path_to_utf8(w.path) + ": "))
            << message;
        EXPECT_GT(message.size(), os::path_to_utf8(w.path).size() + 16) << message;
    }
    const auto absent = read_file(missing);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(
        absent.error().message.starts_with("cannot open " + os::path_to_utf8(missing) + ": "))
        << absent.error().message;
    const auto directory = read_file(home.path());
    ASSERT_FALSE(directory);
    EXPECT_TRUE(directory.error().message.contains(os::path_to_utf8(home.path())));
}

TEST_F(Files, ExistenceAndDirectoryTests) {
    const fs::path file = home.path() / "file";
    ASSERT_TRUE(write_file(file, ""));
    EXPECT_TRUE(path_exists(file));
    EXPECT_FALSE(kiv::is_directory(file));
    EXPECT_TRUE(path_exists(home.path()));
    EXPECT_TRUE(kiv::is_directory(home.path()));
    EXPECT_FALSE(path_exists(home.path() / "missing"));
    EXPECT_FALSE(kiv::is_directory(home.path() / "missing"));
    // A query that fails (a file used as a directory) counts as absence.
    EXPECT_FALSE(path_exists(file / "below"));
    EXPECT_FALSE(kiv::is_directory(file / "below"));
}

TEST_F(Files, LinksAreFollowed) {
    if (test::k_windows) {
        GTEST_SKIP() << "creating links needs a privilege on Windows";
    }
    fs::create_directory_symlink(home.path(), home.path() / "to-dir");
    fs::create_symlink(home.path() / "gone", home.path() / "dangling");
    EXPECT_TRUE(kiv::is_directory(home.path() / "to-dir"));
    EXPECT_FALSE(path_exists(home.path() / "dangling"));
}

} // namespace
