// The perch record, info.json: its types, its writer and the strict reader.

#pragma once

#include <chrono>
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
    // Which process the `pid` named when the record was written: its start fingerprint
    // (os::ProcessStart::stamp), so that a reader can tell that process from a later one with
    // the same ID by comparing like with like. Only the object form carries it, as the member
    // "pid_start"; a record without it, or with a value that is no unsigned 32-bit integer (a
    // member of another program's), has none.
    std::optional<std::uint32_t> pid_start = std::nullopt;

    bool operator==(const InfoJson&) const = default;
};

// The text of info.json for `info`, one compact JSON line with its line feed; texts escaped as
// in the outcome forms. The members come in declaration order; `parent_pid` is written as null
// when there is none, `parent_id` and `agent_id` only when there are. `pid_start` is written as
// given; when it is not given and the pid is a number, it is taken now from the process with
// that ID, and left out when no such process runs or its start cannot be read. A record whose
// texts are UTF-8 reads back through parse_info equal to `info` with that `pid_start`.
std::string info_json_text(const InfoJson& info);

// The form of the record's `started`: a UTC time as ISO 8601 to the second,
// "2026-01-02T03:04:05Z".
std::string started_timestamp(std::chrono::system_clock::time_point when);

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
