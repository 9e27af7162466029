// The transaction activity file and the automatic recovery.
#include "lib/dbengine/dbe_taf.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_ovfl.h"
#include "lib/dbengine/dbe_tjf.h"
#include "lib/dbengine/dio.h"
#include "platform/filereplace.h"

namespace {

constexpr uint32_t kChecksumBase = 48879;  // 0xBEEF
constexpr int kTafIndexPage = 1024;
constexpr int kMaxPageSize = 32767;      // an i16 in the log
constexpr int32_t kMaxPages = 16777215;  // 24-bit page numbers

uint16_t checksum(std::string_view name) {
    uint32_t sum = kChecksumBase;
    for (const char c : name) {
        sum += static_cast<unsigned char>(c);
    }
    return static_cast<uint16_t>(sum);
}

std::string taf_path(const db_task_ctx* ctx) {
    std::string path = ctx->taf_name;
    dbe_apply_wdir(ctx, &path);
    return path;
}

void new_identity(dbe_taf_state& t) {
    uint8_t uuid[16] = {};
    if (getrandom(uuid, sizeof uuid, 0) != ssize_t(sizeof uuid)) {
        // The identity only tells files apart; the clock will do.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(uuid, &now, std::min(sizeof now, sizeof uuid));
    }
    t.id[0] = dbe_get_u32(uuid);
    t.id[1] = (uint32_t(dbe_get_u16(uuid + 4)) << 16) + dbe_get_u16(uuid + 6);
}

// Takes the byte-range lock (only with a lock manager): up to the task's
// number of tries, its pause apart.
int lock_file(db_task_ctx* ctx) {
    dbe_taf_state& t = ctx->taf;
    if (!ctx->use_lockmgr || t.locked) {
        return DB_OKAY;
    }
    dbe_io* io = dbe_io_current();
    const int tries = std::max(ctx->taf_tries, 1);
    for (int i = 0; i < tries; ++i) {
        if (io->lock(t.fd, 0, DBE_TAF_LOCKED, true) == 0) {
            t.locked = true;
            return DB_OKAY;
        }
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            break;
        }
        if (i + 1 < tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ctx->taf_pause_ms, 0)));
        }
    }
    return db_err(DB_E_TAF_ACCESS, 292, "taf lock failed");
}

void unlock_file(db_task_ctx* ctx) {
    dbe_taf_state& t = ctx->taf;
    if (t.locked) {
        dbe_io_current()->lock(t.fd, 0, DBE_TAF_LOCKED, false);
        t.locked = false;
    }
}

void close_fd(dbe_taf_state& t) {
    if (t.fd >= 0) {
        dbe_io_current()->close(t.fd);
    }
    t.fd = -1;
    t.locked = false;
    t.loaded = false;
    t.durable = false;
}

// After a failed write or sync: the copy no longer tells what the disk holds.
void drop_copy(dbe_taf_state& t) {
    t.image.clear();
    t.whole = true;
}

