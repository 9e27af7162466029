/*
 * Manages one view's storage directory: its ".kesto" settings, lock file, cache directory,
 * database and current generation number. A view is built either from its fields and brought up by
 * create, or from its location alone and brought up by start, which reads the fields back from the
 * metadata. Both then take the lock, write the metadata, open the database through the installed
 * services, set the generation and register with the driver. Updates take turns through one owner
 * slot guarded by update_mutex_. The services pointer, the server tag copy and the lock flag are
 * shared by the whole process.
 */
#include "lib/agentcore/kxagent_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/server_lock.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/tbs/tbs_fstat.h"
#include "platform/ownplace.h"

namespace {

const char k_view_class[] = "KXAgent_View";

// Set by the first successful lock and not cleared by unlock, so lock_taken tells whether this
// process has ever held a view lock, not whether it holds one now.
std::atomic<bool> g_lock_taken{false};
const char k_metadata_name[] = ".kesto";
const char k_lock_name[] = ".pid";
const char k_ipc_name[] = ".ripc";
const char k_cache_marker[] = ".cltxt_cache";
constexpr uint32_t k_default_cache_size = 4194304;

// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<KXAgent_View_Services*> g_services{nullptr};

// The server tag the process last read or was given: what cleanup
// unregisters, also from a view made from the storage location only.
std::mutex g_tag_mutex;
// Empty until a tag is first set, which cleanup takes as nothing to unregister. An empty string
// stored here still counts as a tag.
std::optional<std::string> g_server_tag_copy;

void set_server_tag_copy(const std::string& tag) {
    std::lock_guard<std::mutex> hold(g_tag_mutex);
    g_server_tag_copy = tag;
}

// Returns a copy made under the mutex, so the caller can go on using it while another thread sets
// a new tag.
std::optional<std::string> server_tag_copy() {
    std::lock_guard<std::mutex> hold(g_tag_mutex);
    return g_server_tag_copy;
}

// The arguments must match the placeholders of the message at index, since the compiler cannot
// check them here. The buffer is over 150 KB and so comes from the heap, not the thread's stack. A
// message that cannot be formatted gives an empty string, so an empty error text does not mean
// success.
std::string message(int index, ...) {
    auto buf = std::make_unique<char[]>(KXA_FORMAT_BUF_SIZE);
    va_list args;
    va_start(args, index);
    int need = imsg_vsnprintf_msg(buf.get(), KXA_FORMAT_BUF_SIZE, _kxa_lib_lib_msg_table_adr(), index, args);
    va_end(args);
    if (need < 0) return std::string();
    return std::string(buf.get());
}

// A value that would break the line form of ".kesto": a line end would
// start a key of its own, a NUL cut the line.
bool fits_line(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Makes dir and its missing parents with mode: 0, or the errno value.
int make_dirs(const std::string& dir, mode_t mode) {
    // Works upwards first: for "/a/b/c" with only "/a" present, the call for "/a/b" finds "/a" and
    // makes "/a/b", then "/a/b/c" is made. The empty parent of a one-part path such as "/a" ends
    // the recursion.
    if (dir.empty()) return ENOENT;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::string parent = KXAgent_Util::parent_path(dir);
    if (!parent.empty() && parent != dir) {
        if (int error = make_dirs(parent, mode); error != 0) return error;
    }
    // EEXIST is no failure here, because another process may make the same directory between the
    // stat above and this call.
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
    return 0;
}

}  // namespace

// Returns the services that were installed before, so a caller can put them back. Null is allowed:
// create and start then fail with KXA_ST_NS_CACHE_INIT, and closing a database is skipped.
KXAgent_View_Services* kxa_view_services_install(KXAgent_View_Services* services) {
    return g_services.exchange(services);
}

// ---- Construction ---------------------------------------------------------------------

KXAgent_View* KXAgent_View::new_from_storage(const std::string& location) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "ctor-viewstorage");
    KXAgent_View* view = new (std::nothrow) KXAgent_View();
    if (view == nullptr) return nullptr;
    view->location_ = location;
    view->init();
    return view;
}

