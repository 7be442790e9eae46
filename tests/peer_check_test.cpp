// Only the user's own processes may talk to a listener: the rule that judges a connection's
// peer, and the system tables that name that peer, on real loopback connections.
#include "common/kivery.hpp"
#include "common/peer_check.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/peer_owner.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kiv {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using os::PeerOwner;
using os::TableNames;

const char* name_of(PeerOwner owner) {
    switch (owner) {
    case PeerOwner::Ours:
        return "Ours";
    case PeerOwner::Other:
        return "Other";
    case PeerOwner::Unreadable:
        return "Unreadable";
    case PeerOwner::NoRow:
        return "NoRow";
    case PeerOwner::NoneNamed:
        return "NoneNamed";
    case PeerOwner::Gone:
        return "Gone";
    }
    return "?";
}

// The rule for every answer of the lookup, under a table that names owners (native Linux and
// Windows) and one that names none (Wine), on every platform.
TEST(PeerCheck, DecisionUnderEitherTable) {
    struct Case {
        PeerOwner owner;
        bool names_owners;
        bool names_none;
    };
    const Case cases[] = {
        {PeerOwner::Ours, true, true},
        {PeerOwner::Other, false, false},
        {PeerOwner::Unreadable, false, false},
        // Fail closed: whoever cannot be found is refused. A table that names no owner never
        // answers NoRow or Gone (they need our own end named), so they stay refused there too.
        {PeerOwner::NoRow, false, false},
        {PeerOwner::Gone, false, false}, // an end its owner let go of names no one
        // Served only where the whole table names no owner, never for one lookup that missed.
        {PeerOwner::NoneNamed, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.owner));
        EXPECT_EQ(admit_peer(c.owner, TableNames::Owners), c.names_owners);
        EXPECT_EQ(admit_peer(c.owner, TableNames::NoOwner), c.names_none);
    }
}

// What the process says about its table: nothing where it names owners; the allowance where it
// names none; where the probe failed, that owners are required.
TEST(PeerCheck, TheTableNoteSaysWhatIsServed) {
    EXPECT_EQ(table_note(os::TableProbe{TableNames::Owners, "process 7 on both ends"}), "");
    const std::string none = table_note(os::TableProbe{TableNames::NoOwner, "process 0"});
    EXPECT_NE(none.find("names no owner (process 0)"), std::string::npos) << none;
    EXPECT_NE(none.find("every local connection is served"), std::string::npos) << none;
    const std::string failed = table_note(Result<os::TableProbe>(make_error("no table")));
    EXPECT_NE(failed.find("(no table)"), std::string::npos) << failed;
    EXPECT_NE(failed.find("is refused"), std::string::npos) << failed;
}

// The probe looks up a connection the process makes to itself. Natively the table names its
// owners (Linux: every row carries a uid, so there is nothing to probe; Windows: this process).
// Under Wine it must find no owner: Wine's table names process 0 on both ends.
TEST(PeerCheck, TheProbeFindsWhetherTheTableNamesOwners) {
    const auto probe = os::probe_peer_table();
    ASSERT_TRUE(probe) << probe.error().message;
    const TableNames expected = test::under_wine() ? TableNames::NoOwner : TableNames::Owners;
    EXPECT_EQ(probe->names, expected) << probe->detail;
    EXPECT_FALSE(probe->detail.empty());
    std::cout << "[   NOTE   ] probe: " << probe->detail << '\n';
    // The process's finding is the probe's, whoever asked first.
    EXPECT_EQ(table_names_owners(), expected);
}

