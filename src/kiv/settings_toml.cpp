#include "kiv/settings_toml.hpp"

#define TOML_EXCEPTIONS 0
#include <algorithm>
#include <optional>
#include <sstream>
#include <toml++/toml.h>

namespace kiv::setup {
namespace {

struct Line {
    std::string_view text; // with its line end
    bool header = false;
    bool kiv = false; // a header of [mcp_servers.kiv] or one of its subtables
};

std::string_view without_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The keys of a table header ("[a.\"b\"]" gives a, b), or nothing for a line that is not one.
std::optional<std::vector<std::string>> header_keys(std::string_view line) {
    line = trimmed(without_end(line));
    if (const auto hash = line.find('#');
        hash != std::string_view::npos && line.find_first_of("\"'") == std::string_view::npos) {
        line = trimmed(line.substr(0, hash));
    }
    const bool array = line.starts_with("[[");
    if (!line.starts_with('[') || !line.ends_with(array ? "]]" : "]")) {
        return std::nullopt;
    }
    std::string_view inside = line.substr(array ? 2 : 1, line.size() - (array ? 4 : 2));
    std::vector<std::string> keys;
    std::string key;
    char quote = 0;
    for (const char c : inside) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                key += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            keys.push_back(std::string(trimmed(key)));
            key.clear();
        } else if (c == ' ' || c == '\t' || c == '-' || c == '_' || (c >= 'a' && c <= 'z') ||
                   (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            key += c;
        } else {
            return std::nullopt;
        }
    }
    keys.push_back(std::string(trimmed(key)));
    return keys;
}

// The lines of `text`, headers marked; what stands inside a multi-line string is no header.
std::vector<Line> lines_of(std::string_view text) {
    std::vector<Line> lines;
    bool in_basic = false;
    bool in_literal = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        Line line{text.substr(at, end - at)};
        if (!in_basic && !in_literal) {
            if (auto keys = header_keys(line.text)) {
                line.header = true;
                line.kiv = keys->size() >= 2 && (*keys)[0] == "mcp_servers" && (*keys)[1] == "kiv";
            }
        }
        for (std::size_t found = line.text.find("\"\"\""); found != std::string_view::npos;
             found = line.text.find("\"\"\"", found + 3)) {
            if (!in_literal) {
                in_basic = !in_basic;
            }
        }
        for (std::size_t found = line.text.find("'''"); found != std::string_view::npos;
             found = line.text.find("'''", found + 3)) {
            if (!in_basic) {
                in_literal = !in_literal;
            }
        }
        lines.push_back(line);
        at = end;
    }
    return lines;
}

std::string parse_failure(std::string_view file, const toml::parse_error& error) {
    std::ostringstream text;
    text << file << " is not valid TOML (line " << error.source().begin.line << ": "
         << error.description() << "); kiv setup changes nothing in it: mend it and run again";
    return text.str();
}

// The document without server kiv (and without an mcp_servers left empty by that).
toml::table without_kiv(toml::table doc) {
    if (auto* servers = doc["mcp_servers"].as_table()) {
        servers->erase("kiv");
        if (servers->empty()) {
            doc.erase("mcp_servers");
        }
    }
    return doc;
}

// A TOML string for `text`: literal where it can be (a Windows path reads as written), else
// basic with escapes.
std::string toml_string(std::string_view text) {
    const bool plain = text.find('\'') == std::string_view::npos &&
                       std::none_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                       });
    if (plain) {
        return "'" + std::string(text) + "'";
    }
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char k_hex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += k_hex[byte >> 4];
            out += k_hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Finds kiv's tables and cuts them out; `block` gets what replaces the first of them.
struct Cut {
    std::string text;
    bool found = false;
};

