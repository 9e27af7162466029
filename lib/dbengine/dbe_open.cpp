// Names and directories, loading the dictionaries, open and close.
#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

constexpr const char* kDictSuffix = ".dbd";

// One element of the names list. "x/tims" gives dir "x/" and name "tims"; the slash stays with
// dir, so dir + name joins without a separator. A bare name leaves dir empty.
struct db_name {
    std::string name;
    std::string dir;
};

// What one open call adds, kept to undo it.
struct open_mark {
    // Sizes of the joined tables before the call. Each open appends at the end of these tables, so
    // cutting them back to the sizes removes exactly what it added.
    size_t dbs, files, records, fields, sets, members, sorts, keycomps;
    int keys;
    int largest_page;
    int curr_db, set_db;
    DB_ADDR curr_rec;
    // The join turns these flags on and never off, so the old values must be kept to take a
    // database out again.
    bool rec_stamps, set_stamps;
};

// Cuts the list at each ';' and each element at its last '/'. "x/tims;sales" gives {name "tims",
// dir "x/"} and {name "sales", dir ""}. On an error, out may already hold the elements before the
// bad one, so callers must drop it.
int split_names(const char* list, std::vector<db_name>* out) {
    const std::string all = list != nullptr ? list : "";
    size_t start = 0;
    for (;;) {
        const size_t semi = all.find(';', start);
        const std::string el = all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (el.size() > size_t(DBE_PATH_LEN)) {
            return db_err(DB_E_NAME_TOO_LONG, 95);
        }
        db_name n;
        const size_t slash = el.rfind('/');
        if (slash != std::string::npos) {
            n.dir = el.substr(0, slash + 1);
            n.name = el.substr(slash + 1);
            if (n.dir.size() > size_t(DBE_DB_DIR_LEN)) {
                return db_err(DB_E_NAME_TOO_LONG, 96);
            }
        } else {
            n.name = el;
        }
        if (n.name.size() > size_t(DBE_DB_NAME_LEN)) {
            return db_err(DB_E_NAME_TOO_LONG, 95, "\"%s\"", n.name.c_str());
        }
        // A null or empty list, a doubled or trailing ';' and an element ending in '/' all end up
        // here: "a;" yields "a" and then an empty second element.
        if (n.name.empty()) {
            return db_err(DB_E_INVALID_DB, 95, "empty database name");
        }
        out->push_back(n);
        if (semi == std::string::npos) {
            return DB_OKAY;
        }
        start = semi + 1;
    }
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Builds the path of the dictionary of the i-th database: element i of dbdpath, then the directory
// and name, then the suffix, with the working directory applied last. An absolute name skips
// dbdpath. out is written only on success, and location tells which pass reports the error.
int dict_path(const db_task_ctx* ctx, const db_name& n, int i, int location, std::string* out) {
    std::string p = n.dir + n.name;
    if (!absolute(p)) {
        const std::string el = dbe_list_element(ctx->dbdpath, i);
        if (!el.empty()) {
            if (el.size() >= 1021) {
                return db_err(DB_E_NAME_TOO_LONG, location, "DBDPATH element");
            }
            p = el + p;
            if (p.size() > 1020) {
                return db_err(DB_E_NAME_TOO_LONG, location);
            }
        }
    }
    p += kDictSuffix;
    if (dbe_apply_wdir(ctx, &p) != DB_OKAY) {
        // The header pass (516) reports a working directory overflow under 350; the table pass
        // keeps its own location.
        return db_err(DB_E_NAME_TOO_LONG, location == 516 ? 350 : location);
    }
    *out = p;
    return DB_OKAY;
}

// Turns a file name from the dictionary into a path, in place. An absolute name skips the database
// directory and dbfpath. "f.dat" with dir "/x/" becomes "/x/f.dat" and skips dbfpath as well, but
// with dir "x/" it becomes "x/f.dat" and still gets element i of dbfpath in front.
int file_path(const db_task_ctx* ctx, const db_name& n, int i, std::string* name) {
    std::string p = *name;
    bool abs = absolute(p);
    if (!abs && !n.dir.empty()) {
        p = n.dir + p;
        abs = absolute(n.dir);
    }
    if (!abs) {
        p = dbe_list_element(ctx->dbfpath, i) + p;
    }
    if (dbe_apply_wdir(ctx, &p) != DB_OKAY) {
        return db_err(DB_E_NAME_TOO_LONG, 518, "%s", name->c_str());
    }
    *name = p;
    return DB_OKAY;
}

// Reads exactly size bytes at offset of a dictionary file.
ssize_t read_dict(int fd, void* buf, size_t size, int64_t offset) {
    // A short read shows only in the returned count, so each caller compares it with the size it
    // asked for.
    return dbe_io_current()->pread(fd, buf, size, offset);
}

int open_dict(const std::string& path, int* fd) {
    *fd = dbe_io_current()->open(path.c_str(), O_RDONLY, 0);
    if (*fd < 0) {
        return db_err(DB_E_INVALID_DB, 456, "%s: %s", path.c_str(), std::strerror(errno));
    }
    return DB_OKAY;
}

// Pass 1: the header of each dictionary.
int read_headers(db_task_ctx* ctx, const std::vector<db_name>& names, std::vector<dbd_header>* headers) {
    // The headers go out in the order of names: open_databases later pairs headers[i] with
    // list[i]. Every path out of the loop closes the descriptor first.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string path;
        if (int rc = dict_path(ctx, names[i], int(i), 516, &path); rc != DB_OKAY) {
            return rc;
        }
        int fd;
        if (int rc = open_dict(path, &fd); rc != DB_OKAY) {
            return rc;
        }
        uint8_t head[DBD_HEADER_SIZE];
        ssize_t n = read_dict(fd, head, sizeof dbd_version, 0);
        if (n != ssize_t(sizeof dbd_version)) {
            dbe_io_current()->close(fd);
            return db_err(DB_E_READ, 461, "%s", path.c_str());
        }
        // The version is compared before the rest of the header is read, so a file of another
        // format is reported as incompatible and not as a short read.
        if (std::memcmp(head, dbd_version, sizeof dbd_version) != 0) {
            dbe_io_current()->close(fd);
            return db_err(DB_E_INCOMPATIBLE_DICT, 457, "%s", path.c_str());
        }
        n = read_dict(fd, head + sizeof dbd_version, DBD_HEADER_SIZE - sizeof dbd_version, sizeof dbd_version);
        dbe_io_current()->close(fd);
        if (n != ssize_t(DBD_HEADER_SIZE - sizeof dbd_version)) {
            return db_err(DB_E_READ, 461, "%s", path.c_str());
        }
        dbd_header h;
        dbd_parse_header(head, &h);
        // The counts decide how many bytes read_tables allocates and reads, so negative ones must
        // stop here.
        if (h.files < 0 || h.records < 0 || h.fields < 0 || h.sets < 0 || h.members < 0 || h.sorts < 0 ||
            h.keycomps < 0 || h.page_size < DBD_MIN_PAGE_SIZE) {
            return db_err(DB_E_INCOMPATIBLE_DICT, 460, "%s: bad counts", path.c_str());
        }
        headers->push_back(h);
    }
    return DB_OKAY;
}

