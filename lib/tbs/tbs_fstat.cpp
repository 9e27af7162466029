// File-status records: conversions, access check, printed forms, text modes.
#include "lib/tbs/tbs_fstat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/tbs/tbs_int.h"

namespace {

// The later of two times, seconds first; equal times give b.
const tbs_timeval_t& later_time(const tbs_timeval_t& a, const tbs_timeval_t& b) {
    // The microseconds decide only when the seconds are equal: (10, 900000) against (11, 0) gives
    // the second.
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec ? a : b;
    return a.tv_usec > b.tv_usec ? a : b;
}

// True when a 64-bit size does not fit the classic form's 31 bits: a nonzero
// high word (negative sizes too) or a low word of 2^31 or more.
bool size_overflows_classic(int64_t size) { return (static_cast<uint64_t>(size) >> 31) != 0; }

// The runtime's 24-character local date text of a time, with its newline
// unless strip is set.
struct time_text {
    // ctime_r writes 26 bytes with the newline and terminator, and the numeric fallback below
    // needs at most 13, so both fit.
    char text[32];
    time_text(int32_t seconds, bool strip) {
        const time_t t = seconds;
        // ctime_r returns null when the time cannot be expressed as a date. The raw seconds then
        // stand in, with a newline so that both texts end alike and the strip step works on
        // either.
        if (ctime_r(&t, text) == nullptr) std::snprintf(text, sizeof text, "%d\n", static_cast<int>(seconds));
        if (strip) {
            const size_t n = std::strlen(text);
            if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
        }
    }
};

// snprintf returns the length the whole text needs without its terminator, so n equal to size is
// already a cut: with size 10, 9 characters fit and 10 lose the last one. A negative n, a
// formatting error, is reported the same way.
int cut(int n, size_t size) { return n < 0 || static_cast<size_t>(n) >= size ? 1 : 0; }

// Variadic arguments are not converted to match the format, so each 32-bit field has to be widened
// to the unsigned long that %lu and %lo read.
unsigned long ul(uint32_t v) { return v; }

}  // namespace

int tbs_get_fstat_db(const char* path, int follow, tbs_fstat_db_s* out, int* err) {
    fileutl_stat_t st;
    if (fileutl_stat(path, follow, &st) != 0) {
        *err = errno;
        // On this path out has not been written; it is cleared and filled only after the status
        // call succeeds.
        return 1;
    }
    *out = {};
    // Only regular files, directories and pipes are told apart here; any other kind of object is
    // recorded as TBS_FTYPE_NULL.
    out->type = S_ISREG(st.st_mode)    ? TBS_FTYPE_REG
                : S_ISDIR(st.st_mode)  ? TBS_FTYPE_DIR
                : S_ISFIFO(st.st_mode) ? TBS_FTYPE_FIFO
                                       : TBS_FTYPE_NULL;
    // The mask removes the file-type bits, already expressed by type, and the sticky bit: 0100644
    // becomes 0644, and 041777 becomes 0777.
    out->mode = tbs_mode_t_to_fmode_t(st.st_mode);
    out->nlink = static_cast<uint32_t>(st.st_nlink);
    out->spare = 0;
    out->usid = CREDUTL_SID_NOBODY;
    out->gsid = CREDUTL_SID_NOBODY;
    out->size = static_cast<int64_t>(st.st_size);
    out->ino = 0;
    out->atime = {static_cast<int32_t>(st.st_atime), 0};
    out->mtime = {static_cast<int32_t>(st.st_mtime), 0};
    out->ctime = {static_cast<int32_t>(st.st_ctime), 0};
    // Both candidates have zero microseconds, so comparing whole seconds is enough to find the
    // later one.
    out->xtime = st.st_ctime < st.st_mtime ? out->mtime : out->ctime;
    return 0;
}

