#include "kiv/inbox.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

namespace {

// Rows per transaction when no limit is given, so that the spool's write lock is held briefly
// and a huge spool is not held in memory at once.
constexpr std::size_t k_rows_per_take = 1000;

std::string lines_of(const std::vector<SpoolMessage>& rows) {
    std::string lines;
    for (const SpoolMessage& row : rows) {
        lines += spool_line(row);
    }
    return lines;
}

} // namespace

Result<void> inbox(std::string_view id, bool peek, std::optional<std::size_t> limit,
                   LineOutput& out) {
    if (!is_valid_perch_id(id)) {
        return invalid_perch_id(id);
    }
    const auto kivery = kivery_dir();
    // Opening a spool creates it, and its perch: an inbox that only looks creates nothing.
    if (!path_exists(kivery / os::path_from_utf8(id) / k_spool_file)) {
        return {};
    }
    if (peek) {
        auto rows = peek_pending(id, kivery, limit);
        if (!rows) {
            return forward_error(rows);
        }
        return rows->empty() ? Result<void>{} : out.write(lines_of(*rows));
    }
    std::size_t left = limit.value_or(SIZE_MAX);
    while (left > 0) {
        const std::size_t batch = std::min(left, k_rows_per_take);
        auto taken = take_pending(id, kivery, batch, [&out](const std::vector<SpoolMessage>& rows) {
            return out.write(lines_of(rows));
        });
        if (!taken) {
            return forward_error(taken);
        }
        if (*taken < batch) {
            break;
        }
        left -= *taken;
    }
    return {};
}

} // namespace kiv
