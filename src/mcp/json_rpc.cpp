#include "mcp/json_rpc.hpp"

#include <utility>

namespace kiv::mcp {

namespace {

// Builds the parsed value as the library's own DOM parser does, but stops at the first array
// or object nested deeper than k_max_depth.
class DepthLimitedParser {
public:
    explicit DepthLimitedParser(Json& root) : m_dom(root, false) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return m_dom.number_float(value, text);
    }
    bool string(Json::string_t& value) { return m_dom.string(value); }
    bool binary(Json::binary_t& value) { return m_dom.binary(value); }
    bool key(Json::string_t& value) { return m_dom.key(value); }

    bool start_object(std::size_t size) { return deeper() && m_dom.start_object(size); }
    bool end_object() {
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t size) { return deeper() && m_dom.start_array(size); }
    bool end_array() {
        --m_depth;
        return m_dom.end_array();
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const Json::exception& error) {
        m_error_position = position;
        m_number_out_of_range = error.id == k_number_overflow;
        return false;
    }

    // Why the parse failed, for the error message (the parser's own would quote the input).
    std::string failure() const {
        if (m_too_deep) {
            return "arrays and objects nested more than " + std::to_string(k_max_depth) + " deep";
        }
        return (m_number_out_of_range ? "a number out of range at byte "
                                      : "not valid JSON at byte ") +
               std::to_string(m_error_position);
    }

private:
    // The library's error for a number beyond a double's range, which it refuses.
    static constexpr int k_number_overflow = 406;

    bool deeper() {
        if (++m_depth > k_max_depth) {
            m_too_deep = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
    bool m_number_out_of_range = false;
    std::size_t m_error_position = 0;
};

// Texts from the tools may hold bytes that are not UTF-8: they become U+FFFD rather than an
// exception.
std::string dump(const Reply& reply) {
    return reply.dump(-1, ' ', false, Reply::error_handler_t::replace);
}

bool is_json_whitespace(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Message refused(const Reply& id, int code, std::string message) {
    Message refusal;
    refusal.kind = Message::Kind::Refused;
    refusal.refusal = error_line(id, code, message);
    return refusal;
}

} // namespace

std::optional<Reply> usable_id(const Json& id) {
    if (id.is_string()) {
        return Reply(id.get<std::string>());
    }
    if (id.is_number_unsigned()) {
        return Reply(id.get<std::uint64_t>());
    }
    if (id.is_number_integer()) {
        return Reply(id.get<std::int64_t>());
    }
    return std::nullopt;
}

std::string id_key(const Reply& id) {
    return dump(id);
}

const Json* optional_member(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

Message parse_message(std::string_view line) {
    if (is_json_whitespace(line)) {
        return {};
    }
    const Reply no_id = nullptr;
    // The JSON library takes a NUL byte for the end of its input, as in a C string, and would
    // read `{...}` NUL `{...}` as the first message alone. JSON has no place for a raw NUL, in
    // a string or out of one, so such a line is not JSON.
    if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
        return refused(no_id, k_parse_error,
                       "Parse error: a NUL byte at byte " + std::to_string(nul + 1));
    }

    Json message;
    DepthLimitedParser parser(message);
    if (!Json::sax_parse(line.begin(), line.end(), &parser)) {
        return refused(no_id, k_parse_error, "Parse error: " + parser.failure());
    }
    if (message.is_array()) {
        return refused(no_id, k_invalid_request, "Invalid Request: batches are not supported");
    }
    if (!message.is_object()) {
        return refused(no_id, k_invalid_request, "Invalid Request: not a JSON-RPC object");
    }

    const auto id_member = message.find("id");
    const bool has_id = id_member != message.end();
    const std::optional<Reply> id = has_id ? usable_id(*id_member) : std::nullopt;
    const Reply& reply_id = id ? *id : no_id;

    const auto method = message.find("method");
    if (method == message.end()) {
        // A response: this server sends no requests, so none is awaited; answering it would
        // only confuse the client.
        if (message.contains("result") || message.contains("error")) {
            return {};
        }
        return refused(reply_id, k_invalid_request, "Invalid Request: no method");
    }
    if (has_id && !id) {
        return refused(no_id, k_invalid_request,
                       "Invalid Request: id must be a string or an integer");
    }
    const auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || *version != "2.0") {
        return refused(reply_id, k_invalid_request, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    if (!method->is_string()) {
        return refused(reply_id, k_invalid_request, "Invalid Request: method must be a string");
    }
    const Json* params = optional_member(message, "params");
    if (params != nullptr && !params->is_object() && !params->is_array()) {
        return refused(reply_id, k_invalid_request, "Invalid Request: params must be an object");
    }

    Message parsed;
    parsed.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
    parsed.method = std::move(method->get_ref<std::string&>());
    if (params != nullptr) {
        parsed.params = std::move(message["params"]);
    }
    if (id) {
        parsed.id = *id;
        parsed.id_key = id_key(*id);
    }
    return parsed;
}

std::string result_line(const Reply& id, Reply result) {
    Reply reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return dump(reply);
}

std::string error_line(const Reply& id, int code, std::string_view message) {
    Reply reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = {{"code", code}, {"message", message}};
    return dump(reply);
}

std::string error_line(const Reply& id, int code, std::string_view message, Reply data) {
    Reply reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = {{"code", code}, {"message", message}, {"data", std::move(data)}};
    return dump(reply);
}

std::string notification_line(std::string_view method, Reply params) {
    Reply notification;
    notification["jsonrpc"] = "2.0";
    notification["method"] = method;
    notification["params"] = std::move(params);
    return dump(notification);
}

} // namespace kiv::mcp