// Takes every setting from the caller, ready for create, and touches nothing on disk. The cache
// size begins at the default of 4194304. The caller owns the result, which is null when memory
// runs out.
KXAgent_View* KXAgent_View::new_from_fields(const std::string& location, const std::string& cache_dir,
                                            const std::string& uuid, const std::string& server_tag,
                                            const std::string& text_mode, const std::string& view_type,
                                            bool preserve_vob_mtime) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "ctor-list");
    KXAgent_View* view = new (std::nothrow) KXAgent_View();
    if (view == nullptr) return nullptr;
    view->location_ = location;
    view->cache_dir_ = cache_dir;
    // A text that does not parse keeps the nil uuid; create refuses it.
    view->uuid_text_ = uuid;
    (void)view->set_view_uuid(uuid);
    view->server_tag_ = server_tag;
    set_server_tag_copy(server_tag);
    view->text_mode_ = text_mode;
    view->view_type_ = view_type;
    view->preserve_vob_mtime_ = preserve_vob_mtime;
    view->cache_size_ = k_default_cache_size;
    view->init();
    return view;
}

// Derives the file paths from location_, so it must run after location_ is set and again if that
// ever changes. A location "/v/x" gives "/v/x/.kesto", "/v/x/.ripc" and "/v/x/.pid".
void KXAgent_View::init() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "init");
    metadata_path_ = location_ + "/" + k_metadata_name;
    ipc_path_ = location_ + "/" + k_ipc_name;
    lock_path_ = location_ + "/" + k_lock_name;
    trace.print(4, "this=%p server tag=%s", static_cast<void*>(this), server_tag_.c_str());
}

// The database is closed before the lock is given up, so another agent that gets the lock does not
// meet a database still open here. After cleanup_storage both steps find nothing left to do.
KXAgent_View::~KXAgent_View() {
    if (view_db_ != nullptr) {
        // Closing prints ("Db closed"), where a raise would be delivered and
        // leave the rest of the view undone: it waits for the next delivery point.
        pfm_inhibit_undelivered();
        if (KXAgent_View_Services* services = g_services.load()) services->close_db(view_db_);
        pfm_enable_undelivered();
        view_db_ = nullptr;
    }
    if (is_locked()) unlock();
}

// Converts the stored text to the mode value and back, which yields the library's own spelling of
// it. A text that is not a known mode gives an empty string.
std::string KXAgent_View::get_view_textmode() const {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "get_view_textmode");
    trace.print(4, "Converting %s to native mode", text_mode_.c_str());
    tbs_text_mode_t mode{};
    if (tbs_str_to_text_mode(text_mode_.c_str(), &mode) != 0) {
        return std::string();
    }
    return tbs_text_mode_to_str(mode);
}

// ---- Creation and start ---------------------------------------------------------------

tbs_status_t KXAgent_View::create() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "create");
    // The uuid names the database's generation record and the driver's
    // channel: a view must not come into being without one that parses.
    if (tbs_uuid_eq(&uuid_, &TBS_UUID_NULL)) {
        trace.print(4, "Invalid view UUID %s", uuid_text_.c_str());
        error_text_ = message(KXA_LIB_BAD_UUID, uuid_text_.c_str(), location_.c_str());
        return KXA_ST_BAD_VIEW;
    }
    if (tbs_status_t status = create_view_storage(); status != 0) return status;
    if (tbs_status_t status = validate_create_cache_dir(); status != 0) return status;
    if (!lock()) {
        // Another process holds the lock of the storage made here: it works
        // in it, so the storage is no longer this view's to remove.
        if (lock_cookie_ == -2) storage_made_ = false;
        return KXA_ST_VIEW_LOCKED;
    }
    if (tbs_status_t status = create_metadata_file(); status != 0) return status;
    KXAgent_View_Services* services = g_services.load();
    if (services == nullptr || services->cache_init() != 0) return KXA_ST_NS_CACHE_INIT;
    if (tbs_status_t status = services->start_db(location_, uuid_text_, &view_db_); status != 0) return status;
    if (services->create_vns_view(uuid_, 1) != 0) {
        trace.print(2, "Failed to create vns entry for view.");
        return KXA_ST_FAILURE;
    }
    // A new view begins at generation 1, the same number its vns entry was just created with.
    set_current_gn(1, false);
    return register_tavo();
}

