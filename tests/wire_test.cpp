// The processes around a send, end to end: a `kiv listen` that is paused past the sender's limit,
// one killed hard whose port another program takes, and one that doctor probes. After each,
// every message is printed once or waits once, never both and never neither.
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/listener.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::wait_until;

// Generous: kiv processes start slowly under Wine and on a busy machine.
constexpr auto k_start_limit = 30s;
constexpr auto k_run_limit = 60s;

// The bodies of the JSON lines in `text`.
std::vector<std::string> bodies_in(const std::string& text) {
    std::vector<std::string> bodies;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        EXPECT_TRUE(line.is_object()) << text.substr(start, end - start);
        if (line.is_object()) {
            bodies.push_back(line.value("body", "?"));
        }
    }
    return bodies;
}

class Wire : public test::NukHomeTest {
protected:
    // `kiv listen ID`, once it serves the perch.
    std::optional<Process> start_listener(const std::string& id) {
        auto started = test::start_kiv({"listen", id}, home.path(), id);
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started) {
            return std::nullopt;
        }
        const bool serving = wait_until(
            [&] {
                return fs::exists(perch_dir(id) / "ready") &&
                       lookup_agent_pid(id, kivery_dir()) == started->pid();
            },
            k_start_limit);
        EXPECT_TRUE(serving) << "kiv listen " << id << " did not get ready: " << started->err();
        if (!serving) {
            return std::nullopt;
        }
        return std::move(*started);
    }

    static test::ProcessOutput kiv(const std::vector<std::string>& arguments) {
        auto run = test::run_process(test::kiv_program(), arguments, "", {}, k_run_limit);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(test::ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    // Stops the listener in order and answers what it printed and what waits in the spool.
    static std::vector<std::string> printed_and_waiting(Process& listener, const std::string& id) {
        EXPECT_TRUE(listener.request_stop(test::StopRequest::Interrupt));
        EXPECT_EQ(test::code_of(listener.wait(k_run_limit)), 0) << listener.err();
        auto found = bodies_in(listener.out());
        const auto waiting = bodies_in(kiv({"inbox", id}).out);
        found.insert(found.end(), waiting.begin(), waiting.end());
        return found;
    }
};

// Paused past the sender's limit (Ctrl-Z): the sender stores the message itself, and the
// listener, once it runs again, does not print the frame its sender gave up on. The message is
// then printed from the spool, or waits there: once.
TEST_F(Wire, APausedListenerGetsTheMessageOnceFromTheSpool) {
    KIV_SKIP_WITHOUT_PROGRAM();
#ifdef _WIN32
    GTEST_SKIP() << "needs a process paused from outside (SIGSTOP); the test support cannot "
                    "suspend a Windows process";
#else
    auto listener = start_listener("paused");
    ASSERT_TRUE(listener);
    // Paused only once a message has gone through, so that the pause cannot land inside the
    // listener's first look at its spool and hold the spool's lock against the sender.
    ASSERT_EQ(kiv({"send", "paused", "before", "--from", "a"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !bodies_in(listener->out()).empty(); }, k_start_limit))
        << listener->err();
    // And once the listener has recorded that message as handed over, which takes the spool's
    // lock for a moment after the line is out.
    const auto handed = [] {
        auto db = open_spool("paused", kivery_dir());
        if (!db) {
            return false;
        }
        auto count = db->prepare("SELECT COUNT(*) FROM handover WHERE done_at IS NOT NULL");
        return count && count->step().value_or(false) && count->column_int(0).value_or(0) > 0;
    };
    ASSERT_TRUE(wait_until(handed, k_start_limit));
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGSTOP), 0);
    const auto paused = std::chrono::steady_clock::now();
    const auto sent = kiv({"send", "paused", "while paused", "--from", "a"});
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(sent.out, R"({"target":"paused","status":"sent","queued":false})"
                        "\n")
        << "exit status " << sent.exit_code << ": " << sent.err;
    EXPECT_GE(returned - paused, k_answer_limit);
    // Resumed only once the sender has given up for certain.
    std::this_thread::sleep_until(paused + k_answer_limit + 3s);
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGCONT), 0);
    wait_until([&] { return bodies_in(listener->out()).size() > 1; }, 10s);
    EXPECT_EQ(printed_and_waiting(*listener, "paused"),
              (std::vector<std::string>{"before", "while paused"}))
        << listener->err();
#endif
}

// Killed hard, and another program listens on its port: the message is queued, not handed to
// the newcomer, and the row of the dead agent goes.
TEST_F(Wire, AnotherProgramOnADeadListenersPortGetsNothing) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto listener = start_listener("taken");
    ASSERT_TRUE(listener);
    const auto address = lookup_agent_address("taken", kivery_dir());
    ASSERT_TRUE(address);
    const auto endpoint = parse_socket_address(*address);
    ASSERT_TRUE(endpoint);
    const std::uint32_t pid = listener->pid();
    listener->kill();
    // Reaped and let go of, so that no process has its ID any more: Windows keeps an ended
    // process's ID while a handle to it is open, and Wine a moment longer.
    (void)listener->wait(k_run_limit);
    listener.reset();
    ASSERT_TRUE(wait_until([&] { return !is_process_alive(pid); }, k_start_limit));
    std::optional<test::LoopbackListener> newcomer;
    // The dead process's socket may take a moment to be let go of (under Wine, by its server).
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                newcomer.emplace(test::LoopbackListener::Options{.port = endpoint->port()});
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        },
        10s));

    const auto sent = kiv({"send", "taken", "not for you", "--from", "a"});
    // Online still by its parent, this test, which info.json names.
    EXPECT_EQ(sent.out, R"({"target":"taken","status":"sent","queued":false})"
                        "\n");
    EXPECT_EQ(newcomer->wait_for(1, 1s).size(), 0u);
    EXPECT_FALSE(lookup_agent_address("taken", kivery_dir()));
    EXPECT_EQ(bodies_in(kiv({"inbox", "taken"}).out), std::vector<std::string>{"not for you"});
}

// Doctor's probe connects and closes without a frame: even when the listener only gets to it
// after it has gone, that is no refused stranger, and nothing is said about it.
TEST_F(Wire, DoctorsProbeIsNoRefusedStranger) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto listener = start_listener("probed");
    ASSERT_TRUE(listener);
    const auto address = lookup_agent_address("probed", kivery_dir());
    ASSERT_TRUE(address);
#ifndef _WIN32
    // Paused, the listener accepts each probe only after it has closed.
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGSTOP), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(accepts_connection(*address, 2s));
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGCONT), 0);
#endif
    for (int i = 0; i < 3; ++i) {
        // Its other checks may fail on a bare home; the registry check probes all the same.
        EXPECT_NE(kiv({"doctor"}).out.find(R"("name":"registry")"), std::string::npos);
    }
    // A message after the probes: once it is out, every probe before it has been handled.
    EXPECT_EQ(kiv({"send", "probed", "after", "--from", "a"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !bodies_in(listener->out()).empty(); }, 20s));
    EXPECT_EQ(printed_and_waiting(*listener, "probed"), std::vector<std::string>{"after"});
    EXPECT_EQ(listener->err().find("refused"), std::string::npos) << listener->err();
}

} // namespace
} // namespace kiv
