#include "kiv/table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace kiv {

namespace {

// `text` with its control characters escaped.
std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Characters of UTF-8 text: every byte but a continuation byte starts one.
std::size_t width_of(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const char* yes_no(bool value) {
    return value ? "yes" : "no";
}

} // namespace

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        auto& shown_row = cells.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            shown_row.push_back(shown(row[i]));
            if (widths.size() <= i) {
                widths.push_back(0);
            }
            widths[i] = std::max(widths[i], width_of(shown_row.back()));
        }
    }
    std::string out;
    for (const auto& row : cells) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            if (i + 1 < row.size()) {
                out.append(widths[i] - width_of(row[i]) + 2, ' ');
            }
        }
        out += '\n';
    }
    return out;
}

std::string list_table(const ListOutcome& outcome) {
    if (outcome.online.empty() && outcome.offline.empty()) {
        return "no perches\n";
    }
    std::vector<std::vector<std::string>> rows = {{"ID", "ONLINE", "STATE", "LIVE", "PENDING"}};
    for (const auto* list : {&outcome.online, &outcome.offline}) {
        for (const PerchInfo& perch : *list) {
            rows.push_back({perch.id, yes_no(perch.online), perch.state, yes_no(perch.is_live),
                            std::to_string(perch.pending)});
        }
    }
    return render_table(rows);
}

std::string doctor_table(const DoctorOutcome& outcome) {
    std::vector<std::vector<std::string>> rows = {{"STATUS", "CHECK", "DETAIL"}};
    for (const DoctorCheck& check : outcome.checks) {
        rows.push_back({check.status, check.name, check.detail});
    }
    return render_table(rows) + std::to_string(outcome.pass_count) + " pass, " +
           std::to_string(outcome.warn_count) + " warn, " + std::to_string(outcome.fail_count) +
           " fail\n";
}

} // namespace kiv