// Reads the whole file into the state. A damaged entry reads as free.
int read_file(db_task_ctx* ctx) {
    dbe_taf_state& t = ctx->taf;
    t.loaded = false;
    uint8_t b[DBE_TAF_SIZE];
    const ssize_t n = dbe_io_current()->pread(t.fd, b, sizeof b, 0);
    const std::string path = taf_path(ctx);
    if (n < 0) {
        return db_err(DB_E_TAF_LOG, 283, "%s: %s", path.c_str(), std::strerror(errno));
    }
    if (n < 2) {
        return db_err(DB_E_TAF_LOG, 283, "%s: no kind word", path.c_str());
    }
    const uint16_t kind = dbe_get_u16(b);
    size_t at;
    if (kind == DBE_TAF_KIND_OLD) {
        t.kind = DBE_TAF_KIND;
        t.time = 1;
        t.id[0] = t.id[1] = 0;
        at = 2;
    } else if (kind == DBE_TAF_KIND || kind == DBE_TAF_KIND_JOURNAL) {
        if (n < 6) {
            return db_err(DB_E_TAF_LOG, 284, "%s: no time", path.c_str());
        }
        if (n < DBE_TAF_HEADER) {
            return db_err(DB_E_TAF_LOG, 285, "%s: no identity", path.c_str());
        }
        t.kind = kind;
        t.time = dbe_get_u32(b + 2);
        t.id[0] = dbe_get_u32(b + 6);
        t.id[1] = dbe_get_u32(b + 10);
        at = DBE_TAF_HEADER;
    } else {
        return db_err(DB_E_TAF_LOG, 286, "%s: kind %u", path.c_str(), unsigned(kind));
    }
    if (size_t(n) < at + size_t(DBE_TAF_ENTRIES) * DBE_TAF_ENTRY) {
        return db_err(DB_E_TAF_LOG, 287, "%s: %ld bytes", path.c_str(), long(n));
    }
    for (int i = 0; i < DBE_TAF_ENTRIES; ++i) {
        const uint8_t* e = b + at + size_t(i) * DBE_TAF_ENTRY;
        const char* name = reinterpret_cast<const char*>(e + 2);
        const void* nul = std::memchr(name, '\0', DBE_TAF_NAME);
        std::string_view v;
        bool ok = nul != nullptr;
        if (ok) {
            v = std::string_view(name, size_t(static_cast<const char*>(nul) - name));
            ok = dbe_get_u16(e) == checksum(v);
        }
        if (!ok) {
            db_note(534, 1, "Note:  TAF entry #%d is corrupt, skipping", i);
            v = {};
        }
        t.names[i].assign(v);
    }
    t.image.assign(b, b + n);
    t.loaded = true;
    return DB_OKAY;
}

// The file's bytes as the task holds them.
void encode(const db_task_ctx* ctx, uint8_t (&b)[DBE_TAF_SIZE]) {
    const dbe_taf_state& t = ctx->taf;
    std::memset(b, 0, sizeof b);
    uint16_t kind = t.kind;
    if (kind == DBE_TAF_KIND && (ctx->options & DB_OPT_JOURNAL)) {
        kind = DBE_TAF_KIND_JOURNAL;
    }
    dbe_put_u16(b, kind);
    dbe_put_u32(b + 2, t.time);
    dbe_put_u32(b + 6, t.id[0]);
    dbe_put_u32(b + 10, t.id[1]);
    for (int i = 0; i < DBE_TAF_ENTRIES; ++i) {
        uint8_t* e = b + DBE_TAF_HEADER + size_t(i) * DBE_TAF_ENTRY;
        const std::string& name = t.names[i];
        const size_t len = std::min(name.size(), size_t(DBE_TAF_NAME - 1));
        dbe_put_u16(e, checksum(std::string_view(name.data(), len)));
        std::memcpy(e + 2, name.data(), len);
    }
}

