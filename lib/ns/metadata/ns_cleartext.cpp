/*
 * Finds, fetches and stores the cleartext of file versions in a cache directory on disk. locate
 * works out the text mode, the version's oid and the cache path, in that order, and the other
 * steps rely on those members being set. On a miss getcleartext queues or runs a scoreboard entry,
 * while wan_fetch_cleartext and adopt fill a temporary file from the server or from a local file.
 * Both end in finalize_cltxt, which renames the file into place, so a half-written version never
 * appears under its final name. Failure messages gather in error_text_.
 */
#include "lib/ns/metadata/ns_cleartext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/qclient/qclient_cltxt.h"
#include "platform/ownplace.h"

namespace {

constexpr const char k_cl[] = "KXAgent_Cleartext";

// tbs messages.
constexpr int k_tbs_unlink = 22;
constexpr int k_tbs_op_failed = 47;

// Levels have 67 names each, "0" to "42".
constexpr uint32_t k_levels = 67;
// Bits a cached file never has: owner write, all of group and other.
constexpr mode_t k_not_cached = 0277;
// The cache directory's mode: it must be entered, which 0600 cannot be here.
constexpr int k_dir_mode = 0700;

// The error number is passed by value because formatting may change errno before strerror gets to
// read it.
void append_op_failed(std::string* text, const char* op, const std::string& path, int error) {
    std::string line;
    text->append(
        KXAgent_Util::format(line, _tbs_cmsg_tbs_msg_table_adr(), k_tbs_op_failed, op, path.c_str(), strerror(error)));
}

// 0, or -1 with errno.
int sync_cleartext_bytes(const std::string& path) {
    // Opened for reading because finalize_cltxt has already taken away the write permission, so an
    // ordinary user could not open it for writing. fsync works on a read-only descriptor too.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int synced = fsync(fd);
    // close may overwrite errno, and the caller reports the error of fsync.
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

}  // namespace

// A null version_oid_ means not resolved yet; resolve_oid later fills it from dbid_.
KXAgent_Cleartext::KXAgent_Cleartext(const tbs_uuid_t& replica_uuid, uint32_t dbid, const std::string& cache_root)
    : replica_uuid_(replica_uuid), dbid_(dbid), version_oid_(TBS_OID_NULL), cache_root_(cache_root) {}

// With the oid given, resolve_oid has nothing to look up. The object takes over the listener and
// deletes it in its destructor.
KXAgent_Cleartext::KXAgent_Cleartext(const tbs_uuid_t& replica_uuid, const tbs_oid_t& version_oid,
                                     const std::string& cache_root, KXAgent_BG_Cleartext_listener* listener)
    : replica_uuid_(replica_uuid), version_oid_(version_oid), cache_root_(cache_root), listener_(listener) {}

// Takes a non-const source because the listener moves instead of being shared: two owners would
// delete it twice. Afterwards the source has no listener and would count as a foreground request.
KXAgent_Cleartext::KXAgent_Cleartext(KXAgent_Cleartext& other)
    : replica_uuid_(other.replica_uuid_),
      dbid_(other.dbid_),
      version_oid_(other.version_oid_),
      cache_root_(other.cache_root_),
      cache_path_(other.cache_path_),
      cache_dir_(other.cache_dir_),
      error_text_(other.error_text_),
      text_mode_(other.text_mode_),
      tmp_path_(other.tmp_path_),
      listener_(other.listener_) {
    other.listener_ = nullptr;
}

KXAgent_Cleartext::~KXAgent_Cleartext() { delete listener_; }

// The name is the remainder in hexadecimal: hash 1000 leaves 62, which gives "3e". Changing this
// formula, or that of level2, would make files already cached impossible to find.
std::string KXAgent_Cleartext::level1(uint32_t hash) {
    char buf[16];
    snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(hash % k_levels));
    return buf;
}

// Dropping the low six bits first makes the second level differ from the first: hash 1000 becomes
// 15, which gives "f".
std::string KXAgent_Cleartext::level2(uint32_t hash) {
    char buf[16];
    snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>((hash >> 6) % k_levels));
    return buf;
}

// The text mode is part of both the file name and the URL, so it must be read before either is
// built. The same version is cached once per mode.
void KXAgent_Cleartext::get_view_textmode() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "get_view_textmode");
    text_mode_ = KXAgent_View_Handler::get_view()->get_view_textmode();
    trace.print(4, "View text mode = %s", text_mode_.c_str());
}

