// Serving an MCP client: the line reader, the one writer and its settles, and the serving of
// requests as they finish (by id, not in order), beside each other, cancelled, bounded and
// ended, with the perch's tools held by the test so that nothing depends on the clock.
#include "mcp/line_reader.hpp"
#include "mcp/serving.hpp"
#include "mcp/writer.hpp"

#include "kiv/mcp.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::mcp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long a test waits for something that should come at once before it fails.
constexpr auto k_limit = 20s;

// ----- the line reader -----

// A byte source that hands out the given chunks one read at a time, then the end of input.
struct ChunkSource {
    std::deque<std::string> chunks;
    int reads = 0;
    std::size_t taken = 0; // of the first chunk

    Result<std::size_t> operator()(std::span<char> buffer) {
        ++reads;
        if (chunks.empty()) {
            return std::size_t{0};
        }
        const auto& front = chunks.front();
        const auto count = std::min(front.size() - taken, buffer.size());
        std::copy_n(front.data() + taken, count, buffer.data());
        taken += count;
        if (taken == front.size()) {
            chunks.pop_front();
            taken = 0;
        }
        return count;
    }
};

// The lines of `input`, "!" standing for a line that was too long.
std::vector<std::string> lines_of(std::deque<std::string> input, std::size_t limit) {
    auto source = std::make_shared<ChunkSource>(ChunkSource{std::move(input)});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); }, limit);
    std::vector<std::string> lines;
    for (int n = 0; n < 1000; ++n) {
        auto line = reader.next();
        EXPECT_TRUE(line.has_value());
        if (!line || !*line) {
            break;
        }
        lines.push_back((*line)->too_long ? "!" : (*line)->text);
    }
    return lines;
}

std::deque<std::string> bytewise(std::string_view text) {
    std::deque<std::string> chunks;
    for (const char byte : text) {
        chunks.emplace_back(1, byte);
    }
    return chunks;
}

TEST(McpLines, SplitsLinesHoweverTheBytesArrive) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string input;
        Lines lines;
    };
    const Case cases[] = {
        {"a\nb\r\n\n\r\n\nc", {"a", "b", "c"}},
        {"one\n", {"one"}},
        {"last", {"last"}},
        {"a\r\rb\r\n", {"a\r\rb"}},
        {"\r", {}},
        {"", {}},
        {"x\n\n\n\n", {"x"}},
        {std::string("nu\0l\n", 5), {std::string("nu\0l", 4)}},
        // At the limit of 8, with and without "\r"; one over it, here and as the last line.
        {"12345678\n12345678\r\nok\n123456789\n123456789\r\nok\n123456789",
         {"12345678", "12345678", "ok", "!", "!", "ok", "!"}},
        {"12345678\r", {"12345678"}},
        {std::string(1000, 'x') + "\n" + std::string(9, 'y') + "\nafter", {"!", "!", "after"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of({c.input}, 8), c.lines) << c.input;
        EXPECT_EQ(lines_of(bytewise(c.input), 8), c.lines) << c.input;
    }
}

TEST(McpLines, ReportsALongLineBeforeReadingTheRestOfIt) {
    std::deque<std::string> chunks(1000, std::string(100, 'x'));
    chunks.emplace_back("\nnext\n");
    auto source = std::make_shared<ChunkSource>(ChunkSource{std::move(chunks)});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); }, 250);
    auto first = reader.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE((*first)->too_long);
    EXPECT_LE(source->reads, 3);
    auto second = reader.next();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->text, "next");
    EXPECT_FALSE((*second)->too_long);
    auto end = reader.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(McpLines, AReadErrorEndsReadingWithThatError) {
    int reads = 0;
    LineReader reader([&](std::span<char> buffer) -> Result<std::size_t> {
        if (++reads == 1) {
            buffer[0] = 'a';
            buffer[1] = '\n';
            buffer[2] = 'b';
            return std::size_t{3};
        }
        return make_error("pipe broke");
    });
    auto first = reader.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->text, "a");
    auto second = reader.next();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "pipe broke");
}

