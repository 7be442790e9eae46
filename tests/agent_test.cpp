// The agent side in process: a listener whose output stalls, stops, counts and times out, with
// real senders on loopback and a real spool, and not one message lost or put out twice.
#include "agent/listener.hpp"

#include "common/kivery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using agent::ListenEnd;
using agent::ListenOptions;
using test::Message;

// An output whose reader can stop reading: a write waits while the gate is shut.
class GatedOutput final : public LineOutput {
public:
    Result<void> write(std::string_view lines) override {
        std::unique_lock lock(m_mutex);
        ++m_writing;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        m_text.append(lines);
        --m_writing;
        m_changed.notify_all();
        return {};
    }

    void set_open(bool open) {
        std::lock_guard lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }

    // Waits until a write is blocked at the gate, or until no write is under way.
    bool wait_blocked(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_writing > 0; });
    }
    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_writing == 0; });
    }

    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_writing = 0;
    std::string m_text;
};

class NullOutput final : public LineOutput {
public:
    Result<void> write(std::string_view) override { return {}; }
};

// A stop request the test gives.
class Stopper {
public:
    agent::StopWait wait() {
        return [this](std::chrono::milliseconds limit) {
            std::unique_lock lock(m_mutex);
            return m_changed.wait_for(lock, limit, [this] { return m_stopped; });
        };
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

// The messages in the JSON lines a listener put out, with the way each came.
std::vector<Message> messages_in(const std::string& text, std::string_view target,
                                 std::vector<std::string>* ways = nullptr) {
    std::vector<Message> found;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        EXPECT_TRUE(line.is_object()) << text.substr(start, end - start);
        if (!line.is_object()) {
            continue;
        }
        found.push_back({std::string(target), line.value("from", ""), line.value("body", "")});
        if (ways != nullptr) {
            ways->push_back(line.value("via", ""));
        }
    }
    EXPECT_EQ(start, text.size()) << "a line was cut: " << text.substr(start);
    return found;
}

// The messages waiting in the spool of `id`, as a reader would be handed them next.
std::vector<Message> waiting_in_spool(std::string_view id) {
    std::vector<Message> found;
    auto rows = peek_pending(id, kivery_dir());
    EXPECT_TRUE(rows) << rows.error().message;
    for (const SpoolMessage& row : rows.value_or(std::vector<SpoolMessage>{})) {
        found.push_back({std::string(id), row.from_id, row.body});
    }
    return found;
}

class AgentListener : public test::NukHomeTest {
protected:
    // Starts the listener on a thread of its own and waits until it serves the perch.
    void start(std::string id, ListenOptions options = {}) {
        m_id = std::move(id);
        m_ended = std::async(std::launch::async, [this, options] {
            return agent::run_listener(m_id, options, m_out, std::make_shared<NullOutput>(),
                                       m_stopper.wait());
        });
        ASSERT_TRUE(test::wait_until(
            [&] {
                return lookup_agent_address(m_id, kivery_dir()).has_value() ||
                       m_ended.wait_for(0ms) == std::future_status::ready;
            },
            20s));
        ASSERT_NE(m_ended.wait_for(0ms), std::future_status::ready) << "it ended at once";
    }

    // Waits for the end, at most `limit`.
    Result<ListenEnd> ended(std::chrono::milliseconds limit = 20s) {
        if (m_ended.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the listener did not end within " << limit.count() << " ms";
            m_stopper.stop();
            m_out->set_open(true);
        }
        return m_ended.get();
    }

    // Sends from `senders` threads at once; answers the messages sent.
    std::vector<Message> send_many(int count, int senders, const std::string& body_tail = "") {
        std::vector<Message> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(
                {m_id, "s" + std::to_string(i % senders), std::to_string(i) + " " + body_tail});
        }
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([&, s] {
                for (std::size_t i = static_cast<std::size_t>(s); i < sent.size();
                     i += static_cast<std::size_t>(senders)) {
                    if (!deliver_message(m_id, sent[i].sender, sent[i].body)) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0);
        return sent;
    }

    std::string m_id;
    std::shared_ptr<GatedOutput> m_out = std::make_shared<GatedOutput>();
    Stopper m_stopper;
    std::future<Result<ListenEnd>> m_ended;
};

// A reader that stops reading holds up no sender and loses nothing: what the output did not
// take within the limit waits in the spool, and the stop does not wait for the output.
TEST_F(AgentListener, AStalledOutputLosesNothingAndHoldsUpNoStop) {
    ListenOptions options;
    options.printer.settle_limit = 300ms;
    start("stall", options);
    ASSERT_NO_FATAL_FAILURE();
    m_out->set_open(false);
    const auto sent = send_many(40, 8, std::string(8000, 'x'));
    ASSERT_TRUE(m_out->wait_blocked(5s));
    m_stopper.stop();
    // The output is still shut: the listener ends all the same.
    const auto end = ended();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, ListenEnd::Stopped);
    EXPECT_FALSE(lookup_agent_address("stall", kivery_dir()));

