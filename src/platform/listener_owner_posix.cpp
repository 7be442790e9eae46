#include "platform/listener_owner.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kiv::os {

namespace {

// The kernel's number for the listening state of a TCP socket.
constexpr unsigned k_tcp_listen = 10;

struct Listening {
    CanonicalEnd end;
    unsigned uid = 0;
};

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

std::string errno_text(const char* call) {
    return std::string(call) + ": " + std::generic_category().message(errno);
}

CanonicalEnd end_of(const inet_diag_msg& row) {
    const std::uint16_t port = ntohs(row.id.idiag_sport);
    if (row.idiag_family == AF_INET) {
        std::array<unsigned char, 4> bytes{};
        std::memcpy(bytes.data(), row.id.idiag_src, bytes.size());
        return {asio::ip::address_v4(bytes), port};
    }
    std::array<unsigned char, 16> bytes{};
    std::memcpy(bytes.data(), row.id.idiag_src, bytes.size());
    return {canonical_host(asio::ip::address_v6(bytes)), port};
}

// The sockets of `family` listening on `port`, asked of the kernel's socket diagnostics: only
// listening sockets are dumped, however many connections the machine holds.
std::optional<std::vector<Listening>> listening_on(int family, std::uint16_t port,
                                                   std::string& error) {
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        error = errno_text("socket diagnostics");
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << k_tcp_listen;
    request.body.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        error = errno_text("socket diagnostics request");
        return std::nullopt;
    }
    std::vector<Listening> found;
    alignas(nlmsghdr) std::array<char, 32 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno_text("socket diagnostics answer");
            return std::nullopt;
        }
        if (got == 0) {
            return found;
        }
        auto left = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return found;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                error = "socket diagnostics: " + std::generic_category().message(-failure->error);
                return std::nullopt;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (row->idiag_state == k_tcp_listen) {
                found.push_back({end_of(*row), row->idiag_uid});
            }
        }
    }
}

} // namespace

ListenerLookup find_listener_holder(const asio::ip::tcp::endpoint& target,
                                    std::uint32_t /*registered_pid*/) {
    const CanonicalEnd wanted = canonical(target);
    bool any = false;
    for (const int family : {AF_INET, AF_INET6}) {
        std::string error;
        const auto rows = listening_on(family, wanted.port, error);
        if (!rows) {
            return {ListenerHolder::Unreadable, error};
        }
        for (const Listening& row : *rows) {
            if (!takes_connections_to(row.end, wanted)) {
                continue;
            }
            // Where the system names only users, the rule is the user's: a socket of another
            // user could collect what is meant for this one.
            if (row.uid != ::geteuid()) {
                return {ListenerHolder::Other, "uid " + std::to_string(row.uid)};
            }
            any = true;
        }
    }
    if (!any) {
        return {ListenerHolder::NoListener, {}};
    }
    return {ListenerHolder::Registered, "uid " + std::to_string(::geteuid())};
}

} // namespace kiv::os