// ----- the one writer -----

// Whether each settle was told written or not, by label, once each.
class Settles {
public:
    Settle make(std::string label) {
        return [this, label = std::move(label)](bool written) {
            std::lock_guard lock(m_mutex);
            m_told.emplace_back(label, written);
            m_changed.notify_all();
        };
    }
    // What the settles were told so far, each label once: a second word for one is a failure.
    std::map<std::string, bool> told() {
        std::lock_guard lock(m_mutex);
        std::map<std::string, bool> told;
        for (const auto& [label, written] : m_told) {
            EXPECT_TRUE(told.emplace(label, written).second) << label << " was settled twice";
        }
        return told;
    }
    // Waits until `label` was told; false when it was not in time.
    bool wait_for(const std::string& label) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_limit, [&] {
            return std::any_of(m_told.begin(), m_told.end(),
                               [&](const auto& told) { return told.first == label; });
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, bool>> m_told;
};

TEST(McpWriter, AFailedWriteSettlesItsLineAndEveryLineAfterItAsNotWritten) {
    Settles settles;
    std::vector<std::string> written;
    int failures = 0;
    LineWriter writer(
        [&](std::string_view bytes) -> Result<void> {
            if (bytes.starts_with("two")) {
                return make_error("output closed");
            }
            written.emplace_back(bytes);
            return {};
        },
        [&](const Error& error) {
            EXPECT_EQ(error.message, "output closed");
            ++failures;
        });
    EXPECT_TRUE(writer.put("one", settles.make("one")));
    writer.put("two", settles.make("two"));
    writer.put("three", settles.make("three"));
    ASSERT_TRUE(settles.wait_for("three"));
    EXPECT_FALSE(writer.put("four", settles.make("four")));
    EXPECT_TRUE(writer.finish(k_write_grace));
    EXPECT_EQ(written, std::vector<std::string>{"one\n"});
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(settles.told(),
              (std::map<std::string, bool>{
                  {"one", true}, {"two", false}, {"three", false}, {"four", false}}));
}

// A write that blocks until the test opens the gate, as on an output nobody reads.
class Gate {
public:
    void enter() {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait_for(lock, k_limit, [&] { return m_open; });
    }
    bool entered(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_limit, [&] { return m_entered >= count; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
    bool m_open = false;
};

// The output stalls on a line: finishing gives it the grace, then settles it and every line
// behind it as not written and leaves the stuck write behind; when that write returns at last
// its line is not settled a second time.
TEST(McpWriter, FinishingOnAStalledOutputSettlesWhatIsLeftOnce) {
    Settles settles;
    auto gate = std::make_shared<Gate>();
    LineWriter writer(
        [gate](std::string_view bytes) -> Result<void> {
            if (bytes.starts_with("stuck")) {
                gate->enter();
            }
            return {};
        },
        {});
    writer.put("first", settles.make("first"));
    writer.put("stuck", settles.make("stuck"));
    writer.put("behind", settles.make("behind"));
    ASSERT_TRUE(gate->entered(1));
    EXPECT_FALSE(writer.finish(k_write_grace));
    EXPECT_EQ(settles.told(),
              (std::map<std::string, bool>{{"first", true}, {"stuck", false}, {"behind", false}}));
    gate->open(); // the stuck write returns on the writer's own thread, left behind
    EXPECT_FALSE(writer.finish(k_write_grace));
    EXPECT_EQ(settles.told().size(), 3u);
}

// ----- serving -----

// A reply as a client reads it: one line, valid JSON, a JSON-RPC 2.0 object.
Json parse_reply(std::string_view line) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    const Json json = Json::parse(line, nullptr, false);
    EXPECT_TRUE(json.is_object() && json.value("jsonrpc", "") == "2.0") << line;
    return json;
}

// The lines `serve` writes, as they come; a line whose text holds `fail_on` fails to be
// written.
class ReplySink {
public:
    explicit ReplySink(std::string fail_on = {}) : m_fail_on(std::move(fail_on)) {}

