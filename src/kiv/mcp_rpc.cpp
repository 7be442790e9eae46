#include "kiv/mcp_rpc.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#ifndef KIV_VERSION
#error "KIV_VERSION must be defined by the build"
#endif

namespace kiv::mcp {
namespace {

using Json = nlohmann::json;
// Replies keep their members in the order written, as a reader expects them.
using Reply = nlohmann::ordered_json;

constexpr std::size_t k_chunk_bytes = 64 * 1024;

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

// One line of compact JSON. Texts from the tools may hold bytes that are not UTF-8 (a
// message's body is whatever its sender wrote): they become U+FFFD rather than an exception.
// Control characters are escaped, so no line feed gets into the line.
std::string dump(const Reply& reply) {
    return reply.dump(-1, ' ', false, Reply::error_handler_t::replace);
}

Reply error_reply(const Reply& id, int code, std::string_view message) {
    Reply reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = {{"code", code}, {"message", message}};
    return reply;
}

Reply result_reply(const Reply& id, Reply result) {
    Reply reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
}

// A request's id when it is one JSON-RPC allows here: a string or an integer. Integers keep
// their exact value, signed or unsigned, so that 2^64-1 and -2^63 come back unchanged.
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

bool is_json_whitespace(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A member, or nullptr when it is missing or null: an optional argument sent as null is
// taken as not sent, as several clients fill in every property they know.
const Json* optional_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

// ----- the tools' descriptions -----

Reply property(std::string_view type, std::string_view description) {
    Reply schema;
    schema["type"] = type;
    schema["description"] = description;
    return schema;
}

Reply tool(std::string_view name, std::string_view description, Reply properties,
           std::initializer_list<std::string_view> required) {
    Reply schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Reply::array();
    for (const auto field : required) {
        schema["required"].push_back(field);
    }
    schema["additionalProperties"] = false;
    Reply entry;
    entry["name"] = name;
    entry["description"] = description;
    entry["inputSchema"] = std::move(schema);
    return entry;
}

Reply tool_list() {
    Reply send_properties = Reply::object();
    send_properties["to"] = property("string", "The ID of the perch to send to.");
    send_properties["body"] = property("string", "The message text. Must not be empty.");

    Reply list_properties = Reply::object();
    list_properties["online_only"] =
        property("boolean", "List only the perches whose agent is running now. Default false.");

    Reply inbox_properties = Reply::object();
    inbox_properties["limit"] =
        property("integer", "Take at most this many messages, oldest first.");
    inbox_properties["limit"]["minimum"] = 1;
    inbox_properties["peek"] = property(
        "boolean", "Show the messages without taking them: they stay waiting. Default false.");

    Reply wait_properties = Reply::object();
    wait_properties["timeout_seconds"] =
        property("number", "How long to wait, in seconds. Default 30; at most 50, a larger value "
                           "waits 50.");
    wait_properties["timeout_seconds"]["minimum"] = 0;

    Reply tools = Reply::array();
    tools.push_back(tool(
        "send",
        "Send a text message from this perch to the perch `to`. The receiver sees this perch "
        "as the sender and can answer it. Returns the outcome as JSON: status \"sent\" when the "
        "receiver's agent is online and got it, \"queued\" when it waits in the receiver's "
        "spool until its agent comes online. Any other status (no such perch, an empty body) "
        "is an error and nothing was sent.",
        std::move(send_properties), {"to", "body"}));
    tools.push_back(tool("list",
                         "List the perches on this machine as JSON, each with whether its agent "
                         "is online, so you know whom you can send to.",
                         std::move(list_properties), {}));
    tools.push_back(tool(
        "inbox",
        "Take the messages waiting for this perch, one JSON line each with the sender "
        "(\"from\") and the \"body\"; taken messages are removed. Returns at once, with a note "
        "when none are waiting; use `wait` to wait for one. Answer a message with `send` to its "
        "sender.",
        std::move(inbox_properties), {}));
    tools.push_back(tool(
        "wait",
        "Wait for messages to this perch and take them, one JSON line each as `inbox` gives "
        "them. Returns as soon as at least one message is waiting, or when the timeout runs out "
        "with a note that nothing arrived; that is not an error: call it again to keep "
        "waiting.",
        std::move(wait_properties), {}));
    Reply result;
    result["tools"] = std::move(tools);
    return result;
}

std::string instructions(std::string_view perch_id) {
    std::string text = "kiv carries text messages between agent sessions on this computer. "
                       "Each session is reached at a perch, named by an ID; this session is "
                       "the agent of perch \"";
    text.append(perch_id);
    text.append("\", and messages it sends name that perch as their sender. Call `wait` to "
                "receive messages (it returns when one arrives), `inbox` to take those already "
                "waiting, `send` to answer a message by sending to its sender or to write to "
                "any perch, and `list` to see the perches and which are online.");
    return text;
}

// ----- the tools' arguments -----

using Checked = std::expected<void, std::string>;

ToolResult bad_arguments(std::string_view tool_name, std::string_view why) {
    std::string text = "invalid arguments for ";
    text.append(tool_name).append(": ").append(why);
    return {std::move(text), true};
}

// Refuses a name the tool does not take, so that a misspelt option is not silently ignored.
Checked only_known(const Json& arguments, std::initializer_list<std::string_view> known) {
    for (const auto& item : arguments.items()) {
        const std::string& name = item.key();
        if (std::find(known.begin(), known.end(), name) != known.end()) {
            continue;
        }
        std::string why = "unknown argument \"" + name + "\"; ";
        if (known.size() == 0) {
            why += "it takes none";
        } else {
            why += "it takes ";
            bool first = true;
            for (const auto field : known) {
                why.append(first ? "\"" : ", \"").append(field).append("\"");
                first = false;
            }
        }
        return std::unexpected(std::move(why));
    }
    return {};
}

std::expected<std::string_view, std::string> required_string(const Json& arguments,
                                                             const char* name) {
    const auto found = arguments.find(name);
    if (found == arguments.end() || found->is_null()) {
        return std::unexpected(std::string("\"") + name + "\" is required");
    }
    if (!found->is_string()) {
        return std::unexpected(std::string("\"") + name + "\" must be a string");
    }
    return std::string_view(found->get_ref<const std::string&>());
}

std::expected<bool, std::string> optional_bool(const Json& arguments, const char* name) {
    const Json* value = optional_member(arguments, name);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_boolean()) {
        return std::unexpected(std::string("\"") + name + "\" must be true or false");
    }
    return value->get<bool>();
}

// A whole number of at least 1; 5.0 counts, as JSON Schema's integers do. A number too large
// for std::size_t means no limit at all.
std::expected<std::optional<std::size_t>, std::string> optional_limit(const Json& arguments) {
    const Json* value = optional_member(arguments, "limit");
    if (value == nullptr) {
        return std::nullopt;
    }
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    const std::string too_small = "\"limit\" must be at least 1";
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number == 0) {
            return std::unexpected(too_small);
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(number, largest));
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number < 1) {
            return std::unexpected(too_small);
        }
        return static_cast<std::size_t>(number);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (number != std::floor(number)) {
            return std::unexpected(std::string("\"limit\" must be a whole number"));
        }
        if (number < 1) {
            return std::unexpected(too_small);
        }
        if (number >= static_cast<double>(largest)) {
            return largest;
        }
        return static_cast<std::size_t>(number);
    }
    return std::unexpected(std::string("\"limit\" must be a whole number"));
}

