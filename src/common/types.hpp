// The perch record, info.json: its types and the strict reader.

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kiv {

enum class PerchState : std::uint8_t { Listener, Live, Zindle, Spine, Touch, Working };

// The lower-case name, as in info.json and in list's rows.
const char* to_string(PerchState state);

// A process ID as the agent wrote it: a number, or a text (which is never converted).
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    bool operator==(const PidValue&) const = default;
};

struct InfoJson {
    std::string kiv_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;

    bool operator==(const InfoJson&) const = default;
};

// Strict parse of info.json's text; nothing for any text that is not exactly a valid record.
std::optional<InfoJson> parse_info(std::string_view text);

// Readers of `<perch_dir>/info.json`; each reads the file anew and answers nothing on any
// failure.
std::optional<InfoJson> read_info(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir);

// What read_pid and read_parent_pid pick, taken from a record read already, so that a caller
// who needs several members reads and parses the file once. Nothing without a record.
std::optional<std::uint32_t> pid_of(const std::optional<InfoJson>& info);
std::optional<std::uint32_t> parent_pid_of(const std::optional<InfoJson>& info);

} // namespace kiv
