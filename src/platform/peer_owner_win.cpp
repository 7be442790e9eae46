#include "base/error.hpp"

#include "platform/peer_owner.hpp"
#include "platform/security_win.hpp"
#include "platform/tcp_table_win.hpp"

#include <array>
#include <asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

// iphlpapi.h and sddl.h need the types of windows.h (winsock2.h comes with asio first).
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

namespace kiv::os {

namespace {

using asio::ip::address;
using asio::ip::tcp;

// The table keeps a port in network order in the low half of a DWORD.
std::uint16_t table_port(DWORD port) {
    return ::ntohs(static_cast<u_short>(port));
}

CanonicalEnd v4_end(DWORD host, DWORD port) {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &host, bytes.size()); // already in network order
    return {asio::ip::address_v4(bytes), table_port(port)};
}

CanonicalEnd v6_end(const UCHAR (&host)[16], DWORD port) {
    std::array<unsigned char, 16> bytes{};
    std::memcpy(bytes.data(), host, bytes.size());
    return {canonical_host(asio::ip::address_v6(bytes)), table_port(port)};
}

std::string win32_text(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

struct CloseHandleDeleter {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, CloseHandleDeleter>;

// The rows the lookup needs from one table: the peer's end and our own.
struct Ends {
    std::optional<DWORD> peer_pid;
    std::optional<DWORD> our_pid;
};

// One family's table of connections with their owning processes.
Result<std::vector<std::uint64_t>> read_table(ULONG family) {
    return read_tcp_table(family, TCP_TABLE_OWNER_PID_CONNECTIONS);
}

template <class Table, class Local, class Remote>
Ends find_ends(const Table& table, const CanonicalEnd& here, const CanonicalEnd& there,
               Local local_of, Remote remote_of) {
    Ends ends;
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        const auto& row = table.table[i];
        const CanonicalEnd local = local_of(row);
        const CanonicalEnd remote = remote_of(row);
        if (local == there && remote == here) {
            ends.peer_pid = row.dwOwningPid;
        } else if (local == here && remote == there) {
            ends.our_pid = row.dwOwningPid;
        }
    }
    return ends;
}

Result<Ends> look_up(ULONG family, const CanonicalEnd& here, const CanonicalEnd& there) {
    auto buffer = read_table(family);
    if (!buffer) {
        return forward_error(buffer);
    }
    if (family == AF_INET) {
        return find_ends(
            *reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data()), here, there,
            [](const MIB_TCPROW_OWNER_PID& row) {
                return v4_end(row.dwLocalAddr, row.dwLocalPort);
            },
            [](const MIB_TCPROW_OWNER_PID& row) {
                return v4_end(row.dwRemoteAddr, row.dwRemotePort);
            });
    }
    return find_ends(
        *reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data()), here, there,
        [](const MIB_TCP6ROW_OWNER_PID& row) { return v6_end(row.ucLocalAddr, row.dwLocalPort); },
        [](const MIB_TCP6ROW_OWNER_PID& row) {
            return v6_end(row.ucRemoteAddr, row.dwRemotePort);
        });
}

// The user SID of a process's token, as bytes (a TOKEN_USER whose SID points into them).
Result<std::vector<std::uint64_t>> token_user(const SecurityCalls& calls, HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!calls.open_process_token(process, TOKEN_QUERY, &raw_token)) {
        return make_error("its token cannot be opened: " + win32_text(::GetLastError()));
    }
    const UniqueHandle token(raw_token);
    return token_information(calls, token.get(), TokenUser, "its");
}

PSID sid_of(const std::vector<std::uint64_t>& user) {
    return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

PeerLookup judge_process(DWORD pid) {
    const std::string who = "process " + std::to_string(pid);
    if (pid == ::GetCurrentProcessId()) {
        return {PeerOwner::Ours, who};
    }
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {PeerOwner::Unreadable, who + " cannot be opened: " + win32_text(::GetLastError())};
    }
    const auto& calls = security_calls();
    if (!calls) {
        return {PeerOwner::Unreadable, who + ": " + calls.error().message};
    }
    const auto theirs = token_user(*calls, process.get());
    if (!theirs) {
        return {PeerOwner::Unreadable, who + ": " + theirs.error().message};
    }
    const auto ours = token_user(*calls, ::GetCurrentProcess());
    if (!ours) {
        return {PeerOwner::Unreadable, "this process: " + ours.error().message};
    }
    const PSID their_sid = sid_of(*theirs);
    const auto owner =
        calls->equal_sid(their_sid, sid_of(*ours)) ? PeerOwner::Ours : PeerOwner::Other;
    return {owner, who + " of user " + sid_text(*calls, their_sid)};
}

