#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/types.hpp"
#include "platform/process_os.hpp"
#include "platform/process_stamp.hpp"
#include "support/perch_files.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kiv;
using kiv::test::NukHomeTest;

namespace {

const std::string k_base = R"("kiv_id":"a","started":"t","mode":"m","session_id":"s")";

// An object with the fixed members and `rest` (which must supply pid and state).
std::string object(const std::string& rest) {
    return "{" + k_base + "," + rest + "}";
}

InfoJson with_pid_start(InfoJson info, std::uint32_t pid_start) {
    info.pid_start = pid_start;
    return info;
}

InfoJson record(PidValue pid, PerchState state) {
    return InfoJson{.kiv_id = "a",
                    .started = "t",
                    .mode = "m",
                    .pid = std::move(pid),
                    .session_id = "s",
                    .state = state,
                    .parent_pid = std::nullopt,
                    .parent_id = std::nullopt,
                    .agent_id = std::nullopt};
}

TEST(InfoJsonParse, AcceptsTheDocumentedObject) {
    const auto info = parse_info(
        R"({"kiv_id":"a","started":"t","mode":"m","pid":4242,"session_id":"s","state":"live"})");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, record(PidValue{4242u}, PerchState::Live));
}

TEST(InfoJsonParse, AcceptedForms) {
    InfoJson full = record(PidValue{7u}, PerchState::Working);
    full.parent_pid = 4294967295u;
    full.parent_id = "p";
    full.agent_id = "g";
    const struct {
        std::string text;
        InfoJson expected;
    } cases[] = {
        {object(R"("pid":"4242","state":"live")"), record(PidValue{"4242"}, PerchState::Live)},
        {object(R"("pid":0,"state":"listener")"), record(PidValue{0u}, PerchState::Listener)},
        {object(R"("pid":4294967295,"state":"zindle")"),
         record(PidValue{4294967295u}, PerchState::Zindle)},
        {object(R"("pid":-0,"state":"spine")"), record(PidValue{0u}, PerchState::Spine)},
        {object(R"("pid":1,"state":"touch","parent_pid":null,"parent_id":null,"agent_id":null)"),
         record(PidValue{1u}, PerchState::Touch)},
        {object(
             R"("pid":7,"state":"working","parent_pid":4294967295,"parent_id":"p","agent_id":"g")"),
         full},
        // Member order is free; unknown members are skipped whatever they hold.
        {R"({"state":"live","pid":1,"session_id":"s","mode":"m","started":"t","kiv_id":"a"})",
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("color":[1,{"x":[true,null]}],"Pid":"x","pid":1,"state":"live","z":{})"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","dup":{"k":1,"k":2})"),
         record(PidValue{1u}, PerchState::Live)},
        // JSON white space around the value.
        {" \t\r\n" + object(R"("pid":1,"state":"live")") + "\n ",
         record(PidValue{1u}, PerchState::Live)},
        // The nine-value array form, in declaration order.
        {R"(["a","t","m",1,"s","live",null,null,null])", record(PidValue{1u}, PerchState::Live)},
        {R"(["a","t","m",7,"s","working",4294967295,"p","g"])", full},
        // pid_start, outside the nine: kept when it is an unsigned 32-bit integer, skipped
        // like any unknown member otherwise.
        {object(R"("pid":1,"state":"live","pid_start":4294967295)"),
         with_pid_start(record(PidValue{1u}, PerchState::Live), 4294967295u)},
        {object(R"("pid_start":0,"pid":1,"state":"live")"),
         with_pid_start(record(PidValue{1u}, PerchState::Live), 0u)},
        {object(R"("pid":1,"state":"live","pid_start":-0)"),
         with_pid_start(record(PidValue{1u}, PerchState::Live), 0u)},
        {object(R"("pid":1,"state":"live","pid_start":"12")"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","pid_start":-1)"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","pid_start":4294967296)"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","pid_start":1.5)"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","pid_start":null)"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","pid_start":[7,{"pid_start":8}])"),
         record(PidValue{1u}, PerchState::Live)},
        {object(R"("pid":1,"state":"live","x":{"pid_start":8})"),
         record(PidValue{1u}, PerchState::Live)},
        // Escapes are decoded.
        {R"({"kiv_id":"\u00e9\ud83d\ude00","started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
         [] {
             InfoJson r = record(PidValue{1u}, PerchState::Live);
             r.kiv_id = "\xC3\xA9\xF0\x9F\x98\x80";
             return r;
         }()},
    };
    for (const auto& c : cases) {
        const auto info = parse_info(c.text);
        ASSERT_TRUE(info) << c.text;
        EXPECT_EQ(*info, c.expected) << c.text;
    }
}

