#include "kiv/settings_json.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::setup {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The indent of the first indented line of `text`: its spaces or tabs; nothing for text on
// one line.
std::string indent_of(std::string_view text) {
    std::size_t at = text.find('\n');
    while (at != std::string_view::npos) {
        const std::size_t start = at + 1;
        const std::size_t end = text.find_first_not_of(" \t", start);
        if (end == std::string_view::npos) {
            break;
        }
        if (text[end] != '\n' && text[end] != '\r') {
            return std::string(text.substr(start, end - start));
        }
        at = text.find('\n', start);
    }
    return {};
}

bool is_kiv_hook(const Json& hook) {
    if (!hook.is_object()) {
        return false;
    }
    for (const char* field : {"command", "bash", "powershell"}) {
        if (const auto it = hook.find(field);
            it != hook.end() && it->is_string() && is_kiv_command(it->get<std::string>(), "hook")) {
            return true;
        }
    }
    return false;
}

// Takes kiv's hooks out of one event's groups; a group left empty goes. True when one was there.
bool drop_kiv_hooks(Json& groups) {
    bool dropped = false;
    for (std::size_t index = groups.size(); index-- > 0;) {
        Json& group = groups[index];
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
            continue;
        }
        Json& hooks = group["hooks"];
        const auto before = hooks.size();
        for (std::size_t at = hooks.size(); at-- > 0;) {
            if (is_kiv_hook(hooks[at])) {
                hooks.erase(at);
            }
        }
        if (hooks.size() != before) {
            dropped = true;
            if (hooks.empty()) {
                groups.erase(index);
            }
        }
    }
    return dropped;
}

} // namespace

Result<Json> parse_settings(std::string_view text, std::string_view file) {
    if (trimmed(text).empty()) {
        return Json::object();
    }
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) {
        return make_error(std::string(file) +
                          " is not valid JSON; kiv setup changes nothing in it: mend it or move "
                          "it away and run again");
    }
    if (!doc.is_object()) {
        return make_error(std::string(file) + " does not hold a JSON object; kiv setup changes "
                                              "nothing in it");
    }
    return doc;
}

namespace {

// A JSON value of a settings file's text, with the byte spans of its parts, so that what the
// edit leaves alone is written back as it was: white space, escapes, number spellings and all.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    char kind = 0; // '{', '[' or 's' for any other value
    // Objects and arrays: each member or element with the text before it (after the '{', '['
    // or ','), and for a member its key as written and the text from the key to the value.
    struct Part {
        std::string before;
        std::string key_text;
        std::string key;
        std::string colon;
        std::unique_ptr<Span> value;
        std::string after; // between the value and the next ',' or the closing bracket
    };
    std::vector<Part> parts;
    std::string inside; // of an empty object or array: the text between its brackets
};

// Scans the text of a document that parsed already; nothing on a surprise.
class SpanScanner {
public:
    explicit SpanScanner(std::string_view text) : m_text(text) {}

    std::unique_ptr<Span> value(int depth = 0) {
        // Deeper than any settings file: not taken apart, so that no recursion runs away.
        if (depth > k_max_depth) {
            return nullptr;
        }
        skip_space();
        auto span = std::make_unique<Span>();
        span->begin = m_at;
        if (m_at >= m_text.size()) {
            return nullptr;
        }
        const char c = m_text[m_at];
        if (c == '{' || c == '[') {
            span->kind = c;
            const char close = c == '{' ? '}' : ']';
            ++m_at;
            const std::size_t inner = m_at;
            skip_space();
            if (peek() == close) {
                span->inside = std::string(m_text.substr(inner, m_at - inner));
                ++m_at;
                span->end = m_at;
                return span;
            }
            m_at = inner;
            for (;;) {
                Span::Part part;
                const std::size_t before = m_at;
                skip_space();
                part.before = std::string(m_text.substr(before, m_at - before));
                if (c == '{') {
                    const std::size_t key_begin = m_at;
                    if (!skip_string()) {
                        return nullptr;
                    }
                    part.key_text = std::string(m_text.substr(key_begin, m_at - key_begin));
                    const Json key = Json::parse(part.key_text, nullptr, false);
                    if (!key.is_string()) {
                        return nullptr;
                    }
                    part.key = key.get<std::string>();
                    const std::size_t colon = m_at;
                    skip_space();
                    if (peek() != ':') {
                        return nullptr;
                    }
                    ++m_at;
                    skip_space();
                    part.colon = std::string(m_text.substr(colon, m_at - colon));
                }
                part.value = value(depth + 1);
                if (!part.value) {
                    return nullptr;
                }
                const std::size_t after = m_at;
                skip_space();
                part.after = std::string(m_text.substr(after, m_at - after));
                span->parts.push_back(std::move(part));
                if (peek() == ',') {
                    ++m_at;
                    continue;
                }
                if (peek() != close) {
                    return nullptr;
                }
                ++m_at;
                span->end = m_at;
                return span;
            }
        }
        span->kind = 's';
        if (c == '"') {
            if (!skip_string()) {
                return nullptr;
            }
        } else {
            while (m_at < m_text.size() &&
                   std::string_view(",}] \t\r\n").find(m_text[m_at]) == std::string_view::npos) {
                ++m_at;
            }
        }
        span->end = m_at;
        return span;
    }