// Writes the open file and synchronises it (forced with option 16, or
// always with force). Where the task knows what the file holds, only the
// span that changed is written: a commit lists or drops one entry of 1028
// bytes, and rewriting all 5,154 at each of them was most of the file's
// writes. A power cut then tears fewer bytes, and no entry outside the span.
int write_file(db_task_ctx* ctx, bool force) {
    dbe_taf_state& t = ctx->taf;
    const int fd = t.fd;
    uint8_t b[DBE_TAF_SIZE];
    encode(ctx, b);
    // Compared a block at a time (a byte at a time took longer than the
    // bytes it spared): the span written is rounded out to blocks.
    constexpr size_t block = 64;
    size_t from = 0, to = sizeof b;
    if (!t.whole && t.loaded && t.image.size() == sizeof b) {
        auto same = [&](size_t at) {
            return std::memcmp(b + at, t.image.data() + at, std::min(block, sizeof b - at)) == 0;
        };
        while (from < sizeof b && same(from)) {
            from += block;
        }
        if (from >= sizeof b) {
            from = to = 0;
        } else {
            size_t last = (sizeof b - 1) / block * block;
            while (last > from && same(last)) {
                last -= block;
            }
            to = std::min(last + block, sizeof b);
        }
    }
    dbe_io* io = dbe_io_current();
    dbe_crash_point("taf.write");
    const ssize_t n = from == to ? 0 : io->pwrite(fd, b + from, to - from, int64_t(from));
    if (n != ssize_t(to - from)) {
        const int err = errno;
        t.loaded = false;
        drop_copy(t);
        return db_err(DB_E_TAF_LOG, n < 0 ? 278 : 281, "%s: %s", taf_path(ctx).c_str(),
                      n < 0 ? std::strerror(err) : "short write");
    }
    t.image.assign(b, b + sizeof b);
    t.loaded = true;
    if (from == 0 && to == sizeof b) {
        t.whole = false;
    }
    if ((force || (ctx->options & DB_OPT_FORCE_SYNC)) && io->fsync(fd) != 0) {
        const int err = errno;
        drop_copy(t);
        return dio_writes_lost(DB_E_WRITE, 384, taf_path(ctx).c_str(), err);
    }
    return DB_OKAY;
}

// Replaces the file by the task's copy durably, through the engine's layer
// (platform/filereplace.h: a temporary of the process's own, written whole,
// forced, renamed into place, the directory forced): a crash meanwhile
// leaves the old file or the new one whole, never one cut short, which would
// make every later open fail. fresh: a new, empty file (one that another
// process made meanwhile stands). A directory that cannot be opened fails
// the step before anything is made: DB_E_WRITE (384). A failed sync or close
// loses the task's writes (dio_writes_lost), also when it is the directory's
// after the rename: the new name may never reach the disk, though a later
// sync returns 0. Other failures leave the old file: DB_E_TAF_LOG (288;
// 278, a write). The task's descriptor then names the file in place.
int place_file(db_task_ctx* ctx, const std::string& path, bool fresh) {
    dbe_taf_state& t = ctx->taf;
    if (fresh) {
        t.kind = DBE_TAF_KIND;
        t.time = static_cast<uint32_t>(std::time(nullptr));
        new_identity(t);
        for (std::string& name : t.names) {
            name.clear();
        }
    }
    uint8_t b[DBE_TAF_SIZE];
    encode(ctx, b);
    dbe_io* io = dbe_io_current();
    dbe_replace_io calls;
    file_replace_t r;
    int err = file_replace_begin(&r, path.c_str(), 0600, 0, &calls);
    if (err == 0) {
        dbe_crash_point("taf.write");
        err = file_replace_write(&r, b, sizeof b);
    }
    bool placed = false;
    if (err == 0 && fresh && io->exists(path.c_str()) == 0) {
        file_replace_abandon(&r);
    } else if (err == 0) {
        err = file_replace_commit(&r);
        placed = err == 0 || r.failed >= file_replace_step::fsync_dir;
    }
    int rc = DB_OKAY;
    if (err != 0) {
        file_replace_abandon(&r);
        const std::string what = path + ": " + file_replace_step_name(r.failed);
        switch (r.failed) {
        case file_replace_step::open_dir:
            rc = db_err(DB_E_WRITE, 384, "%s: %s", what.c_str(), std::strerror(err));
            break;
        case file_replace_step::fsync_temp:
        case file_replace_step::close_temp:
        case file_replace_step::fsync_dir:
        case file_replace_step::close_dir: rc = dio_writes_lost(DB_E_WRITE, 384, what.c_str(), err); break;
        default:
            rc = db_err(DB_E_TAF_LOG, r.failed == file_replace_step::write ? 278 : 288, "%s: %s", what.c_str(),
                        std::strerror(err));
            break;
        }
    }
    if (!placed) {
        if (rc != DB_OKAY) {
            t.loaded = false;
            drop_copy(t);
            return rc;
        }
    } else {
        t.image.assign(b, b + sizeof b);
        t.whole = false;
        if (t.fd >= 0) {
            // The descriptor names the file that was replaced.
            unlock_file(ctx);
            io->close(t.fd);
            t.fd = -1;
        }
    }
    if (t.fd < 0) {
        t.fd = io->open(path.c_str(), O_RDWR, 0600);
        if (t.fd < 0) {
            return db_err(DB_E_TAF_LOG, 289, "%s: %s", path.c_str(), std::strerror(errno));
        }
    }
    // Another process's file holds what that one wrote.
    t.loaded = placed;
    t.durable = placed && rc == DB_OKAY;
    return rc;
}