TEST(InfoJsonParse, RefusedForms) {
    const std::string valid = object(R"("pid":1,"state":"live")");
    const std::string refused[] = {
        "",
        " ",
        "null",
        "1",
        R"("text")",
        "{}",
        "[]",
        // A required member missing, or null, or of the wrong type.
        R"({"kiv_id":"a","started":"t","pid":1,"session_id":"s","state":"live"})",
        object(R"("state":"live")"),
        object(R"("pid":1)"),
        object(R"("pid":null,"state":"live")"),
        R"({"kiv_id":null,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
        R"({"kiv_id":1,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
        R"({"kiv_id":"a","started":"t","mode":["m"],"pid":1,"session_id":"s","state":"live"})",
        object(R"("pid":1,"state":null)"),
        // States are exact.
        object(R"("pid":1,"state":"Live")"),
        object(R"("pid":1,"state":"sleeping")"),
        object(R"("pid":1,"state":"live ")"),
        object(R"("pid":1,"state":1)"),
        // PidValue fits neither alternative.
        object(R"("pid":-1,"state":"live")"),
        object(R"("pid":4294967296,"state":"live")"),
        object(R"("pid":18446744073709551616,"state":"live")"),
        object(R"("pid":12.5,"state":"live")"),
        object(R"("pid":1.0,"state":"live")"),
        object(R"("pid":1e3,"state":"live")"),
        object(R"("pid":true,"state":"live")"),
        object(R"("pid":[1],"state":"live")"),
        object(R"("pid":{},"state":"live")"),
        // parent_pid: null or an integer in range only.
        object(R"("pid":1,"state":"live","parent_pid":"1")"),
        object(R"("pid":1,"state":"live","parent_pid":-1)"),
        object(R"("pid":1,"state":"live","parent_pid":4294967296)"),
        object(R"("pid":1,"state":"live","parent_pid":2.5)"),
        object(R"("pid":1,"state":"live","parent_id":1)"),
        object(R"("pid":1,"state":"live","agent_id":false)"),
        // A member given twice, known or not.
        object(R"("pid":1,"pid":1,"state":"live")"),
        object(R"("pid":1,"state":"live","parent_pid":null,"parent_pid":null)"),
        object(R"("pid":1,"state":"live","x":1,"x":1)"),
        object(R"("pid":1,"state":"live","pid_start":1,"pid_start":1)"),
        // Anything around the one value.
        "\xEF\xBB\xBF" + valid,
        valid + "x",
        valid + valid,
        valid + ",",
        "\f" + valid,
        valid + "\v",
        valid + std::string(1, '\0'),
        valid + std::string(1, '\0') + "garbage",
        "// c\n" + valid,
        valid.substr(0, valid.size() - 1),
        // Not valid UTF-8, even inside an unknown member.
        object(R"("pid":1,"state":"live","x":")" + std::string("\xFF") + R"(")"),
        object(R"("pid":1,"state":"live","x":"\ud800")"),
        // The array form: nine values exactly, same types.
        R"(["a","t","m",1,"s","live",null,null])",
        R"(["a","t","m",1,"s","live",null,null,null,null])",
        R"(["a","t","m",1,"s","Live",null,null,null])",
        R"(["a","t","m",-1,"s","live",null,null,null])",
        R"(["a","t",null,1,"s","live",null,null,null])",
        R"(["a","t","m",1,"s","live",null,null,[]])",
        R"([["a"],"t","m",1,"s","live",null,null,null])",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parse_info(text).has_value()) << testing::PrintToString(text);
    }
}