Cut cut_kiv_tables(std::string_view text, std::string_view block) {
    const std::vector<Line> lines = lines_of(text);
    Cut cut;
    std::size_t index = 0;
    while (index < lines.size()) {
        if (!lines[index].kiv) {
            cut.text += lines[index].text;
            ++index;
            continue;
        }
        // The table runs to the next header; comments and blank lines just before that header
        // belong to what follows.
        std::size_t next = index + 1;
        while (next < lines.size() && !lines[next].header) {
            ++next;
        }
        std::size_t last = next;
        // Between two of kiv's tables nothing is kept.
        while (last > index + 1 && !(next < lines.size() && lines[next].kiv)) {
            const std::string_view body = trimmed(without_end(lines[last - 1].text));
            if (!body.empty() && !body.starts_with('#')) {
                break;
            }
            --last;
        }
        if (!cut.found) {
            cut.text += block;
        }
        cut.found = true;
        for (std::size_t keep = last; keep < next; ++keep) {
            cut.text += lines[keep].text;
        }
        index = next;
    }
    return cut;
}

std::string line_end_of(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

} // namespace

Result<std::string> put_toml_mcp_server(std::string_view text, std::string_view file,
                                        std::string_view command,
                                        const std::vector<std::string>& args) {
    const toml::parse_result before = toml::parse(text);
    if (!before) {
        return make_error(parse_failure(file, before.error()));
    }
    const std::string end = line_end_of(text);
    std::string block =
        "[mcp_servers.kiv]" + end + "command = " + toml_string(command) + end + "args = [";
    for (std::size_t at = 0; at < args.size(); ++at) {
        block += (at == 0 ? "" : ", ") + toml_string(args[at]);
    }
    block += "]" + end;
    Cut cut = cut_kiv_tables(text, block);
    if (!cut.found) {
        if (before.table().at_path("mcp_servers.kiv")) {
            return make_error(std::string(file) +
                              " defines the MCP server kiv otherwise than as its own table "
                              "[mcp_servers.kiv]; kiv setup changes nothing in it");
        }
        if (!cut.text.empty() && !cut.text.ends_with('\n')) {
            cut.text += end;
        }
        if (!cut.text.empty()) {
            cut.text += end;
        }
        cut.text += block;
    }
    // The result must hold exactly the user's document and kiv's server.
    const toml::parse_result after = toml::parse(cut.text);
    bool sound =
        static_cast<bool>(after) && without_kiv(before.table()) == without_kiv(after.table());
    if (sound) {
        const auto* server = after.table().at_path("mcp_servers.kiv").as_table();
        sound = server != nullptr && server->size() == 2 &&
                server->at_path("command").value<std::string>() == std::string(command);
    }
    if (!sound) {
        return make_error("kiv setup cannot edit " + std::string(file) +
                          " safely as text; it changes nothing in it: add [mcp_servers.kiv] "
                          "by hand");
    }
    return cut.text;
}

Result<std::string> remove_toml_mcp_server(std::string_view text, std::string_view file) {
    const toml::parse_result before = toml::parse(text);
    if (!before) {
        return make_error(parse_failure(file, before.error()));
    }
    Cut cut = cut_kiv_tables(text, "");
    if (!cut.found) {
        if (before.table().at_path("mcp_servers.kiv")) {
            return make_error(std::string(file) +
                              " defines the MCP server kiv otherwise than as its own table "
                              "[mcp_servers.kiv]; kiv setup changes nothing in it");
        }
        return std::string(text);
    }
    // The blank line that setup put before the table goes with it at the end of the file.
    const std::string end = line_end_of(text);
    if (cut.text.ends_with(end + end)) {
        cut.text.resize(cut.text.size() - end.size());
    }
    const toml::parse_result after = toml::parse(cut.text);
    if (!after || without_kiv(before.table()) != without_kiv(after.table()) ||
        after.table().at_path("mcp_servers.kiv")) {
        return make_error("kiv setup cannot edit " + std::string(file) +
                          " safely as text; it changes nothing in it: remove [mcp_servers.kiv] "
                          "by hand");
    }
    return cut.text;
}

} // namespace kiv::setup