// Locks and reads an open file; on failure it is closed.
int load(db_task_ctx* ctx) {
    if (int rc = lock_file(ctx); rc != DB_OKAY) {
        close_fd(ctx->taf);
        return rc;
    }
    const int rc = read_file(ctx);
    unlock_file(ctx);
    if (rc != DB_OKAY) {
        close_fd(ctx->taf);
    }
    return rc;
}

// The form of a log's path that the activity file lists: without the
// working directory.
std::string listed_form(const db_task_ctx* ctx, const char* log) {
    if (!ctx->dbwdir.empty() && ctx->log_path == log) {
        return ctx->dblog;
    }
    return log;
}

int find_listed(const dbe_taf_state& t, const std::string& name) {
    for (int i = 0; i < DBE_TAF_ENTRIES; ++i) {
        if (!t.names[i].empty() && strcasecmp(t.names[i].c_str(), name.c_str()) == 0) {
            return i;
        }
    }
    return -1;
}

int free_entry(const dbe_taf_state& t) {
    for (int i = 0; i < DBE_TAF_ENTRIES; ++i) {
        if (t.names[i].empty()) {
            return i;
        }
    }
    return -1;
}

}  // namespace

int taf_open() {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    if (t.fd >= 0) {
        return DB_OKAY;
    }
    const std::string path = taf_path(ctx);
    dbe_io* io = dbe_io_current();
    t.locked = false;
    t.fd = io->open(path.c_str(), ctx->read_only() ? O_RDONLY : O_RDWR, 0600);
    if (t.fd < 0) {
        if (errno != ENOENT) {
            return db_err(DB_E_TAF_LOG, 289, "%s: %s", path.c_str(), std::strerror(errno));
        }
        if (ctx->read_only()) {
            // Nothing was ever listed; a read-only task makes no file.
            for (std::string& name : t.names) {
                name.clear();
            }
            return DB_OKAY;
        }
        return place_file(ctx, path, true);
    }
    return load(ctx);
}

int taf_close() {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    if (t.fd < 0) {
        return DB_OKAY;
    }
    unlock_file(ctx);
    const int fd = t.fd;
    t.fd = -1;
    t.loaded = false;
    t.durable = false;
    if (dbe_io_current()->close(fd) != 0) {
        return dio_writes_lost(DB_E_TAF_LOG, 289, ("close of " + taf_path(ctx)).c_str(), errno);
    }
    return DB_OKAY;
}

int taf_access(bool adding) {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    if (int rc = taf_open(); rc != DB_OKAY) {
        return rc;
    }
    if (t.fd < 0) {
        return DB_OKAY;
    }
    for (;;) {
        if (int rc = lock_file(ctx); rc != DB_OKAY) {
            close_fd(t);
            return rc;
        }
        // Alone, the file holds what this task last read or wrote.
        if (!(ctx->alone() && t.loaded)) {
            if (int rc = read_file(ctx); rc != DB_OKAY) {
                unlock_file(ctx);
                return rc;
            }
        }
        if (!adding || free_entry(t) >= 0) {
            return DB_OKAY;
        }
        unlock_file(ctx);
        t.loaded = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(t.full_pause_ms));
    }
}

