#include "common/types.hpp"

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "platform/process_stamp.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace kiv {
namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 6> k_state_names = {"listener", "live",  "zindle",
                                                      "spine",    "touch", "working"};

// Members in declaration order, which is also their position in the array form.
enum class Field : std::uint8_t {
    KivId,
    Started,
    Mode,
    Pid,
    SessionId,
    State,
    ParentPid,
    ParentId,
    AgentId,
};
constexpr std::size_t k_field_count = 9;
constexpr std::array<std::string_view, k_field_count> k_field_names = {
    "kiv_id", "started",    "mode",      "pid",     "session_id",
    "state",  "parent_pid", "parent_id", "agent_id"};

constexpr std::uint64_t k_max_pid = std::numeric_limits<std::uint32_t>::max();

// A member outside the declared nine: skipped as any unknown member is, but a value that is an
// unsigned 32-bit integer is kept. Records of other programs may hold it in another form.
constexpr std::string_view k_pid_start_name = "pid_start";

std::optional<Field> field_named(std::string_view name) {
    for (std::size_t i = 0; i < k_field_count; ++i) {
        if (k_field_names[i] == name) {
            return static_cast<Field>(i);
        }
    }
    return std::nullopt;
}

std::optional<PerchState> state_named(std::string_view name) {
    for (std::size_t i = 0; i < k_state_names.size(); ++i) {
        if (name == k_state_names[i]) {
            return static_cast<PerchState>(i);
        }
    }
    return std::nullopt;
}

// Builds the record from SAX events without recursion or a document tree, so neither deep
// nesting nor a large unknown member costs stack. Returning false stops the parse.
class InfoReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() {
        return scalar([&](Field f) { return set_null(f); });
    }
    bool boolean(bool /*value*/) {
        return scalar([](Field) { return false; });
    }
    bool number_integer(number_integer_t value) {
        // Only -0 reaches here within range; other non-negative integers arrive unsigned.
        if (value >= 0) {
            take_pid_start(static_cast<std::uint64_t>(value));
        }
        return scalar([&](Field f) {
            return value >= 0 && set_number(f, static_cast<std::uint64_t>(value));
        });
    }
    bool number_unsigned(number_unsigned_t value) {
        take_pid_start(value);
        return scalar([&](Field f) { return set_number(f, value); });
    }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) {
        return scalar([](Field) { return false; });
    }
    bool string(string_t& value) {
        return scalar([&](Field f) { return set_string(f, value); });
    }
    bool binary(binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*size*/) { return open(Form::Object); }
    bool start_array(std::size_t /*size*/) { return open(Form::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (m_depth != 1) {
            return true; // inside an unknown member
        }
        if (!m_keys.insert(name).second) {
            return false; // a member given twice
        }
        m_current = field_named(name);
        m_skipping = !m_current.has_value();
        m_in_pid_start = m_form == Form::Object && name == k_pid_start_name;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    std::optional<InfoJson> result() const {
        if (!m_complete) {
            return std::nullopt;
        }
        for (Field required : {Field::KivId, Field::Started, Field::Mode, Field::Pid,
                               Field::SessionId, Field::State}) {
            if (!m_seen[static_cast<std::size_t>(required)]) {
                return std::nullopt;
            }
        }
        return m_record;
    }

private:
    enum class Form : std::uint8_t { None, Object, Array };

    bool open(Form form) {
        if (m_depth == 0) {
            m_form = form;
            m_depth = 1;
            return true;
        }
        // No member of ours is a container: one may only be an unknown member's value.
        if (m_depth == 1 && !(m_form == Form::Object && m_skipping)) {
            return false;
        }
        ++m_depth;
        return true;
    }

    bool close() {
        --m_depth;
        if (m_depth == 0) {
            m_complete = m_form == Form::Object || m_index == k_field_count;
        }
        return true;
    }

    // A scalar at member level goes to its field; deeper ones belong to skipped members.
    template <class Assign>
    bool scalar(Assign assign) {
        if (m_depth == 0) {
            return false; // the whole text is a scalar
        }
        if (m_depth > 1) {
            return true;
        }
        if (m_form == Form::Array) {
            if (m_index >= k_field_count) {
                return false;
            }
            return assign(static_cast<Field>(m_index++));
        }
        if (m_skipping) {
            return true;
        }
        return assign(*m_current);
    }

    bool set_null(Field field) {
        switch (field) {
        case Field::ParentPid:
        case Field::ParentId:
        case Field::AgentId:
            mark(field);
            return true;
        default:
            return false;
        }
    }

    bool set_number(Field field, std::uint64_t value) {
        if (value > k_max_pid) {
            return false;
        }
        const auto pid = static_cast<std::uint32_t>(value);
        if (field == Field::Pid) {
            m_record.pid.value = pid;
        } else if (field == Field::ParentPid) {
            m_record.parent_pid = pid;
        } else {
            return false;
        }
        mark(field);
        return true;
    }

    bool set_string(Field field, std::string& value) {
        switch (field) {
        case Field::KivId:
            m_record.kiv_id = std::move(value);
            break;
        case Field::Started:
            m_record.started = std::move(value);
            break;
        case Field::Mode:
            m_record.mode = std::move(value);
            break;
        case Field::Pid:
            m_record.pid.value = std::move(value);
            break;
        case Field::SessionId:
            m_record.session_id = std::move(value);
            break;
        case Field::State: {
            const auto state = state_named(value);
            if (!state) {
                return false;
            }
            m_record.state = *state;
            break;
        }
        case Field::ParentPid:
            return false;
        case Field::ParentId:
            m_record.parent_id = std::move(value);
            break;
        case Field::AgentId:
            m_record.agent_id = std::move(value);
            break;
        }
        mark(field);
        return true;
    }

    void mark(Field field) { m_seen.set(static_cast<std::size_t>(field)); }

    void take_pid_start(std::uint64_t value) {
        if (m_depth == 1 && m_in_pid_start && value <= k_max_pid) {
            m_record.pid_start = static_cast<std::uint32_t>(value);
        }
    }

    InfoJson m_record{.kiv_id = {},
                      .started = {},
                      .mode = {},
                      .pid = {},
                      .session_id = {},
                      .state = PerchState::Listener,
                      .parent_pid = {},
                      .parent_id = {},
                      .agent_id = {},
                      .pid_start = {}};
    std::bitset<k_field_count> m_seen;
    std::unordered_set<std::string> m_keys;
    std::optional<Field> m_current;
    Form m_form = Form::None;
    std::size_t m_depth = 0;
    std::size_t m_index = 0;
    bool m_skipping = false;
    bool m_in_pid_start = false;
    bool m_complete = false;
};

} // namespace

