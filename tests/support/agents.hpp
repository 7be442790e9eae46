#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kiv::test {

// Adds or replaces the perch's row of `<kivery>/.registry` as a listener does, through
// register_agent. Fails the running test when the row cannot be written.
void add_agent(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
               std::uint32_t pid);

// Adds or replaces a row whose pid is the SQL literal `pid_sql` ("4242", "'text'", "-1"), so
// that a test can also store what no listener writes. Fails the running test when the row
// cannot be written.
void add_agent_sql(const std::filesystem::path& kivery, std::string_view id,
                   std::string_view address, std::string_view pid_sql);

} // namespace kiv::test