// Pass 2: the tables of one dictionary, checked.
int read_tables(db_task_ctx* ctx, const db_name& n, int i, const dbd_header& h, dbe_dictionary* d) {
    std::string path;
    if (int rc = dict_path(ctx, n, i, 517, &path); rc != DB_OKAY) {
        return rc;
    }
    int fd;
    if (int rc = open_dict(path, &fd); rc != DB_OKAY) {
        return rc;
    }
    std::vector<uint8_t> tables;
    try {
        // The size comes from counts in the file and may be huge; a failed allocation becomes a
        // status, and the descriptor is closed on that path too.
        tables.resize(dbd_tables_size(h));
    } catch (const std::bad_alloc&) {
        dbe_io_current()->close(fd);
        return db_err(DB_E_NO_MEMORY, 455);
    }
    const ssize_t got = read_dict(fd, tables.data(), tables.size(), DBD_HEADER_SIZE);
    dbe_io_current()->close(fd);
    // No file or no record type: those tables read nothing.
    if (h.files == 0 || h.records == 0 || got != ssize_t(tables.size())) {
        return db_err(DB_E_READ, 461, "%s: tables shorter than their counts", path.c_str());
    }
    try {
        dbd_parse_tables(tables.data(), h, d);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 455);
    }
    std::string why;
    // From here on the indexes inside the tables are used directly, by the join and by the
    // currency loop of open_databases, so an inconsistent dictionary has to be refused before it
    // is joined.
    if (dbd_check(*d, &why) != DB_OKAY) {
        return db_err(DB_E_INCOMPATIBLE_DICT, 460, "%s: %s", path.c_str(), why.c_str());
    }
    return DB_OKAY;
}

