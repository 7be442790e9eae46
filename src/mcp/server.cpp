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

Reply with_tools(const Reply& added) {
    Reply capabilities = {{"tools", Reply::object()}};
    for (const auto& [name, value] : added.items()) {
        capabilities[name] = value;
    }
    return capabilities;
}

bool is_one_of(const auto& versions, std::string_view version) {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// What a request's `_meta` says of its era, read without the method: which version it names and
// whether the envelope holds what that version requires.
struct Envelope {
    enum class Kind : std::uint8_t {
        None,        // no version named: a legacy request, as every request before the modern era
        Legacy,      // a legacy version named
        Modern,      // a modern version named, with the members it requires
        Unsupported, // a version this server does not speak
        Malformed,   // a modern envelope without what it requires: `why` says what
    };
    Kind kind = Kind::None;
    std::string version;
    std::string why;
};

Envelope envelope_of(const Message& request) {
    if (!request.params.is_object()) {
        return {};
    }
    const Json* meta = optional_member(request.params, "_meta");
    if (meta == nullptr || !meta->is_object()) {
        return {};
    }
    const Json* version = optional_member(*meta, k_meta_protocol_version);
    if (version == nullptr) {
        return {};
    }
    const auto field = [](std::string_view name) { return "_meta[\"" + std::string(name) + "\"]"; };
    if (!version->is_string()) {
        return {Envelope::Kind::Malformed,
                {},
                "Invalid params: " + field(k_meta_protocol_version) + " must be a string"};
    }
    const auto& named = version->get_ref<const std::string&>();
    if (is_one_of(k_protocol_versions, named)) {
        return {Envelope::Kind::Legacy, named, {}};
    }
    if (!is_one_of(k_modern_protocol_versions, named)) {
        return {Envelope::Kind::Unsupported, named, {}};
    }
    const Json* capabilities = optional_member(*meta, k_meta_client_capabilities);
    if (capabilities == nullptr || !capabilities->is_object()) {
        return {Envelope::Kind::Malformed, named,
                "Invalid params: a request of protocol revision " + named + " needs " +
                    field(k_meta_client_capabilities) + " as an object ({} when it has none)"};
    }
    return {Envelope::Kind::Modern, named, {}};
}

std::string unsupported(const Reply& id, std::string_view requested) {
    return error_line(id, k_unsupported_protocol_version, "Unsupported protocol version",
                      {{"supported", supported_versions()}, {"requested", requested}});
}

} // namespace

Reply supported_versions() {
    Reply versions = Reply::array();
    for (const auto version : k_modern_protocol_versions) {
        versions.push_back(version);
    }
    for (auto version = k_protocol_versions.rbegin(); version != k_protocol_versions.rend();
         ++version) {
        versions.push_back(*version);
    }
    return versions;
}

Server::Server(ServerInfo info, std::vector<Tool> tools)
    : m_info(std::move(info)), m_tools(std::move(tools)) {
    m_methods.emplace("initialize",
                      Method{&Server::initialize, &Server::inline_lane, Eras::Handshake});
    m_methods.emplace("ping", Method{&Server::ping, &Server::inline_lane, Eras::Legacy});
    m_methods.emplace("server/discover",
                      Method{&Server::discover, &Server::inline_lane, Eras::Modern});
    m_methods.emplace("tools/list", Method{&Server::list_tools, &Server::inline_lane, Eras::Both});
    m_methods.emplace("tools/call", Method{&Server::call_tool, &Server::tool_lane, Eras::Both});
}

Lane Server::lane(const Message& request) const {
    const auto method = m_methods.find(request.method);
    if (method == m_methods.end() || request.params.is_array() ||
        served(request, method->second).refusal) {
        return Lane::Inline; // an error, answered at once
    }
    return (this->*method->second.lane)(request);
}

