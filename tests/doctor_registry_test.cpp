#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "kiv/doctor.hpp"
#include "platform/process_os.hpp"
#include "support/agents.hpp"
#include "support/doctor_fixtures.hpp"
#include "support/listener.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::agent_count;
using test::pass;
using test::remove_registry;
using test::warn;
using DoctorRegistry = test::NukHomeTest;

struct Agent {
    std::string id;
    std::string address;
    std::uint32_t pid;
};

TEST_F(DoctorRegistry, NoRegistryFileIsNormalAndIsNotCreated) {
    EXPECT_EQ(check_registry(true),
              pass("registry", "no registry database (normal if never used TCP)"));
    EXPECT_FALSE(path_exists(kivery_dir() / ".registry"));
}

TEST_F(DoctorRegistry, FilesWithoutUsableRowsPass) {
    struct Case {
        const char* what;
        std::vector<const char*> statements; // run on a fresh database file
        std::string file_text;               // written instead when there are no statements
        CheckRow expected;
    };
    const Case cases[] = {
        {"empty file", {}, "", pass("registry", "empty registry (no agents table)")},
        {"not a database",
         {},
         std::string(600, 'x'),
         pass("registry", "empty registry (no agents table)")},
        {"no table",
         {"CREATE TABLE other (x)"},
         {},
         pass("registry", "empty registry (no agents table)")},
        {"no rows", {"CREATE TABLE agents (id, address, pid)"}, {}, pass("registry", "no entries")},
        {"rows that do not read",
         {"CREATE TABLE agents (id, address, pid)",
          "INSERT INTO agents VALUES ('a', '127.0.0.1:1', 'text'), ('b', '127.0.0.1:1', -1),"
          " ('c', '127.0.0.1:1', 4294967296), ('d', NULL, 1), (5, '127.0.0.1:1', 1),"
          " ('f', '127.0.0.1:1', 1.5)"},
         {},
         pass("registry", "no entries")},
    };
    const fs::path file = kivery_dir() / ".registry";
    for (const Case& c : cases) {
        remove_registry();
        if (c.statements.empty()) {
            ASSERT_TRUE(write_file(file, c.file_text));
        } else {
            Result<sqlite::Connection> db =
                sqlite::Connection::open(file, std::chrono::milliseconds(5000));
            ASSERT_TRUE(db) << db.error().message;
            for (const char* statement : c.statements) {
                ASSERT_TRUE(db->exec(statement)) << statement;
            }
        }
        EXPECT_EQ(check_registry(false), c.expected) << c.what;
    }
}

TEST_F(DoctorRegistry, AFileThatCannotBeOpenedFails) {
    fs::create_directories(kivery_dir() / ".registry");
    const CheckRow row = check_registry(false);
    EXPECT_EQ(row.status, CheckStatus::Fail);
    // The database error's own message, once: no second "cannot open" with the path.
    EXPECT_EQ(row.detail, "cannot open registry: unable to open database file");
}

TEST_F(DoctorRegistry, ProbesEveryEntryAndPrunesDeadProcessesWithFix) {
    const test::LoopbackListener listener({.mode = test::LoopbackListener::Mode::close_at_once});
    const std::uint32_t alive = os::current_process_id();
    const std::uint32_t dead = test::dead_pid();
    struct Case {
        std::vector<Agent> agents;
        CheckRow expected;       // fix false: nothing is deleted
        CheckRow expected_fixed; // fix true
        std::int64_t left_after_fix;
    };
    const Case cases[] = {
        {{{"a", listener.address(), alive}, {"b", listener.address(), alive}},
         pass("registry", "2 entries, all healthy"),
         pass("registry", "2 entries, all healthy"),
         2},
        {{{"a", listener.address(), alive}, {"b", listener.address(), dead}},
         warn("registry", "1 alive, 1 stale"),
         warn("registry", "1 alive, 1 stale -- cleaned"),
         1},
        // Not a numeric address: probed at 127.0.0.1 port 0, and kept since its process lives.
        {{{"a", "not-an-address", alive}},
         warn("registry", "0 alive, 1 stale"),
         warn("registry", "0 alive, 1 stale -- cleaned"),
         1},
        // Host names are never looked up.
        {{{"a", "localhost:" + listener.address().substr(listener.address().rfind(':') + 1),
           alive}},
         warn("registry", "0 alive, 1 stale"),
         warn("registry", "0 alive, 1 stale -- cleaned"),
         1},
    };
    for (const Case& c : cases) {
        remove_registry();
        for (const Agent& agent : c.agents) {
            test::add_agent(kivery_dir(), agent.id, agent.address, agent.pid);
        }
        EXPECT_EQ(check_registry(false), c.expected);
        EXPECT_EQ(agent_count(), static_cast<std::int64_t>(c.agents.size()));
        EXPECT_EQ(check_registry(true), c.expected_fixed);
        EXPECT_EQ(agent_count(), c.left_after_fix);
    }
}

} // namespace
} // namespace kiv
