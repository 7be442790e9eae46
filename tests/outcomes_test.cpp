/*
 * Checks the JSON text that to_json produces for outcome records, comparing whole strings in
 * nearly every test, so a change in key order, spacing or spelling fails. The tests build records
 * directly, mostly by position, and share no state, so they can run in any order. Between them
 * they cover empty lists, enumerator texts, string escaping, integer limits, the optional reply
 * and row order.
 */
#include "common/outcomes.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace kiv;

namespace {

PerchInfo perch(std::string id) {
    // The two flags differ on purpose: swapping online and is_live in the output would change the
    // text.
    return PerchInfo{
        .id = std::move(id), .pending = 0, .state = "live", .online = false, .is_live = true};
}

} // namespace

// Every record, written exactly.
TEST(OutcomesJson, RecordsAreWrittenExactly) {
    EXPECT_EQ(to_json(SendOutcome{"test", SendStatus::NoPerch, false}),
              R"({"target":"test","status":"no_perch","queued":false})");
    // An absent reply keeps its key and is written as null.
    EXPECT_EQ(to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
              R"({"target":"target","status":"queued","reply":null})");
    EXPECT_EQ(to_json(WhoamiOutcome{"test-agent", true}),
              R"({"kiv_id":"test-agent","is_live":true})");
    EXPECT_EQ(
        to_json(ListOutcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}}),
        R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})");
    EXPECT_EQ(to_json(StopOutcome{{"agent1"}, StopMode::Single}),
              R"({"stopped":["agent1"],"mode":"single"})");
    EXPECT_EQ(
        to_json(DoctorOutcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0}),
        R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})");
}

TEST(OutcomesJson, EmptyListsStayPresent) {
    // A value-initialized record has two empty lists, and each must appear as [] rather than be
    // left out or written as null.
    EXPECT_EQ(to_json(ListOutcome{}), R"({"online":[],"offline":[]})");
    EXPECT_EQ(to_json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})");
    EXPECT_EQ(to_json(DoctorOutcome{{}, 0, 0, 0}),
              R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
}

TEST(OutcomesJson, EveryEnumeratorHasItsText) {
    // The Queued row keeps queued false, which shows that the flag is written from its own field
    // and not derived from the status.
    const struct {
        SendStatus status;
        const char* json;
    } sends[] = {
        {SendStatus::Sent, R"({"target":"t","status":"sent","queued":false})"},
        {SendStatus::Queued, R"({"target":"t","status":"queued","queued":false})"},
        {SendStatus::NoPerch, R"({"target":"t","status":"no_perch","queued":false})"},
        {SendStatus::EmptyMessage, R"({"target":"t","status":"empty_message","queued":false})"},
    };
    for (const auto& row : sends) {
        EXPECT_EQ(to_json(SendOutcome{"t", row.status, false}), row.json);
    }
    const struct {
        RingStatus status;
        const char* text;
    } rings[] = {
        {RingStatus::SentAndReplied, "sent_and_replied"},
        {RingStatus::Queued, "queued"},
        {RingStatus::NoPerch, "no_perch"},
        {RingStatus::EmptyMessage, "empty_message"},
    };
    for (const auto& row : rings) {
        // The reply is "ok" for each status, so writing it depends on the field alone. The leading
        // std::string is needed because two character pointers cannot be added.
        EXPECT_EQ(to_json(RingOutcome{"t", row.status, "ok"}),
                  std::string(R"({"target":"t","status":")") + row.text + R"(","reply":"ok"})");
    }
    EXPECT_EQ(to_json(StopOutcome{{"a", "b"}, StopMode::All}),
              R"({"stopped":["a","b"],"mode":"all"})");
}

TEST(OutcomesJson, TextsAreEscapedByTheTable) {
    using namespace std::string_literals;
    // Both columns are std::string so that a NUL inside the text survives: "\0nul"s holds four
    // characters, while the same literal read as a C string would be empty.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", R"(say \"hi\")"},
        {"C:\\Users\\a", R"(C:\\Users\\a)"},
        {"a\bb", R"(a\bb)"},
        {"tab\there", R"(tab\there)"},
        {"line\nbreak", R"(line\nbreak)"},
        {"form\ffeed", R"(form\ffeed)"},
        {"cr\rlf", R"(cr\rlf)"},
        {"\x01", R"(\u0001)"},
        {"\x1f\x0b", R"(\u001f\u000b)"},
        {"\0nul"s, R"(\u0000nul)"},
        {"a/b", "a/b"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"\xff\xfe broken \xc3", "\xff\xfe broken \xc3"}, // not UTF-8: bytes copied unchanged
        {"", ""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(to_json(WhoamiOutcome{row.text, false}),
                  "{\"kiv_id\":\"" + row.written + "\",\"is_live\":false}")
            << "text: " << row.text;
    }
}

TEST(OutcomesJson, NumbersAreFullWidthDecimal) {
    // This value, 18446744073709551615, would print as -1 through a signed 64-bit type and lose
    // digits through a double.
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    auto info = perch("p");
    info.pending = max64;
    EXPECT_EQ(
        to_json(ListOutcome{{}, {info}}),
        R"({"online":[],"offline":[{"id":"p","pending":18446744073709551615,"state":"live","online":false,"is_live":true}]})");
    // The counts come from the record, not from its checks: the list is empty, yet pass_count is
    // 4294967295.
    EXPECT_EQ(to_json(DoctorOutcome{{}, max32, 0, 10}),
              R"({"checks":[],"pass_count":4294967295,"warn_count":0,"fail_count":10})");
}

TEST(OutcomesJson, RingReplyIsAStringWhenPresent) {
    EXPECT_EQ(to_json(RingOutcome{"t", RingStatus::SentAndReplied, "line1\nline2"}),
              R"({"target":"t","status":"sent_and_replied","reply":"line1\nline2"})");
    // An empty reply is still a reply: it gives "", unlike std::nullopt, which gives null.
    EXPECT_EQ(to_json(RingOutcome{"t", RingStatus::SentAndReplied, ""}),
              R"({"target":"t","status":"sent_and_replied","reply":""})");
}

TEST(OutcomesJson, ListRowsKeepTheirOrder) {
    // "b" stands before "a" so that sorting by id would be noticed.
    ListOutcome outcome{{perch("b"), perch("a")}, {perch("c")}};
    outcome.online[0].online = true;
    outcome.online[1].online = true;
    const std::string json = to_json(outcome);
    // Offsets in the text stand for row order; the first row's id key starts at offset 12, right
    // after {"online":[{.
    EXPECT_LT(json.find(R"("id":"b")"), json.find(R"("id":"a")"));
    EXPECT_LT(json.find(R"("id":"a")"), json.find(R"("id":"c")"));
}
