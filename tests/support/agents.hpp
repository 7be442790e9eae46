#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::test {

// Adds or replaces a row of `<kivery>/.registry` as the agent side would. `pid_sql` is an SQL
// literal ("4242", "'text'", "-1"), so that a test can also store what no agent should.
// Fails the running test when the row cannot be written.
void add_agent(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
               std::string_view pid_sql);

} // namespace kiv::test
