#include "common/peer_check.hpp"

#include <sstream>

namespace kiv {

bool admit_peer(os::PeerOwner owner, os::PeerTable table) {
    switch (owner) {
    case os::PeerOwner::Ours:
        return true;
    case os::PeerOwner::NoneNamed:
        return table == os::PeerTable::Windows;
    case os::PeerOwner::Other:
    case os::PeerOwner::Unreadable:
    case os::PeerOwner::NoRow:
    case os::PeerOwner::Gone:
        return false;
    }
    return false;
}

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint; // [::1]:5 for IPv6
    return text.str();
}

std::string describe(const os::PeerLookup& found, bool admitted) {
    switch (found.owner) {
    case os::PeerOwner::Ours:
        return "belongs to this user (" + found.detail + ")";
    case os::PeerOwner::Other:
        return "belongs to " + found.detail + ", not to this user";
    case os::PeerOwner::Unreadable:
        return "has an owner that cannot be read: " + found.detail;
    case os::PeerOwner::NoRow:
        return "is not in the system's table of connections";
    case os::PeerOwner::NoneNamed:
        return std::string("has no owner named (") + found.detail + "); " +
               (admitted ? "served, as this system cannot tell users apart" : "refused");
    case os::PeerOwner::Gone:
        return "is held by " + found.detail;
    }
    return "cannot be judged";
}

} // namespace

PeerVerdict check_peer(const asio::ip::tcp::endpoint& local,
                       const asio::ip::tcp::endpoint& remote) {
    const os::PeerLookup found = os::find_peer_owner(local, remote);
    const bool admit = admit_peer(found.owner, os::peer_table());
    return {admit, found.owner, "peer " + endpoint_text(remote) + " " + describe(found, admit)};
}

} // namespace kiv
