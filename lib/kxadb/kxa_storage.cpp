/*
 * Manages the containers, the files and directories under the view's storage root: it chooses
 * their names, then creates, removes, renames, replaces and protects them. Names and paths pass a
 * textual check before the file system is changed, so that a damaged or hostile string cannot lead
 * outside the storage. kesto_storage_init makes the numbered directories and sets the name limit
 * that kesto_storage_create reads; the latter only proposes a free name, and
 * kesto_storage_create_container makes the object. Failures are mostly reported where they occur
 * and returned as a status, while the int functions return -1 with errno.
 */
#include "lib/kxadb/kxa_storage.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntsysutl.h"
#include "platform/access_rights.h"
#include "platform/filesec.h"

namespace {

// Paths of this length or more are refused, which leaves room for the terminating null in 1024
// bytes.
constexpr size_t kPathLimit = 1024;
constexpr int kShortestName = 20;  // "<5 digits>/<8 hex digits><6 hex digits>"
// Holds until kesto_storage_init has run, and afterwards when pathconf gives no usable limit.
constexpr int kDefaultNameLimit = 14;

std::atomic<int> name_limit{kDefaultNameLimit};
std::atomic<uint64_t> name_counter{0};
std::once_flag counter_once;

const imsg_msg_table_t* tbs_table() { return _tbs_cmsg_tbs_msg_table_adr(); }

void file_message(int kind, int index, const std::string& path, int err) {
    imsg_print(kind, tbs_table(), index, path.c_str(), kxa_db_errtext(err));
}

// The user's file name as one plain name component: the separators of either
// platform and control bytes cannot reach the file system.
void append_suffix(std::string* name, const char* suffix) {
    // A null suffix adds nothing. As an example, "a/b\c" becomes "a_b_c". The byte is compared as
    // unsigned, since a signed char of 0x80 or more would be negative and count as a control byte.
    for (const char* p = suffix != nullptr ? suffix : ""; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        name->push_back(c == '/' || c == '\\' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
    }
}

// Owner the agent's user, group the primary group of creds.
void owner_and_group(const credutl_sid_credentials_t* creds, credutl_sid_t ids[2]) {
    // Only the group of creds is used; its user is ignored, so containers belong to the agent
    // whoever asked for them.
    ids[0] = kxa_ns().kxagent_my_creds()->user;
    ids[1] = creds->group;
}

// Set-user-id never; set-group-id only while group execute is clear.
int container_mode(int mode) { return (mode & 0010) != 0 ? mode & ~07000 : mode & ~05000; }

// The file status of path (follow links or not): 0, or the errno status
// after "Unable to access" unless the path is missing and missing_ok.
tbs_status_t fstat_of(const char* path, int follow, tbs_fstat_db_s* out, int* err, bool missing_ok = false) {
    *err = 0;
    // err is kept apart from the status because callers that allow a missing path test it for
    // ENOENT.
    if (tbs_get_fstat_db(path, follow, out, err) == 0) {
        return 0;
    }
    if (!(missing_ok && *err == ENOENT)) {
        file_message(IMSG_KIND_ERROR, TBS_CMSG_ACCESS, path, *err);
    }
    return tbs_errno2status(*err);
}

// A step of the rename that reports with the nt_* call's name.
tbs_status_t step_failed(const char* step, const char* path) {
    // The attribute calls may fail without setting errno; EIO then stands in, so that a failed
    // step is not reported with error 0.
    const int err = errno != 0 ? errno : EIO;
    imsg_print(IMSG_KIND_ERROR, tbs_table(), TBS_CMSG_OP_FAILED_ARG, step, path, kxa_db_errtext(err));
    return tbs_errno2status(err);
}

tbs_status_t rename_or_report(const char* from, const char* to) {
    if (nt_rename(from, to) != 0) {
        // Saved first, because printing the message may change errno.
        const int err = errno;
        imsg_print(IMSG_KIND_ERROR, tbs_table(), TBS_CMSG_RENAME, from, to, kxa_db_errtext(err));
        return tbs_errno2status(err);
    }
    return 0;
}

// The replacement proper: runs with raises deferred by the caller.
tbs_status_t replace(kesto_server_handle handle, const char* from, const char* to, bool target_exists) {
    // The target has to go before the rename. When it cannot be removed, the rename is not tried
    // and the source keeps its name.
    if (target_exists) {
        if (tbs_status_t st = kesto_storage_remove_container(handle, to); st != 0) {
            return st;
        }
    }
    return rename_or_report(from, to);
}

}  // namespace

// Accepts relative paths without a ".." component, taking both slashes as separators. The test is
// on the text alone: links are not resolved and the path need not exist.
tbs_status_t kesto_storage_check_path(const char* path) {
    if (path == nullptr || path[0] == '/' || path[0] == '\\') {
        return TBS_ST_EACCES;
    }
    const char* start = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            // Only a whole component counts: "a/../b" is refused, while "a/..b" passes because
            // that component is three characters long. The end of the string closes the last
            // component, so "a/.." is refused as well.
            if (p - start == 2 && start[0] == '.' && start[1] == '.') {
                return TBS_ST_EACCES;
            }
            if (*p == '\0') {
                return 0;
            }
            start = p + 1;
        }
    }
}

