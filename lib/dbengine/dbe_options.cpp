// The option word, the environment settings an open reads, and the country
// table that decides how strings compare.
#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/nt/ntutil.h"

namespace {

constexpr const char* kCountryFile = "recdb.ctb";
constexpr int kCtbLine = 19;               // characters read per line
constexpr int64_t kCtbMaxBytes = 1 << 20;  // more than any table needs

// The value of an environment variable; false when unset.
bool env(const char* name, std::string* out) {
    // Starts with 256 bytes and retries with the size reported as needed: a value needing 300
    // takes a second round. It loops rather than retrying once, so a value that grows in between
    // is still read whole.
    for (size_t size = 256;;) {
        std::string buf(size, '\0');
        size_t need = 0;
        if (nt_getenv(name, buf.data(), buf.size(), &need) == nullptr) {
            return false;
        }
        if (need <= size) {
            // Copies up to the terminating zero, which drops the unused rest of the buffer.
            out->assign(buf.c_str());
            return true;
        }
        size = need;
    }
}

void add_separator(std::string* dir) {
    if (!dir->empty() && dir->back() != '/') {
        *dir += '/';
    }
}

// Makes the table on first use and keeps an existing one with its entries. The entries start
// zeroed, which dbe_ctb_compare reads as "sorts as itself". False means out of memory.
bool options_make_table(db_task_ctx* ctx) {
    if (!ctx->ctb) {
        ctx->ctb.reset(new (std::nothrow) dbe_ctb_entry[256]());
    }
    return ctx->ctb != nullptr;
}

// Changes only the primary value of 'a' to 'z': folding gives 'a' (97) the value 65 of 'A', and
// unfolding gives it 97 again. The secondary values stay. The table must exist.
void fold_letters(db_task_ctx* ctx, bool fold) {
    for (int c = 'a'; c <= 'z'; ++c) {
        ctx->ctb[size_t(c)].sort1 = static_cast<uint8_t>(fold ? c - 'a' + 'A' : c);
    }
}

int case_folding_on(db_task_ctx* ctx) {
    if (!options_make_table(ctx)) {
        return db_err(DB_E_NO_MEMORY, 392);
    }
    fold_letters(ctx, true);
    return DB_OKAY;
}

// One line of the country table file: "ignorecase" or an entry in the form
// "%c,%c,%hd,%2s".
int country_line(db_task_ctx* ctx, const std::string& line) {
    if (line == "ignorecase") {
        ctx->options |= DB_OPT_IGNORECASE;
        return case_folding_on(ctx);
    }
    char ch = 0, out = 0;
    int at = -1;
    long sub = 0;
    const char* end = nullptr;
    // The secondary value as "%hd" reads it, refused beyond 16 bits.
    if (std::sscanf(line.c_str(), "%c,%c,%n", &ch, &out, &at) < 2 || at < 0 ||
        strutl_strtol_range(line.c_str() + at, 10, SHRT_MIN, SHRT_MAX, &sub, &end) != 0 || *end != ',') {
        return db_err(DB_E_COUNTRY_SORT, 391, "\"%s\"", line.c_str());
    }
    size_t s = size_t(end + 1 - line.c_str());
    while (s < line.size() && (line[s] == ' ' || line[s] == '\t')) {
        ++s;
    }
    size_t e = s;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') {
        ++e;
    }
    // "xy" gives sort1 'x' and sort2 'y'; a single character leaves sort2 at 0, meaning it sorts
    // as one. Three or more are refused, not cut to two. Text after a following blank is ignored.
    if (e == s || e - s > 2) {
        return db_err(DB_E_COUNTRY_SORT, 391, "\"%s\"", line.c_str());
    }
    if (!options_make_table(ctx)) {
        return db_err(DB_E_NO_MEMORY, 392);
    }
    // The cast keeps characters above 127 from becoming negative indexes. A second line for the
    // same character replaces the first.
    dbe_ctb_entry& entry = ctx->ctb[static_cast<unsigned char>(ch)];
    entry.out = static_cast<uint8_t>(out);
    entry.sort1 = static_cast<uint8_t>(line[s]);
    entry.sort2 = e - s == 2 ? static_cast<uint8_t>(line[s + 1]) : 0;
    // Kept as one byte, so -1 is stored as 255 and sorts above the small positive values.
    entry.sub = static_cast<uint8_t>(sub & 0xFF);
    return DB_OKAY;
}

}  // namespace

