#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string_view>

// The pinned amalgamation is what gets linked (a system SQLite is a packager's choice).
TEST(Build, LinksThePinnedSqlite) {
#ifdef KIV_SYSTEM_SQLITE
    GTEST_SKIP() << "built against the system's SQLite";
#else
    EXPECT_EQ(std::string_view(sqlite3_libversion()), "3.51.3");
    EXPECT_EQ(std::string_view(sqlite3_libversion()), SQLITE_VERSION);
#endif
}
