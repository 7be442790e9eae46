#pragma once

#include "platform/file_stamp.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Pending counts kept between runs in one file of the kivery, so that a spool that has not
// changed since it was counted is not opened again: opening a spool is most of what looking at a
// perch costs. A count is used only while the clock is within the span in which no pending row
// can expire and while the spool's WAL shows no commit after those the count saw. Readers see a
// commit once SQLite has made it visible in the WAL index (-shm), after its frames are written
// and synced; a count is taken with the index's record of the commits its reader saw, which
// tells where in the WAL the frames of any later commit begin (there, or in a new run of the WAL,
// which rewrites the WAL's header). Readers look at that frame, the WAL's header and the stamps of
// the database and the WAL, read from the WAL file without opening the spool. A count is kept
// only when its reader saw the commits that the index recorded both before and after it, the WAL
// held still meanwhile, and no frame of the WAL's current run waits after those commits: such a
// frame is a commit not yet visible (its sync may take any time) or one whose writer died before
// making it visible, which the next recovery of the index makes visible. The file is rewritten
// whole when a count changes; losing it, or finding it unreadable, only costs a recount.
inline constexpr const char* k_count_cache_file = ".list-counts";

// What readers look at in a spool's files, without opening the spool.
struct SpoolFiles {
    os::FileStamp database;
    os::FileStamp wal;
    // The WAL's header, which names its current run (salts, checkpoint sequence); shorter or
    // empty when the WAL is.
    std::string wal_header;
    bool operator==(const SpoolFiles&) const = default;
};

// The frames that begin after the commits a count saw: where in the WAL the next commit's
// frames begin, and the salts that frames of the WAL's run then carry.
struct NextFrame {
    std::uint64_t offset = 0;
    std::string salts;
    bool operator==(const NextFrame&) const = default;
};

struct KeptCount {
    std::int64_t counted_at = 0;       // the T it was counted at
    std::optional<std::int64_t> until; // the last T it holds for; nothing: for ever
    std::uint64_t pending = 0;
    SpoolFiles files;
    NextFrame next;
    bool operator==(const KeptCount&) const = default;
};

// Every count of the kivery's perches, for a reader that looks at them all: each perch is
// counted from the cache when its count still holds, else counted afresh and, when the spool
// held still meanwhile, kept.
class PendingCounter {
public:
    explicit PendingCounter(std::filesystem::path kivery);

    // Pending messages of the perch directory that was found (never one reached through the
    // lossy id, which would create a second directory under that name); 0 when they cannot be
    // counted.
    std::uint64_t pending_in(const std::filesystem::path& perch_directory);

    // Writes the counts back when they changed. Counts of perches not in `present` (directory
    // names as listed) are dropped.
    void save(const std::vector<std::filesystem::path>& present);

private:
    using Counts = std::map<std::string, KeptCount, std::less<>>;
    std::filesystem::path m_file;
    Counts m_cache;
    Counts m_kept;
};

// The cache as seen by a reader of one perch's spool, which would hand out what waits: before
// it opens the spool it asks whether the spool is known to hold nothing, and after an opening
// that found nothing it has that kept. The spool's files are looked at when this is made, so it
// is made before the reader opens the spool.
class EmptySpoolCheck {
public:
    EmptySpoolCheck(const std::filesystem::path& kivery, std::filesystem::path perch_directory);

    // True when a kept count of 0 still holds: no row waits, and none is held by a taker.
    bool known_empty() const;

    // For a reader that opened the spool and found nothing to take: counts the pending rows,
    // held ones included, and keeps a count of 0 when the spool held still since this was made.
    void found_nothing();

private:
    std::filesystem::path m_file;
    std::filesystem::path m_directory;
    std::string m_name;
    // The spool's files when this was made.
    std::optional<SpoolFiles> m_before;
    bool m_known_empty = false;
};

} // namespace kiv
