// `kiv mcp ID` against the official SDK's second major version, whose client speaks both protocol
// eras: the legacy handshake, `auto` (a server/discover probe on a throwaway process, then the
// session, which must stay modern), and pinned to the modern revision. Each runs the four tools
// on real perches under a temporary nuk home.
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "support/mcp_process.hpp"
#include "support/mcp_sdk.hpp"
#include "support/perch_files.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::lines_of;

std::string text_of(const Json& event) {
    const Json& content = event.value("result", Json::object()).value("content", Json::array());
    if (content.size() != 1 || !content[0].value("text", Json()).is_string()) {
        ADD_FAILURE() << "not a tool result of one text: " << event;
        return {};
    }
    return content[0]["text"].get<std::string>();
}

// The bodies and senders of an `inbox` or `wait` text, one JSON line each.
std::vector<std::string> senders_and_bodies(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        const Json message = Json::parse(line, nullptr, false);
        EXPECT_TRUE(message.is_object()) << line;
        found.push_back(message.value("from", "?") + ": " + message.value("body", "?"));
    }
    return found;
}

class McpEras : public test::NukHomeTest {
protected:
    void SetUp() override {
        if (test::kiv_program() == nullptr) {
            GTEST_SKIP() << "the kiv front end is not built";
        }
        std::string why_not;
        const auto sdk = test::installed_mcp_sdk2(why_not);
        if (!sdk) {
            GTEST_SKIP() << why_not;
        }
        m_sdk = *sdk;
    }

    // The client's events for one session of `kiv mcp alice` in `era`, each call made in turn.
    std::vector<Json> session(const std::string& era, const std::vector<std::string>& calls) {
        const fs::path tree = KIV_SOURCE_DIR;
        std::vector<std::string> arguments = {
            (tree / "tests" / "mcp2" / "sdk2_client.mjs").string(),
            "--sdk",
            m_sdk,
            "--era",
            era,
            "--timeout-ms",
            "30000"};
        arguments.insert(arguments.end(), calls.begin(), calls.end());
        arguments.insert(arguments.end(), {"--", test::kiv_program(), "mcp", "alice"});
        const auto run = test::run_process("node", arguments, "", {}, 90s);
        EXPECT_TRUE(run.has_value()) << run.error().message;
        if (!run) {
            return {};
        }
        EXPECT_EQ(run->exit_code, 0) << era << "\n" << run->out << run->err;
        std::vector<Json> events;
        for (const auto& line : lines_of(run->out)) {
            events.push_back(Json::parse(line, nullptr, false));
            EXPECT_TRUE(events.back().is_object()) << line;
        }
        return events;
    }

    std::string m_sdk;
};

// Each era runs send, list, inbox and wait; `auto` and the pin stay modern. Auto mode runs
// again and again: its probe process must be gone before the session's process registers.
TEST_F(McpEras, TheV2ClientRunsEachToolInEachEra) {
    struct Case {
        const char* era;
        const char* expected_era;
        const char* version;
        int runs;
    };
    const Case cases[] = {
        {"legacy", "legacy", "2025-11-25", 1},
        {"auto", "modern", "2026-07-28", 3},
        {"2026-07-28", "modern", "2026-07-28", 1},
    };
    test::make_perch("bob");
    test::make_perch("alice");
    for (const Case& c : cases) {
        for (int run = 1; run <= c.runs; ++run) {
            SCOPED_TRACE(std::string(c.era) + " run " + std::to_string(run));
            const auto sent = test::run_process(test::kiv_program(),
                                                {"send", "alice", "waiting", "--from", "bob"}, "");
            ASSERT_TRUE(sent && sent->exit_code == 0);
            const std::vector<Json> events =
                session(c.era, {"--call", "send", R"({"to":"bob","body":"hi bob"})", "--call",
                                "list", R"({"online_only":true})", "--call", "inbox",
                                R"({"peek":true})", "--call", "wait", R"({"timeout_seconds":20})"});
            ASSERT_EQ(events.size(), 7u);
            EXPECT_EQ(events[0]["event"], "initialized");
            EXPECT_EQ(events[0]["era"], c.expected_era);
            EXPECT_EQ(events[0]["protocolVersion"], c.version);
            EXPECT_EQ(events[0]["serverInfo"]["name"], "kiv");
            EXPECT_EQ(events[0]["capabilities"], Json::parse(R"({"tools":{}})"));
            EXPECT_NE(events[0]["instructions"].get<std::string>().find("\"alice\""),
                      std::string::npos);

            ASSERT_EQ(events[1]["event"], "tools");
            std::vector<std::string> names;
            for (const Json& tool : events[1]["tools"]) {
                names.push_back(tool.value("name", "?"));
            }
            EXPECT_EQ(names, (std::vector<std::string>{"send", "list", "inbox", "wait"}));

            for (std::size_t n = 2; n < 6; ++n) {
                EXPECT_EQ(events[n]["event"], "result") << events[n];
                EXPECT_EQ(events[n]["result"].value("isError", true), false) << events[n];
            }
            EXPECT_EQ(text_of(events[2]), R"({"target":"bob","status":"queued","queued":true})");
            const Json listed = Json::parse(text_of(events[3]), nullptr, false);
            ASSERT_TRUE(listed.is_object()) << events[3];
            ASSERT_EQ(listed["online"].size(), 1u) << listed;
            EXPECT_EQ(listed["online"][0]["id"], "alice");
            EXPECT_EQ(senders_and_bodies(text_of(events[4])),
                      std::vector<std::string>{"bob: waiting"});
            EXPECT_EQ(senders_and_bodies(text_of(events[5])),
                      std::vector<std::string>{"bob: waiting"});
            EXPECT_EQ(events[6]["event"], "closed");

            // The message to bob waits for him from alice, and alice is offline again.
            const auto bob = test::run_process(test::kiv_program(), {"inbox", "bob"}, "");
            ASSERT_TRUE(bob && bob->exit_code == 0);
            EXPECT_EQ(senders_and_bodies(bob->out), std::vector<std::string>{"alice: hi bob"});
            EXPECT_FALSE(fs::exists(perch_dir("alice") / "ready"));
            EXPECT_FALSE(lookup_agent_address("alice", kivery_dir()));
        }
    }
}

} // namespace
} // namespace kiv
