// End-to-end tests of the receiving half: `kiv listen` and `kiv inbox` as the user runs them,
// beside `kiv send`, `kiv list`, `kiv stop` and `kiv doctor`, on a temporary nuk home.
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/listen.hpp"
#include "platform/process_os.hpp"
#include "support/listener.hpp"
#include "support/peer_table.hpp"
#include "support/perch_files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::ProcessOutput;
using test::StopRequest;
using test::wait_until;

// Generous: kiv processes start slowly under Wine and on a busy machine. A stop in order under
// a loaded Wine was seen to take longer than 20 s.
constexpr auto k_start_limit = 30s;
constexpr auto k_line_limit = 20s;
constexpr auto k_stop_limit = 60s;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "output does not end in a line feed: " << text;
    return lines;
}

// What a listener says first about the system's table of connections, as lines.
std::vector<std::string> table_notes() {
    return lines_of(test::table_note_line());
}

class Listen : public test::NukHomeTest {
protected:
    static ProcessOutput kiv(const std::vector<std::string>& arguments) {
        Result<ProcessOutput> run = test::run_process(test::kiv_program(), arguments, "");
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    static std::string send_outcome(std::string_view target, std::string_view status) {
        return R"({"target":")" + std::string(target) + R"(","status":")" + std::string(status) +
               R"(","queued":)" + (status == "queued" ? "true" : "false") + "}\n";
    }

    // Starts `kiv listen ID ...` and waits until it serves the perch: `ready` is there and
    // the registry row names it.
    std::optional<Process> start_listener(const std::string& id,
                                          std::vector<std::string> extra = {},
                                          bool output_gone = false,
                                          test::Output output = test::Output::files) {
        std::vector<std::string> arguments{"listen", id};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto started = output == test::Output::files
                           ? test::start_kiv(arguments, home.path(),
                                             id + "-" + std::to_string(++m_runs), output_gone)
                           : Process::start(test::kiv_program(), arguments,
                                            {.output = output, .console = test::Console::own});
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started) {
            return std::nullopt;
        }
        const fs::path perch = perch_dir(id);
        const bool serving = wait_until(
            [&] {
                return fs::exists(perch / "ready") &&
                       lookup_agent_pid(id, kivery_dir()) == started->pid();
            },
            k_start_limit);
        EXPECT_TRUE(serving) << "kiv listen " << id
                             << " did not get ready; it wrote: " << started->err();
        if (!serving) {
            return std::nullopt;
        }
        return std::move(*started);
    }

    // Waits until the listener has printed `count` lines, and returns them.
    static std::vector<std::string> wait_for_lines(const Process& listener, std::size_t count) {
        wait_until([&] { return lines_of(listener.out()).size() >= count; }, k_line_limit);
        return lines_of(listener.out());
    }

    // Ctrl-C on Windows: the one console event that Wine can send too.
    static constexpr StopRequest k_stop = StopRequest::Interrupt;

    // Asks the listener to stop and expects it to end with status 0.
    static void stop_listener(Process& listener) {
        ASSERT_TRUE(listener.request_stop(k_stop)) << "the stop request could not be sent";
        EXPECT_EQ(test::code_of(listener.wait(k_stop_limit)), 0) << listener.err();
    }

private:
    int m_runs = 0;
};

