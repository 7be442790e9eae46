#include "agent/identity.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "platform/process_stamp.hpp"
#include "platform/process_tree.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

namespace kiv::agent {
namespace {

namespace fs = std::filesystem;

// How far up the process tree a session's CLI is looked for: a hook runs under a shell or two.
constexpr int k_ancestor_depth = 12;
// The most perches one folder's sessions are numbered to.
constexpr int k_max_suffix = 999;
constexpr std::size_t k_max_name = 48;
constexpr const char* k_session_lock_file = ".session-lock";

// Processes that stand between a CLI and the command it runs: never the CLI itself.
bool is_go_between(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name.size() > 4 && name.ends_with(".exe")) {
        name.resize(name.size() - 4);
    }
    static constexpr std::array<std::string_view, 17> k_names = {
        "sh",  "bash",       "dash", "zsh", "ksh",     "mksh",  "fish",   "tcsh",   "csh",
        "cmd", "powershell", "pwsh", "env", "timeout", "nohup", "stdbuf", "busybox"};
    return std::find(k_names.begin(), k_names.end(), name) != k_names.end();
}

struct Ancestor {
    std::uint32_t pid;
    os::ProcessFacts facts;
};

// This process's ancestors, its parent first; the chain ends at init or where the system tells
// no more.
std::vector<Ancestor> ancestors() {
    std::vector<Ancestor> chain;
    const auto self = os::process_facts(os::current_process_id());
    std::uint32_t pid = self ? self->parent : os::parent_process_id().value_or(0);
    for (int depth = 0; depth < k_ancestor_depth && pid > 1; ++depth) {
        auto facts = os::process_facts(pid);
        if (!facts) {
            break;
        }
        chain.push_back({pid, *facts});
        pid = facts->parent;
    }
    return chain;
}

// The agent CLI's process: named by the CLI, or the nearest ancestor that is not a shell.
std::optional<Ancestor> agent_process(const SessionClues& clues) {
    if (clues.agent_pid) {
        if (auto facts = os::process_facts(*clues.agent_pid)) {
            return Ancestor{*clues.agent_pid, *facts};
        }
    }
    for (Ancestor& ancestor : ancestors()) {
        if (!is_go_between(ancestor.facts.name)) {
            return ancestor;
        }
    }
    return std::nullopt;
}

bool usable_session_id(std::string_view id) {
    return !id.empty() && id.size() <= 256 && std::none_of(id.begin(), id.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
    });
}

std::optional<std::uint32_t> whole_number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

constexpr std::string_view k_owner_prefix = "owner:";

// A perch's owner: the session that holds it while its agent CLI's process runs.
struct Owner {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> stamp; // the process's start fingerprint, where told
    std::string session_id;             // empty where no id reached the session
};

// "owner:PID:STAMP:SESSION" (STAMP may be empty; SESSION is the rest, which may hold ':').
std::optional<Owner> parse_owner(std::string_view key) {
    if (!key.starts_with(k_owner_prefix)) {
        return std::nullopt;
    }
    key.remove_prefix(k_owner_prefix.size());
    const auto pid_end = key.find(':');
    if (pid_end == std::string_view::npos) {
        return std::nullopt;
    }
    const auto stamp_end = key.find(':', pid_end + 1);
    if (stamp_end == std::string_view::npos) {
        return std::nullopt;
    }
    Owner owner;
    const auto pid = whole_number(key.substr(0, pid_end));
    if (!pid) {
        return std::nullopt;
    }
    owner.pid = *pid;
    if (const std::string_view stamp = key.substr(pid_end + 1, stamp_end - pid_end - 1);
        !stamp.empty()) {
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), value);
        if (ec != std::errc() || end != stamp.data() + stamp.size()) {
            return std::nullopt;
        }
        owner.stamp = value;
    }
    owner.session_id = std::string(key.substr(stamp_end + 1));
    return owner;
}

// What `.session-cache` says: the perch that each key's last line names, and each perch's
// owner, its last owner line.
struct SessionCache {
    std::map<std::string, std::string, std::less<>> mapping;
    std::map<std::string, Owner, std::less<>> owners;
};

SessionCache read_mapping(const std::string& text) {
    SessionCache cache;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + at, end - at);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (const auto tab = line.rfind('\t'); tab != std::string_view::npos) {
            const std::string_view key = line.substr(0, tab);
            std::string perch(line.substr(tab + 1));
            if (auto owner = parse_owner(key)) {
                cache.owners[perch] = std::move(*owner);
            }
            cache.mapping[std::string(key)] = std::move(perch);
        }
        at = end + 1;
    }
    return cache;
}

