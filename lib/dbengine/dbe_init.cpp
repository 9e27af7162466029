// Initialisation of empty files and file statistics.
#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// The record-type index of the system record when it lives in the file
// (index fno of the selected database), else -1.
int system_record_in(const db_task_ctx* ctx, const dbe_db_entry& db, int fno) {
    // The scan covers the selected database's part of the joined record table, and the result is a
    // joined index; init_file subtracts the base again before writing it.
    for (int r = db.rec_base; r < db.rec_base + db.records; ++r) {
        const dbe_record_entry& rec = ctx->records[size_t(r)];
        if (rec.fields == -1 && rec.file == db.file_base + fno) {
            return r;
        }
    }
    return -1;
}

int write_page(dbe_io* io, int fd, const dbe_file_entry& f, const uint8_t* page, int64_t offset) {
    // A short write sets no errno and is reported as lack of space; a failed one carries the
    // system's reason.
    const ssize_t n = io->pwrite(fd, page, size_t(f.page_size), offset);
    if (n < 0) {
        return db_err(DB_E_WRITE, 463, "%s: %s", f.name.c_str(), std::strerror(errno));
    }
    if (n != f.page_size) {
        return db_err(DB_E_NO_SPACE, 462, "%s", f.name.c_str());
    }
    return DB_OKAY;
}

// Replaces a file's contents with the least a valid file needs: page zero, plus page one for a key
// file's root or the system record. The old contents are gone once the open truncates, so a later
// failure does not bring them back.
int init_file(db_task_ctx* ctx, int fno) {
    const dbe_db_entry& db = ctx->seldb();
    const int file = db.file_base + fno;
    dbe_file_entry& f = ctx->files[size_t(file)];
    if (f.status == 'o') {
        // Its contents are made anew and forced below: a failed sync of what
        // it held is of no account.
        dio_close(file);
    } else if (int rc = dio_make_room(); rc != DB_OKAY) {
        return rc;
    }
    dio_clear_file(file);

    const int sysrec = f.type == 'd' ? system_record_in(ctx, db, fno) : -1;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // The trailing parentheses zero the page, so the bytes not set below reach the disk as zeros.
    std::unique_ptr<uint8_t[]> page(new (std::nothrow) uint8_t[size_t(f.page_size)]());
    if (!page) {
        return db_err(DB_E_NO_MEMORY, 469);
    }
    uint8_t* p = page.get();
    if (f.type == 'k') {
        // The delete chain starts empty: -1 in a key file, 0 in a data file. The next free number
        // is 2 in a key file because page 1 is the root, and 2 in a data file when the system
        // record takes slot 1.
        dbe_put_i32(p + PZ_DCHAIN, -1);
        dbe_put_i32(p + PZ_NEXT, 2);
        dbe_put_i32(p + PZ_STAMP, 0);
    } else {
        dbe_put_i32(p + PZ_DCHAIN, 0);
        dbe_put_i32(p + PZ_NEXT, sysrec >= 0 ? 2 : 1);
        dbe_put_i32(p + PZ_STAMP, 1);
    }
    dbe_put_u32(p + PZ_ID_HI, now);
    dbe_put_u32(p + PZ_ID_LO, 0);
    std::memcpy(p + PZ_VERSION, dbe_version_text, sizeof dbe_version_text);

    dbe_io* io = dbe_io_current();
    const bool forced = (ctx->options & DB_OPT_FORCE_SYNC) != 0;
    // Forced, the file gets its name anew, which the directory's sync below
    // makes durable: a directory sync that failed before may have let go of
    // the old one, and a sync again would not write it.
    if (forced && io->unlink(f.name.c_str()) != 0 && errno != ENOENT) {
        return db_err(DB_E_FILE_OPEN, 469, "%s: %s", f.name.c_str(), std::strerror(errno));
    }
    const int fd = io->open(f.name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return db_err(DB_E_FILE_OPEN, 469, "%s: %s", f.name.c_str(), std::strerror(errno));
    }
    int rc = write_page(io, fd, f, p, 0);
    if (rc == DB_OKAY && (f.type == 'k' || sysrec >= 0)) {
        // The buffer still holds page zero and has to be cleared before it serves as page one.
        std::memset(p, 0, size_t(f.page_size));
        dbe_put_u32(p, now);
        if (f.type == 'k') {
            // The empty root: no keys, and its only child pointer -1.
            dbe_put_i16(p + 4, 0);
            dbe_put_i32(p + 6, -1);
        } else {
            const dbe_record_entry& rec = ctx->records[size_t(sysrec)];
            // Slot 1 begins after the page's 4-byte stamp: the record number at 4, the record's
            // own address at 6 and, if timestamped, creation and update stamps at 10 and 14.
            // Number and address are relative to the database, not to the joined tables.
            dbe_put_u16(p + 4, static_cast<uint16_t>(sysrec - db.rec_base));
            dbe_put_u32(p + 6, db_addr_make(unsigned(fno), 1));
            if (rec.flags & DBR_TIMESTAMPED) {
                dbe_put_u32(p + 10, 1);
                dbe_put_u32(p + 14, 1);
            }
        }
        rc = write_page(io, fd, f, p, f.page_size);
    }
    if (rc == DB_OKAY && forced) {
        // The contents are forced before the directory, so the new name does not become durable
        // ahead of the pages it stands for.
        if (io->fsync(fd) != 0) {
            rc = dio_writes_lost(DB_E_WRITE, 383, f.name.c_str(), errno);
        } else {
            rc = dio_sync_directory_of(f.name.c_str(), DB_E_WRITE, 383);
        }
    }
    // The descriptor is closed after a failure too, but the first error is the one reported. A
    // failing close counts as lost writes.
    if (io->close(fd) != 0 && rc == DB_OKAY) {
        rc = dio_writes_lost(DB_E_WRITE, 471, f.name.c_str(), errno);
    }
    if (rc != DB_OKAY) {
        return rc;
    }
    // Page zero is read back, so the task's copy matches the new file and not the one it replaced.
    return dio_pzread(file);
}

