#include "agent/inbox.hpp"

#include "agent/printer.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::agent {

Result<std::size_t> print_waiting(std::string_view id, bool peek, std::optional<std::size_t> limit,
                                  LineOutput& out) {
    if (!is_valid_perch_id(id)) {
        return invalid_perch_id(id);
    }
    const auto kivery = kivery_dir();
    // Opening a spool creates it, and its perch: an inbox that only looks creates nothing.
    if (!path_exists(kivery / os::path_from_utf8(id) / k_spool_file)) {
        return 0;
    }
    if (peek) {
        auto rows = peek_pending(id, kivery, limit);
        if (!rows) {
            return forward_error(rows);
        }
        if (rows->empty()) {
            return 0;
        }
        if (auto written = out.write(spool_lines(*rows)); !written) {
            return forward_error(written);
        }
        return rows->size();
    }
    std::size_t done = 0;
    std::size_t left = limit.value_or(SIZE_MAX);
    while (left > 0) {
        const std::size_t batch = std::min(left, k_rows_per_take);
        auto rows = take_pending(id, kivery, batch);
        if (!rows) {
            return forward_error(rows);
        }
        if (rows->empty()) {
            break;
        }
        if (auto written = out.write(spool_lines(*rows)); !written) {
            // Not put out: they wait for the next reader. Some may have reached the output.
            if (auto put = put_back(id, kivery, *rows); !put) {
                return make_error(written.error().message + "; " + std::to_string(rows->size()) +
                                  " message(s) could not be put back: " + put.error().message);
            }
            return forward_error(written);
        }
        done += rows->size();
        left -= rows->size();
        if (rows->size() < batch) {
            break;
        }
    }
    return done;
}

} // namespace kiv::agent
