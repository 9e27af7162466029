// File-status records: the database form that the view database stores and
// the view protocol carries, the classic form with numeric owner and group, and
// the full form with a role-map id; their conversions, object types and
// permission bits, the access check of the calling process, the printed forms,
// and the text modes of a view.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/xdr.h"
#include "lib/tbs/tbs_status.h"

// Seconds and microseconds, 32 bits each.
typedef ks_rpc::xdr_timeval_t tbs_timeval_t;

// Object types.
typedef uint32_t tbs_ftype_t;
enum : tbs_ftype_t {
    TBS_FTYPE_NULL = 0,
    TBS_FTYPE_REG = 1,
    TBS_FTYPE_DIR = 2,
    TBS_FTYPE_BLK = 3,
    TBS_FTYPE_CHR = 4,
    TBS_FTYPE_LNK = 5,
    TBS_FTYPE_FIFO = 6,
};

// Permission bits 0777 with set-group-id 02000 and set-user-id 04000; no sticky
// bit and no file-type bits.
typedef uint32_t tbs_fmode_t;
constexpr tbs_fmode_t TBS_FMODE_MASK = 07777 & ~01000;

// The database form.
struct tbs_fstat_db_s {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t nlink;
    uint32_t spare;      // 0 from every conversion; carried unchanged
    credutl_sid_t usid;  // owner
    credutl_sid_t gsid;  // group
    int64_t size;
    uint32_t ino;         // 0 from a local file
    tbs_timeval_t xtime;  // the later of mtime and ctime
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};
typedef tbs_fstat_db_s tbs_fstat_db_t;

// The classic form: seventeen 32-bit words.
struct tbs_fstat_t {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t size;
    uint32_t blsz;
    uint32_t rdev;
    uint32_t blks;
    uint32_t fsid;
    uint32_t ino;
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};
static_assert(sizeof(tbs_fstat_t) == 68, "the classic file status is seventeen words");

// The full form: the database form with the object's role-map id.
struct tbs_fstat_full_t {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t rolemap_dbid;
    uint32_t nlink;
    uint32_t spare;
    credutl_sid_t usid;
    credutl_sid_t gsid;
    int64_t size;
    uint32_t ino;
    tbs_timeval_t xtime;
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};

// How line ends of a view's text files are converted.
enum tbs_text_mode_t : int32_t {
    TBS_TEXT_MODE_UNIX = 0,
    TBS_TEXT_MODE_MSDOS = 1,
    TBS_TEXT_MODE_MAC = 2,
    TBS_TEXT_MODE_STRIP_CR = 3,
};

// Room for any name of tbs_ftype_to_str.
constexpr size_t TBS_FTYPE_STR_SIZE = 64;

// The status of a local file (follow: follow a final symbolic link), with
// owner and group NOBODY and whole-second times: 0, or 1 with *err set to the
// error number of the failed status call.
int tbs_get_fstat_db(const char* path, int follow, tbs_fstat_db_s* out, int* err);
// With map set, owner and group become the identities of the numeric ids, else
// NOBODY. 0.
int tbs_fstat_cvt_to_db(const tbs_fstat_t* in, int map, tbs_fstat_db_s* out);
// With map set, the numeric ids of owner and group, else -2 for both. 0, or
// TBS_ST_EFBIG (out untouched) when the size is negative or 2 GB or more.
tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_s* in, int map, tbs_fstat_t* out);
// Copies with rolemap_dbid 0. 0.
int tbs_fstat_cvt_to_full(const tbs_fstat_db_s* in, tbs_fstat_full_t* out);
// Copies, dropping rolemap_dbid. 0.
int tbs_fstat_cvt_from_full(const tbs_fstat_full_t* in, tbs_fstat_db_s* out);
// The calling process's rights on the object (read 4, write 2, execute 1) from
// the owner, group or other bits: 0, or 1 with *err EINVAL when the process's
// credentials cannot be read.
int tbs_access_fstat(const tbs_fstat_db_s* fs, int* perm, int* err);

// Keep the bits 0777, 02000 and 04000; tbs_fmode_t_to_mode_t passes -1 through.
tbs_fmode_t tbs_mode_t_to_fmode_t(mode_t mode);
mode_t tbs_fmode_t_to_mode_t(tbs_fmode_t fmode);
// The mode without the bits of the process's file-creation mask (which must
// have been recorded: assertion).
tbs_fmode_t tbs_umask_fmode(tbs_fmode_t fmode);
// The type's name into buf (at least TBS_FTYPE_STR_SIZE bytes); returns buf.
char* tbs_ftype_to_str(tbs_ftype_t type, char* buf);

// Printed forms into buf of size bytes: 1 when the text was cut to fit (for
// tbs_format_fstat_full also when formatting failed), else 0.
int tbs_format_fstat(const tbs_fstat_t* fs, size_t size, char* buf);
int tbs_format_fstat_db_new(const tbs_fstat_db_s* fs, size_t size, int verbose, char* buf);
int tbs_format_fstat_db(const tbs_fstat_db_s* fs, size_t size, char* buf);
int tbs_format_fstat_full(const tbs_fstat_full_t* fs, size_t size, char* buf);

// The mode of a name (exact, case-sensitive): 0, or TBS_ST_ERR for an unknown
// name.
tbs_status_t tbs_str_to_text_mode(const char* name, tbs_text_mode_t* out);
// The name of a mode; a value outside the four modes is an assertion failure.
const char* tbs_text_mode_to_str(tbs_text_mode_t mode);
