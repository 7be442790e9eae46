// A message is handed over once, by its id, whichever of its copies a reader meets first: the
// windows in which two copies of one message used to reach two readers, each closed.

#include "agent/printer.hpp"

#include "common/kivery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/types.h>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;

// Generous: kiv starts slowly under Wine and on a busy machine.
constexpr auto k_run_limit = 60s;

// A body larger than any pipe holds, so that a reader writing it to a pipe nobody reads is held
// in the write, with a word in front that tells the messages apart.
std::string large_body(std::string_view word) {
    return std::string(word) + ":" + std::string(1024 * 1024, 'x');
}

// How many whole lines of `text` carry `word`: a line cut short by a stop is not a message
// handed over.
int whole_lines_with(const std::string& text, std::string_view word) {
    int found = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (std::string_view(text).substr(start, end - start).find(word) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

// How many messages the perch has recorded as handed over.
[[maybe_unused]] std::int64_t handed_over(std::string_view id) {
    auto db = open_spool(id, kivery_dir());
    if (!db) {
        return -1;
    }
    auto count = db->prepare("SELECT COUNT(*) FROM handover WHERE done_at IS NOT NULL");
    if (!count || !count->step().value_or(false)) {
        return -1;
    }
    return count->column_int(0).value_or(-1);
}

std::string stop_event() {
    return R"({"session_id":"s","hook_event_name":"Stop","stop_hook_active":false})";
}

class Handover : public test::NukHomeTest {
protected:
    static test::ProcessOutput kiv(const std::vector<std::string>& arguments,
                                   const std::string& input = "") {
        auto run = test::run_process(test::kiv_program(), arguments, input);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(test::ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    // Whole lines with `word` that every other reader hands over now: inbox, then a hook.
    static int other_readers_hand_over(std::string_view id, std::string_view word) {
        const auto inbox = kiv({"inbox", std::string(id)});
        EXPECT_EQ(inbox.exit_code, 0) << inbox.err;
        const auto hook = kiv({"hook", std::string(id)}, stop_event());
        EXPECT_EQ(hook.exit_code, 0) << hook.err;
        return whole_lines_with(inbox.out, word) + (hook.out.find(word) != std::string::npos);
    }
};

// A copy that turns up for a message the spool holds already, or has handed over, is not stored
// again: a listener killed between storing a frame and answering it, whose sender then stores
// its own copy, and a sender that stores its copy after the listener printed the frame.
TEST_F(Handover, ACopyOfAMessageIsStoredOnceAndNotAfterItWasHandedOver) {
    const std::string id = "copies";
    const auto first = store_message(id, {"bob", "one", "m-one"}, kivery_dir());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_GT(*first, 0);
    EXPECT_EQ(store_message(id, {"bob", "one", "m-one"}, kivery_dir()).value_or(-1), 0);
    EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 1);

    auto taken = lease_pending(id, kivery_dir(), std::nullopt);
    ASSERT_TRUE(taken) << taken.error().message;
    ASSERT_EQ(taken->size(), 1U);
    EXPECT_EQ((*taken)[0].msg_id, "m-one");
    ASSERT_TRUE(confirm_taken(id, kivery_dir(), taken_ids(*taken)));
    EXPECT_EQ(store_message(id, {"bob", "one", "m-one"}, kivery_dir()).value_or(-1), 0);
    EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 0);

    // A frame put out whole by a listener counts as handed over as well.
    ASSERT_EQ(claim_message(id, kivery_dir(), "m-two").value_or(Claim::Held), Claim::Ours);
    EXPECT_GT(store_message(id, {"bob", "two", "m-two"}, kivery_dir()).value_or(-1), 0);
    // While it is written, its copy is nobody else's.
    EXPECT_TRUE(peek_pending(id, kivery_dir()).value_or(std::vector<SpoolMessage>{1}).empty());
    ASSERT_TRUE(confirm_handed(id, kivery_dir(), {"m-two"}));
    EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 0);
    EXPECT_EQ(claim_message(id, kivery_dir(), "m-two").value_or(Claim::Ours), Claim::Handed);

    // A claim let go leaves the copy waiting, with its id.
    ASSERT_EQ(claim_message(id, kivery_dir(), "m-three").value_or(Claim::Held), Claim::Ours);
    EXPECT_GT(store_message(id, {"bob", "three", "m-three"}, kivery_dir()).value_or(-1), 0);
    ASSERT_TRUE(release_claims(id, kivery_dir(), {"m-three"}));
    const auto waiting = peek_pending(id, kivery_dir()).value_or(std::vector<SpoolMessage>{});
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_EQ(waiting[0].msg_id, "m-three");
    EXPECT_EQ(waiting[0].body, "three");
}

// A listener's frame and the copy its sender stored after giving up on the answer: one line
// comes out, whichever the printer meets first, and the spool is left empty.
class HeldOutput final : public LineOutput {
public:
    Result<void> write(std::string_view lines) override {
        std::unique_lock lock(m_mutex);
        if (m_writes++ == 0) {
            m_changed.notify_all();
            m_changed.wait_for(lock, 20s, [this] { return m_open; });
        }
        m_text.append(lines);
        m_changed.notify_all();
        return {};
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool wait_for(std::string_view word, int lines) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s,
                                  [&] { return whole_lines_with(m_text, word) >= lines; });
    }
    bool wait_first_write() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [this] { return m_writes > 0; });
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_writes = 0;
    bool m_open = false;
    std::string m_text;
};