int taf_add(const char* log) {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    const std::string name = log != nullptr ? listed_form(ctx, log) : std::string();
    if (name.empty() || name.size() >= size_t(DBE_TAF_NAME)) {
        return db_err(DB_E_TAF_LOG, 290, "log path \"%s\" cannot be listed", name.c_str());
    }
    if (int rc = taf_access(true); rc != DB_OKAY) {
        return rc;
    }
    if (t.fd < 0) {
        return db_err(DB_E_TAF_LOG, 290, "no activity file to list %s in", name.c_str());
    }
    // A log listed already keeps its one entry: two would outlive the
    // removal of one.
    if (find_listed(t, name) < 0) {
        const int free = free_entry(t);
        if (free < 0) {
            unlock_file(ctx);
            return db_err(DB_E_TAF_LOG, 290, "no free entry for %s", name.c_str());
        }
        t.names[free] = name;
    }
    return taf_release();
}

int taf_del(const char* log) {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    const std::string name = log != nullptr ? listed_form(ctx, log) : std::string();
    if (int rc = taf_access(false); rc != DB_OKAY) {
        return rc;
    }
    if (const int i = find_listed(t, name); i >= 0) {
        t.names[i].clear();
    }
    return taf_release();
}

int taf_release() {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    int rc = DB_OKAY;
    if (t.fd >= 0 && !ctx->read_only()) {
        rc = write_file(ctx, false);
    }
    unlock_file(ctx);
    return rc;
}

int taf_sync() {
    db_task_ctx* ctx = dbe_task();
    if (int rc = taf_open(); rc != DB_OKAY) {
        return rc;
    }
    const int fd = ctx->taf.fd;
    if (fd >= 0 && !ctx->read_only() && dbe_io_current()->fsync(fd) != 0) {
        const int err = errno;
        drop_copy(ctx->taf);
        return dio_writes_lost(DB_E_WRITE, 384, taf_path(ctx).c_str(), err);
    }
    return DB_OKAY;
}

int taf_make_durable() {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    if (t.fd < 0 || t.durable || ctx->read_only()) {
        return DB_OKAY;
    }
    // The task's copy of what the file lists, read when it does not know.
    if (int rc = taf_access(false); rc != DB_OKAY) {
        return rc;
    }
    const std::string path = taf_path(ctx);
    if (ctx->alone()) {
        unlock_file(ctx);
        return place_file(ctx, path, false);
    }
    t.whole = true;
    int rc = write_file(ctx, true);
    unlock_file(ctx);
    if (rc == DB_OKAY) {
        rc = dio_sync_directory_of(path.c_str(), DB_E_WRITE, 384);
    }
    t.durable = rc == DB_OKAY;
    return rc;
}

