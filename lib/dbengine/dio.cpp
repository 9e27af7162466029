// Page tables, the clock sweep, reading and writing whole pages, flushing
// and clearing, and the open-file limit.
#include "lib/dbengine/dio.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"

dio_state dio_g;

namespace {

constexpr int kDbBuckets = 1021;
constexpr int kIxBuckets = 3;
constexpr int kReadRetries = 5;
// The log's bytes are kept up to this length, and a gap of up to this many
// bytes between two runs written to it is filled from them.
constexpr int64_t kLogImageBound = 1 << 20;
constexpr int64_t kLogGapBound = 16 << 10;
// The most room a file's growth takes ahead of the length it is given.
constexpr int64_t kGrowAhead = 64 << 10;

int bucket_of(const dio_table& t, int file, int32_t page) {
    // A multiplicative hash into a power of two of buckets: no division, and
    // neighbouring pages of one file spread over the table.
    const uint32_t h = (uint32_t(page) ^ (uint32_t(file) << 24)) * 0x9E3779B1u;
    return int(h >> t.bucket_shift);
}

bool is_pinned(const dio_entry& e) { return e.hold > 0 || e.modified; }

// Changes an entry's flags and keeps the count of pinned entries.
void set_state(dio_table& t, dio_entry& e, bool modified, int hold) {
    const bool before = is_pinned(e);
    e.modified = modified;
    e.hold = hold;
    if (t.is_db) {
        dio_g.pinned += int(is_pinned(e)) - int(before);
    }
}

void forget_last() {
    dio_g.last_task = nullptr;
    dio_g.last_file = -1;
    dio_g.last_page = -1;
    dio_g.last_entry = -1;
}

void unlink_hash(dio_table& t, int i) {
    dio_entry& e = t.e[size_t(i)];
    if (e.file < 0) {
        return;
    }
    int* link = &t.buckets[size_t(bucket_of(t, e.file, e.page))];
    while (*link != -1) {
        if (*link == i) {
            *link = e.hash_next;
            break;
        }
        link = &t.e[size_t(*link)].hash_next;
    }
    e.hash_next = -1;
}

void link_hash(dio_table& t, int i) {
    dio_entry& e = t.e[size_t(i)];
    int& head = t.buckets[size_t(bucket_of(t, e.file, e.page))];
    e.hash_next = head;
    head = i;
}

void unlink_used(dio_table& t, int i) {
    dio_entry& e = t.e[size_t(i)];
    if (e.prev != -1) {
        t.e[size_t(e.prev)].next = e.next;
    } else if (t.used_head == i) {
        t.used_head = e.next;
    }
    if (e.next != -1) {
        t.e[size_t(e.next)].prev = e.prev;
    }
    e.next = e.prev = -1;
}

void link_used(dio_table& t, int i) {
    dio_entry& e = t.e[size_t(i)];
    e.seq = ++t.next_seq;
    e.prev = -1;
    e.next = t.used_head;
    if (t.used_head != -1) {
        t.e[size_t(t.used_head)].prev = i;
    }
    t.used_head = i;
}

// Empties an entry: it leaves the used list and, when it is on one, its hash
// chain (an entry a miss took but could not fill is on none).
void empty_entry(dio_table& t, int i, bool hashed) {
    dio_entry& e = t.e[size_t(i)];
    set_state(t, e, false, 0);
    e.recent = false;
    e.ovfl = 0;
    if (hashed) {
        unlink_hash(t, i);
    } else {
        e.hash_next = -1;
    }
    if (t.is_db) {
        unlink_used(t, i);
        if (dio_g.last_entry == i) {
            forget_last();
        }
    }
    e.task = nullptr;
    e.file = -1;
    e.page = -1;
}

void drop_entry(dio_table& t, int i) {
    if (t.e[size_t(i)].file >= 0) {
        empty_entry(t, i, true);
    }
}

void drop_taken(dio_table& t, int i) { empty_entry(t, i, false); }

std::unique_ptr<dio_table> make_table(int n, int buckets, bool is_db) {
    auto t = std::unique_ptr<dio_table>(new (std::nothrow) dio_table);
    if (!t) {
        return nullptr;
    }
    try {
        t->is_db = is_db;
        t->e.resize(size_t(n));
        // A power of two of buckets, at least one per entry.
        int bits = 1;
        while ((1 << bits) < std::max(buckets, n) && bits < 30) {
            ++bits;
        }
        t->buckets.assign(size_t(1) << bits, -1);
        t->bucket_shift = 32 - bits;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return t;
}

dbe_file_entry& file_of(int file) { return dbe_task()->files[size_t(file)]; }

// Closes the least recently used open file of the task; false when none is
// open. *status becomes the close's status: a sync or close that failed is
// the caller's to return, not to pass over as if the file's writes were on
// disk.
bool close_one(db_task_ctx* ctx, int* status) {
    const int n = int(ctx->ofiles.size());
    bool seen = false;
    for (int step = 0; step < 2 * n; ++step) {
        const int i = ctx->ofile_hand;
        ctx->ofile_hand = (i + 1) % n;
        dbe_ofile& o = ctx->ofiles[size_t(i)];
        if (o.file >= 0) {
            seen = true;
            if (o.recent) {
                o.recent = false;
            } else {
                *status = dio_close(o.file);
                return true;
            }
        }
        if (step + 1 == n && !seen) {
            return false;
        }
    }
    return false;
}

void mark_recent(db_task_ctx* ctx, int file) {
    const int fd = ctx->files[size_t(file)].fd;
    if (fd >= 0 && size_t(fd) < ctx->ofiles.size()) {
        ctx->ofiles[size_t(fd)].recent = true;
    }
}

// Option 32: the file is closed after each access. The close syncs what the
// task wrote: its failure is the access's, or a commit would go on and
// sync the file again through a descriptor that never hears of it.
int close_if_asked(int file) { return (dbe_task()->options & DB_OPT_CLOSE_FILES) ? dio_close(file) : DB_OKAY; }

// Makes sure an entry's buffer holds a page of the given size.
bool ensure_buffer(dio_entry& e, int size) {
    if (e.buf && e.buf_size >= size) {
        return true;
    }
    const int want = std::max(size, dio_g.largest_page);
    auto* p = new (std::nothrow) uint8_t[size_t(want)];
    if (p == nullptr) {
        return false;
    }
    std::memset(p, 0, size_t(want));
    e.buf.reset(p);
    e.buf_size = want;
    return true;
}

// The page size an entry of the table holds for the file.
int page_size_of(const dio_table& t, int file) { return t.is_db ? file_of(file).page_size : DBE_OVERFLOW_PAGE; }

// What the task knows of a file's length and zeros, forgotten.
void forget_end(dbe_file_entry& f) {
    f.end = -1;
    f.zeros_from = f.zeros_to = 0;
    f.grow_to = 0;
    f.held_to = 0;
}

// A file's known length follows what is written to it; its known zeros are
// what no write has reached. A write inside them keeps the zeros above it:
// the next pages allocated lie there, and a commit's gathered pages are noted
// in the order they were changed, not by offset.
void note_written(dbe_file_entry& f, int64_t offset, int64_t size) {
    const int64_t end = offset + size;
    if (f.end >= 0 && end > f.end) {
        f.end = end;
    }
    if (offset < f.zeros_to && f.zeros_from < end) {
        if (end < f.zeros_to) {
            f.zeros_from = end;
        } else if (offset <= f.zeros_from) {
            f.zeros_from = f.zeros_to;
        } else {
            f.zeros_to = offset;
        }
    }
}

// Where the file ends, when this task alone writes it and has seen its end;
// else -1.
int64_t known_end(const db_task_ctx* ctx, const dbe_file_entry& f) {
    return ctx->alone() && f.status == 'o' ? f.end : -1;
}

// The log's bytes as the task wrote them, when it keeps them (alone).
std::vector<uint8_t>* log_image(int file) {
    db_task_ctx* ctx = dbe_task();
    if (file != ctx->ov_file || !ctx->ovfl.image_known) {
        return nullptr;
    }
    if (!ctx->alone()) {
        dio_forget_log_image();
        return nullptr;
    }
    return &ctx->ovfl.image;
}

// What a write puts into the log's image; past the bound the image is given
// up until the log is made anew.
void image_write(int file, const void* buf, size_t size, int64_t offset) {
    std::vector<uint8_t>* image = log_image(file);
    if (image == nullptr) {
        return;
    }
    const int64_t end = offset + int64_t(size);
    if (offset < 0 || end > kLogImageBound) {
        dio_forget_log_image();
        return;
    }
    try {
        if (size_t(end) > image->size()) {
            image->resize(size_t(end), 0);  // what lay past the log's end reads as zeros
        }
    } catch (const std::bad_alloc&) {
        dio_forget_log_image();
        return;
    }
    std::memcpy(image->data() + offset, buf, size);
}

// Writes the buffers one after another at offset of an open file, with one
// call: DB_E_WRITE at loc_fail, short_status at loc_short. What the task
// knows of the file follows the write.
int write_buffers(dbe_file_entry& f, const struct iovec* iov, int count, int64_t offset, int loc_short, int loc_fail,
                  int short_status) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    dbe_io* io = dbe_io_current();
    const ssize_t n =
        count == 1 ? io->pwrite(f.fd, iov[0].iov_base, total, offset) : io->pwritev(f.fd, iov, count, offset);
    if (n < 0) {
        const int err = errno;
        forget_end(f);
        dio_forget_log_image();
        return db_err(DB_E_WRITE, loc_fail, "%s @ %lld: %s", f.name.c_str(), static_cast<long long>(offset),
                      std::strerror(err));
    }
    if (size_t(n) != total) {
        forget_end(f);
        dio_forget_log_image();
        return db_err(short_status, loc_short, "%s @ %lld", f.name.c_str(), static_cast<long long>(offset));
    }
    note_written(f, offset, int64_t(total));
    f.flags |= DBF_WRITTEN;
    return DB_OKAY;
}

bool gathered(int file) { return dio_g.gathering && file >= 0 && size_t(file) < dio_g.gathers.size(); }

// Sends what is gathered for the file, when its writes are gathered.
int settle(int file) {
    if (!gathered(file) || dio_g.gathers[size_t(file)].pieces.empty()) {
        return DB_OKAY;
    }
    // Opening may close another file, which sends what is gathered for it.
    int rc = dio_open(file);
    dio_gather& g = dio_g.gathers[size_t(file)];
    db_task_ctx* ctx = dbe_task();
    dbe_file_entry& f = ctx->files[size_t(file)];
    std::vector<int>& order = dio_g.gather_order;
    order.clear();
    for (size_t i = 0; i < g.pieces.size(); ++i) {
        if (g.pieces[i].size > 0) {
            order.push_back(int(i));
        }
    }
    // No two live pieces overlap: sorted by offset they form runs.
    std::sort(order.begin(), order.end(),
              [&g](int a, int b) { return g.pieces[size_t(a)].offset < g.pieces[size_t(b)].offset; });
    std::vector<struct iovec>& iov = dio_g.gather_iov;
    // Where the task knows what the log holds, a short gap between runs is
    // written again with those same bytes and the runs go out as one.
    const std::vector<uint8_t>* image = log_image(file);
    for (size_t i = 0; rc == DB_OKAY && i < order.size();) {
        const dio_gather::piece& first = g.pieces[size_t(order[i])];
        int64_t run_end = first.offset;
        iov.clear();
        size_t j = i;
        for (; j < order.size(); ++j) {
            const dio_gather::piece& p = g.pieces[size_t(order[j])];
            if (p.offset != run_end) {
                const int64_t gap = p.offset - run_end;
                if (image == nullptr || gap > kLogGapBound || p.offset > int64_t(image->size())) {
                    break;
                }
                iov.push_back({const_cast<uint8_t*>(image->data()) + run_end, size_t(gap)});
                run_end = p.offset;
            }
            iov.push_back({g.bytes.data() + p.at, p.size});
            run_end += int64_t(p.size);
        }
        rc = write_buffers(f, iov.data(), int(iov.size()), first.offset, first.loc_short, first.loc_fail,
                           first.short_status);
        i = j;
    }
    g.pieces.clear();
    g.bytes.clear();
    return rc;
}

// Keeps a write to the gathered file. A piece it covers is dropped; one it
// overlaps in part is sent first, so that the later bytes win as they would.
int gather(int file, const void* buf, size_t size, int64_t offset, int loc_short, int loc_fail, int short_status) {
    dio_gather& g = dio_g.gathers[size_t(file)];
    const int64_t end = offset + int64_t(size);
    if (!g.pieces.empty() && offset < g.end) {
        bool partial = false;
        for (dio_gather::piece& p : g.pieces) {
            const int64_t p_end = p.offset + int64_t(p.size);
            if (p.size == 0 || p_end <= offset || end <= p.offset) {
                continue;
            }
            if (offset <= p.offset && p_end <= end) {
                p.size = 0;
            } else {
                partial = true;
            }
        }
        if (partial) {
            if (int rc = settle(file); rc != DB_OKAY) {
                return rc;
            }
        }
    }
    try {
        const size_t at = g.bytes.size();
        const auto* b = static_cast<const uint8_t*>(buf);
        g.bytes.insert(g.bytes.end(), b, b + size);
        g.pieces.push_back({offset, at, size, loc_short, loc_fail, short_status});
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, loc_fail);
    }
    g.end = g.pieces.size() == 1 ? end : std::max(g.end, end);
    return DB_OKAY;
}

