#include "mcp/tools.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiv::mcp {

namespace {

std::string_view type_name(ParameterType type) {
    switch (type) {
    case ParameterType::String:
        return "string";
    case ParameterType::Boolean:
        return "boolean";
    case ParameterType::Integer:
        return "integer";
    case ParameterType::Number:
        break;
    }
    return "number";
}

// A whole bound as a JSON integer, as a schema writer would put it.
Reply bound(double value) {
    if (value == std::floor(value) && std::abs(value) < 9.0e15) {
        return Reply(static_cast<std::int64_t>(value));
    }
    return Reply(value);
}

std::string in_quotes(std::string_view name) {
    std::string text = "\"";
    text.append(name).append("\"");
    return text;
}

std::string unknown_argument(const Tool& tool, const std::string& name) {
    std::string why = "unknown argument " + in_quotes(name) + "; ";
    if (tool.parameters.empty()) {
        return why + "it takes none";
    }
    why += "it takes ";
    bool first = true;
    for (const Parameter& parameter : tool.parameters) {
        why.append(first ? "" : ", ").append(in_quotes(parameter.name));
        first = false;
    }
    return why;
}

// The least value a number parameter takes, and how to say so.
std::optional<std::string> below_minimum(const Parameter& parameter, double value) {
    const double least = parameter.type == ParameterType::Integer
                             ? std::max(parameter.minimum.value_or(0.0), 0.0)
                             : parameter.minimum.value_or(-std::numeric_limits<double>::infinity());
    if (!(value < least)) {
        return std::nullopt;
    }
    if (least == 0.0) {
        return in_quotes(parameter.name) + " must not be negative";
    }
    return in_quotes(parameter.name) + " must be at least " + bound(least).dump();
}

std::optional<std::string> check_value(const Parameter& parameter, const Json& value) {
    const std::string name = in_quotes(parameter.name);
    switch (parameter.type) {
    case ParameterType::String:
        if (!value.is_string()) {
            return name + " must be a string";
        }
        return std::nullopt;
    case ParameterType::Boolean:
        if (!value.is_boolean()) {
            return name + " must be true or false";
        }
        return std::nullopt;
    case ParameterType::Integer: {
        const bool whole =
            value.is_number_integer() ||
            (value.is_number_float() && value.get<double>() == std::floor(value.get<double>()));
        if (!whole) {
            return name + " must be a whole number";
        }
        // An integer below 0 is checked as itself: a double would round -2^63 + 1.
        if (value.is_number_integer() && !value.is_number_unsigned() &&
            value.get<std::int64_t>() < 0) {
            return below_minimum(parameter, -1.0);
        }
        return below_minimum(parameter, value.get<double>());
    }
    case ParameterType::Number:
        if (!value.is_number()) {
            return name + " must be a number";
        }
        return below_minimum(parameter, value.get<double>());
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> Arguments::text(std::string_view name) const {
    const Json* value = optional_member(m_object, name);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<bool> Arguments::flag(std::string_view name) const {
    const Json* value = optional_member(m_object, name);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::uint64_t> Arguments::whole(std::string_view name) const {
    const Json* value = optional_member(m_object, name);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer()) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(value->get<std::int64_t>(), 0));
    }
    const double number = value->get<double>();
    constexpr double beyond = 18446744073709551616.0; // 2^64
    if (number >= beyond) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return number > 0 ? static_cast<std::uint64_t>(number) : 0;
}

std::optional<double> Arguments::number(std::string_view name) const {
    const Json* value = optional_member(m_object, name);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

Reply tool_list(const std::vector<Tool>& tools) {
    Reply list = Reply::array();
    for (const Tool& tool : tools) {
        Reply properties = Reply::object();
        Reply required = Reply::array();
        for (const Parameter& parameter : tool.parameters) {
            Reply property;
            property["type"] = type_name(parameter.type);
            property["description"] = parameter.description;
            if (parameter.minimum) {
                property["minimum"] = bound(*parameter.minimum);
            }
            properties[parameter.name] = std::move(property);
            if (parameter.required) {
                required.push_back(parameter.name);
            }
        }
        Reply schema;
        schema["type"] = "object";
        schema["properties"] = std::move(properties);
        schema["required"] = std::move(required);
        schema["additionalProperties"] = false;
        Reply entry;
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["inputSchema"] = std::move(schema);
        list.push_back(std::move(entry));
    }
    Reply result;
    result["tools"] = std::move(list);
    return result;
}

std::optional<std::string> check_arguments(const Tool& tool, const Json& arguments) {
    for (const auto& item : arguments.items()) {
        const bool known =
            std::any_of(tool.parameters.begin(), tool.parameters.end(),
                        [&](const Parameter& parameter) { return parameter.name == item.key(); });
        if (!known) {
            return unknown_argument(tool, item.key());
        }
    }
    for (const Parameter& parameter : tool.parameters) {
        const Json* value = optional_member(arguments, parameter.name);
        if (value == nullptr) {
            if (parameter.required) {
                return in_quotes(parameter.name) + " is required: " + parameter.description;
            }
            continue;
        }
        if (auto why = check_value(parameter, *value)) {
            return why;
        }
    }
    return std::nullopt;
}

Reply tool_call_result(std::string_view text, bool is_error) {
    Reply content;
    content["type"] = "text";
    content["text"] = text;
    Reply result;
    result["content"] = Reply::array({std::move(content)});
    result["isError"] = is_error;
    return result;
}

} // namespace kiv::mcp
