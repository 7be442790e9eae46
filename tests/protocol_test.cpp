#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/process_os.hpp"
#include "support/agents.hpp"
#include "support/listener.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <asio/io_context.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kiv;
using kiv::test::add_agent;
using kiv::test::LoopbackListener;
using kiv::test::NukHomeTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string bytes(std::initializer_list<unsigned char> values) {
    return std::string(values.begin(), values.end());
}

// The bodies in the perch's spool, in the order they were queued.
std::vector<std::string> spooled(std::string_view id) {
    std::vector<std::string> bodies;
    auto db = open_spool(id, kivery_dir());
    if (!db) {
        ADD_FAILURE() << db.error().message;
        return bodies;
    }
    auto rows = db->prepare("SELECT body FROM messages ORDER BY id");
    for (int guard = 0; rows && guard < 1000 && rows->step().value_or(false); ++guard) {
        bodies.push_back(rows->column_text(0).value_or("?"));
    }
    return bodies;
}

// The address of a loopback port where nothing listens.
std::string closed_port_address() {
    return "127.0.0.1:" + std::to_string(test::unused_loopback_port());
}

using Delivery = NukHomeTest;
using Clock = std::chrono::steady_clock;

// The limits of delivery, as the tests measure against them.
constexpr auto k_write_stall_limit = 5000ms;

long long ms(Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// A perch that counts as online: ready, with this process as its agent.
void make_online_perch(std::string_view id) {
    const fs::path perch = test::make_perch(id);
    test::write_info(perch, os::current_process_id(), "listener");
    test::write_marker(perch, "ready");
}

} // namespace