// Whether the process still runs: the same ID and, where both are told, the same start, so
// that a later process given the ID is not taken for it.
bool same_process_runs(std::uint32_t pid, std::optional<std::uint32_t> stamp) {
    const os::ProcessStart now = os::process_start(pid);
    switch (now.state) {
    case os::ProcessStart::State::Running:
        return !stamp || !now.stamp || *stamp == *now.stamp;
    case os::ProcessStart::State::Unreadable:
        return os::is_process_alive(pid);
    case os::ProcessStart::State::Gone:
        break;
    }
    return false;
}

// The owner is this session: the same CLI process (also when it starts afresh under a new
// session id, a cleared conversation), or the same session id (its MCP server and its hooks
// may find their CLI differently).
bool is_this_session(const Owner& owner, const SessionClues& clues, std::uint32_t agent_pid) {
    return owner.pid == agent_pid ||
           (!owner.session_id.empty() && clues.session_id && *clues.session_id == owner.session_id);
}

// Held, whatever its `ready` says, by another session whose CLI process runs.
bool owned_by_other(const SessionCache& cache, std::string_view id, const SessionClues& clues,
                    std::uint32_t agent_pid) {
    const auto it = cache.owners.find(id);
    return it != cache.owners.end() && !is_this_session(it->second, clues, agent_pid) &&
           same_process_runs(it->second.pid, it->second.stamp);
}

// Writes the perch as this session's: info.json (the session, the agent's process) and `ready`.
Result<void> make_perch(const fs::path& perch, std::string_view id, std::string_view session_id,
                        std::uint32_t agent_pid) {
    if (const std::error_code ec = create_private_directories(perch)) {
        return make_error("cannot create directory " + os::path_to_utf8(perch) + ": " +
                          ec.message());
    }
    const InfoJson info{.kiv_id = std::string(id),
                        .started = started_timestamp(std::chrono::system_clock::now()),
                        .mode = "session",
                        .pid = PidValue{agent_pid},
                        .session_id = std::string(session_id),
                        .state = PerchState::Listener,
                        .parent_pid = std::nullopt,
                        .parent_id = std::nullopt,
                        .agent_id = std::nullopt};
    if (auto written = write_file_atomic(perch / k_info_file, info_json_text(info)); !written) {
        return forward_error(written);
    }
    return write_file(perch / k_ready_marker, "");
}

// Held by another live session than this one: its owner's CLI runs, or another agent is
// online there. The same CLI process is the same session, also when it starts afresh under a
// new session id (a cleared conversation).
bool held_by_other(const fs::path& perch, std::string_view id, const SessionCache& cache,
                   const SessionClues& clues, std::uint32_t agent_pid) {
    if (owned_by_other(cache, id, clues, agent_pid)) {
        return true;
    }
    const auto info = read_info(perch);
    if (!is_perch_online(perch, info)) {
        return false;
    }
    if (!info) {
        return true;
    }
    if (pid_of(info) == agent_pid || parent_pid_of(info) == agent_pid) {
        return false;
    }
    return !(clues.session_id && info->session_id == *clues.session_id);
}

std::string single_quoted(std::string_view text) {
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// What a session's start exported beside `KIV` (k_export_marker):
// "ID:PID:STAMP:SESSION", where a perch ID holds no ':', STAMP may be empty and SESSION is the
// rest.
struct ExportMark {
    std::string id;
    Owner session;
};

std::optional<ExportMark> parse_export_mark(std::string_view text) {
    const auto id_end = text.find(':');
    if (id_end == std::string_view::npos) {
        return std::nullopt;
    }
    auto session = parse_owner(std::string(k_owner_prefix) + std::string(text.substr(id_end + 1)));
    if (!session) {
        return std::nullopt;
    }
    return ExportMark{std::string(text.substr(0, id_end)), std::move(*session)};
}

// The agent CLI's process and its start fingerprint, as an owner line records them.
Owner session_of(const SessionClues& clues, std::uint32_t agent_pid) {
    return Owner{.pid = agent_pid,
                 .stamp = os::process_start(agent_pid).stamp,
                 .session_id = clues.session_id.value_or("")};
}

// The process of the session's agent CLI, as session_perch records it.
std::uint32_t agent_pid_of(const std::optional<Ancestor>& agent) {
    return agent ? agent->pid : os::parent_process_id().value_or(os::current_process_id());
}

// The exporting session is this process's: the same session id, or the same CLI process.
bool exported_by_this_session(const Owner& exporter, const SessionClues& clues) {
    if (!exporter.session_id.empty() && clues.session_id &&
        *clues.session_id == exporter.session_id) {
        return true;
    }
    const auto agent = agent_process(clues);
    return agent && agent->pid == exporter.pid && same_process_runs(exporter.pid, exporter.stamp);
}

// Everything the environment tells an MCP server of its session but the CLI's process, which
// the server finds as its ancestor.
SessionClues server_clues() {
    SessionClues clues = clues_from_environment();
    clues.agent_pid.reset();
    return clues;
}

} // namespace