// Both ends of the connection between `here` (ours) and `there`. An IPv4 end is in the IPv4
// table; an IPv6 socket that reached an IPv4 address may be listed in the IPv6 one, and our end
// may be in the other table than the peer's. Stops after a table once `enough` holds.
template <class Enough>
Result<Ends> find_connection(const CanonicalEnd& here, const CanonicalEnd& there, Enough enough) {
    Ends found;
    for (const ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
        auto ends = look_up(family, here, there);
        if (!ends) {
            return forward_error(ends);
        }
        found.peer_pid = found.peer_pid ? found.peer_pid : ends->peer_pid;
        found.our_pid = found.our_pid ? found.our_pid : ends->our_pid;
        if (enough(found)) {
            break;
        }
    }
    return found;
}

std::string pid_text(const std::optional<DWORD>& pid) {
    return pid ? "process " + std::to_string(*pid) : "no row";
}

// Accepts the connection a client of this process has completed. Its connect returned, so the
// connection is queued already; the bound only guards against a system that loses it.
Result<tcp::socket> accept_own(tcp::acceptor& acceptor) {
    std::error_code ec;
    acceptor.non_blocking(true, ec);
    if (ec) {
        return make_error("cannot make the probe's listener non-blocking: " + ec.message());
    }
    constexpr int k_tries = 5000; // 1 ms apart: 5 s at least
    for (int attempt = 0; attempt < k_tries; ++attempt) {
        tcp::socket socket = acceptor.accept(ec);
        if (!ec) {
            return socket;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            return make_error("the probe cannot accept its own connection: " + ec.message());
        }
        ::Sleep(1);
    }
    return make_error("the probe's own connection never came to its listener");
}

} // namespace

PeerLookup judge_process_owner(std::uint32_t pid) {
    return judge_process(static_cast<DWORD>(pid));
}

Result<TableProbe> probe_peer_table() {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    std::error_code ec;
    acceptor.open(loopback.protocol(), ec);
    if (!ec) {
        acceptor.bind(loopback, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return make_error("the probe cannot listen on 127.0.0.1: " + ec.message());
    }
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint(), ec);
    if (ec) {
        return make_error("the probe cannot connect to itself: " + ec.message());
    }
    auto accepted = accept_own(acceptor);
    if (!accepted) {
        return forward_error(accepted);
    }
    const tcp::endpoint local = accepted->local_endpoint(ec);
    const tcp::endpoint remote = ec ? tcp::endpoint() : accepted->remote_endpoint(ec);
    if (ec) {
        return make_error("the probe cannot read its connection's addresses: " + ec.message());
    }
    // Both ends are this process's and open: the table must show both.
    auto ends =
        find_connection(canonical(local), canonical(remote), [](const Ends&) { return false; });
    if (!ends) {
        return forward_error(ends);
    }
    const std::string detail = "this process's own loopback connection: listener's end " +
                               pid_text(ends->our_pid) + ", client's end " +
                               pid_text(ends->peer_pid);
    // Any owner named (it can only be this process) means the table names owners; "none" takes
    // both ends shown without one, and anything short of that is not evidence either way.
    if (ends->our_pid.value_or(0) != 0 || ends->peer_pid.value_or(0) != 0) {
        return TableProbe{TableNames::Owners, detail};
    }
    if (!ends->our_pid || !ends->peer_pid) {
        return make_error("the table of connections leaves out an end of " + detail);
    }
    return TableProbe{TableNames::NoOwner, detail};
}

PeerLookup find_peer_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const auto lookup = find_connection(canonical(local), canonical(remote), [](const Ends& ends) {
        return ends.peer_pid && (*ends.peer_pid != 0 || ends.our_pid);
    });
    if (!lookup) {
        return {PeerOwner::Unreadable, lookup.error().message};
    }
    const Ends& found = *lookup;
    // Whether this process may serve what follows is decided once, from probe_peer_table: a
    // connection that names no owner is served only where the table names none at all.
    if (!found.peer_pid) {
        // Our own end named: the table knows its owners, and a live peer would be in it. Our
        // end missing or unnamed too: nothing names anyone (Wine shows another process's
        // loopback connections without their far end).
        if (found.our_pid && *found.our_pid != 0) {
            return {PeerOwner::NoRow, {}};
        }
        return {PeerOwner::NoneNamed, "the table names no owner of this connection"};
    }
    if (*found.peer_pid != 0) {
        return judge_process(*found.peer_pid);
    }
    // Process 0 owns the ends that no process holds any more (a closed socket, TIME_WAIT).
    // Where our own end is named, the table names owners and the peer has let go of its end;
    // where ours is 0 too (Wine), the table names nobody.
    if (found.our_pid && *found.our_pid != 0) {
        return {PeerOwner::Gone, "no process (its owner has closed it)"};
    }
    return {PeerOwner::NoneNamed, "the table names no owning process"};
}

} // namespace kiv::os
