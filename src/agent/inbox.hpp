#pragma once

#include "agent/lines.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::agent {

// Puts out the waiting spool rows of perch `id` as JSON lines, at most `limit` of them, taking
// them out of the spool as it goes (unless `peek`), so that another reader of the perch never
// puts them out too; rows the output did not take go back. A perch or spool that does not exist
// puts out nothing and is not created. Answers how many were put out. Fails for an invalid ID, a
// spool that cannot be read, or when `out` cannot be written.
Result<std::size_t> print_waiting(std::string_view id, bool peek, std::optional<std::size_t> limit,
                                  LineOutput& out);

// Rows taken out of a perch's spool, with their JSON lines, for a reader that puts them out
// itself: until they are put out whole they are the taker's alone, and go back with give_back
// unless they are.
struct TakenRows {
    std::vector<SpoolMessage> rows;
    std::string lines;
};

// Takes the waiting rows of perch `id`, at most `limit` of them, as print_waiting does. A perch
// or spool that does not exist gives none and is not created. Fails for an invalid ID or a
// spool that cannot be read; what was taken before the failure is back in the spool then.
Result<TakenRows> take_waiting(std::string_view id, std::optional<std::size_t> limit);

// The lines of the waiting rows, at most `limit` of them, taking nothing.
Result<std::string> peek_waiting(std::string_view id, std::optional<std::size_t> limit);

// Puts rows taken from perch `id`'s spool back, with their ids.
Result<void> give_back(std::string_view id, const std::vector<SpoolMessage>& rows);

} // namespace kiv::agent
