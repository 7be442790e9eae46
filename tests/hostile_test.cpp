// Hostile files and names, one row each: no crash, no wait beyond the fixed time limits,
// the documented fallback or a clear error, and nothing deleted that the operation does not
// own. Every row starts from a fresh nuk home holding the offline perch "h".

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "platform/file_os.hpp"
#include "platform/path.hpp"
#include "platform/process_os.hpp"
#include "support/perch_files.hpp"
#include "support/planted.hpp"
#include "support/process.hpp"
#include "support/temp_nuk_home.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

constexpr const char* k_perch = "h";
// An info.json whose pid is text: nothing is ever terminated for it.
constexpr const char* k_listener_info =
    R"({"kiv_id":"k","started":"t","mode":"m","pid":"none","session_id":"s","state":"listener"})";

// The nuk home of one row, and what must survive the row unchanged.
struct World {
    fs::path kivery;
    fs::path perch;
    std::vector<std::pair<fs::path, std::optional<std::string>>> kept; // content; none: a directory
    std::optional<sqlite::Connection> holder; // a connection that keeps a lock during the row
    std::vector<fs::path> read_only;          // files made read-only, made writable again after

    void keep(const fs::path& path) {
        std::erase_if(kept, [&](const auto& entry) { return entry.first == path; });
        auto content = read_file(path);
        kept.emplace_back(path, content ? std::optional(*content) : std::nullopt);
    }
    void write(const fs::path& path, const std::string& content) {
        ASSERT_TRUE(write_file(path, content)) << path;
        keep(path);
    }
    void directory_in_place_of(const fs::path& path) {
        std::error_code ec;
        ASSERT_TRUE(fs::create_directory(path, ec)) << path << ": " << ec.message();
        write(path / "keep-me", "a file the operations do not own");
        keep(path);
    }
    // False when the process may write the file all the same (root does): the row skips.
    bool make_read_only(const fs::path& path) {
        fs::permissions(path,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        read_only.push_back(path);
        keep(path);
        return !std::ofstream(path, std::ios::app).is_open();
    }
    void hold_exclusively(const fs::path& database, const char* write_sql) {
        auto db = sqlite::Connection::open(database, 5000ms);
        ASSERT_TRUE(db) << db.error().message;
        const auto begun = db->exec("BEGIN EXCLUSIVE");
        ASSERT_TRUE(begun) << begun.error().message;
        const auto written = db->exec(write_sql);
        ASSERT_TRUE(written) << written.error().message;
        holder = std::move(*db);
    }
    void release() { holder.reset(); }
};

std::int64_t pending(const fs::path& perch) {
    const auto count = count_pending_at(perch);
    EXPECT_TRUE(count) << count.error().message;
    return count.value_or(-1);
}

const PerchInfo* find_row(const std::vector<PerchInfo>& rows, const std::string& id) {
    for (const auto& row : rows) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

void expect_send(std::string_view target, SendStatus status) {
    const auto outcome = send_result(target, "hostile", "hello");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(to_json(*outcome),
              to_json(SendOutcome{std::string(target), status, status == SendStatus::Queued}));
}

void expect_send_error(std::string_view containing) {
    const auto outcome = send_result(k_perch, "hostile", "hello");
    ASSERT_FALSE(outcome) << "reported " << to_json(*outcome) << " for a message kept nowhere";
    EXPECT_NE(outcome.error().message.find(containing), std::string::npos)
        << outcome.error().message;
}

void expect_listed(const std::string& id, bool online, std::string_view state,
                   std::uint64_t pending_count) {
    const ListOutcome listed = list_result(false, false, false);
    const PerchInfo* row = find_row(online ? listed.online : listed.offline, id);
    ASSERT_NE(row, nullptr) << to_json(listed);
    EXPECT_EQ(row->state, state);
    EXPECT_EQ(row->pending, pending_count);
}

const DoctorCheck* doctor_row(const DoctorOutcome& outcome, std::string_view name) {
    for (const auto& check : outcome.checks) {
        if (check.name == name) {
            return &check;
        }
    }
    return nullptr;
}

// The row `name` of what doctor --fix reports for this nuk home.
void expect_doctor_row(std::string_view name, std::string_view status, std::string_view detail) {
    const auto checked = doctor_result(true);
    const DoctorCheck* row = doctor_row(checked, name);
    ASSERT_NE(row, nullptr) << to_json(checked);
    EXPECT_EQ(row->status, status);
    EXPECT_EQ(row->detail, detail);
}

// With its ready marker and no usable pid, the perch is online whatever its info.json says.
void online_perch(World& w) {
    write_marker(w.perch, "ready");
}

// Creates a perch directory under a name the platform may refuse; false when it does.
bool make_odd_perch(const fs::path& directory) {
    std::error_code ec;
    return fs::create_directory(directory, ec) &&
           write_file(directory / "info.json", k_listener_info).has_value();
}

// A spool held by a writer for longer than the busy timeout: the send waits its 5 s and
// reports the lock; readers still count; once released, the next send queues.
void spool_locked(World& w) {
    const auto started = std::chrono::steady_clock::now();
    expect_send_error("locked");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
    EXPECT_EQ(pending(w.perch), 1);
    w.release();
    expect_send(k_perch, SendStatus::Queued);
    EXPECT_EQ(pending(w.perch), 2);
}

struct Row {
    const char* name;
    std::function<void(World&)> plant;
    std::function<void(World&)> exercise;
    std::chrono::seconds limit = 10s;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"SpoolGarbage", [](World& w) { w.write(w.perch / "spool.db", std::string(4096, 'x')); },
         [](World&) {
             expect_send_error("not a database");
             expect_listed(k_perch, false, "listener", 0);
             // A spool that cannot be read is no spool over a limit.
             expect_doctor_row("spool capacity", "pass", "all spools within limits");
         }},
        {"SpoolZeroBytes", [](World& w) { ASSERT_TRUE(write_file(w.perch / "spool.db", "")); },
         [](World& w) {
             expect_send(k_perch, SendStatus::Queued);
             EXPECT_EQ(pending(w.perch), 1);
         }},
        {"SpoolIsDirectory", [](World& w) { w.directory_in_place_of(w.perch / "spool.db"); },
         [](World&) {
             expect_send_error("unable to open");
             expect_listed(k_perch, false, "listener", 0);
             expect_doctor_row("spool capacity", "pass", "all spools within limits");
         }},
        {"SpoolReadOnly",
         [](World& w) {
             ASSERT_TRUE(queue_message(k_perch, "before", "kept", w.kivery));
             if (!w.make_read_only(w.perch / "spool.db")) {
                 GTEST_SKIP() << "this process writes read-only files (root); "
                                 "SpoolIsDirectory covers a spool that cannot be written";
             }
         },
         [](World& w) {
             expect_send_error("readonly");
             EXPECT_EQ(pending(w.perch), 1);
         }},
        {"SpoolHeldByExclusiveTransaction",
         [](World& w) {
             ASSERT_TRUE(queue_message(k_perch, "before", "kept", w.kivery));
             w.hold_exclusively(w.perch / "spool.db",
                                "INSERT INTO messages (from_id, body, created_at) "
                                "VALUES ('holder', 'uncommitted', 0)");
         },
         spool_locked, 15s},
        {"RegistryGarbage",
         [](World& w) { w.write(w.kivery / ".registry", std::string(4096, 'x')); },
         [](World& w) {
             expect_send(k_perch, SendStatus::Queued);
             EXPECT_EQ(pending(w.perch), 1);
             // Not a database, so no agents table.
             expect_doctor_row("registry", "pass", "empty registry (no agents table)");
         }},
        {"RegistryZeroBytes", [](World& w) { ASSERT_TRUE(write_file(w.kivery / ".registry", "")); },
         [](World& w) {
             expect_send(k_perch, SendStatus::Queued);
             EXPECT_EQ(pending(w.perch), 1);
         }},
        {"RegistryIsDirectory", [](World& w) { w.directory_in_place_of(w.kivery / ".registry"); },
         [](World& w) {
             expect_send(k_perch, SendStatus::Queued);
             EXPECT_EQ(pending(w.perch), 1);
             expect_doctor_row("registry", "fail",
                               "cannot open registry: unable to open database file");
         }},
        {"RegistryReadOnly",
         [](World& w) {
             ASSERT_TRUE(write_file(w.kivery / ".registry", ""));
             if (!w.make_read_only(w.kivery / ".registry")) {
                 GTEST_SKIP() << "this process writes read-only files (root); "
                                 "RegistryIsDirectory covers a registry that cannot be written";
             }
         },
         [](World& w) {
             expect_send(k_perch, SendStatus::Queued);
             EXPECT_EQ(pending(w.perch), 1);
             // Opened for reading only, it holds no agents table.
             expect_doctor_row("registry", "pass", "empty registry (no agents table)");
         }},
        {"RegistryHeldByExclusiveTransaction",
         [](World& w) {
             // The rollback journal an agent might have left: a writer there blocks readers.
             w.hold_exclusively(w.kivery / ".registry",
                                "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT "
                                "NULL, pid INTEGER NOT NULL, started TEXT NOT NULL)");
         },
         [](World& w) {
             const auto started = std::chrono::steady_clock::now();
             expect_send(k_perch, SendStatus::Queued);
             EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
             EXPECT_EQ(pending(w.perch), 1);
         },
         15s},
        {"InfoOf50MB",
         [](World& w) {
             // A valid record, then white space the reader must scan to the end.
             online_perch(w);
             w.write(w.perch / "info.json", k_listener_info + std::string(50u << 20, ' '));
         },
         // Read whole three times (state, pid, parent pid): slow, but bounded by its size.
         [](World&) { expect_listed(k_perch, true, "listener", 0); }, 60s},
        {"InfoNested100000Deep",
         [](World& w) {
             online_perch(w);
             w.write(w.perch / "info.json", std::string(100000, '[') + std::string(100000, ']'));
         },
         [](World&) { expect_listed(k_perch, true, "unknown", 0); }},
        {"InfoNotUtf8",
         [](World& w) {
             online_perch(w);
             std::string info = k_listener_info;
             info.replace(info.find("\"k\""), 3, "\"k\xff\"");
             w.write(w.perch / "info.json", info);
         },
         [](World&) { expect_listed(k_perch, true, "unknown", 0); }},
        {"PerchNameWithLineFeed",
         [](World& w) {
             if (!make_odd_perch(w.kivery / "line\nfeed")) {
                 GTEST_SKIP() << "this platform's file names cannot hold a line feed";
             }
         },
         [](World&) {
             expect_send("line\nfeed", SendStatus::Queued);
             expect_listed("line\nfeed", false, "listener", 1);
             EXPECT_NE(to_json(list_result(false, false, false)).find(R"("id":"line\nfeed")"),
                       std::string::npos);
         }},
        {"PerchNameNotUtf8",
         [](World& w) {
             const fs::path odd = w.kivery / fs::path(std::string("odd\xff"));
             if (!make_odd_perch(odd) ||
                 os::path_to_utf8(odd.filename()) != to_valid_utf8("odd\xff")) {
                 GTEST_SKIP() << "this platform's file names cannot hold bytes that are not UTF-8";
             }
             // One message over the limit, so that doctor names the perch.
             auto db = open_spool_at(odd);
             ASSERT_TRUE(db) << db.error().message;
             ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                  "WHERE i < 101) INSERT INTO messages (from_id, body, created_at) "
                                  "SELECT 'a', 'm', 0 FROM n"));
         },
         [](World& w) {
             // Listed and named by doctor under the lossy name, counted from its own spool;
             // nothing is made under the lossy name by list or doctor.
             const std::string lossy = to_valid_utf8("odd\xff");
             expect_listed(lossy, false, "listener", 101);
             expect_doctor_row("spool:" + lossy, "warn", "101 messages, 0KB -- consider draining");
             expect_listed(lossy, false, "listener", 101);
             EXPECT_FALSE(fs::exists(w.kivery / os::path_from_utf8(lossy)));
             EXPECT_EQ(pending(w.kivery / fs::path(std::string("odd\xff"))), 101);
         }},
        {"PerchNameOf255Bytes",
         [](World&) { write_info_text(make_perch(std::string(255, 'n')), k_listener_info); },
         [](World&) {
             expect_send(std::string(255, 'n'), SendStatus::Queued);
             expect_listed(std::string(255, 'n'), false, "listener", 1);
             expect_send(std::string(256, 'n'), SendStatus::NoPerch);
         }},
        {"SessionCacheWithNul",
         [](World& w) {
             ASSERT_TRUE(
                 write_file(w.kivery / ".session-cache", "s1\tke\0p\ns2\th\ns\0003\tother\n"s));
         },
         [](World& w) {
             ASSERT_TRUE(stop_result(k_perch, false));
             const auto left = read_file(w.kivery / ".session-cache");
             ASSERT_TRUE(left) << left.error().message;
             EXPECT_EQ(*left, "s1\tke\0p\ns\0003\tother\n"s);
         }},
        {"SessionCacheNotUtf8",
         [](World& w) { w.write(w.kivery / ".session-cache", "s1\th\n\xff\xfe\tother\n"); },
         [](World&) {
             const auto stopped = stop_result(k_perch, false);
             ASSERT_TRUE(stopped);
             EXPECT_EQ(to_json(*stopped), R"({"stopped":["h"],"mode":"single"})");
         }},
        {"SqlInSenderAndBody", [](World&) {},
         [](World& w) {
             const std::string sender = "x'); DROP TABLE messages; --";
             const std::string body = "\"; DELETE FROM messages; SELECT '";
             ASSERT_TRUE(send_result(k_perch, sender, body));
             ASSERT_TRUE(send_result(k_perch, sender, body));
             auto db = open_spool_at(w.perch);
             ASSERT_TRUE(db) << db.error().message;
             auto rows = db->prepare("SELECT from_id, body FROM messages");
             ASSERT_TRUE(rows) << rows.error().message;
             for (int i = 0; i < 2; ++i) {
                 ASSERT_TRUE(rows->step().value_or(false));
                 EXPECT_EQ(rows->column_text(0), sender);
                 EXPECT_EQ(rows->column_text(1), body);
             }
             EXPECT_FALSE(rows->step().value_or(true));
         }},
        {"PidFileOf10MB",
         [](World& w) {
             w.write(status_dir() / ".zindle-wrapper-big.pid", std::string(10u << 20, '7'));
         },
         [](World&) { expect_doctor_row("pid files", "pass", "0 wrapper pid files, all alive"); },
         // No time limit of the system's own is at stake: only a hang is, and a sanitizer build
         // on a busy machine reads and checks 10 MB slowly.
         60s},
    };
    return table;
}

