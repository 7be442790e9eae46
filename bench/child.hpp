#pragma once

#include "support/process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::bench {

// Runs `program` with its output discarded and waits for it, at most `limit`; a child that
// overstays is killed by its ID. Nothing when it could not start or overstayed. The wait ends
// as the child does (a pidfd wakes it), so a timing around it is the child's own. `input`, when
// given, is fed to its standard input (else it reads the null device).
std::optional<test::Exit> run_child(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    std::chrono::seconds limit = std::chrono::seconds(60),
                                    const std::optional<std::string>& input = std::nullopt);

bool exited_zero(const std::optional<test::Exit>& exit);

} // namespace kiv::bench
