#include "common/files.hpp"
#include "platform/file_os.hpp"
#include "platform/path.hpp"
#include "support/planted.hpp"
#include "support/platform.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/umask.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <vector>

using namespace kiv;
using kiv::test::NukHomeTest;
namespace fs = std::filesystem;

namespace {

using Files = NukHomeTest;

std::string mode_of(const fs::path& path) {
    const auto perms = fs::symlink_status(path).permissions() & fs::perms::mask;
    return std::to_string((static_cast<unsigned>(perms) >> 6) & 7) +
           std::to_string((static_cast<unsigned>(perms) >> 3) & 7) +
           std::to_string(static_cast<unsigned>(perms) & 7);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(os::path_to_utf8(entry.path().filename()));
    }
    return names;
}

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

TEST_F(Files, ListingYieldsEveryEntryOrFailsWithTheCause) {
    const fs::path dir = home.path() / "listed";
    ASSERT_FALSE(create_private_directories(dir / "sub"));
    ASSERT_TRUE(write_file(dir / "file", ""));
    ASSERT_TRUE(write_file(dir / ".dot", ""));
    const auto entries = list_directory(dir);
    ASSERT_TRUE(entries) << entries.error().message;
    std::vector<fs::path> paths;
    for (const fs::directory_entry& entry : *entries) {
        paths.push_back(entry.path());
    }
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<fs::path>{dir / ".dot", dir / "file", dir / "sub"}));

    for (const fs::path& unlistable : {home.path() / "missing", dir / "file"}) {
        const auto failed = list_directory(unlistable);
        ASSERT_FALSE(failed) << unlistable;
        EXPECT_TRUE(failed.error().message.starts_with("cannot list " +
                                                       os::path_to_utf8(unlistable) + ": "))
            << failed.error().message;
    }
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

// Whatever the umask grants beyond the user, what these helpers create is the user's alone;
// what exists keeps its mode. Modes are POSIX's; on Windows the rest still runs.
TEST_F(Files, CreatedEntriesArePrivateAndExistingOnesKeepTheirModes) {
    const test::ScopedUmask umask(002);
    const fs::path top = home.path() / "a";
    ASSERT_FALSE(create_private_directories(top / "b" / ".." / "c" / "d"));
    EXPECT_TRUE(kiv::is_directory(top / "c" / "d"));
    ASSERT_FALSE(create_private_directories(top / "c" / "d")); // exists: nothing to do
    ASSERT_TRUE(write_file(top / "written", "w"));
    ASSERT_TRUE(create_private_file(top / "created"));
    ASSERT_TRUE(write_file_atomic(top / "replaced", "r"));
    if (!test::k_windows) {
        for (const fs::path& p : {top, top / "b", top / "c", top / "c" / "d"}) {
            EXPECT_EQ(mode_of(p), "700") << p;
        }
        for (const char* name : {"written", "created", "replaced"}) {
            EXPECT_EQ(mode_of(top / name), "600") << name;
        }
        fs::permissions(top, fs::perms(0755));
        for (const char* name : {"written", "created", "replaced"}) {
            fs::permissions(top / name, fs::perms(0640));
        }
    }
    ASSERT_FALSE(create_private_directories(top / "e"));
    ASSERT_TRUE(write_file(top / "written", "again"));
    ASSERT_TRUE(create_private_file(top / "created"));
    ASSERT_TRUE(write_file(top / "created", "kept"));
    ASSERT_TRUE(create_private_file(top / "created"));
    ASSERT_TRUE(write_file_atomic(top / "replaced", "again"));
    EXPECT_EQ(read_file(top / "created"), "kept") << "an existing file is left as it is";
    EXPECT_EQ(read_file(top / "replaced"), "again");
    if (!test::k_windows) {
        EXPECT_EQ(mode_of(top), "755");
        EXPECT_EQ(mode_of(top / "e"), "700");
        for (const char* name : {"written", "created", "replaced"}) {
            EXPECT_EQ(mode_of(top / name), "640") << name;
        }
    }
}

TEST_F(Files, DirectoryCreationReportsWhatStandsInTheWay) {
    const fs::path file = home.path() / "file";
    ASSERT_TRUE(write_file(file, ""));
    EXPECT_EQ(create_private_directories(file), std::errc::not_a_directory);
    EXPECT_TRUE(create_private_directories(file / "below"));
    EXPECT_TRUE(create_private_directories(""));
    EXPECT_FALSE(path_exists(file / "below"));
}

// An atomic write replaces the whole file and leaves no temporary file behind, whether it
// succeeds or fails.
TEST_F(Files, AtomicWriteReplacesWholeAndLeavesNothingBeside) {
    const fs::path file = home.path() / "info.json";
    for (const std::string& content :
         {std::string("first"), std::string(), std::string(1 << 20, 'x'), std::string("last")}) {
        ASSERT_TRUE(write_file_atomic(file, content));
        EXPECT_EQ(read_file(file), content);
        EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"info.json"});
    }

    const fs::path directory = home.path() / "dir";
    ASSERT_FALSE(create_private_directories(directory));
    const auto onto_directory = write_file_atomic(directory, "x");
    ASSERT_FALSE(onto_directory);
    EXPECT_TRUE(onto_directory.error().message.starts_with("cannot replace " +
                                                           os::path_to_utf8(directory) + ": "))
        << onto_directory.error().message;
    EXPECT_TRUE(kiv::is_directory(directory));
    EXPECT_EQ(names_in(home.path()).size(), 2u) << "the temporary file was left behind";

    const fs::path missing = home.path() / "missing";
    const auto into_missing = write_file_atomic(missing / "f", "x");
    ASSERT_FALSE(into_missing);
    EXPECT_TRUE(
        into_missing.error().message.starts_with("cannot create " + os::path_to_utf8(missing)))
        << into_missing.error().message;
    EXPECT_FALSE(path_exists(missing));
}