TEST_F(Listen, PrintsEachSentMessageAsOneJsonLineAndCleansUpWhenStopped) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    const test::ScopedEnv session("KIV_SESSION", "session-7");
    auto listener = start_listener("alice");
    ASSERT_TRUE(listener);
    const fs::path perch = perch_dir("alice");

    // info.json reads back through the strict reader.
    const auto info = read_info(perch);
    ASSERT_TRUE(info) << read_file(perch / "info.json").value_or("<unreadable>");
    EXPECT_EQ(info->kiv_id, "alice");
    EXPECT_EQ(info->mode, "listen");
    EXPECT_EQ(info->pid, PidValue{listener->pid()});
    EXPECT_EQ(info->session_id, "session-7");
    EXPECT_EQ(info->state, PerchState::Listener);
    EXPECT_EQ(info->parent_pid, os::current_process_id());
    EXPECT_TRUE(std::regex_match(info->started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << info->started;
    const auto address = lookup_agent_address("alice", kivery_dir());
    ASSERT_TRUE(address);
    EXPECT_TRUE(std::regex_match(*address, std::regex(R"(127\.0\.0\.1:\d+)"))) << *address;

    const ProcessOutput list = kiv({"list"});
    EXPECT_EQ(list.out, R"({"online":[{"id":"alice","pending":0,"state":"listener","online":true,)"
                        R"("is_live":false}],"offline":[]})"
                        "\n");

    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const Case cases[] = {
        {{"send", "alice", "plain"}, R"({"via":"tcp","from":"","body":"plain"})"},
        {{"send", "alice", "two\nlines", "--from", "bob"},
         R"({"via":"tcp","from":"bob","body":"two\nlines"})"},
        {{"send", "alice",
          "gr\xC3\xBC\xC3\x9F"
          "e \"quoted\" \\ tab\there \xE2\x9C\x93",
          "--from", "car\xC3\xB6l"},
         R"({"via":"tcp","from":"car)"
         "\xC3\xB6"
         R"(l","body":"gr)"
         "\xC3\xBC\xC3\x9F"
         R"(e \"quoted\" \\ tab\there )"
         "\xE2\x9C\x93"
         R"("})"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const ProcessOutput sent = kiv(c.arguments);
        EXPECT_EQ(sent.out, send_outcome("alice", "sent")) << sent.err;
        expected.push_back(c.line);
        // One at a time, so that the order of the lines is the order of the sends.
        EXPECT_EQ(wait_for_lines(*listener, expected.size()).size(), expected.size());
    }
    stop_listener(*listener);
    EXPECT_EQ(lines_of(listener->out()), expected);
    // Where the system's table names no owner (Wine), one line says so, once, before the rest.
    std::vector<std::string> notes = table_notes();
    notes.push_back("kiv: listening as alice on " + *address);
    EXPECT_EQ(lines_of(listener->err()), notes);

    // Received over TCP, so the spool never saw them; stopped, so the perch is offline.
    EXPECT_EQ(spool_stats("alice", kivery_dir()).value_or(SpoolStats{-1, -1}).messages, 0);
    EXPECT_FALSE(fs::exists(perch / "ready"));
    EXPECT_FALSE(lookup_agent_address("alice", kivery_dir()));
    EXPECT_EQ(kiv({"list"}).out, R"({"online":[],"offline":[{"id":"alice","pending":0,)"
                                 R"("state":"listener","online":false,"is_live":false}]})"
                                 "\n");
}

TEST_F(Listen, PrintsQueuedMessagesOnceInOrder) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    test::make_perch("bob");
    const auto before = now_unix_secs();
    for (const char* body : {"first", "second", "third"}) {
        EXPECT_EQ(kiv({"send", "bob", body, "--from", "ann"}).out, send_outcome("bob", "queued"));
    }
    const auto after = now_unix_secs();

    auto listener = start_listener("bob");
    ASSERT_TRUE(listener);
    auto lines = wait_for_lines(*listener, 3);
    // The marker a queued message rewrites is watched too: a message that reaches the spool
    // while the listener runs (its sender could not connect, say) is printed as well.
    ASSERT_TRUE(queue_message("bob", "", "fourth", kivery_dir()));
    lines = wait_for_lines(*listener, 4);
    // A row is marked delivered only after its line is out, so the count may lag the line.
    EXPECT_TRUE(wait_until([] { return count_pending("bob", kivery_dir()).value_or(-1) == 0; },
                           k_line_limit));
    EXPECT_EQ(kiv({"list"}).out,
              R"({"online":[{"id":"bob","pending":0,"state":"listener","online":true,)"
              R"("is_live":false}],"offline":[]})"
              "\n");
    stop_listener(*listener);

    lines = lines_of(listener->out());
    ASSERT_EQ(lines.size(), 4u) << listener->out();
    const char* const bodies[] = {"first", "second", "third", "fourth"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        const std::string from = i < 3 ? "ann" : "";
        ASSERT_TRUE(std::regex_match(lines[i], match,
                                     std::regex(R"(\{"via":"spool","id":)" + std::to_string(i + 1) +
                                                R"(,"from":")" + from + R"(","body":")" +
                                                bodies[i] + R"(","created_at":(\d+)\})")))
            << lines[i];
        const auto created_at = std::stoll(match[1]);
        EXPECT_GE(created_at, before);
        EXPECT_LE(created_at, i < 3 ? after : now_unix_secs());
    }
    EXPECT_EQ(count_pending("bob", kivery_dir()).value_or(-1), 0);

    // A second listener finds nothing left to print: it prints only what it is sent.
    auto again = start_listener("bob");
    ASSERT_TRUE(again);
    EXPECT_EQ(kiv({"send", "bob", "fifth"}).out, send_outcome("bob", "sent"));
    wait_for_lines(*again, 1);
    stop_listener(*again);
    EXPECT_EQ(lines_of(again->out()),
              std::vector<std::string>{R"({"via":"tcp","from":"","body":"fifth"})"});
}