// Writes size bytes at offset of an open file, or gathers them: -919 at
// loc_fail, short_status at loc_short.
int file_write(int file, const void* buf, size_t size, int64_t offset, int loc_short, int loc_fail, int short_status) {
    dbe_file_entry& f = file_of(file);
    image_write(file, buf, size, offset);
    if (!gathered(file)) {
        const struct iovec one = {const_cast<void*>(buf), size};
        return write_buffers(f, &one, 1, offset, loc_short, loc_fail, short_status);
    }
    if (int rc = gather(file, buf, size, offset, loc_short, loc_fail, short_status); rc != DB_OKAY) {
        return rc;
    }
    note_written(f, offset, int64_t(size));
    f.flags |= DBF_WRITTEN;
    return DB_OKAY;
}

}  // namespace

bool dio_write_locked(int file) {
    db_task_ctx* ctx = dbe_task();
    if (!ctx->shared()) {
        return true;
    }
    const size_t f = size_t(file);
    return (f < ctx->app_locks.size() && ctx->app_locks[f] == -1) ||
           (f < ctx->excl_locks.size() && ctx->excl_locks[f] > 0);
}

// --- Failed syncs -----------------------------------------------------------

int dio_writes_lost(int status, int location, const char* what, int err) {
    db_task_ctx* ctx = dbe_task();
    if (!ctx->writes_lost) {
        ctx->lost_what = what;
        ctx->lost_errno = err;
    }
    ctx->writes_lost = true;
    return db_err(status, location, "%s: %s (nothing more commits until the database is opened again)", what,
                  std::strerror(err));
}

