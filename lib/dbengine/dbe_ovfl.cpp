// The overflow log and the commit copy.
#include "lib/dbengine/dbe_ovfl.h"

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
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_tjf.h"
#include "lib/dbengine/dio.h"

namespace {

constexpr int kIndexPage = DBE_OVERFLOW_PAGE;  // 256 u32 locations

int32_t groups_of(int32_t pages) { return pages <= 0 ? 0 : (pages - 1) / DBE_OV_GROUP + 1; }

int32_t words_of(int32_t groups) { return (groups + 31) / 32; }

int64_t area_size(int32_t pages) {
    const int32_t g = groups_of(pages);
    return int64_t(kIndexPage) * g + 4 * int64_t(words_of(g)) + PZ_SIZE;
}

int64_t index_at(const dbe_ovfl_file& f, int32_t group) {
    return int64_t(f.area) + 4 * int64_t(f.bitmap.size()) + int64_t(kIndexPage) * group;
}

int64_t pz_at(const dbe_ovfl_file& f) { return index_at(f, groups_of(f.pages)); }

uint32_t bit_of(int32_t group) { return 1u << (31 - group % 32); }

bool has_group(const dbe_ovfl_file& f, int32_t group) {
    return size_t(group / 32) < f.bitmap.size() && (f.bitmap[size_t(group / 32)] & bit_of(group)) != 0;
}

// The log's file index, or -1 when it is not entered.
int log_file(const db_task_ctx* ctx) {
    const int ov = ctx->ov_file;
    if (ov < 0 || ov >= ctx->file_count() || ctx->files[size_t(ov)].type != 'o') {
        return -1;
    }
    return ov;
}

// The state of a database file, or null when the log does not know it.
dbe_ovfl_file* state_of(db_task_ctx* ctx, int file) {
    if (file < 0 || size_t(file) >= ctx->ovfl.files.size()) {
        return nullptr;
    }
    return &ctx->ovfl.files[size_t(file)];
}

// Gets the index page of a group through the overflow index table; a group
// whose bit is not set yet starts zeroed (what the log holds there is not
// read) and gets its bit when create is set.
int index_page(db_task_ctx* ctx, dbe_ovfl_file& f, int32_t group, bool create, int location, dio_entry** out) {
    const int ov = log_file(ctx);
    if (ov < 0) {
        return db_err(DB_E_NO_WORK_FILE, location, "no overflow log");
    }
    const bool fresh = create && !has_group(f, group);
    int i = -1;
    if (int rc = dio_findpg(ov, int32_t(index_at(f, group)), fresh ? dio_kind::ix_new : dio_kind::ix, &i);
        rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = dio_g.ix->e[size_t(i)];
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, location);
    }
    e.recent = true;
    if (fresh) {
        std::memset(e.buf.get(), 0, kIndexPage);
        f.bitmap[size_t(group / 32)] |= bit_of(group);
        e.modified = true;
    }
    *out = &e;
    return DB_OKAY;
}

// Writes into the log through the page cache's file entry.
int log_write(int ov, const void* buf, int size, int64_t offset, int location) {
    return dio_pwrite_at(ov, buf, size, offset, location, location);
}

// Offsets in the log are signed 32-bit: past them they would wrap and name
// the log's own tables.
int log_full(const db_task_ctx* ctx, int location) {
    return db_err(DB_E_NO_SPACE, location, "the overflow log %s would pass 2 GiB", ctx->log_path.c_str());
}

// Option 32: the file is closed after each access, and a failure of the
// close (a sync of what was written) is the access's.
int ovfl_close_if_asked(db_task_ctx* ctx, int file) {
    return (ctx->options & DB_OPT_CLOSE_FILES) ? dio_close(file) : DB_OKAY;
}

void clear_files(dbe_ovfl_state& s) {
    for (dbe_ovfl_file& f : s.files) {
        f = dbe_ovfl_file{};
    }
}

}  // namespace