namespace {

// One database file of a log, as its header and per-file entry give it.
struct taf_log_file {
    int64_t first_area = 0;  // where images may start
    int16_t page_size = 0;
    std::string path;  // working directory applied
    int32_t pages = 0;
    uint32_t area = 0;
    int32_t pz_flag = 0;
    std::vector<uint32_t> bitmap;
};

int32_t taf_groups_of(int32_t pages) { return pages <= 0 ? 0 : (pages - 1) / DBE_OV_GROUP + 1; }

// Descriptors of one recovery, closed on every way out.
class recovery_files {
public:
    ~recovery_files() {
        close_log();
        close_db();
    }
    void close_log() {
        if (log >= 0) {
            dbe_io_current()->close(log);
            log = -1;
        }
    }
    void close_db() {
        if (db >= 0) {
            dbe_io_current()->close(db);
            db = -1;
        }
    }
    int log = -1;
    int db = -1;
};

// Reads exactly size bytes of the log: -914 (336) for anything less.
int log_read(int fd, const std::string& path, void* buf, size_t size, int64_t offset) {
    const ssize_t n = dbe_io_current()->pread(fd, buf, size, offset);
    if (n != ssize_t(size)) {
        return db_err(DB_E_READ, 336, "%s @ %lld: %s", path.c_str(), static_cast<long long>(offset),
                      n < 0 ? std::strerror(errno) : "short read");
    }
    return DB_OKAY;
}

// The database file of the task a log names: its index, or -1. A log may
// only write into the files of the open database, at their page size.
int task_file_of(const db_task_ctx* ctx, const taf_log_file& f) {
    const int n = ctx->ov_file >= 0 ? ctx->ov_file : ctx->file_count();
    for (int i = 0; i < n && i < ctx->file_count(); ++i) {
        const dbe_file_entry& fe = ctx->files[size_t(i)];
        if (fe.type != 'o' && fe.name == f.path) {
            return fe.page_size == f.page_size ? i : -1;
        }
    }
    return -1;
}

// Step 3: the header, the file table, the per-file entries and the bitmaps.
int read_log(db_task_ctx* ctx, int fd, const std::string& path, uint32_t* number, std::vector<taf_log_file>* files) {
    uint8_t head[DBE_OV_HEADER];
    if (int rc = log_read(fd, path, head, sizeof head, 0); rc != DB_OKAY) {
        return rc;
    }
    const size_t n = dbe_get_u16(head);
    *number = dbe_get_u32(head + 2);
    // The tables must lie within the log before they are allocated.
    int64_t size = 0;
    if (dbe_io_current()->fsize(fd, &size) != 0) {
        return db_err(DB_E_READ, 336, "%s: %s", path.c_str(), std::strerror(errno));
    }
    if (DBE_OV_HEADER + int64_t(n) * (DBE_OV_FILE_RECORD + DBE_OV_FILE_ENTRY) > size) {
        return db_err(DB_E_READ, 336, "%s: %lld bytes hold no tables for %zu files", path.c_str(),
                      static_cast<long long>(size), n);
    }
    std::vector<uint8_t> table;
    try {
        table.resize(n * (DBE_OV_FILE_RECORD + DBE_OV_FILE_ENTRY));
        files->resize(n);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 334);
    }
    if (n == 0) {
        return DB_OKAY;
    }
    if (int rc = log_read(fd, path, table.data(), table.size(), DBE_OV_HEADER); rc != DB_OKAY) {
        return rc;
    }
    const int64_t first_area = DBE_OV_HEADER + int64_t(n) * (DBE_OV_FILE_RECORD + DBE_OV_FILE_ENTRY);
    for (size_t i = 0; i < n; ++i) {
        taf_log_file& f = (*files)[i];
        const uint8_t* r = table.data() + i * DBE_OV_FILE_RECORD;
        const uint8_t* e = table.data() + n * DBE_OV_FILE_RECORD + i * DBE_OV_FILE_ENTRY;
        f.first_area = first_area;
        f.page_size = dbe_get_i16(r);
        f.pages = dbe_get_i32(e);
        f.area = dbe_get_u32(e + 4);
        f.pz_flag = dbe_get_i32(e + 8);
        if (f.area == 0) {
            continue;
        }
        const char* name = reinterpret_cast<const char*>(r + 2);
        const void* nul = std::memchr(name, '\0', DBE_OV_PATH);
        if (nul == nullptr || nul == name) {
            return db_err(DB_E_TAF_LOG, 336, "%s: file %zu has no path", path.c_str(), i);
        }
        f.path.assign(name, size_t(static_cast<const char*>(nul) - name));
        if (dbe_apply_wdir(ctx, &f.path) != DB_OKAY) {
            return db_err(DB_E_NAME_TOO_LONG, 336, "%s: file %zu", path.c_str(), i);
        }
        // Page numbers stay within what the page cache can address.
        if (f.page_size < 16 || f.page_size > kMaxPageSize || f.pages < 0 ||
            f.pages > std::min<int64_t>(kMaxPages, INT32_MAX / f.page_size) || int64_t(f.area) < first_area ||
            int64_t(f.area) > DBE_OV_MAX_END) {
            return db_err(DB_E_TAF_LOG, 336, "%s: bad entry for %s", path.c_str(), f.path.c_str());
        }
        if (task_file_of(ctx, f) < 0) {
            return db_err(DB_E_TAF_LOG, 331, "%s names %s, which is no file of the open database at page size %d",
                          path.c_str(), f.path.c_str(), int(f.page_size));
        }
        const size_t words = size_t(taf_groups_of(f.pages) + 31) / 32;
        std::vector<uint8_t> raw;
        try {
            raw.resize(words * 4);
            f.bitmap.resize(words);
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 334);
        }
        if (words > 0) {
            if (int rc = log_read(fd, path, raw.data(), raw.size(), f.area); rc != DB_OKAY) {
                return rc;
            }
        }
        for (size_t w = 0; w < words; ++w) {
            f.bitmap[w] = dbe_get_u32(raw.data() + 4 * w);
        }
    }
    return DB_OKAY;
}