    std::size_t at() const { return m_at; }

private:
    static constexpr int k_max_depth = 256;

    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    void skip_space() {
        while (m_at < m_text.size() &&
               std::string_view(" \t\r\n").find(m_text[m_at]) != std::string_view::npos) {
            ++m_at;
        }
    }
    bool skip_string() {
        if (peek() != '"') {
            return false;
        }
        for (++m_at; m_at < m_text.size(); ++m_at) {
            if (m_text[m_at] == '\\') {
                ++m_at;
            } else if (m_text[m_at] == '"') {
                ++m_at;
                return true;
            }
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// How new text is laid out: the file's indent unit (none: on one line), the text between a key
// and its value, and the line end.
struct Layout {
    std::string unit;
    std::string colon = ": ";
    std::string comma = ", "; // between members on one line
    std::string eol = "\n";
};

std::string scalar_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `value` as new text, its first line placed by the caller and its later lines indented from
// `indent`.
void write_new(std::string& out, const Json& value, const Layout& layout,
               const std::string& indent) {
    if (!value.is_structured()) {
        out += scalar_text(value);
        return;
    }
    const bool object = value.is_object();
    if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    out += object ? '{' : '[';
    const std::string inner = indent + layout.unit;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
            out += ',';
        }
        if (layout.unit.empty()) {
            out += first ? std::string() : layout.comma.substr(1);
        } else {
            out += layout.eol + inner;
        }
        first = false;
        if (object) {
            out += scalar_text(Json(it.key())) + layout.colon;
        }
        write_new(out, *it, layout, inner);
    }
    out += layout.unit.empty() ? std::string() : layout.eol + indent;
    out += object ? '}' : ']';
}

// The indent of the line that holds `at`.
std::string line_indent(std::string_view text, std::size_t at) {
    const std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
    const std::size_t end = text.find_first_not_of(" \t", start);
    return std::string(
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
}

// The indent that text placed after `before` (a part's leading white space) starts at.
std::string indent_after(const std::string& before, const std::string& fallback) {
    const auto line = before.rfind('\n');
    return line == std::string::npos ? fallback : before.substr(line + 1);
}

bool same_value(std::string_view text, const Span& span, const Json& value) {
    const Json was = Json::parse(text.substr(span.begin, span.end - span.begin), nullptr, false);
    return !was.is_discarded() && was == value;
}

char kind_of(const Json& value) {
    return value.is_object() ? '{' : value.is_array() ? '[' : 's';
}

// `value` written over `span`: every part the edit left as it was keeps its text.
void rewrite(std::string& out, std::string_view text, const Span& span, const Json& value,
             const Layout& layout) {
    if (same_value(text, span, value)) {
        out += text.substr(span.begin, span.end - span.begin);
        return;
    }
    const std::string indent = line_indent(text, span.begin);
    if (span.kind != kind_of(value) || span.kind == 's') {
        write_new(out, value, layout, indent);
        return;
    }
    const char open = span.kind;
    const char close = open == '{' ? '}' : ']';
    if (value.empty()) {
        out += open;
        out += close;
        return;
    }
    // New parts follow the layout of the last part already there, or else the file's.
    std::string new_before;
    if (span.parts.size() > 1 ||
        (!span.parts.empty() && span.parts.back().before.find('\n') != std::string::npos)) {
        new_before = span.parts.back().before;
    } else if (layout.unit.empty()) {
        new_before = layout.comma.substr(1);
    } else {
        new_before = layout.eol + indent + layout.unit;
    }
    const std::string new_indent = indent_after(new_before, indent + layout.unit);
    const std::string& colon =
        open == '{' && !span.parts.empty() ? span.parts.back().colon : layout.colon;
    // The text before the closing bracket: what followed the last part, or the file's layout.
    const std::string closing = !span.parts.empty()   ? span.parts.back().after
                                : layout.unit.empty() ? std::string()
                                                      : layout.eol + indent;

    out += open;
    std::size_t next = 0; // the first original element not used yet
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::optional<std::size_t> found;
        if (open == '{') {
            for (std::size_t at = 0; at < span.parts.size() && !found; ++at) {
                if (span.parts[at].key == it.key()) {
                    found = at;
                }
            }
        } else {
            // An element equal to one ahead is that one; otherwise the next one is edited.
            for (std::size_t at = next; at < span.parts.size() && !found; ++at) {
                if (same_value(text, *span.parts[at].value, *it)) {
                    found = at;
                }
            }
            if (!found && next < span.parts.size() && kind_of(*it) != 's' &&
                span.parts[next].value->kind == kind_of(*it)) {
                found = next;
            }
            if (found) {
                next = *found + 1;
            }
        }
        if (!first) {
            out += ',';
        }
        if (found) {
            const Span::Part& part = span.parts[*found];
            // The first part takes the text that followed the opening bracket; one that was
            // first and now follows another takes a later part's.
            out += first ? span.parts.front().before : *found == 0 ? new_before : part.before;
            out += part.key_text + part.colon;
            rewrite(out, text, *part.value, *it, layout);
            if (*found + 1 != span.parts.size()) {
                out += part.after;
            }
        } else {
            out += first && !span.parts.empty() ? span.parts.front().before : new_before;
            if (open == '{') {
                out += scalar_text(Json(it.key())) + colon;
            }
            write_new(out, *it, layout, new_indent);
        }
        first = false;
    }
    out += closing;
    out += close;
}

} // namespace

