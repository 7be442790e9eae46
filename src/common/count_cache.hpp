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

// Pending counts kept between runs in one file of the kivery, so that a spool whose files have
// not changed since it was counted is not opened again: opening a spool is most of what looking
// at a perch costs. A count is used only while the spool's database and WAL carry the same
// stamps as when it was taken and the clock is still within the span in which no pending row
// can expire; any write, by this program or another, changes a stamp. A count is kept only when
// the stamps had settled before it was taken and were the same after. The file is rewritten
// whole when a count changes; losing it, or finding it unreadable, only costs a recount.
inline constexpr const char* k_count_cache_file = ".list-counts";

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
// that found nothing it has that kept. The stamps are read when this is made, so it is made
// before the reader opens the spool.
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
    std::optional<SpoolStamps> m_before;
    std::int64_t m_now = 0;
    std::int64_t m_read_at_ns = 0;
};

} // namespace kiv
