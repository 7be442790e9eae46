#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "platform/process_os.hpp"
#include "support/agents.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace kiv;
using kiv::test::add_agent;
using kiv::test::add_agent_sql;
using kiv::test::NukHomeTest;
namespace fs = std::filesystem;

namespace {

using Registry = NukHomeTest;

// The ids of all rows, or nothing when the registry cannot be read.
std::optional<std::set<std::string>> ids_in(const fs::path& kivery) {
    auto db = open_registry(kivery);
    if (!db) {
        return std::nullopt;
    }
    auto rows = db->prepare("SELECT id FROM agents");
    if (!rows) {
        return std::nullopt;
    }
    std::set<std::string> ids;
    for (int guard = 0; guard < 1000 && rows->step().value_or(false); ++guard) {
        ids.insert(rows->column_text(0).value_or("?"));
    }
    return ids;
}

} // namespace

TEST_F(Registry, SchemaIsStoredExactlyAndJournalIsWal) {
    auto db = open_registry(kivery_dir());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    for (const auto& [sql, expected] : {
             std::pair<const char*, const char*>{
                 "SELECT sql FROM sqlite_master WHERE name = 'agents'",
                 "CREATE TABLE agents (\n"
                 "            id TEXT PRIMARY KEY,\n"
                 "            address TEXT NOT NULL,\n"
                 "            pid INTEGER NOT NULL,\n"
                 "            started TEXT NOT NULL\n"
                 "        )"},
             {"PRAGMA journal_mode", "wal"},
         }) {
        auto statement = db->prepare(sql);
        ASSERT_TRUE(statement.has_value());
        ASSERT_TRUE(statement->step().value_or(false));
        EXPECT_EQ(statement->column_text(0), expected);
    }
}

TEST_F(Registry, LookupWithoutRowAnswersNothingAndLeavesAnEmptyRegistry) {
    const auto kivery = kivery_dir();
    EXPECT_EQ(lookup_agent_address("nobody", kivery), std::nullopt);
    EXPECT_EQ(lookup_agent_pid("nobody", kivery), std::nullopt);
    EXPECT_EQ(lookup_agent("nobody", kivery), std::nullopt);
    EXPECT_TRUE(fs::exists(kivery / ".registry"));
    EXPECT_EQ(ids_in(kivery), std::set<std::string>{});
}

// The pid is an unsigned 32-bit number; anything else reads as nothing.
TEST_F(Registry, LookupsReadOnlyUsableValues) {
    const auto kivery = kivery_dir();
    const struct {
        const char* pid_sql;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"4242", 4242},     {"0", 0},   {"4294967295", 4294967295u},
        {"'77'", 77}, // a text of digits is stored as an integer by the column's type
        {"4294967296", {}}, {"-1", {}}, {"'abc'", {}},
        {"12.5", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = "agent" + std::to_string(n++);
        add_agent_sql(kivery, id, "127.0.0.1:" + std::to_string(n), c.pid_sql);
        EXPECT_EQ(lookup_agent_pid(id, kivery), c.pid) << c.pid_sql;
        EXPECT_EQ(lookup_agent_address(id, kivery), "127.0.0.1:" + std::to_string(n));
        // The sender's look-up: the row only with a usable pid.
        const auto row = lookup_agent(id, kivery);
        EXPECT_EQ(row, c.pid ? std::optional(AgentRow{id, "127.0.0.1:" + std::to_string(n), *c.pid})
                             : std::nullopt)
            << c.pid_sql;
    }

    auto db = open_registry(kivery);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('blob', X'6869', 1, '')").has_value());
    EXPECT_EQ(lookup_agent_address("blob", kivery), std::nullopt);
    EXPECT_EQ(lookup_agent("blob", kivery), std::nullopt);
}

// The reader shared with doctor: a row comes back only when its id and address are texts and
// its pid a 32-bit process ID.
TEST_F(Registry, ReadAgentRowsPassesOverRowsThatDoNotReadWhole) {
    const auto kivery = kivery_dir();
    auto db = open_registry(kivery);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('a', '127.0.0.1:1', 4242, ''),"
                         " ('zero', '127.0.0.1:2', 0, ''), ('max', '127.0.0.1:3', 4294967295, ''),"
                         " ('digits', '127.0.0.1:4', '77', ''),"
                         " ('negative', '127.0.0.1:5', -1, ''),"
                         " ('too-big', '127.0.0.1:6', 4294967296, ''),"
                         " ('text', '127.0.0.1:7', 'abc', ''), ('real', '127.0.0.1:8', 12.5, ''),"
                         " (X'6869', '127.0.0.1:9', 1, ''), ('blob-address', X'6869', 1, '')")
                    .has_value());
    auto rows = read_agent_rows(*db);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::ranges::sort(*rows, {}, &AgentRow::id);
    const std::vector<AgentRow> expected{{"a", "127.0.0.1:1", 4242},
                                         {"digits", "127.0.0.1:4", 77},
                                         {"max", "127.0.0.1:3", 4294967295u},
                                         {"zero", "127.0.0.1:2", 0}};
    EXPECT_EQ(*rows, expected);
}

// Without an agents table the read fails, and creates none.
TEST_F(Registry, ReadAgentRowsWithoutTheTableFails) {
    const fs::path file = kivery_dir() / "other.db";
    auto db = sqlite::Connection::open(file, sqlite::k_busy_timeout);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE other (x)").has_value());
    const auto rows = read_agent_rows(*db);
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().message.find("no such table: agents"), std::string::npos);
    auto tables = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'agents'");
    ASSERT_TRUE(tables.has_value());
    ASSERT_TRUE(tables->step().value_or(false));
    EXPECT_EQ(tables->column_int(0), 0);
}