// Appends one dictionary's tables to the joined tables, raising its indexes
// by the entries that came before.
void join(db_task_ctx* ctx, dbe_dictionary& d, dbe_db_entry* db) {
    // All bases are taken before anything is appended. If three files are already joined,
    // file_base is 3 and the new database's file 0 becomes joined file 3.
    db->file_base = ctx->file_count();
    db->files = int(d.files.size());
    db->rec_base = int(ctx->records.size());
    db->records = int(d.records.size());
    db->fld_base = int(ctx->fields.size());
    db->fields = int(d.fields.size());
    db->set_base = int(ctx->sets.size());
    db->sets = int(d.sets.size());
    db->mem_base = int(ctx->members.size());
    db->members = int(d.members.size());
    db->sort_base = int(ctx->sorts.size());
    db->sorts = int(d.sorts.size());
    db->kc_base = int(ctx->keycomps.size());
    db->keycomps = int(d.keycomps.size());
    db->key_base = ctx->keys;
    db->keys = 0;
    db->page_size = d.page_size;
    for (size_t r = 0; r < d.records.size(); ++r) {
        // A field count of -1 marks the system record type. Its address is slot 1 of its file,
        // with the file number as the dictionary gives it, not raised by file_base. Without such a
        // type sysdba is not set here.
        if (d.records[r].fields == -1) {
            db->sysdba = db_addr_make(unsigned(d.records[r].file), 1);
        }
        ctx->rec_stamps = ctx->rec_stamps || (d.records[r].flags & DBR_TIMESTAMPED);
    }
    for (dbe_file_entry& f : d.files) {
        ctx->files.push_back(f);
    }
    for (dbe_record_entry r : d.records) {
        r.file += db->file_base;
        r.first_fld += db->fld_base;
        ctx->records.push_back(r);
    }
    for (dbe_field_entry f : d.fields) {
        // Only key fields carry a key file and a key number. With key_base 5, the dictionary's key
        // number 2 becomes 7. ctx->keys must not move inside this loop, as key_base stands for the
        // keys of the databases before this one.
        if (f.key != 'n') {
            ++db->keys;
            f.keyfile += db->file_base;
            f.keyno += db->key_base;
        }
        // For type 'k', ptr is an index into the key components and moves with them; for other
        // types it is left as read.
        if (f.type == 'k') {
            f.ptr += db->kc_base;
        }
        f.rec += db->rec_base;
        ctx->fields.push_back(f);
    }
    for (dbe_set_entry s : d.sets) {
        ctx->set_stamps = ctx->set_stamps || (s.flags & DBS_TIMESTAMPED);
        s.own_rt += db->rec_base;
        s.members += db->mem_base;
        ctx->sets.push_back(s);
    }
    for (dbe_member_entry m : d.members) {
        m.rt += db->rec_base;
        m.sort_fld += db->sort_base;
        ctx->members.push_back(m);
    }
    for (dbe_sort_entry s : d.sorts) {
        s.fld += db->fld_base;
        s.set += db->set_base;
        ctx->sorts.push_back(s);
    }
    for (dbe_keycomp_entry k : d.keycomps) {
        k.key_fld += db->fld_base;
        k.fld += db->fld_base;
        ctx->keycomps.push_back(k);
    }
    // Added once the fields are done, so the next database starts its key numbers after this
    // one's.
    ctx->keys += db->keys;
    ctx->largest_page = std::max(ctx->largest_page, d.page_size);
}

// Takes the log out of the file table. It is popped only while it is the last entry, since
// removing one from the middle would shift the joined indexes of the files behind it. ov_file
// becomes -1 in either case, so a second call does nothing.
void remove_log_entry(db_task_ctx* ctx) {
    if (ctx->ov_file >= 0 && ctx->ov_file == ctx->file_count() - 1) {
        dio_close(ctx->ov_file);
        ctx->files.pop_back();
    }
    ctx->ov_file = -1;
}