    Result<void> write(std::string_view bytes) {
        EXPECT_TRUE(bytes.ends_with('\n')) << bytes;
        bytes.remove_suffix(1);
        std::lock_guard lock(m_mutex);
        ++m_writes;
        if (!m_fail_on.empty() && bytes.find(m_fail_on) != std::string_view::npos) {
            return make_error("output closed");
        }
        m_replies.push_back(parse_reply(bytes));
        m_changed.notify_all();
        return {};
    }
    WriteBytes writer() {
        return [this](std::string_view bytes) { return write(bytes); };
    }
    // The reply to `id`, once written; null when none came in time.
    Json reply_to(const Json& id) {
        std::unique_lock lock(m_mutex);
        Json found;
        m_changed.wait_for(lock, k_limit, [&] {
            for (const Json& reply : m_replies) {
                if (reply.contains("id") && reply["id"] == id) {
                    found = reply;
                    return true;
                }
            }
            return false;
        });
        EXPECT_FALSE(found.is_null()) << "no reply to " << id;
        return found;
    }
    std::vector<Json> replies() {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }
    // The ids of the replies so far, in the order written.
    std::vector<Json> ids() {
        std::vector<Json> ids;
        for (const Json& reply : replies()) {
            ids.push_back(reply.value("id", Json()));
        }
        return ids;
    }
    int writes() {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

private:
    std::string m_fail_on;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_replies;
    int m_writes = 0;
};

// A perch's tools that the test holds: `wait` holds until it is cancelled, the test releases
// it or its own timeout runs out (at most 20 s); `inbox` takes "rows" whose settle the test
// reads, labelled by the order of the calls.
class HeldTools : public PerchTools {
public:
    Settles settles;

    ToolResult send(std::string_view to, std::string_view /*body*/) override {
        return {"sent to " + std::string(to), false};
    }
    ToolResult list(bool /*online_only*/) override { return {"listed", false}; }
    ToolResult inbox(std::optional<std::size_t> /*limit*/, bool /*peek*/,
                     std::stop_token /*cancel*/) override {
        std::string label;
        {
            std::lock_guard lock(m_mutex);
            label = "inbox " + std::to_string(++m_inboxes);
        }
        return {"taken by " + label, false, false, settles.make(label)};
    }
    ToolResult wait(std::chrono::milliseconds timeout, std::stop_token cancel) override {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        const std::uint64_t release = m_releases;
        const bool released =
            m_changed.wait_for(lock, cancel, std::min<std::chrono::milliseconds>(timeout, k_limit),
                               [&] { return m_releases > release; });
        if (cancel.stop_requested()) {
            ++m_cancelled;
            m_changed.notify_all();
            return {{}, false, true};
        }
        return {released ? "released" : "waited " + std::to_string(timeout.count()) + " ms", false};
    }

    void release_all() {
        std::lock_guard lock(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }
    // Waits until `started` waits have started and `cancelled` of them were cancelled.
    bool reached(int started, int cancelled) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_limit,
                                  [&] { return m_started == started && m_cancelled == cancelled; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    int m_started = 0;
    int m_cancelled = 0;
    int m_inboxes = 0;
    std::uint64_t m_releases = 0;
};

std::string wait_line(const Json& id, double seconds = 50) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "wait"}, {"arguments", {{"timeout_seconds", seconds}}}}}}
               .dump() +
           "\n";
}

std::string tool_line(const Json& id, std::string_view name, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}}
               .dump() +
           "\n";
}

std::string cancel_line(const Json& id) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "notifications/cancelled"},
                {"params", {{"requestId", id}, {"reason", "the user interrupted"}}}}
               .dump() +
           "\n";
}

std::string ping_line(const Json& id) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump() + "\n";
}