int o_setfile() {
    db_task_ctx* ctx = dbe_task();
    const int ov = log_file(ctx);
    if (ov < 0) {
        return db_err(DB_E_NO_WORK_FILE, 354, "no overflow log entry");
    }
    dbe_ovfl_state& s = ctx->ovfl;
    try {
        s.files.assign(size_t(ov), dbe_ovfl_file{});
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 361);
    }
    s.entries_at = uint32_t(DBE_OV_HEADER + DBE_OV_FILE_RECORD * int64_t(ov));
    s.first_area = s.entries_at + uint32_t(DBE_OV_FILE_ENTRY * ov);
    s.alloc_end = s.first_area;
    s.header_written = false;
    dio_forget_log_image();
    dio_g.ov_in_use = false;
    return DB_OKAY;
}

int o_fileinit(int file) {
    db_task_ctx* ctx = dbe_task();
    dbe_ovfl_file* f = state_of(ctx, file);
    if (f == nullptr) {
        return db_err(DB_E_SYSTEM, 361, "file %d has no overflow entry", file);
    }
    if (f->touched) {
        return DB_OKAY;
    }
    int32_t next = 0;
    if (int rc = dio_pznext(file, &next); rc != DB_OKAY) {
        return rc;
    }
    const dbe_file_entry& fe = ctx->files[size_t(file)];
    int32_t pages;
    if (fe.type == 'k') {
        pages = std::max(next - 1, 0);
    } else {
        pages = next - 2 >= 0 && fe.slots > 0 ? (next - 2) / fe.slots + 1 : 1;
    }
    dbe_ovfl_state& s = ctx->ovfl;
    const int64_t end = int64_t(s.alloc_end) + area_size(pages);
    if (end > DBE_OV_MAX_END) {
        return log_full(ctx, 361);
    }
    try {
        f->bitmap.assign(size_t(words_of(groups_of(pages))), 0);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 361);
    }
    f->touched = true;
    f->pages = pages;
    f->area = s.alloc_end;
    f->pz_flag = 0;
    s.alloc_end = uint32_t(end);
    if (ctx->rec_stamps || ctx->set_stamps) {
        dbe_pz_entry& pz = ctx->pz[size_t(file)];
        ++pz.stamp;
        pz.modified = true;
    }
    return DB_OKAY;
}

int o_find(int file, int32_t page, int32_t* location) {
    *location = 0;
    db_task_ctx* ctx = dbe_task();
    dbe_ovfl_file* f = state_of(ctx, file);
    if (f == nullptr || !f->touched || page < 1 || page > f->pages) {
        return DB_OKAY;
    }
    const int32_t group = (page - 1) / DBE_OV_GROUP;
    if (!has_group(*f, group)) {
        return DB_OKAY;
    }
    dio_entry* ix = nullptr;
    if (int rc = index_page(ctx, *f, group, false, 362, &ix); rc != DB_OKAY) {
        return rc;
    }
    *location = int32_t(dbe_get_u32(ix->buf.get() + 4 * ((page - 1) % DBE_OV_GROUP)));
    return DB_OKAY;
}

int o_write(int entry, bool* to_file) {
    *to_file = false;
    db_task_ctx* ctx = dbe_task();
    if (!dio_g.db || entry < 0 || size_t(entry) >= dio_g.db->e.size()) {
        return db_err(DB_E_SYSTEM, 363, "page entry %d", entry);
    }
    const int file = dio_g.db->e[size_t(entry)].file;
    const int32_t page = dio_g.db->e[size_t(entry)].page;
    dbe_ovfl_file* f = state_of(ctx, file);
    if (f == nullptr) {
        return db_err(DB_E_SYSTEM, 363, "file %d has no overflow entry", file);
    }
    if (!f->touched) {
        if (int rc = o_fileinit(file); rc != DB_OKAY) {
            return rc;
        }
    }
    const bool within = page >= 1 && page <= f->pages;
    if (within && dio_g.db->e[size_t(entry)].ovfl == 0) {
        // A page that left the cache earlier in this transaction keeps its
        // image: the index already names it.
        int32_t location = 0;
        if (int rc = o_find(file, page, &location); rc != DB_OKAY) {
            return rc;
        }
        dio_g.db->e[size_t(entry)].ovfl = location;
    }
    if (!within || dio_g.db->e[size_t(entry)].ovfl != 0) {
        const bool to_log = dio_g.db->e[size_t(entry)].ovfl != 0;
        if (to_log) {
            dbe_crash_point("log.page");
        }
        if (int rc = dio_out(*dio_g.db, entry); rc != DB_OKAY) {
            return rc;
        }
        *to_file = !to_log;
        return DB_OKAY;
    }

    dbe_ovfl_state& s = ctx->ovfl;
    const int size = ctx->files[size_t(file)].page_size;
    const int64_t end = int64_t(s.alloc_end) + size;
    if (end > DBE_OV_MAX_END) {
        return log_full(ctx, 363);
    }
    const int32_t group = (page - 1) / DBE_OV_GROUP;
    // The index page first: once the image is written its location must be
    // recorded, and taking an index page may write out another.
    dio_entry* ix = nullptr;
    if (int rc = index_page(ctx, *f, group, true, 363, &ix); rc != DB_OKAY) {
        return rc;
    }
    const int32_t location = int32_t(s.alloc_end);
    dio_g.db->e[size_t(entry)].ovfl = location;
    dbe_crash_point("log.page");
    if (int rc = dio_out(*dio_g.db, entry); rc != DB_OKAY) {
        dio_g.db->e[size_t(entry)].ovfl = 0;
        return rc;
    }
    s.alloc_end = uint32_t(end);
    dbe_put_u32(ix->buf.get() + 4 * ((page - 1) % DBE_OV_GROUP), uint32_t(location));
    ix->modified = true;
    dio_g.ov_in_use = true;
    return DB_OKAY;
}

