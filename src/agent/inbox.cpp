#include "agent/inbox.hpp"

#include "agent/printer.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace kiv::agent {

namespace {

// Whether perch `id` has a spool: opening one creates it, and its perch, so that a reader that
// only looks would create both.
Result<bool> has_spool(std::string_view id, const std::filesystem::path& kivery) {
    if (!is_valid_perch_id(id)) {
        return invalid_perch_id(id);
    }
    return path_exists(kivery / os::path_from_utf8(id) / k_spool_file);
}

} // namespace

Result<TakenRows> take_waiting(std::string_view id, std::optional<std::size_t> limit) {
    const auto kivery = kivery_dir();
    auto exists = has_spool(id, kivery);
    if (!exists) {
        return forward_error(exists);
    }
    TakenRows taken;
    std::size_t left = *exists ? limit.value_or(SIZE_MAX) : 0;
    while (left > 0) {
        const std::size_t batch = std::min(left, k_rows_per_take);
        auto rows = take_pending(id, kivery, batch);
        if (!rows) {
            if (auto put = put_back(id, kivery, taken.rows); !put) {
                return make_error(rows.error().message + "; " + std::to_string(taken.rows.size()) +
                                  " message(s) could not be put back: " + put.error().message);
            }
            return forward_error(rows);
        }
        taken.lines += spool_lines(*rows);
        left -= rows->size();
        const bool last = rows->size() < batch;
        taken.rows.insert(taken.rows.end(), std::make_move_iterator(rows->begin()),
                          std::make_move_iterator(rows->end()));
        if (last) {
            break;
        }
    }
    return taken;
}

Result<std::string> peek_waiting(std::string_view id, std::optional<std::size_t> limit) {
    const auto kivery = kivery_dir();
    auto exists = has_spool(id, kivery);
    if (!exists) {
        return forward_error(exists);
    }
    if (!*exists) {
        return std::string();
    }
    auto rows = peek_pending(id, kivery, limit);
    if (!rows) {
        return forward_error(rows);
    }
    return spool_lines(*rows);
}

Result<void> give_back(std::string_view id, const std::vector<SpoolMessage>& rows) {
    if (rows.empty()) {
        return {};
    }
    return put_back(id, kivery_dir(), rows);
}

Result<std::size_t> print_waiting(std::string_view id, bool peek, std::optional<std::size_t> limit,
                                  LineOutput& out) {
    const auto kivery = kivery_dir();
    auto exists = has_spool(id, kivery);
    if (!exists) {
        return forward_error(exists);
    }
    if (!*exists) {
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
