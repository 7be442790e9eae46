#include "common/peer_check.hpp"

#include <atomic>
#include <sstream>
#include <utility>

namespace kiv {

bool admit_peer(os::PeerOwner owner, os::TableNames names) {
    switch (owner) {
    case os::PeerOwner::Ours:
        return true;
    case os::PeerOwner::NoneNamed:
        return names == os::TableNames::NoOwner;
    case os::PeerOwner::Other:
    case os::PeerOwner::Unreadable:
    case os::PeerOwner::NoRow:
    case os::PeerOwner::Gone:
        return false;
    }
    return false;
}

std::string table_note(const Result<os::TableProbe>& probe) {
    if (!probe) {
        return "cannot tell whether this system's table of connections names their owners (" +
               probe.error().message + "); a connection whose owner is not named is refused";
    }
    if (probe->names == os::TableNames::NoOwner) {
        return "this system's table of connections names no owner (" + probe->detail +
               "); every local connection is served, as no user can be told from another";
    }
    return {};
}

namespace {

struct Finding {
    os::TableNames names = os::TableNames::Owners;
    std::string note;
};

const Finding& finding() {
    static const Finding found = [] {
        const auto probe = os::probe_peer_table();
        return Finding{probe ? probe->names : os::TableNames::Owners, table_note(probe)};
    }();
    return found;
}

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
               (admitted ? "served, as this system cannot tell users apart"
                         : "refused, as this system's table names the owners of connections");
    case os::PeerOwner::Gone:
        return "is held by " + found.detail;
    }
    return "cannot be judged";
}

} // namespace

os::TableNames table_names_owners(const std::function<void(std::string_view)>& note) {
    static std::atomic<bool> noted{false};
    const Finding& found = finding();
    if (note && !found.note.empty() && !noted.exchange(true)) {
        note(found.note);
    }
    return found.names;
}

PeerVerdict check_peer(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote,
                       os::TableNames names) {
    const os::PeerLookup found = os::find_peer_owner(local, remote);
    const bool admit = admit_peer(found.owner, names);
    return {admit, found.owner, "peer " + endpoint_text(remote) + " " + describe(found, admit)};
}

PeerVerdict check_peer(const asio::ip::tcp::endpoint& local,
                       const asio::ip::tcp::endpoint& remote) {
    return check_peer(local, remote, table_names_owners());
}

std::optional<std::string> same_user_only(const asio::ip::tcp::endpoint& local,
                                          const asio::ip::tcp::endpoint& remote) {
    auto verdict = check_peer(local, remote);
    return verdict.admit ? std::nullopt : std::optional<std::string>(std::move(verdict.why));
}

} // namespace kiv