// Appends the log as one more entry of the file table. It belongs to no database, because no
// db.files count covers it. The per file vectors grow along with it, so that the log's index is
// valid in them too.
int enter_log_entry(db_task_ctx* ctx) {
    std::string path = ctx->dblog;
    if (dbe_apply_wdir(ctx, &path) != DB_OKAY) {
        return db_err(DB_E_NAME_TOO_LONG, 350, "%s", ctx->dblog.c_str());
    }
    dbe_file_entry log;
    log.name = path;
    log.type = 'o';
    log.status = 'c';
    // One slot as large as the page, so slot and page numbers of the log run together.
    log.slots = 1;
    log.slot_size = DBE_OVERFLOW_PAGE;
    log.page_size = DBE_OVERFLOW_PAGE;
    try {
        ctx->files.push_back(log);
        ctx->pz.resize(ctx->files.size());
        ctx->file_changes.resize(ctx->files.size(), 0);
        ctx->app_locks.resize(ctx->files.size(), 0);
        ctx->excl_locks.resize(ctx->files.size(), 0);
        ctx->kept_locks.resize(ctx->files.size(), 0);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 455);
    }
    ctx->log_path = path;
    // Set last: until the entry and its vectors are in place, ov_file does not point at it.
    ctx->ov_file = ctx->file_count() - 1;
    return DB_OKAY;
}

// The values are matched to the fields of open_mark by position, so a change to the order of
// either needs the same change in the other.
open_mark mark_of(const db_task_ctx* ctx) {
    return {ctx->dbs.size(),     ctx->files.size(), ctx->records.size(),  ctx->fields.size(), ctx->sets.size(),
            ctx->members.size(), ctx->sorts.size(), ctx->keycomps.size(), ctx->keys,          ctx->largest_page,
            ctx->curr_db,        ctx->set_db,       ctx->curr_rec,        ctx->rec_stamps,    ctx->set_stamps};
}

// Takes back what a failed open call added.
void undo_open(db_task_ctx* ctx, const open_mark& m, bool add) {
    // Files must be dropped from the cache and closed while their entries still exist, hence
    // before the tables are cut. The log is closed as well but skips dio_clear_file.
    for (int f = int(m.files); f < ctx->file_count(); ++f) {
        if (ctx->files[size_t(f)].type != 'o') {
            dio_clear_file(f);
        }
        dio_close(f);
    }
    remove_log_entry(ctx);
    ctx->dbs.resize(m.dbs);
    ctx->files.resize(m.files);
    ctx->records.resize(m.records);
    ctx->fields.resize(m.fields);
    ctx->sets.resize(m.sets);
    ctx->members.resize(m.members);
    ctx->sorts.resize(m.sorts);
    ctx->keycomps.resize(m.keycomps);
    ctx->keys = m.keys;
    ctx->largest_page = m.largest_page;
    ctx->rec_stamps = m.rec_stamps;
    ctx->set_stamps = m.set_stamps;
    ctx->curr_own.resize(m.sets);
    ctx->curr_mem.resize(m.sets);
    ctx->co_time.resize(m.sets);
    ctx->cm_time.resize(m.sets);
    ctx->cs_time.resize(m.sets);
    ctx->curr_db = m.curr_db;
    ctx->set_db = m.set_db;
    ctx->curr_rec = m.curr_rec;
    // After a failed d_openadd the earlier databases stay open, so only the log entry is put back
    // behind their files. pz and file_changes are cut first, which gives the log fresh slots when
    // enter_log_entry grows them again.
    if (add) {
        ctx->pz.resize(m.files);
        ctx->file_changes.resize(m.files);
        enter_log_entry(ctx);
        return;
    }
    // After a failed d_open nothing else is open: the activity file is closed, the task counts as
    // closed and the buffers and country table go.
    dbe_layers_current()->taf_close();
    ctx->open_state = 0;
    dio_free();
    ctx->pz.clear();
    ctx->file_changes.clear();
    ctx->app_locks.clear();
    ctx->excl_locks.clear();
    ctx->kept_locks.clear();
    ctx->ctb.reset();
}

