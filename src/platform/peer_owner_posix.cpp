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

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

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

#ifdef __linux__

namespace {

// What the kernel said of one socket asked for by its four ends.
struct DiagAnswer {
    enum class Kind : std::uint8_t { Found, NoSocket, Unusable } kind = Kind::Unusable;
    unsigned long uid = 0;
    unsigned long inode = 0;
    std::string error;
};

// The request's form of an address: IPv4 in the first word for AF_INET, all four words (an
// IPv4 address mapped) for AF_INET6.
void put_address(__be32 (&words)[4], const address& host, int family) {
    std::memset(words, 0, sizeof words);
    if (family == AF_INET) {
        const auto bytes = host.to_v4().to_bytes();
        std::memcpy(&words[0], bytes.data(), bytes.size());
        return;
    }
    const auto v6 =
        host.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, host.to_v4()) : host.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&words[0], bytes.data(), bytes.size());
}

// Asks the kernel (sock_diag) for the one TCP socket of `family` whose own end is `mine` and
// whose far end is `theirs`: a look-up by the two ports and addresses, whatever the number
// of other connections on the machine.
DiagAnswer ask_kernel(int family, const CanonicalEnd& mine, const CanonicalEnd& theirs) {
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        return {.error = "sock_diag: " + errno_text(errno)};
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(mine.port);
    message.request.id.idiag_dport = htons(theirs.port);
    put_address(message.request.id.idiag_src, mine.host, family);
    put_address(message.request.id.idiag_dst, theirs.host, family);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return {.error = "sock_diag: " + errno_text(errno)};
    }
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    ssize_t got = 0;
    do {
        got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return {.error = "sock_diag: " + errno_text(errno)};
    }
    auto left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (failure->error == -ENOENT) {
                return {.kind = DiagAnswer::Kind::NoSocket, .error = {}};
            }
            return {.error = "sock_diag: " + errno_text(-failure->error)};
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel falls back to a listening socket on the port when no connection has
        // these ends; only the connection itself answers the question.
        if (found->id.idiag_sport != message.request.id.idiag_sport ||
            found->id.idiag_dport != message.request.id.idiag_dport ||
            std::memcmp(found->id.idiag_dst, message.request.id.idiag_dst,
                        family == AF_INET ? 4 : 16) != 0) {
            return {.kind = DiagAnswer::Kind::NoSocket, .error = {}};
        }
        return {.kind = DiagAnswer::Kind::Found,
                .uid = found->idiag_uid,
                .inode = found->idiag_inode,
                .error = {}};
    }
    return {.error = "sock_diag: no answer"};
}

} // namespace

#endif

namespace {

PeerLookup owner_of_row(unsigned long uid, unsigned long inode) {
    // A socket no process holds any more (closed, or in TIME_WAIT, whose rows carry uid 0)
    // has no inode; its uid can no longer be trusted to name anyone.
    if (inode == 0) {
        return {PeerOwner::Gone, "no open socket (its owner has closed it)"};
    }
    const auto owner = uid == ::geteuid() ? PeerOwner::Ours : PeerOwner::Other;
    return {owner, "uid " + std::to_string(uid)};
}

} // namespace

PeerLookup find_peer_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
#ifdef __linux__
    const CanonicalEnd here = canonical(local);
    const CanonicalEnd there = canonical(remote);
    // The peer's socket is an IPv4 one, or an IPv6 one that reached an IPv4 address (its ends
    // then mapped); a true IPv6 connection is asked of the IPv6 sockets alone.
    const bool v4 = here.host.is_v4() && there.host.is_v4();
    bool asked = false;
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && !v4) {
            continue;
        }
        const DiagAnswer answer = ask_kernel(family, there, here);
        if (answer.kind == DiagAnswer::Kind::Unusable) {
            asked = false;
            break;
        }
        asked = true;
        if (answer.kind == DiagAnswer::Kind::Found) {
            return owner_of_row(answer.uid, answer.inode);
        }
    }
    if (asked) {
        return {PeerOwner::NoRow, {}};
    }
    // A kernel without sock_diag, or one that refuses it here: the tables in /proc tell the
    // same, at the price of reading them whole.
#endif
    return find_peer_owner_in_tables(local, remote);
}

PeerLookup find_peer_owner_in_tables(const tcp::endpoint& local, const tcp::endpoint& remote) {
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
            return owner_of_row((*found)->uid, (*found)->inode);
        }
    }
    return {PeerOwner::NoRow, {}};
}

} // namespace kiv::os
