#include "mcp/server.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace kiv::mcp {

namespace {

Answer reply(std::string line) {
    return {std::move(line), {}};
}

std::string tool_names(const std::vector<Tool>& tools) {
    std::string names;
    for (std::size_t n = 0; n < tools.size(); ++n) {
        if (n > 0) {
            names += n + 1 == tools.size() ? " and " : ", ";
        }
        names += tools[n].name;
    }
    return names;
}

} // namespace

Server::Server(ServerInfo info, std::vector<Tool> tools)
    : m_info(std::move(info)), m_tools(std::move(tools)) {
    m_methods.emplace("initialize", Method{&Server::initialize, &Server::inline_lane});
    m_methods.emplace("ping", Method{&Server::ping, &Server::inline_lane});
    m_methods.emplace("tools/list", Method{&Server::list_tools, &Server::inline_lane});
    m_methods.emplace("tools/call", Method{&Server::call_tool, &Server::tool_lane});
}

Lane Server::lane(const Message& request) const {
    const auto method = m_methods.find(request.method);
    if (method == m_methods.end() || request.params.is_array()) {
        return Lane::Inline; // an error, answered at once
    }
    return (this->*method->second.lane)(request);
}

Lane Server::tool_lane(const Message& request) const {
    const Tool* tool = named_tool(request);
    if (tool == nullptr) {
        return Lane::Inline;
    }
    return tool->long_running ? Lane::Beside : Lane::Queue;
}

Answer Server::answer(const Message& request, std::stop_token cancel) const {
    const auto method = m_methods.find(request.method);
    if (method == m_methods.end()) {
        return reply(
            error_line(request.id, k_method_not_found, "Method not found: " + request.method));
    }
    if (request.params.is_array()) {
        return reply(error_line(request.id, k_invalid_params,
                                "Invalid params: params must be an object, not an array"));
    }
    return (this->*method->second.answer)(request, cancel);
}

Answer Server::initialize(const Message& request, const std::stop_token& /*cancel*/) const {
    std::string_view version = k_latest_protocol_version;
    if (request.params.is_object()) {
        const Json* asked = optional_member(request.params, "protocolVersion");
        if (asked != nullptr && asked->is_string()) {
            const auto& text = asked->get_ref<const std::string&>();
            const auto known =
                std::find(k_protocol_versions.begin(), k_protocol_versions.end(), text);
            if (known != k_protocol_versions.end()) {
                version = *known;
            }
        }
    }
    Reply capabilities = {{"tools", Reply::object()}};
    for (const auto& [name, value] : m_info.capabilities.items()) {
        capabilities[name] = value;
    }
    Reply result;
    result["protocolVersion"] = version;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = {{"name", m_info.name}, {"version", m_info.version}};
    result["instructions"] = m_info.instructions;
    return reply(result_line(request.id, std::move(result)));
}

Answer Server::ping(const Message& request, const std::stop_token& /*cancel*/) const {
    return reply(result_line(request.id, Reply::object()));
}

Answer Server::list_tools(const Message& request, const std::stop_token& /*cancel*/) const {
    return reply(result_line(request.id, tool_list(m_tools)));
}

const Tool* Server::named_tool(const Message& request, std::string* why) const {
    const auto say = [&](std::string text) {
        if (why != nullptr) {
            *why = std::move(text);
        }
        return nullptr;
    };
    if (!request.params.is_object()) {
        return say("Invalid params: tools/call needs the tool's name");
    }
    const auto name = request.params.find("name");
    if (name == request.params.end() || !name->is_string()) {
        return say("Invalid params: the tool's name must be a string");
    }
    const auto& tool_name = name->get_ref<const std::string&>();
    const auto tool = std::find_if(m_tools.begin(), m_tools.end(),
                                   [&](const Tool& each) { return each.name == tool_name; });
    if (tool == m_tools.end()) {
        return say("Invalid params: unknown tool: " + tool_name + " (the tools are " +
                   tool_names(m_tools) + ")");
    }
    const Json* arguments = optional_member(request.params, "arguments");
    if (arguments != nullptr && !arguments->is_object()) {
        return say("Invalid params: arguments must be an object");
    }
    return &*tool;
}

Answer Server::call_tool(const Message& request, const std::stop_token& cancel) const {
    std::string why;
    const Tool* tool = named_tool(request, &why);
    if (tool == nullptr) {
        return reply(error_line(request.id, k_invalid_params, why));
    }
    const Json* given = optional_member(request.params, "arguments");
    const Json none = Json::object();
    const Json& arguments = given != nullptr ? *given : none;
    if (auto wrong = check_arguments(*tool, arguments)) {
        return reply(refusal(request, "invalid arguments for " + tool->name + ": " + *wrong));
    }
    ToolResult outcome;
    try {
        outcome = tool->run(Arguments(arguments), cancel);
    } catch (const std::exception& error) {
        return reply(error_line(request.id, k_internal_error,
                                std::string("Internal error: ") + error.what()));
    }
    if (outcome.cancelled) {
        return {std::nullopt, std::move(outcome.settle)};
    }
    return {result_line(request.id, tool_call_result(outcome.text, outcome.is_error)),
            std::move(outcome.settle)};
}

std::string Server::refusal(const Message& request, std::string_view why) const {
    return result_line(request.id, tool_call_result(why, true));
}

Answer Server::handle_line(std::string_view line, std::stop_token cancel) const {
    Message message = parse_message(line);
    switch (message.kind) {
    case Message::Kind::Request:
        return answer(message, std::move(cancel));
    case Message::Kind::Refused:
        return reply(std::move(message.refusal));
    case Message::Kind::Notification:
    case Message::Kind::Nothing:
        break;
    }
    return {};
}

} // namespace kiv::mcp
