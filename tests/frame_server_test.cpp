// The listener's network side in process: every kind of hostile connection is refused alone,
// and the next good frame still arrives.
#include "common/protocol.hpp"
#include "kiv/frame_server.hpp"

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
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
enum class Ending { Orderly, Reset, Open };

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
            [this](std::string_view sender, std::string_view body) -> Result<void> {
                std::lock_guard lock(m_mutex);
                if (m_refuse) {
                    return make_error("output closed");
                }
                m_frames.push_back(std::string(sender) + "|" + std::string(body));
                return {};
            },
            [this](std::string_view line) {
                std::lock_guard lock(m_mutex);
                m_problems.emplace_back(line);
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
        tcp::socket stream = connect();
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
        char byte;
        stream.async_read_some(asio::buffer(&byte, 1),
                               [&](const std::error_code& ec, std::size_t) { result = ec; });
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
        return *result == asio::error::eof ? Ending::Orderly : Ending::Reset;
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

    // A good frame still arrives, as the n-th frame taken.
    void expect_server_still_takes_frames() {
        const auto before = frames().size();
        EXPECT_EQ(send(frame("__REPLY_TO__:me\nstill here\n")), Ending::Orderly);
        const auto taken = frames();
        ASSERT_EQ(taken.size(), before + 1);
        EXPECT_EQ(taken.back(), "me|still here");
    }

    asio::io_context m_io;
    std::unique_ptr<FrameServer> m_server;

private:
    std::mutex m_mutex;
    bool m_refuse = false;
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
        {"__REPLY_TO__:a\nline one\nline two\n\n", "a|line one\nline two\n"},
        {"__REPLY_TO__:s\xC3\xA9\n\xE2\x9C\x93\n", "s\xC3\xA9|\xE2\x9C\x93"},
        {"x" + std::string(1020, 'y') + "\n", "|x" + std::string(1020, 'y')}, // 1022 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(frame(c.payload)), Ending::Orderly) << c.taken;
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
        {"ends inside the prefix", std::string("\x00\x00", 2), false, Ending::Orderly,
         "ended after 2 of the 4 bytes of the length prefix"},
        {"ends inside the payload", std::string("\x00\x00\x00\x0A", 4) + "abc", false,
         Ending::Orderly, "ended after 3 of the 10 bytes it announced"},
        {"never finishes", std::string("\x00\x00\x00\x0A", 4) + "abc", true, Ending::Reset,
         "no byte for 300 ms"},
        {"never sends its end", frame("hi\n"), true, Ending::Orderly,
         "no byte for 300 ms after the frame"},
        {"not UTF-8", frame("a\xFF\n"), false, Ending::Reset, "sent a payload that is not UTF-8"},
        {"a surrogate in UTF-8", frame("\xED\xA0\x80\n"), false, Ending::Reset,
         "sent a payload that is not UTF-8"},
        {"no final line feed", frame("hi"), false, Ending::Reset, "not a message"},
        {"empty payload", frame(""), false, Ending::Reset, "not a message"},
        {"reply line without a body", frame("__REPLY_TO__:a\n"), false, Ending::Reset,
         "not a message"},
        {"bytes after the frame", frame("hi\n") + "more", false, Ending::Orderly,
         "sent 4 bytes after its frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames_before = frames().size();
        const auto problems_before = problems().size();
        EXPECT_EQ(send(c.bytes, c.keep_open), c.ending);
        // The frame followed by bytes was whole: it is taken before the rest is refused.
        const bool taken = std::string_view(c.name) == "bytes after the frame" ||
                           std::string_view(c.name) == "never sends its end";
        EXPECT_EQ(frames().size(), frames_before + (taken ? 1 : 0));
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
    auto surplus = connect();
    EXPECT_EQ(ending_of(surplus, 5s), Ending::Reset);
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
    EXPECT_NE(problems()[0].find("frame not taken: output closed"), std::string::npos)
        << problems()[0];
    refuse_frames(false);
    expect_server_still_takes_frames();
}

TEST_F(FrameServerTest, StopEndsEveryConnectionAndTheListeningSocket) {
    auto stalled = connect();
    asio::write(stalled, asio::buffer(std::string("\x00\x00\x00\x05", 4) + "ab"));
    // Connections are accepted in order: once a later one has been served, this one is open.
    expect_server_still_takes_frames();
    const auto endpoint = m_server->local_endpoint();
    EXPECT_EQ(ending_of(stalled, 5s, [&] { m_server->stop(); }), Ending::Reset);
    auto after = connect_with_timeout(m_io, endpoint, 2000ms);
    EXPECT_FALSE(after) << "something still listens on the port";
}

} // namespace
} // namespace kiv
