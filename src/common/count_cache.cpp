#include "common/count_cache.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_heading = "kiv list counts 2";
constexpr std::string_view k_closing = "\nend\n";

// Pending at T: the rule of count_pending, rows held by a taker included. The second column is
// the last T at which every row pending now still is: the earliest end of a pending row's
// lifetime, nothing when none ends.
constexpr const char* k_count_and_horizon =
    "SELECT COUNT(*), CAST(MIN(CASE WHEN ttl_seconds <= 0 THEN NULL "
    "ELSE created_at + ttl_seconds END) AS INTEGER) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

using Counts = std::map<std::string, KeptCount, std::less<>>;

// The WAL index at the start of the -shm file: two copies of its header, which SQLite writes
// second copy first and reads first copy first, each of 48 bytes in the byte order of the
// machine: iVersion, unused, iChange, isInit, bigEndCksum, szPage, mxFrame, nPage,
// aFrameCksum[2], aSalt[2], aCksum[2].
constexpr std::size_t k_index_header_size = 48;
constexpr std::size_t k_index_checksummed = 40;
constexpr std::size_t k_index_is_init = 12;
constexpr std::size_t k_index_page_size = 14;
constexpr std::size_t k_index_last_frame = 16;
constexpr std::size_t k_index_salts = 32;
// The WAL: a 32-byte header, then frames, each a 24-byte header (page number, database size,
// the two salts of the WAL's current run, checksums) and a page.
constexpr std::size_t k_wal_header_size = 32;
constexpr std::size_t k_frame_header_size = 24;
constexpr std::size_t k_frame_salts_at = 8;
constexpr std::size_t k_salts_size = 8;