SessionClues clues_from_environment() {
    SessionClues clues;
    if (auto id = os::get_env("CLAUDE_CODE_SESSION_ID"); id && usable_session_id(*id)) {
        clues.session_id = *id;
    }
    if (auto dir = os::get_env("CLAUDE_PROJECT_DIR"); dir && !dir->empty()) {
        clues.project_dir = os::path_from_utf8(*dir);
    }
    if (auto pid = os::get_env("CLAUDE_PID"); pid) {
        clues.agent_pid = whole_number(*pid);
    }
    return clues;
}

void add_event_clues(SessionClues& clues, std::string_view event) {
    const auto json = nlohmann::json::parse(event.begin(), event.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return;
    }
    for (const char* name : {"session_id", "sessionId"}) {
        if (const auto it = json.find(name);
            it != json.end() && it->is_string() && usable_session_id(it->get<std::string>())) {
            std::string id = it->get<std::string>();
            // Another agent CLI started in a session's shell inherits that session's variables.
            if (clues.session_id && *clues.session_id != id) {
                clues = SessionClues{};
            }
            clues.session_id = std::move(id);
            break;
        }
    }
    if (clues.project_dir.empty()) {
        if (const auto it = json.find("cwd"); it != json.end() && it->is_string()) {
            clues.project_dir = os::path_from_utf8(it->get<std::string>());
        }
    }
}

std::optional<std::string> own_kiv(const SessionClues& clues) {
    auto value = os::get_env("KIV");
    if (!value || value->empty()) {
        return std::nullopt;
    }
    const auto marker = os::get_env(k_export_marker);
    if (!marker || marker->empty()) {
        return std::move(*value);
    }
    // A KIV that differs from the one the session exported was set by the user since.
    const auto mark = parse_export_mark(*marker);
    if (!mark || mark->id != *value || exported_by_this_session(mark->session, clues)) {
        return std::move(*value);
    }
    return std::nullopt;
}

Result<std::optional<std::string>> explicit_perch_id(const SessionClues& clues) {
    auto value = own_kiv(clues);
    if (!value) {
        return std::nullopt;
    }
    if (!is_valid_perch_id(*value)) {
        return make_error("KIV is set to " + *value + ", which is no valid perch ID");
    }
    return value;
}

std::string perch_name_from_folder(std::string_view folder) {
    std::string name;
    bool gap = false;
    for (const char c : folder) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c >= 'A' && c <= 'Z') {
            if (gap && !name.empty()) {
                name += '-';
            }
            name += static_cast<char>(c - 'A' + 'a');
            gap = false;
        } else if (keep) {
            if (gap && !name.empty()) {
                name += '-';
            }
            name += c;
            gap = false;
        } else {
            gap = true;
        }
        if (name.size() >= k_max_name) {
            break;
        }
    }
    while (!name.empty() && name.back() == '-') {
        name.pop_back();
    }
    return name.empty() ? std::string("session") : name;
}

std::string process_key(std::uint32_t pid, std::uint64_t start) {
    return "process:" + std::to_string(pid) + ":" + std::to_string(start);
}

std::string session_key(std::string_view session_id) {
    return "session:" + std::string(session_id);
}

std::string owner_key(std::uint32_t pid, std::optional<std::uint32_t> stamp,
                      std::string_view session_id) {
    return std::string(k_owner_prefix) + std::to_string(pid) + ":" +
           (stamp ? std::to_string(*stamp) : std::string()) + ":" + std::string(session_id);
}