// Steps shared by d_open and d_openadd, from splitting the names on.
int open_databases(db_task_ctx* ctx, const char* names, bool add) {
    std::vector<db_name> list;
    try {
        if (int rc = split_names(names, &list); rc != DB_OKAY) {
            return rc;
        }
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 455);
    }
    std::vector<dbd_header> headers;
    // Both steps so far work on local lists, so an error up to here leaves the joined tables and
    // the log entry as they were and needs no undo.
    if (int rc = read_headers(ctx, list, &headers); rc != DB_OKAY) {
        return rc;
    }
    // The log stays the last file: it leaves the table while files are added.
    if (add) {
        remove_log_entry(ctx);
    }
    // Taken after the log entry is gone, so mark.files counts database files only and the undo can
    // append the log again at that index.
    const open_mark mark = mark_of(ctx);
    bool lm_opened = false;
    auto fail = [&](int rc) {
        // The lock manager must not keep the files of an open that failed.
        if (lm_opened && !add) {
            dbe_layers_current()->lm_close();
        }
        undo_open(ctx, mark, add);
        // The status is assigned after the undo, so whatever the undo steps leave in db_status
        // gives way to the error that caused it.
        return db_status = rc;
    };
    const size_t first = ctx->dbs.size();
    try {
        for (size_t i = 0; i < list.size(); ++i) {
            dbe_dictionary d;
            if (int rc = read_tables(ctx, list[i], int(i), headers[i], &d); rc != DB_OKAY) {
                return fail(rc);
            }
            for (dbe_file_entry& f : d.files) {
                // Names are made into paths before the join, while list[i] and the dictionary's
                // own entries are still side by side.
                if (int rc = file_path(ctx, list[i], int(i), &f.name); rc != DB_OKAY) {
                    return fail(rc);
                }
            }
            dbe_db_entry db;
            db.name = list[i].name;
            db.dir = list[i].dir;
            join(ctx, d, &db);
            ctx->dbs.push_back(db);
        }
        // Recorded renames of the databases being opened.
        for (const dbe_rename& r : ctx->renames) {
            for (size_t i = first; i < ctx->dbs.size(); ++i) {
                const dbe_db_entry& db = ctx->dbs[i];
                if (r.db != db.name) {
                    continue;
                }
                // The file number in a rename counts within its database and can be checked only
                // now that the number of files is known.
                if (r.file < 0 || r.file >= db.files) {
                    return fail(db_err(DB_E_BAD_FILE_NUMBER, 317));
                }
                std::string p = r.name;
                if (dbe_apply_wdir(ctx, &p) != DB_OKAY) {
                    return fail(db_err(DB_E_NAME_TOO_LONG, 518, "%s", r.name.c_str()));
                }
                // The rename replaces the whole path: the database directory and dbfpath play no
                // part, only the working directory. With file_base 4, file 1 of the database is
                // joined file 5.
                ctx->files[size_t(db.file_base + r.file)].name = p;
            }
        }
        const size_t nfiles = ctx->files.size();
        // Growing keeps the counts of files and the currency of sets that were open before; just
        // the new slots start at 0.
        ctx->app_locks.resize(nfiles, 0);
        ctx->excl_locks.resize(nfiles, 0);
        ctx->kept_locks.resize(nfiles, 0);
        ctx->curr_own.resize(ctx->sets.size(), 0);
        ctx->curr_mem.resize(ctx->sets.size(), 0);
        ctx->co_time.resize(ctx->sets.size(), 0);
        ctx->cm_time.resize(ctx->sets.size(), 0);
        ctx->cs_time.resize(ctx->sets.size(), 0);
    } catch (const std::bad_alloc&) {
        return fail(db_err(DB_E_NO_MEMORY, 455));
    }

    // Currency: the system record is each database's current record and the
    // current owner of the sets it owns.
    for (size_t i = first; i < ctx->dbs.size(); ++i) {
        dbe_db_entry& db = ctx->dbs[i];
        db.curr_rec = db.sysdba;
        db.scan_rt = -1;
        db.scan_addr = 0;
        for (int s = db.set_base; s < db.set_base + db.sets; ++s) {
            // own_rt is already a joined index here, so it can address ctx->records directly. A
            // database without a system record has sysdba 0 and its sets start without an owner.
            if (db.sysdba != 0 && ctx->records[size_t(ctx->sets[size_t(s)].own_rt)].fields == -1) {
                ctx->curr_own[size_t(s)] = db.sysdba;
            }
        }
    }
    // ctx->curr_rec holds the current record of the selected database. It is saved in that
    // database's entry before the first new one is selected, or d_openadd would lose it.
    if (add && ctx->set_db >= 0) {
        ctx->dbs[size_t(ctx->set_db)].curr_rec = ctx->curr_rec;
    }
    ctx->set_db = ctx->curr_db = int(first);
    ctx->curr_rec = ctx->dbs[first].curr_rec;

    const int was_state = ctx->open_state;
    // Shared mode is state 1, the others 2. It is set before dio_init and the layer calls, so they
    // run with the task already marked as open.
    ctx->open_state = ctx->mode == 's' ? 1 : 2;
    if (int rc = dio_init(); rc != DB_OKAY) {
        ctx->open_state = was_state;
        return fail(rc);
    }
    dbe_layers* layers = dbe_layers_current();
    // d_openadd goes on with the activity file that the first open left open.
    if (!add) {
        if (int rc = layers->taf_open(); rc != DB_OKAY) {
            return fail(rc);
        }
    }
    // With a lock manager the journal roll-forward is part of its open step, done for the first
    // opener. The other modes recover here, except mode 'c', which skips recovery.
    if (ctx->use_lockmgr) {
        if (int rc = layers->lm_open(int(first)); rc != DB_OKAY) {
            return fail(rc);
        }
        lm_opened = true;
    } else if (ctx->mode != 'c') {
        if (int rc = layers->taf_recover(); rc != DB_OKAY) {
            return fail(rc);
        }
    }
    // Only now, with every database file in the table, can the log take its place as the last one;
    // o_setfile follows once the entry exists.
    if (int rc = enter_log_entry(ctx); rc != DB_OKAY) {
        return fail(rc);
    }
    if (int rc = layers->o_setfile(); rc != DB_OKAY) {
        return fail(rc);
    }
    if (int rc = dbe_cmp_plans(); rc != DB_OKAY) {
        return fail(rc);
    }
    if (int rc = layers->keys_open(); rc != DB_OKAY) {
        return fail(rc);
    }
    return db_status = DB_OKAY;
}

