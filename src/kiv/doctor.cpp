#include "kiv/doctor.hpp"

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "platform/path.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kiv {

namespace {

constexpr std::int64_t k_spool_max_messages = 100;
constexpr std::int64_t k_spool_max_body_chars = 512000;

const char* status_text(CheckStatus status) {
    switch (status) {
    case CheckStatus::Pass:
        return "pass";
    case CheckStatus::Warn:
        return "warn";
    case CheckStatus::Fail:
        return "fail";
    }
    return "fail";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += part;
    }
    return joined;
}

// Kilobytes with no fractional digits; halves go to the even neighbour (1.5 -> 2, 2.5 -> 2),
// which is what nearbyint does under the default rounding mode.
std::string kilobytes(std::int64_t chars) {
    const double rounded = std::nearbyint(static_cast<double>(chars) / 1024.0);
    return std::to_string(static_cast<std::int64_t>(rounded));
}

} // namespace

DoctorOutcome doctor_result(bool fix) {
    std::vector<CheckRow> rows;
    rows.push_back(check_layout());
    rows.push_back(check_env_vars());
    for (CheckRow& row : check_stale_perches(fix)) {
        rows.push_back(std::move(row));
    }
    rows.push_back(check_registry(fix));
    for (CheckRow& row : check_pid_files(fix)) {
        rows.push_back(std::move(row));
    }
    for (CheckRow& row : check_spool_capacity()) {
        rows.push_back(std::move(row));
    }

    DoctorOutcome outcome{.checks = {}, .pass_count = 0, .warn_count = 0, .fail_count = 0};
    outcome.checks.reserve(rows.size());
    for (CheckRow& row : rows) {
        switch (row.status) {
        case CheckStatus::Pass:
            ++outcome.pass_count;
            break;
        case CheckStatus::Warn:
            ++outcome.warn_count;
            break;
        case CheckStatus::Fail:
            ++outcome.fail_count;
            break;
        }
        outcome.checks.push_back(DoctorCheck{.name = std::move(row.name),
                                             .status = status_text(row.status),
                                             .detail = std::move(row.detail)});
    }
    return outcome;
}

CheckRow check_layout() {
    const fs::path home = nuk_home_dir();
    std::vector<std::string> missing;
    for (const char* entry :
         {k_kivery_folder, "zindles/tracked", "pulses", k_status_folder, "logs_latest"}) {
        if (!kiv::path_exists(home / os::path_from_utf8(entry))) {
            missing.emplace_back(entry);
        }
    }
    if (missing.empty()) {
        return {.name = "nuk layout",
                .detail = "all subdirectories present at " + os::path_to_utf8(home),
                .status = CheckStatus::Pass};
    }
    return {.name = "nuk layout",
            .detail = "missing: " + join(missing, ", "),
            .status = CheckStatus::Fail};
}

CheckRow check_env_vars() {
    std::vector<std::string> missing;
    if (!os::get_env("KIV")) {
        missing.emplace_back("$KIV");
    }
    if (!os::get_env("LIVE")) {
        missing.emplace_back("$LIVE");
    }
    if (missing.empty()) {
        return {
            .name = "env vars", .detail = "$KIV and $LIVE both set", .status = CheckStatus::Pass};
    }
    return {.name = "env vars",
            .detail = "missing: " + join(missing, ", ") +
                      " (restart Claude Code to re-run the SessionStart hook)",
            .status = CheckStatus::Warn};
}

std::vector<CheckRow> check_stale_perches(bool fix) {
    std::vector<CheckRow> rows;
    std::uint64_t active = 0;
    std::uint64_t stale = 0;
    const auto perches = list_perches(kivery_dir());
    if (!perches) {
        return {{.name = "stale perches",
                 .detail = "could not read kivery directory",
                 .status = CheckStatus::Warn}};
    }
    for (const PerchEntry& perch : *perches) {
        if (!kiv::path_exists(perch.path / k_ready_marker)) {
            continue;
        }
        const std::optional<InfoJson> info = read_info(perch.path);
        const std::optional<std::uint32_t> pid = pid_of(info);
        const bool pid_alive = pid && is_process_alive(*pid);
        const std::optional<std::uint32_t> parent = parent_pid_of(info);
        const bool parent_alive = parent && is_process_alive(*parent);
        if (pid_alive || parent_alive) {
            ++active;
            continue;
        }
        ++stale;
        const std::string name = "perch:" + perch.id;
        if (fix) {
            std::error_code ignored;
            fs::remove(perch.path / k_ready_marker, ignored);
            rows.push_back({.name = name,
                            .detail = "stale -- removed ready file",
                            .status = CheckStatus::Warn});
        } else {
            rows.push_back({.name = name,
                            .detail = "stale (pid + parent_pid dead)",
                            .status = CheckStatus::Warn});
        }
    }
    if (stale == 0) {
        rows.push_back({.name = "stale perches",
                        .detail = std::to_string(active) + " active, 0 stale",
                        .status = CheckStatus::Pass});
    }
    return rows;
}

std::optional<std::uint32_t> parse_pid_file(std::string_view content) {
    std::string_view text = trim_unicode_whitespace(content);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    std::uint32_t pid = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign for unsigned types and reports out-of-range values.
    const auto [stop, error] = std::from_chars(text.data(), end, pid);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return pid;
}

std::vector<CheckRow> check_pid_files(bool fix) {
    std::vector<CheckRow> rows;
    std::uint64_t alive = 0;
    std::uint64_t dead = 0;
    const auto entries = list_directory(status_dir());
    if (!entries) {
        return {};
    }
    for (const fs::directory_entry& entry : *entries) {
        const std::string file_name = os::path_to_utf8(entry.path().filename());
        if (!file_name.starts_with(".zindle-wrapper-") || !file_name.ends_with(".pid")) {
            continue;
        }
        const Result<std::string> content = read_file(entry.path());
        if (!content || !is_valid_utf8(*content)) {
            continue;
        }
        const std::optional<std::uint32_t> pid = parse_pid_file(*content);
        if (!pid) {
            continue;
        }
        if (is_process_alive(*pid)) {
            ++alive;
            continue;
        }
        ++dead;
        std::string detail = "dead pid " + std::to_string(*pid);
        if (fix) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
            detail += " -- removed";
        }
        rows.push_back(
            {.name = "pid:" + file_name, .detail = std::move(detail), .status = CheckStatus::Warn});
    }
    if (dead == 0) {
        rows.push_back({.name = "pid files",
                        .detail = std::to_string(alive) + " wrapper pid files, all alive",
                        .status = CheckStatus::Pass});
    }
    return rows;
}

std::vector<CheckRow> check_spool_capacity() {
    std::vector<CheckRow> rows;
    const auto perches = list_perches(kivery_dir());
    if (!perches) {
        return {};
    }
    for (const PerchEntry& perch : *perches) {
        // The spool of the directory found, not of its (possibly lossy) name.
        const Result<SpoolStats> stats = spool_stats_at(perch.path);
        if (!stats) {
            continue;
        }
        if (stats->messages > k_spool_max_messages || stats->body_chars > k_spool_max_body_chars) {
            rows.push_back({.name = "spool:" + perch.id,
                            .detail = std::to_string(stats->messages) + " messages, " +
                                      kilobytes(stats->body_chars) + "KB -- consider draining",
                            .status = CheckStatus::Warn});
        }
    }
    if (rows.empty()) {
        rows.push_back({.name = "spool capacity",
                        .detail = "all spools within limits",
                        .status = CheckStatus::Pass});
    }
    return rows;
}

} // namespace kiv