TEST_F(Listen, ALiveListenerIsKeptAndADeadOneLeavesNothingThatCannotBeCleaned) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    auto first = start_listener("dave");
    ASSERT_TRUE(first);
    const fs::path perch = perch_dir("dave");
    const auto info_before = read_file(perch / "info.json").value_or("<unreadable>");
    const auto address_before = lookup_agent_address("dave", kivery_dir());

    // A second listener for the same perch is refused and changes nothing.
    const ProcessOutput refused = kiv({"listen", "dave"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("kiv: perch dave already has a live listener (pid " +
                                        std::to_string(first->pid())))
        << refused.err;
    EXPECT_EQ(read_file(perch / "info.json").value_or("<unreadable>"), info_before);
    EXPECT_EQ(lookup_agent_address("dave", kivery_dir()), address_before);
    EXPECT_EQ(lookup_agent_pid("dave", kivery_dir()), first->pid());

    // Ended hard: its row and `ready` stay behind. A send finds the row stale, removes it and
    // queues the message (the perch still counts as online through its parent, this test).
    first->kill();
    // Windows may show an ended process as alive for a moment after it was reaped.
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(first->pid()); }, k_stop_limit));
    EXPECT_EQ(kiv({"send", "dave", "after the crash", "--from", "eve"}).out,
              send_outcome("dave", "sent"));
    EXPECT_FALSE(lookup_agent_address("dave", kivery_dir()));
    EXPECT_EQ(count_pending("dave", kivery_dir()).value_or(-1), 1);

    // The next listener takes over and prints it.
    auto second = start_listener("dave");
    ASSERT_TRUE(second);
    const auto lines = wait_for_lines(*second, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        R"({"via":"spool","id":1,"from":"eve","body":"after the crash","created_at":)"))
        << lines[0];

    // `kiv stop` asks first on POSIX, so the listener ends in order and takes its row along;
    // Windows ends it hard, and doctor --fix removes the row it left. A third listener then
    // starts as on a fresh perch.
    EXPECT_EQ(kiv({"stop", "dave"}).exit_code, 0);
    EXPECT_TRUE(second->wait(k_stop_limit).has_value()) << "kiv stop did not end the listener";
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(second->pid()); }, k_stop_limit));
    if (test::k_windows) {
        EXPECT_EQ(lookup_agent_pid("dave", kivery_dir()), second->pid());
    } else {
        EXPECT_FALSE(lookup_agent_address("dave", kivery_dir()));
    }
    // Status 1: the temporary nuk home lacks the folders of doctor's layout check.
    EXPECT_EQ(kiv({"doctor", "--fix"}).exit_code, 1);
    EXPECT_FALSE(lookup_agent_address("dave", kivery_dir()));
    auto third = start_listener("dave");
    ASSERT_TRUE(third);
    stop_listener(*third);
    EXPECT_EQ(third->out(), "");
}

