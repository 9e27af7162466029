#include "lib/ns/metadata/ns_metadata.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_vns.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_metadata_test_slots.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/kesto_names.h"

namespace {

constexpr const char k_md[] = "KXAgent_Metadata";

// ---- The directories' mutex pool -------------------------------------------------

constexpr uint32_t k_pool_size = 1021;
tvthread_mutex_t g_pool_guard = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
tvthread_mutex_t* g_pool = nullptr;  // created once under g_pool_guard, never freed
std::atomic<bool> g_pool_created{false};

// The mutex of the directory version oid.
tvthread_mutex_t* pool_mutex(const tbs_oid_t* dir_oid) {
    if (!g_pool_created.load(std::memory_order_acquire)) {
        tvthread_lock_guard hold(&g_pool_guard);
        if (!g_pool_created.load(std::memory_order_relaxed)) {
            g_pool = new tvthread_mutex_t[k_pool_size];
            for (uint32_t i = 0; i < k_pool_size; ++i) {
                tvthread_mutex_init(&g_pool[i]);
            }
            g_pool_created.store(true, std::memory_order_release);
        }
    }
    return &g_pool[tbs_oid_to_hash32(dir_oid) % k_pool_size];
}

// The test library's stand-ins; null in a program.
const ns_metadata_test_slots::stand_ins* stand_ins() {
    return ns_metadata_test_slots::installed.load(std::memory_order_acquire);
}

// The pool mutexes of directories a forget changes records of, held in
// address order: two forgets that hold several never wait for each other in
// a circle, and a read holds one.
class dir_pool_hold {
public:
    dir_pool_hold() = default;
    ~dir_pool_hold() { let_go(); }
    dir_pool_hold(const dir_pool_hold&) = delete;
    dir_pool_hold& operator=(const dir_pool_hold&) = delete;

    // False when a directory of dirs is not held: it is then held with the
    // others, all of them let go and taken again in order.
    bool hold(const std::vector<tbs_oid_t>& dirs) {
        std::vector<tvthread_mutex_t*> wanted = held_;
        for (const tbs_oid_t& dir : dirs) wanted.push_back(pool_mutex(&dir));
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        if (wanted == held_) return true;
        let_go();
        for (tvthread_mutex_t* mutex : wanted) {
            if (tvthread_mutex_trylock(mutex) == 0) continue;
            if (const auto* test = stand_ins(); test != nullptr && test->forget_waits) test->forget_waits();
            tvthread_mutex_lock(mutex);
        }
        held_ = std::move(wanted);
        return false;
    }

private:
    void let_go() {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) tvthread_mutex_unlock(*it);
        held_.clear();
    }

    std::vector<tvthread_mutex_t*> held_;
};

// Directory reads under way on this thread: a read holds its scoreboard
// entry's mutex and a pool mutex, under which ns_lock must not be waited for.
thread_local int t_dir_reads = 0;

class dir_read_mark {
public:
    dir_read_mark() { ++t_dir_reads; }
    ~dir_read_mark() { --t_dir_reads; }
    dir_read_mark(const dir_read_mark&) = delete;
    dir_read_mark& operator=(const dir_read_mark&) = delete;
};

// ---- The queued whole-view invalidation ------------------------------------------

// Set when a directory read removed names while ns_lock could not be taken
// (or its holder holds cached objects that a flush would free under it).
// Several are one: the outermost ns_lock holder applies it as it lets go (or
// the next one does), caches first, then the driver, so that the driver cannot
// cache again what the name space still held.
struct queued_invalidation {
    std::mutex mutex;  // a leaf: nothing is taken under it
    bool caches = false;
    std::unique_ptr<KXAgent_TAVO_Ioctl> driver;
    std::atomic<bool> any{false};
};

queued_invalidation& queued() {
    static queued_invalidation* q = new queued_invalidation();
    return *q;
}

// ---- The forgets the view database owes ---------------------------------------------

// A record of the view database to be marked not validated: the object, or
// the name (when not empty) in the directory version.
struct db_forget {
    tbs_uuid_t vob;
    tbs_oid_t oid;
    std::string name;
};

// The forgets that an engine error kept from being done. The record may
// still answer what the forget was to drop: until each is done, no reader of
// the VOB is answered from the view database. The view storage's marker
// says so beyond the end of the process (kesto_db_owe_forgets), for the next
// start to forget every name.
struct owed_forgets {
    std::mutex mutex;  // before a pool mutex and the view-database lock
    std::vector<db_forget> list;
    std::atomic<bool> any{false};
    bool marked = false;  // the marker is on disk
};