// Whether another task of the process has a database open under the user
// identity.
bool user_in_use(const db_task_ctx* ctx) {
    // A task does not clash with itself, nor with a closed one. Without a lock manager the
    // identity falls back to "recdb", so two tasks that set none cannot both be open in those
    // modes.
    auto clash = [ctx](const db_task_ctx* other) {
        return other != ctx && other->open_state > 0 && other->dbuserid == ctx->dbuserid;
    };
    for (const db_task_ctx* other : dbe_tasks()) {
        if (clash(other)) {
            return true;
        }
    }
    return clash(dbe_default_task());
}

}  // namespace

int d_dbwdir(const char* dir, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state > 0) {
        return db_err(DB_E_NOT_OPEN, 165);
    }
    std::string d = dir != nullptr ? dir : "";
    if (d.size() >= size_t(DBE_PATH_LEN)) {
        return db_err(DB_E_NAME_TOO_LONG, 166);
    }
    if (!d.empty() && d.back() != '/') {
        d += '/';
    }
    // An empty directory leaves dbwdir empty, and the next open then looks at DBWDIR in the
    // environment.
    ctx->dbwdir = d;
    return DB_OKAY;
}

int d_dictdir(const char* list, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state > 0) {
        return db_err(DB_E_NOT_OPEN, 163);
    }
    const std::string l = list != nullptr ? list : "";
    if (l.size() > 1020) {
        return db_err(DB_E_NAME_TOO_LONG, 164);
    }
    // A list set here wins over DBDPATH, which dbe_read_env reads only while dbdpath is empty.
    ctx->dbdpath = l;
    return DB_OKAY;
}

// Records a new path for a file of a database to be opened later; open_databases applies it. Other
// databases may be open, but not this one, whose path is already in the file table. dbname is
// compared without a directory, as split_names stores it.
int d_renamefile(const char* dbname, int file, const char* new_name, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    if (dbname == nullptr || new_name == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 314);
    }
    db_task_ctx* ctx = dbe_task();
    for (const dbe_db_entry& db : ctx->dbs) {
        if (db.name == dbname) {
            return db_status = DB_E_NOT_OPEN;
        }
    }
    for (dbe_rename& r : ctx->renames) {
        // There is at most one rename per database and file: a repeated call replaces the path.
        if (r.db == dbname && r.file == file) {
            r.name = new_name;
            return DB_OKAY;
        }
    }
    try {
        ctx->renames.push_back({dbname, file, new_name});
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 315);
    }
    return DB_OKAY;
}

int d_renameclear(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    // Affects later opens only; paths already placed in the file table stay.
    dbe_task()->renames.clear();
    return DB_OKAY;
}