std::expected<std::chrono::milliseconds, std::string> wait_timeout(const Json& arguments) {
    const Json* value = optional_member(arguments, "timeout_seconds");
    if (value == nullptr) {
        return std::chrono::milliseconds(k_default_wait);
    }
    if (!value->is_number()) {
        return std::unexpected(std::string("\"timeout_seconds\" must be a number of seconds"));
    }
    const double seconds = value->get<double>();
    if (seconds < 0) {
        return std::unexpected(std::string("\"timeout_seconds\" must not be negative"));
    }
    const double most = static_cast<double>(k_max_wait.count());
    return std::chrono::milliseconds(std::llround(std::min(seconds, most) * 1000.0));
}

ToolResult call_tool(Tools& tools, const std::string& name, const Json& arguments,
                     const std::stop_token& cancel) {
    if (name == "send") {
        const auto known = only_known(arguments, {"to", "body"});
        const auto to = required_string(arguments, "to");
        const auto body = required_string(arguments, "body");
        if (!known) {
            return bad_arguments(name, known.error());
        }
        if (!to) {
            return bad_arguments(name, to.error() + " (the ID of the perch to send to)");
        }
        if (!body) {
            return bad_arguments(name, body.error() + " (the message text)");
        }
        return tools.send(*to, *body);
    }
    if (name == "list") {
        const auto known = only_known(arguments, {"online_only"});
        const auto online_only = optional_bool(arguments, "online_only");
        if (!known) {
            return bad_arguments(name, known.error());
        }
        if (!online_only) {
            return bad_arguments(name, online_only.error());
        }
        return tools.list(*online_only);
    }
    if (name == "inbox") {
        const auto known = only_known(arguments, {"limit", "peek"});
        const auto limit = optional_limit(arguments);
        const auto peek = optional_bool(arguments, "peek");
        if (!known) {
            return bad_arguments(name, known.error());
        }
        if (!limit) {
            return bad_arguments(name, limit.error());
        }
        if (!peek) {
            return bad_arguments(name, peek.error());
        }
        return tools.inbox(*limit, *peek);
    }
    // wait: the caller has checked the name.
    const auto known = only_known(arguments, {"timeout_seconds"});
    const auto timeout = wait_timeout(arguments);
    if (!known) {
        return bad_arguments(name, known.error());
    }
    if (!timeout) {
        return bad_arguments(name, timeout.error());
    }
    return tools.wait(*timeout, cancel);
}

