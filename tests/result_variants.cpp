// The result-variant program: builds outcome records and checks their JSON text.
#include "common/outcomes.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace kiv;

// Fails the running test with "assertion failed: " and the condition's source text.
#define KIV_ASSERT(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            FAIL() << "assertion failed: " #condition;                                             \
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

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
