#include "kiv/setup.hpp"

#include "common/files.hpp"
#include "kiv/settings_json.hpp"
#include "kiv/settings_toml.hpp"
#include "platform/path.hpp"
#include "platform/program.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <system_error>

namespace kiv::setup {
namespace {

namespace fs = std::filesystem;

// One edit of a file's text.
using Edit = std::function<Result<std::string>(std::string_view text, std::string_view file)>;

std::string text_of(const fs::path& path) {
    return os::path_to_utf8(path);
}

// The kiv program as the first word of a command line that a POSIX shell runs (also on
// Windows, where the CLIs run hooks with Git Bash: forward slashes there).
std::string shell_program(const SetupPlaces& places) {
    std::string path = text_of(places.kiv);
    if (places.rule == os::NukHomeRule::Windows) {
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    std::string word = "\"";
    for (const char c : path) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') {
            word += '\\';
        }
        word += c;
    }
    return word + "\"";
}

std::string hook_command(const SetupPlaces& places) {
    return shell_program(places) + " hook";
}

Edit json_edit(std::function<Result<void>(Json&)> change) {
    return [change = std::move(change)](std::string_view text,
                                        std::string_view file) -> Result<std::string> {
        auto doc = parse_settings(text, file);
        if (!doc) {
            return forward_error(doc);
        }
        if (auto changed = change(*doc); !changed) {
            return make_error(std::string(file) + ": " + changed.error().message +
                              "; kiv setup changes nothing in it");
        }
        // A file whose text says the same as before is left as it was, byte for byte.
        if (auto before = parse_settings(text, file); before && *before == *doc) {
            return std::string(text);
        }
        return settings_text(*doc, text);
    };
}

Edit mcp_server_edit(bool remove, std::string_view key, Json entry) {
    return json_edit([remove, key = std::string(key), entry = std::move(entry)](Json& doc) {
        if (remove) {
            remove_mcp_server(doc, key);
            return Result<void>{};
        }
        return put_mcp_server(doc, key, entry);
    });
}

Edit grouped_hooks_edit(bool remove, std::vector<std::string_view> events, Json hook) {
    return json_edit([remove, events = std::move(events), hook = std::move(hook)](Json& doc) {
        if (remove) {
            remove_grouped_hooks(doc);
            return Result<void>{};
        }
        return put_grouped_hooks(doc, events, hook);
    });
}

fs::path cli_home(const SetupPlaces& places, const char* variable, const char* folder) {
    if (places.env) {
        if (auto value = places.env(variable); value && !value->empty()) {
            return os::path_from_utf8(*value);
        }
    }
    return places.home / folder;
}

// A file that is kiv's alone: written whole, or taken away.
struct OwnFile {
    fs::path path;
    std::string text;
};

struct Plan {
    std::map<fs::path, std::vector<Edit>> edits; // in the order of the files' first edit
    std::vector<fs::path> order;
    std::vector<OwnFile> own;