// A valid name is five decimal digits, "/", and one further component, as kesto_storage_create
// builds it. "00012/ab" passes if 12 is below KXA_STORAGE_DIRS; "00012/.." and "00012/a/b" do not.
tbs_status_t kesto_storage_check_name(const char* name) {
    // The length test comes first so that name[5] and the digits are read inside the string; seven
    // is the five digits, the slash and one character.
    if (name == nullptr || std::strlen(name) < 7 || name[5] != '/') {
        return TBS_ST_EACCES;
    }
    int dir = 0;
    for (int i = 0; i < 5; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return TBS_ST_EACCES;
        }
        dir = dir * 10 + (name[i] - '0');
    }
    const char* last = name + 6;
    if (dir >= KXA_STORAGE_DIRS || std::strpbrk(last, "/\\") != nullptr || std::strcmp(last, ".") == 0 ||
        std::strcmp(last, "..") == 0) {
        return TBS_ST_EACCES;
    }
    return 0;
}

int kesto_storage_init() {
    // An existing writable root is kept; otherwise it is made, and a root that exists but is not
    // writable fails here.
    if (nt_access(KXA_STORAGE_ROOT, W_OK) != 0 && nt_mkdir(KXA_STORAGE_ROOT, 0777) != 0) {
        file_message(IMSG_KIND_ERROR, TBS_CMSG_CREATE_DIR, KXA_STORAGE_ROOT, errno);
        return -1;
    }
    for (int i = 0; i < KXA_STORAGE_DIRS; ++i) {
        char dir[32];
        strutl_snprintf(dir, sizeof dir, "%s%c%05d", KXA_STORAGE_ROOT, '/', i);
        // Directories left by an earlier run are expected, so the call can be repeated on an
        // existing storage.
        if (nt_mkdir(dir, 0777) != 0 && errno != EEXIST) {
            file_message(IMSG_KIND_WARNING, TBS_CMSG_CREATE_DIR, dir, errno);
            return -1;
        }
    }
    const long limit = pathconf(KXA_STORAGE_ROOT, _PC_NAME_MAX);
    // pathconf gives -1 for no limit or an error; that and a value too large for an int fall back
    // to the default.
    name_limit.store(limit > 0 && limit < INT_MAX ? int(limit) : kDefaultNameLimit);
    return 0;
}