// Windows refuses to replace a file that is open; `kiv list` and `kiv send` open info.json for
// an instant at any time.
TEST_F(Listen, StartsWhileAReaderHoldsTheOldInfoJson) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    const fs::path perch = test::make_perch("ivy");
    test::write_info(perch, test::dead_pid(), "listener");
    auto reader = std::make_optional<std::ifstream>(perch / "info.json", std::ios::binary);
    ASSERT_TRUE(*reader);
    auto listener = test::start_kiv({"listen", "ivy"}, home.path(), "ivy");
    ASSERT_TRUE(listener) << listener.error().message;
    // The new record is written beside the old one, then renamed over it while it is held.
    const auto written_beside = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(perch, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".info.json.tmp")) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(
        wait_until([&] { return written_beside() || fs::exists(perch / "ready"); }, k_start_limit))
        << listener->err();
    std::this_thread::sleep_for(100ms);
    reader.reset();
    EXPECT_TRUE(
        wait_until([&] { return fs::exists(perch / "ready") || listener->wait(0ms).has_value(); },
                   k_start_limit));
    ASSERT_FALSE(listener->wait(0ms).has_value()) << listener->err();
    EXPECT_EQ(read_pid(perch), listener->pid());
    stop_listener(*listener);
}

TEST_F(Listen, EndsInOrderOnEveryStopRequest) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    const auto stops_in_order = [&](StopRequest request) {
        auto listener = start_listener("fay");
        ASSERT_TRUE(listener);
        ASSERT_TRUE(listener->request_stop(request));
        EXPECT_EQ(test::code_of(listener->wait(k_stop_limit)), 0) << listener->err();
        EXPECT_FALSE(fs::exists(perch_dir("fay") / "ready"));
        EXPECT_FALSE(lookup_agent_address("fay", kivery_dir()));
    };
    {
        SCOPED_TRACE("SIGINT / Ctrl-C");
        stops_in_order(StopRequest::Interrupt);
    }
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine cannot send Ctrl-Break through a console (GenerateConsoleCtrlEvent "
                        "fails with ERROR_INVALID_HANDLE); Ctrl-C was tested";
    }
    SCOPED_TRACE("SIGTERM / Ctrl-Break");
    stops_in_order(StopRequest::Terminate);
}

TEST_F(Listen, StopsAndCleansUpWhenItsOutputIsGone) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    auto listener = start_listener("hal", {}, true);
    ASSERT_TRUE(listener);
    // The frame cannot be printed: the listener resets the connection (a sender that waits for
    // the close then queues it) and leaves, since it can receive nothing more.
    EXPECT_EQ(kiv({"send", "hal", "into the void"}).exit_code, 0);
    EXPECT_EQ(test::code_of(listener->wait(k_stop_limit)), 1) << listener->err();
    EXPECT_NE(listener->err().find("kiv: cannot write standard output; stopped listening\n"),
              std::string::npos)
        << listener->err();
    EXPECT_FALSE(fs::exists(perch_dir("hal") / "ready"));
    EXPECT_FALSE(lookup_agent_address("hal", kivery_dir()));
    // The message it could not print waits in the spool.
    EXPECT_EQ(count_pending("hal", kivery_dir()).value_or(-1), 1);
}

