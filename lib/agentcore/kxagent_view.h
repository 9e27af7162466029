// The view object: the view storage directory and the files in it (".kesto",
// the metadata; ".pid", the view lock), the view's identity (uuid, server
// tag, text mode, view type), its cleartext cache directory and cache size,
// the view database handle, the driver registration, and the generation of
// its name space with the one update that may run at a time. The agent owns
// one, installed with the view handler.
//
// The settings are fixed once the view is created or started and read
// without a lock; the generation and the update owner are guarded by the
// update mutex, the view root by the root mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_View_db;

// The smallest total size of the name-space caches that a size may give.
inline constexpr uint32_t KXA_CACHE_MIN_SIZE = 4194304;

// What the view needs of the layers above the agent core: the name-space
// caches and the view database. The name space installs it when the program
// starts.
class KXAgent_View_Services {
public:
    virtual ~KXAgent_View_Services() = default;
    // Sizes the name-space caches: 0 or a failure.
    virtual tbs_status_t cache_init() = 0;
    // New total cache size; raise turns a size under KXA_CACHE_MIN_SIZE into
    // that size, else such a size (but 0) is refused with TBS_ST_EINVAL.
    virtual tbs_status_t cache_set_size(uint32_t size, bool raise) = 0;
    // Makes the view database handle of the storage and starts it; *db gets
    // the handle also when starting fails (close it with close_db).
    virtual tbs_status_t start_db(const std::string& storage, const std::string& uuid_text, KXAgent_View_db** db) = 0;
    // Closes and deletes a handle start_db gave.
    virtual void close_db(KXAgent_View_db* db) = 0;
    virtual tbs_status_t create_vns_view(const tbs_uuid_t& uuid, uint32_t gn) = 0;
    virtual tbs_status_t get_vns_view_gn(uint32_t* gn) = 0;
};

// Installs the services (null: none again) and returns the previous ones.
// Without them the caches fail to initialise (KXA_ST_NS_CACHE_INIT) and the
// database does not start (KXA_ST_FAILURE).
KXAgent_View_Services* kxa_view_services_install(KXAgent_View_Services* services);

class KXAgent_View {
public:
    // A view object of the storage location only: settings empty, uuid nil,
    // cache size 0, no lock. Null when no memory is left.
    static KXAgent_View* new_from_storage(const std::string& location);
    // A view object of the settings given, cache size 4 MiB; nothing on disk
    // changes. uuid is the view uuid's text (one that does not parse leaves the
    // nil uuid, and create then fails with KXA_ST_BAD_VIEW). The server tag
    // becomes the process-wide copy that cleanup unregisters. Null when no
    // memory is left.
    static KXAgent_View* new_from_fields(const std::string& location, const std::string& cache_dir,
                                         const std::string& uuid, const std::string& server_tag,
                                         const std::string& text_mode, const std::string& view_type,
                                         bool preserve_vob_mtime);
    // Closes the view database and releases the view lock when held.
    virtual ~KXAgent_View();
    KXAgent_View(const KXAgent_View&) = delete;
    KXAgent_View& operator=(const KXAgent_View&) = delete;

    // --- Settings ------------------------------------------------------------------
    const std::string& get_storage_location() const { return location_; }
    const std::string& get_cltxt_cache_dir() const { return cache_dir_; }
    // The view uuid as text, and as a uuid.
    const std::string& get_view_uuid() const { return uuid_text_; }
    const tbs_uuid_t& get_view_uuid_s() const { return uuid_; }
    const std::string& get_server_tag() const { return server_tag_; }
    const std::string& get_view_type() const { return view_type_; }
    const std::string& get_text_mode() const { return text_mode_; }
    // The text mode by its canonical name, or empty when the setting is no
    // known name.
    std::string get_view_textmode() const;
    // Whether stored objects keep the modified times the VOB gave them.
    bool get_preserve_vob_mtime() const { return preserve_vob_mtime_; }
    uint32_t get_cache_size() const { return cache_size_; }
    // Empty unless a failing operation put its text for the client there.
    const std::string& get_error_text() const { return error_text_; }
    const std::string& get_metadata_path() const { return metadata_path_; }
    const std::string& get_lock_path() const { return lock_path_; }

    // --- Creation and start ---------------------------------------------------------
    // A new view storage: storage, cache directory, lock, metadata, caches,
    // database, generation 1, driver registration. KXA_ST_VIEW_EXISTS the
    // storage exists (also when another process made it meanwhile);
    // KXA_ST_CREATE_DIR, KXA_ST_DIR_OPEN, KXA_ST_DIR_NOT_EMPTY,
    // KXA_ST_DIR_NESTED, KXA_ST_VIEW_LOCKED, KXA_ST_WRITE_FILE,
    // KXA_ST_NS_CACHE_INIT, KXA_ST_BAD_VIEW (bad uuid), the database's status,
    // KXA_ST_FAILURE, or the registration's. The caller removes a half-made
    // storage with cleanup_storage.
    tbs_status_t create();
    // An existing view storage: metadata read and checked, lock, metadata
    // rewritten, caches, database, generation, driver registration.
    // KXA_ST_NO_VIEW, KXA_ST_METADATA_FORMAT, KXA_ST_BAD_VIEW,
    // KXA_ST_VIEW_LOCKED, KXA_ST_METADATA_REWRITE, KXA_ST_NS_CACHE_INIT, the
    // database's status, KXA_ST_FAILURE, or the registration's.
    tbs_status_t start();
    // KXA_ST_VIEW_EXISTS (message 6) when the location exists or another
    // process makes it first; KXA_ST_CREATE_DIR when it cannot be made.
    tbs_status_t create_view_storage();
    // Validates or makes the cleartext cache directory and its marker: 0,
    // KXA_ST_CREATE_DIR, KXA_ST_DIR_OPEN, KXA_ST_DIR_NOT_EMPTY (not empty),
    // KXA_ST_DIR_NESTED (inside another cache directory).
    tbs_status_t validate_create_cache_dir();