// Brings up an existing view. The settings are read first because the later steps need the uuid
// and tag. Nothing is written before the lock is held, so an agent that loses the race leaves the
// holder's metadata alone.
tbs_status_t KXAgent_View::start() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "start");
    if (tbs_status_t status = read_metadata_file(true); status != 0) return status;
    if (!lock()) return KXA_ST_VIEW_LOCKED;
    // Besides saving the settings again, this records the server URL in use now, which may differ
    // from the one in the file just read.
    if (create_metadata_file() != 0) return KXA_ST_METADATA_REWRITE;
    KXAgent_View_Services* services = g_services.load();
    if (services == nullptr || services->cache_init() != 0) return KXA_ST_NS_CACHE_INIT;
    if (tbs_status_t status = services->start_db(location_, uuid_text_, &view_db_); status != 0) {
        error_text_ += message(KXA_LIB_DB_INIT, status);
        return status;
    }
    uint32_t gn = 0;
    // When no generation can be read, the vns entry is created anew and the view starts from
    // generation 0, unlike create, which starts from 1.
    if (services->get_vns_view_gn(&gn) != 0) {
        gn = 0;
        if (services->create_vns_view(uuid_, 0) != 0) return KXA_ST_FAILURE;
    }
    set_current_gn(gn, false);
    return register_tavo();
}

tbs_status_t KXAgent_View::create_view_storage() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "create_view_storage");
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the location counts as existing even when
    // its target is missing.
    int error = lstat(location_.c_str(), &st) == 0 ? EEXIST : 0;
    // The location itself is made by one mkdir: when another process made it
    // since the look, that mkdir fails, and the storage stays the other's.
    std::string dir = location_;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string parent = KXAgent_Util::parent_path(dir);
    if (error == 0 && !parent.empty()) error = make_dirs(parent, 0700);
    if (error == 0 && mkdir(dir.c_str(), 0700) != 0) error = errno;
    if (error == EEXIST) {
        error_text_ = message(KXA_LIB_VIEW_EXISTS, location_.c_str());
        return KXA_ST_VIEW_EXISTS;
    }
    if (error != 0) {
        error_text_ = message(KXA_LIB_STORAGE_CREATE, static_cast<int>(KXA_ST_CREATE_DIR), location_.c_str());
        return KXA_ST_CREATE_DIR;
    }
    // Set only after this view's own mkdir succeeded. It is what permits cleanup_storage to delete
    // the whole directory.
    storage_made_ = true;
    return 0;
}