// The classic fields blsz, rdev, blks and fsid have no place in the database form and are dropped;
// xtime, which the classic form lacks, is derived from the other times.
int tbs_fstat_cvt_to_db(const tbs_fstat_t* in, int map, tbs_fstat_db_s* out) {
    out->type = in->type;
    out->mode = in->mode;
    out->nlink = in->nlink;
    out->spare = 0;
    if (map) {
        credutl_uid_to_sid(&out->usid, static_cast<credutl_uid_t>(in->uid));
        credutl_gid_to_sid(&out->gsid, static_cast<credutl_gid_t>(in->gid));
    } else {
        out->usid = CREDUTL_SID_NOBODY;
        out->gsid = CREDUTL_SID_NOBODY;
    }
    // Widening an unsigned 32-bit size never gives a negative value. Sizes from 2147483648 up are
    // accepted here, yet tbs_fstat_cvt_from_db refuses to turn them back.
    out->size = in->size;
    out->ino = in->ino;
    out->xtime = later_time(in->mtime, in->ctime);
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
    return 0;
}

tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_s* in, int map, tbs_fstat_t* out) {
    // Must stay ahead of the first assignment, so that a refused record leaves out unchanged.
    // 0x7FFFFFFF shifted right by 31 is 0 and passes; 0x80000000 gives 1 and is refused, as is -1,
    // whose high bits are all set.
    if (size_overflows_classic(in->size)) return TBS_ST_EFBIG;
    out->type = in->type;
    out->mode = in->mode;
    out->nlink = in->nlink;
    if (map) {
        out->uid = static_cast<uint32_t>(credutl_sid_to_uid(&in->usid));
        out->gid = static_cast<uint32_t>(credutl_sid_to_gid(&in->gsid));
    } else {
        // This is -2 as an unsigned 32-bit value.
        out->uid = 0xFFFFFFFEu;
        out->gid = 0xFFFFFFFEu;
    }
    // The check above limits the size to 0x7FFFFFFF, so the narrowing loses nothing.
    out->size = static_cast<uint32_t>(in->size);
    // The database form holds no block size, device, block count or file system id, so these four
    // get fixed values; a round trip through it does not restore the originals.
    out->blsz = 1024;
    out->rdev = 0;
    out->blks = 0;
    out->fsid = 0;
    out->ino = in->ino;
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
    return TBS_ST_OK;
}

// The copy goes field by field because rolemap_dbid sits between mode and nlink, which shifts
// everything after it. A field added to both forms has to be added here and in
// tbs_fstat_cvt_from_full.
int tbs_fstat_cvt_to_full(const tbs_fstat_db_s* in, tbs_fstat_full_t* out) {
    out->type = in->type;
    out->mode = in->mode;
    out->rolemap_dbid = 0;
    out->nlink = in->nlink;
    out->spare = in->spare;
    out->usid = in->usid;
    out->gsid = in->gsid;
    out->size = in->size;
    out->ino = in->ino;
    // Carried over as stored, not recomputed from mtime and ctime as tbs_fstat_cvt_to_db does.
    out->xtime = in->xtime;
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
    return 0;
}

int tbs_fstat_cvt_from_full(const tbs_fstat_full_t* in, tbs_fstat_db_s* out) {
    out->type = in->type;
    out->mode = in->mode;
    out->nlink = in->nlink;
    out->spare = in->spare;
    out->usid = in->usid;
    out->gsid = in->gsid;
    out->size = in->size;
    out->ino = in->ino;
    out->xtime = in->xtime;
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
    return 0;
}

tbs_fmode_t tbs_mode_t_to_fmode_t(mode_t mode) { return static_cast<tbs_fmode_t>(mode) & TBS_FMODE_MASK; }

mode_t tbs_fmode_t_to_mode_t(tbs_fmode_t fmode) {
    // All ones has to be tested before masking, which would turn it into the ordinary-looking mode
    // 06777.
    if (fmode == 0xFFFFFFFFu) return static_cast<mode_t>(fmode);
    return static_cast<mode_t>(fmode & TBS_FMODE_MASK);
}