// Fills only settings that are still empty, so those set by a call or by an earlier open win over
// the environment. Each value is checked before it is stored. The order matters: the log name is
// built from the user identity.
int dbe_read_env(db_task_ctx* ctx) {
    std::string v;
    if (ctx->dbdpath.empty() && env("DBDPATH", &v)) {
        if (v.size() > 2045) {
            return db_err(DB_E_NAME_TOO_LONG, 472, "DBDPATH");
        }
        ctx->dbdpath = v;
    }
    if (ctx->dbfpath.empty() && env("DBFPATH", &v)) {
        if (v.size() > 2048) {
            return db_err(DB_E_NAME_TOO_LONG, 473, "DBFPATH");
        }
        ctx->dbfpath = v;
    }
    if (ctx->dbwdir.empty() && env("DBWDIR", &v) && !v.empty()) {
        if (v.size() >= size_t(DBE_PATH_LEN)) {
            return db_err(DB_E_NAME_TOO_LONG, 474, "DBWDIR");
        }
        add_separator(&v);
        ctx->dbwdir = v;
    }
    if (ctx->ctbpath.empty() && env("CTBPATH", &v) && !v.empty()) {
        add_separator(&v);
        if (v.size() >= size_t(DBE_PATH_LEN)) {
            return db_err(DB_E_NAME_TOO_LONG, 475, "CTBPATH");
        }
        ctx->ctbpath = v;
    }
    if (ctx->dbuserid.empty()) {
        if (env("DBUSERID", &v) && !v.empty()) {
            for (unsigned char c : v) {
                if (c >= 128) {
                    return db_err(DB_E_BAD_USER_ID, 478);
                }
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                if (!ok) {
                    return db_err(DB_E_BAD_USER_ID, 477);
                }
            }
            if (v.size() >= size_t(DBE_PATH_LEN)) {
                return db_err(DB_E_NAME_TOO_LONG, 477, "DBUSERID");
            }
            // Without a lock manager a fixed identity will do; with one it must be given, since
            // tasks are told apart by it.
            ctx->dbuserid = v;
        } else if (ctx->use_lockmgr) {
            return db_err(DB_E_USER_ID, 476);
        } else {
            ctx->dbuserid = "recdb";
        }
    }
    if (ctx->dblog.empty()) {
        // For user "ann", an unset DBLOG gives "ann.log", "logs/" gives "logs/ann.log", and any
        // other value is taken as the file name itself.
        if (!env("DBLOG", &v) || v.empty()) {
            v = ctx->dbuserid + ".log";
        } else if (v.back() == '/') {
            v += ctx->dbuserid + ".log";
        }
        if (v.size() >= size_t(DBE_PATH_LEN)) {
            return db_err(DB_E_NAME_TOO_LONG, 474, "DBLOG");
        }
        ctx->dblog = v;
    }
    if (ctx->taf_name.empty()) {
        // The activity and journal files need a directory: a DBTAF without
        // its separator gets one rather than gluing the names onto it.
        if (env("DBTAF", &v)) {
            add_separator(&v);
        } else {
            v.clear();
        }
        // The three names are equally long, so one length test covers them all.
        if (v.size() + std::strlen("recdb.taf") >= size_t(DBE_PATH_LEN)) {
            return db_err(DB_E_NAME_TOO_LONG, 475, "DBTAF");
        }
        ctx->dbtaf = v;
        ctx->taf_name = v + "recdb.taf";
        ctx->tjf_name = v + "recdb.tjf";
        ctx->tcf_name = v + "recdb.tcf";
    }
    if (ctx->lockmgr_name.empty()) {
        if (env("LOCKMGR", &v) && !v.empty()) {
            if (v.size() >= size_t(DBE_PATH_LEN)) {
                return db_err(DB_E_NAME_TOO_LONG, 479, "LOCKMGR");
            }
            ctx->lockmgr_name = v;
        } else {
            ctx->lockmgr_name = "lockmgr";
        }
    }
    return DB_OKAY;
}