// GoogleTest shows a row by its name.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class Hostile : public ::testing::TestWithParam<Row> {};

TEST_P(Hostile, FallsBackOrFailsClearly) {
    const Row& row = GetParam();
    TempNukHome home;
    World world;
    world.kivery = kivery_dir();
    world.perch = make_perch(k_perch);
    write_info_text(world.perch, k_listener_info);
    world.keep(world.perch / "info.json");

    row.plant(world);
    if (!IsSkipped() && !HasFatalFailure()) {
        const auto started = std::chrono::steady_clock::now();
        row.exercise(world);
        EXPECT_LT(std::chrono::steady_clock::now() - started, row.limit);
    }
    world.release();
    for (const auto& path : world.read_only) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    }

    for (const auto& [path, content] : world.kept) {
        if (content) {
            const auto now = read_file(path);
            EXPECT_TRUE(now && *now == *content) << "changed or deleted: " << path;
        } else {
            EXPECT_TRUE(fs::is_directory(path)) << "deleted: " << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(rows()),
                         [](const auto& row) { return std::string(row.param.name); });

// Whoever else can write a shared nuk home can plant a link where kiv writes a marker or a
// record, naming a file of the user's outside it. kiv never writes through it: the marker's
// write fails and is ignored by rule, so the send still queues and the stop still stops, and the
// file the link names keeps its content (or, missing, is not created). An agent that cannot
// write its `ready` marker does not start, and says why.
struct PlantedRow {
    const char* name;
    Plant kind;
    const char* entry; // where it is planted, inside the kivery
    std::function<void(World&)> exercise;
};

void PrintTo(const PlantedRow& row, std::ostream* out) {
    *out << row.name;
}

void send_queues(World& w) {
    expect_send(k_perch, SendStatus::Queued);
    EXPECT_EQ(pending(w.perch), 1);
}

void stop_stops(World&) {
    const auto stopped = stop_result(k_perch, false);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(to_json(*stopped), R"({"stopped":["h"],"mode":"single"})");
}

void listen_refuses(World&, Plant kind) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const auto run = run_process(kiv_program(), {"listen", k_perch, "--timeout", "1"}, "", {}, 20s);
    ASSERT_TRUE(run) << run.error().message;
    // Not 0 nor the time limit's 124: it never listened.
    EXPECT_NE(run->exit_code, 0);
    EXPECT_NE(run->exit_code, 124);
    const auto refused =
        os::make_error_code(kind == Plant::HardLink ? os::Refused::OtherNames : os::Refused::Link);
    EXPECT_NE(run->err.find("ready: " + refused.message()), std::string::npos) << run->err;
}