// Proposes a name in the form "directory/number, count, suffix" and makes sure nothing has it yet.
// Nothing is created, so another process can still take the name before the caller uses it;
// creation must cope with EEXIST.
int kesto_storage_create(const tbs_oid_t* oid, const tbs_oid_t* /*unused*/, const char* suffix, uint32_t number,
                         char* name, size_t size) {
    // Starting from the clock keeps a restarted process from counting through the same values
    // again. The seed must be stored before the first fetch_add below, which call_once guarantees
    // across threads.
    std::call_once(counter_once, [] { name_counter.store(uint64_t(time(nullptr))); });
    if (size <= size_t(kShortestName)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The bound covers the whole text with its directory part, and never exceeds the caller's
    // buffer. The suffix stands last, so it is cut before the distinguishing digits are.
    const size_t used = std::min(size, size_t(name_limit.load()));
    const uint64_t count = name_counter.fetch_add(1);
    char head[64];
    // The oid's hash picks the directory, so one oid always lands in the same one. With a
    // remainder of 12, number 0x1a and a count of 0x6553f100, the head is
    // "00012/0000001a6553f100": the six digits of the count are a minimum width.
    strutl_snprintf(head, sizeof head, "%05ld%c%08x%06x", long(tbs_oid_to_hash32(oid) % KXA_STORAGE_DIRS), '/', number,
                    static_cast<uint32_t>(count));
    std::string text = head;
    append_suffix(&text, suffix);
    strutl_cpy_buf(name, text.c_str(), used);
    const size_t len = std::strlen(name);
    // Windows drops a dot at the end of a file name, so the stored name would differ from the one
    // on disk. Checked after the copy, because cutting can also leave a dot last.
    if (len > 0 && name[len - 1] == '.') {
        name[len - 1] = '!';
    }
    const std::string path = std::string(KXA_STORAGE_ROOT) + "/" + name;
    if (path.size() >= kPathLimit) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The counter has already moved on, so a caller that gets EEXIST can call again and will be
    // offered another name.
    if (nt_access(path.c_str(), F_OK) == 0) {
        errno = EEXIST;
        return -1;
    }
    // Only ENOENT proves the name free; any other error leaves the question open and is reported.
    if (errno != ENOENT) {
        file_message(IMSG_KIND_ERROR, TBS_CMSG_ACCESS, path, errno);
        return -1;
    }
    return 0;
}

// Deletes one container file given its stored name, which is relative to the root. A file that is
// already gone counts as removed, so a removal may be repeated.
tbs_status_t kesto_storage_remove(const char* name) {
    const std::string path = std::string(KXA_STORAGE_ROOT) + "/" + name;
    if (path.size() >= kPathLimit) {
        return TBS_ST_ENAMETOOLONG;
    }
    // A stored name that names no container (a damaged record) is refused as
    // an invalid one: 1063 would tell the caller the container is busy, to be
    // tried again.
    if (kesto_storage_check_name(name) != 0) {
        file_message(IMSG_KIND_WARNING, TBS_CMSG_UNLINK_FILE, path, EINVAL);
        return TBS_ST_EINVAL;
    }
    // Opened for deletion on close: a file another process holds open stays.
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        // Closing this handle is what deletes the file; there is no separate delete call.
        CloseHandle(h);
        return 0;
    }
    int err;
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return 0;
    case ERROR_ACCESS_DENIED:
    // Both mean that the file is there but cannot be had now, and share EACCES so that the caller
    // can keep it for a later attempt.
    case ERROR_SHARING_VIOLATION: err = EACCES; break;
    default: err = EINVAL; break;
    }
    // A busy container is the scrubber's to retry: only a trace reports it.
    if (err != EACCES || imsg_should_trace("kxagent_db_utls", 1)) {
        file_message(IMSG_KIND_WARNING, TBS_CMSG_UNLINK_FILE, path, err);
    }
    return tbs_errno2status(err);
}

bool kesto_storage_may_remain(const char* name, tbs_status_t st) {
    // Tells whether a failed removal is worth another try. EACCES for a well-formed name gives
    // true; a name too long or malformed gives false, since no retry could succeed.
    return st != 0 && st != TBS_ST_ENAMETOOLONG && kesto_storage_check_name(name) == 0;
}

// Gives 0 when the directory is gone, 1 when it still has entries, which is no error and prints
// nothing, and -1 with errno otherwise.
int kesto_storage_remove_dir(const char* name) {
    const std::string path = std::string(KXA_STORAGE_ROOT) + "/" + name;
    if (path.size() >= kPathLimit) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (kesto_storage_check_name(name) != 0) {
        errno = EINVAL;
        file_message(IMSG_KIND_WARNING, TBS_CMSG_REMOVE, path, errno);
        return -1;
    }
    if (nt_rmdir(path.c_str()) == 0) {
        return 0;
    }
    switch (errno) {
    case ENOTEMPTY: return 1;
    case ENOENT:
    case EEXIST: return 0;
    default: {
        const int err = errno;
        file_message(IMSG_KIND_WARNING, TBS_CMSG_REMOVE, path, err);
        // Put back because the message may have changed errno, which the caller reads.
        errno = err;
        return -1;
    }
    }
}

