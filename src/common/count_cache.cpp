#include "common/count_cache.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_heading = "kiv list counts 1";
constexpr std::string_view k_closing = "\nend\n";

// A stamp read this close to its own times may not show a write made within the same tick of
// the file system's clock (some keep whole seconds, or two), so its count is not kept.
constexpr std::chrono::seconds k_settled{2};

// Pending at T: the rule of count_pending, rows held by a taker included. The second column is
// the last T at which every row pending now still is: the earliest end of a pending row's
// lifetime, nothing when none ends.
constexpr const char* k_count_and_horizon =
    "SELECT COUNT(*), CAST(MIN(CASE WHEN ttl_seconds <= 0 THEN NULL "
    "ELSE created_at + ttl_seconds END) AS INTEGER) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

using Counts = std::map<std::string, KeptCount, std::less<>>;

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

bool settled(const SpoolStamps& stamps, std::int64_t read_at_ns) {
    return settled(stamps.database, read_at_ns) && settled(stamps.wal, read_at_ns);
}

// Whether `kept` is the count at `now` of a spool that carries `stamps`.
bool holds(const KeptCount& kept, const SpoolStamps& stamps, std::int64_t now) {
    return kept.stamps == stamps && kept.counted_at <= now && (!kept.until || now <= *kept.until);
}

// Names kept in the cache: no spaces or control characters, so that a line splits plainly.
bool cacheable_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
    });
}

// The cache's name for the perch directory, or nothing for one it does not keep: a name that is
// not valid Unicode shows lossily and may share its text with another.
std::optional<std::string> cache_name(const fs::path& perch_directory) {
    std::string name = os::path_to_utf8(perch_directory.filename());
    if (!cacheable_name(name) || os::path_from_utf8(name) != perch_directory.filename()) {
        return std::nullopt;
    }
    return name;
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

// The fields of one line after its name.
std::optional<KeptCount> parse_count(std::string_view line) {
    KeptCount kept;
    std::int64_t until = 0;
    int has_until = 0;
    if (!parse_field(line, kept.counted_at) || !parse_field(line, has_until) ||
        !parse_field(line, until) || !parse_field(line, kept.pending) ||
        !parse_stamp(line, kept.stamps.database) || !parse_stamp(line, kept.stamps.wal) ||
        !line.empty()) {
        return std::nullopt;
    }
    if (has_until != 0) {
        kept.until = until;
    }
    return kept;
}

// The lines of the file, or nothing when it is not whole (no closing line).
std::optional<std::string> cache_file_text(const fs::path& file) {
    auto text = read_file(file);
    if (!text || !text->starts_with(std::string(k_heading) + "\n") || !text->ends_with(k_closing)) {
        return std::nullopt;
    }
    return std::move(*text);
}

// The cache as written by cache_text; a file that is not whole counts as empty, and a line
// that does not read is left out.
Counts read_cache(const fs::path& file) {
    Counts cache;
    const auto text = cache_file_text(file);
    if (!text) {
        return cache;
    }
    std::string_view rest(*text);
    rest.remove_prefix(k_heading.size() + 1);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        if (auto kept = parse_count(line.substr(space + 1))) {
            cache.emplace(std::string(line.substr(0, space)), *kept);
        }
    }
    return cache;
}

// The one count kept for `name`, read without parsing the others.
std::optional<KeptCount> read_one(const fs::path& file, std::string_view name) {
    const auto text = cache_file_text(file);
    if (!text) {
        return std::nullopt;
    }
    const std::string key = "\n" + std::string(name) + " ";
    const auto at = text->find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto start = at + key.size();
    const auto end = text->find('\n', start);
    return parse_count(std::string_view(*text).substr(start, end - start));
}

void append_stamp(std::string& out, const os::FileStamp& stamp) {
    for (const auto value :
         {std::uint64_t{stamp.exists}, stamp.device, stamp.file_id, stamp.size}) {
        out += ' ' + std::to_string(value);
    }
    out += ' ' + std::to_string(stamp.write_ns);
}

std::string cache_text(const Counts& cache) {
    std::string out(k_heading);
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

// A cache that cannot be written costs the next reader its counts, nothing more: what the
// reader answers is whole without it.
void write_cache(const fs::path& file, const Counts& cache) {
    (void)write_file_atomic(file, cache_text(cache));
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

} // namespace

PendingCounter::PendingCounter(fs::path kivery)
    : m_file(std::move(kivery) / k_count_cache_file), m_cache(read_cache(m_file)), m_kept(m_cache) {
}

std::uint64_t PendingCounter::pending_in(const fs::path& perch_directory) {
    const auto name = cache_name(perch_directory);
    const std::int64_t now = now_unix_secs();
    const std::int64_t read_at_ns = wall_clock_ns();
    if (!name) {
        return count_now(perch_directory, now).pending;
    }
    const std::optional<SpoolStamps> before = spool_stamps(perch_directory);
    if (!before) {
        return count_now(perch_directory, now).pending;
    }
    if (const auto it = m_cache.find(*name);
        it != m_cache.end() && holds(it->second, *before, now)) {
        return it->second.pending;
    }
    m_kept.erase(*name);
    const Counted counted = count_now(perch_directory, now);
    // Kept only when no write can have slipped between the stamps and the count.
    if (counted.ok && settled(*before, read_at_ns)) {
        if (const auto after = spool_stamps(perch_directory); after && *after == *before) {
            m_kept[*name] = KeptCount{now, counted.until, counted.pending, *before};
        }
    }
    return counted.pending;
}

void PendingCounter::save(const std::vector<fs::path>& present) {
    std::vector<std::string> names;
    names.reserve(present.size());
    for (const fs::path& directory : present) {
        names.push_back(os::path_to_utf8(directory.filename()));
    }
    std::ranges::sort(names);
    std::erase_if(m_kept, [&names](const auto& item) {
        return !std::ranges::binary_search(names, item.first);
    });
    if (m_kept != m_cache) {
        write_cache(m_file, m_kept);
    }
}

EmptySpoolCheck::EmptySpoolCheck(const fs::path& kivery, fs::path perch_directory)
    : m_file(kivery / k_count_cache_file), m_directory(std::move(perch_directory)),
      m_now(now_unix_secs()), m_read_at_ns(wall_clock_ns()) {
    if (auto name = cache_name(m_directory)) {
        m_name = std::move(*name);
        m_before = spool_stamps(m_directory);
    }
}

bool EmptySpoolCheck::known_empty() const {
    if (!m_before) {
        return false;
    }
    const auto kept = read_one(m_file, m_name);
    return kept && kept->pending == 0 && holds(*kept, *m_before, m_now);
}

void EmptySpoolCheck::found_nothing() {
    if (!m_before || !settled(*m_before, m_read_at_ns)) {
        return;
    }
    const std::int64_t now = now_unix_secs();
    const Counted counted = count_now(m_directory, now);
    if (!counted.ok || counted.pending != 0) {
        return;
    }
    const auto after = spool_stamps(m_directory);
    if (!after || *after != *m_before) {
        return;
    }
    Counts cache = read_cache(m_file);
    if (const auto it = cache.find(m_name);
        it != cache.end() && it->second.pending == 0 && holds(it->second, *m_before, now)) {
        return;
    }
    cache[m_name] = KeptCount{now, counted.until, 0, *m_before};
    write_cache(m_file, cache);
}

} // namespace kiv