// Accepts a directory that already carries the cache marker, or prepares a missing or empty one
// and puts the marker in it. Checks use a copy with forward slashes, while cache_dir_ keeps its
// spelling for messages and the metadata.
tbs_status_t KXAgent_View::validate_create_cache_dir() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "validate_create_cache_dir");
    std::string dir = cache_dir_;
    KXAgent_Util::to_forward_slashes(dir);
    const std::string marker = dir + "/" + k_cache_marker;
    // The driver serves the cache's files as the view's versions: a directory
    // another user made first, or could change, is not taken, marker or not.
    const auto trusted = [&] {
        std::string why;
        if (place_check(dir, k_place_trusted_dir, &why) == 0) return true;
        trace.print(2, "Cache directory %s refused: %s", cache_dir_.c_str(), why.c_str());
        error_text_ = message(KXA_LIB_CACHE_VALIDATION, cache_dir_.c_str());
        return false;
    };
    struct stat st {};
    // This test must come before the search below, which looks in the directory itself as well as
    // its ancestors: in the other order an existing cache would be refused as nested.
    if (stat(marker.c_str(), &st) == 0) {
        if (!trusted()) return KXA_ST_DIR_OPEN;
        trace.print(2, "Cache directory %s validated", cache_dir_.c_str());
        return 0;
    }
    // A cache may not lie inside another one: with a marker in "/c", the directory "/c/sub" is
    // refused.
    if (KXAgent_Util::find_in_ancestors(k_cache_marker, dir)) {
        error_text_ = message(KXA_LIB_CACHE_NESTED, cache_dir_.c_str());
        return KXA_ST_DIR_NESTED;
    }
    if (lstat(dir.c_str(), &st) == 0) {
        if (!trusted()) return KXA_ST_DIR_OPEN;
        DIR* listing = opendir(dir.c_str());
        if (listing == nullptr) {
            error_text_ = message(KXA_LIB_CACHE_VALIDATION, cache_dir_.c_str());
            return KXA_ST_DIR_OPEN;
        }
        bool empty = true;
        while (struct dirent* entry = readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                empty = false;
                break;
            }
        }
        closedir(listing);
        if (!empty) {
            error_text_ = message(KXA_LIB_CACHE_VALIDATION, cache_dir_.c_str());
            return KXA_ST_DIR_NOT_EMPTY;
        }
    }
    // Succeeds without change when the directory is already there, which is the case for the empty
    // one accepted above.
    if (make_dirs(dir, 0700) != 0) {
        error_text_ = message(KXA_LIB_CACHE_CREATE, 1, marker.c_str());
        return KXA_ST_CREATE_DIR;
    }
    // Made here, or by someone else since the look.
    if (!trusted()) return KXA_ST_DIR_OPEN;
    // There is no O_EXCL, so a marker another process made in the meantime is accepted. O_NOFOLLOW
    // makes the open fail if the marker's name is a symbolic link.
    int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_text_ = message(KXA_LIB_CACHE_CREATE, errno, marker.c_str());
        return KXA_ST_CREATE_DIR;
    }
    close(fd);
    return 0;
}

// ---- Metadata -------------------------------------------------------------------------

tbs_status_t KXAgent_View::create_metadata_file() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "create_metadata_file");
    const std::string url = KXAgent_Server::get_server_url();
    const std::string* values[] = {&uuid_text_, &server_tag_, &text_mode_, &view_type_, &url, &cache_dir_};
    for (const std::string* value : values) {
        if (!fits_line(*value)) {
            trace.print(1, "A setting of %s holds a line end or NUL; not written", metadata_path_.c_str());
            return KXA_ST_WRITE_FILE;
        }
    }
    std::string text;
    text += "versionid=1.0\n";
    text += "view-uuid=" + uuid_text_ + "\n";
    text += "server-tag=" + server_tag_ + "\n";
    text += "text-mode=" + text_mode_ + "\n";
    text += "view-type=" + view_type_ + "\n";
    text += std::string("preserve-vob-modified-time=") + (preserve_vob_mtime_ ? "true" : "false") + "\n";
    text += "server-url=" + url + "\n";
    text += "cltxt-cache-dir=" + cache_dir_ + "\n";
    text += "cache-size=" + std::to_string(cache_size_) + "\n";
    // Rewritten at every start: a crash during the write must leave the old
    // file, not a truncated one that no later start can read.
    if (!KXAgent_Util::replace_file(metadata_path_, text)) {
        trace.print(1, "%s cannot be written. errno: %d", metadata_path_.c_str(), errno);
        return KXA_ST_WRITE_FILE;
    }
    return 0;
}

