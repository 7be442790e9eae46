#pragma once

#include "platform/peer_owner.hpp"

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace kiv::os {

// Who holds the sockets listening where a sender is about to connect, as the system's table of
// listening sockets tells.
enum class ListenerHolder : std::uint8_t {
    Registered, // POSIX: each is a socket of this user; Windows: each is the registered process's
    Other,      // one belongs to another user (POSIX) or another process (Windows)
    NoneNamed,  // the table names no owner of them (Wine: process 0)
    NoListener, // no socket listens there
    Unreadable, // the table cannot be read
};

struct ListenerLookup {
    ListenerHolder holder = ListenerHolder::NoListener;
    // Who was found ("uid 65534", "process 1234"), or why the table could not be read.
    std::string detail;
};

// True when a socket listening on `listening` takes the connections made to `target`: the same
// port, and the same address or a wildcard one (an IPv6 wildcard may take IPv4 connections too).
inline bool takes_connections_to(const CanonicalEnd& listening, const CanonicalEnd& target) {
    if (listening.port != target.port) {
        return false;
    }
    if (listening.host == target.host) {
        return true;
    }
    return listening.host.is_unspecified() && (listening.host.is_v6() || target.host.is_v4());
}

// Looks up every socket that listens where a connection to `target` would go, and judges who
// holds them: on POSIX against this user, on Windows against `registered_pid`, the process the
// agent registry names. A snapshot: a socket may be opened or closed right after.
ListenerLookup find_listener_holder(const asio::ip::tcp::endpoint& target,
                                    std::uint32_t registered_pid);

} // namespace kiv::os