// The list changed, under the mutex: the marker follows it. One that cannot
// be written is tried again at the next change or settling.
void mark_owed_locked(owed_forgets& o) {
    if (o.list.empty()) {
        if (o.marked) {
            kesto_db_forgets_done();
        }
        o.marked = false;
    } else if (!o.marked) {
        const int error = kesto_db_owe_forgets();
        o.marked = error == 0;
        if (error != 0) {
            KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "mark_owed_locked");
            trace.print(1, "the forgets owed cannot be recorded: %s", strerror(error));
        }
    }
    o.any.store(!o.list.empty(), std::memory_order_release);
}

owed_forgets& owed() {
    static owed_forgets* o = new owed_forgets();
    return *o;
}

// Marks the record not validated: 0, also when the view database holds
// none; else the engine's status.
tbs_status_t forget_record(const db_forget& f) {
    if (tbs_oid_eq(&f.oid, &TBS_OID_NULL) != 0) {
        return 0;
    }
    uint32_t vob_dbid = 0;
    uint32_t dbid = 0;
    vob_mtype_t kind = 0;
    tbs_status_t st = kesto_db_vob_lookup(&f.vob, &vob_dbid);
    if (st == 0) {
        st = kesto_db_obj_lookup(vob_dbid, &f.oid, &dbid, &kind);
    }
    if (st == 0 && f.name.empty()) {
        // Not while a directory whose records the forget changes (one naming
        // the object, a directory version's own) is being refilled from the
        // server: its sweep would take a name the server listed for one it
        // no longer lists. Those held are looked up again, as a read may have
        // named the object meanwhile.
        dir_pool_hold held;
        std::vector<tbs_oid_t> dirs;
        do {
            st = kesto_db_obj_forget_dirs(vob_dbid, dbid, &dirs);
        } while (st == 0 && !held.hold(dirs));
        if (st == 0) st = kesto_db_obj_set_validated(vob_dbid, dbid, 0);
    } else if (st == 0) {
        // Not while the directory is being refilled from the server.
        tvthread_lock_guard hold(pool_mutex(&f.oid));
        st = kesto_db_ver_set_validated(vob_dbid, dbid, f.name.c_str(), 0);
    }
    return st == TBS_ST_NOT_FOUND ? 0 : st;
}

// Does the forget, or owes it: 0, or KXA_ST_FAILURE when it is owed.
tbs_status_t forget_or_owe(db_forget f) {
    const tbs_status_t st = forget_record(f);
    if (st == 0) {
        return 0;
    }
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "forget_or_owe");
    trace.print(2, "forgetting '%s' failed (%s): owed", f.name.c_str(), tbs_strerror(st));
    owed_forgets& o = owed();
    std::lock_guard<std::mutex> hold(o.mutex);
    o.list.push_back(std::move(f));
    mark_owed_locked(o);
    return KXA_ST_FAILURE;
}

// Does the forgets owed: 0 once none of the VOB's is, else KXA_ST_FAILURE,
// and the caller answers nothing from the view database.
tbs_status_t settle_owed_forgets(const tbs_uuid_t* vob_uuid) {
    owed_forgets& o = owed();
    if (!o.any.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(o.mutex);
    std::vector<db_forget> still;
    bool vob_owes = false;
    for (db_forget& f : o.list) {
        if (forget_record(f) != 0) {
            vob_owes = vob_owes || tbs_uuid_eq(&f.vob, vob_uuid) != 0;
            still.push_back(std::move(f));
        }
    }
    o.list = std::move(still);
    mark_owed_locked(o);
    return vob_owes ? KXA_ST_FAILURE : 0;
}

// The view log, for the remote commands' messages.
KXAgent_Log_Base* view_log() {
    return KXAgent_Log::get_instance(KXAgent_View_Handler::get_view()->get_storage_location());
}

const tbs_uuid_t& view_uuid() { return KXAgent_View_Handler::get_view()->get_view_uuid_s(); }

// The oids of an object and of its element (nil for element dbid 0): false
// when either does not convert.
bool oids_of(const tbs_uuid_t* vob_uuid, uint32_t obj_dbid, uint32_t elem_dbid, tbs_oid_t* obj_oid,
             tbs_oid_t* elem_oid) {
    *elem_oid = TBS_OID_NULL;
    return KXAgent_View_db::obj_dbid_to_oid(obj_dbid, vob_uuid, obj_oid) &&
           (elem_dbid == 0 || KXAgent_View_db::elem_dbid_to_oid(elem_dbid, vob_uuid, elem_oid));
}

struct id_text {
    char text[TBS_UUID_STR_SIZE];
};
id_text text_of(const tbs_uuid_t* uuid) {
    id_text t;
    tbs_uuid_to_str(uuid, t.text);
    return t;
}
id_text text_of(const tbs_oid_t* oid) {
    id_text t;
    tbs_oid_to_str(oid, t.text);
    return t;
}

// Why a name of the server may not name an entry: kesto_check_name's status,
// traced.
tbs_status_t refuse_name(std::string_view name) {
    const tbs_status_t status = kesto_check_name(name);
    if (status != 0) {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "refuse_name");
        trace.print(2, "refused a name of %zu bytes: %s", name.size(), tbs_strerror(status));
    }
    return status;
}

