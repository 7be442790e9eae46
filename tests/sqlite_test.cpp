#include "common/sqlite.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace kiv;
using kiv::test::NukHomeTest;

namespace {

constexpr auto k_timeout = std::chrono::milliseconds(5000);

class Sqlite : public NukHomeTest {
protected:
    Result<sqlite::Connection> open_db() {
        return sqlite::Connection::open(home.path() / "t.db", k_timeout);
    }
};

} // namespace

TEST_F(Sqlite, OpenCreatesTheFileAndReportsWhyItCannot) {
    const auto file = home.path() / "new.db";
    ASSERT_TRUE(sqlite::Connection::open(file, k_timeout).has_value());
    EXPECT_TRUE(std::filesystem::exists(file));

    // A missing directory is not created, and a directory is no database file.
    for (const auto& bad : {home.path() / "missing" / "x.db", home.path()}) {
        const auto db = sqlite::Connection::open(bad, k_timeout);
        ASSERT_FALSE(db.has_value()) << bad;
        EXPECT_NE(db.error().message.find("unable to open database file"), std::string::npos)
            << db.error().message;
    }
}

// Texts go in and come back as texts (an empty one included), numbers as 64-bit integers.
TEST_F(Sqlite, BoundValuesComeBackWithTheirTypes) {
    auto db = open_db();
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER, v)").has_value());
    const std::string with_nul("a\0b\n\xc3\xa9", 6);
    const struct {
        std::int64_t key;
        std::optional<std::string> text;
        std::optional<std::int64_t> number;
    } rows[] = {
        {1, "", std::nullopt},
        {2, with_nul, std::nullopt},
        {3, std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {4, std::nullopt, std::numeric_limits<std::int64_t>::max()},
        {5, "12", std::nullopt}, // a text of digits stays a text in an untyped column
    };
    for (const auto& row : rows) {
        auto insert = db->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
        ASSERT_TRUE(insert.has_value()) << insert.error().message;
        ASSERT_TRUE(insert->bind(1, row.key).has_value());
        ASSERT_TRUE(
            (row.text ? insert->bind(2, std::string_view(*row.text)) : insert->bind(2, *row.number))
                .has_value());
        ASSERT_TRUE(insert->run().has_value());
    }

    auto select = db->prepare("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(select.has_value());
    for (const auto& row : rows) {
        auto step = select->step();
        ASSERT_TRUE(step.has_value() && *step) << row.key;
        EXPECT_EQ(select->column_int(0), row.key);
        EXPECT_EQ(select->column_text(1), row.text) << row.key;
        EXPECT_EQ(select->column_int(1), row.number) << row.key;
        EXPECT_EQ(select->column_text(2), std::nullopt); // no such column
    }
    const auto done = select->step();
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(*done);

    // A view of nothing binds an empty text, never SQL NULL.
    auto empty = db->prepare("SELECT typeof(?1), length(?1)");
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->bind(1, std::string_view()).has_value());
    ASSERT_TRUE(empty->step().value_or(false));
    EXPECT_EQ(empty->column_text(0), "text");
    EXPECT_EQ(empty->column_int(1), 0);
}

// Every failure comes back with SQLite's own message.
TEST_F(Sqlite, FailuresCarrySqlitesMessage) {
    auto db = open_db();
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT NOT NULL)").has_value());

    const auto bad_exec = db->exec("CREATE TABLE t (v)");
    ASSERT_FALSE(bad_exec.has_value());
    EXPECT_EQ(bad_exec.error().message, "table t already exists");

    const auto bad_prepare = db->prepare("SELEC 1");
    ASSERT_FALSE(bad_prepare.has_value());
    EXPECT_NE(bad_prepare.error().message.find("syntax error"), std::string::npos);

    auto insert = db->prepare("INSERT INTO t (v) VALUES (NULL)");
    ASSERT_TRUE(insert.has_value());
    const auto bad_step = insert->run();
    ASSERT_FALSE(bad_step.has_value());
    EXPECT_EQ(bad_step.error().message, "NOT NULL constraint failed: t.v");

    auto one = db->prepare("SELECT ?1");
    ASSERT_TRUE(one.has_value());
    const auto bad_bind = one->bind(2, std::int64_t{1});
    ASSERT_FALSE(bad_bind.has_value());
    EXPECT_EQ(bad_bind.error().message, "column index out of range");
}

// A second statement in one prepare would be dropped unseen, and an empty one does nothing.
TEST_F(Sqlite, PrepareTakesExactlyOneStatement) {
    auto db = open_db();
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t (v); CREATE TABLE u (v)").has_value());
    EXPECT_TRUE(db->prepare("SELECT 1;  ").has_value());
    for (const char* sql : {"SELECT 1; DELETE FROM t", "", "  ", "-- nothing"}) {
        EXPECT_FALSE(db->prepare(sql).has_value()) << sql;
    }
}

// A lock held throughout fails a statement once its busy timeout is spent: the retry of a
// lock reported at once shares that timeout rather than starting a second one.
TEST_F(Sqlite, ALockHeldThroughoutFailsWhenTheBusyTimeoutIsSpent) {
    constexpr auto busy_timeout = std::chrono::milliseconds(1000);
    auto holder = open_db();
    ASSERT_TRUE(holder.has_value()) << holder.error().message;
    ASSERT_TRUE(holder->exec("CREATE TABLE t (v)").has_value());
    auto waiter = sqlite::Connection::open(home.path() / "t.db", busy_timeout);
    ASSERT_TRUE(waiter.has_value()) << waiter.error().message;
    auto insert = waiter->prepare("INSERT INTO t (v) VALUES (2)");
    ASSERT_TRUE(insert.has_value()) << insert.error().message;
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; INSERT INTO t (v) VALUES (1)").has_value());

    const struct {
        const char* what;
        std::function<Result<void>()> run;
    } cases[] = {
        {"exec", [&] { return waiter->exec("INSERT INTO t (v) VALUES (3)"); }},
        {"step", [&] { return insert->run(); }},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const Result<void> done = c.run();
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(done.has_value()) << c.what;
        EXPECT_NE(done.error().message.find("locked"), std::string::npos) << done.error().message;
        EXPECT_GE(elapsed, busy_timeout * 9 / 10) << c.what;
        // Well short of the timeout twice over; the margin is for a busy machine.
        EXPECT_LT(elapsed, busy_timeout + std::chrono::milliseconds(2500)) << c.what;
    }
}