TEST(Framing, PayloadCarriesTheSenderLineOnlyWhenThereIsASender) {
    const struct {
        const char* sender;
        const char* body;
        const char* payload;
    } cases[] = {
        {"a", "hi", "__REPLY_TO__:a\nhi\n"},
        {"", "hi", "hi\n"},
        {"", "", "\n"},
        {"x\ny", "one\n\ntwo\r\n", "__REPLY_TO__:x\ny\none\n\ntwo\r\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_message(c.sender, c.body), c.payload) << c.sender << "|" << c.body;
    }
}

// The prefix is big-endian and never describes a payload it cannot hold.
TEST(Framing, LengthPrefixFitsOnlyThirtyTwoBits) {
    const struct {
        std::uint64_t size;
        std::optional<std::array<unsigned char, 4>> prefix;
    } cases[] = {
        {0, {{0, 0, 0, 0}}},          {18, {{0, 0, 0, 0x12}}},
        {0x01020304, {{1, 2, 3, 4}}}, {0xFFFFFFFF, {{0xFF, 0xFF, 0xFF, 0xFF}}},
        {0x100000000, std::nullopt},  {0x100000012, std::nullopt},
        {UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(length_prefix(c.size), c.prefix) << c.size;
    }
}

// The decoder reads back what the encoder wrote, high bits included.
TEST(Framing, DecodedPrefixIsTheEncodedLength) {
    for (const std::uint32_t size : {0u, 18u, 0x01020304u, 0x80000000u, 0xFF000001u, 0xFFFFFFFFu}) {
        const auto prefix = length_prefix(size);
        ASSERT_TRUE(prefix) << size;
        const std::string wire(prefix->begin(), prefix->end());
        EXPECT_EQ(decode_length_prefix(wire), size) << size;
    }
    EXPECT_EQ(decode_length_prefix(bytes({0, 1, 0x11, 0x71})), 70001u);
    EXPECT_EQ(decode_length_prefix(bytes({0xFF, 0, 0, 0})), 0xFF000000u);
}

TEST(Framing, SplitPayloadReadsWhatASenderCouldHaveBuilt) {
    const struct {
        std::string payload;
        std::optional<std::pair<std::string, std::string>> parts; // sender, body
    } cases[] = {
        {"__REPLY_TO__:a\nhi\n", {{"a", "hi"}}},
        {"hi\n", {{"", "hi"}}},
        {"\n", {{"", ""}}},
        {"__REPLY_TO__:a\n\n", {{"a", ""}}},
        // The sender runs to the first line feed; the body keeps every later one.
        {"__REPLY_TO__:a\nb\n\nc\n\n", {{"a", "b\n\nc\n"}}},
        {"__REPLY_TO__:a:b\r\nx\n", {{"a:b\r", "x"}}},
        // A reply line with an empty sender reads as no sender.
        {"__REPLY_TO__:\nhi\n", {{"", "hi"}}},
        // Only the exact line at the very start is a reply line.
        {"__reply_to__:a\nhi\n", {{"", "__reply_to__:a\nhi"}}},
        {" __REPLY_TO__:a\nhi\n", {{"", " __REPLY_TO__:a\nhi"}}},
        {"hi\n__REPLY_TO__:a\n", {{"", "hi\n__REPLY_TO__:a"}}},
        {std::string("a\0b\n", 4), {{"", std::string("a\0b", 3)}}},
        // A reply line with nothing after it is a senderless body that opens like one.
        {"__REPLY_TO__:a\n", {{"", "__REPLY_TO__:a"}}},
        {"__REPLY_TO__:\n", {{"", "__REPLY_TO__:"}}},
        // No final line feed.
        {"", std::nullopt},
        {"hi", std::nullopt},
        {"hi\n\r", std::nullopt},
        {"__REPLY_TO__:a", std::nullopt},
        {"__REPLY_TO__:a\nhi", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parts = split_payload(c.payload);
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << '"' << c.payload << '"';
        if (parts) {
            EXPECT_EQ(parts->sender, c.parts->first) << '"' << c.payload << '"';
            EXPECT_EQ(parts->body, c.parts->second) << '"' << c.payload << '"';
        }
    }
}

// What frame_message builds splits back into its parts, except where a sender or body is
// itself mistaken for the frame's lines: those cases stay as the wire has always read them.
TEST(Framing, SplitPayloadUndoesFrameMessage) {
    const struct {
        const char* sender;
        const char* body;
        const char* read_sender;
        const char* read_body;
    } cases[] = {
        {"a", "hi", "a", "hi"},
        {"", "hi", "", "hi"},
        {"", "", "", ""},
        {"bob", "one\n\ntwo\r\n", "bob", "one\n\ntwo\r\n"},
        {"a", "__REPLY_TO__:b\nc", "a", "__REPLY_TO__:b\nc"},
        // No sender means no reply line, so a body that starts like one is read as one.
        {"", "__REPLY_TO__:b\nc", "b", "c"},
        {"", "__REPLY_TO__:b", "", "__REPLY_TO__:b"},
        // A sender's line feed ends the reply line early.
        {"x\ny", "z", "x", "y\nz"},
    };
    for (const auto& c : cases) {
        const std::string payload = frame_message(c.sender, c.body);
        const auto parts = split_payload(payload);
        ASSERT_TRUE(parts) << '"' << payload << '"';
        EXPECT_EQ(parts->sender, c.read_sender) << '"' << payload << '"';
        EXPECT_EQ(parts->body, c.read_body) << '"' << payload << '"';
    }
}

TEST(SocketAddress, OnlyNumericAddressesWithAPortParse) {
    const struct {
        const char* text;
        const char* address;
        unsigned short port;
    } good[] = {
        {"127.0.0.1:80", "127.0.0.1", 80},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        {"10.0.0.1:00080", "10.0.0.1", 80},
        {"[::1]:9000", "::1", 9000},
        {"[2001:db8::2:1]:1", "2001:db8::2:1", 1},
        {"[::ffff:127.0.0.1]:5", "::ffff:127.0.0.1", 5},
    };
    for (const auto& c : good) {
        const auto endpoint = parse_socket_address(c.text);
        ASSERT_TRUE(endpoint.has_value()) << c.text;
        EXPECT_EQ(endpoint->address().to_string(), c.address);
        EXPECT_EQ(endpoint->port(), c.port);
    }
    for (const char* bad : {
             "",
             ":80",
             "localhost:80",
             "example.com:80",
             "127.0.0.1",
             "127.0.0.1:",
             "127.0.0.1:65536",
             "127.0.0.1:99999999999999999999",
             "127.0.0.1:-1",
             "127.0.0.1:+80",
             "127.0.0.1: 80",
             "127.0.0.1:80 ",
             " 127.0.0.1:80",
             "127.0.0.1:80x",
             "127.0.0.1:0x50",
             "127.0.0.1:80:80",
             "1.2.3:80",
             "1.2.3.4.5:80",
             "01.2.3.4:80",
             "256.1.1.1:80",
             "1.2.3.-4:80",
             "1..2.3:80",
             "0x7f.0.0.1:80",
             "2130706433:80",
             "::1:80",
             "[::1]",
             "[::1]:",
             "[::1]80",
             "[::1]:80]",
             "[]:80",
             "[fe80::1%1]:80",
             "[localhost]:80",
             "[127.0.0.1]:80",
             "[::1]:65536",
             "[[::1]]:80",
             "[ ::1]:80",
             "[::1 ]:80",
         }) {
        EXPECT_FALSE(parse_socket_address(bad).has_value()) << '"' << bad << '"';
    }
}

TEST(Connect, RefusedAndUnansweredConnectsFailWithinTheLimit) {
    asio::io_context io;
    const auto refused =
        connect_with_timeout(io, *parse_socket_address(closed_port_address()), 2000ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("refused"), std::string::npos)
        << refused.error().message;

    // A listener whose backlog is full and that never accepts leaves the next connect
    // unanswered, so only the limit ends it.
    const LoopbackListener full({.mode = LoopbackListener::Mode::never_accept, .backlog = 0});
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), full.port());
    std::vector<asio::ip::tcp::socket> queued;
    std::optional<Error> failure;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8 && !failure; ++i) {
        auto stream = connect_with_timeout(io, target, 200ms);
        if (stream) {
            queued.push_back(std::move(*stream));
        } else {
            failure = stream.error();
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (failure->message.find("refused") != std::string::npos) {
        GTEST_SKIP() << "this system refuses connects beyond the backlog: " << failure->message;
    }
    EXPECT_NE(failure->message.find("no answer within 200 ms"), std::string::npos)
        << failure->message;
}

TEST(Connect, AcceptsConnectionOnlyWhereSomethingListens) {
    const LoopbackListener listener;
    EXPECT_TRUE(accepts_connection(listener.address(), 2000ms));
    EXPECT_FALSE(accepts_connection(closed_port_address(), 2000ms));
    for (const char* unparsable : {"", "localhost:80", "127.0.0.1"}) {
        EXPECT_FALSE(accepts_connection(unparsable, 2000ms)) << unparsable;
    }
    // A listener that never accepts, its backlog full: only the limit ends the wait.
    const LoopbackListener full({.mode = LoopbackListener::Mode::never_accept, .backlog = 0});
    // The sockets go before the io_context they belong to.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> queued;
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), full.port());
    for (int i = 0; i < 8; ++i) {
        auto stream = connect_with_timeout(io, target, 200ms);
        if (!stream) {
            break;
        }
        queued.push_back(std::move(*stream));
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(accepts_connection(full.address(), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// What the listener receives: one frame, then the end of the stream, and nothing queued.
TEST_F(Delivery, ListenerReceivesExactlyOneFrame) {
    const struct {
        const char* sender;
        std::string body;
        std::string wire;
    } cases[] = {
        {"a", "hi", bytes({0, 0, 0, 0x12}) + "__REPLY_TO__:a\nhi\n"},
        {"", "hi", bytes({0, 0, 0, 3}) + "hi\n"},
        {"", "two\nlines\n", bytes({0, 0, 0, 11}) + "two\nlines\n\n"},
        // Five characters, eight bytes: the prefix counts bytes.
        {"", "h\xc3\xa9ll\xe2\x9c\x93", bytes({0, 0, 0, 9}) + "h\xc3\xa9ll\xe2\x9c\x93\n"},
        {"", std::string(70000, 'x'), bytes({0, 1, 0x11, 0x71}) + std::string(70000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        LoopbackListener listener;
        add_agent(kivery_dir(), "target", listener.address(), os::current_process_id());
        ASSERT_TRUE(deliver_message("target", c.sender, c.body).has_value());
        const auto connections = listener.wait_for(1, 5s);
        ASSERT_EQ(connections.size(), 1u) << c.body.substr(0, 20);
        EXPECT_TRUE(connections[0] == c.wire) << c.body.substr(0, 20);
    }
    EXPECT_FALSE(fs::exists(kivery_dir() / "target"));
}

TEST_F(Delivery, Ipv6ListenerIsReached) {
    std::optional<LoopbackListener> listener;
    try {
        listener.emplace(LoopbackListener::Options{.address = asio::ip::address_v6::loopback()});
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    add_agent(kivery_dir(), "six", listener->address(), os::current_process_id());
    ASSERT_TRUE(deliver_message("six", "", "hi").has_value());
    EXPECT_EQ(listener->wait_for(1, 5s), std::vector<std::string>{bytes({0, 0, 0, 3}) + "hi\n"});
}

TEST_F(Delivery, WithoutARegisteredListenerTheMessageIsQueued) {
    ASSERT_FALSE(fs::exists(kivery_dir() / ".registry"));
    ASSERT_TRUE(deliver_message("p", "s", "first").has_value());
    EXPECT_TRUE(fs::exists(kivery_dir() / ".registry"));
    EXPECT_EQ(spooled("p"), std::vector<std::string>{"first"});
    EXPECT_TRUE(fs::exists(perch_dir("p") / ".has-messages"));
}

TEST_F(Delivery, UnparsableAddressQueuesAndKeepsTheRow) {
    for (const char* address : {"localhost:4000", "not an address"}) {
        add_agent(kivery_dir(), "p", address, kiv::test::dead_pid());
        ASSERT_TRUE(deliver_message("p", "", address).has_value());
        EXPECT_EQ(lookup_agent_address("p", kivery_dir()), address);
    }
    EXPECT_EQ(spooled("p"), (std::vector<std::string>{"localhost:4000", "not an address"}));
}

// A refused connect removes the row only when its process is gone.
TEST_F(Delivery, RefusedConnectRemovesOnlyAStaleRow) {
    const auto child = kiv::test::idle_process();
    const struct {
        const char* id;
        std::uint32_t pid;
        bool row_stays;
    } cases[] = {
        {"dead", kiv::test::dead_pid(), false},
        {"self", os::current_process_id(), true},
        {"child", child.pid(), true},
    };
    for (const auto& c : cases) {
        add_agent(kivery_dir(), c.id, closed_port_address(), c.pid);
        ASSERT_TRUE(deliver_message(c.id, "s", "body").has_value()) << c.id;
        EXPECT_EQ(lookup_agent_address(c.id, kivery_dir()).has_value(), c.row_stays) << c.id;
        EXPECT_EQ(spooled(c.id), std::vector<std::string>{"body"}) << c.id;
    }
}

// A listener that hangs up before the frame is written: the spool gets the message whole.
TEST_F(Delivery, ListenerThatClosesEarlyLeavesTheMessageInTheSpool) {
    LoopbackListener listener({.mode = LoopbackListener::Mode::close_at_once});
    add_agent(kivery_dir(), "p", listener.address(), os::current_process_id());
    // Larger than the sender's socket buffer and the listener's small receive buffer
    // together, so the write cannot finish before the hang-up.
    const std::string body(8 * 1024 * 1024, 'm');
    ASSERT_TRUE(deliver_message("p", "s", body).has_value());
    EXPECT_EQ(listener.wait_for(1, 5s).size(), 1u);
    const auto stats = spool_stats("p", kivery_dir());
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->messages, 1);
    EXPECT_EQ(stats->body_chars, static_cast<std::int64_t>(body.size()));
}

// The wire, as the sender reads it: a listener whose perch record says it acknowledges has
// taken the frame only when its answer comes; any other ending (a reset, a close without the
// answer, silence until the limit) leaves the message in the spool, stored by the sender. A
// listener that does not say so (one written to the wire's frame alone) has taken the frame
// when it closes, and also when it keeps the connection open past the limit.
TEST_F(Delivery, WhatTheListenerDoesAfterTheFrameDecidesDelivery) {
    using Mode = LoopbackListener::Mode;
    const struct {
        const char* id;
        Mode mode;
        bool acknowledges; // what the perch's record says
        bool queued;
        bool waits_for_the_limit;
    } cases[] = {
        {"acks", Mode::ack_after_frame, true, false, false},
        {"resets", Mode::reset_after_frame, true, true, false},
        {"closes-silently", Mode::close_after_frame, true, true, false},
        {"never-answers", Mode::hold_after_frame, true, true, true},
        // A listener written to the frame alone: it reads to the sender's end, then ends its own.
        {"plain-closes", Mode::record, false, false, false},
        {"plain-resets", Mode::reset_after_read, false, true, false},
        {"plain-keeps-open", Mode::keep_open, false, false, true},
        // The record speaks for the registered process only: another's says nothing.
        {"plain-under-old-record", Mode::record, false, false, false},
    };
    const std::string wire = bytes({0, 0, 0, 0x12}) + "__REPLY_TO__:a\nhi\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        LoopbackListener listener({.mode = c.mode});
        const fs::path perch = test::make_perch(c.id);
        const std::uint32_t recorded = std::string_view(c.id) == "plain-under-old-record"
                                           ? kiv::test::dead_pid()
                                           : os::current_process_id();
        const std::string info = test::info_text(recorded, "listener");
        const bool marked = c.acknowledges || std::string_view(c.id) == "plain-under-old-record";
        // An acknowledging listener that takes no ids gets the plain frame.
        const std::string acking = info.substr(0, info.rfind('}')) + ",\"" +
                                   std::string(k_ack_member) + "\":\"" + std::string(k_ack_value) +
                                   "\"}";
        test::write_info_text(perch, marked ? acking : info);
        add_agent(kivery_dir(), c.id, listener.address(), os::current_process_id());
        const auto started = Clock::now();
        ASSERT_TRUE(deliver_message(c.id, "a", "hi").has_value());
        const auto returned = Clock::now();

        EXPECT_EQ(listener.wait_for(1, 5s), std::vector<std::string>{wire});
        EXPECT_EQ(spooled(c.id),
                  c.queued ? std::vector<std::string>{"hi"} : std::vector<std::string>{});
        if (c.waits_for_the_limit) {
            EXPECT_GE(returned - started, k_answer_limit);
            // Given up at the limit, not held longer: what follows it is bounded by the spool's
            // own busy timeout (5 s), with room for a loaded machine.
            EXPECT_LT(returned - started, k_answer_limit + 15s);
        } else {
            const auto ended = listener.ended_at();
            ASSERT_EQ(ended.size(), 1u);
            // Well below the limit, which a sender that missed the answer would wait out.
            EXPECT_LT(returned - ended[0], k_answer_limit / 2);
        }
        std::cout << c.id << ": the send took " << ms(returned - started) << " ms\n";
    }
}

// Before anything is sent, the registered agent must live and hold the registered address:
// otherwise the row is stale and goes, and the message is queued, never handed to whoever
// listens there now. Where the system names the listening socket's owner, that is the user
// on POSIX and the registered process on Windows (Wine names no owner).
TEST_F(Delivery, TheRegisteredAgentMustHoldTheAddress) {
    const auto child = kiv::test::idle_process();
    // Wine's table names no owner of a listening socket (process 0), so nothing can be told there.
    const bool owner_is_the_process = test::k_windows && !test::under_wine();
    const struct {
        const char* id;
        std::uint32_t pid;
        bool delivered;
    } cases[] = {
        {"own", os::current_process_id(), true},
        {"dead-agent", kiv::test::dead_pid(), false},
        // Another live process is registered, this one listens.
        {"other-process", child.pid(), !owner_is_the_process},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        LoopbackListener listener({.mode = LoopbackListener::Mode::record});
        add_agent(kivery_dir(), c.id, listener.address(), c.pid);
        ASSERT_TRUE(deliver_message(c.id, "s", "body").has_value());
        EXPECT_EQ(listener.wait_for(1, c.delivered ? 5s : 300ms).size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(spooled(c.id),
                  c.delivered ? std::vector<std::string>{} : std::vector<std::string>{"body"});
        EXPECT_EQ(lookup_agent_address(c.id, kivery_dir()).has_value(), c.delivered);
    }
}

// POSIX: a socket of another user listens on the registered port, as when a listener died and
// another user's program took its port while a process of ours has its ID. The row is stale,
// and nothing goes to that socket.
TEST_F(Delivery, AnotherUsersSocketOnTheRegisteredPortGetsNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows judges the listening socket by its process, which the test above "
                    "covers; a second user cannot be started here";
#else
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody, to listen as another user";
    }
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls: the test program has threads.
        ::close(report[0]);
        ::close(hold[1]);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The socket is the user's that opens it: it comes after the change of user.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(1);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ::_exit(1);
        }
        (void)!::write(report[1], &address.sin_port, sizeof address.sin_port);
        char byte = 0;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    in_port_t port = 0;
    const bool listening = ::read(report[0], &port, sizeof port) == sizeof port;
    ::close(report[0]);
    if (listening) {
        const std::string address = "127.0.0.1:" + std::to_string(ntohs(port));
        add_agent(kivery_dir(), "stranger", address, os::current_process_id());
        EXPECT_TRUE(deliver_message("stranger", "s", "not for you").has_value());
        EXPECT_EQ(spooled("stranger"), std::vector<std::string>{"not for you"});
        EXPECT_FALSE(lookup_agent_address("stranger", kivery_dir()));
    }
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(listening) << "the child could not listen as nobody";
#endif
}

// A listener that stops listening before it accepts resets the connection, with the frame
// already written into it: the spool gets the message, exactly once, and the send succeeds.
TEST_F(Delivery, ListenerThatStopsListeningBeforeAcceptingLeavesTheMessageInTheSpool) {
    KIV_SKIP_WITHOUT_PROGRAM();
    make_online_perch("restarts");
    LoopbackListener never_accepts({.mode = LoopbackListener::Mode::never_accept});
    add_agent(kivery_dir(), "restarts", never_accepts.address(), os::current_process_id());

    Result<test::ProcessOutput> run = make_error("not run");
    std::thread sender([&run] {
        run = test::run_process(test::kiv_program(), {"send", "restarts", "across", "--from", "a"},
                                "");
    });
    // The system completes the connection (the listening socket turns readable); the sender
    // writes its small frame at once, which the pause leaves ample time for.
    const bool connected = never_accepts.wait_for_pending(20s);
    std::this_thread::sleep_for(300ms);
    const auto closed = Clock::now();
    never_accepts.pause();
    sender.join();
    const auto returned = Clock::now();

    EXPECT_TRUE(connected) << "kiv send never connected";
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, "{\"target\":\"restarts\",\"status\":\"sent\",\"queued\":false}\n");
    EXPECT_EQ(spooled("restarts"), std::vector<std::string>{"across"});
    std::cout << "kiv send ended " << ms(returned - closed) << " ms after the close\n";
}

// A listener that accepts and never reads: once the frame no longer fits the socket buffers,
// the write makes no progress, fails at the stall limit and the spool gets the message whole,
// exactly once.
TEST_F(Delivery, StuckListenerCostsTheStallLimitAndTheMessageIsQueued) {
    KIV_SKIP_WITHOUT_PROGRAM();
    make_online_perch("stuck");
    make_online_perch("unlistened");
    LoopbackListener listener({.mode = LoopbackListener::Mode::never_read});
    add_agent(kivery_dir(), "stuck", listener.address(), os::current_process_id());
    const std::string body(16 * 1024 * 1024, 'm');
    // Returns when the send ended. The limit leaves room for a machine busy with other tests.
    const auto send = [&body](const char* target) {
        const auto run =
            test::run_process(test::kiv_program(), {"send", target, "-"}, body, {}, 120s);
        EXPECT_TRUE(run) << run.error().message;
        if (run) {
            EXPECT_EQ(run->exit_code, 0) << run->err;
        }
        return Clock::now();
    };
    // What the same send costs without a listener: starting kiv, reading 16 MiB from a pipe
    // and storing them, slow under the sanitizers and Wine.
    const auto baseline_started = Clock::now();
    const auto baseline = send("unlistened") - baseline_started;
    const auto ended = send("stuck");

    const auto accepted = listener.ended_at();
    ASSERT_EQ(accepted.size(), 1u) << "the listener never accepted";
    for (const char* id : {"stuck", "unlistened"}) {
        const auto stats = spool_stats(id, kivery_dir());
        ASSERT_TRUE(stats.has_value()) << stats.error().message;
        EXPECT_EQ(stats->messages, 1) << id;
        EXPECT_EQ(stats->body_chars, static_cast<std::int64_t>(body.size())) << id;
    }
    // From the connection on, the send fills the buffers, waits out the limit, then stores the
    // message as the baseline does.
    const auto took = ended - accepted[0];
    EXPECT_GE(took, k_write_stall_limit);
    EXPECT_LT(took, k_write_stall_limit + 2 * baseline + 3s);
    std::cout << "kiv send to a stuck listener ended " << ms(took)
              << " ms after the connection, the whole send without a listener took " << ms(baseline)
              << " ms\n";
}

// When neither the listener nor the spool takes the message, the caller hears of it.
TEST_F(Delivery, MessageTakenByNeitherWayIsAnError) {
    ASSERT_TRUE(write_file(perch_dir("file"), "not a directory").has_value());
    fs::create_directories(perch_dir("dir") / "spool.db");
    for (const char* id : {"file", "dir"}) {
        add_agent(kivery_dir(), id, closed_port_address(), kiv::test::dead_pid());
        const auto delivered = deliver_message(id, "s", "lost?");
        ASSERT_FALSE(delivered.has_value()) << id;
        EXPECT_TRUE(delivered.error().message.starts_with("message neither delivered nor queued: "))
            << delivered.error().message;
    }
}

TEST_F(Delivery, InvalidPerchIdIsRefused) {
    for (const char* id : {"", "..", "a/b", "a\\b", "c:d"}) {
        EXPECT_FALSE(deliver_message(id, "s", "b").has_value()) << id;
    }
    EXPECT_FALSE(fs::exists(kivery_dir() / "spool.db"));
    EXPECT_FALSE(fs::exists(nuk_home_dir() / "spool.db"));
}