TEST_F(Listen, HostileFramesAreRefusedAndTheNextGoodOneArrives) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    // A port that was free a moment ago, for --port.
    const std::uint16_t port = test::unused_loopback_port();
    asio::io_context io;
    auto listener = start_listener("gus", {"--port", std::to_string(port), "--max-bytes", "64"});
    ASSERT_TRUE(listener);
    const auto address = lookup_agent_address("gus", kivery_dir());
    EXPECT_EQ(address, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(address);
    const auto endpoint = parse_socket_address(*address);
    ASSERT_TRUE(endpoint);

    const auto connect = [&] {
        auto stream = connect_with_timeout(io, *endpoint, 5000ms);
        if (!stream) {
            ADD_FAILURE() << stream.error().message;
            return asio::ip::tcp::socket(io);
        }
        return std::move(*stream);
    };
    const std::string hostile[] = {
        std::string("\xFF\xFF\xFF\xFF", 4) + "x", // 4 GiB - 1 announced
        std::string("\x00\x00\x00\x0A"
                    "abc",
                    7), // truncated
        std::string("\x00\x00\x00\x04"
                    "a\xFF"
                    "b\n",
                    8), // not UTF-8
    };
    for (const std::string& bytes : hostile) {
        auto stream = connect();
        std::error_code ec;
        asio::write(stream, asio::buffer(bytes), ec);
        stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // Read until the listener closes: by then it has judged the frame and said so.
        char byte;
        asio::read(stream, asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << "the listener answered";
    }
    // A sender that never finishes holds no one up.
    auto stalled = connect();
    asio::write(stalled, asio::buffer(std::string("\x00\x00\x00\x0A"
                                                  "abc",
                                                  7)));

    EXPECT_EQ(kiv({"send", "gus", "still here"}).out, send_outcome("gus", "sent"));
    wait_for_lines(*listener, 1);
    stop_listener(*listener);
    EXPECT_EQ(lines_of(listener->out()),
              std::vector<std::string>{R"({"via":"tcp","from":"","body":"still here"})"});
    // One line each; the stalled sender is only reported if it outlasts its 10 s.
    const std::string notes = listener->err();
    for (const char* said :
         {"announced a frame of 4294967295 bytes, above the limit of 64",
          "ended after 3 of the 10 bytes it announced", "sent a payload that is not UTF-8"}) {
        EXPECT_NE(notes.find(said), std::string::npos) << said << " not in:\n" << notes;
    }
    const auto note_count = lines_of(notes).size() - table_notes().size();
    EXPECT_TRUE(note_count == 4 || note_count == 5) << notes;
    EXPECT_EQ(count_pending("gus", kivery_dir()).value_or(-1), 0);
}

TEST_F(Listen, InboxPrintsPendingRowsAndTakesThemUnlessPeeking) {
    if (test::kiv_program() == nullptr) {
        GTEST_SKIP() << "the kiv front end is not built";
    }
    test::make_perch("erin");
    for (const char* body : {"one", "two", "three"}) {
        EXPECT_EQ(kiv({"send", "erin", body, "--from", "x"}).out, send_outcome("erin", "queued"));
    }
    const auto bodies_of = [](const ProcessOutput& run) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::string> bodies;
        for (const std::string& line : lines_of(run.out)) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(
                line, match,
                std::regex(
                    R"re(\{"via":"spool","id":\d+,"from":"x","body":"([a-z]+)","created_at":\d+\})re")))
                << line;
            bodies.push_back(match.size() > 1 ? match[1].str() : line);
        }
        return bodies;
    };
    using Bodies = std::vector<std::string>;
    EXPECT_EQ(bodies_of(kiv({"inbox", "erin", "--peek"})), (Bodies{"one", "two", "three"}));
    EXPECT_EQ(count_pending("erin", kivery_dir()).value_or(-1), 3);
    EXPECT_EQ(bodies_of(kiv({"inbox", "erin", "--limit", "2"})), (Bodies{"one", "two"}));
    EXPECT_EQ(count_pending("erin", kivery_dir()).value_or(-1), 1);
    EXPECT_EQ(bodies_of(kiv({"inbox", "erin"})), (Bodies{"three"}));
    EXPECT_EQ(bodies_of(kiv({"inbox", "erin"})), Bodies{});
    // Taken is gone: nothing is left for doctor to count.
    EXPECT_EQ(spool_stats("erin", kivery_dir()).value_or(SpoolStats{-1, -1}).messages, 0);

    // A perch that does not exist is an error, and is not created.
    const ProcessOutput nobody = kiv({"inbox", "nobody"});
    EXPECT_EQ(nobody.exit_code, 1);
    EXPECT_EQ(nobody.out, "");
    EXPECT_FALSE(fs::exists(kivery_dir() / "nobody"));

    const ProcessOutput bad_id = kiv({"inbox", ".."});
    EXPECT_EQ(bad_id.exit_code, 1);
    EXPECT_TRUE(bad_id.err.starts_with("kiv: invalid perch ID \"..\": ")) << bad_id.err;
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"inbox", "erin", "--limit", "0"},
          std::vector<std::string>{"listen", "erin", "--max-bytes", "0"},
          std::vector<std::string>{"listen", "erin", "--port", "65536"}}) {
        EXPECT_EQ(kiv(usage).exit_code, 2) << testing::PrintToString(usage);
    }
}