std::string text_of(const Json& reply) {
    return reply["result"]["content"][0].value("text", "");
}

TEST(McpServe, AnswersEachLineRefusesAnOverlongOneAndEndsTheWaitsAtTheEnd) {
    HeldTools tools;
    const Server server = perch_mcp_server("alice", tools);
    // A request of exactly the limit is read; one byte more is refused unread.
    const std::string head = R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"s":")";
    const std::string tail = "\"}}";
    const std::string at_limit =
        head + std::string(k_max_line_bytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), k_max_line_bytes);
    const std::string over_limit =
        head + std::string(k_max_line_bytes - head.size() - tail.size() + 1, 'x') + tail;

    std::deque<std::string> input = {
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\r\n",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n\n",
        at_limit + "\n",
        over_limit + "\r\n",
        "garbage\n",
        // Two requests joined by a NUL are one line that is no JSON.
        ping_line("a").substr(0, ping_line("a").size() - 1) + std::string(1, '\0') + ping_line("b"),
        wait_line(2),
        tool_line(3, "inbox", Json::object()),
    };
    auto source = std::make_shared<ChunkSource>(ChunkSource{std::move(input)});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); });
    ReplySink sink;
    const auto served = serve(server, reader, sink.writer());
    ASSERT_TRUE(served.has_value()) << served.error().message;

    std::map<std::string, Json> by_id;
    std::vector<int> null_id_codes;
    for (const Json& reply : sink.replies()) {
        if (reply["id"].is_null()) {
            null_id_codes.push_back(reply["error"].value("code", 0));
        } else {
            EXPECT_TRUE(by_id.emplace(reply["id"].dump(), reply).second) << reply;
        }
    }
    std::sort(null_id_codes.begin(), null_id_codes.end());
    EXPECT_EQ(null_id_codes, (std::vector<int>{k_parse_error, k_parse_error, k_invalid_request}));
    EXPECT_EQ(by_id.size(), 3u) << "no reply to the wait, nor to either half of the NUL line";
    EXPECT_EQ(by_id["1"]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(by_id["\"big\""]["result"], Json::object());
    // The end of input ended the wait before it answered; the inbox read before it was answered.
    EXPECT_EQ(text_of(by_id["3"]), "taken by inbox 1");
    EXPECT_EQ(tools.settles.told(), (std::map<std::string, bool>{{"inbox 1", true}}));
}

// A reply that cannot be written settles what its call took as not written, and so does every
// reply after it; serving ends with the failed write.
TEST(McpServe, ARepliesFailedWriteSettlesItsCallAsNotWrittenAndEndsServing) {
    HeldTools tools;
    const Server server = perch_mcp_server("alice", tools);
    auto source = std::make_shared<ChunkSource>(ChunkSource{{
        ping_line(1) + tool_line(2, "inbox", Json::object()) +
            tool_line(3, "inbox", Json::object()),
    }});
    LineReader reader([source](std::span<char> buffer) { return (*source)(buffer); });
    ReplySink sink("taken by inbox 1");
    const auto served = serve(server, reader, sink.writer());
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().message, "output closed");
    EXPECT_EQ(sink.ids(), std::vector<Json>{1});
    const auto told = tools.settles.told();
    EXPECT_EQ(told.at("inbox 1"), false);
    for (const auto& [label, written] : told) {
        EXPECT_FALSE(written) << label;
    }
}

// A source that the test feeds while `serve` reads it on another thread: a read waits for the
// next chunk, the end of input or a failure. One that waits 30 s fails, so that nothing hangs.
class FedSource {
public:
    void feed(std::string chunk) { push(Item{std::move(chunk), false}); }
    void end() { push(Item{{}, false}); }
    void fail(std::string message) { push(Item{std::move(message), true}); }

