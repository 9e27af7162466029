// Status texts and the conversions between statuses and runtime error numbers.
#include "lib/tbs/tbs_status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/tbs/tbs_int.h"

namespace {

// A run of consecutive statuses whose texts sit at consecutive indices of set 1.
struct status_run {
    // Both ends are inclusive, so a status that stands alone is a run whose first and last are
    // equal.
    tbs_status_t first;
    tbs_status_t last;
    int index;
};

// Runs must not overlap, because the first match wins. Numbers between the runs, such as 1006,
// 1021, 1030 and 1042, have no text here and end in the unknown-status text of tbs_strerror. The
// mirrors 1051-1089 are left out as well, since their texts come from the message layer.
constexpr status_run kStatusRuns[] = {
    {1001, 1005, 10},      {1007, 1013, 55},      {1014, 1014, 53},      {1015, 1020, 62},      {1022, 1024, 79},
    {1025, 1025, 95},      {1026, 1029, 102},     {1031, 1031, 107},     {1032, 1032, 109},     {1033, 1033, 115},
    {1034, 1041, 119},     {1043, 1043, 131},     {1044, 1044, 136},     {1045, 1045, 141},     {1046, 1046, 166},
    {1047, 1047, 167},     {1048, 1048, 170},     {1049, 1049, 173},     {1050, 1050, 177},     {1101, 1103, 143},
    {1104, 1104, 152},     {1105, 1110, 146},     {1111, 1113, 174},     {100001, 100001, 163}, {100002, 100002, 165},
    {100003, 100003, 153}, {100004, 100004, 156}, {100005, 100005, 160}, {100006, 100006, 154}, {100007, 100007, 158},
    {100008, 100008, 159}, {100009, 100009, 155}, {100010, 100010, 164}, {100011, 100011, 157}, {100012, 100012, 161},
    {100013, 100013, 162}, {100014, 100014, 168}, {100015, 100015, 169}, {100022, 100022, 171}, {100023, 100023, 172},
};

// The set-1 index of a status of the status table, else -1.
int status_index(tbs_status_t status) {
    for (const status_run& run : kStatusRuns) {
        // For 1009 the run 1007-1013 matches and gives 55 + (1009 - 1007) = 57.
        if (status >= run.first && status <= run.last) return run.index + (status - run.first);
    }
    return -1;
}

}  // namespace

// Passes its variable arguments on as a va_list and hands back the formatter's result, which
// tbs_strerror takes as a failure when negative. The text is picked by index at run time, so the
// compiler cannot check the arguments against its conversions; the caller must match them.
int tbs_format_msg(char* buf, size_t size, const imsg_msg_table_t* table, int index, ...) {
    va_list args;
    va_start(args, index);
    const int r = imsg_vsnprintf_msg(buf, size, table, index, args);
    va_end(args);
    return r;
}

const char* tbs_strerror(tbs_status_t status) {
    // Per thread, so that two threads never share a text; static storage, so
    // that no allocation can fail here.
    thread_local char t_text[TBS_STRERROR_BUF_SIZE];

    // The bounded formatter: a catalog's translation may be longer than the
    // buffer.
    const int index = status_index(status);
    if (index >= 0) {
        // No arguments follow the index, so a text reached through kStatusRuns must not contain a
        // conversion that expects one. If formatting fails, the plain number is written instead,
        // so the buffer still holds a text of this call.
        if (tbs_format_msg(t_text, sizeof t_text, _tbs_cmsg_tbs_msg_table_adr(), index) < 0)
            std::snprintf(t_text, sizeof t_text, "status %d", static_cast<int>(status));
        return t_text;
    }
    // Error-number statuses go through tbs_status2errno first, so a number in 1051-1089 without a
    // mapping, such as 1054, reads as EIO. The value 1000 matches neither range and gets the
    // unknown-status text below.
    if (status < 1000 || (status >= 1051 && status <= 1089)) return imsg_strerror(tbs_status2errno(status));
    if (tbs_format_msg(t_text, sizeof t_text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_UNRECOGNIZED_STATUS,
                       static_cast<int>(status)) < 0)
        std::snprintf(t_text, sizeof t_text, "status %d", static_cast<int>(status));
    return t_text;
}