tbs_fmode_t tbs_umask_fmode(tbs_fmode_t fmode) {
    mode_t mask = 0;
    if (sysutl_get_umask(&mask) != 0) pfm_assert_fail("sysutl_get_umask(&mask) == KS_ST_OK", __FILE__, __LINE__);
    // With a mask of 022, 0666 becomes 0644. The mask is reduced to the known permission bits
    // before it is inverted, so bits of fmode outside them stay as they were.
    return fmode & ~tbs_mode_t_to_fmode_t(mask);
}

char* tbs_ftype_to_str(tbs_ftype_t type, char* buf) {
    int index;
    switch (type) {
    case TBS_FTYPE_NULL: index = TBS_MSG_FTYPE_NULL; break;
    case TBS_FTYPE_REG: index = TBS_MSG_FTYPE_FILE; break;
    case TBS_FTYPE_DIR: index = TBS_MSG_FTYPE_DIRECTORY; break;
    case TBS_FTYPE_BLK: index = TBS_MSG_FTYPE_BLOCK_DEVICE; break;
    case TBS_FTYPE_CHR: index = TBS_MSG_FTYPE_CHAR_DEVICE; break;
    case TBS_FTYPE_LNK: index = TBS_MSG_FTYPE_SYMLINK; break;
    case TBS_FTYPE_FIFO: index = TBS_MSG_FTYPE_PIPE; break;
    default: index = TBS_MSG_FTYPE_OTHER; break;
    }
    // When the message cannot be formatted, the number itself is printed, such as "type 9"; even
    // the largest value takes only 15 characters.
    if (tbs_format_msg(buf, TBS_FTYPE_STR_SIZE, _tbs_tbs_msg_table_adr(), index, static_cast<unsigned>(type)) < 0)
        std::snprintf(buf, TBS_FTYPE_STR_SIZE, "type %u", static_cast<unsigned>(type));
    return buf;
}

int tbs_format_fstat(const tbs_fstat_t* fs, size_t size, char* buf) {
    // Each time has its own buffer, since all three texts are used in one call. The first two keep
    // their newline, which serves as the line break in the format; the last is stripped so the
    // result does not end in one.
    const time_text a(fs->atime.tv_sec, false), m(fs->mtime.tv_sec, false), c(fs->ctime.tv_sec, true);
    const int n =
        std::snprintf(buf, size,
                      "ino: %lu; type: %lu; mode: 0%lo; uid: %lu; gid: %lu\n"
                      "nlink: %lu; size: %lu; blsz: %lu; blks: %lu fsid: %lu; rdev %lu\n"
                      "atime: %smtime: %sctime: %s",
                      ul(fs->ino), ul(fs->type), ul(fs->mode), ul(fs->uid), ul(fs->gid), ul(fs->nlink), ul(fs->size),
                      ul(fs->blsz), ul(fs->blks), ul(fs->fsid), ul(fs->rdev), a.text, m.text, c.text);
    return cut(n, size);
}

int tbs_format_fstat_db_new(const tbs_fstat_db_s* fs, size_t size, int verbose, char* buf) {
    char usid[CREDUTL_SID_STR_SIZE], gsid[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&fs->usid, usid);
    credutl_sid_to_str(&fs->gsid, gsid);
    const time_text a(fs->atime.tv_sec, false), m(fs->mtime.tv_sec, false), c(fs->ctime.tv_sec, true);
    int n;
    if (!verbose) {
        n = std::snprintf(buf, size,
                          "ino: %lu; type: %lu; mode: 0%lo\nusid: %s\ngsid: %s\nnlink: %lu; size: %" PRId64
                          "\natime: %smtime: %sctime: %s",
                          ul(fs->ino), ul(fs->type), ul(fs->mode), usid, gsid, ul(fs->nlink), fs->size, a.text, m.text,
                          c.text);
    } else {
        // Widens the 32-bit time fields to the 64-bit type that PRId64 reads.
        const auto i64 = [](int32_t v) { return static_cast<int64_t>(v); };
        // The newline kept in the first two dates puts their raw seconds and microseconds on a
        // line of their own; the stripped ctime needs the explicit newline in the format for the
        // same layout.
        n = std::snprintf(buf, size,
                          "ino: %lu; type: %lu; mode: 0%lo\nusid: %s\ngsid: %s\nnlink: %lu; size: %" PRId64
                          "\natime: %s       (%" PRId64 ".%" PRId64 ")\nmtime: %s       (%" PRId64 ".%" PRId64
                          ")\nctime: %s\n       (%" PRId64 ".%" PRId64 ")",
                          ul(fs->ino), ul(fs->type), ul(fs->mode), usid, gsid, ul(fs->nlink), fs->size, a.text,
                          i64(fs->atime.tv_sec), i64(fs->atime.tv_usec), m.text, i64(fs->mtime.tv_sec),
                          i64(fs->mtime.tv_usec), c.text, i64(fs->ctime.tv_sec), i64(fs->ctime.tv_usec));
    }
    return cut(n, size);
}