std::string settings_text(const Json& doc, std::string_view original) {
    const bool fresh = trimmed(original).empty();
    const bool crlf = original.find("\r\n") != std::string_view::npos;
    if (!fresh) {
        SpanScanner scanner(original);
        // Anything the scan does not take as one object and white space (a byte order mark,
        // say) is written whole instead.
        if (const auto root = scanner.value();
            root && root->kind == '{' && trimmed(original.substr(root->end)).empty()) {
            Layout layout;
            layout.unit = indent_of(original);
            layout.eol = crlf ? "\r\n" : "\n";
            // The file's own spacing after a key, and after a comma on one line, where it
            // shows them.
            if (!root->parts.empty() && root->parts.front().colon.find('\n') == std::string::npos) {
                layout.colon = root->parts.front().colon;
            }
            layout.comma = layout.colon == ":" ? "," : ", ";
            if (root->parts.size() > 1 && root->parts[1].before.find('\n') == std::string::npos) {
                layout.comma = "," + root->parts[1].before;
            }
            std::string text(original.substr(0, root->begin));
            rewrite(text, original, *root, doc, layout);
            text += original.substr(root->end);
            return text;
        }
    }
    std::string text;
    const std::string indent = fresh ? std::string("  ") : indent_of(original);
    if (indent.empty()) {
        text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        text = doc.dump(static_cast<int>(indent.size()), indent.front(), false,
                        Json::error_handler_t::replace);
    }
    if (fresh || original.ends_with('\n')) {
        text += '\n';
    }
    if (crlf) {
        std::string with_crlf;
        with_crlf.reserve(text.size() + text.size() / 16);
        for (const char c : text) {
            if (c == '\n') {
                with_crlf += '\r';
            }
            with_crlf += c;
        }
        return with_crlf;
    }
    return text;
}