std::vector<std::string> lookup_keys(const SessionClues& clues) {
    std::vector<std::string> keys;
    if (clues.session_id) {
        keys.push_back(session_key(*clues.session_id));
    }
    if (clues.agent_pid) {
        if (auto facts = os::process_facts(*clues.agent_pid)) {
            keys.push_back(process_key(*clues.agent_pid, facts->start));
        }
    }
    for (const Ancestor& ancestor : ancestors()) {
        keys.push_back(process_key(ancestor.pid, ancestor.facts.start));
    }
    return keys;
}

Result<SessionPerch> session_perch(const SessionClues& clues, bool create) {
    const fs::path kivery = kivery_dir();
    auto lock = os::FileLock::acquire(kivery / k_session_lock_file);
    if (!lock) {
        return forward_error(lock);
    }
    const fs::path cache = kivery / k_session_cache_file;
    std::string text;
    if (path_exists(cache)) {
        auto read = read_file(cache);
        if (!read) {
            return forward_error(read);
        }
        text = std::move(*read);
    }
    const SessionCache cached = read_mapping(text);
    const auto& mapping = cached.mapping;
    const std::vector<std::string> keys = lookup_keys(clues);
    std::optional<std::string> found;
    for (const std::string& key : keys) {
        if (const auto it = mapping.find(key);
            it != mapping.end() && is_valid_perch_id(it->second)) {
            found = it->second;
            break;
        }
    }
    if (!found && !create) {
        return make_error("this process belongs to no kiv session: set KIV to a perch ID, or run "
                          "it in an agent session wired with kiv setup");
    }
    if (found && !create) {
        return SessionPerch{*found, false};
    }
    const auto agent = agent_process(clues);
    const std::uint32_t agent_pid = agent_pid_of(agent);
    SessionPerch result;
    if (found &&
        !held_by_other(kivery / os::path_from_utf8(*found), *found, cached, clues, agent_pid)) {
        result.id = *found;
    } else {
        fs::path folder = clues.project_dir;
        if (folder.empty()) {
            std::error_code ec;
            folder = fs::current_path(ec);
        }
        const std::string base = perch_name_from_folder(os::path_to_utf8(
            folder.filename().empty() ? folder.parent_path().filename() : folder.filename()));
        for (int suffix = 1; suffix <= k_max_suffix && result.id.empty(); ++suffix) {
            std::string name = suffix == 1 ? base : base + "-" + std::to_string(suffix);
            const fs::path perch = kivery / os::path_from_utf8(name);
            if (!is_valid_perch_id(name)) {
                continue;
            }
            // A perch whose agent has gone is free, unless its session's CLI still runs.
            if (!kiv::is_directory(perch) ||
                (!is_perch_online(perch) && !owned_by_other(cached, name, clues, agent_pid))) {
                result.id = std::move(name);
            }
        }
        if (result.id.empty()) {
            return make_error("no free perch name for the sessions of " + base);
        }
    }
    const fs::path perch = kivery / os::path_from_utf8(result.id);
    if (!is_perch_online(perch) || !found || *found != result.id) {
        if (auto made = make_perch(perch, result.id, clues.session_id.value_or(""), agent_pid);
            !made) {
            return forward_error(made);
        }
        result.made = true;
    }
    // Every key of this session names the perch from now on: the session id's, and the agent
    // CLI's process, which its MCP server and shell commands find as their ancestor.
    std::vector<std::string> own;
    if (clues.session_id) {
        own.push_back(session_key(*clues.session_id));
    }
    if (agent) {
        own.push_back(process_key(agent->pid, agent->facts.start));
    }
    std::string added;
    for (const std::string& key : own) {
        const auto it = mapping.find(key);
        if (it == mapping.end() || it->second != result.id) {
            added += key + "\t" + result.id + "\n";
        }
    }
    // The session holds the perch from now on, for as long as its CLI runs; an owner that is
    // this session already stays, so that its hooks and its MCP server do not take turns.
    if (const auto owner = cached.owners.find(result.id);
        owner == cached.owners.end() || !is_this_session(owner->second, clues, agent_pid) ||
        !same_process_runs(owner->second.pid, owner->second.stamp)) {
        const Owner self = session_of(clues, agent_pid);
        added += owner_key(self.pid, self.stamp, self.session_id) + "\t" + result.id + "\n";
    }
    if (!added.empty()) {
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        if (auto written = write_file_atomic(cache, text + added); !written) {
            return forward_error(written);
        }
    }
    return result;
}