    Result<std::size_t> read(std::span<char> buffer) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 30s, [&] { return !m_items.empty(); })) {
            return make_error("the test fed nothing for 30 s");
        }
        Item& front = m_items.front();
        if (front.failure) {
            return make_error(front.text);
        }
        if (front.text.empty()) {
            return std::size_t{0}; // the end stays, for every later read
        }
        const auto count = std::min(front.text.size(), buffer.size());
        std::copy_n(front.text.data(), count, buffer.data());
        front.text.erase(0, count);
        if (front.text.empty()) {
            m_items.pop_front();
        }
        return count;
    }

private:
    struct Item {
        std::string text; // empty: the end of input
        bool failure = false;
    };
    void push(Item item) {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
};

// `serve` on input the test feeds as it goes, with the held tools.
class McpServeFed : public ::testing::Test {
protected:
    void SetUp() override {
        m_serving = std::thread([this] { m_served = serve_all(); });
    }
    void TearDown() override {
        if (m_serving.joinable()) {
            m_source.end();
            m_tools.release_all();
            m_serving.join();
        }
    }
    // Ends the input and waits for `serve` to return.
    Result<void> end_input() {
        m_source.end();
        m_serving.join();
        return m_served;
    }

    Result<void> serve_all() { return serve(m_server, m_reader, m_sink.writer()); }

    HeldTools m_tools;
    const Server m_server = perch_mcp_server("alice", m_tools);
    FedSource m_source;
    ReplySink m_sink;
    LineReader m_reader{[this](std::span<char> buffer) { return m_source.read(buffer); }};
    Result<void> m_served;
    std::thread m_serving;
};

// Replies come as they are ready, correlated by id: two waits run beside each other and beside
// every quick request, and a third with its own short timeout ends by itself while the first two
// still run.
TEST_F(McpServeFed, RepliesComeAsTheyAreReadyAndWaitsRunBesideEverything) {
    m_source.feed(wait_line("A") + wait_line("B") + ping_line(1));
    EXPECT_EQ(m_sink.reply_to(1)["result"], Json::object());
    EXPECT_TRUE(m_tools.reached(2, 0));
    m_source.feed(tool_line(2, "inbox", Json::object()) +
                  tool_line(3, "send", {{"to", "bob"}, {"body", "x"}}) +
                  tool_line(4, "list", Json::object()) + wait_line("C", 0.05));
    EXPECT_EQ(text_of(m_sink.reply_to(2)), "taken by inbox 1");
    EXPECT_EQ(text_of(m_sink.reply_to(3)), "sent to bob");
    EXPECT_EQ(text_of(m_sink.reply_to(4)), "listed");
    EXPECT_EQ(text_of(m_sink.reply_to("C")), "waited 50 ms");
    EXPECT_TRUE(m_tools.reached(3, 0));
    for (const Json& reply : m_sink.replies()) {
        EXPECT_NE(reply["id"], "A") << "a wait was answered before it was released";
        EXPECT_NE(reply["id"], "B") << "a wait was answered before it was released";
    }
    m_tools.release_all();
    EXPECT_EQ(text_of(m_sink.reply_to("A")), "released");
    EXPECT_EQ(text_of(m_sink.reply_to("B")), "released");
    ASSERT_TRUE(end_input().has_value());
    EXPECT_EQ(m_tools.settles.told(), (std::map<std::string, bool>{{"inbox 1", true}}));
}