// Whoever else can write a folder may plant a link where kiv writes. No writer goes through
// it: write_file fails and says why, create_private_file finds something there and leaves it,
// and write_file_atomic replaces the entry itself with a private file. What the link names keeps
// its content and mode, and a missing target is not created.
class PlantedAtThePath : public NukHomeTest, public ::testing::WithParamInterface<test::Plant> {};

TEST_P(PlantedAtThePath, NoWriteGoesThroughIt) {
    using test::Plant;
    const Plant kind = GetParam();
    const std::string users = "the user's own file\n";
    const struct {
        const char* name;
        std::function<Result<void>(const fs::path&)> write;
        bool refused;  // the write fails: it would go through the entry
        bool replaces; // the entry itself is replaced by kiv's file
    } writers[] = {
        {"write_file", [](const fs::path& at) { return write_file(at, "kiv's"); }, true, false},
        {"create_private_file", [](const fs::path& at) { return create_private_file(at); }, false,
         false},
        {"write_file_atomic", [](const fs::path& at) { return write_file_atomic(at, "kiv's"); },
         false, true},
    };
    const std::error_code refusal =
        os::make_error_code(kind == Plant::HardLink ? os::Refused::OtherNames
                                                    : (kind == Plant::Pipe ? os::Refused::NotAFile
                                                                           : os::Refused::Link));
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        const fs::path dir = home.path() / writer.name;
        ASSERT_FALSE(create_private_directories(dir));
        const fs::path target = dir / "bashrc";
        const fs::path at = dir / ".has-messages";
        if (kind != Plant::DanglingSymlink) {
            ASSERT_TRUE(write_file(target, users));
            if (!test::k_windows) {
                fs::permissions(target, fs::perms(0640));
            }
        }
        if (const std::string why = test::plant(kind, target, at); !why.empty()) {
            GTEST_SKIP() << why;
        }

        const auto outcome = writer.write(at);
        if (writer.refused) {
            ASSERT_FALSE(outcome) << "wrote through a planted " << test::plant_name(kind);
            EXPECT_EQ(outcome.error().message,
                      "cannot create " + os::path_to_utf8(at) + ": " + refusal.message());
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message;
        }
        if (writer.replaces) {
            EXPECT_EQ(read_file(at), "kiv's");
            if (!test::k_windows) {
                EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at)));
                // A link's target is not the file replaced, so its mode is not taken over; a
                // second name of a file is that file.
                EXPECT_EQ(mode_of(at), kind == Plant::HardLink ? "640" : "600");
            }
        } else if (kind != Plant::HardLink && kind != Plant::Pipe && !test::k_windows) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at))) << "the link is left as it is";
        }

        if (kind == Plant::DanglingSymlink) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the target was created";
        } else {
            EXPECT_EQ(read_file(target), users);
            if (!test::k_windows) {
                EXPECT_EQ(mode_of(target), "640");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedAtThePath,
                         ::testing::Values(test::Plant::Symlink, test::Plant::DanglingSymlink,
                                           test::Plant::HardLink, test::Plant::Pipe),
                         [](const auto& kind) {
                             return std::string(test::plant_name(kind.param));
                         });

// The temporary file of an atomic write is made only where nothing is: what is planted under
// the names it picks next is skipped, never written through.
TEST_F(Files, AtomicWriteSkipsWhatIsPlantedUnderItsTemporaryNames) {
    using test::Plant;
    // The name picked is in the error of a write that cannot create it; the next ones count on.
    const auto probe = write_file_atomic(home.path() / "missing" / "info.json", "x");
    ASSERT_FALSE(probe);
    const std::string& message = probe.error().message;
    const auto name_end = message.find(": ", 14);
    const auto count_at = message.rfind('-', name_end);
    const auto name_at = message.find_last_of("/\\", count_at);
    ASSERT_NE(name_end, std::string::npos) << message;
    const std::string stem = message.substr(name_at + 1, count_at - name_at); // ".info.json.tmp-P-"
    ASSERT_TRUE(stem.starts_with(".info.json.tmp-")) << message;
    const unsigned long next =
        std::stoul(message.substr(count_at + 1, name_end - count_at - 1)) + 1;

    const fs::path dir = home.path() / "perch";
    ASSERT_FALSE(create_private_directories(dir));
    const fs::path target = dir / "bashrc";
    ASSERT_TRUE(write_file(target, "the user's own file"));
    // The hard link first: it is the one that Windows under Wine can plant.
    const Plant kinds[] = {Plant::HardLink, Plant::Symlink, Plant::DanglingSymlink};
    unsigned planted = 0;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const fs::path aim = kinds[i] == Plant::DanglingSymlink ? dir / "missing" : target;
        planted += test::plant(kinds[i], aim, dir / (stem + std::to_string(next + i))).empty();
    }
    ASSERT_GE(planted, 1u);

    ASSERT_TRUE(write_file_atomic(dir / "info.json", "the record"));
    EXPECT_EQ(read_file(dir / "info.json"), "the record");
    EXPECT_EQ(read_file(target), "the user's own file");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "missing")));
    EXPECT_EQ(names_in(dir).size(), 2 + planted) << "a planted name was removed or one added";
}

} // namespace
