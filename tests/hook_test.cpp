// `kiv hook ID` as the agent CLIs run it: the recorded events of tests/hook on standard input, a
// temporary nuk home, and what the answer and the spool hold afterwards.
#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/hook.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProcessOutput;

// Generous: kiv starts slowly under Wine and on a busy machine.
constexpr auto k_run_limit = 60s;

std::string recorded_event(const std::string& name) {
    const fs::path file = fs::path(KIV_SOURCE_DIR) / "tests" / "hook" / name;
    auto text = read_file(file);
    EXPECT_TRUE(text) << "cannot read " << file.string();
    return text.value_or("");
}

std::vector<std::int64_t> ids_of(const std::vector<SpoolMessage>& rows) {
    std::vector<std::int64_t> ids;
    for (const SpoolMessage& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

class Hook : public test::NukHomeTest {
protected:
    void SetUp() override { KIV_SKIP_WITHOUT_PROGRAM(); }

    // The variable that sets Claude Code's cap is empty unless a case sets it, whatever the
    // environment of the tests holds.
    static ProcessOutput hook(const std::string& id, const std::string& input,
                              const std::string& claude_cap = "") {
        auto run =
            test::run_process(test::kiv_program(), {"hook", id}, input,
                              {{"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", claude_cap}}, k_run_limit);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        return run.value_or(ProcessOutput{.exit_code = -2, .out = {}, .err = {}});
    }

    static void queue(const std::string& id, const std::string& sender, const std::string& body) {
        const auto queued = queue_message(id, sender, body, kivery_dir());
        ASSERT_TRUE(queued) << queued.error().message;
    }

    // What waits for `id`, read without creating anything.
    static std::vector<SpoolMessage> waiting(const std::string& id) {
        if (!fs::exists(perch_dir(id) / k_spool_file)) {
            return {};
        }
        auto rows = peek_pending(id, kivery_dir());
        EXPECT_TRUE(rows) << rows.error().message;
        return rows.value_or(std::vector<SpoolMessage>{});
    }
};

// The two messages the table queues, and the text that hands them over.
constexpr const char* k_second_body = "ping \"now\"\n\tline two \x01 \xC3\xA9";
constexpr const char* k_two_messages_text =
    R"(kiv: 2 messages for alice, oldest first.\n\nFrom bob:\nCan you review PR 12?\n\nFrom carol:\nping \"now\"\n\tline two \u0001 )"
    "\xC3\xA9"
    R"(\n\nAnswer with: kiv send SENDER \"TEXT\" --from alice)";

struct RecordedCase {
    const char* file;
    // The answer with the two messages waiting; empty where the client ignores answers.
    std::string answer;
};

std::string block(const char* decision) {
    return std::string(R"({"decision":")") + decision + R"(","reason":")" + k_two_messages_text +
           "\"}\n";
}

std::string context(const char* event) {
    return std::string(R"({"hookSpecificOutput":{"hookEventName":")") + event +
           R"(","additionalContext":")" + k_two_messages_text + "\"}}\n";
}

TEST_F(Hook, EachRecordedEventHandsTheWaitingMessagesOverInItsFormOnceAndOnlyThen) {
    const std::vector<RecordedCase> cases = {
        {"claude-stop.json", block("block")},
        {"claude-session-start.json", context("SessionStart")},
        {"claude-user-prompt-submit.json", context("UserPromptSubmit")},
        {"codex-stop.json", block("block")},
        {"codex-session-start.json", context("SessionStart")},
        {"gemini-after-agent.json", block("deny")},
        {"gemini-session-start.json", context("SessionStart")},
        {"gemini-before-agent.json", context("BeforeAgent")},
        {"copilot-agent-stop.json", block("block")},
        {"copilot-stop-pascal.json", block("block")},
        {"copilot-session-start.json", ""},
        {"copilot-session-start-pascal.json", ""},
    };
    for (const RecordedCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string event = recorded_event(c.file);
        const std::string id = "alice";

        // A perch with no spool: nothing waits, nothing is printed, and no spool is made.
        ASSERT_TRUE(fs::create_directories(perch_dir(id)));
        const ProcessOutput idle = hook(id, event);
        EXPECT_EQ(idle.exit_code, 0) << idle.err;
        EXPECT_EQ(idle.out, "");
        EXPECT_FALSE(fs::exists(perch_dir(id) / k_spool_file));

        queue(id, "bob", "Can you review PR 12?");
        queue(id, "carol", k_second_body);
        const std::vector<std::int64_t> queued = ids_of(waiting(id));
        const ProcessOutput first = hook(id, event);
        EXPECT_EQ(first.exit_code, 0) << first.err;
        EXPECT_EQ(first.out, c.answer);
        if (c.answer.empty()) {
            EXPECT_NE(first.err.find("ignores the answer"), std::string::npos) << first.err;
            EXPECT_EQ(ids_of(waiting(id)), queued) << "an ignored answer took messages";
        } else {
            EXPECT_EQ(first.err, "");
            EXPECT_FALSE(nlohmann::json::parse(first.out, nullptr, false).is_discarded());
            EXPECT_TRUE(waiting(id).empty());
            // The spool exists and is empty now: the next turn end lets the agent stop.
            const ProcessOutput again = hook(id, event);
            EXPECT_EQ(again.exit_code, 0) << again.err;
            EXPECT_EQ(again.out, "");
        }
        fs::remove_all(perch_dir(id));
    }
}

TEST_F(Hook, ABacklogIsSplitAcrossTurnsWithinTheLimitEachMessageOnceInOrder) {
    const std::string id = "alice";
    const std::string event = recorded_event("claude-stop.json");
    // Bodies of characters outside the BMP (4 bytes, 2 UTF-16 units, 1 code point each), so
    // that a limit counted in bytes or code points shows.
    std::vector<std::string> sent;
    for (int i = 0; i < 70; ++i) {
        std::string body = "message " + std::to_string(i) + " \xC3\xA9 ";
        for (int j = 0; j < 100 + 13 * (i % 9); ++j) {
            body += "\xF0\x9F\x98\x80";
        }
        sent.push_back(body);
        queue(id, "bob", body);
    }
    // Units of a message's part of the text.
    const auto units = [](const std::string& body) {
        return utf8_to_utf16("\n\nFrom bob:\n" + body).size();
    };
    std::vector<std::string> received;
    int turns = 0;
    for (; turns < 70; ++turns) {
        const ProcessOutput turn = hook(id, event);
        ASSERT_EQ(turn.exit_code, 0) << turn.err;
        if (turn.out.empty()) {
            break;
        }
        const auto answer = nlohmann::json::parse(turn.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << turn.out;
        ASSERT_EQ(answer.value("decision", ""), "block");
        const std::string reason = answer.value("reason", "");
        EXPECT_LE(utf8_to_utf16(reason).size(), k_hook_text_limit);
        const std::size_t before = received.size();
        for (std::size_t at = 0; (at = reason.find("From bob:\n", at)) != std::string::npos;) {
            at += 10;
            const std::size_t end = reason.find("\n\n", at);
            received.push_back(reason.substr(at, end - at));
        }
        const std::size_t left = waiting(id).size();
        ASSERT_EQ(received.size() + left, sent.size()) << reason;
        if (left > 0) {
            // Full: the next message would not have fitted (head and count lines vary a little).
            EXPECT_GT(utf8_to_utf16(reason).size() + units(sent[received.size()]),
                      k_hook_text_limit - 8)
                << "turn " << turns << " took " << received.size() - before;
            const std::string count_line = "\n" + std::to_string(left) +
                                           " more messages wait; kiv inbox alice takes them now.";
            EXPECT_NE(reason.find(count_line), std::string::npos) << reason;
        } else {
            EXPECT_EQ(reason.find("more message"), std::string::npos) << reason;
        }
    }
    EXPECT_EQ(received, sent);
    EXPECT_GT(turns, 2) << "the backlog was not split";
    EXPECT_LT(turns, 70) << "the hook never came to print nothing";
}

TEST_F(Hook, AMessageLargerThanTheLimitIsHandedOverAloneAndWhole) {
    const std::string id = "alice";
    const std::string event = recorded_event("gemini-before-agent.json");
    const std::string large(3 * k_hook_text_limit, 'y');
    queue(id, "bob", large);
    queue(id, "carol", "small");
    const auto first = nlohmann::json::parse(hook(id, event).out, nullptr, false);
    const std::string text = first["hookSpecificOutput"].value("additionalContext", "");
    EXPECT_NE(text.find("From bob:\n" + large + "\n\n"), std::string::npos);
    EXPECT_EQ(text.find("small"), std::string::npos);
    EXPECT_NE(text.find("\n1 more message waits; kiv inbox alice takes them now."),
              std::string::npos)
        << text.substr(text.size() - 200);
    const auto second = nlohmann::json::parse(hook(id, event).out, nullptr, false);
    EXPECT_NE(second["hookSpecificOutput"].value("additionalContext", "").find("small"),
              std::string::npos);
    EXPECT_TRUE(waiting(id).empty());
}

TEST_F(Hook, BodiesThatAreNotUtf8AndPerchIdsThatNeedQuotesGiveValidJson) {
    const std::string id = "team's lead";
    queue(id, "bob", "placeholder");
    // Another program may store any bytes in the spool.
    {
        auto db = open_spool(id, kivery_dir());
        ASSERT_TRUE(db) << db.error().message;
        const auto stored =
            db->exec("INSERT INTO messages (from_id, body, created_at) "
                     "VALUES (CAST(X'6576E9' AS TEXT), CAST(X'6869FF2122' AS TEXT), 1)");
        ASSERT_TRUE(stored) << stored.error().message;
    }
    const ProcessOutput run = hook(id, recorded_event("codex-stop.json"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(is_valid_utf8(run.out));
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << run.out;
    const std::string reason = answer.value("reason", "");
    EXPECT_NE(reason.find("From ev\xEF\xBF\xBD:\nhi\xEF\xBF\xBD!\"\n"), std::string::npos)
        << reason;
    EXPECT_NE(reason.find(R"(--from 'team'\''s lead')"), std::string::npos) << reason;
}

TEST_F(Hook, AnAnswerThatCannotBeWrittenLeavesEveryMessageInTheSpool) {
    const std::string id = "alice";
    queue(id, "bob", "first");
    queue(id, "carol", "second");
    const std::vector<SpoolMessage> before = waiting(id);
    // Standard output is a pipe whose reader has gone.
    auto started =
        test::Process::start(test::kiv_program(), {"hook", id},
                             {.input = recorded_event("claude-stop.json"), .output_gone = true});
    ASSERT_TRUE(started) << started.error().message;
    const test::Exit exit = started->finish(k_run_limit);
    EXPECT_EQ(exit.code, 1) << started->err();
    EXPECT_NE(started->err().find("cannot write standard output"), std::string::npos)
        << started->err();
    // As they were, with the ids their taking gave them.
    std::vector<SpoolMessage> after = waiting(id);
    for (SpoolMessage& row : after) {
        row.msg_id.clear();
    }
    EXPECT_EQ(after, before);
}

// The client ends the hook while its answer (one 200 KB message, more than a pipe holds) is
// stuck in a pipe the client does not read: killed hard (SIGKILL; on Windows TerminateProcess,
// as Node-based clients end a hook), or asked to stop (Ctrl-C). Either way the message waits
// again, once.
TEST_F(Hook, EndedWhileItsAnswerIsStuckInAFullPipeTheMessageWaitsAgainOnce) {
    enum class End : std::uint8_t { HardKill, Interrupt };
    for (const End end : {End::HardKill, End::Interrupt}) {
        const std::string id = end == End::HardKill ? "stuck-kill" : "stuck-stop";
        SCOPED_TRACE(id);
        ASSERT_TRUE(fs::create_directories(perch_dir(id)));
        const std::string body(200 * 1024, 'm');
        queue(id, "bob", body);
        auto started =
            test::Process::start(test::kiv_program(), {"hook", id},
                                 {.environment = {{"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", ""}},
                                  .hold_input = true,
                                  .output = test::Output::pipes,
                                  .console = test::Console::own});
        ASSERT_TRUE(started) << started.error().message;
        test::Process& hook_process = *started;
        ASSERT_TRUE(hook_process.write_input(recorded_event("claude-stop.json")));
        ASSERT_TRUE(hook_process.close_input());
        // Taken: the row is held under the hook's mark (not waiting, still in the spool), and
        // the answer is on its way into a pipe this test does not read.
        ASSERT_TRUE(test::wait_until(
            [&] {
                return peek_pending(id, kivery_dir())
                           .value_or(std::vector<SpoolMessage>(1))
                           .empty() &&
                       count_pending(id, kivery_dir()).value_or(0) == 1;
            },
            k_run_limit))
            << hook_process.err();
        if (end == End::HardKill) {
            const test::Exit exit = hook_process.kill();
            EXPECT_TRUE(exit.killed) << hook_process.err();
            EXPECT_LT(hook_process.out().size(), body.size()) << "the answer was written whole";
        } else {
            // Waiting drains the pipe, so the answer may yet get out whole; an exit status of 1
            // tells the client to use none of it, so the message waits all the same.
            ASSERT_TRUE(hook_process.request_stop(test::StopRequest::Interrupt));
            const auto exit = hook_process.wait(k_run_limit);
            ASSERT_TRUE(exit) << "kiv hook did not end at a stop request during a blocked write";
            if (exit->code == 0) {
                // The write finished before the request was seen (the pipe drains while this
                // test waits): the answer went out whole and the message left the spool.
                EXPECT_NE(hook_process.out().find(body), std::string::npos);
                EXPECT_TRUE(waiting(id).empty());
                EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 0);
                continue;
            }
            EXPECT_EQ(exit->code, 1) << hook_process.err();
            const std::string err = hook_process.err();
            EXPECT_TRUE(err.starts_with("kiv: ") && err.ends_with("\n") &&
                        err.find('\n') == err.size() - 1)
                << err;
        }
        const std::vector<SpoolMessage> left = waiting(id);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].from_id, "bob");
        EXPECT_EQ(left[0].body, body);
        EXPECT_EQ(count_pending(id, kivery_dir()).value_or(-1), 1);
    }
}

TEST_F(Hook, BadInputIsReportedAndBlocksNothingTakesNothingCreatesNothing) {
    const std::string stop = recorded_event("claude-stop.json");
    struct BadCase {
        std::string id;
        std::optional<std::string> input; // nothing: standard input is the null device
        std::string error;
    };
    const std::vector<BadCase> cases = {
        {"alice", std::nullopt, "the event on standard input is empty"},
        {"alice", " \r\n", "the event on standard input is empty"},
        {"alice", "Stop", "is not a JSON object"},
        {"alice", R"({"hook_event_name":"Stop")", "is not a JSON object"},
        {"alice", R"(["Stop"])", "is not a JSON object"},
        {"alice", R"({"hook_event_name":7})", "hook_event_name is not a string"},
        {"alice", R"({"hook_event_name":"PreToolUse"})",
         R"(kiv hook does not answer the event "PreToolUse")"},
        {"alice", R"({"stopReason":"end_turn","agentName":"researcher"})", "subagent"},
        {"alice", R"({"cwd":"/x"})", "has no hook_event_name"},
        {"alice", std::string(16 * 1024 * 1024 + 1, ' '), "is larger than 16 MiB"},
        // 8 MiB of brackets, refused at the 65th rather than built into nested arrays.
        {"alice", std::string(8 * 1024 * 1024, '['), "nested more than 64 deep"},
        {"alice",
         R"({"hook_event_name":"Stop","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
         "nested more than 64 deep"},
        {"nobody", stop, R"(no perch "nobody")"},
        {"a/b", stop, R"(invalid perch ID "a/b")"},
    };
    queue("alice", "bob", "hello");
    const std::vector<SpoolMessage> before = waiting("alice");
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.error);
        ProcessOutput run{};
        if (c.input) {
            run = hook(c.id, *c.input);
        } else {
            auto started = test::Process::start(test::kiv_program(), {"hook", c.id});
            ASSERT_TRUE(started) << started.error().message;
            run.exit_code = started->finish(k_run_limit).code;
            run.out = started->out();
            run.err = started->err();
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("kiv: ", 0), 0U) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_EQ(waiting("alice"), before);
    EXPECT_FALSE(fs::exists(kivery_dir() / "nobody"));
}

// A recorded event with members set or replaced.
std::string event_with(const std::string& file, const nlohmann::json& members) {
    auto event = nlohmann::json::parse(recorded_event(file));
    for (const auto& [key, value] : members.items()) {
        event[key] = value;
    }
    return event.dump();
}

// The body of each message a turn-end answer hands over, in order.
std::vector<std::string> handed_bodies(const std::string& answer) {
    std::vector<std::string> bodies;
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    const std::string reason = json.is_object() ? json.value("reason", "") : "";
    for (std::size_t at = 0; (at = reason.find(":\nturn ", at)) != std::string::npos;) {
        at += 2;
        bodies.push_back(reason.substr(at, reason.find('\n', at) - at));
    }
    return bodies;
}

// A peer sends one message during every turn; each turn end blocked hands it over. Past the
// client's cap the answer is nothing, the message waits, and the next turn (after the user's
// prompt) gets it: every message once, none lost.
TEST_F(Hook, PastTheClientsCapOnBlocksInARowNothingIsHandedAndTheMessagesWait) {
    struct CapCase {
        const char* file;
        const char* session_key;
        const char* active_key; // "" where the client's event has no such member
        std::string claude_cap; // the variable's value
        std::size_t cap;
    };
    const std::vector<CapCase> cases = {
        {"claude-stop.json", "session_id", "stop_hook_active", "", 8},
        {"claude-stop.json", "session_id", "stop_hook_active", "3", 3},
        {"claude-stop.json", "session_id", "stop_hook_active", "0", 8},
        {"claude-stop.json", "session_id", "stop_hook_active", "many", 8},
        {"codex-stop.json", "session_id", "stop_hook_active", "3", 8},
        {"gemini-after-agent.json", "session_id", "stop_hook_active", "", 8},
        {"copilot-agent-stop.json", "sessionId", "", "3", 8},
        {"copilot-agent-stop.json", "sessionId", "stopHookActive", "", 8},
        {"copilot-stop-pascal.json", "session_id", "", "", 8},
    };
    const std::string id = "alice";
    for (const CapCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.active_key + " cap variable \"" + c.claude_cap +
                     "\"");
        ASSERT_TRUE(fs::create_directories(perch_dir(id)));
        const auto turn_end = [&](bool after_block) {
            nlohmann::json members = {{c.session_key, "s-1"}};
            if (*c.active_key != '\0') {
                members[c.active_key] = after_block;
            }
            return event_with(c.file, members);
        };
        std::vector<std::string> handed;
        for (std::size_t turn = 1; turn <= c.cap; ++turn) {
            queue(id, "bob", "turn " + std::to_string(turn));
            const ProcessOutput run = hook(id, turn_end(turn > 1), c.claude_cap);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            const auto bodies = handed_bodies(run.out);
            ASSERT_EQ(bodies.size(), 1u) << "turn " << turn << ": " << run.out;
            handed.push_back(bodies[0]);
        }
        // One more block would pass the cap: the client would end the turn and drop it.
        queue(id, "bob", "turn " + std::to_string(c.cap + 1));
        const ProcessOutput capped = hook(id, turn_end(true), c.claude_cap);
        EXPECT_EQ(capped.exit_code, 0) << capped.err;
        EXPECT_EQ(capped.out, "");
        EXPECT_NE(capped.err.find("in a row"), std::string::npos) << capped.err;
        ASSERT_EQ(waiting(id).size(), 1u);
        // The user's next prompt ends with a turn end that follows no block.
        queue(id, "bob", "turn " + std::to_string(c.cap + 2));
        const ProcessOutput next = hook(id, turn_end(false), c.claude_cap);
        EXPECT_EQ(next.exit_code, 0) << next.err;
        for (const std::string& body : handed_bodies(next.out)) {
            handed.push_back(body);
        }
        std::vector<std::string> sent;
        for (std::size_t turn = 1; turn <= c.cap + 2; ++turn) {
            sent.push_back("turn " + std::to_string(turn));
        }
        EXPECT_EQ(handed, sent);
        EXPECT_TRUE(waiting(id).empty());
        fs::remove_all(perch_dir(id));
    }
}