class NoNotes final : public LineOutput {
public:
    Result<void> write(std::string_view lines) override {
        ADD_FAILURE() << lines;
        return {};
    }
};

TEST_F(Handover, AFrameAndItsSendersCopyComeOutOnce) {
    struct Case {
        const char* name;
        bool copy_first; // the sender's copy waits before the listener starts
    };
    for (const Case c : {Case{"copy first", true}, Case{"frame first", false}}) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("frame-") + (c.copy_first ? "a" : "b");
        const std::string msg_id = c.copy_first ? "frame-a" : "frame-b";
        auto out = std::make_shared<HeldOutput>();
        // A message ahead holds the output, so that the frame waits in line behind it.
        ASSERT_TRUE(store_message(id, {"q", "ahead", "ahead-" + msg_id}, kivery_dir()));
        if (c.copy_first) {
            ASSERT_TRUE(store_message(id, {"s", "the message", msg_id}, kivery_dir()));
        }
        agent::Printer printer(id, kivery_dir(), out, std::make_shared<NoNotes>(),
                               {.settle_limit = 120s, .count = std::nullopt});
        printer.start();
        ASSERT_TRUE(out->wait_first_write());
        bool answered = false;
        printer.on_frame(msg_id, "s", "the message", Settle([&](bool taken) { answered = taken; }));
        if (!c.copy_first) {
            ASSERT_TRUE(store_message(id, {"s", "the message", msg_id}, kivery_dir()));
            printer.spool_changed();
        }
        out->open();
        ASSERT_TRUE(out->wait_for("the message", 1)) << out->text();
        // Whatever else the printer does now, it would do within a drain or two.
        printer.spool_changed();
        ASSERT_TRUE(test::wait_until([&] { return count_pending(id, kivery_dir()) == 0; }, 20s));
        printer.shut_down();
        EXPECT_EQ(whole_lines_with(out->text(), "the message"), 1) << out->text();
        EXPECT_TRUE(answered);
        EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 0);
    }
}

// A reader held in a write to an output nobody reads keeps what it took, and with it every copy
// of those messages, whatever PID namespace it runs in: no other reader hands them over
// meanwhile, and once its write ends they are gone.
TEST_F(Handover, AReaderHeldInAWriteKeepsItsMessagesFromOtherReaders) {
    KIV_SKIP_WITHOUT_PROGRAM();
    struct Case {
        const char* name;
        std::vector<std::string> wrapper; // what the reader is started under
    };
    std::vector<Case> cases = {{"same namespace", {}}};
#ifdef __linux__
    // A container or sandbox: the reader sees another process ID for itself.
    if (const auto probe =
            test::run_process("unshare", {"--pid", "--fork", "--mount-proc", "true"}, "");
        probe && probe->exit_code == 0) {
        cases.push_back({"another PID namespace", {"unshare", "--pid", "--fork", "--mount-proc"}});
    } else {
        std::printf(
            "skipped the PID namespace case: unshare --pid --mount-proc is not allowed here\n");
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.wrapper.empty() ? "held" : "held-ns";
        const std::string body = large_body("held-" + id);
        const auto msg_id = store_message(id, {"bob", body, ""}, kivery_dir());
        ASSERT_TRUE(msg_id) << msg_id.error().message;
        std::vector<std::string> arguments = c.wrapper;
        arguments.push_back(test::kiv_program());
        arguments.insert(arguments.end(), {"inbox", id});
        // Standard output is a pipe that this test reads only once it asks the child to end.
        auto reader = Process::start(arguments[0], {arguments.begin() + 1, arguments.end()},
                                     {.output = test::Output::pipes});
        ASSERT_TRUE(reader) << reader.error().message;
        ASSERT_TRUE(test::wait_until(
            [&] {
                return peek_pending(id, kivery_dir())
                    .value_or(std::vector<SpoolMessage>{1})
                    .empty();
            },
            k_run_limit));
        EXPECT_EQ(other_readers_hand_over(id, "held-" + id), 0);
        const auto exit = reader->wait(k_run_limit);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0) << reader->err();
        EXPECT_EQ(whole_lines_with(reader->out(), "held-" + id), 1);
        EXPECT_EQ(other_readers_hand_over(id, "held-" + id), 0);
        EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 0);
    }
}