int d_lostwrites(char* what, size_t size, int* err, DB_TASK_S* task) {
    const db_task_ctx* ctx = task != nullptr ? task->ctx : nullptr;
    if (ctx == nullptr || !ctx->writes_lost) {
        return 0;
    }
    if (size > 0) {
        std::snprintf(what, size, "%s", ctx->lost_what.c_str());
    }
    *err = ctx->lost_errno;
    return 1;
}

int dio_refuse_if_lost() {
    if (!dbe_task()->writes_lost) {
        return DB_OKAY;
    }
    return db_err(DB_E_WRITE, 384,
                  "a sync failed since the database was opened, so what was written since may not be on disk: it must "
                  "be opened again");
}

int dio_sync_directory_of(const char* path, int status, int location) {
    const int rc = dbe_sync_directory_of(path);
    if (rc == 0) {
        return DB_OKAY;
    }
    const int err = errno;
    if (rc == DBE_DIR_NOT_OPENED) {
        return db_err(status, location, "directory of %s: %s", path, std::strerror(err));
    }
    return dio_writes_lost(status, location, (std::string("directory of ") + path).c_str(), err);
}

// --- Files -----------------------------------------------------------------

int dio_open(int file, bool report) {
    db_task_ctx* ctx = dbe_task();
    if (file < 0 || file >= ctx->file_count()) {
        return db_err(DB_E_SYSTEM, 7);
    }
    dbe_file_entry& f = ctx->files[size_t(file)];
    if (f.status == 'o') {
        mark_recent(ctx, file);
        return DB_OKAY;
    }
    if (int rc = dio_make_room(); rc != DB_OKAY) {
        return rc;
    }
    const int flags = ctx->read_only() ? O_RDONLY : O_RDWR;
    int fd;
    for (;;) {
        fd = dbe_io_current()->open(f.name.c_str(), flags, 0600);
        if (fd >= 0) {
            break;
        }
        // Closing a file helps only when descriptors ran out.
        const int err = errno;
        if (int closed = DB_OKAY; (err == EMFILE || err == ENFILE) && close_one(ctx, &closed)) {
            if (closed != DB_OKAY) {
                return closed;
            }
            continue;
        }
        if (!report) {
            return DB_E_FILE_OPEN;
        }
        return db_err(DB_E_FILE_OPEN, 8, "%s: %s", f.name.c_str(), std::strerror(err));
    }
    try {
        if (size_t(fd) >= ctx->ofiles.size()) {
            ctx->ofiles.resize(size_t(fd) + 5);
        }
    } catch (const std::bad_alloc&) {
        dbe_io_current()->close(fd);
        return db_err(DB_E_NO_MEMORY, 8);
    }
    ctx->ofiles[size_t(fd)] = {file, true};
    f.fd = fd;
    f.status = 'o';
    forget_end(f);
    ++ctx->open_files;
    return DB_OKAY;
}

int dio_close(int file) {
    db_task_ctx* ctx = dbe_task();
    if (file < 0 || file >= ctx->file_count()) {
        return DB_OKAY;
    }
    dbe_file_entry& f = ctx->files[size_t(file)];
    if (f.status != 'o') {
        return DB_OKAY;
    }
    int first = dio_grow(file);
    if (int rc = dio_sync_written(file); first == DB_OKAY) {
        first = rc;
    }
    if (size_t(f.fd) < ctx->ofiles.size()) {
        ctx->ofiles[size_t(f.fd)] = {};
    }
    f.status = 'c';
    --ctx->open_files;
    const int fd = f.fd;
    f.fd = -1;
    forget_end(f);
    // A close that fails may have lost writes (a network file system writes
    // them back there), and a sync through the next descriptor would not see it.
    if (dbe_io_current()->close(fd) != 0) {
        const int rc = dio_writes_lost(DB_E_WRITE, 9, f.name.c_str(), errno);
        if (first == DB_OKAY) {
            first = rc;
        }
    }
    db_status = first;
    return first;
}

