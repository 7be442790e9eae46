#include "platform/peer_owner.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace kiv::os {

namespace {

using asio::ip::address;
using asio::ip::tcp;

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit word of the
// address as the number its bytes make in this machine's order (so 127.0.0.1 reads 0100007F
// on a little-endian machine); copying each number's bytes back gives the address bytes.
std::optional<CanonicalEnd> parse_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view hex = text.substr(0, colon);
    const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port || (hex.size() != 8 && hex.size() != 32)) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) {
            return std::nullopt;
        }
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    if (hex.size() == 8) {
        return CanonicalEnd{asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}), *port};
    }
    return CanonicalEnd{canonical_host(asio::ip::address_v6(bytes)), *port};
}

struct Row {
    CanonicalEnd local;
    CanonicalEnd remote;
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// One row: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."; the heading
// and anything else that does not read as a row give nothing.
std::optional<Row> parse_row(std::string_view line) {
    std::array<std::string_view, 10> fields{};
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < fields.size()) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        const auto end = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    const auto local = parse_endpoint(fields[1]);
    const auto remote = parse_endpoint(fields[2]);
    const auto uid = parse_number<unsigned long>(fields[7], 10);
    const auto inode = parse_number<unsigned long>(fields[9], 10);
    if (!local || !remote || !uid || !inode) {
        return std::nullopt;
    }
    return Row{*local, *remote, *uid, *inode};
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// Scans one table for the row of `wanted` ends, line by line as the kernel produces them.
// Nothing when the table has no such row; the error when it cannot be read.
std::optional<std::optional<Row>> scan_table(const char* table, const CanonicalEnd& local,
                                             const CanonicalEnd& remote, std::string& error) {
    const Fd fd(::open(table, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = std::string(table) + ": " + errno_text(errno);
        return std::nullopt;
    }
    // Large reads: the kernel resumes each read where the last one ended, and a row can slip
    // past that seam when other connections come and go meanwhile.
    constexpr std::size_t k_chunk = 256 * 1024;
    std::string pending;
    std::string chunk(k_chunk, '\0');
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string(table) + ": " + errno_text(errno);
            return std::nullopt;
        }
        if (got == 0) {
            return std::optional<Row>{};
        }
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            const auto row = parse_row(std::string_view(pending).substr(start, end - start));
            // The peer's row sees the connection from the other side.
            if (row && row->local == remote && row->remote == local) {
                return std::optional<Row>(*row);
            }
            start = end + 1;
        }
        pending.erase(0, start);
    }
}

} // namespace

Result<TableProbe> probe_peer_table() {
    return TableProbe{TableNames::Owners, "every row carries the uid of its socket"};
}

PeerLookup find_peer_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const CanonicalEnd here = canonical(local);
    const CanonicalEnd there = canonical(remote);
    // The peer's socket is in tcp when it is IPv4, in tcp6 (mapped) when it is an IPv6 socket
    // that reached an IPv4 address. A row that slipped past a read seam (see scan_table) is
    // there on the next pass, since the connection lasts; three passes bound the search.
    constexpr int k_passes = 3;
    for (int pass = 0; pass < k_passes; ++pass) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::string error;
            const auto found = scan_table(table, here, there, error);
            if (!found) {
                return {PeerOwner::Unreadable, error};
            }
            if (!*found) {
                continue;
            }
            const Row& row = **found;
            // A socket no process holds any more (closed, or in TIME_WAIT, whose rows carry
            // uid 0) has no inode; its uid column can no longer be trusted to name anyone.
            if (row.inode == 0) {
                return {PeerOwner::Gone, "no open socket (its owner has closed it)"};
            }
            const auto owner = row.uid == ::geteuid() ? PeerOwner::Ours : PeerOwner::Other;
            return {owner, "uid " + std::to_string(row.uid)};
        }
    }
    return {PeerOwner::NoRow, {}};
}

} // namespace kiv::os