bool is_tool(std::string_view name) {
    return name == "send" || name == "list" || name == "inbox" || name == "wait";
}

} // namespace

Server::Server(Tools& tools, std::string perch_id)
    : m_tools(tools), m_perch_id(std::move(perch_id)) {}

std::optional<std::string> Server::handle_line(std::string_view line,
                                               std::stop_token cancel) const {
    if (is_json_whitespace(line)) {
        return std::nullopt;
    }
    const Reply no_id = nullptr;

    Json message;
    DepthLimitedParser parser(message);
    if (!Json::sax_parse(line.begin(), line.end(), &parser)) {
        return dump(error_reply(no_id, k_parse_error, "Parse error: " + parser.failure()));
    }

    if (message.is_array()) {
        return dump(
            error_reply(no_id, k_invalid_request, "Invalid Request: batches are not supported"));
    }
    if (!message.is_object()) {
        return dump(
            error_reply(no_id, k_invalid_request, "Invalid Request: not a JSON-RPC object"));
    }

    const auto id_member = message.find("id");
    const bool has_id = id_member != message.end();
    const std::optional<Reply> id = has_id ? usable_id(*id_member) : std::nullopt;
    const Reply& reply_id = id ? *id : no_id;

    const auto method_member = message.find("method");
    if (method_member == message.end()) {
        // A response: this server sends no requests, so none is awaited; answering it
        // would only confuse the client.
        if (message.contains("result") || message.contains("error")) {
            return std::nullopt;
        }
        return dump(error_reply(reply_id, k_invalid_request, "Invalid Request: no method"));
    }
    if (has_id && !id) {
        return dump(error_reply(no_id, k_invalid_request,
                                "Invalid Request: id must be a string or an integer"));
    }
    const auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || *version != "2.0") {
        return dump(
            error_reply(reply_id, k_invalid_request, "Invalid Request: jsonrpc must be \"2.0\""));
    }
    if (!method_member->is_string()) {
        return dump(
            error_reply(reply_id, k_invalid_request, "Invalid Request: method must be a string"));
    }
    const Json* params = optional_member(message, "params");
    if (params != nullptr && !params->is_object() && !params->is_array()) {
        return dump(
            error_reply(reply_id, k_invalid_request, "Invalid Request: params must be an object"));
    }
    if (!has_id) {
        return std::nullopt; // a notification: none needs an answer from this server
    }

    const auto& method = method_member->get_ref<const std::string&>();
    const bool known = method == "initialize" || method == "ping" || method == "tools/list" ||
                       method == "tools/call";
    if (!known) {
        return dump(error_reply(reply_id, k_method_not_found, "Method not found: " + method));
    }
    if (params != nullptr && params->is_array()) {
        return dump(error_reply(reply_id, k_invalid_params,
                                "Invalid params: params must be an object, not an array"));
    }

    if (method == "initialize") {
        std::string_view version_asked = k_latest_protocol_version;
        if (params != nullptr) {
            const Json* asked = optional_member(*params, "protocolVersion");
            if (asked != nullptr && asked->is_string()) {
                const auto& text = asked->get_ref<const std::string&>();
                if (std::find(k_protocol_versions.begin(), k_protocol_versions.end(), text) !=
                    k_protocol_versions.end()) {
                    version_asked = text;
                }
            }
        }
        Reply result;
        result["protocolVersion"] = version_asked;
        result["capabilities"] = {{"tools", Reply::object()}};
        result["serverInfo"] = {{"name", "kiv"}, {"version", KIV_VERSION}};
        result["instructions"] = instructions(m_perch_id);
        return dump(result_reply(reply_id, std::move(result)));
    }
    if (method == "ping") {
        return dump(result_reply(reply_id, Reply::object()));
    }
    if (method == "tools/list") {
        return dump(result_reply(reply_id, tool_list()));
    }

    // tools/call
    if (params == nullptr) {
        return dump(error_reply(reply_id, k_invalid_params,
                                "Invalid params: tools/call needs the tool's name"));
    }
    const auto name = params->find("name");
    if (name == params->end() || !name->is_string()) {
        return dump(error_reply(reply_id, k_invalid_params,
                                "Invalid params: the tool's name must be a string"));
    }
    const auto& tool_name = name->get_ref<const std::string&>();
    if (!is_tool(tool_name)) {
        return dump(error_reply(reply_id, k_invalid_params,
                                "Invalid params: unknown tool: " + tool_name +
                                    " (the tools are send, list, inbox and wait)"));
    }
    const Json* arguments = optional_member(*params, "arguments");
    if (arguments != nullptr && !arguments->is_object()) {
        return dump(
            error_reply(reply_id, k_invalid_params, "Invalid params: arguments must be an object"));
    }
    ToolResult outcome;
    try {
        outcome = call_tool(m_tools, tool_name, arguments ? *arguments : Json::object(), cancel);
    } catch (const std::exception& error) {
        return dump(error_reply(reply_id, k_internal_error,
                                std::string("Internal error: ") + error.what()));
    }
    if (outcome.cancelled) {
        return std::nullopt;
    }
    Reply content;
    content["type"] = "text";
    content["text"] = outcome.text;
    Reply result;
    result["content"] = Reply::array({std::move(content)});
    result["isError"] = outcome.is_error;
    return dump(result_reply(reply_id, std::move(result)));
}

