#include "kiv/list.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/file_stamp.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

namespace {

namespace fs = std::filesystem;

// The kivery's perches in code point order of their ids; a listing that cannot start gives
// none.
std::vector<PerchEntry> perch_entries(const fs::path& kivery) {
    std::vector<PerchEntry> entries = list_perches(kivery).value_or(std::vector<PerchEntry>{});
    // Bytes of valid UTF-8 compare in code point order (std::string compares them unsigned).
    // Two names that are not valid Unicode may share one lossy id; their native names, which
    // are unique, then keep the order deterministic.
    std::ranges::sort(entries, [](const PerchEntry& a, const PerchEntry& b) {
        if (a.id != b.id) {
            return a.id < b.id;
        }
        return a.path.filename().native() < b.path.filename().native();
    });
    return entries;
}

// Whether the recorded state lets the perch into the listing at all.
bool passes_filters(const std::optional<InfoJson>& info, bool live_only, bool include_zindle) {
    if (info) {
        switch (info->state) {
        case PerchState::Spine:
        case PerchState::Touch:
        case PerchState::Working:
            return false;
        case PerchState::Zindle:
            if (!include_zindle) {
                return false;
            }
            break;
        case PerchState::Listener:
        case PerchState::Live:
            break;
        }
    }
    return !live_only || (info && info->state == PerchState::Live);
}

// Counts kept between lists, so that a spool whose files have not changed since it was
// counted is not opened again: opening a spool is most of what listing a perch costs. A count
// is used only while the spool's database and WAL carry the same stamps as when it was taken
// and the clock is still within the span in which no pending row can expire; any write, by
// this program or another, changes a stamp. The file is rewritten whole when a count changes;
// losing it, or finding it unreadable, only costs a recount.
constexpr const char* k_count_cache_file = ".list-counts";
constexpr std::string_view k_count_cache_heading = "kiv list counts 1";

// A stamp read this close to its own times may not show a write made within the same tick of
// the file system's clock (some keep whole seconds, or two), so its count is not kept.
constexpr std::chrono::seconds k_settled{2};

// Pending at T: the rule of count_pending. The second column is the last T at which every row
// pending now still is: the earliest end of a pending row's lifetime, nothing when none ends.
constexpr const char* k_count_and_horizon =
    "SELECT COUNT(*), CAST(MIN(CASE WHEN ttl_seconds <= 0 THEN NULL "
    "ELSE created_at + ttl_seconds END) AS INTEGER) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

struct SpoolStamps {
    os::FileStamp database;
    os::FileStamp wal;
    bool operator==(const SpoolStamps&) const = default;
};

struct KeptCount {
    std::int64_t counted_at = 0;       // the T it was counted at
    std::optional<std::int64_t> until; // the last T it holds for; nothing: for ever
    std::uint64_t pending = 0;
    SpoolStamps stamps;
    bool operator==(const KeptCount&) const = default;
};

using CountCache = std::map<std::string, KeptCount, std::less<>>;

std::optional<SpoolStamps> spool_stamps(const fs::path& perch_directory) {
    const auto database = os::file_stamp(perch_directory / k_spool_file);
    const auto wal = os::file_stamp(perch_directory / (std::string(k_spool_file) + "-wal"));
    if (!database || !wal) {
        return std::nullopt;
    }
    return SpoolStamps{*database, *wal};
}

bool settled(const os::FileStamp& stamp, std::int64_t read_at_ns) {
    const std::int64_t margin = std::chrono::nanoseconds(k_settled).count();
    return !stamp.exists || stamp.write_ns < read_at_ns - margin;
}

// Names kept in the cache: no spaces or control characters, so that a line splits plainly.
bool cacheable_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
    });
}

template <class T>
bool parse_field(std::string_view& line, T& value) {
    const auto space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size() || field.empty()) {
        return false;
    }
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    return true;
}

bool parse_stamp(std::string_view& line, os::FileStamp& stamp) {
    int exists = 0;
    if (!parse_field(line, exists) || !parse_field(line, stamp.device) ||
        !parse_field(line, stamp.file_id) || !parse_field(line, stamp.size) ||
        !parse_field(line, stamp.write_ns)) {
        return false;
    }
    stamp.exists = exists != 0;
    return true;
}

// The cache as written by write_cache; a file that is not whole (no closing line) counts as
// empty, and a line that does not read is left out.
CountCache read_cache(const fs::path& file) {
    CountCache cache;
    const auto text = read_file(file);
    if (!text || !text->starts_with(std::string(k_count_cache_heading) + "\n") ||
        !text->ends_with("\nend\n")) {
        return cache;
    }
    std::string_view rest(*text);
    rest.remove_prefix(k_count_cache_heading.size() + 1);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        const std::string name(line.substr(0, space));
        line.remove_prefix(space + 1);
        KeptCount kept;
        std::int64_t until = 0;
        int has_until = 0;
        if (parse_field(line, kept.counted_at) && parse_field(line, has_until) &&
            parse_field(line, until) && parse_field(line, kept.pending) &&
            parse_stamp(line, kept.stamps.database) && parse_stamp(line, kept.stamps.wal) &&
            line.empty()) {
            if (has_until != 0) {
                kept.until = until;
            }
            cache.emplace(name, kept);
        }
    }
    return cache;
}