int tbs_format_fstat_db(const tbs_fstat_db_s* fs, size_t size, char* buf) {
    return tbs_format_fstat_db_new(fs, size, 0, buf);
}

int tbs_format_fstat_full(const tbs_fstat_full_t* fs, size_t size, char* buf) {
    char usid[CREDUTL_SID_STR_SIZE], gsid[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&fs->usid, usid);
    credutl_sid_to_str(&fs->gsid, gsid);
    const time_text x(fs->xtime.tv_sec, false), a(fs->atime.tv_sec, false), m(fs->mtime.tv_sec, false),
        c(fs->ctime.tv_sec, true);
    // The # flag adds 0x only to nonzero values: a rolemap_dbid of 31 prints as 0x1f, and 0 as
    // plain 0.
    const int n = std::snprintf(buf, size,
                                "ino: %lu; type: %lu; mode: 0%lo; rolemap dbid: %#lx\nusid: %s\ngsid: %s\n"
                                "nlink: %lu; size: %" PRId64 "\nxtime: %satime: %smtime: %sctime: %s",
                                ul(fs->ino), ul(fs->type), ul(fs->mode), ul(fs->rolemap_dbid), usid, gsid,
                                ul(fs->nlink), fs->size, x.text, a.text, m.text, c.text);
    return cut(n, size);
}

namespace {

// Several names may share a mode, so a name need not survive a round trip: "pc" is read as
// TBS_TEXT_MODE_MSDOS, which tbs_text_mode_to_str prints as "msdos".
struct text_mode_name {
    const char* name;
    tbs_text_mode_t mode;
};

// In the order they are tried.
constexpr text_mode_name kTextModeNames[] = {
    {"msdos", TBS_TEXT_MODE_MSDOS}, {"pc", TBS_TEXT_MODE_MSDOS},         {"insert_cr", TBS_TEXT_MODE_MSDOS},
    {"unix", TBS_TEXT_MODE_UNIX},   {"normal", TBS_TEXT_MODE_UNIX},      {"transparent", TBS_TEXT_MODE_UNIX},
    {"mac", TBS_TEXT_MODE_MAC},     {"cvt_nl_to_cr", TBS_TEXT_MODE_MAC}, {"strip_cr", TBS_TEXT_MODE_STRIP_CR},
};

}  // namespace

tbs_status_t tbs_str_to_text_mode(const char* name, tbs_text_mode_t* out) {
    for (const text_mode_name& n : kTextModeNames) {
        if (std::strcmp(name, n.name) == 0) {
            *out = n.mode;
            return TBS_ST_OK;
        }
    }
    // An unknown name leaves out unwritten.
    return TBS_ST_ERR;
}

const char* tbs_text_mode_to_str(tbs_text_mode_t text_mode) {
    // Indexed by the mode's value, so the order must follow the enumerators 0 to 3. The strings
    // are static and must not be freed.
    static const char* const names[] = {"unix", "msdos", "mac", "strip_cr"};
    // The unsigned cast turns a negative mode into a huge number, so one comparison catches both
    // ends of the range.
    if (static_cast<uint32_t>(text_mode) >= sizeof(names) / sizeof(char*))
        pfm_assert_fail("text_mode < sizeof(names) / sizeof(char *)", __FILE__, __LINE__);
    return names[text_mode];
}