namespace {

// A value of the metadata file (file) that names what: itself, or, when it
// names no place, empty, and the view log of the storage location says why.
std::string named_or_refused(const std::string& value, kxa_named_t what, const std::string& file,
                             const std::string& location) {
    // An empty value passes unchecked and unlogged. A refused one also comes back empty, so for
    // the server tag is_valid then reports it as missing.
    const tbs_status_t status = value.empty() ? 0 : KXAgent_Util::check_named(value, what);
    if (status == 0) return value;
    const int bad = what == kxa_named_t::name ? KXA_LIB_FILE_BAD_NAME : KXA_LIB_FILE_BAD_PATH;
    const std::string text = KXAgent_Util::refusal(status, value, bad, KXA_LIB_FILE_LONG_NAME, file.c_str());
    KXAgent_Log::get_instance(location)->write_log(KXA_LOG_ERROR, "%s", text.c_str());
    return std::string();
}

}  // namespace

// Fills the fields from the file and stops at the first line that fails, leaving fields already
// read in place. Unknown keys, among them versionid and server-url, are skipped. With validate
// set, a file that reads well must also pass is_valid.
tbs_status_t KXAgent_View::read_metadata_file(bool validate) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "read_metadata_file");
    std::ifstream in(metadata_path_, std::ios::binary);
    if (!in) {
        trace.print(4, "%s open failed. errno: %d", metadata_path_.c_str(), errno);
        return KXA_ST_NO_VIEW;
    }
    tbs_status_t status = 0;
    std::string line;
    while (status == 0 && std::getline(in, line)) {
        trace.print(4, "Read line [%s]", line.c_str());
        if (line.empty()) continue;
        // Only the first "=" separates, so a value may hold more of them: "text-mode=a=b" gives
        // the value "a=b". A line of blanks is not empty and has no "=", so it is a format error.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            status = KXA_ST_METADATA_FORMAT;
            break;
        }
        const std::string key = KXAgent_Util::trim(std::string_view(line).substr(0, eq));
        const std::string value = KXAgent_Util::trim(std::string_view(line).substr(eq + 1));
        if (key == "view-uuid") {
            status = set_view_uuid(value);
            if (status != 0) {
                const std::string said = message(KXA_LIB_BAD_UUID, value.c_str(), location_.c_str());
                error_text_ += said;
                KXAgent_Log::get_instance(location_)->write_log(KXA_LOG_ERROR, "%s", said.c_str());
            }
        } else if (key == "server-tag") {
            server_tag_ = named_or_refused(value, kxa_named_t::name, metadata_path_, location_);
            set_server_tag_copy(server_tag_);
            trace.print(4, "this=%p server tag=%s", static_cast<void*>(this), server_tag_.c_str());
        } else if (key == "text-mode") {
            text_mode_ = value;
        } else if (key == "view-type") {
            view_type_ = value;
        } else if (key == "cltxt-cache-dir") {
            cache_dir_ = named_or_refused(value, kxa_named_t::absolute_path, metadata_path_, location_);
        } else if (key == "preserve-vob-modified-time") {
            preserve_vob_mtime_ = value == "true";
        } else if (key == "cache-size") {
            std::string local_error;
            unsigned long number = 0;
            bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            tbs_status_t size_status = 0;
            // The range test comes before the cast to 32 bits: 4294967296 would otherwise become
            // 0. An empty value or one with a sign is already refused by the digit test.
            if (!digits || strutl_strtoul(value.c_str(), 10, &number) != 0 || number > UINT32_MAX) {
                local_error = message(KXA_LIB_PARSE_ERROR, metadata_path_.c_str());
                size_status = KXA_ST_METADATA_FORMAT;
            } else {
                // persist is false because the file is still being read: saving now would write it
                // back with the fields of later lines not yet filled.
                size_status = set_cache_size(static_cast<uint32_t>(number), local_error, false);
            }
            if (size_status != 0) {
                imsg_print(6, _tbs_cmsg_tbs_msg_table_adr(), 0, local_error.c_str());
                status = KXA_ST_METADATA_FORMAT;
            }
        }
    }
    trace.print(4, "Status from reading metadata file = %d", status);
    if (status == 0 && validate && !is_valid()) status = KXA_ST_BAD_VIEW;
    return status;
}