tbs_status_t KXAgent_Cleartext::resolve_oid() {
    // A comparison result of 0 means the oid is not null, so it is already known.
    if (tbs_oid_eq(&version_oid_, &TBS_OID_NULL) == 0) {
        return 0;
    }
    if (!KXAgent_View_db::obj_dbid_to_oid(dbid_, &replica_uuid_, &version_oid_)) {
        // Put back to null so that whatever a failed look-up left behind is not taken for a
        // resolved oid on the next call.
        version_oid_ = TBS_OID_NULL;
        return KXA_ST_BAD_REQUEST;
    }
    return 0;
}

void KXAgent_Cleartext::gen_cache_pathname() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "gen_cache_pathname");
    char uuid[TBS_UUID_DSTR_SIZE];
    char oid[TBS_UUID_DSTR_SIZE];
    tbs_uuid_to_dstr(&replica_uuid_, uuid);
    tbs_oid_to_dstr(&version_oid_, oid);
    // The levels come from the oid's text alone. With a hash of 1000 the directory is the root
    // followed by /.c/, the replica's uuid, /3e and /f.
    const uint32_t h = strutl_str_to_hash32(0, oid);
    cache_dir_ = cache_root_ + "/.c/" + uuid + "/" + level1(h) + "/" + level2(h);
    cache_path_ = cache_dir_ + "/" + oid + "-" + text_mode_;
    trace.print(4, "Cache path name = %s", cache_path_.c_str());
}

bool KXAgent_Cleartext::cltxt_in_cache() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "cltxt_in_cache");
    fileutl_stat_t st;
    if (fileutl_stat(cache_path_.c_str(), 0, &st) != 0) {
        return false;
    }
    // A file someone else could have put there or could change is not the
    // version: it is fetched again over it, into the user's own place.
    std::string why;
    // Starts as the file itself and is replaced by a directory only if cache_dirs_trusted refuses
    // one, so the trace names the part that failed.
    std::string place = cache_path_;
    if (place_check_stat(st, k_place_own_file, &why) != 0 || !cache_dirs_trusted(&place, &why)) {
        trace.print(4, "%s not served from the cleartext cache: %s: %s", cache_path_.c_str(), place.c_str(),
                    why.c_str());
        return false;
    }
    trace.print(10, "%s found in cleartext cache.", cache_path_.c_str());
    return true;
}

bool KXAgent_Cleartext::cache_dirs_trusted(std::string* refused, std::string* why) const {
    // The root, then each directory below it down to the version's.
    std::string root = cache_root_;
    // Trailing slashes are dropped for the check, but a root of "/" alone is kept.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    std::vector<std::string> dirs{root};
    // The search starts past the slash that follows the root. For /cache/.c/U/3e/f it adds
    // /cache/.c, /cache/.c/U and /cache/.c/U/3e; the last directory has no slash after it and is
    // added separately.
    for (size_t at = cache_dir_.find('/', cache_root_.size() + 1); at != std::string::npos;
         at = cache_dir_.find('/', at + 1)) {
        dirs.push_back(cache_dir_.substr(0, at));
    }
    dirs.push_back(cache_dir_);
    for (const std::string& dir : dirs) {
        // Checked from the outside in, stopping at the first refusal, because whoever controls a
        // parent can replace everything below it.
        if (place_check(dir, k_place_trusted_dir, why) != 0) {
            if (refused != nullptr) {
                *refused = dir;
            }
            return false;
        }
    }
    return true;
}

tbs_status_t KXAgent_Cleartext::locate(int* in_cache) {
    *in_cache = 0;
    get_view_textmode();
    tbs_status_t st = resolve_oid();
    if (st != 0) {
        return st;
    }
    gen_cache_pathname();
    *in_cache = cltxt_in_cache() ? 1 : 0;
    return 0;
}

tbs_status_t KXAgent_Cleartext::check_cache(int* in_cache) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "check_cache");
    tbs_status_t st = locate(in_cache);
    if (st != 0 || *in_cache != 0) {
        return st;
    }
    // Asked only after a miss, so a cached version is served offline too. A return of 0 covers
    // both a hit and a miss that can be fetched; the caller has to look at *in_cache.
    if (!KXAgent_Server::is_online()) {
        std::string line;
        error_text_ += KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_OFFLINE);
        return KXA_ST_OFFLINE;
    }
    return 0;
}