const std::vector<PlantedRow>& planted_rows() {
    static const std::vector<PlantedRow> table = {
        {"HasMessagesSymlink", Plant::Symlink, "h/.has-messages", send_queues},
        {"HasMessagesDanglingSymlink", Plant::DanglingSymlink, "h/.has-messages", send_queues},
        {"HasMessagesHardLink", Plant::HardLink, "h/.has-messages", send_queues},
        {"HasMessagesPipe", Plant::Pipe, "h/.has-messages", send_queues},
        {"PoisonSymlink", Plant::Symlink, "h/poison", stop_stops},
        // A pipe where a record is read would hold its reader for ever.
        {"InfoPipe", Plant::Pipe, "h/info.json", stop_stops},
        {"InfoPipeListed", Plant::Pipe, "h/info.json",
         [](World&) {
             const ListOutcome listed = list_result(false, false, false);
             EXPECT_EQ(listed.online.size() + listed.offline.size(), 0U);
         }},
        {"SessionCacheSymlink", Plant::Symlink, ".session-cache", stop_stops},
        {"SessionCacheHardLink", Plant::HardLink, ".session-cache", stop_stops},
        {"ReadySymlink", Plant::Symlink, "h/ready",
         [](World& w) { listen_refuses(w, Plant::Symlink); }},
        {"ReadyHardLink", Plant::HardLink, "h/ready",
         [](World& w) { listen_refuses(w, Plant::HardLink); }},
    };
    return table;
}