// Goes through all the checks even after one fails, so the trace and result cover the whole view.
// The URL comes from the agent's server settings, not from the metadata file.
bool KXAgent_View::is_valid() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "is_valid");
    const std::string url = KXAgent_Server::get_server_url();
    auto shown = [](const std::string& text) { return text.empty() ? "EMPTY" : text.c_str(); };
    trace.print(4, "server tag = %s, text mode = %s, uuid = %s, type = %s, server url = %s", shown(server_tag_),
                shown(text_mode_), shown(uuid_text_), shown(view_type_), shown(url));
    bool valid = true;
    const char* where = location_.c_str();
    if (server_tag_.empty()) {
        error_text_ = message(KXA_LIB_NO_SERVER_TAG, where);
        valid = false;
    }
    if (text_mode_.empty()) {
        error_text_ = message(KXA_LIB_NO_TEXT_MODE, where);
        valid = false;
    }
    if (uuid_text_.empty()) {
        error_text_ += message(KXA_LIB_NO_UUID, where);
        valid = false;
    }
    // The text can be present while the uuid is nil, since new_from_fields keeps a text that does
    // not parse.
    if (tbs_uuid_eq(&uuid_, &TBS_UUID_NULL)) {
        error_text_ += message(KXA_LIB_BAD_UUID, uuid_text_.c_str(), where);
        valid = false;
    }
    if (url.empty()) {
        error_text_ += message(KXA_LIB_BAD_SERVER_INFO, where);
        valid = false;
    }
    if (view_type_.empty()) {
        error_text_ += message(KXA_LIB_NO_VIEW_TYPE, where);
        valid = false;
    }
    return valid;
}

tbs_status_t KXAgent_View::set_view_uuid(const std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "set_view_uuid");
    tbs_uuid_t parsed{};
    // The text itself names the view's pipe directory and is written back
    // to the metadata: a uuid followed by more would name another place.
    if (tbs_str_to_uuid_whole(text, &parsed) != 0) {
        trace.print(4, "Invalid view UUID %s", text.c_str());
        return KXA_ST_BAD_VIEW;
    }
    // Text and parsed value change together and only after a successful parse, so a refused text
    // leaves the earlier pair in place.
    uuid_text_ = text;
    uuid_ = parsed;
    return 0;
}

// The cache is asked first, and cache_size_ changes only when it accepts the size. With persist
// the metadata is rewritten too; if that fails, the error is returned but the new size stays in
// effect for this process. Error texts are appended to error_text, not put in its place.
tbs_status_t KXAgent_View::set_cache_size(uint32_t size, std::string& error_text, bool persist) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "set_cache_size");
    KXAgent_View_Services* services = g_services.load();
    tbs_status_t status = services != nullptr ? services->cache_set_size(size, !persist) : 1001;
    if (status == 0) {
        cache_size_ = size;
        if (persist) {
            if (tbs_status_t written = create_metadata_file(); written != 0) {
                error_text += message(KXA_LIB_CACHE_SAVE);
                return written;
            }
        }
        return 0;
    }
    if (status == TBS_ST_EINVAL) {
        error_text += message(KXA_LIB_CACHE_MINIMUM, size, KXA_CACHE_MIN_SIZE);
        return KXA_ST_FAILURE;
    }
    error_text += message(KXA_LIB_CACHE_SIZE, size, tbs_strerror(status));
    return KXAgent_Util::map_status(status);
}

// ---- Lock and registration ------------------------------------------------------------