Server::Route Server::route(std::string_view line) const {
    Json message;
    DepthLimitedParser parser(message);
    if (!Json::sax_parse(line.begin(), line.end(), &parser) || !message.is_object()) {
        return {};
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        return {};
    }
    const Json* params = optional_member(message, "params");
    if (params == nullptr || !params->is_object()) {
        return {};
    }
    const auto id = message.find("id");
    if (*method == "tools/call" && id != message.end()) {
        const auto usable = usable_id(*id);
        const auto name = params->find("name");
        if (usable && name != params->end() && *name == "wait") {
            return {Route::Kind::Wait, usable->dump()};
        }
        return {};
    }
    if (*method == "notifications/cancelled" && id == message.end()) {
        const auto named = params->find("requestId");
        if (named != params->end()) {
            if (const auto usable = usable_id(*named)) {
                return {Route::Kind::Cancel, usable->dump()};
            }
        }
    }
    return {};
}

std::string line_too_long_reply(std::size_t max_line_bytes) {
    return dump(error_reply(nullptr, k_invalid_request,
                            "Invalid Request: a message longer than " +
                                std::to_string(max_line_bytes) + " bytes is not read"));
}

LineReader::LineReader(ReadBytes read, std::size_t max_line_bytes)
    : m_read(std::move(read)), m_max_line_bytes(max_line_bytes), m_chunk(k_chunk_bytes, '\0') {}

