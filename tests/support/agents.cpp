#include "support/agents.hpp"

#include "common/registry.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kiv::test {

namespace {

constexpr std::string_view k_started = "2026-01-01T00:00:00Z";

} // namespace

void add_agent(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
               std::uint32_t pid) {
    const auto registered = register_agent(id, address, pid, k_started, kivery);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
    ASSERT_TRUE(*registered);
}

void add_agent_sql(const std::filesystem::path& kivery, std::string_view id,
                   std::string_view address, std::string_view pid_sql) {
    auto db = open_registry(kivery);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    const std::string sql = "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                            "VALUES (?1, ?2, " +
                            std::string(pid_sql) + ", ?3)";
    auto insert = db->prepare(sql);
    ASSERT_TRUE(insert.has_value()) << insert.error().message;
    ASSERT_TRUE(insert->bind(1, id).has_value());
    ASSERT_TRUE(insert->bind(2, address).has_value());
    ASSERT_TRUE(insert->bind(3, k_started).has_value());
    const auto done = insert->run();
    ASSERT_TRUE(done.has_value()) << done.error().message;
}

} // namespace kiv::test
