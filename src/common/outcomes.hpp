#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class SendStatus : std::uint8_t { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus : std::uint8_t { SentAndReplied, Queued, NoPerch, EmptyMessage };
enum class StopMode : std::uint8_t { Single, All };

struct SendOutcome {
    std::string target;
    SendStatus status;
    bool queued;
};

struct RingOutcome {
    std::string target;
    RingStatus status;
    std::optional<std::string> reply;
};

struct WhoamiOutcome {
    std::string kiv_id;
    bool is_live;
};

struct PerchInfo;

struct ListOutcome {
    std::vector<PerchInfo> online;
    std::vector<PerchInfo> offline;
};

struct PerchInfo {
    std::string id;
    std::uint64_t pending;
    std::string state;
    bool online;
    bool is_live;
};

struct StopOutcome {
    std::vector<std::string> stopped;
    StopMode mode;
};

struct DoctorCheck;

struct DoctorOutcome {
    std::vector<DoctorCheck> checks;
    std::uint32_t pass_count;
    std::uint32_t warn_count;
    std::uint32_t fail_count;
};

struct DoctorCheck {
    std::string name;
    std::string status;
    std::string detail;
};

// The JSON text of each enumerator, as written in the outcome forms.
const char* to_string(SendStatus status);
const char* to_string(RingStatus status);
const char* to_string(StopMode mode);

// Compact JSON, members in declaration order, every member present. Never throws for any
// byte content of a text: bytes from 0x7F up are copied unchanged.
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const DoctorOutcome& outcome);

// Appends `text` as a JSON string, quotes included, escaped as in the outcome forms: only what
// JSON requires (quote, backslash, bytes below 0x20); "/" and bytes from 0x7F up are copied
// unchanged.
void append_json_string(std::string& out, std::string_view text);

} // namespace kiv