template <class T>
T native_at(std::string_view bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Whether `index` starts with a header that SQLite uses as it is, without rebuilding the index:
// both copies the same, marked initialised, and its checksum right (computed as SQLite does, in
// the machine's byte order).
bool whole_index_header(std::string_view index) {
    if (index.size() < 2 * k_index_header_size ||
        index.substr(0, k_index_header_size) !=
            index.substr(k_index_header_size, k_index_header_size) ||
        index[k_index_is_init] != 1) {
        return false;
    }
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    for (std::size_t at = 0; at < k_index_checksummed; at += 8) {
        first += native_at<std::uint32_t>(index, at) + second;
        second += native_at<std::uint32_t>(index, at + 4) + first;
    }
    return native_at<std::uint32_t>(index, k_index_checksummed) == first &&
           native_at<std::uint32_t>(index, k_index_checksummed + 4) == second;
}

// The index header, which records the commits readers see, and where the frames after them
// begin. Every commit that becomes visible changes the header: it adds frames, which moves the
// last frame and its checksum, or starts a new run of the WAL, which changes the salts.
struct VisibleCommits {
    std::string header;
    NextFrame next;
    bool operator==(const VisibleCommits&) const = default;
};

std::optional<VisibleCommits> visible_commits(std::string_view index) {
    if (!whole_index_header(index)) {
        return std::nullopt;
    }
    const std::string_view header = index.substr(0, k_index_header_size);
    const auto size_field = native_at<std::uint16_t>(header, k_index_page_size);
    const std::uint64_t page_size =
        (size_field & 0xfe00U) + (static_cast<std::uint64_t>(size_field & 1U) << 16);
    const std::uint64_t last_frame = native_at<std::uint32_t>(header, k_index_last_frame);
    return VisibleCommits{
        std::string(header),
        NextFrame{k_wal_header_size + last_frame * (k_frame_header_size + page_size),
                  std::string(header.substr(k_index_salts, k_salts_size))}};
}

// The commits that `db` sees in its WAL index now; nothing when they cannot be told.
std::optional<VisibleCommits> visible_commits(const sqlite::Connection& db) {
    const auto index = db.wal_index_start();
    return index ? visible_commits(*index) : std::nullopt;
}

// A look at a spool's files, and whether the WAL holds a frame of the run `next` names where
// `next` says the frames after a count's commits begin.
struct SpoolLook {
    SpoolFiles files;
    bool frame_waiting = false;
};

std::optional<SpoolLook> look_at_spool(const fs::path& perch_directory,
                                       const std::optional<NextFrame>& next) {
    const std::string database(k_spool_file);
    std::vector<os::Stretch> stretches{{0, k_wal_header_size}};
    if (next) {
        stretches.push_back({next->offset, k_frame_header_size});
    }
    // The WAL alone is read: SQLite locks none of its bytes, while closing a descriptor of the
    // database or of its -shm index would drop the locks this process's connections hold there.
    const auto wal = os::look_at_file(perch_directory / (database + "-wal"), stretches);
    if (!wal) {
        return std::nullopt;
    }
    const auto stamp = os::file_stamp(perch_directory / database);
    if (!stamp) {
        return std::nullopt;
    }
    SpoolLook look{{*stamp, wal->stamp, wal->bytes[0]}, false};
    if (next) {
        const std::string_view frame = wal->bytes[1];
        look.frame_waiting = frame.size() == k_frame_header_size &&
                             frame.substr(k_frame_salts_at, k_salts_size) == next->salts;
    }
    return look;
}

// Whether `kept` is the count at `now` of a spool that `look` (taken at `kept.next`) found.
bool holds(const KeptCount& kept, const SpoolLook& look, std::int64_t now) {
    return kept.files == look.files && !look.frame_waiting && kept.counted_at <= now &&
           (!kept.until || now <= *kept.until);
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

bool parse_bytes(std::string_view& line, std::string& bytes) {
    const auto space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    if (field.empty() || (field != "-" && field.size() % 2 != 0)) {
        return false;
    }
    bytes.clear();
    for (std::size_t at = 0; field != "-" && at < field.size(); at += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(field.data() + at, field.data() + at + 2, value, 16);
        if (ec != std::errc{} || end != field.data() + at + 2) {
            return false;
        }
        bytes += static_cast<char>(value);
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
        !parse_stamp(line, kept.files.database) || !parse_stamp(line, kept.files.wal) ||
        !parse_bytes(line, kept.files.wal_header) || !parse_field(line, kept.next.offset) ||
        !parse_bytes(line, kept.next.salts) || !line.empty()) {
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

void append_bytes(std::string& out, std::string_view bytes) {
    constexpr std::string_view k_digits = "0123456789abcdef";
    out += ' ';
    if (bytes.empty()) {
        out += '-';
    }
    for (const char c : bytes) {
        const auto value = static_cast<unsigned char>(c);
        out += k_digits[value >> 4U];
        out += k_digits[value & 0xfU];
    }
}

std::string cache_text(const Counts& cache) {
    std::string out(k_heading);
    out += '\n';
    for (const auto& [name, kept] : cache) {
        out += name + ' ' + std::to_string(kept.counted_at) + ' ' +
               (kept.until ? "1 " + std::to_string(*kept.until) : std::string("0 0")) + ' ' +
               std::to_string(kept.pending);
        append_stamp(out, kept.files.database);
        append_stamp(out, kept.files.wal);
        append_bytes(out, kept.files.wal_header);
        out += ' ' + std::to_string(kept.next.offset);
        append_bytes(out, kept.next.salts);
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

// Pending rows of the spool in `perch_directory` at `now` (0 when they cannot be counted), the
// last T the count holds for, and where the frames after the commits it saw begin, when the
// WAL index recorded the same commits before and after it.
struct Counted {
    bool ok = false;
    std::uint64_t pending = 0;
    std::optional<std::int64_t> until;
    std::optional<NextFrame> next;
};

Counted count_now(const fs::path& perch_directory, std::int64_t now) {
    auto db = open_spool_at(perch_directory);
    if (!db) {
        return {};
    }
    // Mapped by the opening, which has read the schema.
    const auto before = visible_commits(*db);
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
    Counted counted{true, *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0,
                    query->column_int(1), std::nullopt};
    // The count's snapshot was taken between the two: with no commit made visible meanwhile,
    // it saw what they record.
    if (before && visible_commits(*db) == before) {
        counted.next = before->next;
    }
    return counted;
}

// The count kept for what `counted` counted, when it may be kept: the spool's files are as they
// were at `before`, looked at before the count, and no frame of the WAL's run waits after the
// commits it saw.
std::optional<KeptCount> count_to_keep(const fs::path& perch_directory, const SpoolFiles& before,
                                       const Counted& counted, std::int64_t now) {
    if (!counted.ok || !counted.next) {
        return std::nullopt;
    }
    const auto after = look_at_spool(perch_directory, counted.next);
    if (!after || after->files != before || after->frame_waiting) {
        return std::nullopt;
    }
    return KeptCount{now, counted.until, counted.pending, before, *counted.next};
}

} // namespace

PendingCounter::PendingCounter(fs::path kivery)
    : m_file(std::move(kivery) / k_count_cache_file), m_cache(read_cache(m_file)), m_kept(m_cache) {
}

std::uint64_t PendingCounter::pending_in(const fs::path& perch_directory) {
    const auto name = cache_name(perch_directory);
    const std::int64_t now = now_unix_secs();
    if (!name) {
        return count_now(perch_directory, now).pending;
    }
    const auto cached = m_cache.find(*name);
    const auto before =
        look_at_spool(perch_directory,
                      cached != m_cache.end() ? std::optional(cached->second.next) : std::nullopt);
    if (!before) {
        return count_now(perch_directory, now).pending;
    }
    if (cached != m_cache.end() && holds(cached->second, *before, now)) {
        return cached->second.pending;
    }
    m_kept.erase(*name);
    const Counted counted = count_now(perch_directory, now);
    if (auto kept = count_to_keep(perch_directory, before->files, counted, now)) {
        m_kept[*name] = std::move(*kept);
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
    : m_file(kivery / k_count_cache_file), m_directory(std::move(perch_directory)) {
    auto name = cache_name(m_directory);
    if (!name) {
        return;
    }
    m_name = std::move(*name);
    const auto kept = read_one(m_file, m_name);
    const auto look = look_at_spool(m_directory, kept ? std::optional(kept->next) : std::nullopt);
    if (!look) {
        return;
    }
    m_before = look->files;
    m_known_empty = kept && kept->pending == 0 && holds(*kept, *look, now_unix_secs());
}

bool EmptySpoolCheck::known_empty() const {
    return m_known_empty;
}

void EmptySpoolCheck::found_nothing() {
    if (!m_before) {
        return;
    }
    const std::int64_t now = now_unix_secs();
    const Counted counted = count_now(m_directory, now);
    if (counted.pending != 0) {
        return;
    }
    const auto kept = count_to_keep(m_directory, *m_before, counted, now);
    if (!kept) {
        return;
    }
    Counts cache = read_cache(m_file);
    // Another reader may have kept the same meanwhile.
    if (const auto it = cache.find(m_name); it != cache.end() && it->second.pending == 0 &&
                                            it->second.files == kept->files &&
                                            it->second.next == kept->next) {
        return;
    }
    cache[m_name] = *kept;
    write_cache(m_file, cache);
}

} // namespace kiv