class PlantedLink : public ::testing::TestWithParam<PlantedRow> {};

TEST_P(PlantedLink, IsNotFollowed) {
    const PlantedRow& row = GetParam();
    TempNukHome home;
    World world;
    world.kivery = kivery_dir();
    world.perch = make_perch(k_perch);
    write_info_text(world.perch, k_listener_info);
    // A line that stop would drop from a session cache, so that a write through shows.
    const std::string users = "s1\th\nthe user's own file\n";
    const fs::path target = home.path() / "bashrc";
    if (row.kind != Plant::DanglingSymlink) {
        ASSERT_TRUE(write_file(target, users));
    }
    // What the perch had there (its record) makes way for the plant.
    std::error_code ignored;
    fs::remove(world.kivery / row.entry, ignored);
    if (const std::string why = plant(row.kind, target, world.kivery / row.entry); !why.empty()) {
        GTEST_SKIP() << why;
    }

    const auto started = std::chrono::steady_clock::now();
    row.exercise(world);
    // A child kiv under a loaded Wine starts slowly; a pipe that made a write wait is a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (row.kind == Plant::DanglingSymlink) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "created through the link";
    } else {
        EXPECT_EQ(read_file(target).value_or("(unreadable)"), users)
            << "written through the " << plant_name(row.kind);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedLink, ::testing::ValuesIn(planted_rows()),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