// The messages of the JSON lines in `text`. A last line cut short (a listener stopped while its
// output was blocked in the middle of it) is left out: its message waits in the spool.
std::vector<test::Message> printed_messages(const std::string& text, std::string_view target) {
    std::vector<test::Message> found;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // A JSON reader, since std::regex recurses once per character of a long line.
        const std::string line = text.substr(start, end - start);
        const auto json = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(json.is_object() && json.contains("from") && json.contains("body")) << line;
        if (json.is_object()) {
            found.push_back(
                {std::string(target), json.value("from", "?"), json.value("body", "?")});
        }
    }
    return found;
}

// Sends each message from a thread of its own, all at once, as `kiv send` does; answers what
// was sent, once every send has returned.
std::vector<test::Message> send_at_once(std::string_view target, int count, std::size_t body_size) {
    std::vector<test::Message> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back({std::string(target), "s", std::to_string(i) + std::string(body_size, 'x')});
    }
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (const test::Message& message : sent) {
        senders.emplace_back([&] {
            if (!deliver_message(message.target, message.sender, message.body)) {
                ++failed;
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(failed.load(), 0);
    return sent;
}

// A reader that stops reading: senders at once are all answered, a stop ends the listener
// although its output is still blocked, and every message is printed or waits in the spool,
// exactly once.
TEST_F(Listen, AStalledReaderLosesNothingAndAStopEndsItAllTheSame) {
    KIV_SKIP_WITHOUT_PROGRAM();
    // Wine builds the table of connections, which the listener reads for every connection, so
    // slowly that 40 at once on a busy machine outlast the senders' wait for an answer; each
    // sender that gives up stores its message itself, beside the listener's copy.
    const int senders = test::under_wine() ? 12 : 40;
    // Standard output is a pipe this test does not read until the listener has ended.
    auto listener = start_listener("stall", {}, false, test::Output::pipes);
    ASSERT_TRUE(listener);
    const auto sent = send_at_once("stall", senders, 8000);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(listener->request_stop(k_stop));
    const auto exit = listener->wait(k_stop_limit);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(exit) << "the listener did not end with its output blocked";
    EXPECT_EQ(exit->code, 0) << listener->err();
    std::printf("stalled listener: ended %lld ms after the stop request\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    auto found = printed_messages(listener->out(), "stall");
    EXPECT_LT(found.size(), sent.size()) << "the output never stalled";
    const ProcessOutput inbox = kiv({"inbox", "stall"});
    EXPECT_EQ(inbox.exit_code, 0) << inbox.err;
    const auto waited = printed_messages(inbox.out, "stall");
    found.insert(found.end(), waited.begin(), waited.end());
    const auto reckoning = test::reckon(sent, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning << "the listener wrote:\n" << listener->err();
}

// Killed hard while frames wait for a blocked output: every message whose sender was told it
// was sent is in the spool.
TEST_F(Listen, AHardKillWhileFramesWaitLosesNothing) {
    KIV_SKIP_WITHOUT_PROGRAM();
    auto listener = start_listener("killed", {}, false, test::Output::pipes);
    ASSERT_TRUE(listener);
    // One large message blocks the output; ten more come while it does.
    const auto first = send_at_once("killed", 1, 200000);
    const auto sent = send_at_once("killed", 10, 100);
    listener->kill();
    auto found = printed_messages(listener->out(), "killed");
    const ProcessOutput inbox = kiv({"inbox", "killed"});
    EXPECT_EQ(inbox.exit_code, 0) << inbox.err;
    const auto waited = printed_messages(inbox.out, "killed");
    found.insert(found.end(), waited.begin(), waited.end());
    std::vector<test::Message> all = first;
    all.insert(all.end(), sent.begin(), sent.end());
    const auto reckoning = test::reckon(all, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning << "the listener wrote:\n" << listener->err();
}

// --count ends the listener with status 0 once that many lines are out, rows that waited
// first; --timeout with status 124 when they do not come. Sends that race the last line are
// printed or queued, never lost.
TEST_F(Listen, CountAndTimeoutEndItWithTheirStatus) {
    KIV_SKIP_WITHOUT_PROGRAM();
    EXPECT_EQ(kiv({"send", "cnt", "waited", "--from", "q"}).out, send_outcome("cnt", "no_perch"));
    test::make_perch("cnt");
    EXPECT_EQ(kiv({"send", "cnt", "waited", "--from", "q"}).out, send_outcome("cnt", "queued"));
    auto counted = start_listener("cnt", {"--count", "2", "--timeout", "60"});
    ASSERT_TRUE(counted);
    const auto sent = send_at_once("cnt", 4, 10);
    EXPECT_EQ(test::code_of(counted->wait(k_stop_limit)), 0) << counted->err();
    const auto printed = printed_messages(counted->out(), "cnt");
    ASSERT_EQ(printed.size(), 2u) << counted->out();
    EXPECT_EQ(printed[0].body, "waited");
    EXPECT_FALSE(fs::exists(perch_dir("cnt") / "ready"));
    EXPECT_FALSE(lookup_agent_address("cnt", kivery_dir()));
    auto found = printed;
    const auto waited = printed_messages(kiv({"inbox", "cnt"}).out, "cnt");
    found.insert(found.end(), waited.begin(), waited.end());
    std::vector<test::Message> all = sent;
    all.push_back({"cnt", "q", "waited"});
    const auto reckoning = test::reckon(all, found);
    EXPECT_TRUE(reckoning.exact()) << reckoning << "the listener wrote:\n" << counted->err();

    auto timed = start_listener("cnt", {"--timeout", "1"});
    ASSERT_TRUE(timed);
    EXPECT_EQ(test::code_of(timed->wait(k_stop_limit)), 124) << timed->err();
    EXPECT_EQ(timed->out(), "");
    EXPECT_FALSE(lookup_agent_address("cnt", kivery_dir()));

    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"listen", "cnt", "--count", "0"},
          std::vector<std::string>{"listen", "cnt", "--count", "x"},
          std::vector<std::string>{"listen", "cnt", "--timeout", "-1"}}) {
        EXPECT_EQ(kiv(usage).exit_code, 2) << testing::PrintToString(usage);
    }
}

// Draining empties the spool: doctor's warning about it goes once the messages are read.
TEST_F(Listen, DrainingASpoolSatisfiesDoctor) {
    KIV_SKIP_WITHOUT_PROGRAM();
    test::make_perch("full");
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(queue_message("full", "q", "m" + std::to_string(i), kivery_dir()));
    }
    const auto spool_check = [&] {
        const std::string doctor = kiv({"doctor"}).out;
        const auto at = doctor.find(R"({"name":"spool capacity")");
        return at == std::string::npos ? doctor : doctor.substr(at, doctor.find('}', at) - at + 1);
    };
    EXPECT_NE(spool_check().find(R"("status":"warn")"), std::string::npos) << spool_check();
    const ProcessOutput drained = kiv({"inbox", "full"});
    EXPECT_EQ(printed_messages(drained.out, "full").size(), 120u);
    EXPECT_EQ(spool_check(),
              R"({"name":"spool capacity","status":"pass","detail":"all spools within limits"})");
}

} // namespace
} // namespace kiv