Server::Served Server::served(const Message& request, const Method& method) const {
    if (method.eras == Eras::Handshake) {
        return {Era::Legacy, std::nullopt};
    }
    const Envelope envelope = envelope_of(request);
    switch (envelope.kind) {
    case Envelope::Kind::Malformed:
        return {Era::Legacy, error_line(request.id, k_invalid_params, envelope.why)};
    case Envelope::Kind::Unsupported:
        return {Era::Legacy, unsupported(request.id, envelope.version)};
    case Envelope::Kind::None:
        if (method.eras == Eras::Modern) {
            return {Era::Legacy, error_line(request.id, k_invalid_params,
                                            "Invalid params: " + request.method +
                                                " needs the _meta of a modern protocol revision (" +
                                                std::string(k_meta_protocol_version) + ", " +
                                                std::string(k_meta_client_capabilities) + ")")};
        }
        return {Era::Legacy, std::nullopt};
    case Envelope::Kind::Legacy:
        // Served as the legacy client it is; but discover has no legacy version to answer by,
        // and the versions it could use are what the client needs to hear.
        if (method.eras == Eras::Modern) {
            return {Era::Legacy, unsupported(request.id, envelope.version)};
        }
        return {Era::Legacy, std::nullopt};
    case Envelope::Kind::Modern:
        if (method.eras == Eras::Legacy) {
            return {Era::Modern,
                    error_line(request.id, k_method_not_found,
                               "Method not found: " + request.method + " (protocol revision " +
                                   envelope.version + " has no " + request.method + ")")};
        }
        return {Era::Modern, std::nullopt};
    }
    return {Era::Legacy, std::nullopt};
}

std::string Server::result(const Message& request, Era era, Reply body, Cache cache) const {
    if (era == Era::Legacy) {
        return result_line(request.id, std::move(body));
    }
    Reply result;
    result["resultType"] = "complete";
    for (auto& [name, value] : body.items()) {
        result[name] = std::move(value);
    }
    if (cache != Cache::None) {
        // Always fresh: an answer costs a line over a pipe, and a kiv replaced while its client
        // runs must not hide behind a cached one.
        result["ttlMs"] = 0;
        result["cacheScope"] = cache == Cache::Public ? "public" : "private";
    }
    result["_meta"] = {{k_meta_server_info, {{"name", m_info.name}, {"version", m_info.version}}}};
    return result_line(request.id, std::move(result));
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
    Served how = served(request, method->second);
    if (how.refusal) {
        return reply(std::move(*how.refusal));
    }
    return (this->*method->second.answer)(request, how.era, cancel);
}

Answer Server::initialize(const Message& request, Era /*era*/,
                          const std::stop_token& /*cancel*/) const {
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
    Reply result;
    result["protocolVersion"] = version;
    result["capabilities"] = with_tools(m_info.capabilities);
    result["serverInfo"] = {{"name", m_info.name}, {"version", m_info.version}};
    result["instructions"] = m_info.instructions;
    return reply(result_line(request.id, std::move(result)));
}

Answer Server::ping(const Message& request, Era era, const std::stop_token& /*cancel*/) const {
    return reply(result(request, era, Reply::object(), Cache::None));
}

Answer Server::discover(const Message& request, Era era, const std::stop_token& /*cancel*/) const {
    Reply body;
    body["supportedVersions"] = supported_versions();
    body["capabilities"] = with_tools(m_info.modern_capabilities);
    body["instructions"] = m_info.instructions;
    // Private: the instructions name this server's own perch.
    return reply(result(request, era, std::move(body), Cache::Private));
}

Answer Server::list_tools(const Message& request, Era era,
                          const std::stop_token& /*cancel*/) const {
    // The same list, in the same order, for every client and every perch.
    return reply(result(request, era, tool_list(m_tools), Cache::Public));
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

Answer Server::call_tool(const Message& request, Era era, const std::stop_token& cancel) const {
    std::string why;
    const Tool* tool = named_tool(request, &why);
    if (tool == nullptr) {
        return reply(error_line(request.id, k_invalid_params, why));
    }
    const Json* given = optional_member(request.params, "arguments");
    const Json none = Json::object();
    const Json& arguments = given != nullptr ? *given : none;
    if (auto wrong = check_arguments(*tool, arguments)) {
        return reply(
            result(request, era,
                   tool_call_result("invalid arguments for " + tool->name + ": " + *wrong, true),
                   Cache::None));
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
    return {result(request, era, tool_call_result(outcome.text, outcome.is_error), Cache::None),
            std::move(outcome.settle)};
}

std::string Server::refusal(const Message& request, std::string_view why) const {
    const auto method = m_methods.find(request.method);
    const Era era = method != m_methods.end() ? served(request, method->second).era : Era::Legacy;
    return result(request, era, tool_call_result(why, true), Cache::None);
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
