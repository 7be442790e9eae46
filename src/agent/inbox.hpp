#pragma once

#include "agent/lines.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::agent {

// Puts out the waiting spool rows of perch `id` as JSON lines, at most `limit` of them, taking
// them out of the spool as it goes (unless `peek`), so that another reader of the perch never
// puts them out too; rows the output did not take go back. A perch or spool that does not exist
// puts out nothing and is not created. Answers how many were put out. Fails for an invalid ID, a
// spool that cannot be read, or when `out` cannot be written.
Result<std::size_t> print_waiting(std::string_view id, bool peek, std::optional<std::size_t> limit,
                                  LineOutput& out);

} // namespace kiv::agent