std::optional<LineReader::Line> LineReader::take_line() {
    if (m_line.ends_with('\r')) {
        m_line.pop_back();
    }
    if (m_line.size() > m_max_line_bytes) {
        m_line = std::string();
        return Line{{}, true};
    }
    if (m_line.empty()) {
        return std::nullopt;
    }
    return Line{std::exchange(m_line, std::string()), false};
}

Result<std::optional<LineReader::Line>> LineReader::next() {
    while (true) {
        if (m_chunk_pos < m_chunk_end) {
            const std::string_view rest(m_chunk.data() + m_chunk_pos, m_chunk_end - m_chunk_pos);
            const auto newline = rest.find('\n');
            const bool ends_here = newline != std::string_view::npos;
            const auto piece = rest.substr(0, newline);
            m_chunk_pos += ends_here ? newline + 1 : rest.size();
            if (!m_skipping) {
                // One byte over the limit is kept for a "\r" that may come before the "\n".
                if (m_line.size() + piece.size() > m_max_line_bytes + 1) {
                    m_line = std::string();
                    m_skipping = !ends_here;
                    return Line{{}, true};
                }
                m_line.append(piece);
            }
            if (ends_here) {
                if (std::exchange(m_skipping, false)) {
                    continue;
                }
                if (auto line = take_line()) {
                    return line;
                }
            }
            continue;
        }
        if (m_ended) {
            return std::optional<Line>();
        }
        auto got = m_read(std::span<char>(m_chunk.data(), m_chunk.size()));
        if (!got) {
            return forward_error(got);
        }
        if (*got > m_chunk.size()) {
            return make_error("the input source returned more bytes than it was asked for");
        }
        m_chunk_pos = 0;
        m_chunk_end = *got;
        if (*got == 0) {
            // A last line without a line feed is still a line.
            m_ended = true;
            m_skipping = false;
            return take_line();
        }
    }
}

Result<std::size_t> read_stdin(std::span<char> buffer) {
    std::size_t count = 0;
    while (count < buffer.size()) {
        const int byte = std::getc(stdin);
        if (byte == EOF) {
            if (std::ferror(stdin) != 0) {
                return make_error(std::string("cannot read standard input: ") +
                                  std::strerror(errno));
            }
            break;
        }
        buffer[count++] = static_cast<char>(byte);
        if (byte == '\n') {
            break;
        }
    }
    return count;
}

