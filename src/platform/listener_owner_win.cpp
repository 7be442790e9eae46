#include "platform/listener_owner.hpp"
#include "platform/tcp_table_win.hpp"

#include <array>
#include <cstring>
#include <system_error>
#include <vector>

// iphlpapi.h needs the types of windows.h (winsock2.h comes with asio first).
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace kiv::os {

namespace {

std::uint16_t table_port(DWORD port) {
    return ::ntohs(static_cast<u_short>(port));
}

// One family's table of listening sockets with their owning processes.
Result<std::vector<std::uint64_t>> listener_table(ULONG family) {
    return read_tcp_table(family, TCP_TABLE_OWNER_PID_LISTENER);
}

struct Listening {
    CanonicalEnd end;
    DWORD pid = 0;
};

Result<std::vector<Listening>> listening(ULONG family) {
    auto buffer = listener_table(family);
    if (!buffer) {
        return forward_error(buffer);
    }
    std::vector<Listening> rows;
    if (buffer->empty()) {
        return rows;
    }
    if (family == AF_INET) {
        const auto& table = *reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table.dwNumEntries; ++i) {
            const auto& row = table.table[i];
            std::array<unsigned char, 4> bytes{};
            std::memcpy(bytes.data(), &row.dwLocalAddr, bytes.size()); // network order
            rows.push_back(
                {{asio::ip::address_v4(bytes), table_port(row.dwLocalPort)}, row.dwOwningPid});
        }
        return rows;
    }
    const auto& table = *reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        const auto& row = table.table[i];
        std::array<unsigned char, 16> bytes{};
        std::memcpy(bytes.data(), row.ucLocalAddr, bytes.size());
        rows.push_back({{canonical_host(asio::ip::address_v6(bytes)), table_port(row.dwLocalPort)},
                        row.dwOwningPid});
    }
    return rows;
}

} // namespace

ListenerLookup find_listener_holder(const asio::ip::tcp::endpoint& target,
                                    std::uint32_t registered_pid) {
    const CanonicalEnd wanted = canonical(target);
    bool named = false;
    bool unnamed = false;
    for (const ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
        const auto rows = listening(family);
        if (!rows) {
            return {ListenerHolder::Unreadable, rows.error().message};
        }
        for (const Listening& row : *rows) {
            if (!takes_connections_to(row.end, wanted)) {
                continue;
            }
            // The table names the owning process: only the registered agent's own socket
            // takes its messages. Process 0 is no one (Wine names no owner).
            if (row.pid == 0) {
                unnamed = true;
            } else if (row.pid != registered_pid) {
                return {ListenerHolder::Other, "process " + std::to_string(row.pid)};
            } else {
                named = true;
            }
        }
    }
    if (named) {
        return {ListenerHolder::Registered, "process " + std::to_string(registered_pid)};
    }
    if (unnamed) {
        return {ListenerHolder::NoneNamed, "the table names no owning process"};
    }
    return {ListenerHolder::NoListener, {}};
}

} // namespace kiv::os