// Creates an empty file or directory with the agent as owner. On success *name_out is a heap copy
// of the path really used, which may differ from path when unique is set, and it passes to the
// caller.
tbs_status_t kesto_storage_create_container(kesto_server_handle /*handle*/, const char* path, int unique,
                                            const credutl_sid_credentials_t* creds, int type, int mode,
                                            char** name_out) {
    if (tbs_status_t st = kesto_storage_check_path(path); st != 0) {
        return st;
    }
    if (type != TBS_FTYPE_REG && type != TBS_FTYPE_DIR) {
        imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_FILE_TYPE, long(type), path);
        return TBS_ST_EINVAL;
    }
    credutl_sid_t ids[2];
    owner_and_group(creds, ids);
    const int is_dir = type == TBS_FTYPE_DIR ? 1 : 0;
    std::string used = path;
    // container_mode drops the special bits: 06755 becomes 0755, and 06745, without group execute,
    // becomes 02745.
    int err = server_create_fsobj(used.c_str(), ids, container_mode(mode), is_dir);
    // Each try is a creation and not a test for existence, so two processes cannot both get one
    // name. When "x" and "x.1" are taken, "x.2" is tried.
    for (int n = 1; err == EEXIST && unique && n < INT_MAX; ++n) {
        used = std::string(path) + "." + std::to_string(n);
        err = server_create_fsobj(used.c_str(), ids, container_mode(mode), is_dir);
    }
    // An existing object is left to the caller without a message, as it may be an expected
    // outcome.
    if (err == EEXIST) {
        return TBS_ST_EEXIST;
    }
    if (err != 0) {
        file_message(IMSG_KIND_ERROR, is_dir ? TBS_CMSG_CREATE_DIR : TBS_CMSG_CREATE_FILE, used, err);
        return tbs_errno2status(err);
    }
    *name_out = stg_strdup(used.c_str());
    if (*name_out == nullptr) {
        // The caller never learns the name: one that stays is named here.
        if (const int left = server_remove_fsobj(used.c_str()); left != 0) {
            file_message(IMSG_KIND_WARNING, TBS_CMSG_REMOVE, used, left);
        }
        return TBS_ST_ENOMEM;
    }
    return 0;
}

// Removes a file, a link or a whole directory tree. Unlike in kesto_storage_remove, a missing path
// is an error here and is reported.
tbs_status_t kesto_storage_remove_container(kesto_server_handle /*handle*/, const char* path) {
    if (tbs_status_t st = kesto_storage_check_path(path); st != 0) {
        return st;
    }
    tbs_fstat_db_s fs{};
    int err = 0;
    // Links are not followed: for a link to a directory the type is the link's, so the link goes
    // and the tree behind it stays.
    if (tbs_status_t st = fstat_of(path, 0, &fs, &err); st != 0) {
        return st;
    }
    switch (fs.type) {
    case TBS_FTYPE_REG:
    case TBS_FTYPE_LNK: err = server_remove_fsobj(path); break;
    // The tree walk gives no errno to pass on, so any failure becomes EEXIST, which is turned into
    // TBS_ST_ENOTEMPTY below.
    case TBS_FTYPE_DIR: err = server_remove_tree(path, FILEUTL_WALK_DESCEND) != 0 ? EEXIST : 0; break;
    default:
        imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_FILE_TYPE, long(fs.type), path);
        return TBS_ST_EINVAL;
    }
    if (err != 0) {
        file_message(IMSG_KIND_ERROR, TBS_CMSG_REMOVE, path, err);
        return err == EEXIST ? TBS_ST_ENOTEMPTY : tbs_errno2status(err);
    }
    return 0;
}

tbs_status_t kesto_storage_rename_container(kesto_server_handle /*handle*/, const char* from, const char* to) {
    if (tbs_status_t st = kesto_storage_check_path(from); st != 0) {
        return st;
    }
    if (tbs_status_t st = kesto_storage_check_path(to); st != 0) {
        return st;
    }
    tbs_fstat_db_s fs{};
    int err = 0;
    if (tbs_status_t st = fstat_of(from, 0, &fs, &err); st != 0) {
        return st;
    }
    // Success means that the target exists, which is the failure case here; only ENOENT lets the
    // rename go on.
    if (tbs_status_t st = fstat_of(to, 0, &fs, &err, true); st == 0) {
        return TBS_ST_EEXIST;
    } else if (err != ENOENT) {
        return st;
    }
    const bool read_only = nt_is_readonly(from) != 0;
    // Cleared so that step_failed does not report an error left from an earlier call.
    errno = 0;
    // The read-only attribute is lifted first because it would block the time change, and set
    // again before the move. The nt_* attribute calls return 0 on failure, while nt_utime returns
    // 0 on success, hence the opposite tests.
    if (read_only && nt_clear_readonly(from) == 0) {
        return step_failed("nt_unset_file_readonly", from);
    }
    if (nt_utime(from, nullptr) != 0) {
        return step_failed("utime", from);
    }
    if (nt_set_archive(from) == 0) {
        return step_failed("nt_set_file_archive", from);
    }
    if (read_only && nt_set_readonly(from) == 0) {
        return step_failed("nt_set_file_readonly", from);
    }
    // Replacing nothing: a target made meanwhile stays.
    if (MoveFileA(from, to) == 0) {
        const int e = dos_code_to_errno(GetLastError());
        imsg_print(IMSG_KIND_ERROR, tbs_table(), TBS_CMSG_RENAME, from, to, kxa_db_errtext(e));
        return tbs_errno2status(e);
    }
    return 0;
}