// Gives an empty string until the path has been generated. The extra 1 skips the slash: with the
// root /cache the result starts at ".c/".
std::string KXAgent_Cleartext::get_relative_path() const {
    if (cache_path_.size() <= cache_root_.size() + 1) {
        return std::string();
    }
    return cache_path_.substr(cache_root_.size() + 1);
}

// Built from the same uuid, oid and text mode as the cache path, so locate must have succeeded
// first.
std::string KXAgent_Cleartext::gen_cleartext_url() const {
    char uuid[TBS_UUID_DSTR_SIZE];
    char oid[TBS_UUID_DSTR_SIZE];
    tbs_uuid_to_dstr(&replica_uuid_, uuid);
    tbs_oid_to_dstr(&version_oid_, oid);
    return std::string("/cltxt/") + uuid + "/" + oid + "/" + text_mode_;
}

tbs_status_t KXAgent_Cleartext::getcleartext(int* in_cache) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "getcleartext");
    // Remembered now because copying this object below moves listener_ away, after which the test
    // would give the other answer.
    const bool background = listener_ != nullptr;
    tbs_status_t st = check_cache(in_cache);
    if (st != 0 || *in_cache != 0) {
        return st;
    }
    // A foreground fetch uses this object, since the caller waits for it. A background fetch may
    // outlive the caller's object, so it gets a copy on the heap, which also takes the listener
    // along.
    KXAgent_Cleartext* fetcher = this;
    if (background) {
        fetcher = new (std::nothrow) KXAgent_Cleartext(*this);
        if (fetcher == nullptr) {
            return KXA_ST_NO_OBJECT;
        }
    }
    auto* request =
        new (std::nothrow) KXAgent_Cleartext_SB_req(background ? 1 : 0, replica_uuid_, version_oid_, fetcher);
    if (request == nullptr) {
        // Until a request exists to hold it, the copy still belongs to this method.
        if (background) {
            delete fetcher;
        }
        return KXA_ST_NO_OBJECT;
    }
    KXAgent_Scoreboard* entry = KXAgent_Scoreboard::create(request, background);
    if (entry == nullptr) {
        // In the background a null entry is taken to mean that the same version is already being
        // fetched, which is as good as having queued it. In the foreground it is an error, as the
        // caller expects the file.
        if (background) {
            char uuid[48];
            char oid[48];
            trace.print(4, "background cltxt already in progress (%s,%s)", tbs_uuid_to_str(&replica_uuid_, uuid),
                        tbs_oid_to_str(&version_oid_, oid));
            return 0;
        }
        return KXA_ST_NO_OBJECT;
    }
    auto* wrapper = new (std::nothrow) KXAgent_BG_Cleartext(entry);
    if (wrapper == nullptr) {
        // With no wrapper to carry the entry, it has to be released here.
        entry->release();
        return KXA_ST_NO_OBJECT;
    }
    if (background) {
        // The wrapper now belongs to the thread manager and must not be touched again. The 0
        // returned means queued, not fetched.
        KXAgent_Thread_Manager_Base::get_instance()->process_request(wrapper);
        return 0;
    }
    // This has to come before execute, because the thread does nothing more here until execute
    // returns.
    if (entry->is_linked()) {
        KXAgent_Thread_Manager_Base::get_instance()->promote_dependency(wrapper);
    }
    int status = 0;
    const int state = entry->execute(&status, &error_text_);
    if (state != KXA_SB_DONE) {
        char uuid[48];
        char oid[48];
        trace.print(2, "getcltxt(%s,%s) failed(%d): %s", tbs_uuid_to_str(&replica_uuid_, uuid),
                    tbs_oid_to_str(&version_oid_, oid), status, error_text_.c_str());
        // Left at 0, the status would tell the caller that the fetch had succeeded.
        if (status == 0) {
            // Cancelled before it ran: the agent is going away.
            status = KXA_ST_SHUTTING_DOWN;
        }
    }
    delete wrapper;
    // After a successful fetch *in_cache is still 0, as it records only what was there before; the
    // status is what counts.
    return status;
}