    void add(const fs::path& path, Edit edit) {
        if (!edits.contains(path)) {
            order.push_back(path);
        }
        edits[path].push_back(std::move(edit));
    }
};

std::string copilot_hooks_file(const SetupPlaces& places) {
    Json entry = {{"type", "command"},
                  {"bash", hook_command(places)},
                  {"powershell", "& \"" + text_of(places.kiv) + "\" hook"}};
    Json doc = {
        {"version", 1},
        {"hooks", {{"sessionStart", Json::array({entry})}, {"agentStop", Json::array({entry})}}}};
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Plan plan_for(AgentCli cli, bool project, bool remove, const SetupPlaces& places) {
    Plan plan;
    const std::string kiv = text_of(places.kiv);
    const Json stdio_server = {{"type", "stdio"}, {"command", kiv}, {"args", {"mcp"}}};
    const Json hook = {{"type", "command"}, {"command", hook_command(places)}};
    switch (cli) {
    case AgentCli::Claude: {
        const fs::path mcp = project ? places.project / ".mcp.json" : places.home / ".claude.json";
        const fs::path settings =
            (project ? places.project : places.home) / ".claude" / "settings.json";
        plan.add(mcp, mcp_server_edit(remove, "mcpServers", stdio_server));
        plan.add(settings, grouped_hooks_edit(remove, {"SessionStart", "Stop"}, hook));
        break;
    }
    case AgentCli::Gemini: {
        const fs::path settings =
            (project ? places.project : places.home) / ".gemini" / "settings.json";
        plan.add(settings,
                 mcp_server_edit(remove, "mcpServers", Json{{"command", kiv}, {"args", {"mcp"}}}));
        plan.add(settings, grouped_hooks_edit(remove, {"SessionStart", "AfterAgent"}, hook));
        break;
    }
    case AgentCli::Codex: {
        const fs::path folder =
            project ? places.project / ".codex" : cli_home(places, "CODEX_HOME", ".codex");
        plan.add(folder / "config.toml",
                 [remove, kiv](std::string_view text, std::string_view file) {
                     return remove ? remove_toml_mcp_server(text, file)
                                   : put_toml_mcp_server(text, file, kiv, {"mcp"});
                 });
        plan.add(folder / "hooks.json", grouped_hooks_edit(remove, {"SessionStart", "Stop"}, hook));
        break;
    }
    case AgentCli::Copilot: {
        if (project) {
            plan.add(places.project / ".mcp.json",
                     mcp_server_edit(remove, "mcpServers", stdio_server));
            plan.own.push_back(
                {places.project / ".github" / "hooks" / "kiv.json", copilot_hooks_file(places)});
        } else {
            const fs::path folder = cli_home(places, "COPILOT_HOME", ".copilot");
            plan.add(folder / "mcp-config.json", mcp_server_edit(remove, "mcpServers",
                                                                 Json{{"type", "local"},
                                                                      {"command", kiv},
                                                                      {"args", {"mcp"}},
                                                                      {"tools", {"*"}}}));
            plan.own.push_back({folder / "hooks" / "kiv.json", copilot_hooks_file(places)});
        }
        break;
    }
    }
    return plan;
}

Result<FileChange> current(const fs::path& path) {
    FileChange change{.path = path, .existed = path_exists(path), .before = {}, .after = {}};
    if (change.existed) {
        auto text = read_file(path);
        if (!text) {
            return make_error("cannot read " + text_of(path) + ": " + text.error().message);
        }
        change.before = std::move(*text);
    }
    return change;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

} // namespace

std::optional<AgentCli> agent_cli_named(std::string_view name) {
    if (name == "claude") {
        return AgentCli::Claude;
    }
    if (name == "codex") {
        return AgentCli::Codex;
    }
    if (name == "gemini") {
        return AgentCli::Gemini;
    }
    if (name == "copilot") {
        return AgentCli::Copilot;
    }
    return std::nullopt;
}

Result<fs::path> user_home(const EnvLookup& env, os::NukHomeRule rule) {
    const char* variable = rule == os::NukHomeRule::Windows ? "USERPROFILE" : "HOME";
    auto value = env(variable);
    if (!value || value->empty()) {
        return make_error(std::string(variable) + " is not set: kiv setup finds the agent CLIs' "
                                                  "settings in the user's home folder");
    }
    return os::path_from_utf8(*value);
}

Result<std::vector<FileChange>> plan_setup(AgentCli cli, bool project, bool remove,
                                           const SetupPlaces& places) {
    const Plan plan = plan_for(cli, project, remove, places);
    std::vector<FileChange> changes;
    for (const fs::path& path : plan.order) {
        auto change = current(path);
        if (!change) {
            return forward_error(change);
        }
        std::string text = change->before;
        for (const Edit& edit : plan.edits.at(path)) {
            auto edited = edit(text, text_of(path));
            if (!edited) {
                return forward_error(edited);
            }
            text = std::move(*edited);
        }
        // Nothing to take out of a file that is not there: it stays absent.
        if (change->existed || !remove) {
            change->after = std::move(text);
        } else {
            change->after.reset();
        }
        changes.push_back(std::move(*change));
    }
    for (const OwnFile& own : plan.own) {
        auto change = current(own.path);
        if (!change) {
            return forward_error(change);
        }
        if (!remove) {
            change->after = own.text;
        }
        changes.push_back(std::move(*change));
    }
    return changes;
}

std::string describe_change(const FileChange& change) {
    const std::string path = text_of(change.path);
    if (!change.changes()) {
        return path + ": unchanged\n";
    }
    if (!change.after) {
        return path + ": would be removed\n";
    }
    std::string text = path + (change.existed ? ": would change\n" : ": would be created\n");
    // The lines between the common beginning and the common end.
    const auto before = lines_of(change.before);
    const auto after = lines_of(*change.after);
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) {
        ++head;
    }
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
        ++tail;
    }
    const auto put = [&text](char mark, std::string_view line) {
        text += mark;
        text += line;
        if (!line.ends_with('\n')) {
            text += '\n';
        }
    };
    for (std::size_t at = head; at < before.size() - tail; ++at) {
        put('-', before[at]);
    }
    for (std::size_t at = head; at < after.size() - tail; ++at) {
        put('+', after[at]);
    }
    return text;
}