bool is_kiv_command(std::string_view command, std::string_view subcommand) {
    command = trimmed(command);
    if (command.starts_with("& ")) { // PowerShell's call operator
        command = trimmed(command.substr(2));
    }
    std::string_view program;
    std::string_view rest;
    if (!command.empty() && (command.front() == '"' || command.front() == '\'')) {
        const auto close = command.find(command.front(), 1);
        if (close == std::string_view::npos) {
            return false;
        }
        program = command.substr(1, close - 1);
        rest = command.substr(close + 1);
    } else {
        const auto space = command.find_first_of(" \t");
        program = command.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : command.substr(space);
    }
    const auto slash = program.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name != "kiv" && name != "kiv.exe") {
        return false;
    }
    rest = trimmed(rest);
    return rest.starts_with(subcommand) &&
           (rest.size() == subcommand.size() || rest[subcommand.size()] == ' ' ||
            rest[subcommand.size()] == '\t');
}

Result<void> put_mcp_server(Json& doc, std::string_view key, const Json& entry) {
    const std::string name(key);
    if (doc.contains(name) && !doc[name].is_object()) {
        return make_error("its \"" + name + "\" is not a JSON object");
    }
    doc[name]["kiv"] = entry;
    return {};
}

void remove_mcp_server(Json& doc, std::string_view key) {
    const std::string name(key);
    if (!doc.contains(name) || !doc[name].is_object() || !doc[name].contains("kiv")) {
        return;
    }
    doc[name].erase("kiv");
    if (doc[name].empty()) {
        doc.erase(name);
    }
}

Result<void> put_grouped_hooks(Json& doc, std::span<const std::string_view> events,
                               const Json& hook) {
    if (doc.contains("hooks") && !doc["hooks"].is_object()) {
        return make_error("its \"hooks\" is not a JSON object");
    }
    Json& hooks = doc["hooks"];
    if (hooks.is_null()) {
        hooks = Json::object();
    }
    std::vector<std::string> emptied;
    for (auto& [event, groups] : hooks.items()) {
        const bool wanted = std::find(events.begin(), events.end(), event) != events.end();
        if (!wanted && groups.is_array() && drop_kiv_hooks(groups) && groups.empty()) {
            emptied.push_back(event);
        }
    }
    for (const std::string& event : emptied) {
        hooks.erase(event);
    }
    for (const std::string_view event_name : events) {
        const std::string event(event_name);
        if (hooks.contains(event) && !hooks[event].is_array()) {
            return make_error("its hooks for " + event + " are not a JSON array");
        }
        Json& groups = hooks[event];
        if (groups.is_null()) {
            groups = Json::array();
        }
        // The first kiv hook of the event becomes `hook`, where it stands; any other goes.
        bool placed = false;
        for (Json& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
                continue;
            }
            for (Json& entry : group["hooks"]) {
                if (!placed && is_kiv_hook(entry)) {
                    entry = Json{{"kiv-placeholder", true}};
                    placed = true;
                }
            }
        }
        drop_kiv_hooks(groups);
        for (Json& group : groups) {
            if (group.is_object() && group.contains("hooks") && group["hooks"].is_array()) {
                for (Json& entry : group["hooks"]) {
                    if (entry.is_object() && entry.contains("kiv-placeholder")) {
                        entry = hook;
                    }
                }
            }
        }
        if (!placed) {
            groups.push_back(Json{{"hooks", Json::array({hook})}});
        }
    }
    return {};
}

void remove_grouped_hooks(Json& doc) {
    if (!doc.contains("hooks") || !doc["hooks"].is_object()) {
        return;
    }
    Json& hooks = doc["hooks"];
    std::vector<std::string> emptied;
    for (auto& [event, groups] : hooks.items()) {
        if (groups.is_array() && drop_kiv_hooks(groups) && groups.empty()) {
            emptied.push_back(event);
        }
    }
    for (const std::string& event : emptied) {
        hooks.erase(event);
    }
    if (!emptied.empty() && hooks.empty()) {
        doc.erase("hooks");
    }
}

} // namespace kiv::setup