Result<void> write_stdout_line(std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        return make_error(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return {};
}

namespace {

// Writes the replies, one whole line at a time, for the answering thread while the reader
// looks at how it went. After the first failed write nothing more is written, and that failure
// is what serving ends with.
class ReplyWriter {
public:
    explicit ReplyWriter(const std::function<Result<void>(std::string_view line)>& write_line)
        : m_write_line(write_line) {}

    void write(std::string_view line) {
        std::lock_guard lock(m_mutex);
        if (!m_failed) {
            if (auto written = m_write_line(line); !written) {
                m_failed = written.error();
            }
        }
    }

    Result<void> status() const {
        std::lock_guard lock(m_mutex);
        if (m_failed) {
            return std::unexpected(*m_failed);
        }
        return {};
    }

private:
    const std::function<Result<void>(std::string_view line)>& m_write_line;
    mutable std::mutex m_mutex;
    std::optional<Error> m_failed;
};

// Answers the lines the reader hands it on a thread of its own, one at a time and in the
// order they came, so that replies keep the order of their requests. Its own thread lets the
// reader go on reading while a `wait` runs, for the client's cancel of that wait.
class Answerer {
public:
    Answerer(const Server& server, ReplyWriter& out)
        : m_server(server), m_out(out), m_thread([this] { answer_loop(); }) {}
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;
    ~Answerer() { finish(); }

    // Queues a line to answer, waiting while k_max_queued lines are queued already.
    void push_line(std::string line, Server::Route route) {
        push(Item{std::move(line), std::move(route), false, false});
    }
    // Queues a reply made already, to be written in its turn.
    void push_reply(std::string reply) { push(Item{std::move(reply), {}, true, false}); }

    // The client's cancel of `request`: the running wait with that id ends, and a queued one
    // ends as soon as it starts. Both end unanswered (unless the running one took something
    // already). Other requests are quick, and are answered.
    void cancel(std::string_view request) {
        std::lock_guard lock(m_mutex);
        if (m_running && m_running->request == request) {
            m_running->stop.request_stop();
        }
        for (Item& item : m_queue) {
            if (item.route.kind == Server::Route::Kind::Wait && item.route.request == request) {
                item.cancelled = true;
            }
        }
    }

    // Cancels the running wait and every queued one.
    void cancel_waits() {
        std::lock_guard lock(m_mutex);
        m_cancel_waits = true;
        if (m_running) {
            m_running->stop.request_stop();
        }
    }

    // Answers what is queued, then ends its thread.
    void finish() {
        {
            std::lock_guard lock(m_mutex);
            m_input_done = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // Lines read ahead of the one being answered, at most.
    static constexpr std::size_t k_max_queued = 64;

    struct Item {
        std::string text; // the line, or the reply itself
        Server::Route route;
        bool is_reply = false;
        bool cancelled = false;
    };
    struct Running {
        std::string request;
        std::stop_source stop;
    };

    void push(Item item) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queue.size() < k_max_queued; });
        m_queue.push_back(std::move(item));
        m_changed.notify_all();
    }

    void answer_loop() {
        while (true) {
            Item item;
            std::stop_token cancel;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return !m_queue.empty() || m_input_done; });
                if (m_queue.empty()) {
                    return;
                }
                item = std::move(m_queue.front());
                m_queue.pop_front();
                m_changed.notify_all();
                if (item.route.kind == Server::Route::Kind::Wait) {
                    m_running = Running{item.route.request, {}};
                    if (item.cancelled || m_cancel_waits) {
                        m_running->stop.request_stop();
                    }
                    cancel = m_running->stop.get_token();
                }
            }
            // After a failed write nothing more is done: no tool runs for a reply that cannot
            // be written.
            if (m_out.status()) {
                if (item.is_reply) {
                    m_out.write(item.text);
                } else if (const auto reply = m_server.handle_line(item.text, cancel)) {
                    m_out.write(*reply);
                }
            }
            std::lock_guard lock(m_mutex);
            m_running.reset();
        }
    }

    const Server& m_server;
    ReplyWriter& m_out;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    std::optional<Running> m_running;
    bool m_cancel_waits = false;
    bool m_input_done = false;
    std::thread m_thread; // last, so that it starts once the rest is there
};

} // namespace

Result<void> serve(const Server& server, LineReader& lines,
                   const std::function<Result<void>(std::string_view line)>& write_line) {
    ReplyWriter out(write_line);
    Answerer answerer(server, out);
    while (true) {
        if (auto written = out.status(); !written) {
            answerer.cancel_waits();
            answerer.finish();
            return written;
        }
        auto line = lines.next();
        if (!line) {
            answerer.cancel_waits();
            answerer.finish();
            return forward_error(line);
        }
        if (!line->has_value()) {
            answerer.finish();
            return out.status();
        }
        if ((*line)->too_long) {
            answerer.push_reply(line_too_long_reply(lines.max_line_bytes()));
            continue;
        }
        std::string& text = (*line)->text;
        Server::Route route = server.route(text);
        if (route.kind == Server::Route::Kind::Cancel) {
            answerer.cancel(route.request);
            continue; // a notification: no answer
        }
        answerer.push_line(std::move(text), std::move(route));
    }
}

} // namespace kiv::mcp
