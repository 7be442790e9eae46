#pragma once

#include "base/error.hpp"

#include "kiv/message_lines.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv {

// Prints the pending spool rows of perch `id` to `out` as JSON lines, at most `limit` of them,
// and marks them delivered in the same transaction (unless `peek`), so that a listener of the
// same perch never prints them too. A perch or spool that does not exist prints nothing and
// is not created. Fails for an invalid ID, a spool that cannot be read, or when `out` cannot
// be written (the rows then stay pending).
Result<void> inbox(std::string_view id, bool peek, std::optional<std::size_t> limit,
                   LineOutput& out);

} // namespace kiv
