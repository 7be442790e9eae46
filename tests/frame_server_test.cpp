// The listener's network side in process: every kind of hostile connection is refused alone,
// and the next good frame still arrives.
#include "agent/frame_server.hpp"

#include "common/protocol.hpp"

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string frame(std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string bytes{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return bytes.append(payload);
}

// How the server ended a connection, as its sender sees it.
enum class Ending {
    Acked,   // the acknowledgement, then the orderly end: the frame was taken
    Orderly, // the orderly end without a word
    Reset,
    Open,
};

// A server with small limits, recording what it takes and what it says.
class FrameServerTest : public ::testing::Test {
protected:
    void SetUp() override { start_server(300ms); }

    // Replaces the server with one whose idle limit is `idle_limit`.
    void start_server(std::chrono::milliseconds idle_limit) {
        m_server.reset();
        FrameServerLimits limits;
        limits.max_bytes = 1024;
        limits.idle_limit = idle_limit;
        limits.max_connections = 4;
        auto started = FrameServer::start(
            tcp::endpoint(asio::ip::address_v4::loopback(), 0), limits,
            [this](std::string_view /*msg_id*/, std::string_view sender, std::string_view body,
                   Settle settle) {
                std::unique_lock lock(m_mutex);
                if (m_hold) {
                    m_held.push_back(std::move(settle));
                    return;
                }
                if (m_refuse) {
                    lock.unlock();
                    settle(false);
                    return;
                }
                m_frames.push_back(std::string(sender) + "|" + std::string(body));
                lock.unlock();
                settle(true);
            },
            [this](std::string_view line) {
                std::lock_guard lock(m_mutex);
                m_problems.emplace_back(line);
            },
            [this](const tcp::endpoint&,
                   const tcp::endpoint& remote) -> std::optional<std::string> {
                std::lock_guard lock(m_mutex);
                if (m_refuse_peers) {
                    return "peer " + std::to_string(remote.port()) + " is not ours";
                }
                return std::nullopt;
            });
        ASSERT_TRUE(started) << started.error().message;
        m_server = std::move(*started);
    }

    tcp::socket connect() {
        auto stream = connect_with_timeout(m_io, m_server->local_endpoint(), 5000ms);
        if (!stream) {
            ADD_FAILURE() << stream.error().message;
            return tcp::socket(m_io);
        }
        return std::move(*stream);
    }

    // Sends `bytes`, half-closes unless `keep_open`, and reads until the server ends the
    // connection or `wait` has passed.
    Ending send(const std::string& bytes, bool keep_open = false,
                std::chrono::milliseconds wait = 5s) {
        auto connected = connect_with_timeout(m_io, m_server->local_endpoint(), 5000ms);
        if (!connected) {
            // A slow machine may see an immediate reset already as the end of the connect.
            EXPECT_NE(connected.error().message.find("reset"), std::string::npos)
                << connected.error().message;
            return Ending::Reset;
        }
        tcp::socket stream = std::move(*connected);
        return ending_of(stream, wait, [&] {
            std::error_code ec;
            asio::write(stream, asio::buffer(bytes), ec);
            if (!keep_open) {
                stream.shutdown(tcp::socket::shutdown_send, ec);
            }
        });
    }

    // `meanwhile` runs once the read is under way: Wine reports a reset to a read that waits
    // for it, and shows a later read only the end of stream.
    Ending ending_of(tcp::socket& stream, std::chrono::milliseconds wait,
                     const std::function<void()>& meanwhile = {}) {
        std::optional<std::error_code> result;
        bool acked = false;
        char byte = 0;
        std::function<void()> read_next = [&] {
            stream.async_read_some(asio::buffer(&byte, 1),
                                   [&](const std::error_code& ec, std::size_t got) {
                                       if (!ec && got == 1 && byte == k_ack && !acked) {
                                           acked = true;
                                           read_next();
                                           return;
                                       }
                                       // Anything else said is no answer of the server's.
                                       result = ec ? ec : asio::error::invalid_argument;
                                   });
        };
        read_next();
        if (meanwhile) {
            meanwhile();
        }
        m_io.restart();
        m_io.run_for(wait);
        if (!result) {
            std::error_code ignored;
            stream.close(ignored);
            m_io.restart();
            m_io.run();
            return Ending::Open;
        }
        if (*result == asio::error::eof) {
            return acked ? Ending::Acked : Ending::Orderly;
        }
        return Ending::Reset;
    }

    std::vector<std::string> frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    std::vector<std::string> problems() {
        std::lock_guard lock(m_mutex);
        return m_problems;
    }
    void refuse_frames(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuse = refuse;
    }
    void refuse_peers(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuse_peers = refuse;
    }
    // Frames are kept unanswered until answer_held().
    void hold_frames(bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold = hold;
    }
    std::size_t held() {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }
    bool first_held_withdrawn() {
        std::lock_guard lock(m_mutex);
        return !m_held.empty() && m_held.front().withdrawn();
    }
    void answer_held(bool taken) {
        std::vector<Settle> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        for (Settle& settle : held) {
            settle(taken);
        }
    }

    // A good frame still arrives, as the n-th frame taken.
    void expect_server_still_takes_frames() {
        const auto before = frames().size();
        EXPECT_EQ(send(frame("__REPLY_TO__:me\nstill here\n")), Ending::Acked);
        const auto taken = frames();
        ASSERT_EQ(taken.size(), before + 1);
        EXPECT_EQ(taken.back(), "me|still here");
    }

    asio::io_context m_io;
    std::unique_ptr<FrameServer> m_server;

private:
    std::mutex m_mutex;
    bool m_refuse = false;
    bool m_refuse_peers = false;
    bool m_hold = false;
    std::vector<Settle> m_held;
    std::vector<std::string> m_frames;
    std::vector<std::string> m_problems;
};

TEST_F(FrameServerTest, TakesWellFormedFramesAndEndsTheirConnectionsInOrder) {
    struct Case {
        std::string payload;
        std::string taken;
    };
    const Case cases[] = {
        {"hi\n", "|hi"},
        {"\n", "|"},
        {"__REPLY_TO__:a\nhi\n", "a|hi"},
        {"__REPLY_TO__:\nempty sender line\n", "|empty sender line"},
        // Only a senderless body that opens like a reply line builds this.
        {"__REPLY_TO__:a\n", "|__REPLY_TO__:a"},
        {"__REPLY_TO__:a\nline one\nline two\n\n", "a|line one\nline two\n"},
        {"__REPLY_TO__:s\xC3\xA9\n\xE2\x9C\x93\n", "s\xC3\xA9|\xE2\x9C\x93"},
        {"x" + std::string(1020, 'y') + "\n", "|x" + std::string(1020, 'y')}, // 1022 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(frame(c.payload)), Ending::Acked) << c.taken;
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back(c.taken);
    }
    EXPECT_EQ(frames(), expected);
    EXPECT_EQ(problems(), std::vector<std::string>{});

    // A connection that brings nothing (a probe of whether anyone listens) is not reported.
    EXPECT_EQ(send(""), Ending::Orderly);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(FrameServerTest, RefusesEachHostileConnectionAloneAndSaysSoOnce) {
    struct Case {
        const char* name;
        std::string bytes;
        bool keep_open;
        Ending ending; // as the sender sees it
        const char* said;
    };
    const Case cases[] = {
        {"4 GiB - 1 announced", std::string("\xFF\xFF\xFF\xFF", 4) + "abc", false, Ending::Reset,
         "announced a frame of 4294967295 bytes, above the limit of 1024"},
        {"one byte above the limit", frame(std::string(1024, 'a') + "\n"), false, Ending::Reset,
         "announced a frame of 1025 bytes, above the limit of 1024"},
        {"ends inside the prefix", std::string("\x00\x00", 2), false, Ending::Reset,
         "ended after 2 of the 4 bytes of the length prefix"},
        {"ends inside the payload", std::string("\x00\x00\x00\x0A", 4) + "abc", false,
         Ending::Reset, "ended after 3 of the 10 bytes it announced"},
        {"never finishes", std::string("\x00\x00\x00\x0A", 4) + "abc", true, Ending::Reset,
         "no byte for 300 ms"},
        {"not UTF-8", frame("a\xFF\n"), false, Ending::Reset, "sent a payload that is not UTF-8"},
        {"a surrogate in UTF-8", frame("\xED\xA0\x80\n"), false, Ending::Reset,
         "sent a payload that is not UTF-8"},
        {"no final line feed", frame("hi"), false, Ending::Reset, "without its final line feed"},
        {"empty payload", frame(""), false, Ending::Reset, "without its final line feed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames_before = frames().size();
        const auto problems_before = problems().size();
        EXPECT_EQ(send(c.bytes, c.keep_open), c.ending);
        EXPECT_EQ(frames().size(), frames_before);
        const auto said = problems();
        ASSERT_EQ(said.size(), problems_before + 1);
        EXPECT_NE(said.back().find(c.said), std::string::npos) << said.back();
        EXPECT_TRUE(said.back().starts_with("connection from 127.0.0.1:")) << said.back();
        expect_server_still_takes_frames();
    }
}

TEST_F(FrameServerTest, ASlowSenderHoldsNoOneUpAndSurplusConnectionsAreReset) {
    // The four stalled connections must all be open when the fifth comes, however slowly this
    // machine makes them: the idle limit is far above what five loopback connections take.
    start_server(2000ms);
    // Three senders that stall after part of a frame, and one that writes nothing.
    std::vector<tcp::socket> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(connect());
        asio::write(stalled.back(), asio::buffer(std::string("\x00\x00\x00\x05", 4) + "ab"));
    }
    stalled.push_back(connect());

    // All four places are taken: a fifth connection is reset at once, so its sender queues.
    // A slow machine may see the reset already as the end of the connect.
    auto surplus = connect_with_timeout(m_io, m_server->local_endpoint(), 5000ms);
    if (surplus) {
        EXPECT_EQ(ending_of(*surplus, 5s), Ending::Reset);
    } else {
        EXPECT_NE(surplus.error().message.find("reset"), std::string::npos)
            << surplus.error().message;
    }
    ASSERT_TRUE(wait_until([&] { return !problems().empty(); }, 5s));
    EXPECT_NE(problems().front().find("connection(s) reset: already 4 open"), std::string::npos)
        << problems().front();

    // Once the stalled ones are cut for idling, frames arrive again, while those senders wait.
    ASSERT_TRUE(wait_until([&] { return problems().size() >= 5; }, 15s))
        << testing::PrintToString(problems());
    expect_server_still_takes_frames();
}

TEST_F(FrameServerTest, AFrameThatCannotBePutOutIsReset) {
    refuse_frames(true);
    EXPECT_EQ(send(frame("hi\n")), Ending::Reset);
    ASSERT_EQ(problems().size(), 1u);
    EXPECT_NE(problems()[0].find("frame not taken"), std::string::npos) << problems()[0];
    refuse_frames(false);
    expect_server_still_takes_frames();
}

// The connection of a whole frame ends only with its answer: in order once the message is
// settled, which may be long after its sender stopped sending; never for a frame followed by
// more bytes.
TEST_F(FrameServerTest, AFrameEndsItsConnectionOnlyWhenAnswered) {
    // A sender that keeps its end open is still answered at once.
    EXPECT_EQ(send(frame("open end\n"), true), Ending::Acked);
    EXPECT_EQ(frames().back(), "|open end");

    hold_frames(true);
    auto held = connect();
    asio::write(held, asio::buffer(frame("wait for me\n")));
    ASSERT_TRUE(wait_until([&] { return this->held() == 1; }, 5s));
    // Held: the sender sees nothing yet.
    EXPECT_EQ(ending_of(held, 300ms), Ending::Open);
    answer_held(true);

    auto answered = connect();
    asio::write(answered, asio::buffer(frame("answered\n")));
    ASSERT_TRUE(wait_until([&] { return this->held() == 1; }, 5s));
    EXPECT_EQ(ending_of(answered, 5s, [&] { answer_held(true); }), Ending::Acked);

    auto refused = connect();
    asio::write(refused, asio::buffer(frame("refused\n")));
    ASSERT_TRUE(wait_until([&] { return this->held() == 1; }, 5s));
    EXPECT_EQ(ending_of(refused, 5s, [&] { answer_held(false); }), Ending::Reset);
    hold_frames(false);

    // Bytes after a whole frame: never an orderly end, whether or not the frame was seen
    // before the rest arrived.
    EXPECT_EQ(send(frame("hi\n") + "more"), Ending::Reset);
    expect_server_still_takes_frames();
}

// A sender that gives up waiting for the answer resets its end: the frame is withdrawn, for
// whoever holds it not to put it out, and that is said. One that closes its end after the
// frame expects no answer and changes nothing.
TEST_F(FrameServerTest, ASenderThatGivesUpWithdrawsItsFrame) {
    hold_frames(true);
    auto closer = connect();
    asio::write(closer, asio::buffer(frame("no answer wanted\n")));
    closer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(wait_until([&] { return held() == 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(first_held_withdrawn());
    EXPECT_EQ(ending_of(closer, 5s, [&] { answer_held(true); }), Ending::Acked);

    auto quitter = connect();
    asio::write(quitter, asio::buffer(frame("gave up\n")));
    ASSERT_TRUE(wait_until([&] { return held() == 1; }, 5s));
    quitter.set_option(asio::socket_base::linger(true, 0));
    quitter.close();
    EXPECT_TRUE(wait_until([&] { return first_held_withdrawn(); }, 5s));
    ASSERT_TRUE(wait_until([&] { return !problems().empty(); }, 5s));
    EXPECT_NE(problems().back().find("its sender stopped waiting"), std::string::npos)
        << problems().back();
    answer_held(true);
    hold_frames(false);
    expect_server_still_takes_frames();
}

TEST_F(FrameServerTest, APeerThatIsNotAdmittedIsResetBeforeItsFrameIsRead) {
    refuse_peers(true);
    EXPECT_EQ(send(frame("let me in\n")), Ending::Reset);
    ASSERT_TRUE(wait_until([&] { return !problems().empty(); }, 5s));
    EXPECT_TRUE(problems()[0].starts_with("connection from 127.0.0.1:")) << problems()[0];
    EXPECT_NE(problems()[0].find("is not ours; reset"), std::string::npos) << problems()[0];
    EXPECT_EQ(frames(), std::vector<std::string>{});
    refuse_peers(false);
    expect_server_still_takes_frames();
}

TEST_F(FrameServerTest, StopEndsEveryConnectionAndTheListeningSocket) {
    auto stalled = connect();
    asio::write(stalled, asio::buffer(std::string("\x00\x00\x00\x05", 4) + "ab"));
    // Connections are accepted in order: once a later one has been served, this one is open.
    expect_server_still_takes_frames();
    // A frame whole but not answered when the server stops is reset too: its sender queues it.
    hold_frames(true);
    auto unanswered = connect();
    asio::write(unanswered, asio::buffer(frame("late\n")));
    ASSERT_TRUE(wait_until([&] { return held() == 1; }, 5s));
    const auto endpoint = m_server->local_endpoint();
    // Both reads wait before the stop: Wine shows a read that starts after a reset only the
    // end of stream.
    std::optional<std::error_code> stalled_end;
    char byte = 0;
    stalled.async_read_some(asio::buffer(&byte, 1),
                            [&](const std::error_code& ec, std::size_t) { stalled_end = ec; });
    EXPECT_EQ(ending_of(unanswered, 5s, [&] { m_server->stop(); }), Ending::Reset);
    m_io.restart();
    m_io.run_for(5s);
    ASSERT_TRUE(stalled_end.has_value()) << "the stalled connection was not ended";
    EXPECT_TRUE(*stalled_end && *stalled_end != asio::error::eof) << stalled_end->message();
    // An answer after the stop changes nothing.
    answer_held(true);
    auto after = connect_with_timeout(m_io, endpoint, 2000ms);
    EXPECT_FALSE(after) << "something still listens on the port";
}

} // namespace
} // namespace kiv
