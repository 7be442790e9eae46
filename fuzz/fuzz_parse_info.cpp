// parse_info takes any bytes without crashing, and every record it accepts is strict JSON
// (no byte-order mark, no trailing text) whose members say exactly what the record holds.

#include "common/types.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;

void require(bool ok, const char* what, std::string_view text) {
    if (!ok) {
        std::fprintf(stderr, "parse_info: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                     text.data());
        std::abort();
    }
}

bool same_text(const Json& value, const std::string& text) {
    return value.is_string() && value.get<std::string>() == text;
}

bool same_optional_text(const Json* value, const std::optional<std::string>& text) {
    if (value == nullptr || value->is_null()) {
        return !text.has_value();
    }
    return text.has_value() && same_text(*value, *text);
}

// A JSON integer with this value; "-0" is the integer 0 too.
bool same_number(const Json& value, std::uint32_t number) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() == number;
    }
    return value.is_number_integer() && value.get<std::int64_t>() == std::int64_t{number};
}

bool same_pid(const Json& value, const kiv::PidValue& pid) {
    if (const auto* number = std::get_if<std::uint32_t>(&pid.value)) {
        return same_number(value, *number);
    }
    return same_text(value, std::get<std::string>(pid.value));
}

bool same_parent(const Json* value, const std::optional<std::uint32_t>& parent) {
    if (value == nullptr || value->is_null()) {
        return !parent.has_value();
    }
    return parent.has_value() && same_number(*value, *parent);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto info = kiv::parse_info(text);
    if (!info) {
        return 0;
    }
    require(!text.starts_with("\xEF\xBB\xBF"), "accepted a byte-order mark", text);
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception&) {
        require(false, "accepted text that is not JSON", text);
    }

    // The object form by member name, the array form by position.
    const auto member = [&](const char* name, std::size_t position) -> const Json* {
        if (json.is_array()) {
            return &json.at(position);
        }
        const auto found = json.find(name);
        return found == json.end() ? nullptr : &*found;
    };
    require(json.is_object() || (json.is_array() && json.size() == 9), "not a record", text);
    const Json* kiv_id = member("kiv_id", 0);
    const Json* started = member("started", 1);
    const Json* mode = member("mode", 2);
    const Json* pid = member("pid", 3);
    const Json* session_id = member("session_id", 4);
    const Json* state = member("state", 5);
    require(kiv_id && started && mode && pid && session_id && state, "required member missing",
            text);
    require(same_text(*kiv_id, info->kiv_id) && same_text(*started, info->started) &&
                same_text(*mode, info->mode) && same_text(*session_id, info->session_id),
            "a text member changed", text);
    require(same_pid(*pid, info->pid), "pid changed", text);
    require(same_text(*state, kiv::to_string(info->state)), "state changed", text);
    require(same_parent(member("parent_pid", 6), info->parent_pid), "parent_pid changed", text);
    require(same_optional_text(member("parent_id", 7), info->parent_id), "parent_id changed", text);
    require(same_optional_text(member("agent_id", 8), info->agent_id), "agent_id changed", text);
    return 0;
}
