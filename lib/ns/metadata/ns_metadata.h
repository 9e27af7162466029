// The metadata layer between the name space and its sources of truth, the
// view database and the remote server: an object's attributes, a name's
// look-up, a VOB's root, a directory's entries (read from the server at once
// or in the background, through the directory-read scoreboard), the parent
// of an object of the update stream, the invalidations of names, objects and
// the whole view, and the agent's identities on attributes. The server is
// asked only while the agent is online; offline a miss is KXA_ST_OFFLINE.
//
// Locks: ns_lock, then a directory's pool mutex (held by a read from the
// server from before the request until the entries are stored and marked
// read, by invalidate_name, and by invalidate_obj for each directory whose
// records it changes, several in address order), then the view-database
// lock. A directory
// read holds its scoreboard entry's mutex around the pool mutex and never
// takes ns_lock: the whole-view cache invalidation it causes is queued and
// applied by the outermost ns_lock holder (ns_lock_guard) as it lets go, by
// the next one, or by the background request once its entry is free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/qclient/qclient_metadata.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Metadata {
public:
    // The stored attributes of (VOB, *obj_dbid), owner and group the agent's
    // own: 0 or the view database's status. An object the view database does
    // not hold: KXA_ST_OFFLINE offline, else KXA_ST_INTERNAL (logged; the
    // server is not asked), KXA_ST_BAD_REQUEST when its identifiers do not
    // convert. An engine error while it is looked up: KXA_ST_FAILURE.
    static tbs_status_t metadata(const tbs_uuid_t* vob_uuid, uint32_t* obj_dbid, uint32_t* elem_dbid,
                                 kesto_vstat_t* attrs);
    // The object that name selects in the directory version *dir_dbid
    // (*dir_elem_dbid its element, 0 when unknown): its element's and its own
    // dbid and attributes. A directory dbid of 1 with an empty name is the VOB
    // root (bindroot). What the view database lacks is asked of the server and
    // stored, and a background read of the directory follows. KXA_ST_NOT_FOUND
    // when the name is not there (a directory already read is not asked again);
    // KXA_ST_OFFLINE offline; KXA_ST_BAD_REQUEST identifiers that do not
    // convert; KXA_ST_FAILURE unusable metadata; the server's KXA_ST_TRANSPORT
    // or KXA_ST_SERVER_FAILURE; kesto_check_name's TBS_ST_EINVAL or
    // TBS_ST_ENAMETOOLONG when the server answers for a name that names no
    // entry (the answer is not stored, and the view log says so).
    static tbs_status_t lookup_obj(const tbs_uuid_t* vob_uuid, uint32_t* dir_dbid, uint32_t* dir_elem_dbid,
                                   const char* name, uint32_t* elem_dbid, uint32_t* obj_dbid, kesto_vstat_t* attrs);
    // The VOB's root directory, from the view database or else from the server
    // (then stored): 0, KXA_ST_OFFLINE offline, KXA_ST_FAILURE, or the server's
    // status.
    static tbs_status_t bindroot(const tbs_uuid_t* vob_uuid, uint32_t* elem_dbid, uint32_t* root_dbid,
                                 kesto_vstat_t* attrs);
    // Every entry of the directory version (name, element dbid, cookie), read
    // through the directory-read scoreboard: an equivalent pending read is
    // waited for (or, queued and not started, run here) rather than repeated.
    // 0, KXA_ST_INTERNAL when no entry can be made, KXA_ST_SHUTTING_DOWN when
    // the read was cancelled, or do_readdir_obj's status. refused (may be
    // null) gets the messages of the names the server listed and the read
    // refused.
    static tbs_status_t readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                    std::vector<kxa_sub_ver_entry>* entries, std::string* refused = nullptr);
    // Queues a background read of the directory version with the thread
    // manager, unless one is pending already.
    static void readdir_in_background(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid);
    // The same for a directory version known by oid; an unknown oid is only
    // traced.
    static void readdir_in_background_oid(const tbs_uuid_t& vob_uuid, const tbs_oid_t& ver_oid);
    // Marks the names of the object's record not validated, so that a
    // look-up asks the server again: 0, also when the view database holds no
    // such record. When an engine error keeps it from being done, the forget
    // is owed and KXA_ST_FAILURE given: until it is done (each reader of the
    // VOB below tries it again first), metadata, lookup_obj, bindroot and
    // do_readdir_obj answer KXA_ST_FAILURE for the VOB, not what the record
    // may still hold; and should the process end first, the view storage's
    // marker has the next start forget every name (kesto_db_owe_forgets).
    // It waits for the reads under way of the directories whose records it
    // changes: those naming the object, and a directory version's own.
    static tbs_status_t invalidate_obj(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid);
    // The same for the named entry of the directory version, under the
    // directory's pool mutex.
    static tbs_status_t invalidate_name(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, const char* name);
    // The entries of directory version dir_dbid, as the directory-read
    // scoreboard runs it: from the view database when the directory was read
    // for the current generation or the agent is offline, else from the server
    // (stored, then marked read) under the directory's pool mutex. 0,
    // KXA_ST_BAD_REQUEST, KXA_ST_FAILURE, the server's status, or the view
    // database's mapped one. The messages of listed names that were refused
    // are written to the view log and appended to *refused.
    static tbs_status_t do_readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                       std::vector<kxa_sub_ver_entry>* entries, std::string* refused);
    // The element (a directory, kind 2) named by parent_elem_oid and a
    // version of it present in the view database, for an object of the
    // update stream at path: 0, or KXA_ST_INTERNAL with a message appended to
    // *error_text.
    static tbs_status_t lookup_parent_dir(const tbs_uuid_t* vob_uuid, const tbs_oid_t* parent_elem_oid,
                                          const char* path, uint32_t* elem_dbid, uint32_t* ver_dbid,
                                          std::string* error_text);
    // Invalidate a name, an object (the driver's code, kxa_inval_code_t) or the
    // whole view in the view database, the name-space caches and the driver,
    // as the three flags ask. Without a driver command object the view
    // database and the caches still forget, and the status is TBS_ST_ERR.
    // Names and objects: the caches' status when nonzero, else the driver's,
    // else the view database's (invalidate_name, invalidate_obj). The view:
    // the view database's, else the caches', else the driver's. A thread that
    // holds ns_lock or reads a directory queues the view's cache and driver
    // halves (applied as the outermost ns_lock holder lets go, or by the next
    // one) and gets 0 for them.
    static tbs_status_t view_inval_name(KXAgent_TAVO_Ioctl* ioctl, const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid,
                                        const char* name, int caches, int driver, int database);
    static tbs_status_t view_inval_obj(KXAgent_TAVO_Ioctl* ioctl, const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid,
                                       int kind, int caches, int driver, int database);
    static tbs_status_t view_inval_view(KXAgent_TAVO_Ioctl* ioctl, int caches, int driver, int database);
    // For the update listeners: the object (KXA_INVAL_FLUSH) unless its oid is nil,
    // then the name unless it is empty, in the caches and the driver. 0, or
    // the mapped status of the last failure, whose message (about path) is
    // appended to *error_text.
    static tbs_status_t view_inval_obj_and_name(const tbs_uuid_t* vob_uuid, const tbs_oid_t* obj_oid,
                                                const tbs_oid_t* dir_oid, const char* path, const char* name,
                                                KXAgent_TAVO_Ioctl* ioctl, std::string* error_text);
    // The same in two steps: send does the caches and sends the driver's
    // commands; end reads the driver's replies (on the thread that sent
    // them), appends the messages and gives the status.
    struct Inval_Under_Way {
        std::string path;
        tbs_status_t st_obj = 0;  // the caches' when not 0, else the driver's once read
        tbs_status_t st_name = 0;
        std::unique_ptr<KXAgent_TAVO_Inval_Pair> driver;  // replies not read yet
    };
    static Inval_Under_Way view_inval_obj_and_name_send(const tbs_uuid_t* vob_uuid, const tbs_oid_t* obj_oid,
                                                        const tbs_oid_t* dir_oid, const char* path, const char* name,
                                                        KXAgent_TAVO_Ioctl* ioctl);
    static tbs_status_t view_inval_obj_and_name_end(Inval_Under_Way& inval, std::string* error_text);
    // Owner and group become the agent's own user and primary group.
    static void fstat_set_my_creds(tbs_fstat_db_s* fstat);
    // The same for the attributes inside a record, whose role map becomes nil.
    static void vstat_set_my_creds(kesto_vstat_t* kxstat);

    // Applies the queued whole-view invalidation: the caches, then the
    // driver. The caller holds ns_lock at its outermost level (no cached
    // object held); ns_lock_guard calls it.
    static void apply_queued_invalidations();
    // Takes ns_lock and applies what is queued, unless nothing is or the
    // calling thread holds ns_lock already. The caller holds no scoreboard
    // entry or pool mutex.
    static void flush_queued_invalidations();
    // ---- The pathname walk ----
    // One walk of path (the pathname with the view root removed) for one
    // client operation: constructed, run once, read, destroyed.
    // client_pathname is the client's own text, for messages;
    // follow_final_link says whether a final symbolic link is followed
    // (otherwise its text lands in the attributes' path name).
    KXAgent_Metadata(const std::string& path, const std::string& client_pathname, int follow_final_link);
    virtual ~KXAgent_Metadata();
    KXAgent_Metadata(const KXAgent_Metadata&) = delete;
    KXAgent_Metadata& operator=(const KXAgent_Metadata&) = delete;

    // Finds the mounted VOB of the path and walks it through the name space,
    // following symbolic links (at most 20) and "..": 0, or KXA_ST_FAILURE,
    // KXA_ST_NOT_FOUND (a missing component; more_components() tells whether it
    // was the last), KXA_ST_NOT_MOUNTED (no mounted VOB holds the path),
    // KXA_ST_BAD_COMPONENT (a component in the middle is no directory). The
    // error text says why for the client.
    tbs_status_t run();
    // Copies of the attributes reached: 0, or KXA_ST_FAILURE for a null output.
    tbs_status_t get_vstat(view_vstat_t* vstat) const;
    tbs_status_t get_kesto_vstat(kesto_vstat_t* kxstat) const;
    tbs_uuid_t get_vob_uuid() const { return vob_uuid_; }
    std::string get_error_text() const { return error_text_; }
    // The VOB tag followed by the canonical pathname inside the VOB.
    std::string get_vob_pathname() const { return vob_tag_ + canonical_pathname_; }
    const view_fhandle_t& get_obj_handle() const { return obj_handle_; }
    const view_fhandle_t& get_dir_handle() const { return dir_handle_; }
    const tbs_oid_t& get_version_oid() const { return version_oid_; }
    const std::string& get_vob_tag() const { return vob_tag_; }
    const std::string& get_canonical_pathname() const { return canonical_pathname_; }
    tbs_status_t get_tbs_status() const { return tbs_status_; }
    bool is_vob_root() const { return is_vob_root_ != 0; }
    bool is_hijacked() const { return hijacked_ != 0; }
    bool is_plain_cover() const { return plain_cover_ != 0; }
    bool more_components() const { return more_components_ != 0; }