// Step 5 for one file.
int replay_file(recovery_files& fds, const std::string& log_path, const taf_log_file& f, std::vector<uint8_t>& page) {
    // The file's page-cache descriptor no longer knows where it ends.
    dio_forget_ends();
    dbe_io* io = dbe_io_current();
    fds.db = io->open(f.path.c_str(), O_RDWR, 0600);
    if (fds.db < 0) {
        return db_err(DB_E_FILE_OPEN, 331, "%s: %s", f.path.c_str(), std::strerror(errno));
    }
    const int32_t groups = taf_groups_of(f.pages);
    const int64_t index_base = int64_t(f.area) + 4 * int64_t(f.bitmap.size());
    uint8_t index[kTafIndexPage];
    for (int32_t g = 0; g < groups; ++g) {
        if ((f.bitmap[size_t(g / 32)] & (1u << (31 - g % 32))) == 0) {
            continue;
        }
        if (int rc = log_read(fds.log, log_path, index, sizeof index, index_base + int64_t(kTafIndexPage) * g);
            rc != DB_OKAY) {
            return rc;
        }
        for (int k = 0; k < DBE_OV_GROUP; ++k) {
            const uint32_t location = dbe_get_u32(index + 4 * k);
            if (location == 0) {
                continue;
            }
            // An image inside the log's tables is damage, not a page.
            if (int64_t(location) < f.first_area) {
                return db_err(DB_E_TAF_LOG, 336, "%s: page image of %s @ %lu", log_path.c_str(), f.path.c_str(),
                              static_cast<unsigned long>(location));
            }
            if (int rc = log_read(fds.log, log_path, page.data(), size_t(f.page_size), location); rc != DB_OKAY) {
                return rc;
            }
            const int64_t offset = (int64_t(DBE_OV_GROUP) * g + k + 1) * f.page_size;
            dbe_crash_point("recovery.page");
            if (io->pwrite(fds.db, page.data(), size_t(f.page_size), offset) != f.page_size) {
                return db_err(DB_E_NO_SPACE, 332, "Auto-recovery: write of %s @ %ld failed: %d\n", f.path.c_str(),
                              long(offset), errno);
            }
        }
    }
    if (f.pz_flag != 0) {
        uint8_t pz[PZ_SIZE];
        if (int rc = log_read(fds.log, log_path, pz, sizeof pz, index_base + int64_t(kTafIndexPage) * groups);
            rc != DB_OKAY) {
            return rc;
        }
        dbe_crash_point("recovery.page");
        if (io->pwrite(fds.db, pz, sizeof pz, 0) != ssize_t(sizeof pz)) {
            return db_err(DB_E_WRITE, 333, "Auto-recovery: write of %s @ 0 failed: %d\n", f.path.c_str(), errno);
        }
    }
    if (io->fsync(fds.db) != 0) {
        const int err = errno;
        std::fprintf(stderr, "Auto-recovery: sync_file of %s failed: %d\n", f.path.c_str(), err);
        return dio_writes_lost(DB_E_WRITE, 384, f.path.c_str(), err);
    }
    const int fd = fds.db;
    fds.db = -1;
    if (io->close(fd) != 0) {
        const int err = errno;
        std::fprintf(stderr, "Auto-recovery: DB_CLOSE of %s failed: %d\n", f.path.c_str(), err);
        return dio_writes_lost(DB_E_WRITE, 331, f.path.c_str(), err);
    }
    return DB_OKAY;
}

}  // namespace