TEST(InfoJsonParse, DeepNestingInAnUnknownMemberIsSkipped) {
    constexpr std::size_t k_depth = 100000;
    const std::string nested = std::string(k_depth, '[') + std::string(k_depth, ']');
    const auto info = parse_info(object(R"("pid":1,"state":"live","deep":)" + nested));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, PidValue{1u});
    // Unbalanced, and as the whole text.
    EXPECT_FALSE(parse_info(object(R"("pid":1,"state":"live","deep":)" + std::string(k_depth, '[')))
                     .has_value());
    EXPECT_FALSE(parse_info(std::string(k_depth, '{')).has_value());
    EXPECT_FALSE(parse_info(nested).has_value());
}

TEST(InfoJsonParse, LargeUnknownMembersAreSkipped) {
    const std::string big(8 * 1024 * 1024, 'x');
    const auto info = parse_info(object(R"("pid":1,"big":")" + big + R"(","state":"live")"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, PerchState::Live);
}

TEST(PerchStateNames, AreTheLowerCaseNames) {
    EXPECT_STREQ(to_string(PerchState::Listener), "listener");
    EXPECT_STREQ(to_string(PerchState::Live), "live");
    EXPECT_STREQ(to_string(PerchState::Zindle), "zindle");
    EXPECT_STREQ(to_string(PerchState::Spine), "spine");
    EXPECT_STREQ(to_string(PerchState::Touch), "touch");
    EXPECT_STREQ(to_string(PerchState::Working), "working");
}

using InfoReaders = NukHomeTest;

TEST_F(InfoReaders, ReadTheFileAnewEachTime) {
    const auto perch = test::make_perch("p");
    EXPECT_FALSE(read_info(perch));
    EXPECT_FALSE(read_pid(perch));
    EXPECT_FALSE(read_parent_pid(perch));

    test::write_info(perch, 4242);
    EXPECT_EQ(read_info(perch), record(PidValue{4242u}, PerchState::Live));
    EXPECT_EQ(read_pid(perch), 4242u);
    EXPECT_EQ(read_parent_pid(perch), std::nullopt);

    test::write_info(perch, 5, "working", 77);
    EXPECT_EQ(read_pid(perch), 5u);
    EXPECT_EQ(read_parent_pid(perch), 77u);
    EXPECT_EQ(read_info(perch)->state, PerchState::Working);
}

TEST_F(InfoReaders, GiveNothingForUnusableFiles) {
    const auto perch = test::make_perch("p");
    // A text pid is not converted.
    test::write_info_text(perch, object(R"("pid":"4242","state":"live","parent_pid":9)"));
    EXPECT_TRUE(read_info(perch));
    EXPECT_FALSE(read_pid(perch));
    EXPECT_EQ(read_parent_pid(perch), 9u);

    // Missing `mode`: all three give nothing.
    test::write_info_text(
        perch,
        R"({"kiv_id":"a","started":"t","pid":4242,"session_id":"s","state":"live","parent_pid":9})");
    EXPECT_FALSE(read_info(perch));
    EXPECT_FALSE(read_pid(perch));
    EXPECT_FALSE(read_parent_pid(perch));

    // A directory where the file should be.
    std::filesystem::remove(perch / "info.json");
    std::filesystem::create_directory(perch / "info.json");
    EXPECT_FALSE(read_info(perch));
    EXPECT_FALSE(read_info(perch / "no-such-perch"));
}

// What a listener writes, byte for byte.
TEST(InfoJsonWrite, ListenerRecordIsOneCompactLine) {
    InfoJson info{.kiv_id = "alice",
                  .started = "2026-01-02T03:04:05Z",
                  .mode = "listen",
                  .pid = PidValue{42u},
                  .session_id = "s-1",
                  .state = PerchState::Listener,
                  .parent_pid = 7u,
                  .parent_id = std::nullopt,
                  .agent_id = std::nullopt,
                  .pid_start = 3735928559u};
    EXPECT_EQ(info_json_text(info),
              R"({"kiv_id":"alice","started":"2026-01-02T03:04:05Z","mode":"listen","pid":42,)"
              R"("session_id":"s-1","state":"listener","parent_pid":7,"pid_start":3735928559})"
              "\n");
    info.parent_pid = std::nullopt;
    info.kiv_id = "q\"uote\\d";
    info.session_id = "line\nfeed\ttab \x01 \xC3\xA9/";
    EXPECT_EQ(info_json_text(info),
              R"({"kiv_id":"q\"uote\\d","started":"2026-01-02T03:04:05Z","mode":"listen",)"
              R"("pid":42,"session_id":"line\nfeed\ttab \u0001 )"
              "\xC3\xA9"
              R"(/","state":"listener","parent_pid":null,"pid_start":3735928559})"
              "\n");
}