int d_open(const char* names, const char* mode, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    // Opening again closes first, and an error from that close ends the call before the mode or
    // any setting changes.
    if (ctx->open_state > 0) {
        if (int rc = d_close(nullptr); rc != DB_OKAY) {
            return rc;
        }
    }
    // Only the first character counts; a null or empty mode means exclusive.
    const char m = mode != nullptr && *mode != '\0' ? *mode : 'x';
    switch (m) {
    case 'o':
    case 'c':
    case 'n':
    case 't': ctx->use_lockmgr = false; break;
    case 's':
    case 'x': ctx->use_lockmgr = true; break;
    default: return db_err(DB_E_INVALID_LOCK, 93, "open mode \"%c\"", m);
    }
    ctx->mode = m;
    // Opened again: the recovery and the first forced transaction write
    // anew what a failed sync may have let go of.
    ctx->writes_lost = false;
    // Must follow the mode, since use_lockmgr decides whether a missing user identity is an error,
    // and must precede user_in_use and the country table, which need the identity and ctbpath it
    // fills in.
    if (int rc = dbe_read_env(ctx); rc != DB_OKAY) {
        return rc;
    }
    if (user_in_use(ctx)) {
        return db_err(DB_E_USER_ID_IN_USE, 94, "%s", ctx->dbuserid.c_str());
    }
    ctx->tjf_limit = 0x10000000;
    if (int rc = dbe_load_country_table(ctx); rc != DB_OKAY) {
        // A line refused halfway leaves a partly filled table, which is dropped so that no
        // comparison uses it.
        ctx->ctb.reset();
        return rc;
    }
    return open_databases(ctx, names, false);
}

int d_openadd(const char* names, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return db_err(DB_E_NOT_OPEN, 91);
    }
    // Adding files rebuilds the end of the file table, log included, so it is refused while a
    // transaction is active.
    if (ctx->in_transaction()) {
        return db_err(DB_E_TRANS_ACTIVE, 92);
    }
    return open_databases(ctx, names, true);
}

int d_close(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return DB_OKAY;
    }
    dbe_layers* layers = dbe_layers_current();
    // An active transaction is rolled back, not committed; otherwise changed pages are written.
    // The first error is kept and returned, but each later step still runs, so the task ends up
    // closed even when one fails.
    int first = ctx->in_transaction() ? layers->trabort() : dio_flush();
    auto keep = [&first](int rc) {
        if (first == DB_OKAY) {
            first = rc;
        }
    };
    dio_clear_task();
    dio_clear_ix();
    for (int f = 0; f < ctx->file_count(); ++f) {
        // Goes through the file table, log included, and so has to come before the tables are
        // cleared.
        keep(dio_close(f));
    }
    ctx->ctb.reset();
    keep(layers->taf_close());
    keep(layers->tjf_close());
    keep(layers->o_reset(-1));
    // What the files were given since a sync failed may not be on disk,
    // though every sync of the close returned 0.
    keep(dio_refuse_if_lost());
    layers->keys_close();
    // After the flush and the closing of the files, so their contents are out before other tasks
    // are let in, and before the lock counts are cleared below.
    if (ctx->use_lockmgr) {
        keep(layers->lm_close());
    }
    dio_free();
    // Paths, the user identity, the options and recorded renames are not cleared. As dbe_read_env
    // fills only empty settings, a value one open took from the environment also serves the next,
    // even if the environment has changed.
    ctx->dbs.clear();
    ctx->files.clear();
    ctx->records.clear();
    ctx->fields.clear();
    ctx->sets.clear();
    ctx->members.clear();
    ctx->sorts.clear();
    ctx->keycomps.clear();
    ctx->cmp_plans.clear();
    ctx->keys = 0;
    ctx->largest_page = 0;
    ctx->rec_stamps = ctx->set_stamps = false;
    ctx->ov_file = -1;
    ctx->curr_own.clear();
    ctx->curr_mem.clear();
    ctx->co_time.clear();
    ctx->cm_time.clear();
    ctx->cs_time.clear();
    ctx->cr_time = 0;
    ctx->lockbit_status = 0;
    ctx->app_locks.clear();
    ctx->excl_locks.clear();
    ctx->kept_locks.clear();
    ctx->ofiles.assign(DBE_OPEN_FILE_SLOTS, dbe_ofile{});
    ctx->ofile_hand = 0;
    ctx->open_files = 0;
    ctx->curr_db = ctx->set_db = -1;
    ctx->trans_id[0] = '\0';
    ctx->open_state = 0;
    ctx->curr_rec = 0;
    ctx->use_lockmgr = true;
    ctx->lock_retry_pause = 1;
    return db_status = first;
}
