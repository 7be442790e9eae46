#pragma once

#include "common/outcomes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

DoctorOutcome doctor_result(bool fix);

enum class CheckStatus : std::uint8_t { Pass, Warn, Fail };

struct CheckRow {
    std::string name;
    std::string detail;
    CheckStatus status;

    bool operator==(const CheckRow&) const = default;
};

CheckRow check_layout();
CheckRow check_env_vars();
std::vector<CheckRow> check_stale_perches(bool fix);
CheckRow check_registry(bool fix);
std::vector<CheckRow> check_pid_files(bool fix);
std::vector<CheckRow> check_spool_capacity();

// A wrapper pid file's content: trimmed, decimal digits with an optional "+", 0..4294967295.
std::optional<std::uint32_t> parse_pid_file(std::string_view content);

} // namespace kiv
