// The readable table: columns aligned by characters, not bytes, and one line per row whatever a
// cell holds.
#include "kiv/table.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(Table, ColumnsAlignByCharactersAndRowsStayOneLine) {
    const std::string table = render_table({
        {"ID", "STATE"},
        {"caf\xC3\xA9", "live"},  // 4 characters, 5 bytes
        {"a\nb\x01", "listener"}, // control characters shown escaped
    });
    EXPECT_EQ(table, "ID          STATE\n"
                     "caf\xC3\xA9        live\n"
                     "a\\nb\\u0001  listener\n");
}

TEST(Table, ListAndDoctorCarryEveryFact) {
    const ListOutcome list{
        .online = {{.id = "a", .pending = 3, .state = "unknown", .online = true, .is_live = false}},
        .offline = {{.id = "b", .pending = 0, .state = "live", .online = false, .is_live = true}},
    };
    EXPECT_EQ(list_table(list), "ID  ONLINE  STATE    LIVE  PENDING\n"
                                "a   yes     unknown  no    3\n"
                                "b   no      live     yes   0\n");
    EXPECT_EQ(list_table(ListOutcome{.online = {}, .offline = {}}), "no perches\n");
    const DoctorOutcome doctor{
        .checks = {{.name = "registry", .status = "warn", .detail = "1 alive, 2 stale"}},
        .pass_count = 0,
        .warn_count = 1,
        .fail_count = 0,
    };
    EXPECT_EQ(doctor_table(doctor), "STATUS  CHECK     DETAIL\n"
                                    "warn    registry  1 alive, 2 stale\n"
                                    "0 pass, 1 warn, 0 fail\n");
}

} // namespace
} // namespace kiv
