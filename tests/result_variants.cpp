// The result-variant program: builds outcome records and checks their JSON text, and calls the
// result forms against the user's own nuk home.
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

using namespace kiv;

// Fails the running test with "assertion failed: " and the condition's source text.
#define KIV_ASSERT(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            FAIL() << "assertion failed: " #condition;                                             \
        }                                                                                          \
    } while (false)

// The same with a given source text, for conditions whose text is not written as C++.
#define KIV_ASSERT_TEXT(condition, text)                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            FAIL() << "assertion failed: " text;                                                   \
        }                                                                                          \
    } while (false)

TEST(ResultVariants, test_send_outcome_serializes) {
    const SendOutcome outcome{.target = "test", .status = SendStatus::NoPerch, .queued = false};
    const std::string json = to_json(outcome);
    KIV_ASSERT(json.contains("\"target\":\"test\""));
    KIV_ASSERT(json.contains("\"status\":\"no_perch\""));
    KIV_ASSERT(json.contains("\"queued\":false"));
}

TEST(ResultVariants, test_ring_outcome_serializes) {
    const RingOutcome outcome{
        .target = "target", .status = RingStatus::Queued, .reply = std::nullopt};
    const std::string json = to_json(outcome);
    KIV_ASSERT(json.contains("\"status\":\"queued\""));
    KIV_ASSERT(json.contains("\"reply\":null"));
}

TEST(ResultVariants, test_whoami_outcome_serializes) {
    const WhoamiOutcome outcome{.kiv_id = "test-agent", .is_live = true};
    const std::string json = to_json(outcome);
    KIV_ASSERT(json.contains("\"kiv_id\":\"test-agent\""));
    KIV_ASSERT(json.contains("\"is_live\":true"));
}

TEST(ResultVariants, test_list_outcome_serializes) {
    const ListOutcome outcome{
        .online = {PerchInfo{
            .id = "agent1", .pending = 3, .state = "listener", .online = true, .is_live = false}},
        .offline = {},
    };
    const std::string json = to_json(outcome);
    KIV_ASSERT(json.contains("\"id\":\"agent1\""));
    KIV_ASSERT(json.contains("\"pending\":3"));
}

TEST(ResultVariants, test_stop_outcome_serializes) {
    const StopOutcome outcome{.stopped = {"agent1"}, .mode = StopMode::Single};
    const std::string json = to_json(outcome);
    KIV_ASSERT(json.contains("\"stopped\":[\"agent1\"]"));
    KIV_ASSERT(json.contains("\"mode\":\"single\""));
}

TEST(ResultVariants, test_doctor_outcome_serializes) {
    const DoctorOutcome outcome{
        .checks = {DoctorCheck{.name = "test-check", .status = "pass", .detail = "all good"}},
        .pass_count = 1,
        .warn_count = 0,
        .fail_count = 0,
    };
    const std::string json = to_json(outcome);
    KIV_ASSERT(json.contains("\"name\":\"test-check\""));
    KIV_ASSERT(json.contains("\"pass_count\":1"));
}

TEST(ResultVariants, test_send_result_no_perch) {
    const Result<SendOutcome> result =
        send_result("nonexistent-test-perch-xyz", "test-from", "hello");
    if (!result) {
        FAIL() << result.error().message;
    }
    const SendOutcome& outcome = *result;
    KIV_ASSERT_TEXT(outcome.status == SendStatus::NoPerch,
                    "matches!(outcome.status, SendStatus::NoPerch)");
    KIV_ASSERT(!outcome.queued);
}

TEST(ResultVariants, test_send_result_empty_body) {
    const std::filesystem::path perch = perch_dir("test-empty-body-perch");
    std::error_code ignored;
    std::filesystem::create_directories(perch, ignored);
    const Result<SendOutcome> result = send_result("test-empty-body-perch", "test-from", "   ");
    // Removed before the outcome is looked at, so that a failing run leaves nothing behind.
    std::filesystem::remove_all(perch, ignored);
    if (!result) {
        FAIL() << result.error().message;
    }
    const SendOutcome& outcome = *result;
    KIV_ASSERT_TEXT(outcome.status == SendStatus::EmptyMessage,
                    "matches!(outcome.status, SendStatus::EmptyMessage)");
}

TEST(ResultVariants, test_list_result_returns_outcome) {
    const ListOutcome outcome = list_result(false, false, false);
    // Any outcome passes; the rows are read only to use the lists.
    [[maybe_unused]] const std::size_t online = outcome.online.size();
    [[maybe_unused]] const std::size_t offline = outcome.offline.size();
}

TEST(ResultVariants, test_list_result_online_only) {
    const ListOutcome outcome = list_result(true, false, false);
    for (const PerchInfo& info : outcome.online) {
        KIV_ASSERT(info.online);
    }
    KIV_ASSERT_TEXT(outcome.offline.empty(), "outcome.offline.is_empty()");
}

TEST(ResultVariants, test_doctor_result_has_checks) {
    const DoctorOutcome outcome = doctor_result(false);
    if (outcome.checks.empty()) {
        FAIL() << "doctor should have at least 1 check";
    }
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    if (outcome.pass_count > max - outcome.warn_count) {
        FAIL() << "attempt to add with overflow";
    }
    const std::uint32_t partial = outcome.pass_count + outcome.warn_count;
    if (partial > max - outcome.fail_count) {
        FAIL() << "attempt to add with overflow";
    }
    const std::uint64_t sum = partial + outcome.fail_count;
    const std::uint64_t rows = outcome.checks.size();
    ASSERT_EQ(sum, rows);
}

TEST(ResultVariants, test_doctor_result_valid_statuses) {
    const DoctorOutcome outcome = doctor_result(false);
    for (const DoctorCheck& check : outcome.checks) {
        if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
            FAIL() << "unexpected status: " << check.status;
        }
    }
}

TEST(ResultVariants, test_stop_result_no_args) {
    const Result<StopOutcome> result = stop_result(std::nullopt, false);
    KIV_ASSERT_TEXT(!result.has_value(), "result.is_err()");
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