// Puts from in the place of to, which may be missing. All checks come before the first change, so
// a refused call leaves both as they were.
tbs_status_t kesto_storage_replace_container(kesto_server_handle handle, const char* from, const char* to) {
    if (tbs_status_t st = kesto_storage_check_path(from); st != 0) {
        return st;
    }
    if (tbs_status_t st = kesto_storage_check_path(to); st != 0) {
        return st;
    }
    tbs_fstat_db_s source{};
    tbs_fstat_db_s target{};
    int err = 0;
    if (tbs_status_t st = fstat_of(from, 0, &source, &err); st != 0) {
        return st;
    }
    const tbs_status_t target_st = fstat_of(to, 0, &target, &err, true);
    if (target_st != 0 && err != ENOENT) {
        return target_st;
    }
    const bool target_exists = target_st == 0;
    // A file may not take the place of a directory or the reverse; target is read only when it was
    // filled in.
    if (target_exists && target.type != source.type) {
        imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_FILE_TYPE, long(target.type), to);
        return TBS_ST_EINVAL;
    }
    // A raise between the removal and the rename would leave no object under the target name.
    // replace returns its failures as a status, so the matching pfm_enable is reached after them
    // too.
    pfm_inhibit();
    const tbs_status_t st = replace(handle, from, to, target_exists);
    pfm_enable();
    return st;
}

tbs_status_t kesto_storage_protect_container(kesto_server_handle /*handle*/, const char* path,
                                             const credutl_sid_credentials_t* creds, int mode) {
    if (tbs_status_t st = kesto_storage_check_path(path); st != 0) {
        return st;
    }
    credutl_sid_t ids[2];
    owner_and_group(creds, ids);
    // Owner, group and mode follow the same rules as at creation, so a container protected later
    // ends up like one created with these values.
    if (int err = server_protect_fsobj(path, ids, -1, container_mode(mode)); err != 0) {
        file_message(IMSG_KIND_ERROR, TBS_CMSG_CHMOD, path, err);
        return tbs_errno2status(err);
    }
    return 0;
}

// Unlike the removal and rename calls, this one follows links. The file status is read first, then
// owner, group and mode are overwritten from the object's protections; out is complete only when 0
// is returned.
tbs_status_t kesto_storage_fstat_container(kesto_server_handle /*handle*/, const char* path, tbs_fstat_db_s* out) {
    if (tbs_status_t st = kesto_storage_check_path(path); st != 0) {
        return st;
    }
    int err = 0;
    if (tbs_status_t st = fstat_of(path, 1, out, &err); st != 0) {
        return st;
    }
    credutl_sid_credentials_t ids{};
    int mode = 0;
    if (int rc = server_get_fsobj_protections(path, 0, &ids, &mode); rc != 0) {
        file_message(IMSG_KIND_ERROR, TBS_CMSG_ACCESS, path, rc == -1 ? EACCES : rc);
        // -1 is no errno value, so it is translated to EACCES both in the message and in the
        // status.
        return rc == -1 ? TBS_ST_EACCES : tbs_errno2status(rc);
    }
    out->usid = ids.user;
    out->gsid = ids.group;
    out->mode = static_cast<tbs_fmode_t>(mode);
    // If either identity is unspecified, both are replaced by the agent's own, so user and group
    // always come from the same source.
    if (ids.user.type == CREDUTL_SID_DONTCARE.type || ids.group.type == CREDUTL_SID_DONTCARE.type) {
        const credutl_sid_credentials_t* mine = kxa_ns().kxagent_my_creds();
        out->usid = mine->user;
        out->gsid = mine->group;
    }
    return 0;
}