// Each number listed here comes back unchanged from tbs_status2errno. Any other is lost: EINTR
// becomes TBS_ST_ERR, and that turns back into EIO.
tbs_status_t tbs_errno2status(int error_number) {
    switch (error_number) {
    case EPERM: return TBS_ST_EPERM;
    case ENOENT: return TBS_ST_ENOENT;
    case EIO: return TBS_ST_EIO;
    case ENXIO: return TBS_ST_ENXIO;
    case ENOMEM: return TBS_ST_ENOMEM;
    case EACCES: return TBS_ST_EACCES;
    case EEXIST: return TBS_ST_EEXIST;
    case EXDEV: return TBS_ST_EXDEV;
    case ENODEV: return TBS_ST_ENODEV;
    case ENOTDIR: return TBS_ST_ENOTDIR;
    case EISDIR: return TBS_ST_EISDIR;
    case EINVAL: return TBS_ST_EINVAL;
    case EFBIG: return TBS_ST_EFBIG;
    case ENOSPC: return TBS_ST_ENOSPC;
    case EROFS: return TBS_ST_EROFS;
    case EMLINK: return TBS_ST_EMLINK;
    // Here the socket layer's "too many levels of symbolic links", "stale
    // handle" and "protocol family not supported" are errno values too.
    case ELOOP: return TBS_ST_ELOOP;
    case ENAMETOOLONG: return TBS_ST_ENAMETOOLONG;
    case ENOTEMPTY: return TBS_ST_ENOTEMPTY;
    case ESTALE: return TBS_ST_ESTALE;
    case EBUSY: return TBS_ST_EBUSY;
    case EPFNOSUPPORT: return TBS_ST_EPFNOSUPPORT;
    // The one case whose status, 1046, lies outside the mirrors 1051-1089, so tbs_strerror finds
    // its text in kStatusRuns and not in the message layer.
    case ECANCELED: return TBS_ST_CANCELED;
    default: return TBS_ST_ERR;
    }
}

// Many statuses share one error number, so this cannot be undone: TBS_ST_NO_CONFIG_SPEC gives
// ENOENT, which tbs_errno2status turns into TBS_ST_ENOENT. Keep the status itself where the
// difference matters.
int tbs_status2errno(tbs_status_t status) {
    switch (status) {
    case TBS_ST_OK: return 0;
    case TBS_ST_NO_CONFIG_SPEC:
    case TBS_ST_NO_VERSION_SELECTED:
    case TBS_ST_ENOENT: return ENOENT;
    case TBS_ST_DIR_NOT_SELECTED:
    case TBS_ST_VOB_UNKNOWN:
    case TBS_ST_VOB_RECREATED:
    case TBS_ST_ESTALE: return ESTALE;
    case TBS_ST_VOBDB_LOCKED:
    case TBS_ST_VIEWDB_NEEDS_RECOVERY:
    case TBS_ST_EROFS: return EROFS;
    // Needs its own case: the default branch returns values below 1000 as they are and would hand
    // out -1 as an error number.
    case -1:
    case TBS_ST_VIEWDB_NEEDS_REFORMAT:
    case TBS_ST_VOBDB_NEEDS_REFORMAT:
    case TBS_ST_CONFIG_SPEC_ERR:
    case TBS_ST_DB_TIMED_OUT:
    case TBS_ST_EIO: return EIO;
    case TBS_ST_CANCELED: return ECANCELED;
    case TBS_ST_EPERM: return EPERM;
    case TBS_ST_ENXIO: return ENXIO;
    case TBS_ST_ENOMEM:
    case 1102: return ENOMEM;
    case TBS_ST_EACCES: return EACCES;
    case TBS_ST_EEXIST: return EEXIST;
    case TBS_ST_EXDEV: return EXDEV;
    case TBS_ST_ENODEV: return ENODEV;
    case TBS_ST_ENOTDIR: return ENOTDIR;
    case TBS_ST_EISDIR: return EISDIR;
    case TBS_ST_EINVAL:
    case 1104: return EINVAL;
    case TBS_ST_EFBIG: return EFBIG;
    case TBS_ST_ENOSPC:
    case 1107: return ENOSPC;
    case TBS_ST_EMLINK: return EMLINK;
    case TBS_ST_ELOOP: return ELOOP;
    case TBS_ST_ENAMETOOLONG: return ENAMETOOLONG;
    case TBS_ST_ENOTEMPTY: return ENOTEMPTY;
    case TBS_ST_EBUSY: return EBUSY;
    case TBS_ST_EPFNOSUPPORT: return EPFNOSUPPORT;
    // A status below 1000 is already an error number and passes through, while 1001 or 100005 has
    // no counterpart and becomes EIO.
    default: return status < 1000 ? status : EIO;
    }
}