int o_pzwrite(int file) {
    db_task_ctx* ctx = dbe_task();
    const int ov = log_file(ctx);
    dbe_ovfl_file* f = state_of(ctx, file);
    if (ov < 0 || f == nullptr || size_t(file) >= ctx->pz.size()) {
        return db_err(DB_E_NO_WORK_FILE, 364, "no overflow entry for file %d", file);
    }
    if (!f->touched) {
        if (int rc = o_fileinit(file); rc != DB_OKAY) {
            return rc;
        }
    }
    uint8_t b[PZ_SIZE];
    dio_pzencode(ctx->pz[size_t(file)], b);
    if (int rc = log_write(ov, b, PZ_SIZE, pz_at(*f), 365); rc != DB_OKAY) {
        return rc;
    }
    f->pz_flag = 1;
    return ovfl_close_if_asked(ctx, ov);
}

int o_flush() {
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 366);
    }
    const int ov = log_file(ctx);
    if (ov < 0) {
        return db_err(DB_E_NO_WORK_FILE, 366, "no overflow log");
    }
    dbe_ovfl_state& s = ctx->ovfl;
    uint8_t number[4];
    dbe_put_u32(number, tjf_number());
    if (int rc = log_write(ov, number, 4, 2, 368); rc != DB_OKAY) {
        return rc;
    }
    std::vector<uint8_t> entries;
    try {
        entries.assign(s.files.size() * DBE_OV_FILE_ENTRY, 0);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 370);
    }
    for (size_t i = 0; i < s.files.size(); ++i) {
        const dbe_ovfl_file& f = s.files[i];
        uint8_t* p = entries.data() + i * DBE_OV_FILE_ENTRY;
        if (f.touched) {
            dbe_put_i32(p, f.pages);
            dbe_put_u32(p + 4, f.area);
            dbe_put_i32(p + 8, f.pz_flag);
        }
    }
    if (!entries.empty()) {
        if (int rc = log_write(ov, entries.data(), int(entries.size()), s.entries_at, 370); rc != DB_OKAY) {
            return rc;
        }
    }
    for (const dbe_ovfl_file& f : s.files) {
        if (!f.touched || f.bitmap.empty()) {
            continue;
        }
        std::vector<uint8_t> words(f.bitmap.size() * 4);
        for (size_t w = 0; w < f.bitmap.size(); ++w) {
            dbe_put_u32(words.data() + 4 * w, f.bitmap[w]);
        }
        if (int rc = log_write(ov, words.data(), int(words.size()), f.area, 373); rc != DB_OKAY) {
            return rc;
        }
    }
    if (dio_g.ix) {
        dio_table& t = *dio_g.ix;
        for (int i = 0; i < int(t.e.size()); ++i) {
            dio_entry& e = t.e[size_t(i)];
            if (e.task != ctx || e.file < 0 || !e.modified) {
                continue;
            }
            if (int rc = dio_out(t, i); rc != DB_OKAY) {
                return rc;
            }
            e.modified = false;
        }
    }
    dbe_crash_point("log.flush");
    return dio_sync(ov, false, 383);
}

