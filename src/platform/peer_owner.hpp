#pragma once

#include "base/error.hpp"

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace kiv::os {

// Who holds the far end of a TCP connection, as the system's table of connections tells.
enum class PeerOwner : std::uint8_t {
    Ours,       // a socket (POSIX) or process (Windows) of this user
    Other,      // another user's
    Unreadable, // the table, or (Windows) the owning process or its token, could not be read
    NoRow,      // the table has no row for the far end
    NoneNamed,  // the table names no owner of either end of this connection (Wine: process 0
                // on both ends, or only ours shown); served only where TableNames::NoOwner
    Gone,       // the table names owners, but no process holds the far end any more: its
                // owner closed it (POSIX: no inode; Windows: process 0 where ours is named)
};

// Whether this system's table of connections names who holds each end of a loopback
// connection, found by looking up a connection the process makes to itself (once per process:
// common/peer_check).
enum class TableNames : std::uint8_t {
    Owners,  // it does: an end whose owner is not found is held by no one we know
    NoOwner, // it names no owner at all (Wine: process 0 on both ends), so none can be told
};

struct TableProbe {
    TableNames names = TableNames::Owners;
    // What the table showed of the process's own connection, e.g. "process 0 on both ends".
    std::string detail;
};

// Looks up both ends of a loopback connection this process makes to itself: the table names
// owners if this process is named on either end, and names none if both ends are there with
// no owner. A table that leaves out an end it names no owner of, or cannot be read, is an error.
// POSIX: the kernel writes the uid of every socket into its row, so the answer is Owners with
// no connection made.
Result<TableProbe> probe_peer_table();

struct PeerLookup {
    PeerOwner owner = PeerOwner::NoRow;
    // Who was found ("uid 65534", "process 1234 of user S-1-5-21-..."), or why the owner could
    // not be told; empty for NoRow.
    std::string detail;
};

// An endpoint with an IPv4-mapped IPv6 address in its IPv4 form, so that a connection
// compares equal whichever table or socket family shows it.
struct CanonicalEnd {
    asio::ip::address host;
    std::uint16_t port = 0;
    bool operator==(const CanonicalEnd&) const = default;
};

inline asio::ip::address canonical_host(const asio::ip::address& host) {
    if (host.is_v6() && host.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, host.to_v6());
    }
    return host;
}

inline CanonicalEnd canonical(const asio::ip::tcp::endpoint& endpoint) {
    return {canonical_host(endpoint.address()), endpoint.port()};
}

// Looks up the owner of the far end of the connection whose ends are, as seen from this side,
// `local` (ours) and `remote` (the peer's): the row whose local address is `remote` and whose
// remote address is `local`. IPv4-mapped IPv6 addresses match their IPv4 form. A snapshot: the
// far end's row names its owner for as long as that owner keeps its end open; once it has
// closed it, the answer is Gone (Wine: NoRow).
PeerLookup find_peer_owner(const asio::ip::tcp::endpoint& local,
                           const asio::ip::tcp::endpoint& remote);

#ifdef _WIN32
// Whether process `pid` runs as this user (its token's user against this process's), as the
// look-up judges the process that the table names as holding the far end.
PeerLookup judge_process_owner(std::uint32_t pid);
#endif

#ifndef _WIN32
// The same look-up read from the whole of the system's tables of connections, which
// find_peer_owner falls back to where the kernel cannot be asked about one socket.
PeerLookup find_peer_owner_in_tables(const asio::ip::tcp::endpoint& local,
                                     const asio::ip::tcp::endpoint& remote);
#endif

} // namespace kiv::os