bool KXAgent_View::lock() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "lock");
    int holder = 0;
    lock_cookie_ = server_lock_set(lock_path_.c_str(), &holder);
    if (lock_cookie_ == -2) {
        trace.print(4, "PID %d owns view lock %s", holder, lock_path_.c_str());
        return false;
    }
    if (lock_cookie_ == -1) {
        trace.print(4, "system error trying to get view lock %s", lock_path_.c_str());
        return false;
    }
    trace.print(4, "lock cookie %d for lock file %s", lock_cookie_, lock_path_.c_str());
    g_lock_taken.store(true);
    return true;
}

bool KXAgent_View::lock_taken() { return g_lock_taken.load(); }

void KXAgent_View::unlock() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "unlock");
    // Only a held lock is cleared: clearing after a failed attempt would take
    // the lock and remove another agent's file once that agent has ended.
    if (lock_cookie_ > 0) server_lock_clear(lock_path_.c_str(), lock_cookie_);
    // Marks the lock as not held, so a second unlock does not clear the file again.
    lock_cookie_ = -2;
}

tbs_status_t KXAgent_View::register_tavo() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "register_tavo");
    KXAgent_TAVO_Ioctl cmd(this);
    tbs_status_t status = cmd.register_view();
    trace.print(2, "Status from register_view = %d", status);
    return KXAgent_Util::map_status(status);
}

// Unregisters with the process's tag copy, because a view made from its location alone has no tag
// of its own until its metadata is read. Works on a copied info record and returns the driver's
// status unmapped, unlike register_tavo.
tbs_status_t KXAgent_View::cleanup() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "cleanup");
    std::optional<std::string> tag = server_tag_copy();
    if (!tag) {
        trace.print(4, "No view tag found to unregister");
        return TBS_ST_ERR;
    }
    // The view's own tag stays as it is: EndView runs here on a pool thread
    // while driver threads read it.
    KXAgent_TAVO_View_Info info = KXAgent_TAVO_Ioctl::info_of(this);
    info.server_tag = *tag;
    KXAgent_TAVO_Ioctl cmd(info);
    trace.print(2, "Calling unregister_view for server tag: %s", tag->c_str());
    tbs_status_t status = cmd.unregister_view();
    trace.print(2, "Status from unregister_view = %d", status);
    return status;
}

// Closes the database and releases the lock before deleting, since both have their files in the
// storage. Returns an empty string, or a message naming the directory that could not be removed.
std::string KXAgent_View::cleanup_storage() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "cleanup_storage");
    // The view database made the storage the current directory.
    if (chdir("/") != 0) trace.print(4, "chdir / failed: errno %d", errno);
    if (view_db_ != nullptr) {
        if (KXAgent_View_Services* services = g_services.load()) services->close_db(view_db_);
        view_db_ = nullptr;
    }
    if (is_locked()) unlock();
    // A storage this view did not make, or another process's since, stays.
    // One that cannot be removed is named to the caller: this view is the
    // last to know of it.
    std::string left;
    if (storage_made_ && !location_.empty() && fileutl_rm(location_.c_str(), FILEUTL_WALK_DESCEND) != 0) {
        // Saved at once, because the trace call may change errno before the message is built.
        const int error = errno;
        trace.print(1, "%s not removed: errno %d", location_.c_str(), error);
        KXAgent_Util::format(left, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE, location_.c_str(), strerror(error));
    }
    // A second call therefore deletes nothing, even if another process has since made a storage at
    // the same place.
    storage_made_ = false;
    return left;
}

// ---- Generation and updates ----------------------------------------------------------

uint32_t KXAgent_View::get_current_gn() {
    std::lock_guard<std::mutex> lock(update_mutex_);
    return current_gn_;
}

// With set true, threads in wait_for_running_update go on although the update still owns the slot.
// create and start pass false, as no update is running then.
void KXAgent_View::set_current_gn(uint32_t gn, bool set) {
    std::lock_guard<std::mutex> lock(update_mutex_);
    current_gn_ = gn;
    gn_set_ = set;
    update_cond_.notify_all();
}