// The count of blocks in a row belongs to one session, and ends when a turn ends unblocked,
// when the event says the turn end follows no block, and at a prompt or a session start (also
// one whose answer the client ignores).
TEST_F(Hook, TheRunOfBlocksIsPerSessionAndEndsWithTheTurn) {
    const std::string id = "alice";
    ASSERT_TRUE(fs::create_directories(perch_dir(id)));
    // Copilot CLI's camelCase stop before 1.0.72 says nothing of a block: only kiv's count tells.
    const auto stop = [](const std::string& session) {
        return event_with("copilot-agent-stop.json", {{"sessionId", session}});
    };
    // Blocks `count` turn ends of `session` in a row, one message each; true when all handed.
    const auto block = [&](const std::string& session, int count) {
        for (int i = 0; i < count; ++i) {
            queue(id, "bob", "turn of " + session);
            const ProcessOutput run = hook(id, stop(session));
            if (run.exit_code != 0 || handed_bodies(run.out).size() != 1) {
                ADD_FAILURE() << session << " block " << i + 1 << ": " << run.out << run.err;
                return false;
            }
        }
        return true;
    };
    const auto capped = [&](const std::string& session) {
        queue(id, "bob", "turn of " + session);
        const ProcessOutput run = hook(id, stop(session));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const bool nothing = run.out.empty();
        // The user's next prompt takes what waits, and starts a new run.
        const ProcessOutput next =
            hook(id, event_with("claude-user-prompt-submit.json", {{"session_id", session}}));
        EXPECT_NE(next.out.find("turn of " + session), std::string::npos) << next.out << next.err;
        return nothing;
    };
    struct ResetCase {
        const char* what;
        std::string event; // run after 5 blocks of session "a"
    };
    const std::vector<ResetCase> resets = {
        {"a turn end with nothing waiting", stop("a")},
        {"a prompt", event_with("claude-user-prompt-submit.json", {{"session_id", "a"}})},
        {"a session start", event_with("gemini-session-start.json", {{"session_id", "a"}})},
        {"an ignored session start",
         event_with("copilot-session-start.json", {{"sessionId", "a"}})},
    };
    for (const ResetCase& reset : resets) {
        SCOPED_TRACE(reset.what);
        ASSERT_TRUE(block("a", 5));
        // Another session's run is its own: 8 blocks there, while "a" has 5.
        ASSERT_TRUE(block("b", 8));
        EXPECT_TRUE(capped("b")) << "session b passed its cap";
        const ProcessOutput run = hook(id, reset.event);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "");
        // A fresh run: 8 blocks again, then the cap.
        ASSERT_TRUE(block("a", 8));
        EXPECT_TRUE(capped("a")) << "the run was not reset";
    }
    // The same after 5 blocks of a session whose turn end says it follows no block.
    ASSERT_TRUE(block("a", 5));
    queue(id, "bob", "turn anew");
    const ProcessOutput fresh = hook(
        id, event_with("claude-stop.json", {{"session_id", "a"}, {"stop_hook_active", false}}));
    EXPECT_EQ(handed_bodies(fresh.out).size(), 1u) << fresh.out << fresh.err;
    ASSERT_TRUE(block("a", 7));
    EXPECT_TRUE(capped("a")) << "stop_hook_active false did not start a new run";
    // Every run ended leaves no file behind.
    const ProcessOutput idle = hook(id, stop("a"));
    EXPECT_EQ(idle.out, "");
    for (const auto& entry : fs::directory_iterator(perch_dir(id))) {
        EXPECT_EQ(entry.path().filename().string().rfind(".stop-blocks-", 0), std::string::npos)
            << entry.path();
    }
}

} // namespace
} // namespace kiv