std::string text_of(const tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

// Accepts the connection that a client has completed, waiting for it no longer than `limit`.
std::optional<tcp::socket> accept_within(tcp::acceptor& acceptor, std::chrono::seconds limit) {
    acceptor.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (!ec) {
            socket.non_blocking(false);
            return socket;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            ADD_FAILURE() << "accept: " << ec.message();
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no connection to accept";
    return std::nullopt;
}

// What the listener's side finds about a connection that this process made.
struct OwnConnection {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket client{io};
    std::optional<tcp::socket> accepted;

    // Listens on `listen_on` and connects to it from a socket of `client_family`. False (with
    // the reason in `why`) when this system cannot listen there.
    bool connect(const asio::ip::address& listen_on, tcp client_family,
                 const asio::ip::address& connect_to, std::string& why) {
        std::error_code ec;
        acceptor.open(tcp::endpoint(listen_on, 0).protocol(), ec);
        if (!ec) {
            acceptor.bind(tcp::endpoint(listen_on, 0), ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            why = "cannot listen on " + listen_on.to_string() + ": " + ec.message();
            return false;
        }
        client.open(client_family);
        if (client_family == tcp::v6()) {
            client.set_option(asio::ip::v6_only(false));
        }
        client.connect(tcp::endpoint(connect_to, acceptor.local_endpoint().port()));
        accepted = accept_within(acceptor, 10s);
        return accepted.has_value();
    }

    // Under the process's finding, or under `names`.
    PeerVerdict check() const {
        return check_peer(accepted->local_endpoint(), accepted->remote_endpoint());
    }
    PeerVerdict check(TableNames names) const {
        return check_peer(accepted->local_endpoint(), accepted->remote_endpoint(), names);
    }
};

// This process's own connections are served, however the client reached the listener: an
// IPv4 socket, an IPv6 socket on the IPv4-mapped address (its row is in the IPv6 table, as
// ::ffff:127.0.0.1), and IPv6 loopback.
TEST(PeerCheck, OwnConnectionsAreServed) {
    const auto v4 = asio::ip::address_v4::loopback();
    const auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, v4);
    const auto v6 = asio::ip::address_v6::loopback();
    struct Case {
        const char* name;
        asio::ip::address listen_on;
        tcp family;
        asio::ip::address connect_to;
    };
    const Case cases[] = {
        {"IPv4", v4, tcp::v4(), v4},
        {"IPv4-mapped from an IPv6 socket", v4, tcp::v6(), mapped},
        {"IPv6", v6, tcp::v6(), v6},
    };
    // Wine's table names no owning process, so there the rule for "none named" serves them.
    const PeerOwner expected = test::under_wine() ? PeerOwner::NoneNamed : PeerOwner::Ours;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnConnection connection;
        std::string why;
        if (!connection.connect(c.listen_on, c.family, c.connect_to, why)) {
            ASSERT_FALSE(why.empty()) << "the connection failed";
            std::cout << "[ SKIPPED  ] " << c.name << ": " << why << '\n';
            continue;
        }
        const PeerVerdict verdict = connection.check();
        EXPECT_TRUE(verdict.admit) << verdict.why;
        EXPECT_EQ(name_of(verdict.owner), std::string(name_of(expected))) << verdict.why;
        EXPECT_TRUE(
            verdict.why.starts_with("peer " + text_of(connection.accepted->remote_endpoint())))
            << verdict.why;
        // Where the table names owners, an owner not named is refused: under Wine the same
        // connection would be, were it not for the process's finding.
        const PeerVerdict strict = connection.check(TableNames::Owners);
        EXPECT_EQ(strict.admit, !test::under_wine()) << strict.why;
    }
}

// Ends that no open connection has are refused: nothing named them.
TEST(PeerCheck, EndsWithoutAConnectionAreRefusedWhereTheTableNamesOwners) {
    OwnConnection connection;
    std::string why;
    ASSERT_TRUE(connection.connect(asio::ip::address_v4::loopback(), tcp::v4(),
                                   asio::ip::address_v4::loopback(), why))
        << why;
    // The reverse of the real ends, and ends that differ from them in one port each.
    const tcp::endpoint local = connection.accepted->local_endpoint();
    const tcp::endpoint remote = connection.accepted->remote_endpoint();
    const auto other_port = [](tcp::endpoint endpoint) {
        endpoint.port(static_cast<unsigned short>(endpoint.port() == 1 ? 2 : 1));
        return endpoint;
    };
    const std::pair<tcp::endpoint, tcp::endpoint> absent[] = {
        {local, other_port(remote)},
        {other_port(local), remote},
    };
    for (const auto& [here, there] : absent) {
        const PeerVerdict verdict = check_peer(here, there);
        if (test::under_wine()) {
            // Wine's table names no owner of our end either: it cannot tell anyone apart.
            EXPECT_EQ(name_of(verdict.owner), std::string(name_of(PeerOwner::NoneNamed)))
                << verdict.why;
            EXPECT_TRUE(verdict.admit) << verdict.why;
            continue;
        }
        EXPECT_FALSE(verdict.admit) << verdict.why;
        EXPECT_EQ(name_of(verdict.owner), std::string(name_of(PeerOwner::NoRow))) << verdict.why;
        EXPECT_NE(verdict.why.find("is not in the system's table of connections"),
                  std::string::npos)
            << verdict.why;
    }
    // The real ends, looked at from the client's side, find the listener's end: ours too.
    const PeerVerdict reverse = check_peer(remote, local);
    EXPECT_TRUE(reverse.admit) << reverse.why;
}

// A peer that has closed its end before the check is held by no one any more: its row no
// longer names the user who made it (Linux prints uid 0 for it, which would pass for root's),
// so it is refused. Wine's table leaves such an end out altogether, which is refused as well.
TEST(PeerCheck, AnEndItsOwnerClosedIsRefusedWhereTheTableNamesOwners) {
    OwnConnection connection;
    std::string why;
    ASSERT_TRUE(connection.connect(asio::ip::address_v4::loopback(), tcp::v4(),
                                   asio::ip::address_v4::loopback(), why))
        << why;
    connection.client.close();
    const PeerVerdict verdict = connection.check();
    // Wine's table names no owner of either end: there the closed end is served too.
    const PeerOwner expected = test::under_wine() ? PeerOwner::NoneNamed : PeerOwner::Gone;
    EXPECT_EQ(name_of(verdict.owner), std::string(name_of(expected))) << verdict.why;
    EXPECT_EQ(verdict.admit, test::under_wine()) << verdict.why;
}

#ifndef _WIN32

// The look-up of one socket by its ends (Linux asks the kernel) answers as the whole tables of
// connections do, for every kind of end: open over IPv4, IPv4-mapped and IPv6, closed by its
// owner, and absent.
TEST(PeerCheck, LookUpByEndsAgreesWithTheWholeTables) {
    const auto v4 = asio::ip::address_v4::loopback();
    const auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, v4);
    const auto v6 = asio::ip::address_v6::loopback();
    struct Case {
        const char* name;
        asio::ip::address listen_on;
        tcp family;
        asio::ip::address connect_to;
    };
    const Case cases[] = {
        {"IPv4", v4, tcp::v4(), v4},
        {"IPv4-mapped from an IPv6 socket", v4, tcp::v6(), mapped},
        {"IPv6", v6, tcp::v6(), v6},
    };
    const auto agree = [](const tcp::endpoint& local, const tcp::endpoint& remote,
                          PeerOwner expected) {
        const os::PeerLookup direct = os::find_peer_owner(local, remote);
        const os::PeerLookup scanned = os::find_peer_owner_in_tables(local, remote);
        EXPECT_EQ(name_of(direct.owner), std::string(name_of(expected))) << direct.detail;
        EXPECT_EQ(name_of(direct.owner), std::string(name_of(scanned.owner)));
        EXPECT_EQ(direct.detail, scanned.detail);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnConnection connection;
        std::string why;
        if (!connection.connect(c.listen_on, c.family, c.connect_to, why)) {
            ASSERT_FALSE(why.empty()) << "the connection failed";
            std::cout << "[ SKIPPED  ] " << c.name << ": " << why << '\n';
            continue;
        }
        const tcp::endpoint local = connection.accepted->local_endpoint();
        const tcp::endpoint remote = connection.accepted->remote_endpoint();
        agree(local, remote, PeerOwner::Ours);
        agree(remote, local, PeerOwner::Ours); // the listener's end, seen from the client
        tcp::endpoint elsewhere = remote;
        elsewhere.port(static_cast<unsigned short>(remote.port() == 1 ? 2 : 1));
        agree(local, elsewhere, PeerOwner::NoRow);
        connection.client.close();
        agree(local, remote, PeerOwner::Gone);
    }
}