// The number of whole pages of an open file beyond page zero.
int pages_beyond_zero(db_task_ctx* ctx, int file, long* pages) {
    if (int rc = dio_open(file); rc != DB_OKAY) {
        return rc;
    }
    // Pages allocated in a transaction may not yet show in the file's length; they must be added
    // before the size is asked for.
    if (int rc = dio_grow(file); rc != DB_OKAY) {
        return rc;
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    int64_t size = 0;
    // The division drops a partial last page and page zero is taken off: 5220 bytes of 1024-byte
    // pages give 5 - 1 = 4. An empty file would give -1 and is raised to 0.
    if (dbe_io_current()->fsize(f.fd, &size) != 0) {
        return db_err(DB_E_READ, 66, "%s: %s", f.name.c_str(), std::strerror(errno));
    }
    *pages = std::max<long>(0, long(size / f.page_size) - 1);
    return DB_OKAY;
}

}  // namespace

// Empties all files of one database and needs it opened exclusively. It stops at the first
// failure, when the files before that one are already empty.
int d_init(DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 464); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state != 2) {
        return db_err(DB_E_EXCLUSIVE_REQUIRED, 465);
    }
    const int files = ctx->seldb().files;
    for (int fno = 0; fno < files; ++fno) {
        if (int rc = init_file(ctx, fno); rc != DB_OKAY) {
            return rc;
        }
    }
    return db_status = DB_OKAY;
}

// Empties one file, numbered within its database. Unlike d_init it also works in shared mode,
// provided the task holds an exclusive lock on that file.
int d_fileinit(int fno, DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 466); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    const dbe_db_entry& db = ctx->seldb();
    if (fno < 0 || fno >= db.files) {
        return db_err(DB_E_FILE_OPEN, 467, "file number %d", fno);
    }
    const size_t file = size_t(db.file_base + fno);
    // The lock table may be shorter than the file table; a file beyond its end counts as not
    // locked.
    if (ctx->shared() && !(file < ctx->excl_locks.size() && ctx->excl_locks[file] > 0)) {
        return db_err(DB_E_EXCLUSIVE_REQUIRED, 468);
    }
    if (int rc = init_file(ctx, fno); rc != DB_OKAY) {
        return rc;
    }
    return db_status = DB_OKAY;
}