// Without a kivery nothing is created: lookups answer nothing, the rest report the error.
TEST_F(Registry, MissingKiveryIsNotCreated) {
    const auto missing = kivery_dir() / "gone";
    EXPECT_EQ(lookup_agent_address("a", missing), std::nullopt);
    EXPECT_EQ(lookup_agent_pid("a", missing), std::nullopt);
    const auto removed = remove_agent("a", missing);
    ASSERT_FALSE(removed.has_value());
    EXPECT_NE(removed.error().message.find("unable to open database file"), std::string::npos);
    EXPECT_FALSE(prune_dead_agents(missing).has_value());
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Registry, RemoveDeletesOnlyThatRowAndAcceptsAMissingOne) {
    const auto kivery = kivery_dir();
    add_agent(kivery, "a", "127.0.0.1:1", 1);
    add_agent(kivery, "b", "127.0.0.1:2", 2);
    ASSERT_TRUE(remove_agent("a", kivery).has_value());
    ASSERT_TRUE(remove_agent("never-there", kivery).has_value());
    EXPECT_EQ(ids_in(kivery), std::set<std::string>{"b"});
}

// Dead processes' rows go; live ones and rows whose pid cannot be read stay.
TEST_F(Registry, PruneDeletesOnlyTheRowsOfDeadProcesses) {
    const auto kivery = kivery_dir();
    ASSERT_TRUE(prune_dead_agents(kivery).has_value()); // empty table

    const auto child = kiv::test::idle_process();
    const auto dead = kiv::test::dead_pid();
    add_agent(kivery, "dead1", "127.0.0.1:1", dead);
    add_agent(kivery, "self", "127.0.0.1:2", os::current_process_id());
    add_agent(kivery, "child", "127.0.0.1:3", child.pid());
    add_agent_sql(kivery, "text", "127.0.0.1:4", "'abc'");
    add_agent_sql(kivery, "negative", "127.0.0.1:5", "-1");
    add_agent_sql(kivery, "too-big", "127.0.0.1:6", "4294967296");
    add_agent(kivery, "dead2", "127.0.0.1:7", dead);

    ASSERT_TRUE(prune_dead_agents(kivery).has_value());
    const std::set<std::string> kept{"self", "child", "text", "negative", "too-big"};
    EXPECT_EQ(ids_in(kivery), kept);

    // All alive now: a second run deletes nothing.
    ASSERT_TRUE(prune_dead_agents(kivery).has_value());
    EXPECT_EQ(ids_in(kivery), kept);
}

TEST_F(Registry, RegisterAddsOrReplacesUnlessTheRowIsKept) {
    const auto kivery = kivery_dir();
    const auto registered = register_agent("a", "127.0.0.1:1", 11, "t1", kivery);
    ASSERT_TRUE(registered) << registered.error().message;
    EXPECT_TRUE(*registered);
    EXPECT_EQ(lookup_agent_address("a", kivery), "127.0.0.1:1");

    // `keep` sees the row there and may keep it; then nothing changes.
    std::optional<AgentRow> shown;
    const auto keep_it = [&](const AgentRow& row) {
        shown = row;
        return true;
    };
    EXPECT_EQ(register_agent("a", "127.0.0.1:2", 22, "t2", kivery, keep_it).value_or(true), false);
    EXPECT_EQ(shown, (AgentRow{"a", "127.0.0.1:1", 11}));
    EXPECT_EQ(lookup_agent_pid("a", kivery), 11u);

    const auto replace_it = [](const AgentRow&) { return false; };
    EXPECT_EQ(register_agent("a", "127.0.0.1:2", 22, "t2", kivery, replace_it).value_or(false),
              true);
    EXPECT_EQ(lookup_agent_address("a", kivery), "127.0.0.1:2");
    EXPECT_EQ(lookup_agent_pid("a", kivery), 22u);

    // A row that does not read whole names no listener: it is replaced without asking.
    for (const char* pid_sql : {"'text'", "-1", "4294967296"}) {
        add_agent_sql(kivery, "b", "127.0.0.1:3", pid_sql);
        shown.reset();
        EXPECT_EQ(register_agent("b", "127.0.0.1:4", 44, "t", kivery, keep_it).value_or(false),
                  true)
            << pid_sql;
        EXPECT_EQ(shown, std::nullopt) << pid_sql;
        EXPECT_EQ(lookup_agent_pid("b", kivery), 44u) << pid_sql;
    }
    EXPECT_EQ(ids_in(kivery), (std::set<std::string>{"a", "b"}));
}

TEST_F(Registry, UnregisterRemovesOnlyARowThatStillHoldsThePid) {
    const auto kivery = kivery_dir();
    ASSERT_TRUE(register_agent("a", "127.0.0.1:1", 11, "t", kivery));
    // A newer listener took the perch over: the older one leaves its row alone.
    EXPECT_EQ(unregister_agent("a", 10, kivery).value_or(true), false);
    EXPECT_EQ(lookup_agent_pid("a", kivery), 11u);
    EXPECT_EQ(unregister_agent("a", 11, kivery).value_or(false), true);
    EXPECT_FALSE(lookup_agent_address("a", kivery));
    EXPECT_EQ(unregister_agent("a", 11, kivery).value_or(true), false);
}