// A child that connects to `port` on 127.0.0.1 as `uid`/`gid`, writes `bytes` and holds the
// connection until told. Reports 'c' when connected, or 'e' and the failing step's errno.
class ChildConnection {
public:
    ChildConnection(std::uint16_t port, uid_t uid, gid_t gid, std::string_view bytes = {}) {
        int status_pipe[2];
        int hold_pipe[2];
        if (::pipe(status_pipe) != 0 || ::pipe(hold_pipe) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls from here: the test program may have threads.
            ::close(status_pipe[0]);
            ::close(hold_pipe[1]);
            const auto fail = [&](char step) {
                const char report[] = {'e', step, static_cast<char>(errno)};
                (void)!::write(status_pipe[1], report, sizeof report);
                ::_exit(1);
            };
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                fail('u');
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                fail('s');
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                fail('c');
            }
            // Whether the listener reads it or resets the connection, the write itself is taken.
            (void)!::write(fd, bytes.data(), bytes.size());
            (void)!::write(status_pipe[1], "c", 1);
            char byte = 0;
            while (::read(hold_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(status_pipe[1]);
        ::close(hold_pipe[0]);
        m_status = status_pipe[0];
        m_hold = hold_pipe[1];
        if (m_pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
    }

    ChildConnection(const ChildConnection&) = delete;
    ChildConnection& operator=(const ChildConnection&) = delete;

    // Lets the child go and reaps it; a child still there after 10 s is killed.
    ~ChildConnection() {
        if (m_hold >= 0) {
            ::close(m_hold);
        }
        if (m_status >= 0) {
            ::close(m_status);
        }
        if (m_pid <= 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the child did not end; killed";
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Waits up to 10 s for the child to connect; the failure otherwise.
    std::string wait_connected() const {
        if (m_pid <= 0) {
            return "no child";
        }
        pollfd ready{m_status, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) {
            return "the child did not report within 10 s";
        }
        char report[3] = {};
        const auto got = ::read(m_status, report, sizeof report);
        if (got >= 1 && report[0] == 'c') {
            return {};
        }
        if (got == 3) {
            return std::string("the child failed at step ") + report[1] + ": " +
                   std::strerror(report[2]);
        }
        return "the child ended without a report";
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    int m_hold = -1;
};

#endif

// On Windows the table names a process, which is ours when its token's user is this process's:
// a child of this process is ours, a process that is gone cannot be judged.
TEST(PeerCheck, AProcessIsJudgedByItsTokensUser) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX judges a socket by the uid its row names, not a process";
#else
    test::Process child = test::idle_process();
    const os::PeerLookup ours = os::judge_process_owner(child.pid());
    EXPECT_EQ(name_of(ours.owner), std::string("Ours")) << ours.detail;
    EXPECT_NE(ours.detail.find("process " + std::to_string(child.pid()) + " of user S-1-"),
              std::string::npos)
        << ours.detail;
    child.kill();
    const os::PeerLookup gone = os::judge_process_owner(test::dead_pid());
    EXPECT_EQ(name_of(gone.owner), std::string("Unreadable")) << gone.detail;
    EXPECT_NE(gone.detail.find("cannot be opened"), std::string::npos) << gone.detail;
#endif
}

// A connection that another user's process made is found and refused, while it is open.
TEST(PeerCheck, AnotherUsersConnectionIsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a process of a second user, which this test cannot start on Windows";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to start a child as the user nobody";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "this system has no user nobody";
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const ChildConnection child(acceptor.local_endpoint().port(), uid, gid);
    const std::string failure = child.wait_connected();
    ASSERT_TRUE(failure.empty()) << failure;
    auto accepted = accept_within(acceptor, 10s);
    ASSERT_TRUE(accepted);
    const PeerVerdict verdict = check_peer(accepted->local_endpoint(), accepted->remote_endpoint());
    EXPECT_FALSE(verdict.admit) << verdict.why;
    EXPECT_EQ(name_of(verdict.owner), std::string(name_of(PeerOwner::Other))) << verdict.why;
    EXPECT_NE(verdict.why.find("belongs to uid " + std::to_string(uid) + ", not to this user"),
              std::string::npos)
        << verdict.why;
#endif
}

// End to end: a listener resets another user's connection before reading it, says so once on
// standard error, and prints nothing.
TEST(PeerCheck, AListenerPrintsNothingFromAnotherUser) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a process of a second user, which this test cannot start on Windows";
#else
    KIV_SKIP_WITHOUT_PROGRAM();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to start a child as the user nobody";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "this system has no user nobody";
    }
    test::TempNukHome home;
    auto listener = test::start_kiv({"listen", "guarded"}, home.path(), "guarded");
    ASSERT_TRUE(listener) << listener.error().message;
    std::optional<std::string> address;
    ASSERT_TRUE(test::wait_until(
        [&] { return (address = lookup_agent_address("guarded", kivery_dir())).has_value(); },
        30s));
    const auto endpoint = parse_socket_address(*address);
    ASSERT_TRUE(endpoint);
    const std::string frame = std::string("\0\0\0\x12", 4) + "__REPLY_TO__:x\nsteal\n";
    {
        const ChildConnection child(endpoint->port(), nobody->pw_uid, nobody->pw_gid, frame);
        ASSERT_EQ(child.wait_connected(), "");
        ASSERT_TRUE(test::wait_until(
            [&] { return listener->err().find("refused") != std::string::npos; }, 30s))
            << listener->err();
    }
    // A message of this user's own still arrives.
    ASSERT_TRUE(deliver_message("guarded", "me", "mine"));
    ASSERT_TRUE(
        test::wait_until([&] { return listener->out().find("mine") != std::string::npos; }, 30s));
    ASSERT_TRUE(listener->request_stop(test::StopRequest::Terminate));
    EXPECT_EQ(test::code_of(listener->wait(30s)), 0);
    EXPECT_EQ(listener->out(), R"({"via":"tcp","from":"me","body":"mine"})"
                               "\n");
    EXPECT_NE(listener->err().find("belongs to uid " + std::to_string(nobody->pw_uid)),
              std::string::npos)
        << listener->err();
    EXPECT_EQ(count_pending("guarded", kivery_dir()).value_or(-1), 0);
#endif
}

} // namespace
} // namespace kiv