// The message refusing the name, written to the view log; returned.
std::string name_refusal(tbs_status_t status, std::string_view name) {
    const std::string text = KXAgent_Util::refusal(status, name, KXA_LIB_SERVER_BAD_NAME, KXA_LIB_SERVER_LONG_NAME);
    view_log()->write_log(KXA_LOG_ERROR, "%s", text.c_str());
    return text;
}

}  // namespace

constinit std::atomic<const ns_metadata_test_slots::stand_ins*> ns_metadata_test_slots::installed{nullptr};

void ns_metadata_test_slots::lose_owed_forgets() {
    owed_forgets& o = owed();
    std::lock_guard<std::mutex> hold(o.mutex);
    o.list.clear();
    o.marked = false;
    o.any.store(false, std::memory_order_release);
}

tbs_status_t KXAgent_Metadata::metadata(const tbs_uuid_t* vob_uuid, uint32_t* obj_dbid, uint32_t* elem_dbid,
                                        kesto_vstat_t* attrs) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "metadata");
    if (const auto* test = stand_ins(); test != nullptr && test->metadata) {
        return test->metadata(vob_uuid, obj_dbid, elem_dbid, attrs);
    }
    if (tbs_status_t owes = settle_owed_forgets(vob_uuid); owes != 0) {
        return owes;
    }
    vob_mtype_t kind = 0;
    tbs_status_t why = 0;
    std::unique_ptr<KXAgent_View_db_object> obj(KXAgent_View_db_object::get_object(*vob_uuid, *obj_dbid, &kind, &why));
    if (obj != nullptr) {
        const tbs_status_t st = obj->get_kxstat(attrs);
        vstat_set_my_creds(attrs);
        return st;
    }
    // An engine error says nothing of the object: 20031 would tell the
    // caller that it is gone from the view database.
    if (why != 0 && why != TBS_ST_NOT_FOUND) {
        return KXA_ST_FAILURE;
    }
    if (!KXAgent_Server::is_online()) {
        return KXA_ST_OFFLINE;
    }
    tbs_oid_t obj_oid{};
    tbs_oid_t elem_oid{};
    if (!oids_of(vob_uuid, *obj_dbid, *elem_dbid, &obj_oid, &elem_oid)) {
        return KXA_ST_BAD_REQUEST;
    }
    view_log()->write_log(2, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NOT_IN_DB, text_of(vob_uuid).text,
                          static_cast<int>(*obj_dbid), static_cast<int>(*elem_dbid));
    return KXA_ST_INTERNAL;
}

