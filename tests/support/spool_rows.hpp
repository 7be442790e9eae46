// Taking rows out of a spool at once, for tests that only need a spool emptied the way a reader
// empties it: a lease, then its confirmation.

#pragma once

#include "common/spool.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv {

inline Result<std::vector<SpoolMessage>> take_pending(std::string_view perch_id,
                                                      const std::filesystem::path& kivery,
                                                      std::optional<std::size_t> limit) {
    auto rows = lease_pending(perch_id, kivery, limit);
    if (!rows) {
        return rows;
    }
    if (auto confirmed = confirm_taken(perch_id, kivery, taken_ids(*rows)); !confirmed) {
        return forward_error(confirmed);
    }
    return rows;
}

} // namespace kiv