int auto_recovery(const char* log, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    db_err(DB_E_RECOVERY, 498);
    if (log == nullptr || *log == '\0') {
        return db_err(DB_E_INVALID_POINTER, 328, "no log named");
    }
    std::string path = log;
    if (dbe_apply_wdir(ctx, &path) != DB_OKAY) {
        return db_err(DB_E_NAME_TOO_LONG, 328, "%s", log);
    }
    std::fprintf(stderr, "Auto-recovery of %s\n", path.c_str());
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 328, "auto-recovery of %s", path.c_str());
    }
    // The listing is what a power cut during the replay must find.
    if (int rc = taf_make_durable(); rc != DB_OKAY) {
        return rc;
    }
    recovery_files fds;
    dbe_io* io = dbe_io_current();
    fds.log = io->open(path.c_str(), O_RDONLY, 0);
    if (fds.log < 0) {
        return db_err(DB_E_FILE_OPEN, 328, "%s: %s", path.c_str(), std::strerror(errno));
    }
    // The log is done with: it leaves the activity file, which is forced.
    auto unlist = [&]() {
        fds.close_log();
        if (int rc = taf_del(log); rc != DB_OKAY) {
            return rc;
        }
        if (int rc = taf_sync(); rc != DB_OKAY) {
            return rc;
        }
        return db_status = DB_OKAY;
    };
    uint32_t number = 0;
    std::vector<taf_log_file> files;
    if (int rc = read_log(ctx, fds.log, path, &number, &files); rc != DB_OKAY) {
        return rc;
    }
    if (number != 0) {
        const int status = tjf_txn_status(number);
        if (status < 0) {
            return status;
        }
        if (status == 2) {
            std::fprintf(stderr, "Auto-recovery of %s: tfj_tid %ld not commited\n", path.c_str(), long(number));
            return unlist();
        }
    }
    std::vector<uint8_t> page;
    try {
        page.resize(kMaxPageSize);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 334);
    }
    for (const taf_log_file& f : files) {
        if (f.area == 0) {
            continue;
        }
        if (int rc = replay_file(fds, path, f, page); rc != DB_OKAY) {
            return rc;
        }
    }
    return unlist();
}

void auto_recovery_or_exit(const char* log, DB_TASK_S* task) {
    if (auto_recovery(log, task) == DB_OKAY) {
        return;
    }
    db_note(535, 0, "*** recdb auto-recovery of '%s' failed, exiting", log != nullptr ? log : "");
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

int taf_recover() {
    db_task_ctx* ctx = dbe_task();
    dbe_taf_state& t = ctx->taf;
    if (int rc = taf_access(false); rc != DB_OKAY) {
        return rc;
    }
    if (t.fd < 0) {
        return DB_OKAY;
    }
    unlock_file(ctx);
    if (t.kind == DBE_TAF_KIND_JOURNAL) {
        return db_err(DB_E_NO_LOCKMGR, 98, "Roll forward recovery needed may be needed");
    }
    std::vector<std::string> logs;
    for (const std::string& name : t.names) {
        if (!name.empty()) {
            logs.push_back(name);
        }
    }
    for (const std::string& log : logs) {
        if (int rc = auto_recovery(log.c_str(), nullptr); rc != DB_OKAY) {
            return rc;
        }
    }
    return db_status = DB_OKAY;
}

bool taf_listed(const char* log) {
    const db_task_ctx* ctx = dbe_task();
    return find_listed(ctx->taf, listed_form(ctx, log)) >= 0;
}