// At most k_max_long_calls waits run at once; one more is answered at once with a failed result
// that says so, and once they have ended a wait runs again.
TEST_F(McpServeFed, AtMostEightWaitsRunAtOnceAndOneMoreIsToldSo) {
    std::string waits;
    for (int n = 1; n <= static_cast<int>(k_max_long_calls); ++n) {
        waits += wait_line(n);
    }
    m_source.feed(waits);
    ASSERT_TRUE(m_tools.reached(static_cast<int>(k_max_long_calls), 0));
    m_source.feed(wait_line("one more") + ping_line("p"));
    const Json refused = m_sink.reply_to("one more");
    EXPECT_EQ(refused["result"]["isError"], true) << refused;
    EXPECT_NE(text_of(refused).find(std::to_string(k_max_long_calls) + " calls that wait"),
              std::string::npos)
        << refused;
    EXPECT_EQ(m_sink.reply_to("p")["result"], Json::object());
    m_tools.release_all();
    for (int n = 1; n <= static_cast<int>(k_max_long_calls); ++n) {
        EXPECT_EQ(text_of(m_sink.reply_to(n)), "released");
    }
    m_source.feed(wait_line("again"));
    EXPECT_TRUE(m_tools.reached(static_cast<int>(k_max_long_calls) + 1, 0));
    m_tools.release_all();
    EXPECT_EQ(text_of(m_sink.reply_to("again")), "released");
    ASSERT_TRUE(end_input().has_value());
}

// The client's cancel ends the wait it names, running or not yet started, unanswered, and
// nothing else: the id names it, not its text ("1" is not 1).
TEST_F(McpServeFed, ACancelEndsTheWaitItNamesRunningOrNotYetStarted) {
    m_source.feed(wait_line("w") + ping_line(2) + wait_line(1) + wait_line(3));
    EXPECT_TRUE(m_tools.reached(3, 0));
    m_source.feed(cancel_line("1") + cancel_line(2) + cancel_line(1) + cancel_line("w"));
    EXPECT_EQ(m_sink.reply_to(2)["result"], Json::object());
    EXPECT_TRUE(m_tools.reached(3, 2)); // "w" and 1 cancelled; 3 holds

    // Cancelled in the same breath as it was asked for: it ends before it waits.
    m_source.feed(wait_line(5) + cancel_line(5) + ping_line(6));
    EXPECT_EQ(m_sink.reply_to(6)["result"], Json::object());
    EXPECT_TRUE(m_tools.reached(4, 3));

    m_tools.release_all();
    EXPECT_EQ(text_of(m_sink.reply_to(3)), "released");
    ASSERT_TRUE(end_input().has_value());
    auto ids = m_sink.ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<Json>{2, 3, 6}));
}

// The modern era's cancel carries the request envelope beside the id it names: it ends that
// wait alike, and the other modern wait is answered in the modern shape.
TEST_F(McpServeFed, AModernCancelEndsTheWaitItNames) {
    const Json envelope = {
        {"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
        {"io.modelcontextprotocol/clientInfo", {{"name", "c"}, {"version", "1"}}},
        {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    const auto modern = [&](std::string line) {
        Json json = Json::parse(line);
        json["params"]["_meta"] = envelope;
        return json.dump() + "\n";
    };
    m_source.feed(modern(wait_line(0)) + modern(wait_line(1)));
    EXPECT_TRUE(m_tools.reached(2, 0));
    m_source.feed(modern(cancel_line(0)) + ping_line("p"));
    EXPECT_EQ(m_sink.reply_to("p")["result"], Json::object());
    EXPECT_TRUE(m_tools.reached(2, 1));
    m_tools.release_all();
    const Json released = m_sink.reply_to(1);
    EXPECT_EQ(text_of(released), "released");
    EXPECT_EQ(released["result"]["resultType"], "complete") << released;
    ASSERT_TRUE(end_input().has_value());
    auto ids = m_sink.ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<Json>{1, "p"}));
}

// The end of input means the client is gone: a running wait ends unanswered, and what was read
// before the end is answered.
TEST_F(McpServeFed, TheEndOfInputEndsTheWaitsAndAnswersWhatWasRead) {
    m_source.feed(wait_line(1));
    EXPECT_TRUE(m_tools.reached(1, 0));
    m_source.feed(tool_line(2, "inbox", Json::object()));
    ASSERT_TRUE(end_input().has_value());
    EXPECT_TRUE(m_tools.reached(1, 1));
    EXPECT_EQ(m_sink.ids(), std::vector<Json>{2});
    EXPECT_EQ(m_tools.settles.told(), (std::map<std::string, bool>{{"inbox 1", true}}));
}

// A failed read ends serving with its error: the running wait is cancelled, and what was read
// before it is still answered.
TEST_F(McpServeFed, AFailedReadCancelsTheRunningWait) {
    m_source.feed(wait_line(1) + ping_line(2));
    EXPECT_TRUE(m_tools.reached(1, 0));
    m_source.fail("pipe broke");
    const auto served = end_input();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().message, "pipe broke");
    EXPECT_TRUE(m_tools.reached(1, 1));
    EXPECT_EQ(m_sink.ids(), std::vector<Json>{2});
}