int dio_sync_written(int file) {
    db_task_ctx* ctx = dbe_task();
    dbe_file_entry& f = ctx->files[size_t(file)];
    int first = settle(file);
    if (f.status == 'o' && (f.flags & DBF_WRITTEN)) {
        // A sync that failed keeps the mark, though a sync again would not
        // write what it let go: the task commits nothing more.
        if ((ctx->options & DB_OPT_FORCE_SYNC) && dbe_io_current()->fsync(f.fd) != 0) {
            first = dio_writes_lost(DB_E_WRITE, 383, f.name.c_str(), errno);
        } else {
            f.flags &= ~DBF_WRITTEN;
        }
    }
    return first;
}

int dio_make_room() {
    db_task_ctx* ctx = dbe_task();
    int closed = DB_OKAY;
    while (closed == DB_OKAY && ctx->open_files >= ctx->max_open_files && close_one(ctx, &closed)) {}
    return closed;
}

int dio_closeall() {
    db_task_ctx* ctx = dbe_task();
    int first = DB_OKAY;
    if (ctx->open_state == 0) {
        return first;
    }
    for (int i = 0; i < ctx->file_count(); ++i) {
        const int rc = dio_close(i);
        if (first == DB_OKAY) {
            first = rc;
        }
    }
    const int rc = dbe_layers_current()->taf_close();
    if (first == DB_OKAY) {
        first = rc;
    }
    db_status = first;
    return first;
}

int dio_sync(int file, bool always, int location) {
    db_task_ctx* ctx = dbe_task();
    // What is gathered for the file goes out first, forced or not.
    if (int rc = settle(file); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dio_grow(file); rc != DB_OKAY) {
        return rc;
    }
    if (!always && !(ctx->options & DB_OPT_FORCE_SYNC)) {
        return DB_OKAY;
    }
    if (int rc = dio_open(file); rc != DB_OKAY) {
        return rc;
    }
    dbe_file_entry& f = ctx->files[size_t(file)];
    if (dbe_io_current()->fsync(f.fd) != 0) {
        return dio_writes_lost(DB_E_WRITE, location, f.name.c_str(), errno);
    }
    // Nothing written is left unforced: closing need not force it again.
    f.flags &= ~DBF_WRITTEN;
    return DB_OKAY;
}

int dio_pread_at(int file, void* buf, int size, int64_t offset, int loc_read) {
    if (int rc = dio_open(file); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = settle(file); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dio_grow(file); rc != DB_OKAY) {
        return rc;
    }
    const dbe_file_entry& f = file_of(file);
    const ssize_t n = dbe_io_current()->pread(f.fd, buf, size_t(size), offset);
    if (n != size) {
        return db_err(DB_E_READ, loc_read, "%s @ %lld: %s", f.name.c_str(), static_cast<long long>(offset),
                      n < 0 ? std::strerror(errno) : "short read");
    }
    return DB_OKAY;
}

int dio_pwrite_at(int file, const void* buf, int size, int64_t offset, int loc_short, int loc_fail, int short_status) {
    if (dbe_task()->read_only()) {
        return db_err(DB_E_READ_ONLY, loc_fail);
    }
    if (int rc = dio_open(file); rc != DB_OKAY) {
        return rc;
    }
    return file_write(file, buf, size_t(size), offset, loc_short, loc_fail, short_status);
}

void dio_note_written(int file, int64_t offset, int64_t size) { note_written(file_of(file), offset, size); }

void dio_forget_log_image() {
    dbe_ovfl_state& s = dbe_task()->ovfl;
    s.image_known = false;
    std::vector<uint8_t>().swap(s.image);
}

void dio_know_log_image(const void* head, size_t size) {
    dbe_ovfl_state& s = dbe_task()->ovfl;
    s.image_known = false;
    if (!dbe_task()->alone() || int64_t(size) > kLogImageBound) {
        return;
    }
    try {
        const auto* b = static_cast<const uint8_t*>(head);
        s.image.assign(b, b + size);
        s.image_known = true;
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(s.image);
    }
}

int dio_grow(int file) {
    dbe_file_entry& f = file_of(file);
    const int64_t to = f.grow_to;
    f.grow_to = 0;
    if (to <= 0 || f.status != 'o' || f.end < 0 || f.end >= to) {
        return DB_OKAY;
    }
    // Mended: one byte at the new end gives the file its length but no room
    // before that byte (a hole, on tmpfs as on ext4), and the commit writes
    // the new pages there after its point of no return, where a file system
    // that had filled meanwhile ended the process. The room is taken now,
    // while a full disk is a failure the transaction can still abort. It is
    // taken ahead (up to kGrowAhead, never more than the file's length), so
    // that files growing by a page or two at each commit ask once in many.
    if (to > f.held_to) {
        const int64_t held_to = to + std::min(kGrowAhead, to);
        if (dbe_io_current()->allocate(f.fd, f.end, held_to - f.end) != 0) {
            // As a write that failed (the zero byte's own, location 56).
            return db_err(DB_E_WRITE, 56, "%s @ %lld: %s", f.name.c_str(), static_cast<long long>(f.end),
                          std::strerror(errno));
        }
        f.held_to = held_to;
    }
    // A zero byte: what is known to read as zeros still does.
    const int64_t zeros_from = f.zeros_from, zeros_to = f.zeros_to;
    const uint8_t zero = 0;
    const int rc = file_write(file, &zero, 1, to - 1, 57, 56, DB_E_NO_SPACE);
    if (rc == DB_OKAY) {
        f.zeros_from = zeros_from;
        f.zeros_to = zeros_to;
    }
    return rc;
}

int dio_grow_all() {
    int first = DB_OKAY;
    db_task_ctx* ctx = dbe_task();
    for (int file = 0; file < ctx->file_count(); ++file) {
        if (ctx->files[size_t(file)].grow_to > 0) {
            const int rc = dio_grow(file);
            if (first == DB_OKAY) {
                first = rc;
            }
        }
    }
    return first;
}

void dio_forget_ends() {
    for (dbe_file_entry& f : dbe_task()->files) {
        forget_end(f);
    }
}

