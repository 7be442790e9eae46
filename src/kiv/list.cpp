#include "kiv/list.hpp"

#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

#include <algorithm>
#include <cstdint>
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

// The spool of the directory that was found, never one reached through the lossy id, which
// would create a second directory under that name.
std::uint64_t pending_in(const fs::path& perch_directory) {
    const auto count = count_pending_at(perch_directory);
    return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

} // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_zindle) {
    ListOutcome outcome;
    for (auto& entry : perch_entries(kivery_dir())) {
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
    return outcome;
}

} // namespace kiv