    // The reader reads again: the line it was blocked on comes out, and its copy leaves the
    // spool.
    m_out->set_open(true);
    ASSERT_TRUE(m_out->wait_idle(5s));
    ASSERT_TRUE(test::wait_until(
        [&] {
            return messages_in(m_out->text(), "stall").size() +
                       static_cast<std::size_t>(count_pending("stall", kivery_dir()).value_or(0)) ==
                   sent.size();
        },
        10s));
    auto found = messages_in(m_out->text(), "stall");
    const auto spooled = waiting_in_spool("stall");
    EXPECT_FALSE(spooled.empty()) << "nothing waited in the spool";
    found.insert(found.end(), spooled.begin(), spooled.end());
    const auto reckoning = test::reckon(sent, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
}

// Once the output takes lines again the listener drains what it stored, in the same run.
TEST_F(AgentListener, WhatWaitedInTheSpoolComesOutWhenTheOutputTakesLinesAgain) {
    ASSERT_TRUE(queue_message("back", "q", "queued before", kivery_dir()));
    ListenOptions options;
    options.printer.settle_limit = 200ms;
    m_out->set_open(false);
    start("back", options);
    ASSERT_NO_FATAL_FAILURE();
    ASSERT_TRUE(m_out->wait_blocked(5s));
    const auto sent = send_many(12, 3);
    m_out->set_open(true);
    std::vector<Message> all = sent;
    all.push_back({"back", "q", "queued before"});
    ASSERT_TRUE(test::wait_until(
        [&] { return messages_in(m_out->text(), "back").size() >= all.size(); }, 20s))
        << m_out->text();
    m_stopper.stop();
    ASSERT_TRUE(ended());
    std::vector<std::string> ways;
    const auto found = messages_in(m_out->text(), "back", &ways);
    const auto reckoning = test::reckon(all, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
    // The row that waited came first; frames the output did not take came back from the spool.
    EXPECT_EQ(found.front().body, "queued before");
    EXPECT_GT(std::count(ways.begin(), ways.end(), "spool"), 1) << m_out->text();
    EXPECT_EQ(count_pending("back", kivery_dir()).value_or(-1), 0);
}

// The count ends the listener after the waiting rows and then the frames; what comes later
// waits in the spool, and the time limit ends a listener whose count does not come.
TEST_F(AgentListener, ACountEndsItAndLaterMessagesWaitInTheSpool) {
    for (const char* body : {"first", "second"}) {
        ASSERT_TRUE(queue_message("counted", "q", body, kivery_dir()));
    }
    ListenOptions options;
    options.printer.count = 3;
    start("counted", options);
    ASSERT_NO_FATAL_FAILURE();
    // The third line may race the others: each message is put out or left waiting, never both.
    const auto sent = send_many(6, 3);
    const auto end = ended();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, ListenEnd::CountReached);
    const auto printed = messages_in(m_out->text(), "counted");
    ASSERT_EQ(printed.size(), 3u) << m_out->text();
    EXPECT_EQ(printed[0].body, "first");
    EXPECT_EQ(printed[1].body, "second");
    EXPECT_FALSE(lookup_agent_address("counted", kivery_dir()));
    EXPECT_FALSE(std::filesystem::exists(perch_dir("counted") / "ready"));

    std::vector<Message> all = sent;
    all.push_back({"counted", "q", "first"});
    all.push_back({"counted", "q", "second"});
    auto found = printed;
    const auto spooled = waiting_in_spool("counted");
    found.insert(found.end(), spooled.begin(), spooled.end());
    const auto reckoning = test::reckon(all, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
}

TEST_F(AgentListener, TheTimeLimitEndsItWithWhatArrived) {
    ListenOptions options;
    options.printer.count = 5;
    options.timeout = 1500ms;
    start("timed", options);
    ASSERT_NO_FATAL_FAILURE();
    // On a loaded machine the sends may outlast the limit: whatever did not arrive in time
    // waits in the spool, and nothing is both printed and waiting.
    const auto sent = send_many(2, 1);
    const auto end = ended();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, ListenEnd::TimedOut);
    auto found = messages_in(m_out->text(), "timed");
    const auto waiting = waiting_in_spool("timed");
    found.insert(found.end(), waiting.begin(), waiting.end());
    const auto reckoning = test::reckon(sent, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning;
}

} // namespace
} // namespace kiv