void dio_gather_begin() {
    const size_t n = size_t(dbe_task()->file_count());
    if (dio_g.gathers.size() < n) {
        dio_g.gathers.resize(n);
    }
    for (dio_gather& g : dio_g.gathers) {
        g.pieces.clear();
        g.bytes.clear();
    }
    dio_g.gathering = true;
}

int dio_gather_end() {
    int first = DB_OKAY;
    if (dio_g.gathering) {
        const int n = std::min(int(dio_g.gathers.size()), dbe_task()->file_count());
        for (int file = 0; file < n; ++file) {
            const int rc = settle(file);
            if (first == DB_OKAY) {
                first = rc;
            }
        }
    }
    dio_g.gathering = false;
    return first;
}

// --- Start and stop ----------------------------------------------------------

int dio_init() {
    db_task_ctx* ctx = dbe_task();
    try {
        ctx->pz.resize(size_t(ctx->file_count()));
        ctx->file_changes.resize(size_t(ctx->file_count()), 0);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 11);
    }
    const int largest = std::max(ctx->largest_page, int(DBE_OVERFLOW_PAGE));
    if (dio_g.db) {
        if (largest > dio_g.spare_size) {
            auto* p = new (std::nothrow) uint8_t[size_t(largest)];
            if (p == nullptr) {
                return db_err(DB_E_NO_MEMORY, 10);
            }
            dio_g.spare.reset(p);
            dio_g.spare_size = largest;
        }
        dio_g.largest_page = std::max(dio_g.largest_page, largest);
        return DB_OKAY;
    }
    dio_g.largest_page = largest;
    dio_g.db = make_table(ctx->db_pages, kDbBuckets, true);
    if (!dio_g.db) {
        return db_err(DB_E_NO_MEMORY, 11);
    }
    forget_last();
    dio_g.ix = make_table(ctx->key_pages, kIxBuckets, false);
    if (!dio_g.ix) {
        dio_g.db.reset();
        return db_err(DB_E_NO_MEMORY, 12);
    }
    auto* spare = new (std::nothrow) uint8_t[size_t(largest)];
    if (spare == nullptr) {
        dio_g.db.reset();
        dio_g.ix.reset();
        return db_err(DB_E_NO_MEMORY, 13);
    }
    dio_g.spare.reset(spare);
    dio_g.spare_size = largest;
    dio_g.curr_key_file = -1;
    dio_g.pinned = 0;
    return DB_OKAY;
}

void dio_free() {
    db_task_ctx* ctx = dbe_task();
    forget_last();
    ctx->pz.clear();
    ctx->file_changes.clear();
    for (db_task_ctx* other : dbe_tasks()) {
        if (other != ctx && other->open_state > 0) {
            return;
        }
    }
    db_task_ctx* deflt = dbe_default_task();
    if (deflt != ctx && deflt->open_state > 0) {
        return;
    }
    dio_g.db.reset();
    dio_g.ix.reset();
    dio_g.spare.reset();
    dio_g.spare_size = 0;
    dio_g.largest_page = 0;
    dio_g.pinned = 0;
    dio_g.curr_key_file = -1;
    dio_g.ov_in_use = false;
    dio_g.commit_in_progress = false;
}

// --- Pages --------------------------------------------------------------------

int dio_in(dio_table& t, int i, bool fresh) {
    db_task_ctx* ctx = dbe_task();
    dio_entry& e = t.e[size_t(i)];
    e.checked = false;
    int src;
    int64_t offset;
    const int size = page_size_of(t, e.file);
    if (t.is_db && e.ovfl == 0) {
        src = e.file;
        offset = int64_t(e.page) * size;
    } else {
        src = ctx->ov_file;
        offset = t.is_db ? int64_t(e.ovfl) : int64_t(e.page);
    }
    if (src < 0 || offset < 0) {
        return db_err(DB_E_SEEK, 52);
    }
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, 53);
    }
    if (int rc = dio_open(src); rc != DB_OKAY) {
        return rc;
    }
    dbe_file_entry& f = ctx->files[size_t(src)];
    dbe_io* io = dbe_io_current();
    // A page at or beyond the known end holds nothing to read; one inside the
    // zeroed rest of a block holds zeros; a fresh page wholly inside the file
    // is not read either (its caller zeroes it).
    const int64_t end = known_end(ctx, f);
    // Past the end the file has been given, or past its known end.
    const bool beyond = end >= 0 && offset >= std::max(end, f.grow_to);
    if (fresh && end >= 0 && offset + size <= end) {
        return close_if_asked(src);
    }
    ssize_t n = 0;
    if (!beyond && end >= 0 &&
        ((f.zeros_from <= offset && offset + size <= f.zeros_to) || (offset >= end && offset + size <= f.grow_to))) {
        // Known zeros, or an allocated page no write has reached yet.
        std::memset(e.buf.get(), 0, size_t(size));
        n = size;
    } else if (!beyond) {
        // What is read is what the gathered writes left there.
        if (int rc = settle(src); rc != DB_OKAY) {
            return rc;
        }
        if (int rc = dio_grow(src); rc != DB_OKAY) {
            return rc;
        }
        n = -1;
        for (int attempt = 0; attempt <= kReadRetries; ++attempt) {
            n = io->pread(f.fd, e.buf.get(), size_t(size), offset);
            if (n >= 0 || errno != EINVAL) {
                break;
            }
        }
        if (n < 0) {
            return db_err(DB_E_SYSTEM, 61, "read of %s @ %lld: %s", f.name.c_str(), static_cast<long long>(offset),
                          std::strerror(errno));
        }
        if (n < size) {
            f.end = offset + n;
        }
    }
    if (n < size) {
        // Beyond the end of the file: the page is allocated on disk so that
        // it exists, zeroed, when it is read again.
        if (ctx->read_only()) {
            return db_err(DB_E_READ_ONLY, 54);
        }
        std::memset(e.buf.get() + n, 0, size_t(size - n));
        const int64_t block_end = (offset | int64_t(DBE_BLOCK_SIZE - 1)) + 1;
        if (end >= 0 && n == 0 && offset >= end) {
            // Alone, with the file's end known: what the zero byte at the
            // block's end and the zeroed page would make of the file is its
            // new length, the rest reading as zeros. Inside a transaction
            // that length waits for the file's next read, synchronisation
            // or close, or the transaction's end (dio_grow); else one byte
            // gives it now.
            const int64_t grown = DBE_BLOCK_SIZE > size ? std::max(block_end, offset + size) : offset + size;
            f.grow_to = std::max(f.grow_to, grown);
            if (!(t.is_db && src == e.file && ctx->in_transaction() && !dio_g.gathering && !dio_g.commit_in_progress)) {
                if (int rc = dio_grow(src); rc != DB_OKAY) {
                    return rc;
                }
            }
        } else {
            if (DBE_BLOCK_SIZE > size) {
                const uint8_t zero = 0;
                if (int rc = file_write(src, &zero, 1, offset | int64_t(DBE_BLOCK_SIZE - 1), 57, 56, DB_E_NO_SPACE);
                    rc != DB_OKAY) {
                    return rc;
                }
            }
            if (int rc = file_write(src, e.buf.get(), size_t(size), offset, 60, 59, DB_E_NO_SPACE); rc != DB_OKAY) {
                return rc;
            }
        }
        // The rest of the block lay beyond the end: it reads as zeros now.
        if (f.end >= 0 && offset + size < block_end) {
            f.zeros_from = offset + size;
            f.zeros_to = block_end;
        }
    }
    return close_if_asked(src);
}