int dbe_load_country_table(db_task_ctx* ctx) {
    const std::string path = ctx->ctbpath + kCountryFile;
    dbe_io* io = dbe_io_current();
    const int fd = io->open(path.c_str(), O_RDONLY, 0);
    int rc = DB_OKAY;
    // A missing or unreadable file is no error: no entries are added, and without a table strings
    // compare by their bytes.
    if (fd >= 0) {
        int64_t size = 0;
        std::string text;
        if (io->fsize(fd, &size) == 0 && size > 0) {
            text.resize(size_t(std::min(size, kCtbMaxBytes)));
            const ssize_t n = io->pread(fd, text.data(), text.size(), 0);
            text.resize(n > 0 ? size_t(n) : 0);
        }
        io->close(fd);
        // Lines as a reader of at most 19 characters sees them: a longer
        // line goes on in the next read.
        size_t at = 0;
        while (at < text.size() && rc == DB_OKAY) {
            std::string line;
            bool ended = false;
            while (at < text.size() && line.size() < size_t(kCtbLine)) {
                const char c = text[at++];
                if (c == '\n') {
                    ended = true;
                    break;
                }
                if (c != '\r') {
                    line += c;
                }
            }
            // The first empty line ends the table; what follows it is not read.
            if (line.empty() && (ended || at >= text.size())) {
                break;
            }
            rc = country_line(ctx, line);
        }
    }
    // Case folding chosen before the open (or by an earlier one) stays in
    // force over a fresh table.
    if (rc == DB_OKAY && (ctx->options & DB_OPT_IGNORECASE)) {
        // Running last, this also folds letters whose own entries came after an "ignorecase" line.
        rc = case_folding_on(ctx);
    }
    return rc;
}

// Compares at most n characters of each string: negative, 0 or positive, like strncmp. A character
// may sort as two, so i and j can drift apart. If '~' has sort1 'a' and sort2 'e', then "~"
// against "ae" matches 'a', then 'e' with b's second character, and ends equal if the sub values
// agree too.
int dbe_ctb_compare(const db_task_ctx* ctx, const char* a, const char* b, int n) {
    const dbe_ctb_entry* t = ctx->ctb.get();
    if (t == nullptr) {
        return std::strncmp(a, b, size_t(n > 0 ? n : 0));
    }
    // Reads 0 from position n on, so the extra step for a two-part character cannot run past the
    // limit.
    auto at = [n](const char* s, int i) { return i < n ? static_cast<unsigned char>(s[i]) : 0; };
    auto first = [t](unsigned c) { return t[c].sort1 != 0 ? t[c].sort1 : c; };
    int i = 0, j = 0;
    while (i < n && j < n && at(a, i) != 0 && at(b, j) != 0) {
        const unsigned ca = at(a, i), cb = at(b, j);
        const int fa = int(first(ca)), fb = int(first(cb));
        if (fa != fb) {
            return fa - fb;
        }
        const dbe_ctb_entry& ea = t[ca];
        const dbe_ctb_entry& eb = t[cb];
        int d = 0;
        if (ea.sort2 == 0 && eb.sort2 == 0) {
            // With equal primary values the sub value decides at once, before later characters are
            // looked at.
            d = int(ea.sub) - int(eb.sub);
        } else if (ea.sort2 == 0) {
            // The right character sorts as two: the next left one meets its
            // second half.
            const unsigned next = at(a, ++i);
            d = int(first(next)) - int(eb.sort2);
            if (d == 0) {
                d = int(t[next].sub) - int(eb.sub);
            }
        } else if (eb.sort2 == 0) {
            const unsigned next = at(b, ++j);
            d = int(ea.sort2) - int(first(next));
            if (d == 0) {
                d = int(ea.sub) - int(t[next].sub);
            }
        } else {
            d = int(ea.sort2) - int(eb.sort2);
        }
        if (d != 0) {
            return d;
        }
        ++i;
        ++j;
    }
    // Once either side has used up its n characters the rest does not count, even if the other
    // index is behind.
    if (i >= n || j >= n) {
        return 0;
    }
    if (at(a, i) != 0) {
        return 1;
    }
    if (at(b, j) != 0) {
        return -1;
    }
    return 0;
}

int d_on_opt(int mask, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    // The bit outlives d_close, which drops the table; the next open folds the fresh table because
    // of it.
    ctx->options |= mask;
    if (mask & DB_OPT_IGNORECASE) {
        if (int rc = case_folding_on(ctx); rc != DB_OKAY) {
            return rc;
        }
    }
    return DB_OKAY;
}

int d_off_opt(int mask, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    ctx->options &= ~mask;
    // With the bit cleared the next open will not fold again by itself; a table in use is unfolded
    // right away. Without a table there is nothing to undo.
    if ((mask & DB_OPT_IGNORECASE) && ctx->ctb) {
        fold_letters(ctx, false);
    }
    return DB_OKAY;
}

int d_countrydir(const char* dir, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state > 0) {
        return db_err(DB_E_NOT_OPEN, 352);
    }
    std::string d = dir != nullptr ? dir : "";
    if (d.size() > size_t(DBE_PATH_LEN)) {
        return db_err(DB_E_NAME_TOO_LONG, 353);
    }
    add_separator(&d);
    // An empty directory stays empty, without a separator, so the next open may still take
    // CTBPATH.
    ctx->ctbpath = d;
    return DB_OKAY;
}