    // --- Metadata -------------------------------------------------------------------
    // Replaces ".kesto" with the settings (a crash leaves the old file or the
    // new one): 0; KXA_ST_WRITE_FILE when it cannot be written or a value holds
    // CR, LF or NUL (the old file stays).
    tbs_status_t create_metadata_file();
    // Reads ".kesto" into the settings: 0; KXA_ST_NO_VIEW not readable;
    // KXA_ST_METADATA_FORMAT a line without "=" or a bad "cache-size";
    // KXA_ST_BAD_VIEW a bad "view-uuid" (the error text and the view log say
    // so), or with validate the settings are incomplete. A server tag that is no name, or a cache directory that is
    // no path from the root, is read as missing, and the view log says so.
    tbs_status_t read_metadata_file(bool validate);
    // Whether the settings read are complete; fills the error text.
    bool is_valid();
    // 0 with text and uuid stored, or KXA_ST_BAD_VIEW when text is not one
    // uuid whole (tbs_str_to_uuid_whole).
    tbs_status_t set_view_uuid(const std::string& text);
    // Applies a cache size to the name-space caches and, with persist, to
    // ".kesto": 0; KXA_ST_FAILURE under 4 MiB with persist; KXA_ST_WRITE_FILE;
    // or the mapped status of the caches. Messages are appended to error_text.
    tbs_status_t set_cache_size(uint32_t size, std::string& error_text, bool persist);

    // --- Lock and registration ------------------------------------------------------
    // Takes the view lock; false when another holder has it or it failed.
    bool lock();
    // Whether a view of this process has held the view lock: until then the
    // server tag may be another agent's, and nothing may unregister it.
    static bool lock_taken();
    // Releases the lock (and removes ".pid") when held.
    void unlock();
    bool is_locked() const { return lock_cookie_ >= 0 || lock_cookie_ < -2; }
    // Registers the view with the driver: 0, KXA_ST_NOT_FOUND, KXA_ST_FAILURE.
    tbs_status_t register_tavo();
    // Unregisters the view by the last server tag the process read or was
    // given, leaving the view's own tag as it is: the driver's status
    // unmapped, TBS_ST_ERR without a tag.
    tbs_status_t cleanup();
    // Undoes a view storage: database closed, lock released, and the storage
    // removed when this view made it and no other process took its lock.
    // The message naming a storage that could not be removed (it stays, for
    // its owner to remove), else empty.
    std::string cleanup_storage();

    // --- View root ------------------------------------------------------------------
    // The view-root directory: the driver's view-tag directory (root type 1)
    // and the server tag, asked once and kept.
    std::string get_view_root();
    // Whether path names the view root (backslashes count as slashes).
    bool is_view_root(const std::string& path);
    // path from the end of the first occurrence of the view root on (the
    // separator after it stays); path unchanged when the root is not in it.
    std::string strip_view_root(const std::string& path);

    // --- Generation and updates -----------------------------------------------------
    // The generation of the view's name space.
    uint32_t get_current_gn();
    // Stores the generation and whether it is set, and wakes the waiters.
    void set_current_gn(uint32_t gn, bool set);
    // Makes owner the one running update: with another registered, waits
    // until none is (wait) or gives false. Clears the generation-set flag and
    // gives the current generation.
    bool update_start(const void* owner, uint32_t* gn, bool wait);
    // Ends owner's update (another owner is left alone); wakes the waiters.
    void update_end(const void* owner);
    // The same once last has run, with no update able to start or be seen
    // running in between: what last writes (the update log's trailer) is
    // there as soon as the view takes another update, and not before. last
    // must not call this view's update or generation calls.
    void update_end(const void* owner, const std::function<void()>& last);
    bool update_in_progress();
    // The running update's owner, or null.
    const void* get_update();
    // Waits while an update runs that has not set its generation.
    void wait_for_running_update();

protected:
    KXAgent_View() = default;

private:
    // Derives the metadata, IPC and lock paths from the storage location.
    void init();

    std::string lock_path_;
    std::string location_;
    std::string cache_dir_;
    std::string metadata_path_;
    std::string ipc_path_;
    std::string server_tag_;
    std::string text_mode_;
    std::string uuid_text_;
    tbs_uuid_t uuid_{};
    std::string view_type_;
    bool preserve_vob_mtime_ = false;
    uint32_t cache_size_ = 0;
    std::string error_text_;
    int lock_cookie_ = -2;       // the lock file's descriptor; -2 none, -1 failed
    bool storage_made_ = false;  // the storage location is this view's own
    KXAgent_View_db* view_db_ = nullptr;

    std::mutex root_mutex_;
    std::string view_root_;  // empty until first asked

    std::mutex update_mutex_;
    std::condition_variable update_cond_;
    const void* update_owner_ = nullptr;
    uint32_t current_gn_ = 0;
    bool gn_set_ = false;
};
