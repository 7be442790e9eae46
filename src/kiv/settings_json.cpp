#include "kiv/settings_json.hpp"

#include <algorithm>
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

std::string settings_text(const Json& doc, std::string_view original) {
    std::string text;
    const bool fresh = trimmed(original).empty();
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
    if (original.find("\r\n") != std::string_view::npos) {
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 16);
        for (const char c : text) {
            if (c == '\n') {
                crlf += '\r';
            }
            crlf += c;
        }
        return crlf;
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