int d_filestat(const char* name, DB_FILESTAT* stat, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    if (name == nullptr || stat == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 497);
    }
    db_task_ctx* ctx = dbe_task();
    const dbe_db_entry& db = ctx->seldb();
    std::memset(stat, 0, sizeof *stat);
    int fno = -1;
    for (int i = 0; i < db.files; ++i) {
        const std::string& path = ctx->files[size_t(db.file_base + i)].name;
        const size_t slash = path.rfind('/');
        // Compares the name with the part of the path after the last slash, or with the whole path
        // if it has none. The first match wins.
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0) {
            fno = i;
            break;
        }
    }
    if (fno < 0) {
        return db_err(DB_E_INVALID_DB, 497, "no file \"%s\"", name);
    }
    const int file = db.file_base + fno;
    const dbe_file_entry& f = ctx->files[size_t(file)];
    // The structure was zeroed above, so copying at most one byte less than its size leaves the
    // name terminated.
    std::strncpy(stat->name, name, sizeof stat->name - 1);
    int32_t next = 0;
    if (int rc = dio_pznext(file, &next); rc != DB_OKAY) {
        return rc;
    }
    long pages = 0;
    if (int rc = pages_beyond_zero(ctx, file, &pages); rc != DB_OKAY) {
        return rc;
    }
    const dbe_pz_entry& pz = ctx->pz[size_t(file)];
    long chained = 0;
    if (f.type == 'd') {
        stat->kind = 1;
        stat->slots = pages * f.slots;
        // The file's length is held below 2147483647 bytes and one page goes to page zero. With
        // 1024-byte pages that leaves 2097150 pages; at 10 slots each the product is 20971500, so
        // the cap of 16777215 applies.
        const long limit = long(f.slots) * (2147483647L / f.page_size - 1);
        stat->max_slots = std::min(limit, 16777215L);
        // Follows the chain of deleted slots. A link outside 1 to next - 1 ends it, and the count
        // bound stops a damaged chain that runs in a circle.
        for (int32_t s = pz.dchain; s > 0 && s < next && chained < next; ++chained) {
            uint8_t* slot = nullptr;
            if (int rc = dio_read(db_addr_make(unsigned(fno), uint32_t(s)), &slot, false); rc != DB_OKAY) {
                return rc;
            }
            // A chained slot without the deleted mark is noted, yet still counted and followed.
            if (!(dbe_get_u16(slot) & RID_DELETED)) {
                db_note(550, 1, "Bad deleted rec (%ld)\n", long(s));
            }
            const int32_t link = dbe_get_i32(slot + 2);
            s = link == s ? 0 : link;  // a slot chained to itself ends the walk
        }
        // The next free slot, less the deleted ones and one because slots count from 1: next 10
        // with 3 deleted gives 6. A system record is included.
        stat->in_use = long(next) - chained - 1;
    } else {
        stat->kind = 2;
        stat->slots = pages;
        stat->max_slots = 2147483647L / f.page_size - 1;
        // dio_get reads from the current key file, so that setting is switched for the walk and
        // put back on the error path as well.
        const int saved = dio_g.curr_key_file;
        dio_set_key_file(file);
        for (int32_t s = pz.dchain; s > 0 && s < next && chained < next; ++chained) {
            uint8_t* node = nullptr;
            if (int rc = dio_get(s, &node, false); rc != DB_OKAY) {
                dio_set_key_file(saved);
                return rc;
            }
            if (dbe_get_i16(node + 4) != 0) {
                db_note(551, 1, "Bad deleted node (%ld)\n", long(s));
            }
            // A deleted node keeps its link where a live one has its first child pointer.
            const int32_t link = dbe_get_i32(node + 6);
            s = link == s ? -1 : link;
        }
        dio_set_key_file(saved);
        // Takes off 2, one because pages count from 1 and one for the root, so a freshly
        // initialised key file shows 0.
        stat->in_use = long(next) - chained - 2;
    }
    return db_status = DB_OKAY;
}