tbs_status_t KXAgent_Metadata::lookup_obj(const tbs_uuid_t* vob_uuid, uint32_t* dir_dbid, uint32_t* dir_elem_dbid,
                                          const char* name, uint32_t* elem_dbid, uint32_t* obj_dbid,
                                          kesto_vstat_t* attrs) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "lookup_obj");
    if (const auto* test = stand_ins(); test != nullptr && test->lookup_obj) {
        return test->lookup_obj(vob_uuid, dir_dbid, dir_elem_dbid, name, elem_dbid, obj_dbid, attrs);
    }
    if (tbs_status_t owes = settle_owed_forgets(vob_uuid); owes != 0) {
        return owes;
    }
    trace.print(4, "Looking up '%s' in directory dbid:%d", name, int(*dir_dbid));
    if (*dir_dbid == 1 && *name == '\0') {
        return bindroot(vob_uuid, elem_dbid, obj_dbid, attrs);
    }
    uint32_t vob_dbid = 0;
    KXAgent_View_db_vob vob(*vob_uuid);
    tbs_status_t st = vob.lookup_vob(&vob_dbid);
    if (st == 0) {
        KXAgent_View_db_version dir(*vob_uuid, vob_dbid, *dir_dbid);
        vob_mtype_t kind = 0;
        st = dir.lookup(name, obj_dbid, &kind);
        if (st == 0) {
            tbs_status_t result = 0;
            if (kind == VOB_MTYPE_DIR_VERSION || kind == VOB_MTYPE_FILE_VERSION || kind == VOB_MTYPE_FILE_VERSION_2) {
                KXAgent_View_db_version ver(*vob_uuid, vob_dbid, *obj_dbid);
                result = ver.get_kxstat(attrs);
                if (result == 0 && !KXAgent_View_db::elem_oid_to_dbid(&attrs->vstat.elem_oid, vob_uuid, elem_dbid)) {
                    trace.print(4, "Unknown element oid %s?", text_of(&attrs->vstat.elem_oid).text);
                    result = KXA_ST_FAILURE;
                }
            } else if (kind == VOB_MTYPE_SLINK) {
                KXAgent_View_db_symlink link(*vob_uuid, vob_dbid, *obj_dbid);
                result = link.get_kxstat(attrs);
                *elem_dbid = *obj_dbid;
            } else {
                trace.print(4, "%s: Unknown object mtype %d?", name, int(kind));
                result = KXA_ST_FAILURE;
            }
            vstat_set_my_creds(attrs);
            return result;
        }
        if (st == TBS_ST_NOT_FOUND && dir.is_readdir_done()) {
            return KXA_ST_NOT_FOUND;
        }
    }
    trace.print(4, "lookup '%s' failed: %s", name, tbs_strerror(st));
    if (!KXAgent_Server::is_online()) {
        trace.print(4, "giving up, offline");
        return KXA_ST_OFFLINE;
    }
    tbs_oid_t dir_oid{};
    tbs_oid_t dir_elem_oid{};
    if (!oids_of(vob_uuid, *dir_dbid, *dir_elem_dbid, &dir_oid, &dir_elem_oid)) {
        return KXA_ST_BAD_REQUEST;
    }
    Lookup command(view_uuid(), *vob_uuid, dir_oid, dir_elem_oid, name);
    command.run();
    std::string message;
    tbs_status_t server_status = 0;
    st = command.check_rpc_status(view_log(), message, &server_status);
    if (st == KXA_ST_SERVER_FAILURE && (server_status == TBS_ST_NOT_FOUND || server_status == TBS_ST_ENOENT)) {
        readdir_in_background(vob_uuid, *dir_dbid);
        return KXA_ST_NOT_FOUND;
    }
    if (st != 0) {
        return st;
    }
    tbs_oid_t scope{};
    uint32_t gn = 0;
    kesto_vstat_t elem{};
    if (command.get_scope(&scope, &gn) != 0 || command.get_obj_metadata(attrs) != 0) {
        const QClient_Status status = command.get_status();
        trace.print(4, "Lookup get_kesto_vstat or similar failure: %s (%d)", status.get_message().c_str(),
                    int(status.code));
        return KXA_ST_FAILURE;
    }
    // The server's answer for a name that names no entry (a name its side
    // may have taken for a path) is not stored under it.
    if (st = refuse_name(name); st != 0) {
        name_refusal(st, name);
        return st;
    }
    command.get_elem_metadata(&elem);
    vstat_set_my_creds(attrs);
    vstat_set_my_creds(&elem);
    st = KXAgent_View_db::add_db_entry(vob_uuid, attrs->vstat.mtype, name, *dir_dbid, &scope, gn, 3, attrs, &elem,
                                       obj_dbid, elem_dbid, nullptr);
    readdir_in_background(vob_uuid, *dir_dbid);
    return st;
}

tbs_status_t KXAgent_Metadata::bindroot(const tbs_uuid_t* vob_uuid, uint32_t* elem_dbid, uint32_t* root_dbid,
                                        kesto_vstat_t* attrs) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "bindroot");
    if (const auto* test = stand_ins(); test != nullptr && test->bindroot) {
        return test->bindroot(vob_uuid, elem_dbid, root_dbid, attrs);
    }
    if (tbs_status_t owes = settle_owed_forgets(vob_uuid); owes != 0) {
        return owes;
    }
    KXAgent_View_db_root_dir root(*vob_uuid);
    if (root.has_root_dir()) {
        kesto_vstat_t elem{};
        if (tbs_status_t st = root.get_root_dir(root_dbid); st != 0) {
            trace.print(4, "Error on getting root dir: %s", tbs_strerror(st));
        } else if (tbs_status_t st2 = root.get_info_dbid(*root_dbid, elem_dbid, attrs, &elem); st2 != 0) {
            trace.print(4, "Error on getting root dir info: %s", tbs_strerror(st2));
        } else {
            vstat_set_my_creds(attrs);
            return 0;
        }
    }
    if (!KXAgent_Server::is_online()) {
        return KXA_ST_OFFLINE;
    }
    Get_Metadata command(view_uuid(), *vob_uuid, TBS_OID_NULL, TBS_OID_NULL);
    command.run();
    std::string message;
    tbs_status_t server_status = 0;
    if (tbs_status_t st = command.check_rpc_status(view_log(), message, &server_status); st != 0) {
        return st;
    }
    kesto_vstat_t elem{};
    tbs_oid_t scope{};
    uint32_t gn = 0;
    if (command.get_obj_metadata(attrs) != 0 || command.get_elem_metadata(&elem) != 0 ||
        command.get_scope(&scope, &gn) != 0) {
        const QClient_Status status = command.get_status();
        trace.print(4, "Get_Metadata get_kesto_vstat failure: %s (%d)", status.get_message().c_str(), int(status.code));
        return KXA_ST_FAILURE;
    }
    vstat_set_my_creds(attrs);
    vstat_set_my_creds(&elem);
    if (tbs_status_t st = root.create(&scope, gn, 0, attrs, &elem, root_dbid, elem_dbid); st != 0) {
        trace.print(4, "Error creating root dir.");
        return st;
    }
    return 0;
}