const char* to_string(PerchState state) {
    return k_state_names[static_cast<std::size_t>(state)];
}

std::string info_json_text(const InfoJson& info) {
    const auto optional_text = [](std::string& out, std::string_view name,
                                  const std::optional<std::string>& value) {
        if (value) {
            out.append(R"(,")").append(name).append(R"(":)");
            append_json_string(out, *value);
        }
    };
    std::string json = R"({"kiv_id":)";
    append_json_string(json, info.kiv_id);
    json += R"(,"started":)";
    append_json_string(json, info.started);
    json += R"(,"mode":)";
    append_json_string(json, info.mode);
    json += R"(,"pid":)";
    if (const auto* number = std::get_if<std::uint32_t>(&info.pid.value)) {
        json += std::to_string(*number);
    } else {
        append_json_string(json, std::get<std::string>(info.pid.value));
    }
    json += R"(,"session_id":)";
    append_json_string(json, info.session_id);
    json += R"(,"state":)";
    append_json_string(json, to_string(info.state));
    json += R"(,"parent_pid":)";
    json += info.parent_pid ? std::to_string(*info.parent_pid) : "null";
    optional_text(json, "parent_id", info.parent_id);
    optional_text(json, "agent_id", info.agent_id);
    auto pid_start = info.pid_start;
    if (const auto* number = std::get_if<std::uint32_t>(&info.pid.value); number && !pid_start) {
        pid_start = os::process_start(*number).stamp;
    }
    if (pid_start) {
        json.append(R"(,")").append(k_pid_start_name).append(R"(":)");
        json += std::to_string(*pid_start);
    }
    json += "}\n";
    return json;
}

std::string started_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto second = floor<seconds>(when);
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<InfoJson> parse_info(std::string_view text) {
    // The JSON library would skip a byte-order mark and take a NUL byte for the end of the
    // text; neither may occur in valid JSON text.
    if (text.starts_with("\xEF\xBB\xBF") || text.contains('\0') || !is_valid_utf8(text)) {
        return std::nullopt;
    }
    InfoReader reader;
    try {
        if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt; // a reader answers nothing rather than failing
    }
    return reader.result();
}

std::optional<InfoJson> read_info(const std::filesystem::path& perch_dir) {
    const auto text = read_file(perch_dir / k_info_file);
    if (!text) {
        return std::nullopt;
    }
    return parse_info(*text);
}

std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch_dir) {
    return pid_of(read_info(perch_dir));
}

std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir) {
    return parent_pid_of(read_info(perch_dir));
}

std::optional<std::uint32_t> pid_of(const std::optional<InfoJson>& info) {
    if (!info) {
        return std::nullopt;
    }
    // A text pid is never converted.
    if (const auto* number = std::get_if<std::uint32_t>(&info->pid.value)) {
        return *number;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parent_pid_of(const std::optional<InfoJson>& info) {
    return info ? info->parent_pid : std::nullopt;
}

} // namespace kiv