fs::path backup_path(const fs::path& file) {
    fs::path backup = file;
    backup += ".kiv-backup";
    return backup;
}

Result<void> apply_changes(const std::vector<FileChange>& changes) {
    for (const FileChange& change : changes) {
        if (!change.changes()) {
            continue;
        }
        if (change.existed) {
            if (auto saved = write_file_atomic(backup_path(change.path), change.before); !saved) {
                return make_error("cannot keep a backup of " + text_of(change.path) + ": " +
                                  saved.error().message);
            }
        }
        if (!change.after) {
            std::error_code ec;
            fs::remove(change.path, ec);
            if (ec) {
                return make_error("cannot remove " + text_of(change.path) + ": " + ec.message());
            }
            continue;
        }
        if (const std::error_code ec = create_private_directories(change.path.parent_path())) {
            return make_error("cannot create directory " + text_of(change.path.parent_path()) +
                              ": " + ec.message());
        }
        if (auto written = write_file_atomic(change.path, *change.after); !written) {
            return make_error("cannot write " + text_of(change.path) + ": " +
                              written.error().message);
        }
    }
    return {};
}

namespace {

// The folders of the nuk home that doctor's layout check expects.
Result<void> make_nuk_layout() {
    const fs::path home = nuk_home_dir();
    for (const char* entry : {"kivery", "zindles/tracked", "pulses", "status", "logs_latest"}) {
        const fs::path folder = home / fs::path(entry);
        if (const std::error_code ec = create_private_directories(folder)) {
            return make_error("cannot create directory " + text_of(folder) + ": " + ec.message());
        }
    }
    return {};
}

int fail(std::string_view message) {
    std::fprintf(stderr, "kiv: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

bool print(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

} // namespace

int setup_command(std::string_view name, bool project, bool dry_run, bool remove) {
    const auto cli = agent_cli_named(name);
    if (!cli) {
        return fail("kiv setup wires claude, codex, gemini or copilot, not \"" + std::string(name) +
                    "\"");
    }
    SetupPlaces places;
    places.env = [](const char* variable) { return os::get_env(variable); };
    places.rule = os::nuk_home_rule();
    auto home = user_home(places.env, places.rule);
    if (!home) {
        return fail(home.error().message);
    }
    places.home = std::move(*home);
    std::error_code ec;
    places.project = fs::current_path(ec);
    if (ec) {
        return fail("cannot tell the current folder: " + ec.message());
    }
    auto program = os::executable_path();
    if (!program) {
        return fail(program.error().message);
    }
    places.kiv = std::move(*program);
    auto changes = plan_setup(*cli, project, remove, places);
    if (!changes) {
        return fail(changes.error().message);
    }
    if (dry_run) {
        std::string text;
        for (const FileChange& change : *changes) {
            text += describe_change(change);
        }
        return print(text) ? 0 : fail("cannot write standard output");
    }
    if (!remove) {
        if (auto made = make_nuk_layout(); !made) {
            return fail(made.error().message);
        }
    }
    if (auto applied = apply_changes(*changes); !applied) {
        return fail(applied.error().message);
    }
    std::string text;
    for (const FileChange& change : *changes) {
        const std::string path = text_of(change.path);
        if (!change.changes()) {
            text += path + ": unchanged\n";
        } else if (!change.after) {
            text += path + ": removed (backup " + text_of(backup_path(change.path)) + ")\n";
        } else if (change.existed) {
            text += path + ": changed (backup " + text_of(backup_path(change.path)) + ")\n";
        } else {
            text += path + ": created\n";
        }
    }
    return print(text) ? 0 : fail("cannot write standard output");
}

} // namespace kiv::setup