std::string session_intro(std::string_view id) {
    std::string online;
    std::size_t count = 0;
    if (auto perches = list_perches(kivery_dir())) {
        for (const PerchEntry& entry : *perches) {
            if (entry.id != id && is_perch_online(entry.path)) {
                online += (count++ == 0 ? "" : ", ") + entry.id;
            }
        }
    }
    std::string intro = "kiv: this session is perch \"" + std::string(id) +
                        "\"; messages it sends with kiv name it as their sender.\n";
    intro += count == 0 ? std::string("No other perch is online now") : "Online now: " + online;
    intro += ". To answer a message, send to its sender: the kiv MCP tool send, or in the shell "
             "kiv send ID \"TEXT\" (kiv list shows the perches).";
    return intro;
}

Result<bool> hand_back_to_session(const fs::path& perch_dir, std::string_view id) {
    const fs::path kivery = perch_dir.parent_path();
    const fs::path cache = kivery / k_session_cache_file;
    // No session was ever named here: nothing to take the lock for.
    if (!path_exists(cache)) {
        return false;
    }
    auto lock = os::FileLock::acquire(kivery / k_session_lock_file);
    if (!lock) {
        return forward_error(lock);
    }
    auto text = read_file(cache);
    if (!text) {
        return forward_error(text);
    }
    const SessionCache cached = read_mapping(*text);
    const auto owner = cached.owners.find(id);
    if (owner == cached.owners.end() ||
        !same_process_runs(owner->second.pid, owner->second.stamp)) {
        return false;
    }
    if (auto made = make_perch(perch_dir, id, owner->second.session_id, owner->second.pid); !made) {
        return forward_error(made);
    }
    return true;
}

Result<void> export_to_env_file(const fs::path& file, std::string_view id,
                                const SessionClues& clues) {
    const Owner self = session_of(clues, agent_pid_of(agent_process(clues)));
    std::string text;
    if (path_exists(file)) {
        auto read = read_file(file);
        if (!read) {
            return forward_error(read);
        }
        text = std::move(*read);
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
    }
    const std::string mark = std::string(id) + ":" + std::to_string(self.pid) + ":" +
                             (self.stamp ? std::to_string(*self.stamp) : std::string()) + ":" +
                             self.session_id;
    text += "export KIV=" + single_quoted(id) + "\nexport " + k_export_marker + "=" +
            single_quoted(mark) + "\nexport LIVE=0\n";
    return write_file(file, text);
}

Result<HookPerch> hook_perch(std::string_view event, bool session_start) {
    HookPerch perch;
    SessionClues clues = clues_from_environment();
    add_event_clues(clues, event);
    auto named = explicit_perch_id(clues);
    if (!named) {
        return forward_error(named);
    }
    if (*named) {
        perch.id = std::move(**named);
    } else {
        auto own = session_perch(clues, true);
        if (!own) {
            return forward_error(own);
        }
        perch.id = std::move(own->id);
    }
    if (session_start) {
        perch.intro = session_intro(perch.id);
        if (auto file = os::get_env("CLAUDE_ENV_FILE"); file && !file->empty()) {
            if (auto exported = export_to_env_file(os::path_from_utf8(*file), perch.id, clues);
                !exported) {
                return forward_error(exported);
            }
        }
    }
    return perch;
}

Result<std::string> server_perch(std::optional<std::string_view> named) {
    if (named) {
        return std::string(*named);
    }
    const SessionClues clues = server_clues();
    auto given = explicit_perch_id(clues);
    if (!given) {
        return forward_error(given);
    }
    if (*given) {
        return std::move(**given);
    }
    auto own = session_perch(clues, true);
    if (!own) {
        return forward_error(own);
    }
    // What the agent's session writes into info.json as its session id.
    if (clues.session_id) {
        if (auto set = os::set_env("KIV_SESSION", *clues.session_id); !set) {
            return forward_error(set);
        }
    }
    return std::move(own->id);
}

Result<std::string> calling_perch() {
    const SessionClues clues = clues_from_environment();
    auto given = explicit_perch_id(clues);
    if (!given) {
        return forward_error(given);
    }
    if (*given) {
        return std::move(**given);
    }
    auto own = session_perch(clues, false);
    if (!own) {
        return forward_error(own);
    }
    return std::move(own->id);
}

} // namespace kiv::agent