// A listener whose output stalls in the middle of a line keeps a copy of that message, so that
// its sender is answered; no other reader hands that copy over while the line is written, and
// once it is written whole the copy is gone.
TEST_F(Handover, AStalledListenerLineIsHandedOverOnce) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const std::string id = "stalled";
    auto listener = Process::start(test::kiv_program(), {"listen", id},
                                   {.output = test::Output::pipes, .console = test::Console::own});
    ASSERT_TRUE(listener) << listener.error().message;
    ASSERT_TRUE(test::wait_until(
        [&] {
            return fs::exists(perch_dir(id) / k_ready_marker) &&
                   lookup_agent_pid(id, kivery_dir()) == listener->pid();
        },
        k_run_limit))
        << listener->err();
    // Through standard input: an argument of a megabyte is more than a system takes.
    const auto sent = kiv({"send", id, "-", "--from", "bob"}, large_body("stalled-line"));
    EXPECT_EQ(sent.out, R"({"target":"stalled","status":"sent","queued":false})"
                        "\n")
        << sent.err;
    // The sender was answered once the copy was stored: it is in the spool, and nobody's.
    EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 1);
    EXPECT_EQ(other_readers_hand_over(id, "stalled-line"), 0);
    // Reading the listener's output lets its line end whole; then it is asked to stop.
    EXPECT_FALSE(listener->wait(3s));
    ASSERT_TRUE(test::wait_until(
        [&] { return whole_lines_with(listener->out(), "stalled-line") > 0; }, k_run_limit));
    ASSERT_TRUE(
        test::wait_until([&] { return count_pending(id, kivery_dir()) == 0; }, k_run_limit));
    ASSERT_TRUE(listener->request_stop(test::StopRequest::Interrupt));
    const auto exit = listener->wait(k_run_limit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << listener->err();
    EXPECT_EQ(whole_lines_with(listener->out(), "stalled-line"), 1);
    EXPECT_EQ(other_readers_hand_over(id, "stalled-line"), 0);
}

#ifndef _WIN32
// A listener paused past its sender's wait for the answer (a stopped process, a loaded machine):
// the sender stores the message itself and says "sent"; when the listener goes on, the message
// comes out once, from the frame or from the spool, never both. POSIX only: a test cannot pause
// a Windows process under Wine.
TEST_F(Handover, AListenerPausedPastTheAnswerLimitHandsTheMessageOverOnce) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const std::string id = "paused";
    auto listener = Process::start(
        test::kiv_program(), {"listen", id},
        {.output = test::Output::files, .output_dir = home.path(), .output_name = "paused"});
    ASSERT_TRUE(listener) << listener.error().message;
    ASSERT_TRUE(test::wait_until(
        [&] {
            return fs::exists(perch_dir(id) / k_ready_marker) &&
                   lookup_agent_pid(id, kivery_dir()) == listener->pid();
        },
        k_run_limit));
    // Paused only once a first message is out and recorded as handed over: the listener then
    // holds no lock of its spool, which a pause would hold against the sender.
    ASSERT_EQ(kiv({"send", id, "before", "--from", "bob"}).exit_code, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return whole_lines_with(listener->out(), "before") == 1 && handed_over(id) == 1; },
        k_run_limit));
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGSTOP), 0);
    const auto sent = kiv({"send", id, "while paused", "--from", "bob"});
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGCONT), 0);
    EXPECT_EQ(sent.out, R"({"target":"paused","status":"sent","queued":false})"
                        "\n")
        << sent.err;
    // The listener drains its spool every few seconds, and the frame went out at once or not at
    // all: once the spool is empty, everything that will come out has.
    ASSERT_TRUE(
        test::wait_until([&] { return count_pending(id, kivery_dir()) == 0; }, k_run_limit));
    ASSERT_TRUE(listener->request_stop(test::StopRequest::Interrupt));
    const auto exit = listener->wait(k_run_limit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(whole_lines_with(listener->out(), "while paused"), 1) << listener->out();
    EXPECT_EQ(other_readers_hand_over(id, "while paused"), 0);
}
#endif

} // namespace
} // namespace kiv