private:
    // Steps of the walk; each returns the walk's status.
    tbs_status_t parse_vobroot();
    tbs_status_t handle_dotdot();
    tbs_status_t substitute_symlink();
    tbs_status_t trim_canonical_tail();
    tbs_status_t lookup_failure();

    std::string path_;
    std::string client_pathname_;
    tbs_status_t tbs_status_ = 0;
    tbs_status_t status_ = 0;
    std::string error_text_;
    kesto_vstat_t attrs_{};
    tbs_oid_t version_oid_{};
    tbs_uuid_t vob_uuid_{};
    view_fhandle_t dir_handle_{};
    view_fhandle_t obj_handle_{};
    std::string vob_tag_;
    std::string canonical_pathname_;
    unsigned char is_vob_root_ = 0;
    unsigned char hijacked_ = 0;
    unsigned char plain_cover_ = 0;
    unsigned char more_components_ = 0;
    int32_t follow_final_link_ = 0;
    int32_t link_count_ = 0;
    uint32_t position_ = 0;
    // The walk's own: the root handle of the VOB walked and the directory
    // the next look-up starts from.
    view_fhandle_t root_copy_{};
    view_fhandle_t current_dir_{};
};

// Stores each entry of a directory the server lists into the view database
// ("." and ".." are not entries); the last failure of a store is kept. A name
// that names no entry of the directory (kesto_check_name) is refused as a
// failed store, with a message.
class KXAgent_Metadata_GDC_Listener : public Get_Directory_Contents_Listener {
public:
    KXAgent_Metadata_GDC_Listener(uint32_t dir_dbid, const tbs_uuid_t& vob_uuid)
        : dir_dbid_(dir_dbid), vob_uuid_(vob_uuid) {}
    ~KXAgent_Metadata_GDC_Listener() override = default;

    tbs_status_t process_dirent(Directory_Entry_Metadata* entry) override;

    // Entries passed on, stored or not.
    uint32_t get_entries() const { return entries_; }
    tbs_status_t get_error() const { return error_; }
    // The messages of the names refused.
    const std::string& get_refused() const { return refused_; }

private:
    uint32_t entries_ = 0;
    tbs_status_t error_ = 0;
    std::string refused_;
    uint32_t dir_dbid_;
    tbs_uuid_t vob_uuid_;
};