// The writer names the process behind a numeric pid by its start, as it runs at the writing.
TEST(InfoJsonWrite, PidStartIsTheStartOfTheNamedProcessUnlessGiven) {
    const std::uint32_t self = os::current_process_id();
    const auto own_stamp = os::process_start(self).stamp;
    ASSERT_TRUE(own_stamp) << "this process's start cannot be read";
    const struct {
        const char* what;
        PidValue pid;
        std::optional<std::uint32_t> given;
        std::optional<std::uint32_t> written;
    } cases[] = {
        {"a running process", PidValue{self}, std::nullopt, own_stamp},
        {"given, which wins", PidValue{self}, 5u, 5u},
        {"an ended process", PidValue{test::dead_pid()}, std::nullopt, std::nullopt},
        {"pid 0", PidValue{0u}, std::nullopt, std::nullopt},
        {"a text pid", PidValue{std::to_string(self)}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InfoJson info = record(c.pid, PerchState::Listener);
        info.pid_start = c.given;
        const std::string text = info_json_text(info);
        EXPECT_EQ(text.contains(R"("pid_start":)"), c.written.has_value()) << text;
        const auto read = parse_info(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->pid_start, c.written) << text;
    }
}

using InfoWriter = NukHomeTest;

// Whatever the record holds, the strict reader reads back what the writer wrote.
TEST_F(InfoWriter, ReadInfoReadsBackWhatItWrites) {
    InfoJson listener = record(PidValue{42u}, PerchState::Listener);
    listener.mode = "listen";
    listener.parent_pid = 4294967295u;
    listener.pid_start = 0u;
    InfoJson full = record(PidValue{std::string("4242")}, PerchState::Working);
    full.kiv_id = "q\"uote\\d";
    full.session_id = "line\nfeed\ttab \x01 \xC3\xA9 \xF0\x9F\x90\xA6";
    full.parent_pid = 0u;
    full.parent_id = "boss";
    full.agent_id = "";
    std::vector<InfoJson> records{listener, full};
    for (const PerchState state :
         {PerchState::Live, PerchState::Zindle, PerchState::Spine, PerchState::Touch}) {
        records.push_back(record(PidValue{0u}, state));
    }
    const auto perch = test::make_perch("p");
    for (const InfoJson& info : records) {
        const std::string text = info_json_text(info);
        ASSERT_TRUE(write_file_atomic(perch / k_info_file, text));
        EXPECT_EQ(read_info(perch), info) << text;
    }
}

TEST(InfoJsonWrite, StartedIsUtcIso8601ToTheSecond) {
    using namespace std::chrono;
    EXPECT_EQ(started_timestamp(sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 999ms),
              "2026-01-02T03:04:05Z");
    EXPECT_EQ(started_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(started_timestamp(sys_days{2024y / 2 / 29} + 23h + 59min + 59s),
              "2024-02-29T23:59:59Z");
}

} // namespace
