#include "agent/inbox.hpp"

#include "agent/printer.hpp"

#include "common/count_cache.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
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

// The cache's view of perch `id`'s spool, made before the spool is opened.
EmptySpoolCheck empty_check(std::string_view id, const std::filesystem::path& kivery) {
    return {kivery, kivery / os::path_from_utf8(id)};
}

} // namespace

Result<TakenRows> take_waiting(std::string_view id, std::optional<std::size_t> limit,
                               const std::stop_token& cancel) {
    const auto kivery = kivery_dir();
    auto exists = has_spool(id, kivery);
    if (!exists) {
        return forward_error(exists);
    }
    TakenRows taken;
    std::size_t left = *exists ? limit.value_or(SIZE_MAX) : 0;
    // A spool known to hold nothing is not opened.
    EmptySpoolCheck empty = empty_check(id, kivery);
    if (left > 0 && empty.known_empty()) {
        return taken;
    }
    bool looked = false;
    while (left > 0 && !cancel.stop_requested()) {
        const std::size_t batch = std::min(left, k_rows_per_take);
        auto rows = lease_pending(id, kivery, batch);
        if (!rows) {
            if (auto put = give_back_taken(id, kivery, taken_ids(taken.rows)); !put) {
                return make_error(rows.error().message + "; " + std::to_string(taken.rows.size()) +
                                  " message(s) could not be given back: " + put.error().message);
            }
            return forward_error(rows);
        }
        looked = true;
        taken.lines += spool_lines(*rows);
        left -= rows->size();
        const bool last = rows->size() < batch;
        taken.rows.insert(taken.rows.end(), std::make_move_iterator(rows->begin()),
                          std::make_move_iterator(rows->end()));
        if (last) {
            break;
        }
    }
    if (looked && taken.rows.empty()) {
        empty.found_nothing();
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
    EmptySpoolCheck empty = empty_check(id, kivery);
    if (empty.known_empty()) {
        return std::string();
    }
    auto rows = peek_pending(id, kivery, limit);
    if (!rows) {
        return forward_error(rows);
    }
    if (rows->empty()) {
        empty.found_nothing();
    }
    return spool_lines(*rows);
}

Result<void> confirm_written(std::string_view id, const std::vector<SpoolMessage>& rows) {
    return confirm_taken(id, kivery_dir(), taken_ids(rows));
}

Result<void> give_back(std::string_view id, const std::vector<SpoolMessage>& rows) {
    return give_back_taken(id, kivery_dir(), taken_ids(rows));
}

Result<std::size_t> WaitingPrinter::settle_held() {
    const std::vector<SpoolMessage> held = std::exchange(m_held, {});
    const auto split = held.begin() + static_cast<std::ptrdiff_t>(std::min(m_written, held.size()));
    m_written = 0;
    const std::vector<SpoolMessage> written(held.begin(), split);
    const std::vector<SpoolMessage> back(split, held.end());
    auto confirmed = confirm_written(m_id, written);
    auto given = give_back(m_id, back);
    if (!given) {
        return make_error(
            std::to_string(back.size()) +
            " message(s) not written could not be given back: " + given.error().message);
    }
    if (!confirmed) {
        return make_error(std::to_string(written.size()) +
                          " message(s) written could not be removed from the spool: " +
                          confirmed.error().message);
    }
    return back.size();
}

Result<std::size_t> WaitingPrinter::stop() {
    std::unique_lock lock(m_mutex);
    if (m_stopped) {
        return 0;
    }
    m_stopped = true;
    // A write under way on an output that takes it ends in a moment: a line that ends whole
    // meanwhile is written, not given back.
    m_wrote.wait_for(lock, k_stop_grace, [this] { return !m_writing; });
    m_settled = true;
    return settle_held();
}

Result<std::size_t> WaitingPrinter::run() {
    const auto kivery = kivery_dir();
    auto exists = has_spool(m_id, kivery);
    if (!exists) {
        return forward_error(exists);
    }
    if (!*exists) {
        return 0;
    }
    // A spool known to hold nothing is not opened.
    EmptySpoolCheck empty = empty_check(m_id, kivery);
    if (empty.known_empty()) {
        return 0;
    }
    if (m_before_reading) {
        m_before_reading();
    }
    if (m_peek) {
        auto rows = peek_pending(m_id, kivery, m_limit);
        if (!rows) {
            return forward_error(rows);
        }
        if (rows->empty()) {
            empty.found_nothing();
        }
        for (const SpoolMessage& row : *rows) {
            if (auto written = m_out.write(spool_line(row)); !written) {
                return forward_error(written);
            }
        }
        return rows->size();
    }
    std::size_t done = 0;
    std::size_t left = m_limit.value_or(SIZE_MAX);
    std::unique_lock lock(m_mutex);
    while (left > 0 && !m_stopped) {
        const std::size_t batch = std::min(left, k_rows_per_take);
        lock.unlock();
        auto rows = lease_pending(m_id, kivery, batch);
        lock.lock();
        if (!rows) {
            return forward_error(rows);
        }
        m_held = std::move(*rows);
        m_written = 0;
        if (m_settled) {
            // Taken as the stop came: they go back at once.
            auto back = settle_held();
            if (!back) {
                return forward_error(back);
            }
            return done;
        }
        for (std::size_t i = 0; i < m_held.size(); ++i) {
            // Each line is confirmed before the next write, which may block for ever.
            const std::string line = spool_line(m_held[i]);
            m_writing = true;
            lock.unlock();
            auto written = m_out.write(line);
            lock.lock();
            m_writing = false;
            m_wrote.notify_all();
            if (m_settled) {
                return done; // the stop has settled what was held
            }
            if (!written) {
                auto back = settle_held();
                if (!back) {
                    return make_error(written.error().message + "; " + back.error().message);
                }
                return make_error(written.error().message + "; " + std::to_string(*back) +
                                  " message(s) wait in the spool again");
            }
            ++m_written;
            ++done;
            auto confirmed = confirm_written(m_id, {m_held[i]});
            if (m_stopped) {
                return done; // the stop settles the rest
            }
            if (!confirmed) {
                // Written: it must not wait again, so its removal is tried once more with the rest
                // given back.
                auto back = settle_held();
                return make_error("cannot remove a message written from the spool: " +
                                  (back ? confirmed.error().message : back.error().message));
            }
        }
        const std::size_t got = m_held.size();
        if (got == 0 && done == 0) {
            lock.unlock();
            empty.found_nothing();
            lock.lock();
        }
        m_held.clear();
        m_written = 0;
        left -= got;
        if (got < batch) {
            break;
        }
    }
    return done;
}

Result<std::size_t> print_waiting(std::string_view id, bool peek, std::optional<std::size_t> limit,
                                  LineOutput& out) {
    return WaitingPrinter(std::string(id), peek, limit, out).run();
}

} // namespace kiv::agent