int dio_out(dio_table& t, int i) {
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 47);
    }
    dio_entry& e = t.e[size_t(i)];
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, 48);
    }
    const int size = page_size_of(t, e.file);
    int dst;
    int64_t offset;
    if (!t.is_db) {
        dst = ctx->ov_file;
        offset = e.page;
    } else if (e.ovfl != 0) {
        dst = ctx->ov_file;
        offset = e.ovfl;
    } else {
        dst = e.file;
        offset = int64_t(e.page) * size;
        dbe_put_u32(e.buf.get(), static_cast<uint32_t>(std::time(nullptr)));
        if (dio_g.commit_in_progress) {
            dbe_crash_point("commit.page");
        }
    }
    if (dst < 0 || offset < 0) {
        return db_err(DB_E_SEEK, 49);
    }
    if (int rc = dio_open(dst); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = file_write(dst, e.buf.get(), size_t(size), offset, 50, 51, DB_E_NO_SPACE); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = close_if_asked(dst); rc != DB_OKAY) {
        return rc;
    }
    if (t.is_db && dio_g.pagehook != nullptr) {
        dio_g.pagehook(dio_g.pagehook_user, 1, e.file, long(e.page));
    }
    return DB_OKAY;
}

namespace {

// The clock sweep of a miss: an entry to take, or -902 when every entry
// stayed held or changed. Two full turns: the first may only clear the
// second-chance marks, and an unchanged page just behind the hand is met
// on the 2n-th step (with 2n - 1 steps the sweep would report a page fault
// while a page could still be taken).
int sweep(dio_table& t, int* out) {
    const int n = int(t.e.size());
    dbe_layers* layers = dbe_layers_current();
    for (int step = 0; step < 2 * n; ++step) {
        const int i = t.hand;
        t.hand = (t.hand + 1) % n;
        dio_entry& e = t.e[size_t(i)];
        if (e.file < 0) {
            *out = i;
            return DB_OKAY;
        }
        if (e.recent) {
            if (e.hold == 0) {
                e.recent = false;
            }
            continue;
        }
        if (e.hold > 0) {
            continue;
        }
        if (!e.modified) {
            *out = i;
            return DB_OKAY;
        }
        // A changed page is written out in the name of the task that owns it.
        db_task_ctx* was = dbe_task();
        task_switch(e.task);
        db_task_ctx* owner = e.task;
        int rc = DB_OKAY;
        bool written = false;
        if (!t.is_db) {
            rc = dio_out(t, i);
            written = true;
        } else if (!owner->in_transaction()) {
            if (owner->shared() && !dio_write_locked(e.file) && !dio_g.ov_in_use) {
                task_switch(was);
                continue;
            }
            rc = dio_out(t, i);
            written = true;
        } else if (dio_g.ov_in_use) {
            bool to_file = false;
            rc = layers->o_write(i, &to_file);
            written = true;
            if (rc == DB_OKAY && to_file) {
                owner->files[size_t(e.file)].flags |= DBF_WRITTEN;
            }
            dio_g.ov_evicted = dio_g.ov_evicted || !to_file;
        }
        task_switch(was);
        if (rc != DB_OKAY) {
            return rc;
        }
        if (written) {
            set_state(t, e, false, 0);
            *out = i;
            return DB_OKAY;
        }
    }
    return db_err(DB_E_PAGE_FAULT, 43);
}

// The entry that holds a page; a database page is remembered as the last one.
int found(db_task_ctx* ctx, int file, int32_t page, bool db, int i, int* out) {
    if (db) {
        dio_g.last_task = ctx;
        dio_g.last_file = file;
        dio_g.last_page = page;
        dio_g.last_entry = i;
    }
    *out = i;
    return DB_OKAY;
}

// A page the cache does not hold: an entry is taken for it and the page read.
// Kept apart so that the look-up, which nearly always finds the page, stays
// small.
[[gnu::noinline]] int load_page(db_task_ctx* ctx, dio_table& t, int file, int32_t page, dio_kind kind, int* out) {
    const bool db = kind == dio_kind::db || kind == dio_kind::probe;
    if (kind == dio_kind::probe) {
        return DB_NOT_FOUND;
    }
    int32_t location = 0;
    if (db) {
        ++dio_g.misses;
        if (dio_g.pagehook != nullptr) {
            dio_g.pagehook(dio_g.pagehook_user, 0, file, long(page));
        }
        if (dio_g.ov_in_use && file != ctx->ov_file) {
            if (int rc = dbe_layers_current()->o_find(file, page, &location); rc != DB_OKAY) {
                return rc;
            }
        }
        // Every page pinned inside a transaction: changed pages now leave
        // the cache for the overflow log instead of failing.
        if (ctx->in_transaction() && dio_g.pinned >= int(t.e.size())) {
            dio_g.ov_in_use = true;
        }
    }
    int i = -1;
    if (int rc = sweep(t, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = t.e[size_t(i)];
    e.ovfl = location;
    if (location != 0) {
        dio_g.ovfl_marked = true;
    }
    e.recent = true;
    if (e.file < 0) {
        if (db) {
            link_used(t, i);
        }
    } else {
        unlink_hash(t, i);
        if (db && dio_g.last_entry == i) {
            forget_last();
        }
    }
    const int size = page_size_of(t, file);
    if (!ensure_buffer(e, size)) {
        drop_taken(t, i);
        return db_err(DB_E_NO_MEMORY, 44);
    }
    e.task = ctx;
    e.file = file;
    e.page = page;
    if (int rc = dio_in(t, i, kind == dio_kind::ix_new); rc != DB_OKAY) {
        drop_taken(t, i);
        return rc;
    }
    link_hash(t, i);
    return found(ctx, file, page, db, i, out);
}

}  // namespace

int dio_findpg(int file, int32_t page, dio_kind kind, int* out) {
    db_task_ctx* ctx = dbe_task();
    const bool db = kind == dio_kind::db || kind == dio_kind::probe;
    if (db) {
        ++dio_g.lookups;
    }
    if (file < 0 || file >= ctx->file_count()) {
        return db_err(DB_E_SYSTEM, 42);
    }
    if (!dio_g.db) {
        return db_err(DB_E_NO_WORK_FILE, 42);
    }
    dio_table& t = db ? *dio_g.db : *dio_g.ix;
    if (db && dio_g.last_task == ctx && dio_g.last_file == file && dio_g.last_page == page) {
        ++dio_g.hits;
        *out = dio_g.last_entry;
        return DB_OKAY;
    }
    for (int i = t.buckets[size_t(bucket_of(t, file, page))]; i != -1; i = t.e[size_t(i)].hash_next) {
        const dio_entry& e = t.e[size_t(i)];
        if (e.task == ctx && e.file == file && e.page == page) {
            return found(ctx, file, page, db, i, out);
        }
    }
    return load_page(ctx, t, file, page, kind, out);
}

namespace {

// Writes the changed pages of the task (entry indexes) to their files:
// sorted by file and page, one vectored write per run of neighbouring pages.
// A page written becomes unchanged; a failure leaves the pages of its run and
// of the runs after it changed.
int write_runs(dio_table& t, std::vector<int>& pages) {
    if (pages.empty()) {
        return DB_OKAY;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 47);
    }
    std::sort(pages.begin(), pages.end(), [&t](int a, int b) {
        const dio_entry& x = t.e[size_t(a)];
        const dio_entry& y = t.e[size_t(b)];
        return x.file != y.file ? x.file < y.file : x.page < y.page;
    });
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::vector<struct iovec>& iov = dio_g.iov;
    uint8_t pz_words[PZ_SIZE];
    for (size_t i = 0; i < pages.size();) {
        const dio_entry& first = t.e[size_t(pages[i])];
        const int file = first.file;
        const int size = file_of(file).page_size;
        if (int rc = dio_open(file); rc != DB_OKAY) {
            return rc;
        }
        iov.clear();
        size_t j = i;
        for (; j < pages.size(); ++j) {
            dio_entry& e = t.e[size_t(pages[j])];
            if (e.file != file || e.page != first.page + int32_t(j - i)) {
                break;
            }
            if (!e.buf) {
                return db_err(DB_E_INVALID_POINTER, 48);
            }
            dbe_put_u32(e.buf.get(), now);
            iov.push_back({e.buf.get(), size_t(size)});
        }
        // A changed page zero, which the flush writes after the file's pages,
        // goes with the file's run that starts at page 1: its other bytes are
        // known (nothing changes them), and the one write leaves the file as
        // the two would once the flush is done. The flush is one step of the
        // commit, whose log (or the end of the process) covers what lies
        // between its writes.
        dbe_pz_entry* pz = size_t(file) < ctx->pz.size() ? &ctx->pz[size_t(file)] : nullptr;
        const bool with_pz = first.page == 1 && pz != nullptr && pz->modified && ctx->alone() &&
                             !(ctx->options & DB_OPT_JOURNAL) && size > PZ_SIZE &&
                             pz->rest.size() == size_t(size - PZ_SIZE);
        if (with_pz) {
            dio_pzencode(*pz, pz_words);
            iov.insert(iov.begin(), {{pz_words, size_t(PZ_SIZE)}, {pz->rest.data(), pz->rest.size()}});
        }
        const int64_t offset = with_pz ? 0 : int64_t(first.page) * size;
        if (offset < 0) {
            return db_err(DB_E_SEEK, 49);
        }
        if (dio_g.commit_in_progress) {
            dbe_crash_point("commit.page");
        }
        if (int rc = write_buffers(file_of(file), iov.data(), int(iov.size()), offset, 50, 51, DB_E_NO_SPACE);
            rc != DB_OKAY) {
            return rc;
        }
        if (with_pz) {
            pz->modified = false;
        }
        for (size_t k = i; k < j; ++k) {
            dio_entry& e = t.e[size_t(pages[k])];
            set_state(t, e, false, 0);
            if (dio_g.pagehook != nullptr) {
                dio_g.pagehook(dio_g.pagehook_user, 1, e.file, long(e.page));
            }
        }
        if (int rc = close_if_asked(file); rc != DB_OKAY) {
            return rc;
        }
        i = j;
    }
    return DB_OKAY;
}

}  // namespace

void dio_mark_changed(int i) {
    dio_table& t = *dio_g.db;
    dio_entry& e = t.e[size_t(i)];
    if (!e.modified) {
        if (e.hold == 0) {
            ++dio_g.pinned;
        }
        e.modified = true;
    }
    if (!e.listed) {
        e.listed = true;
        t.changed.push_back(i);
    }
}

void dio_forget_log_locations() {
    if (!dio_g.db || !dio_g.ovfl_marked) {
        return;
    }
    db_task_ctx* ctx = dbe_task();
    dio_table& t = *dio_g.db;
    bool others = false;
    for (int i = t.used_head; i != -1; i = t.e[size_t(i)].next) {
        dio_entry& e = t.e[size_t(i)];
        if (e.modified || e.ovfl == 0) {
            continue;
        }
        if (e.task == ctx) {
            e.ovfl = 0;
        } else {
            others = true;
        }
    }
    dio_g.ovfl_marked = others;
}

int dio_flush() {
    if (!dio_g.db) {
        return DB_OKAY;
    }
    db_task_ctx* ctx = dbe_task();
    dio_table& t = *dio_g.db;
    const bool logging = (ctx->options & DB_OPT_TXLOG) && ctx->in_transaction() && !dio_g.commit_in_progress;
    // The task's changed pages leave the list; what stays changed goes back.
    std::vector<int>& pages = dio_g.runs;
    pages.clear();
    size_t kept = 0;
    for (const int i : t.changed) {
        dio_entry& e = t.e[size_t(i)];
        if (!e.modified) {
            e.listed = false;
        } else if (e.task != ctx) {
            t.changed[kept++] = i;
        } else {
            pages.push_back(i);
        }
    }
    t.changed.resize(kept);
    auto relist = [&t, &pages = dio_g.runs]() {
        for (const int i : pages) {
            dio_entry& e = t.e[size_t(i)];
            if (e.modified) {
                t.changed.push_back(i);
            } else {
                e.listed = false;
            }
        }
    };
    int rc = DB_OKAY;
    if (logging) {
        // In the used list's order, newest first: the log hands out its
        // places in the order the pages come.
        std::sort(pages.begin(), pages.end(), [&t](int a, int b) { return t.e[size_t(a)].seq > t.e[size_t(b)].seq; });
        for (const int i : pages) {
            dio_entry& e = t.e[size_t(i)];
            bool to_file = false;
            if (rc = dbe_layers_current()->o_write(i, &to_file); rc != DB_OKAY) {
                break;
            }
            if (to_file) {
                set_state(t, e, false, 0);
                ctx->files[size_t(e.file)].flags |= DBF_WRITTEN;
            }
        }
    } else {
        dio_forget_log_locations();
        for (const int i : pages) {
            t.e[size_t(i)].ovfl = 0;
        }
        rc = write_runs(t, pages);
    }
    relist();
    if (rc != DB_OKAY) {
        return rc;
    }
    forget_last();
    return dio_pzflush();
}

namespace {

// Whether a clear may drop a page of the file (shared mode keeps the pages of
// static and read-locked files, which nobody else can change).
bool clearable(const db_task_ctx* ctx, int file) {
    if (!ctx->shared()) {
        return true;
    }
    if (ctx->files[size_t(file)].flags & DBF_STATIC) {
        return false;
    }
    return !(size_t(file) < ctx->app_locks.size() && ctx->app_locks[size_t(file)] > 0);
}

void forget_pz(db_task_ctx* ctx, int file) {
    if (size_t(file) < ctx->pz.size()) {
        ctx->pz[size_t(file)].next = 0;
        ctx->pz[size_t(file)].modified = false;
    }
    dbe_file_entry& f = ctx->files[size_t(file)];
    if (f.status == 'o') {
        f.flags &= ~DBF_WRITTEN;
    }
}

}  // namespace

int dio_clear_file(int file) {
    db_task_ctx* ctx = dbe_task();
    if (file < 0 || file >= ctx->file_count()) {
        return db_err(DB_E_SYSTEM, 15);
    }
    if (dio_g.db && clearable(ctx, file)) {
        dio_table& t = *dio_g.db;
        for (int i = t.used_head; i != -1;) {
            const int next = t.e[size_t(i)].next;
            if (t.e[size_t(i)].task == ctx && t.e[size_t(i)].file == file) {
                drop_entry(t, i);
            }
            i = next;
        }
    }
    forget_pz(ctx, file);
    return DB_OKAY;
}

int dio_clear_task() {
    db_task_ctx* ctx = dbe_task();
    if (dio_g.db) {
        dio_table& t = *dio_g.db;
        for (int i = t.used_head; i != -1;) {
            const int next = t.e[size_t(i)].next;
            const dio_entry& e = t.e[size_t(i)];
            if (e.task == ctx && clearable(ctx, e.file)) {
                drop_entry(t, i);
            }
            i = next;
        }
    }
    for (int f = 0; f < ctx->file_count(); ++f) {
        forget_pz(ctx, f);
    }
    return DB_OKAY;
}

int dio_clear_ix() {
    db_task_ctx* ctx = dbe_task();
    if (dio_g.ix) {
        dio_table& t = *dio_g.ix;
        for (int i = 0; i < int(t.e.size()); ++i) {
            if (t.e[size_t(i)].task == ctx) {
                drop_entry(t, i);
            }
        }
    }
    return DB_OKAY;
}

int dio_filecheck(int file, uint32_t known, uint32_t now) {
    db_task_ctx* ctx = dbe_task();
    if (file < 0 || size_t(file) >= ctx->file_changes.size()) {
        return db_err(DB_E_SYSTEM, 15);
    }
    int rc = DB_OKAY;
    if (ctx->file_changes[size_t(file)] < known) {
        rc = dio_clear_file(file);
    }
    ctx->file_changes[size_t(file)] = now;
    return rc;
}

void dio_set_key_file(int file) { dio_g.curr_key_file = file; }

// --- Entry points ---------------------------------------------------------------

int d_setpages(int db_pages, int key_pages) {
    if (int rc = db_check(DBE_NO_DB, nullptr); rc != DB_OKAY) {
        return rc;
    }
    if (dio_g.db) {
        return db_err(DB_E_SETPAGES, 6);
    }
    db_task_ctx* ctx = dbe_task();
    ctx->db_pages = std::max(db_pages, int(DBE_MIN_DB_PAGES));
    ctx->key_pages = std::max(key_pages, int(DBE_MIN_KEY_PAGES));
    return DB_OKAY;
}

int d_setfiles(int limit, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    // A file whose sync or close fails while all are closed: its writes may
    // not be on disk, which the caller must hear of.
    const int closed = ctx->open_state > 0 ? dio_closeall() : DB_OKAY;
    if (limit >= 1 && limit <= 255) {
        ctx->max_open_files = limit;
    }
    return db_status = closed;
}

int d_settafwait(int pause_ms, int tries, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    dbe_task()->taf_pause_ms = pause_ms;
    dbe_task()->taf_tries = tries;
    return DB_OKAY;
}

int d_cachestats_reset(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    dio_g.lookups = dio_g.hits = dio_g.misses = 0;
    return DB_OKAY;
}

int d_cachestats(long* lookups, long* hits, long* misses, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    if (lookups != nullptr) {
        *lookups = dio_g.lookups;
    }
    if (hits != nullptr) {
        *hits = dio_g.hits;
    }
    if (misses != nullptr) {
        *misses = dio_g.misses;
    }
    return DB_OKAY;
}

int d_setpagehook(DB_PAGEHOOK hook, void* user, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    dio_g.pagehook = hook;
    dio_g.pagehook_user = user;
    return DB_OKAY;
}