// ---- Directory reads -------------------------------------------------------------

void KXAgent_Metadata::readdir_in_background(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "readdir_in_background");
    trace.print(3, "scheduling readdir() for vob:%s nsdir ver dbid:%d", text_of(vob_uuid).text, int(dir_dbid));
    KXAgent_Scoreboard* entry = KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(1, *vob_uuid, dir_dbid), true);
    if (entry == nullptr) {
        trace.print(4, "skipping duplicate readdir() for %s:%d", text_of(vob_uuid).text, int(dir_dbid));
        return;
    }
    KXAgent_Thread_Manager_Base::get_instance()->process_request(new KXAgent_BG_Readdir(entry, *vob_uuid, dir_dbid));
}

void KXAgent_Metadata::readdir_in_background_oid(const tbs_uuid_t& vob_uuid, const tbs_oid_t& ver_oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "readdir_in_background_oid");
    uint32_t dbid = 0;
    if (!KXAgent_View_db::obj_oid_to_dbid(&ver_oid, &vob_uuid, &dbid)) {
        trace.print(2, "Unknown ver oid for background readdir, vob %s ver %s", text_of(&vob_uuid).text,
                    text_of(&ver_oid).text);
        return;
    }
    trace.print(4, "vob %s veroid %s => dbid %d", text_of(&vob_uuid).text, text_of(&ver_oid).text, int(dbid));
    readdir_in_background(&vob_uuid, dbid);
}

tbs_status_t KXAgent_Metadata::readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                           std::vector<kxa_sub_ver_entry>* entries, std::string* refused) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "readdir_obj");
    if (const auto* test = stand_ins(); test != nullptr && test->readdir_obj) {
        return test->readdir_obj(vob_uuid, dir_dbid, entries);
    }
    KXAgent_Scoreboard* entry = KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(0, *vob_uuid, dir_dbid), false);
    if (entry == nullptr) {
        trace.print(4, "obj create failed");
        return KXA_ST_INTERNAL;
    }
    int status = 0;
    std::string text;
    const int state = entry->execute(&status, &text);
    const auto* read = static_cast<KXAgent_Readdir_SB_req*>(entry->get_req());
    std::string refused_here = read->get_refused();
    uint64_t read_at = 0;
    if (state == KXA_SB_DONE) {
        *entries = read->get_entries();
        read_at = read->get_epoch();
    } else {
        // A read cancelled before it ran (the agent is shutting down) has no
        // status of its own: it must not pass for an empty directory.
        if (status == 0) {
            status = KXA_ST_SHUTTING_DOWN;
        }
        trace.print(2, "readdir(%s:%d) failed (%d): %s", text_of(vob_uuid).text, int(dir_dbid), status, text.c_str());
    }
    entry->release();
    if (state == KXA_SB_DONE && ns_lock_held() && read_at != locate_inval_epoch()) {
        // Another thread read the directory, and a change stored since was
        // forgotten by the caches before this holder of ns_lock came: its
        // entries would go into the caches as if current. Read it again,
        // with nothing to forget possible meanwhile.
        trace.print(4, "readdir(%s:%d) read again after an invalidation", text_of(vob_uuid).text, int(dir_dbid));
        entries->clear();
        refused_here.clear();
        status = do_readdir_obj(vob_uuid, dir_dbid, entries, &refused_here);
    }
    if (refused != nullptr) {
        refused->append(refused_here);
    }
    flush_queued_invalidations();
    return status;
}

