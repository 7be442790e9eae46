#include "kiv/list.hpp"

#include "common/count_cache.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/types.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

namespace {

namespace fs = std::filesystem;

// The kivery's perches in code point order of their ids; a listing that cannot start gives
// none.
std::vector<PerchEntry> perch_entries(const fs::path& kivery) {
    std::vector<PerchEntry> entries = list_perches(kivery).value_or(std::vector<PerchEntry>{});
    // Bytes of valid UTF-8 compare in code point order (std::string compares them unsigned).
    // Two names that are not valid Unicode may share one lossy id; their native names, which
    // are unique, then keep the order deterministic.
    std::ranges::sort(entries, [](const PerchEntry& a, const PerchEntry& b) {
        if (a.id != b.id) {
            return a.id < b.id;
        }
        return a.path.filename().native() < b.path.filename().native();
    });
    return entries;
}

// Whether the recorded state lets the perch into the listing at all.
bool passes_filters(const std::optional<InfoJson>& info, bool live_only, bool include_zindle) {
    if (info) {
        switch (info->state) {
        case PerchState::Spine:
        case PerchState::Touch:
        case PerchState::Working:
            return false;
        case PerchState::Zindle:
            if (!include_zindle) {
                return false;
            }
            break;
        case PerchState::Listener:
        case PerchState::Live:
            break;
        }
    }
    return !live_only || (info && info->state == PerchState::Live);
}

} // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_zindle) {
    ListOutcome outcome;
    const fs::path kivery = kivery_dir();
    auto entries = perch_entries(kivery);
    PendingCounter counter(kivery);
    const auto pending_in = [&counter](const fs::path& dir) { return counter.pending_in(dir); };
    for (auto& entry : entries) {
        const auto info = read_info(entry.path);
        if (!passes_filters(info, live_only, include_zindle)) {
            continue;
        }
        const bool is_live = info && info->state == PerchState::Live;

        if (is_perch_online(entry.path, info)) {
            std::string state = info ? to_string(info->state) : "unknown";
            const auto pending = pending_in(entry.path);
            outcome.online.push_back(
                PerchInfo{std::move(entry.id), pending, std::move(state), true, is_live});
        } else if (info && !online_only) {
            const auto pending = pending_in(entry.path);
            outcome.offline.push_back(
                PerchInfo{std::move(entry.id), pending, to_string(info->state), false, is_live});
        }
    }
    std::vector<fs::path> present;
    present.reserve(entries.size());
    for (const PerchEntry& entry : entries) {
        present.push_back(entry.path);
    }
    counter.save(present);
    return outcome;
}

} // namespace kiv
