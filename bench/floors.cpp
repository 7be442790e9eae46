// The floors: what the disk, the file system, SQLite and loopback TCP cost by themselves,
// written straight against the OS and the SQLite C API, so that every figure of the project
// can be set beside them in one run.

#include "fixture.hpp"
#include "listener.hpp"

#include "common/spool.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kiv::bench {

namespace {

constexpr const char* k_insert = "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                 "deferred) VALUES ('floor', 'a body of a message', 0, 0, 0)";
constexpr const char* k_count = "SELECT COUNT(*) FROM messages";

// A WAL database with the messages table and a few rows, closed again (so its WAL is gone).
std::string wal_database(std::string_view name) {
    const fs::path path = temp_root() / name;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, k_spool_schema, nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        sqlite3_exec(db, k_insert, nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return path.string();
}

bool step_once(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// (a) The disk: overwrite one 4 KiB block and wait until it is on the device.
void floor_disk(benchmark::State& state) {
    const fs::path path = temp_root() / "floor-disk";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the floor file");
        return;
    }
    char block[4096];
    std::memset(block, 'k', sizeof block);
    for (auto _ : state) {
        if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) ||
            fdatasync(fd) != 0) {
            state.SkipWithError("pwrite or fdatasync failed");
            break;
        }
    }
    close(fd);
}

// (b) A durable drop a user might pick instead: write into tmp/, fsync, rename into new/,
// fsync the directory.
void floor_maildir(benchmark::State& state) {
    const fs::path root = temp_root() / "floor-maildir";
    std::error_code ec;
    fs::create_directories(root / "tmp", ec);
    fs::create_directories(root / "new", ec);
    const int new_dir = open((root / "new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (new_dir < 0) {
        state.SkipWithError("cannot open new/");
        return;
    }
    const std::string body = "__REPLY_TO__:floor\na body of a message\n";
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string name = std::to_string(n++) + ".msg";
        const fs::path tmp = root / "tmp" / name;
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool ok =
            fd >= 0 && write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
            fsync(fd) == 0 && close(fd) == 0 &&
            rename(tmp.c_str(), (root / "new" / name).c_str()) == 0 && fsync(new_dir) == 0;
        if (!ok) {
            state.SkipWithError("the drop failed");
            break;
        }
    }
    close(new_dir);
}

// (c) An insert on a connection kept open: WAL, SQLite's default (full) sync on commit.
void floor_open_insert(benchmark::State& state) {
    const std::string path = wal_database("floor-open.db");
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, k_insert, -1, &stmt, nullptr);
    for (auto _ : state) {
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// (d) The least a fresh connection does to store one row: open, insert, close.
void floor_fresh_insert(benchmark::State& state) {
    const std::string path = wal_database("floor-fresh-insert.db");
    for (auto _ : state) {
        sqlite3* db = nullptr;
        const bool ok =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            step_once(db, k_insert);
        sqlite3_close(db);
        if (!ok) {
            state.SkipWithError("fresh insert failed");
            break;
        }
    }
}

// (e) The least a fresh connection does to read: open, COUNT(*), close.
void floor_fresh_count(benchmark::State& state) {
    const std::string path = wal_database("floor-fresh-count.db");
    for (auto _ : state) {
        sqlite3* db = nullptr;
        const bool ok =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            step_once(db, k_count);
        sqlite3_close(db);
        if (!ok) {
            state.SkipWithError("fresh count failed");
            break;
        }
    }
}

// (d') and (e'): (d) and (e) with the WAL kept between connections: no checkpoint and no
// delete on close until the WAL holds `k_lever_wal_pages` pages, so that a fresh connection
// neither re-creates the -wal and -shm files nor checkpoints on every call.
constexpr int k_lever_wal_pages = 32;

int lever_wal_hook(void*, sqlite3* db, const char*, int pages) {
    if (pages >= k_lever_wal_pages) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    return SQLITE_OK;
}

sqlite3* open_with_lever(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return db;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_hook(db, lever_wal_hook, nullptr);
    return db;
}

void lever_fresh_insert(benchmark::State& state) {
    const std::string path = wal_database("lever-fresh-insert.db");
    for (auto _ : state) {
        sqlite3* db = open_with_lever(path);
        const bool ok = db != nullptr && step_once(db, k_insert);
        sqlite3_close(db);
        if (!ok) {
            state.SkipWithError("fresh insert failed");
            break;
        }
    }
}

void lever_fresh_count(benchmark::State& state) {
    const std::string path = wal_database("lever-fresh-count.db");
    for (auto _ : state) {
        sqlite3* db = open_with_lever(path);
        const bool ok = db != nullptr && step_once(db, k_count);
        sqlite3_close(db);
        if (!ok) {
            state.SkipWithError("fresh count failed");
            break;
        }
    }
}

// (f) Loopback TCP: connect, write one 89-byte frame, close. (g) The same, then what delivery
// does after it: shut down sending and wait for the listener's end of stream, one more round
// trip on loopback.
void loopback_frame(benchmark::State& state, bool await_close) {
    LoopbackListener listener;
    if (!listener.ok()) {
        state.SkipWithError("no loopback listener");
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    char frame[89];
    std::memset(frame, 'f', sizeof frame);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = static_cast<char>(sizeof frame - 4);
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        char sink[64];
        const bool ok =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame) &&
            (!await_close || (shutdown(fd, SHUT_WR) == 0 && read(fd, sink, sizeof sink) == 0));
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            state.SkipWithError("loopback frame or end of stream failed");
            break;
        }
    }
}

void floor_loopback_frame(benchmark::State& state) {
    loopback_frame(state, false);
}

void floor_loopback_frame_closed(benchmark::State& state) {
    loopback_frame(state, true);
}

} // namespace

BENCHMARK(floor_disk)->Name("floor/a_disk_pwrite_fdatasync")->UseRealTime();
BENCHMARK(floor_maildir)->Name("floor/b_maildir_drop")->UseRealTime();
BENCHMARK(floor_open_insert)->Name("floor/c_open_connection_insert")->UseRealTime();
BENCHMARK(floor_fresh_insert)->Name("floor/d_fresh_connection_insert")->UseRealTime();
BENCHMARK(floor_fresh_count)->Name("floor/e_fresh_connection_count")->UseRealTime();
BENCHMARK(lever_fresh_insert)->Name("lever/d_fresh_connection_insert")->UseRealTime();
BENCHMARK(lever_fresh_count)->Name("lever/e_fresh_connection_count")->UseRealTime();
BENCHMARK(floor_loopback_frame)->Name("floor/f_loopback_frame")->UseRealTime();
BENCHMARK(floor_loopback_frame_closed)->Name("floor/g_loopback_frame_closed")->UseRealTime();

} // namespace kiv::bench
