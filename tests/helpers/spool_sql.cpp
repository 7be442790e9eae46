// Another program on a spool, for the tests of the kept counts: runs SQL on a database through
// SQLite's default file system, optionally with a commit whose sync is slow.
//
//   spool_sql [--hold-sync] [--keep-wal] [--busy-ms N] DATABASE SQL
//
// Prints each row of the results as its columns joined by '|', then "committed" once the SQL
// has run. --hold-sync: the first sync of the WAL (a commit's frames are written and not yet
// visible to readers) prints "syncing" and waits for a line on standard input before it syncs;
// the program then also waits for standard input to end before it closes the database, so that
// a test can look while the commit has returned and the connection is still open.
// --keep-wal: the connection closes as kiv's do, leaving the WAL in place. Exit status 0 when
// the SQL ran, 1 when it failed (the error on standard error), 2 for a bad command line.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace {

bool g_hold_sync = false;
bool g_held = false;
sqlite3_vfs* g_real_vfs = nullptr;

// A file of the default file system, as this program sees it: its own methods in front, the
// real file's behind.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<ShimFile*>(file)->real;
}

void wait_for_line() {
    char line[64];
    (void)std::fgets(line, sizeof line, stdin);
}

int shim_close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xClose(real);
}
int shim_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
}
int shim_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xWrite(real, buffer, amount, offset);
}
int shim_truncate(sqlite3_file* file, sqlite3_int64 size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xTruncate(real, size);
}
int shim_sync(sqlite3_file* file, int flags) {
    if (g_hold_sync && !g_held && reinterpret_cast<ShimFile*>(file)->wal) {
        g_held = true;
        std::fputs("syncing\n", stdout);
        std::fflush(stdout);
        wait_for_line();
    }
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSync(real, flags);
}
int shim_file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
}
int shim_lock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xLock(real, level);
}
int shim_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnlock(real, level);
}
int shim_check_reserved_lock(sqlite3_file* file, int* reserved) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xCheckReservedLock(real, reserved);
}
int shim_file_control(sqlite3_file* file, int op, void* argument) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileControl(real, op, argument);
}
int shim_sector_size(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSectorSize(real);
}
int shim_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xDeviceCharacteristics(real);
}
int shim_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmMap(real, region, size, extend, memory);
}
int shim_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmLock(real, offset, count, flags);
}
void shim_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    real->pMethods->xShmBarrier(real);
}
int shim_shm_unmap(sqlite3_file* file, int delete_flag) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmUnmap(real, delete_flag);
}
int shim_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFetch(real, offset, amount, pointer);
}
int shim_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnfetch(real, offset, pointer);
}

const sqlite3_io_methods k_shim_methods = {
    3,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_file_size,
    shim_lock,
    shim_unlock,
    shim_check_reserved_lock,
    shim_file_control,
    shim_sector_size,
    shim_device_characteristics,
    shim_shm_map,
    shim_shm_lock,
    shim_shm_barrier,
    shim_shm_unmap,
    shim_fetch,
    shim_unfetch,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = g_real_vfs->xOpen(g_real_vfs, name, shim->real, flags, out_flags);
    // SQLite closes a file whose methods are set, also after a failed open.
    shim->base.pMethods = shim->real->pMethods != nullptr ? &k_shim_methods : nullptr;
    return rc;
}

// The default file system with shim_open in front; every other call goes straight through.
sqlite3_vfs make_shim_vfs(sqlite3_vfs* real) {
    sqlite3_vfs vfs = *real;
    vfs.zName = "kiv-test-shim";
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
    vfs.xOpen = shim_open;
    return vfs;
}

int print_row(void*, int columns, char** values, char**) {
    std::string line;
    for (int i = 0; i < columns; ++i) {
        if (i > 0) {
            line += '|';
        }
        line += values[i] != nullptr ? values[i] : "";
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

int usage() {
    std::fputs("usage: spool_sql [--hold-sync] [--keep-wal] [--busy-ms N] DATABASE SQL\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool keep_wal = false;
    int busy_ms = 5000;
    int at = 1;
    for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
        const std::string_view option(argv[at]);
        if (option == "--hold-sync") {
            g_hold_sync = true;
        } else if (option == "--keep-wal") {
            keep_wal = true;
        } else if (option == "--busy-ms" && at + 1 < argc) {
            const std::string_view value(argv[++at]);
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), busy_ms);
            if (ec != std::errc() || end != value.data() + value.size()) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (argc - at != 2) {
        return usage();
    }
    g_real_vfs = sqlite3_vfs_find(nullptr);
    if (g_real_vfs == nullptr) {
        std::fputs("spool_sql: no default SQLite file system\n", stderr);
        return 1;
    }
    static sqlite3_vfs shim = make_shim_vfs(g_real_vfs);
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) {
        std::fputs("spool_sql: cannot register the file system\n", stderr);
        return 1;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[at], &db, SQLITE_OPEN_READWRITE, shim.zName) != SQLITE_OK) {
        std::fprintf(stderr, "spool_sql: cannot open %s: %s\n", argv[at],
                     db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, busy_ms);
    if (keep_wal) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db, argv[at + 1], print_row, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "spool_sql: %s\n", message != nullptr ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        sqlite3_close(db);
        return 1;
    }
    std::fputs("committed\n", stdout);
    std::fflush(stdout);
    if (g_hold_sync) {
        while (std::fgetc(stdin) != EOF) {
        }
    }
    sqlite3_close(db);
    return 0;
}