int O_update() {
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 374);
    }
    const int ov = log_file(ctx);
    if (ov < 0) {
        return db_err(DB_E_NO_WORK_FILE, 374, "no overflow log");
    }
    dbe_io* io = dbe_io_current();
    uint8_t index[kIndexPage];
    for (size_t file = 0; file < ctx->ovfl.files.size(); ++file) {
        dbe_ovfl_file& f = ctx->ovfl.files[file];
        if (!f.touched) {
            continue;
        }
        dbe_file_entry& fe = ctx->files[file];
        const int size = fe.page_size;
        if (size <= 0 || size > dio_g.spare_size || !dio_g.spare) {
            return db_err(DB_E_INVALID_POINTER, 375, "no buffer for a page of %s", fe.name.c_str());
        }
        for (int32_t g = 0; g < groups_of(f.pages); ++g) {
            if (!has_group(f, g)) {
                continue;
            }
            dio_entry* ix = nullptr;
            if (int rc = index_page(ctx, f, g, false, 375, &ix); rc != DB_OKAY) {
                return rc;
            }
            // A copy: the page reads below may take the index page's entry.
            std::memcpy(index, ix->buf.get(), kIndexPage);
            for (int k = 0; k < DBE_OV_GROUP; ++k) {
                const uint32_t location = dbe_get_u32(index + 4 * k);
                if (location == 0) {
                    continue;
                }
                const int32_t page = DBE_OV_GROUP * g + k + 1;
                int cached = -1;
                const int probe = dio_findpg(int(file), page, dio_kind::probe, &cached);
                if (probe == DB_OKAY) {
                    // The cached image is the logged one or newer; the final
                    // flush writes it.
                    dio_mark_changed(cached);
                    continue;
                }
                if (probe != DB_NOT_FOUND) {
                    return probe;
                }
                if (int rc = dio_pread_at(ov, dio_g.spare.get(), size, location, 377); rc != DB_OKAY) {
                    return rc;
                }
                dbe_put_u32(dio_g.spare.get(), static_cast<uint32_t>(std::time(nullptr)));
                if (int rc = dio_open(int(file)); rc != DB_OKAY) {
                    return rc;
                }
                const int64_t offset = int64_t(page) * size;
                dbe_crash_point("update.page");
                const ssize_t n = io->pwrite(fe.fd, dio_g.spare.get(), size_t(size), offset);
                if (n != size) {
                    const int err = n < 0 ? errno : ENOSPC;
                    std::string path = fe.name;
                    return db_err(DB_E_NO_SPACE, 379, "O_update: write of %s @ %ld failed: %d\n", path.c_str(),
                                  long(offset), err);
                }
                dio_note_written(int(file), offset, size);
                fe.flags |= DBF_WRITTEN;
                if (int rc = ovfl_close_if_asked(ctx, int(file)); rc != DB_OKAY) {
                    return rc;
                }
            }
        }
    }
    // The log stays open for the next transaction while no other process
    // can use its name; it is synchronised as closing it would.
    return ctx->alone() ? dio_sync_written(ov) : dio_close(ov);
}