tbs_status_t KXAgent_Metadata::do_readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                              std::vector<kxa_sub_ver_entry>* entries, std::string* refused) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "do_readdir_obj");
    // Before the directory's pool mutex, which a forget owed may need.
    if (tbs_status_t owes = settle_owed_forgets(vob_uuid); owes != 0) {
        return owes;
    }
    uint32_t vob_dbid = 0;
    KXAgent_View_db_vob vob(*vob_uuid);
    tbs_status_t st = vob.lookup_vob(&vob_dbid);
    if (st != 0) {
        return KXAgent_Util::map_status(st);
    }
    KXAgent_View_db_version dir(*vob_uuid, vob_dbid, dir_dbid);
    if (!KXAgent_Server::is_online() || dir.is_readdir_done()) {
        return KXAgent_Util::map_status(dir.readdir(entries));
    }
    tbs_oid_t dir_oid{};
    if (!KXAgent_View_db::obj_dbid_to_oid(dir_dbid, vob_uuid, &dir_oid)) {
        return KXA_ST_BAD_REQUEST;
    }
    tvthread_lock_guard hold(pool_mutex(&dir_oid));
    dir_read_mark reading;
    KXAgent_Metadata_GDC_Listener listener(dir_dbid, *vob_uuid);
    Get_Directory_Contents command(view_uuid(), *vob_uuid, dir_oid, TBS_OID_NULL, &listener);
    command.run();
    refused->append(listener.get_refused());
    std::string message;
    tbs_status_t server_status = 0;
    st = command.check_rpc_status(view_log(), message, &server_status);
    if (st != 0) {
        trace.print(2, "Get_Directory_Contents RPC failed = %d %s", int(st), message.c_str());
        return st;
    }
    if (listener.get_error() != 0) {
        trace.print(4, "Get_Directory_Contents repackaging failure: %d", int(listener.get_error()));
        return KXA_ST_FAILURE;
    }
    st = dir.set_readdir_done(1);
    if (st == 0) {
        entries->reserve(listener.get_entries());
        st = dir.readdir(entries);
    }
    if (st != 0) {
        trace.print(4, "Can't finalize readdir for %d: %s", int(dir_dbid), tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    return 0;
}

tbs_status_t KXAgent_Metadata_GDC_Listener::process_dirent(Directory_Entry_Metadata* entry) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata_GDC_Listener", "process_dirent");
    // The name as counted: cut at a NUL byte, it would be another one.
    const std::string name(entry->entry.name, std::min<size_t>(entry->entry.namlen, KESTO_DIRENT_NAME_SIZE));
    if (name == "." || name == "..") {
        return 0;
    }
    ++entries_;
    if (const tbs_status_t refused = refuse_name(name); refused != 0) {
        error_ = refused;
        refused_ += name_refusal(refused, name);
        return refused;
    }
    KXAgent_Metadata::vstat_set_my_creds(&entry->obj_metadata);
    KXAgent_Metadata::vstat_set_my_creds(&entry->elem_metadata);
    uint32_t dbid = 0;
    uint32_t elem_dbid = 0;
    const tbs_status_t st = KXAgent_View_db::add_db_entry(
        &vob_uuid_, static_cast<vob_mtype_t>(entry->entry.ver_mtype), name.c_str(), dir_dbid_, &entry->scope_oid,
        entry->scope_generation, 3, &entry->obj_metadata, &entry->elem_metadata, &dbid, &elem_dbid, nullptr);
    if (st != 0) {
        trace.print(4, "storing '%s' failed: %s", name.c_str(), tbs_strerror(st));
        error_ = st;
    }
    return st;
}

tbs_status_t KXAgent_Metadata::lookup_parent_dir(const tbs_uuid_t* vob_uuid, const tbs_oid_t* parent_elem_oid,
                                                 const char* path, uint32_t* elem_dbid, uint32_t* ver_dbid,
                                                 std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "lookup_parent_dir");
    std::string line;
    vob_mtype_t kind = 0;
    if (!KXAgent_View_db::obj_oid_to_dbid_mtype(parent_elem_oid, vob_uuid, elem_dbid, &kind)) {
        error_text->append(KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_UNKNOWN_OID,
                                                text_of(parent_elem_oid).text, text_of(vob_uuid).text));
        return KXA_ST_INTERNAL;
    }
    if (kind != VOB_MTYPE_DIR_ELEM) {
        trace.print(4, "invalid parent mtype %d (oid %s)", int(kind), text_of(parent_elem_oid).text);
        return KXA_ST_INTERNAL;
    }
    uint32_t vob_dbid = 0;
    KXAgent_View_db_vob vob(*vob_uuid);
    tbs_status_t st = vob.lookup_vob(&vob_dbid);
    if (st == 0) {
        st = kesto_db_elem_get_ver(vob_dbid, *elem_dbid, ver_dbid);
    }
    if (st != 0) {
        error_text->append(KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_PARENT_VERSION, path,
                                                text_of(parent_elem_oid).text, tbs_strerror(st)));
        return KXA_ST_INTERNAL;
    }
    return 0;
}

// ---- Invalidations ---------------------------------------------------------------

tbs_status_t KXAgent_Metadata::invalidate_obj(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "invalidate_obj");
    return forget_or_owe({*vob_uuid, *oid, ""});
}

tbs_status_t KXAgent_Metadata::invalidate_name(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "invalidate_name");
    // An empty name would forget the directory's every name.
    return name != nullptr && *name != '\0' ? forget_or_owe({*vob_uuid, *dir_oid, name}) : 0;
}