void KXAgent_Cleartext::remove_tmp() {
    if (!tmp_path_.empty()) {
        KXAgent_Util::remove_or_warn(tmp_path_);
    }
}

// Creation fails only when the directory was not there, could not be made, and is still not there
// as a directory after an EEXIST. The trust check that follows applies to old and new directories
// alike.
tbs_status_t KXAgent_Cleartext::make_cltxt_parent() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "make_cltxt_parent");
    fileutl_stat_t st;
    // Another fetch may make the directory at the same moment: that one is
    // as good, when it is there.
    if (fileutl_stat(cache_dir_.c_str(), 1, &st) != 0 && fileutl_mkpath(cache_dir_.c_str(), k_dir_mode, 1) != 0 &&
        (errno != EEXIST || fileutl_stat(cache_dir_.c_str(), 1, &st) != 0 || !S_ISDIR(st.st_mode))) {
        append_op_failed(&error_text_, "fileutl_mkpath", cache_dir_, errno);
        return KXA_ST_FAILURE;
    }
    // Nothing goes into a directory that someone else made or could change:
    // its files would be served as the view's versions.
    std::string refused;
    std::string why;
    if (!cache_dirs_trusted(&refused, &why)) {
        trace.print(2, "Cache directory %s refused: %s", refused.c_str(), why.c_str());
        std::string line;
        error_text_ +=
            KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_CACHE_VALIDATION, refused.c_str());
        return KXA_ST_FAILURE;
    }
    return 0;
}

tbs_status_t KXAgent_Cleartext::gen_tmp_path() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "gen_tmp_path");
    char path[4096];
    // Made in the version's own directory so that the later rename stays within one file system,
    // where it replaces the name in one step. make_cltxt_parent must therefore have run.
    FILE* file = fileutl_tmpfile_ext_binary(cache_dir_.c_str(), "", nullptr, path, sizeof path);
    if (file == nullptr) {
        const int error = errno;
        std::string line;
        error_text_ += KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_TMP_FILE, cache_dir_.c_str(),
                                            strerror(error));
        return KXA_ST_FAILURE;
    }
    // Only the name is needed: the empty file stays behind to reserve it, and the writers open it
    // by path.
    fclose(file);
    tmp_path_ = path;
    return 0;
}

tbs_status_t KXAgent_Cleartext::wan_fetch_cleartext() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "wan_fetch_cleartext");
    tbs_status_t st = make_cltxt_parent();
    if (st == 0) {
        st = gen_tmp_path();
    }
    if (st != 0) {
        return st;
    }
    trace.print(10, "Getting cleartext for %s from server.", cache_path_.c_str());
    const std::string url = gen_cleartext_url();
    trace.print(4, "Get url is %s", url.c_str());
    int32_t write_error = 0;
    {
        // The inner block destroys the command before the file is checked and renamed, so its
        // results have to be copied out inside it.
        Get_ClearText command(url, tmp_path_);
        command.run();
        KXAgent_View* view = KXAgent_View_Handler::get_view();
        tbs_status_t server_status = 0;
        st = command.check_rpc_status(KXAgent_Log::get_instance(view->get_storage_location()), error_text_,
                                      &server_status);
        // Kept apart from the status: the server may answer well while writing the bytes to the
        // local disk fails. Without this check a truncated file could be cached.
        write_error = command.get_write_error();
        trace.print(4, "Status from get_cleartext_cmd = %d", static_cast<int>(st));
    }
    std::string line;
    if (st != 0) {
        error_text_ += KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FETCH, url.c_str());
        remove_tmp();
        return st;
    }
    if (write_error != 0) {
        imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_CLTXT_IO, url.c_str());
        error_text_ += KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_CLTXT_IO, url.c_str());
        remove_tmp();
        return KXA_ST_FAILURE;
    }
    // finalize_cltxt removes the temporary file on its own failures, so no clean-up is needed
    // here.
    st = finalize_cltxt();
    trace.print(4, "Returning %d (%s)", static_cast<int>(st), error_text_.c_str());
    return st;
}