int o_begin() {
    db_task_ctx* ctx = dbe_task();
    dbe_ovfl_state& s = ctx->ovfl;
    const int ov = log_file(ctx);
    if (ov >= 0 && !s.header_written && !ctx->read_only()) {
        const size_t n = s.files.size();
        std::vector<uint8_t> table;
        try {
            table.assign(n * DBE_OV_FILE_RECORD, 0);
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 358);
        }
        for (size_t i = 0; i < n; ++i) {
            const dbe_file_entry& fe = ctx->files[i];
            std::string path;
            if (int rc = dbe_strip_wdir(ctx, fe.name, &path); rc != DB_OKAY) {
                return rc;
            }
            if (path.size() >= size_t(DBE_OV_PATH)) {
                return db_err(DB_E_NAME_TOO_LONG, 358, "%s", fe.name.c_str());
            }
            uint8_t* p = table.data() + i * DBE_OV_FILE_RECORD;
            dbe_put_i16(p, int16_t(fe.page_size));
            std::memcpy(p + 2, path.data(), path.size());
        }
        uint8_t head[DBE_OV_HEADER];
        dbe_put_u16(head, uint16_t(n));
        dbe_put_u32(head + 2, tjf_number());

        // The page cache's descriptor goes first: the log is made anew.
        dio_close(ov);
        dio_forget_log_image();
        const std::string& name = ctx->files[size_t(ov)].name;
        dbe_io* io = dbe_io_current();
        const bool forced = (ctx->options & DB_OPT_FORCE_SYNC) != 0;
        // A commit point lists the log by name, and this open cannot know
        // whether the name outlives a power cut: a directory sync that
        // failed before (in this process or an earlier one) may have let go
        // of it, and a sync again would not write it. Forced, the log gets
        // its name anew.
        if (forced && io->unlink(name.c_str()) != 0 && errno != ENOENT) {
            return db_err(DB_E_TAF_LOG, 354, "%s: %s", name.c_str(), std::strerror(errno));
        }
        // Made empty through a descriptor of its own that writes nothing; the
        // bytes go through the page cache's, which the commit forces: a
        // write-back error of a descriptor closed before the sync would
        // reach no sync.
        const int fd = io->open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            return db_err(DB_E_TAF_LOG, 354, "%s: %s", name.c_str(), std::strerror(errno));
        }
        io->close(fd);
        struct piece {
            const uint8_t* bytes;
            size_t size;
            int64_t at;
            int location;
        } pieces[] = {
            {head, 2, 0, 356},
            {head + 2, 4, 2, 357},
            {table.data(), table.size(), DBE_OV_HEADER, 358},
        };
        for (const piece& p : pieces) {
            if (p.size == 0) {
                continue;
            }
            if (int rc = log_write(ov, p.bytes, int(p.size), p.at, p.location); rc != DB_OKAY) {
                return rc;
            }
        }
        // The name must outlive a power cut as the contents forced before the
        // commit point do.
        if (forced) {
            if (int rc = dio_sync_directory_of(name.c_str(), DB_E_WRITE, 359); rc != DB_OKAY) {
                return rc;
            }
        }
        s.header_written = true;
        std::vector<uint8_t> made(head, head + DBE_OV_HEADER);
        made.insert(made.end(), table.begin(), table.end());
        dio_know_log_image(made.data(), made.size());
    }
    s.alloc_end = s.first_area;
    dio_g.ov_in_use = false;
    dio_g.ov_evicted = false;
    clear_files(s);
    // Log locations belong to one transaction.
    dio_forget_log_locations();
    // Index pages of the last transaction would name offsets that this one
    // hands out again; a changed one written out later would overwrite an
    // image of this transaction.
    dio_clear_ix();
    return DB_OKAY;
}

int o_reset(int db) {
    db_task_ctx* ctx = dbe_task();
    int first = DB_OKAY;
    if (const int ov = log_file(ctx); ov >= 0) {
        first = dio_close(ov);
    }
    dio_clear_ix();
    dio_forget_log_image();
    dbe_ovfl_state& s = ctx->ovfl;
    s.header_written = false;
    if (db < 0 || size_t(db) >= ctx->dbs.size()) {
        s.files.clear();
    } else {
        const dbe_db_entry& d = ctx->dbs[size_t(db)];
        const size_t from = std::min(size_t(d.file_base), s.files.size());
        const size_t to = std::min(from + size_t(std::max(d.files, 0)), s.files.size());
        s.files.erase(s.files.begin() + long(from), s.files.begin() + long(to));
    }
    const size_t n = s.files.size();
    s.entries_at = uint32_t(DBE_OV_HEADER + DBE_OV_FILE_RECORD * n);
    s.first_area = s.entries_at + uint32_t(DBE_OV_FILE_ENTRY * n);
    s.alloc_end = s.first_area;
    return first;
}

int o_close() {
    db_task_ctx* ctx = dbe_task();
    const int ov = log_file(ctx);
    return ov < 0 ? DB_OKAY : dio_close(ov);
}

int32_t o_pagecount(int file) {
    const dbe_ovfl_file* f = state_of(dbe_task(), file);
    return f != nullptr && f->touched ? f->pages : 0;
}