tbs_status_t KXAgent_Metadata::view_inval_name(KXAgent_TAVO_Ioctl* ioctl, const tbs_uuid_t* vob_uuid,
                                               const tbs_oid_t* dir_oid, const char* name, int caches, int driver,
                                               int database) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "view_inval_name");
    trace.print(4, "inval name, VOB UUID %s, OBJ OID %s, name '%s'", text_of(vob_uuid).text, text_of(dir_oid).text,
                name);
    // Without a driver command object the driver is not told; the caches
    // and the view database still are.
    const tbs_status_t st_db = database != 0 ? invalidate_name(vob_uuid, dir_oid, name) : 0;
    const tbs_status_t st_caches =
        caches != 0 ? locate_invalidate(VIEW_INVALIDATE_NAME, vob_uuid, dir_oid, name, 0) : 0;
    if (ioctl == nullptr) {
        return TBS_ST_ERR;
    }
    const tbs_status_t st_driver = driver != 0 ? ioctl->inval_name(*vob_uuid, *dir_oid, name) : 0;
    return st_caches != 0 ? st_caches : st_driver != 0 ? st_driver : st_db;
}

tbs_status_t KXAgent_Metadata::view_inval_obj(KXAgent_TAVO_Ioctl* ioctl, const tbs_uuid_t* vob_uuid,
                                              const tbs_oid_t* oid, int kind, int caches, int driver, int database) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "view_inval_obj");
    trace.print(4, "inval obj, VOB UUID %s, OBJ OID is %s", text_of(vob_uuid).text, text_of(oid).text);
    const tbs_status_t st_db = database != 0 ? invalidate_obj(vob_uuid, oid) : 0;
    const tbs_status_t st_caches = caches != 0 ? locate_invalidate(VIEW_INVALIDATE_OBJ, vob_uuid, oid, "", 0) : 0;
    if (ioctl == nullptr) {
        return TBS_ST_ERR;
    }
    const tbs_status_t st_driver = driver != 0 ? ioctl->inval_obj(*vob_uuid, *oid, kind) : 0;
    return st_caches != 0 ? st_caches : st_driver != 0 ? st_driver : st_db;
}

tbs_status_t KXAgent_Metadata::view_inval_view(KXAgent_TAVO_Ioctl* ioctl, int caches, int driver, int database) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "view_inval_view");
    const tbs_status_t st_db = database != 0 ? kesto_db_cleanup_vns_recs(false) : 0;
    if (database != 0 && st_db == 0) {
        // The versioned records are gone: no forget of one is owed.
        owed_forgets& o = owed();
        std::lock_guard<std::mutex> hold(o.mutex);
        o.list.clear();
        mark_owed_locked(o);
    }
    tbs_status_t st_caches = 0;
    tbs_status_t st_driver = 0;
    // Without a driver command object the driver is not told; the caches
    // and the view database still are.
    if (ioctl == nullptr) {
        driver = 0;
    }
    if ((caches != 0 || driver != 0) && (ns_lock_held() || t_dir_reads > 0)) {
        // A directory read may not wait for ns_lock (a driver thread holding
        // it may wait for the read), and a holder of ns_lock may hold cached
        // objects that a flush would free under it.
        trace.print(4, "queueing the view's invalidation");
        queued_invalidation& q = queued();
        std::lock_guard<std::mutex> hold(q.mutex);
        q.caches = q.caches || caches != 0;
        if (driver != 0 && q.driver == nullptr) {
            q.driver = std::make_unique<KXAgent_TAVO_Ioctl>(KXAgent_View_Handler::get_view());
        }
        q.any.store(true, std::memory_order_release);
    } else {
        if (caches != 0) {
            st_caches = locate_invalidate(VIEW_INVALIDATE_VIEW, &TBS_UUID_NULL, &TBS_OID_NULL, "", 0);
        }
        if (driver != 0) {
            st_driver = ioctl->inval_view();
        }
        if (const auto* test = stand_ins(); test != nullptr && test->invalidated) {
            test->invalidated(nullptr, nullptr, nullptr);
        }
    }
    if (ioctl == nullptr) {
        return TBS_ST_ERR;
    }
    return st_db != 0 ? st_db : st_caches != 0 ? st_caches : st_driver;
}

tbs_status_t KXAgent_Metadata::view_inval_obj_and_name(const tbs_uuid_t* vob_uuid, const tbs_oid_t* obj_oid,
                                                       const tbs_oid_t* dir_oid, const char* path, const char* name,
                                                       KXAgent_TAVO_Ioctl* ioctl, std::string* error_text) {
    Inval_Under_Way inval = view_inval_obj_and_name_send(vob_uuid, obj_oid, dir_oid, path, name, ioctl);
    return view_inval_obj_and_name_end(inval, error_text);
}