tbs_status_t KXAgent_Cleartext::finalize_cltxt() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "finalize_cltxt");
    fileutl_stat_t tmp;
    if (fileutl_stat(tmp_path_.c_str(), 1, &tmp) != 0) {
        append_op_failed(&error_text_, "fileutl_stat", tmp_path_, errno);
        remove_tmp();
        return KXA_ST_FAILURE;
    }
    // Clears the write bits and all access for group and other, and 07777 strips the file type:
    // 0755 becomes 0500 and 0600 becomes 0400.
    if (chmod(tmp_path_.c_str(), tmp.st_mode & ~k_not_cached & 07777) != 0) {
        append_op_failed(&error_text_, "chmod", tmp_path_, errno);
        remove_tmp();
        return KXA_ST_FAILURE;
    }
    // The bytes before the name: a power cut can keep the rename and lose the
    // bytes of a file never synced (ext4 allocates them at write-back), and
    // the cache would serve an empty version. The directory is not synced: a
    // name lost is a cache miss, fetched again.
    if (sync_cleartext_bytes(tmp_path_) != 0) {
        append_op_failed(&error_text_, "fsync", tmp_path_, errno);
        remove_tmp();
        return KXA_ST_FAILURE;
    }
    const int renamed = fileutl_rename(tmp_path_.c_str(), cache_path_.c_str());
    // Saved at once, as tracing and formatting may change errno before the message is built.
    const int rename_error = errno;
    trace.print(4, "Status from rename %d", renamed);
    if (renamed == 0) {
        return 0;
    }
    // Prepared now but added to error_text_ only on a real failure, so that losing a race to
    // another fetch leaves no error message behind.
    std::string not_renamed;
    KXAgent_Util::format(not_renamed, _kxa_lib_lib_msg_table_adr(), KXA_LIB_RENAME_TMP, tmp_path_.c_str(),
                         cache_path_.c_str(), strerror(rename_error));
    remove_tmp();
    // A failed rename is forgiven if the cached file has the same size, none of the forbidden bits
    // and passes the ownership check. Mode 0400 passes; 0440 does not, as 0040 remains after the
    // mask.
    fileutl_stat_t cached;
    if (fileutl_stat(cache_path_.c_str(), 1, &cached) != 0) {
        const int error = errno;
        error_text_ += not_renamed;
        append_op_failed(&error_text_, "fileutl_stat", cache_path_, error);
        return KXA_ST_FAILURE;
    }
    // Another thread or process of the user's cached the same version first.
    if (static_cast<int64_t>(cached.st_size) == static_cast<int64_t>(tmp.st_size) &&
        (cached.st_mode & k_not_cached) == 0 && place_check(cache_path_, k_place_own_file) == 0) {
        return 0;
    }
    std::string line;
    error_text_ += not_renamed;
    error_text_ += KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FILE_EXISTS, cache_path_.c_str());
    return KXA_ST_FAILURE;
}

tbs_status_t KXAgent_Cleartext::adopt(const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cl, "adopt");
    int in_cache = 0;
    // Uses locate and not check_cache because the bytes are already local, so being offline must
    // not stop the adoption.
    tbs_status_t st = locate(&in_cache);
    if (st != 0) {
        return st;
    }
    std::string line;
    // The version is already cached, so the given file is surplus and goes. Failing to remove it
    // is reported as an error even though the cache is in order.
    if (in_cache != 0) {
        if (unlink(path.c_str()) != 0) {
            error_text_ +=
                KXAgent_Util::format(line, _tbs_cmsg_tbs_msg_table_adr(), k_tbs_unlink, path.c_str(), strerror(errno));
            return KXA_ST_FAILURE;
        }
        return 0;
    }
    st = make_cltxt_parent();
    if (st == 0) {
        st = gen_tmp_path();
    }
    if (st != 0) {
        return st;
    }
    trace.print(10, "Getting cleartext for %s from view private file %s.", cache_path_.c_str(), path.c_str());
    // Copies to the temporary name, so that an interrupted copy is never found as a cached
    // version.
    const int copied = fileutl_cp(path.c_str(), tmp_path_.c_str(), FILEUTL_CP_MERGE);
    trace.print(4, "Status from fileutl_cp = %d", copied);
    if (copied != 0) {
        append_op_failed(&error_text_, "fileutl_cp", tmp_path_, errno);
        remove_tmp();
        st = KXA_ST_FAILURE;
    } else {
        st = finalize_cltxt();
    }
    trace.print(4, "Returning %d (%s)", static_cast<int>(st), error_text_.c_str());
    return st;
}
