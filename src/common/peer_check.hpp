#pragma once

#include "base/error.hpp"

#include "platform/peer_owner.hpp"

#include <asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Whether a connection is served, given who the system's table says holds its far end and
// whether that table names owners at all. Only the user's own processes are served, and
// whatever cannot be told is refused, with one exception: where the table names no owner of
// any connection (Wine), no one can be told apart, so a connection whose ends name no owner is
// served rather than refusing every sender.
bool admit_peer(os::PeerOwner owner, os::TableNames names);

// The line for standard error that a probe's finding calls for: the allowance where the table
// names no owner, or a probe that failed (then owners are required); empty where the table
// names owners.
std::string table_note(const Result<os::TableProbe>& probe);

// Whether this process's table names owners, probed on the first call and the same for every
// later one; a failed probe counts as Owners. The first caller that passes `note` gets the
// finding's line (if there is one): once per process. A listener calls this as it starts.
os::TableNames table_names_owners(const std::function<void(std::string_view)>& note = {});

struct PeerVerdict {
    bool admit = false;
    os::PeerOwner owner = os::PeerOwner::NoRow;
    // One line on who the peer is and why it is served or refused, e.g. "peer 127.0.0.1:54321
    // belongs to uid 65534, not to this user"; what a listener prints when it refuses.
    std::string why;
};

// Judges a freshly accepted connection, given its ends as the accepted socket shows them
// (`local`: the listener's address; `remote`: the sender's), under `names`. Call it before
// reading any byte, while the connection is open: the sender's row lasts as long as its end
// does.
PeerVerdict check_peer(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote,
                       os::TableNames names);
// The same, under this process's finding (table_names_owners).
PeerVerdict check_peer(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

// The default admission of an agent's listener: only connections of this user's own processes.
// Nothing when the peer is served; otherwise why it is refused.
std::optional<std::string> same_user_only(const asio::ip::tcp::endpoint& local,
                                          const asio::ip::tcp::endpoint& remote);

} // namespace kiv