KXAgent_Metadata::Inval_Under_Way KXAgent_Metadata::view_inval_obj_and_name_send(const tbs_uuid_t* vob_uuid,
                                                                                 const tbs_oid_t* obj_oid,
                                                                                 const tbs_oid_t* dir_oid,
                                                                                 const char* path, const char* name,
                                                                                 KXAgent_TAVO_Ioctl* ioctl) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "view_inval_obj_and_name_send");
    const bool object = tbs_oid_eq(obj_oid, &TBS_OID_NULL) == 0;
    const bool named = name != nullptr && *name != '\0';
    Inval_Under_Way inval;
    inval.path = path != nullptr ? path : "";
    if (object && named && ioctl != nullptr) {
        // The caches, then the driver's two commands back to back: their
        // replies are read together, later.
        trace.print(4, "inval obj, VOB UUID %s, OBJ OID is %s", text_of(vob_uuid).text, text_of(obj_oid).text);
        trace.print(4, "inval name, VOB UUID %s, OBJ OID %s, name '%s'", text_of(vob_uuid).text, text_of(dir_oid).text,
                    name);
        inval.st_obj = locate_invalidate(VIEW_INVALIDATE_OBJ, vob_uuid, obj_oid, "", 0);
        inval.st_name = locate_invalidate(VIEW_INVALIDATE_NAME, vob_uuid, dir_oid, name, 0);
        inval.driver = ioctl->send_inval_obj_and_name(*vob_uuid, *obj_oid, KXA_INVAL_FLUSH, *dir_oid, name);
    } else {
        if (object) {
            inval.st_obj = view_inval_obj(ioctl, vob_uuid, obj_oid, KXA_INVAL_FLUSH, KXA_INVAL_IN_CACHES,
                                          KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
        }
        if (named) {
            inval.st_name = view_inval_name(ioctl, vob_uuid, dir_oid, name, KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DRIVER,
                                            KXA_INVAL_NOT_IN_DATABASE);
        }
    }
    if (const auto* test = stand_ins(); test != nullptr && test->invalidated) {
        test->invalidated(vob_uuid, dir_oid, name);
    }
    return inval;
}

tbs_status_t KXAgent_Metadata::view_inval_obj_and_name_end(Inval_Under_Way& inval, std::string* error_text) {
    if (inval.driver != nullptr) {
        tbs_status_t driver_obj = 0;
        tbs_status_t driver_name = 0;
        inval.driver->finish(&driver_obj, &driver_name);
        inval.driver.reset();
        if (inval.st_obj == 0) inval.st_obj = driver_obj;
        if (inval.st_name == 0) inval.st_name = driver_name;
    }
    const char* path = inval.path.c_str();
    std::string line;
    tbs_status_t kept = 0;
    if (inval.st_obj != 0) {
        error_text->append(
            KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FLUSH, path, tbs_strerror(inval.st_obj)));
        kept = KXAgent_Util::map_status(inval.st_obj);
    }
    if (inval.st_name != 0) {
        error_text->append(
            KXAgent_Util::format(line, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FLUSH, path, tbs_strerror(inval.st_name)));
        return KXAgent_Util::map_status(inval.st_name);
    }
    return kept;
}

void KXAgent_Metadata::apply_queued_invalidations() {
    queued_invalidation& q = queued();
    if (!q.any.load(std::memory_order_acquire)) {
        return;
    }
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_md, "apply_queued_invalidations");
    bool caches = false;
    std::unique_ptr<KXAgent_TAVO_Ioctl> driver;
    {
        std::lock_guard<std::mutex> hold(q.mutex);
        caches = std::exchange(q.caches, false);
        driver = std::move(q.driver);
        q.any.store(false, std::memory_order_relaxed);
    }
    if (caches) {
        locate_invalidate(VIEW_INVALIDATE_VIEW, &TBS_UUID_NULL, &TBS_OID_NULL, "", 0);
    }
    if (driver != nullptr) {
        if (tbs_status_t st = driver->inval_view(); st != 0) {
            trace.print(4, "driver invalidation failed: %s", tbs_strerror(st));
        }
    }
}

void KXAgent_Metadata::flush_queued_invalidations() {
    if (!queued().any.load(std::memory_order_acquire) || ns_lock_held()) {
        return;
    }
    ns_lock_guard hold;
}

void KXAgent_Metadata::fstat_set_my_creds(tbs_fstat_db_s* fstat) {
    const credutl_sid_credentials_t* mine = kxagent_my_creds();
    fstat->usid = mine->user;
    fstat->gsid = mine->group;
}

void KXAgent_Metadata::vstat_set_my_creds(kesto_vstat_t* kxstat) {
    fstat_set_my_creds(&kxstat->vstat.fstat);
    kxstat->vstat.rmap_oid = TBS_OID_NULL;
}