// A stop while a reply is stuck on an output nobody reads: finishing gives it the grace, then
// settles it as not written (what it took goes back) and leaves the write behind; the reader,
// still waiting on its input, answers nothing more.
TEST(McpServing, AStopWithAStalledReplySettlesItAsNotWritten) {
    HeldTools tools;
    const Server server = perch_mcp_server("alice", tools);
    auto gate = std::make_shared<Gate>();
    Serving serving(server, [gate](std::string_view bytes) -> Result<void> {
        if (bytes.find("taken by") != std::string_view::npos) {
            gate->enter();
        }
        return {};
    });
    FedSource source;
    LineReader reader([&source](std::span<char> buffer) { return source.read(buffer); });
    Result<void> read;
    std::thread reading([&] { read = serving.read(reader); });

    source.feed(tool_line(1, "inbox", Json::object()));
    ASSERT_TRUE(gate->entered(1));
    EXPECT_FALSE(serving.client_gone());
    EXPECT_FALSE(serving.finish()) << "the writer's thread is stuck in its write";
    EXPECT_EQ(tools.settles.told(), (std::map<std::string, bool>{{"inbox 1", false}}));
    // Read after the stop: not answered, and nothing taken for it.
    source.feed(tool_line(2, "inbox", Json::object()) + ping_line(3));
    gate->open();
    source.end();
    reading.join();
    EXPECT_TRUE(read.has_value());
    EXPECT_EQ(tools.settles.told(), (std::map<std::string, bool>{{"inbox 1", false}}));
}

// The server's own notifications go through the same writer once the client said it is
// initialized, each settled as a reply is; once the client is gone none is taken.
TEST(McpServing, ANotificationIsWrittenThroughTheOneWriterAndSettled) {
    HeldTools tools;
    const Server server = perch_mcp_server("alice", tools);
    ReplySink sink;
    std::mutex mutex;
    std::condition_variable changed;
    bool initialized = false;
    ServeOptions options;
    options.on_initialized = [&] {
        std::lock_guard lock(mutex);
        initialized = true;
        changed.notify_all();
    };
    std::vector<std::string> lines;
    Serving serving(
        server,
        [&](std::string_view bytes) -> Result<void> {
            {
                std::lock_guard lock(mutex);
                lines.emplace_back(bytes);
            }
            return sink.write(bytes);
        },
        options);
    FedSource source;
    LineReader reader([&source](std::span<char> buffer) { return source.read(buffer); });
    Result<void> read;
    std::thread reading([&] { read = serving.read(reader); });

    source.feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, k_limit, [&] { return initialized; }));
    }
    Settles settles;
    EXPECT_TRUE(serving.notify("notifications/claude/channel",
                               {{"content", "hi"}, {"meta", {{"from", "bob"}}}},
                               settles.make("push")));
    ASSERT_TRUE(settles.wait_for("push"));
    source.end();
    reading.join();
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(serving.client_gone());
    EXPECT_FALSE(serving.notify("notifications/claude/channel", {{"content", "late"}},
                                settles.make("late")));
    EXPECT_TRUE(serving.finish());
    EXPECT_EQ(settles.told(), (std::map<std::string, bool>{{"push", true}, {"late", false}}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":)"
                         R"({"content":"hi","meta":{"from":"bob"}}})"
                         "\n"});
}

} // namespace
} // namespace kiv::mcp
