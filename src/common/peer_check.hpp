#pragma once

#include "platform/peer_owner.hpp"

#include <asio/ip/tcp.hpp>
#include <string>

namespace kiv {

// Whether a connection is served, given who the system's table says holds its far end and
// which platform's table said it. Only the user's own processes are served, and whatever
// cannot be told is refused, with one exception: a Windows table that names no owner at all
// (Wine) cannot tell anyone apart, so there the connection is served rather than refusing
// every sender.
bool admit_peer(os::PeerOwner owner, os::PeerTable table);

struct PeerVerdict {
    bool admit = false;
    os::PeerOwner owner = os::PeerOwner::NoRow;
    // One line on who the peer is and why it is served or refused, e.g. "peer 127.0.0.1:54321
    // belongs to uid 65534, not to this user"; what a listener prints when it refuses.
    std::string why;
};

// Judges a freshly accepted connection, given its ends as the accepted socket shows them
// (`local`: the listener's address; `remote`: the sender's). Call it before reading any byte,
// while the connection is open: the sender's row lasts as long as its end does.
PeerVerdict check_peer(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

} // namespace kiv