// Claims the single update slot. Without wait it returns false at once when the slot is taken and
// leaves *gn untouched; otherwise it blocks until the slot is free. owner must not be null, since
// null marks a free slot.
bool KXAgent_View::update_start(const void* owner, uint32_t* gn, bool wait) {
    std::unique_lock<std::mutex> lock(update_mutex_);
    if (update_owner_ != nullptr && !wait) {
        return false;
    }
    update_cond_.wait(lock, [this] { return update_owner_ == nullptr; });
    update_owner_ = owner;
    // Cleared for the new update, or wait_for_running_update would return on the flag left by the
    // one before.
    gn_set_ = false;
    *gn = current_gn_;
    return true;
}

void KXAgent_View::update_end(const void* owner) {
    update_end(owner, [] {});
}

// Runs last under update_mutex_, before the slot is freed, so its effects are complete when the
// next update starts. last must not call get_current_gn, set_current_gn or other methods that take
// this mutex, or the thread would block itself. It runs even when owner does not hold the slot.
void KXAgent_View::update_end(const void* owner, const std::function<void()>& last) {
    std::lock_guard<std::mutex> lock(update_mutex_);
    last();
    if (update_owner_ == owner) {
        update_owner_ = nullptr;
    }
    // All waiters are woken because two conditions share this variable: a single wake-up could
    // reach a thread whose condition does not hold yet and be lost for the others.
    update_cond_.notify_all();
}

const void* KXAgent_View::get_update() {
    std::lock_guard<std::mutex> lock(update_mutex_);
    return update_owner_;
}

// The answer may be out of date on return. To start an update only when none runs, call
// update_start with wait false, which tests and claims in one step.
bool KXAgent_View::update_in_progress() {
    std::lock_guard<std::mutex> lock(update_mutex_);
    return update_owner_ != nullptr;
}

// Returns when no update owns the slot or the running one has set its generation, so callers need
// not wait for the rest of that update.
void KXAgent_View::wait_for_running_update() {
    std::unique_lock<std::mutex> lock(update_mutex_);
    update_cond_.wait(lock, [this] { return update_owner_ == nullptr || gn_set_; });
}

// Built on first use and kept, so a server tag that changes later does not alter the root.
// root_mutex_ lets several threads make the first call.
std::string KXAgent_View::get_view_root() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "get_view_root");
    std::lock_guard<std::mutex> lock(root_mutex_);
    if (view_root_.empty()) {
        std::string dir;
        // Without a driver the directory stays empty: the root is then the
        // tag alone below the top, as the driver's status is not examined.
        (void)kxagent_tavo_get_viewtag_dir(1, dir);
        view_root_ = dir + "/" + server_tag_;
        trace.print(4, "Root is %s", view_root_.c_str());
    }
    return view_root_;
}

bool KXAgent_View::is_view_root(const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "is_view_root");
    return KXAgent_Util::paths_equal(path, get_view_root());
}

std::string KXAgent_View::strip_view_root(const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_class, "strip_view_root");
    std::string root = get_view_root();
    trace.print(4, "root = %s, path = %s (%s) ", root.c_str(), path.c_str(), path.c_str());
    std::string global_root = root;
    std::string global_path = path;
    KXAgent_Util::to_forward_slashes(global_root);
    KXAgent_Util::to_forward_slashes(global_path);
    trace.print(4, "globalized root = %s, path = %s ", global_root.c_str(), global_path.c_str());
    const size_t at = global_path.find(global_root);
    if (at == std::string::npos) {
        return path;
    }
    // The position comes from the converted copy but the cut is made in path itself, so the rest
    // keeps its own slashes. This relies on the conversion keeping the length. With root
    // "/view/t1", the path "\view\t1\a" gives "\a", and the root itself gives an empty string.
    std::string stripped = path.substr(at + global_root.size());
    trace.print(4, "Found view_root, new path = %s", stripped.c_str());
    return stripped;
}
