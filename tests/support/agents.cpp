#include "support/agents.hpp"

#include "common/registry.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kiv::test {

void add_agent(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
               std::string_view pid_sql) {
    auto db = open_registry(kivery);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    const std::string sql = "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                            "VALUES (?1, ?2, " +
                            std::string(pid_sql) + ", '2026-01-01T00:00:00Z')";
    auto insert = db->prepare(sql);
    ASSERT_TRUE(insert.has_value()) << insert.error().message;
    ASSERT_TRUE(insert->bind(1, id).has_value());
    ASSERT_TRUE(insert->bind(2, address).has_value());
    const auto done = insert->run();
    ASSERT_TRUE(done.has_value()) << done.error().message;
}

} // namespace kiv::test