void append_stamp(std::string& out, const os::FileStamp& stamp) {
    for (const auto value :
         {std::uint64_t{stamp.exists}, stamp.device, stamp.file_id, stamp.size}) {
        out += ' ' + std::to_string(value);
    }
    out += ' ' + std::to_string(stamp.write_ns);
}

std::string cache_text(const CountCache& cache) {
    std::string out(k_count_cache_heading);
    out += '\n';
    for (const auto& [name, kept] : cache) {
        out += name + ' ' + std::to_string(kept.counted_at) + ' ' +
               (kept.until ? "1 " + std::to_string(*kept.until) : std::string("0 0")) + ' ' +
               std::to_string(kept.pending);
        append_stamp(out, kept.stamps.database);
        append_stamp(out, kept.stamps.wal);
        out += '\n';
    }
    out += "end\n";
    return out;
}

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pending rows of the spool in `perch_directory` at `now` (0 when they cannot be counted) and
// the last T the count holds for.
struct Counted {
    bool ok = false;
    std::uint64_t pending = 0;
    std::optional<std::int64_t> until;
};

Counted count_now(const fs::path& perch_directory, std::int64_t now) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return {};
    }
    auto query = db->prepare(k_count_and_horizon);
    if (!query || !query->bind(1, now)) {
        return {};
    }
    const auto row = query->step();
    if (!row || !*row) {
        return {};
    }
    const auto pending = query->column_int(0);
    if (!pending) {
        return {};
    }
    return {true, *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0, query->column_int(1)};
}

// Pending messages of the perch directory that was found (never one reached through the lossy
// id, which would create a second directory under that name), from the cache when its count
// still holds, else counted and, when the spool held still meanwhile, kept.
class PendingCounter {
public:
    explicit PendingCounter(fs::path kivery)
        : m_file(kivery / k_count_cache_file), m_cache(read_cache(m_file)), m_kept(m_cache) {}

    std::uint64_t pending_in(const fs::path& perch_directory) {
        const std::string name = os::path_to_utf8(perch_directory.filename());
        const std::int64_t now = now_unix_secs();
        const std::int64_t read_at_ns = wall_clock_ns();
        // A name that is not valid Unicode shows lossily and may share its text with another.
        if (!cacheable_name(name) || os::path_from_utf8(name) != perch_directory.filename()) {
            return count_now(perch_directory, now).pending;
        }
        const std::optional<SpoolStamps> before = spool_stamps(perch_directory);
        if (!before) {
            return count_now(perch_directory, now).pending;
        }
        if (const auto it = m_cache.find(name); it != m_cache.end()) {
            const KeptCount& kept = it->second;
            if (kept.stamps == *before && kept.counted_at <= now &&
                (!kept.until || now <= *kept.until)) {
                return kept.pending;
            }
        }
        m_kept.erase(name);
        const Counted counted = count_now(perch_directory, now);
        // Kept only when no write can have slipped between the stamps and the count.
        if (counted.ok && settled(before->database, read_at_ns) &&
            settled(before->wal, read_at_ns)) {
            if (const auto after = spool_stamps(perch_directory); after && *after == *before) {
                m_kept[name] = KeptCount{now, counted.until, counted.pending, *before};
            }
        }
        return counted.pending;
    }

    // Writes the counts back when they changed. Counts of perches that are gone are dropped.
    void save(const std::vector<PerchEntry>& entries) {
        std::vector<std::string> names;
        names.reserve(entries.size());
        for (const PerchEntry& entry : entries) {
            names.push_back(os::path_to_utf8(entry.path.filename()));
        }
        std::ranges::sort(names);
        std::erase_if(m_kept, [&names](const auto& item) {
            return !std::ranges::binary_search(names, item.first);
        });
        if (m_kept == m_cache) {
            return;
        }
        // A cache that cannot be written costs the next list its counts, nothing more; the
        // listing is the result, and it is complete.
        (void)write_file_atomic(m_file, cache_text(m_kept));
    }

private:
    fs::path m_file;
    CountCache m_cache;
    CountCache m_kept;
};

} // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_zindle) {
    ListOutcome outcome;
    const fs::path kivery = kivery_dir();
    auto entries = perch_entries(kivery);
    PendingCounter counter(kivery);
    const auto pending_in = [&counter](const fs::path& dir) { return counter.pending_in(dir); };
    for (auto& entry : entries) {
        const auto info = read_info(entry.path);
        if (!passes_filters(info, live_only, include_zindle)) {
            continue;
        }
        const bool is_live = info && info->state == PerchState::Live;

        if (is_perch_online(entry.path, info)) {
            std::string state = info ? to_string(info->state) : "unknown";
            const auto pending = pending_in(entry.path);
            outcome.online.push_back(
                PerchInfo{std::move(entry.id), pending, std::move(state), true, is_live});
        } else if (info && !online_only) {
            const auto pending = pending_in(entry.path);
            outcome.offline.push_back(
                PerchInfo{std::move(entry.id), pending, to_string(info->state), false, is_live});
        }
    }
    counter.save(entries);
    return outcome;
}

} // namespace kiv
