// The update listeners: the view database, the driver's names, hijacked
// files, the update log and the background cleartext fetches of an update.
#include "agent/kxagent_update_listeners.h"

#include <algorithm>
#include <cstdarg>
#include <new>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "agent/kxagent_config_spec.h"
#include "agent/kxagent_update.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/pathname.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/tavo/kesto_names.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/ops/ns_rpc.h"

namespace {

const char k_db_class[] = "KXAgent_View_db_listener";
const char k_surgical_class[] = "KXAgent_Surgical_Listener";

// The stream's parts, as the messages name them.
const char k_begin_part[] = "SyncFetchBegin";
const char k_end_part[] = "SyncFetchEnd";
const char k_scope_part[] = "ScopeFetchBegin";
const char k_scope_end_part[] = "ScopeFetchEnd";
const char k_vob_part[] = "VobFetchBegin";
const char k_vob_end_part[] = "VobFetchEnd";
const char k_object_part[] = "SyncElemInfo";

// These two go to the store as scope_op. store_object picks the load value when begin_scope found
// the scope empty and the update value otherwise; the surgical listener passes the load value for
// its one scope.
constexpr int k_scope_load = 1;
constexpr int k_scope_update = 2;

// Elements whose driver invalidations may be under way at once: two commands
// each, and their replies wait in the agent's socket meanwhile. Long names
// narrow the window further: the device lets a thread's commands and replies
// under way hold no more than its connection's buffer (platform/device.h).
constexpr size_t k_invals_under_way = 32;

// The background fetches queued before the pool is woken for them; fewer are
// woken for once the stream has delivered all it has received.
constexpr int k_fetches_per_wake = 32;

tbs_oid_t to_oid(const tbs_uuid_t& uuid) {
    tbs_oid_t oid{};
    tbs_uuid_to_oid(&uuid, &oid);
    return oid;
}

// The two identifiers have different types, so the scope's uuid is converted before it is compared
// with the default scope's oid.
bool is_default_scope(const kesto_scope_t& scope) {
    const tbs_oid_t oid = to_oid(scope.scope_oid);
    return tbs_oid_eq(&oid, &KXA_DEF_SCOPE_OID) != 0;
}

bool is_nil(const tbs_uuid_t& uuid) { return tbs_uuid_eq(&uuid, &TBS_UUID_NULL) != 0; }

// Only these two kinds of version get a background cleartext fetch. Both listeners that queue
// fetches ask here, so a new kind that carries file contents has to be added in this one place.
bool fetches_cleartext(vob_mtype_t kind) { return kind == VOB_MTYPE_FILE_VERSION || kind == VOB_MTYPE_FILE_VERSION_2; }

// The kxa_lib message with its printf arguments appended to text.
void append_lib_message_v(std::string& text, int index, va_list args) {
    char buf[16384];
    // A negative result means the message could not be formatted; nothing is appended then, and
    // the caller is not told.
    if (imsg_vsnprintf_msg(buf, sizeof(buf), _kxa_lib_lib_msg_table_adr(), index, args) >= 0) text += buf;
}

void append_lib_message(std::string& text, int index, ...) {
    va_list args;
    va_start(args, index);
    append_lib_message_v(text, index, args);
    va_end(args);
}

// Why the server's path of an object may not be stored in the view: 0;
// kesto_check_path's 1072 when it holds a NUL byte (a name cut at it would be
// another one) or a "." or ".." component (a name that leaves, or is, its
// directory), a backslash separating components as a slash does, as the store
// splits them, or its 1084 for a name longer than the driver and the view
// database hold, which must not reach either; 20047 when it lies in no mounted
// VOB, or in another one than the replica the event names. The message for
// the refusal is appended to text.
tbs_status_t check_update_path(const tbs_uuid_t& replica_uuid, const std::string& path, std::string& text) {
    // The spelling of the path is checked before the VOB lookup, so a name with a NUL byte or a
    // ".." component is never resolved against the mounts. The caller gets this status unchanged.
    if (const tbs_status_t refused = kesto_check_path(path); refused != 0) {
        text += KXAgent_Util::refusal(refused, path, KXA_LIB_STREAM_BAD_NAME, KXA_LIB_STREAM_LONG_NAME);
        return refused;
    }
    tbs_status_t status = 0;
    // The lookup works on a copy, which leaves path as the server sent it for the message below.
    std::string in_vob = path;
    VOB_mount_info record;
    tbs_oid_t replica{};
    tbs_uuid_to_oid(&replica_uuid, &replica);
    // An unknown VOB, one that is known but not mounted, and one whose mounted replica differs
    // from the event's all end in the same status and message. The replica is compared only once
    // the first two are ruled out.
    if (KXAgent_Config::getInstance()->get_vob_info_and_path(in_vob, record) != 0 || !record.get_mounted()) {
        status = KXA_ST_NOT_MOUNTED;
    } else if (const tbs_oid_t mounted = record.get_replica_oid(); tbs_oid_eq(&mounted, &replica) == 0) {
        status = KXA_ST_NOT_MOUNTED;
    }
    if (status != 0) append_lib_message(text, KXA_LIB_STREAM_NOT_MOUNTED, path.c_str());
    return status;
}

// Directory part and leaf of an update path; false, with message 40 appended
// to error_text, when it does not split.
bool split_path(const std::string& path, std::string& dir, std::string& leaf, std::string& error_text) {
    // The buffers start as NUL bytes, two longer than the path. Assigning through c_str() cuts
    // each result at its first NUL; moving the buffers over instead would leave the padding inside
    // dir and leaf, and comparisons with them would fail.
    std::string dir_buf(path.size() + 2, '\0');
    std::string leaf_buf(path.size() + 2, '\0');
    if (fileutl_strip_leaf(path.c_str(), dir_buf.size(), dir_buf.data(), leaf_buf.size(), leaf_buf.data()) == 0) {
        dir = dir_buf.c_str();
        leaf = leaf_buf.c_str();
        // An empty leaf counts as a failed split even though the library call succeeded, since an
        // entry cannot be stored without a name. dir and leaf have been overwritten by then, so a
        // caller must not use them after false.
        if (!leaf.empty()) return true;
    }
    append_lib_message(error_text, KXA_LIB_SPLIT_PATH, path.c_str());
    return false;
}

// Where a loaded object goes in the view database.
struct Loaded_Place {
    // All members but the last are references: a Loaded_Place may live only as long as the
    // caller's strings and identifiers. Both callers build one as a temporary inside the
    // add_loaded call.
    const tbs_uuid_t& uuid;
    const tbs_oid_t& parent_oid;
    const std::string& path;
    const std::string& dir;
    const std::string& leaf;
    uint32_t parent_dbid;
};

// Stores a loaded object in its parent directory for the scope: 0, or
// add_db_entry's status with message 51 appended to error_text.
tbs_status_t add_loaded(const KXAgent_Trace& trace, const Loaded_Place& at, const tbs_oid_t& scope, uint32_t gn,
                        int scope_op, const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata,
                        tbs_oid_t* other_scope, std::string& error_text) {
    // The store is given the addresses of these copies, never of the caller's constant metadata,
    // so the caller can go on using its own records after the call.
    kesto_vstat_t obj = obj_metadata;
    kesto_vstat_t elem = elem_metadata;
    uint32_t dbid = 0;
    uint32_t elem_dbid = 0;
    const tbs_status_t status =
        KXAgent_View_db::add_db_entry(&at.uuid, obj.vstat.mtype, at.leaf.c_str(), at.parent_dbid, &scope, gn, scope_op,
                                      &obj, &elem, &dbid, &elem_dbid, other_scope);
    if (status != 0) {
        trace.print(2, "Can't add db entry %s/%s (%s): error %d", at.dir.c_str(), at.leaf.c_str(),
                    tbs_oid_text(at.parent_oid).c_str(), status);
        const std::string code = std::to_string(status);
        append_lib_message(error_text, KXA_LIB_ADD_ENTRY, at.path.c_str(), tbs_oid_text(at.parent_oid).c_str(),
                           code.c_str());
        return status;
    }
    trace.print(4, "new object dbid %d elem dbid %d", dbid, elem_dbid);
    return 0;
}

// One object's events of a stream: its messages stay, or are counted.
class Object_Scope {
public:
    Object_Scope(KXAgent_Object_Failures& failures, std::string& text) : failures_(failures), text_(text) {
        failures_.begin(text_);
    }
    // Being a destructor, this runs on each return path of update_object, after the last message
    // was appended, so an early return cannot leave an object open. The text must outlive this
    // object.
    ~Object_Scope() { failures_.end(text_); }
    Object_Scope(const Object_Scope&) = delete;
    Object_Scope& operator=(const Object_Scope&) = delete;

private:
    KXAgent_Object_Failures& failures_;
    std::string& text_;
};

}  // namespace

bool KXAgent_Oid_Less::operator()(const tbs_oid_t& a, const tbs_oid_t& b) const { return tbs_oid_cmp(&a, &b) < 0; }

// ---- KXAgent_Object_Failures ----------------------------------------------------------------

void KXAgent_Object_Failures::begin(const std::string& text) {
    // The object's messages are whatever is appended to the text from this size on. from_ also
    // tells whether an object is open: k_none means none is, and note and end then do nothing.
    from_ = text.size();
    status_ = 0;
}

// Only the first nonzero status of the open object is kept, and it alone decides in end whether
// the object repeats a known failure. A zero changes nothing.
void KXAgent_Object_Failures::note(tbs_status_t status) {
    if (from_ != k_none && status_ == 0) status_ = status;
}

// Closes the object and drops its messages if its status was seen before. Say two objects fail
// with status 5, the text growing from 100 to 160 for the first and on to 220 for the second: the
// first keeps its 60 bytes and enters status 5 with count 0, the second is cut back to 160 and the
// count becomes 1. An object that noted no failure keeps its text. The size test guards against a
// text that has become shorter than the object's start.
void KXAgent_Object_Failures::end(std::string& text) {
    if (from_ == k_none) return;
    // Mended: on a full disk every object of the stream failed with a message
    // of its own, and an update log's trailer grew to hundreds of KiB that no
    // full disk takes.
    if (status_ != 0 && repeats(status_) && from_ <= text.size()) text.resize(from_);
    from_ = k_none;
    status_ = 0;
}

// False the first time a status is met, which enters it with count 0; true each later time, which
// counts it. Asking is therefore not free of effect: call it once per failure. Objects and the
// replies of invalidations share these counts.
bool KXAgent_Object_Failures::repeats(tbs_status_t status) {
    const auto [at, first] = counted_.try_emplace(status, 0);
    if (first) return false;
    ++at->second;
    return true;
}

// Keeps the open object's start right when text is put in ahead of it. With from_ at 100,
// inserting 20 bytes at 100 moves it to 120: text placed exactly at the start counts as lying
// before the object, so a later cut in end does not remove it.
void KXAgent_Object_Failures::inserted(size_t at, size_t length) {
    if (from_ != k_none && at <= from_) from_ += length;
}

void KXAgent_Object_Failures::append_counts(std::string& text) {
    for (const auto& [status, count] : counted_) {
        // The count leaves out the failure whose message was kept. Three objects failing alike
        // give one full message and a count of 2 here; a status met only once has count 0 and gets
        // no line.
        if (count > 0) append_lib_message(text, KXA_LIB_MORE_FAILED, count, status);
    }
    // Emptied so that a second call does not report the same counts again.
    counted_.clear();
}

// ---- KXAgent_View_db_listener ---------------------------------------------------------------

// An invalidation under way: where its message goes in the error text, and
// whether its status would have been the listener's first.
struct KXAgent_View_db_listener::Inval_Entry {
    KXAgent_Metadata::Inval_Under_Way inval;
    // Offset in error_text_ at the time of sending. It has to be moved along whenever text is
    // inserted before it, and pulled back when the text is cut below it.
    size_t text_at = 0;
    // When false, a failed reply may still add its message but does not touch the listener's
    // status.
    bool noted = false;
    bool first = false;
};

// log may be null: the entries this class writes itself are each made only after a null test.
KXAgent_View_db_listener::KXAgent_View_db_listener(KXAgent_Log_Update* log, int hijack_treatment)
    : log_(log), hijack_treatment_(hijack_treatment) {}

KXAgent_View_db_listener::~KXAgent_View_db_listener() {
    // A listener whose stream was never told over still forgets those.
    forget_owed_unloads();
    // Comes last because the forgetting above may have sent further invalidations, whose replies
    // have to be read as well.
    settle_invalidations();
}

// Sends without waiting for the reply, and records where the reply's message and status would have
// gone had it been read at once. settle_invalidations later puts them there, so the result reads
// as if each command had been answered on the spot.
void KXAgent_View_db_listener::invalidate(const tbs_uuid_t& replica_uuid, const tbs_oid_t& obj_oid,
                                          const tbs_oid_t& parent_oid, const std::string& path, const std::string& leaf,
                                          bool noted) {
    auto entry = std::make_unique<Inval_Entry>();
    entry->inval = KXAgent_Metadata::view_inval_obj_and_name_send(&replica_uuid, &obj_oid, &parent_oid, path.c_str(),
                                                                  leaf.c_str(), ioctl_.get());
    entry->text_at = error_text_.size();
    entry->noted = noted;
    // Judged at sending time, so a failure of the same object must be noted before this call if it
    // is to keep its precedence over the reply.
    entry->first = status_ == 0;
    invals_.push_back(std::move(entry));
    // Bounds what is under way: after the 33rd send the oldest reply is read, leaving 32.
    settle_invalidations(k_invals_under_way);
}

// Reads replies, oldest first, until no more than keep are under way. With two entries at offsets
// 100 and 150 and a message of 30 bytes for the first, the message goes in at 100 and the second
// entry moves to 180. The open object's start in failures_ is shifted by the same rule, or its cut
// would hit the wrong bytes.
void KXAgent_View_db_listener::settle_invalidations(size_t keep) {
    while (invals_.size() > keep) {
        std::unique_ptr<Inval_Entry> entry = std::move(invals_.front());
        invals_.pop_front();
        std::string text;
        const tbs_status_t status = KXAgent_Metadata::view_inval_obj_and_name_end(entry->inval, &text);
        // A failed reply whose status was already reported is only counted, as a failed object is.
        // A message that comes with status 0 is kept.
        if (!text.empty() && !(status != 0 && failures_.repeats(status))) {
            error_text_.insert(entry->text_at, text);
            for (const std::unique_ptr<Inval_Entry>& later : invals_) later->text_at += text.size();
            failures_.inserted(entry->text_at, text.size());
        }
        // Replaces a status noted in the meantime. Suppose the invalidation was sent while status_
        // was 0 and a store then failed with 5: if the reply now brings 7, status_ becomes 7,
        // because that failure came first in the order of events.
        if (status != 0 && entry->noted && entry->first) {
            // Read at once, it would have been noted before anything since.
            status_ = status;
            // This failure is now the first, so the replies still under way, all sent later, may
            // no longer replace it.
            for (const std::unique_ptr<Inval_Entry>& later : invals_) later->first = false;
        }
    }
}

void KXAgent_View_db_listener::stream_over() {
    // A stream that broke before its end part forgets them here.
    forget_owed_unloads();
    settle_invalidations();
    // Done after the settling, because a failed reply can still raise the counts, and the counts
    // are to stand behind the messages they sum up.
    failures_.append_counts(error_text_);
}

// An unload is owed when marking its entry failed, including when no such entry was found: no
// scope's end will then report the name as removed, so the driver has to be told from here.
// Clearing the flag lets end_operation, stream_over and the destructor all call this without
// sending a name twice.
void KXAgent_View_db_listener::forget_owed_unloads() {
    for (Unloaded& gone : unloaded_) {
        if (!gone.owed) continue;
        invalidate(gone.replica_uuid, gone.obj_oid, gone.parent_oid, gone.path, gone.leaf, true);
        gone.owed = false;
    }
}

// Keeps the first failure for the whole stream and passes the status on to the open object. Zero
// changes neither, so callers hand in each result without testing it.
void KXAgent_View_db_listener::note_status(tbs_status_t status) {
    // Mended: the stream goes on past a failed object, and a later object
    // that succeeds must not turn the update into a success with entries
    // missing.
    if (status_ == 0) status_ = status;
    failures_.note(status);
}

// Closes the object, then limits the offsets of waiting replies to the shortened text. An entry at
// 180 moves to 160 when the text was cut to 160; without this its message would be inserted past
// the end of the string, which throws.
void KXAgent_View_db_listener::end_object() {
    failures_.end(error_text_);
    // Replies under way of this object's invalidations held places in the
    // messages cut.
    for (const std::unique_ptr<Inval_Entry>& entry : invals_)
        entry->text_at = std::min(entry->text_at, error_text_.size());
}

// Marks one object's share of error_text_ for as long as it lives. It goes through end_object and
// not straight to failures_, because cutting the text also has to correct the replies under way.
KXAgent_View_db_listener::Object_Events::Object_Events(KXAgent_View_db_listener& listener) : listener_(listener) {
    listener_.failures_.begin(listener_.error_text_);
}

KXAgent_View_db_listener::Object_Events::~Object_Events() { listener_.end_object(); }

void KXAgent_View_db_listener::append_message(int index, ...) {
    va_list args;
    va_start(args, index);
    append_lib_message_v(error_text_, index, args);
    va_end(args);
}

// Names come from the scopes begin_operation read from the view database. A scope that was not
// among them is shown by its uuid.
std::string KXAgent_View_db_listener::scope_name(const tbs_uuid_t& scope_oid) const {
    auto it = scope_names_.find(to_oid(scope_oid));
    return it != scope_names_.end() ? it->second : tbs_uuid_text(scope_oid);
}

bool KXAgent_View_db_listener::in_default_scope() const { return is_default_scope(cur_scope_); }

// Guards the order of the stream's parts: stage_ goes from before to operation, into scope and vob
// and back out again, and finally to ended. Callers pass whether the current stage fits and return
// false to the stream when this does.
bool KXAgent_View_db_listener::in_place(bool ok, const char* part) {
    if (ok) return true;
    // The caller stops the stream after this, so the replies under way are read first and their
    // messages stand ahead of the one added below.
    settle_invalidations();
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "in_place");
    trace.print(2, "Part %s out of place in the update stream", part);
    // What follows would be applied to the wrong scope or VOB: the stream ends.
    note_status(KXA_ST_TRANSPORT);
    append_message(KXA_LIB_STREAM_OUT_OF_PLACE, part);
    return false;
}

// True means refused, and the reason is already noted, in the error text and in the update log.
// Callers then return true to the stream: one bad path costs its object and not the rest of the
// update.
bool KXAgent_View_db_listener::refuse_path(const tbs_uuid_t& replica_uuid, const std::string& path) {
    std::string text;
    const tbs_status_t status = check_update_path(replica_uuid, path, text);
    if (status == 0) return false;
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "refuse_path");
    trace.print(2, "%s", text.c_str());
    note_status(status);
    error_text_ += text;
    if (log_ != nullptr) log_->log_error(text);
    return true;
}

// Collects the load rules to be deleted, each with its root's oid and its VOB. They are looked up
// by path here, ahead of the stream's parts, and kept in scopes_to_delete_;
// cleanup_deleted_load_rules uses them at the end without a lookup of its own. One failed lookup
// refuses the whole operation.
bool KXAgent_View_db_listener::prepare_operation() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "prepare_operation");
    KXAgent_View_db db("");
    std::vector<kesto_scope_t> removed;
    if (tbs_status_t status = db.get_scopes(3, &removed); status != 0) {
        note_status(status);
        return false;
    }
    for (const kesto_scope_t& scope : removed) {
        // The default scope is passed over, so it never reaches the deletion.
        if (is_default_scope(scope)) continue;
        KXAgent_Metadata lookup(scope.path, scope.path, 0);
        tbs_status_t status = lookup.run();
        view_vstat_t vstat{};
        if (status == 0) status = lookup.get_vstat(&vstat);
        if (status != 0) {
            trace.print(4, "Metadata failed with status %d", status);
            note_status(status);
            error_text_ += lookup.get_error_text();
            return false;
        }
        scopes_to_delete_.push_back({scope, vstat.obj_oid, lookup.get_vob_uuid()});
    }
    return true;
}

bool KXAgent_View_db_listener::begin_operation(uint32_t operation_gn) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "begin_operation");
    if (!in_place(stage_ == Stage::before, k_begin_part)) return false;
    stage_ = Stage::operation;
    // Kept for the whole operation: each scope begun takes it as op_gn_, and end_operation stores
    // it as the view's generation once everything before that has succeeded.
    new_gn_ = operation_gn;
    if (tbs_status_t status = kesto_db_get_vns_view_gn(&old_gn_); status != 0) {
        note_status(status);
        append_message(KXA_LIB_OLD_GN, tbs_strerror(status));
        return false;
    }
    trace.print(4, "old gn %u new gn %u", old_gn_, new_gn_);
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    // If there is no view, or the allocation fails, ioctl_ stays empty. The operation goes on
    // either way.
    if (view != nullptr) ioctl_.reset(new (std::nothrow) KXAgent_TAVO_Ioctl(view));
    KXAgent_View_db db("");
    std::vector<kesto_scope_t> scopes;
    if (tbs_status_t status = db.get_scopes(0, &scopes); status != 0) {
        note_status(status);
        return false;
    }
    for (const kesto_scope_t& scope : scopes) {
        // Gathered before the first scope part, so that messages such as the one about two rules
        // can name a scope the stream has not reached.
        scope_names_[to_oid(scope.scope_oid)] = is_default_scope(scope) ? KXA_DEF_SCOPE_NAME : scope.path;
    }
    return true;
}

// Opens the scope in the view database in one of three ways: default scope, load rule that is
// still empty, or load rule that already has entries. A failure returns false and ends the stream,
// since the objects that follow would have no open scope to go into.
bool KXAgent_View_db_listener::begin_scope(const kesto_scope_t& scope) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "begin_scope");
    settle_invalidations();
    trace.print(4, "scope %s", KXAgent_Util::scope_to_string(scope).c_str());
    if (!in_place(stage_ == Stage::operation, k_scope_part)) return false;
    stage_ = Stage::scope;
    cur_scope_ = scope;
    op_gn_ = new_gn_;
    const tbs_oid_t oid = to_oid(scope.scope_oid);
    tbs_status_t status;
    if (is_default_scope(scope)) {
        // The default scope never counts as empty as a whole, so its objects are stored with the
        // update operation; whether it is empty is settled for each VOB in begin_vob.
        scope_empty_ = false;
        status = kesto_db_begin_def_scope(op_gn_);
    } else {
        uint32_t gn = 0;
        // Only serves to find out whether the database knows this load rule; the generation read
        // is not used.
        if (kesto_db_get_lr_scope_gn(&oid, &gn) != 0) {
            note_status(KXA_ST_INTERNAL);
            append_message(KXA_LIB_UNKNOWN_SCOPE, tbs_uuid_text(scope.scope_oid).c_str());
            return false;
        }
        bool empty = false;
        status = kesto_db_is_lr_scope_empty(&oid, &empty);
        // Remembered because three later steps must agree with it: the begin call below, scope_op
        // in store_object, and the way process_finished_scope ends the scope.
        scope_empty_ = empty;
        if (status == 0) {
            status = empty ? kesto_db_begin_lr_scope_update_empty(&oid, op_gn_)
                           : kesto_db_begin_lr_scope_update(&oid, op_gn_);
        }
    }
    if (status != 0) {
        append_message(KXA_LIB_BEGIN_SCOPE, tbs_uuid_text(scope.scope_oid).c_str(), tbs_strerror(status));
        note_status(status);
        return false;
    }
    return true;
}

// A VOB may begin only directly inside a scope, and its generation is the op_gn_ that begin_scope
// set. Failure ends the stream, as it does for a scope.
bool KXAgent_View_db_listener::begin_vob(const tbs_uuid_t& replica_uuid, const tbs_oid_t& family_oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "begin_vob");
    settle_invalidations();
    if (!in_place(stage_ == Stage::scope, k_vob_part)) return false;
    stage_ = Stage::vob;
    cur_vob_uuid_ = replica_uuid;
    // In the default scope this is the parent oid that marks an object as the VOB's root;
    // store_object compares against it.
    cur_vob_family_ = family_oid;
    trace.print(4, "vob_uuid=%s   family_oid=%s", tbs_uuid_text(replica_uuid).c_str(),
                tbs_oid_text(family_oid).c_str());
    bool empty = false;
    tbs_status_t status = kesto_db_is_def_scope_vob_empty(&replica_uuid, &empty);
    // end_vob has to close with the call that matches the one chosen here, load for load and
    // update for update, so the answer is kept and not asked again once objects have been stored.
    vob_empty_ = empty;
    if (status == 0) {
        status = empty ? kesto_db_begin_def_scope_vob_load(&replica_uuid, op_gn_)
                       : kesto_db_begin_def_scope_vob_update(&replica_uuid, op_gn_);
    }
    if (status != 0) {
        append_message(KXA_LIB_BEGIN_VOB, tbs_uuid_text(cur_scope_.scope_oid).c_str(),
                       tbs_uuid_text(replica_uuid).c_str(), tbs_strerror(status));
        note_status(status);
        return false;
    }
    return true;
}

bool KXAgent_View_db_listener::update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid,
                                             const std::string& path, const std::string& prev_version,
                                             const std::string& curr_version, const kesto_vstat_t& obj_metadata,
                                             const kesto_vstat_t& elem_metadata) {
    // A loaded object belongs to a VOB of a scope: its generation and root are theirs.
    if (!in_place(stage_ == Stage::vob, k_object_part)) return false;
    // Opened only after the place check. An out of place message therefore lies before the
    // object's start and cannot be cut as a repeat.
    Object_Events events(*this);
    if (refuse_path(replica_uuid, path)) return true;
    return store_object(replica_uuid, parent_oid, path, prev_version, curr_version, obj_metadata, elem_metadata);
}

// Stores one object whose place and path the caller has checked, with the caller's Object_Events
// still open. It works in the order root test, parent lookup, hijack treatment, store,
// invalidation. It returns true on each path: failures are noted and the stream goes on with the
// next object.
bool KXAgent_View_db_listener::store_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid,
                                            const std::string& path, const std::string& prev_version,
                                            const std::string& curr_version, const kesto_vstat_t& obj_metadata,
                                            const kesto_vstat_t& elem_metadata) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "update_object");
    std::string dir;
    std::string leaf;
    if (!split_path(path, dir, leaf, error_text_)) {
        note_status(KXA_ST_FAILURE);
        return true;
    }
    const vob_mtype_t kind = obj_metadata.vstat.mtype;
    trace.print(
        4, "update vob %s parent elem %s name \"%s\" obj_oid %s elem_oid (obj) %s elem_oid %s ver-co %d elem-co %d",
        tbs_uuid_text(replica_uuid).c_str(), tbs_oid_text(parent_oid).c_str(), leaf.c_str(),
        tbs_oid_text(obj_metadata.vstat.obj_oid).c_str(), tbs_oid_text(obj_metadata.vstat.elem_oid).c_str(),
        tbs_oid_text(elem_metadata.vstat.obj_oid).c_str(), static_cast<int>(obj_metadata.checked_out),
        static_cast<int>(elem_metadata.checked_out));
    // An object whose parent is this oid is the root of a VOB and has no parent directory in the
    // view to look up, so it takes the separate branch below.
    const tbs_oid_t root_parent = in_default_scope() ? cur_vob_family_ : to_oid(cur_scope_.root_parent_oid);
    const int scope_op = scope_empty_ ? k_scope_load : k_scope_update;
    const tbs_oid_t scope = to_oid(cur_scope_.scope_oid);
    kesto_vstat_t obj = obj_metadata;
    kesto_vstat_t elem = elem_metadata;
    const bool symlink = kind == VOB_MTYPE_SLINK;

    if (tbs_oid_eq(&parent_oid, &root_parent) != 0) {
        KXAgent_View_db_root_dir root(replica_uuid);
        uint32_t dbid = 0;
        uint32_t elem_dbid = 0;
        tbs_status_t status = root.create(&scope, op_gn_, scope_op, &obj, &elem, &dbid, &elem_dbid);
        note_status(status);
        // Sent even when the root could not be created. It is not noted: a failed reply can add
        // its message but leaves the update's status alone.
        invalidate(replica_uuid, obj.vstat.elem_oid, parent_oid, path, leaf, false);
        if (status != 0) {
            append_message(KXA_LIB_VOB_ROOT, path.c_str());
            return true;
        }
        trace.print(4, "new rootdir ver dbid %d elem dbid %d", dbid, elem_dbid);
        if (log_ != nullptr) {
            // An empty previous version means the view did not have the object before, so it is
            // logged as new and not as updated.
            if (!prev_version.empty()) {
                log_->log_updated(path, prev_version, curr_version, false);
            } else {
                log_->log_new(path, curr_version, false);
            }
        }
        return true;
    }

    uint32_t parent_elem_dbid = 0;
    uint32_t parent_dbid = 0;
    tbs_status_t status = KXAgent_Metadata::lookup_parent_dir(&replica_uuid, &parent_oid, path.c_str(),
                                                              &parent_elem_dbid, &parent_dbid, &error_text_);
    note_status(status);
    // Without the parent's dbid neither the hijack calls nor the store can name the entry, so the
    // object ends here with nothing changed. lookup_parent_dir was handed error_text_ for its
    // message.
    if (status != 0) return true;

    char new_name[256] = {0};
    view_vstat_t hijacked{};
    bool changed = false;
    // Removing or renaming a hijack also tells the driver, so the replies under way are read out
    // before that. The default case below only looks the hijack up and can leave them waiting.
    if (hijack_treatment_ == KXA_HIJACK_OVERWRITE || hijack_treatment_ == KXA_HIJACK_RENAME) settle_invalidations();
    // Three outcomes matter afterwards: 0 means there was a hijacked copy, TBS_ST_NOT_FOUND means
    // there was none, and anything else is a failure. With a treatment other than overwrite or
    // rename, a copy that is found is logged and left in place, and the new version is still
    // recorded in the database.
    switch (hijack_treatment_) {
    case KXA_HIJACK_OVERWRITE: status = ns_remove_hijack(&replica_uuid, parent_dbid, leaf.c_str(), &changed); break;
    case KXA_HIJACK_RENAME:
        status = ns_rename_hijack(&replica_uuid, parent_dbid, leaf.c_str(), new_name, &changed);
        break;
    default: status = ns_lookup_hijack(&replica_uuid, parent_dbid, leaf.c_str(), &hijacked); break;
    }
    if (status != 0 && changed) {
        // The hijack is treated but the driver was not told: reported, and
        // the new version is stored all the same (its forget below tells
        // the driver of the name again).
        append_message(KXA_LIB_HIJACK_UNHANDLED, path.c_str(), tbs_oid_text(parent_oid).c_str(), tbs_strerror(status));
        note_status(KXA_ST_INTERNAL);
        status = 0;
    }
    if (status == TBS_ST_NOT_FOUND) {
        if (log_ != nullptr) {
            if (!prev_version.empty()) {
                log_->log_updated(path, prev_version, curr_version, symlink);
            } else {
                log_->log_new(path, curr_version, symlink);
            }
        }
    } else if (status == 0) {
        // A copy unmarked but left unrenamed has no rename to log.
        const bool kept = hijack_treatment_ != KXA_HIJACK_RENAME || new_name[0] != '\0';
        if (log_ != nullptr && kept)
            log_->log_hijack(hijack_treatment_, path, prev_version, curr_version, new_name, symlink);
    } else {
        // Reached only when nothing was changed, because the test above sets the status to 0 for a
        // half finished treatment. The new version is then not stored.
        append_message(KXA_LIB_HIJACK_UNHANDLED, path.c_str(), tbs_oid_text(parent_oid).c_str(), tbs_strerror(status));
        note_status(KXA_ST_INTERNAL);
        return true;
    }

    trace.print(4, "add '%s' parent-ver-dbid %d", leaf.c_str(), parent_dbid);
    tbs_oid_t other_scope = TBS_OID_NULL;
    status = add_loaded(trace, {replica_uuid, parent_oid, path, dir, leaf, parent_dbid}, scope, op_gn_, scope_op,
                        obj_metadata, elem_metadata, &other_scope, error_text_);
    // Must come before the invalidation below. If the store failed, status_ is already set when
    // the command is sent, so a failing reply cannot displace the store's status.
    note_status(status);
    // Only once the new version is stored: a reader between the two would
    // cache the old one again, and nothing would drop it.
    invalidate(replica_uuid, obj.vstat.elem_oid, parent_oid, path, leaf, true);
    // The name was invalidated even after a failed store, and that reply does count in the status.
    if (status != 0) return true;
    // The store fills other_scope when another scope is involved with the entry. For a directory
    // this yields a message naming both rules, but no status is noted: the update can still
    // succeed.
    if (kind == VOB_MTYPE_DIR_VERSION && tbs_oid_eq(&other_scope, &TBS_OID_NULL) == 0) {
        tbs_uuid_t other{};
        tbs_oid_to_uuid(&other_scope, &other);
        append_message(KXA_LIB_TWO_RULES, path.c_str(), scope_name(other).c_str(),
                       scope_name(cur_scope_.scope_oid).c_str());
    }
    return true;
}

// Marks the entry as removed and then deals with a hijacked copy of the same name. The entry
// itself disappears only when its scope is ended, which process_finished_scope does during
// end_operation.
bool KXAgent_View_db_listener::unload_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid,
                                             const std::string& path, const tbs_oid_t& obj_oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "unload_object");
    // An unload names its directory itself: it is taken anywhere inside the operation.
    if (!in_place(stage_ != Stage::before && stage_ != Stage::ended, k_object_part)) return false;
    if (is_nil(cur_scope_.scope_oid)) trace.print(4, "Unloading while inside valid scope--not expected!?!");
    Object_Events events(*this);
    if (refuse_path(replica_uuid, path)) return true;
    std::string dir;
    std::string leaf;
    if (!split_path(path, dir, leaf, error_text_)) {
        note_status(KXA_ST_FAILURE);
        return true;
    }
    trace.print(4, "unload vob %s parent elem %s name \"%s\" old_obj_oid %s", tbs_uuid_text(replica_uuid).c_str(),
                tbs_oid_text(parent_oid).c_str(), leaf.c_str(), tbs_oid_text(obj_oid).c_str());
    tbs_status_t status = kesto_db_mark_dir_ent_remove(&replica_uuid, &parent_oid, &obj_oid, leaf.c_str());
    // The marked name stays in the view database, and readers find it, until
    // the end of its scope removes it: it is forgotten then, whichever
    // update's end that is.
    unloaded_.push_back({replica_uuid, obj_oid, parent_oid, path, leaf, status != 0});
    // An entry that is not there is no failure here: the work goes on, since a hijacked copy may
    // still exist under that name. The push above has recorded it as owed, so the driver is told
    // at the end of the operation.
    if (status != 0 && status != TBS_ST_NOT_FOUND) {
        append_message(KXA_LIB_MARK_REMOVED, tbs_uuid_text(replica_uuid).c_str(), tbs_oid_text(parent_oid).c_str(),
                       path.c_str(), tbs_strerror(status));
        note_status(status);
        return true;
    }
    uint32_t parent_elem_dbid = 0;
    uint32_t parent_dbid = 0;
    status = KXAgent_Metadata::lookup_parent_dir(&replica_uuid, &parent_oid, path.c_str(), &parent_elem_dbid,
                                                 &parent_dbid, &error_text_);
    note_status(status);
    if (status != 0) return true;
    char new_name[256] = {0};
    bool changed = false;
    // Unconditional, unlike in store_object: the default case here changes the hijack as well and
    // does not merely look it up.
    settle_invalidations();
    switch (hijack_treatment_) {
    case KXA_HIJACK_OVERWRITE: status = ns_remove_hijack(&replica_uuid, parent_dbid, leaf.c_str(), &changed); break;
    case KXA_HIJACK_RENAME:
        status = ns_rename_hijack(&replica_uuid, parent_dbid, leaf.c_str(), new_name, &changed);
        break;
    default: status = ns_unhijack_by_dbid(&replica_uuid, parent_dbid, leaf.c_str(), &changed); break;
    }
    // No hijacked copy stood under the name, so the log records a plain unload.
    if (status == TBS_ST_NOT_FOUND) {
        if (log_ != nullptr) log_->log_unload_deleted(path);
        return true;
    }
    // If the copy was changed before the failure, the unload gets both this message and its entry
    // in the update log below.
    if (status != 0) {
        append_message(KXA_LIB_HIJACK_UNHANDLED, path.c_str(), tbs_oid_text(parent_oid).c_str(), tbs_strerror(status));
        note_status(KXA_ST_INTERNAL);
    }
    // Made, whether or not the driver was told.
    if ((status == 0 || changed) && log_ != nullptr) log_->log_unload(hijack_treatment_, path, new_name);
    return true;
}

// Only queues the scope. It is ended in the database by end_operation, so a stream that breaks off
// earlier ends none of its scopes, and the entries marked as removed stay in the view.
bool KXAgent_View_db_listener::end_scope() {
    settle_invalidations();
    if (!in_place(stage_ == Stage::scope, k_scope_end_part)) return false;
    stage_ = Stage::operation;
    // The flag is stored with the scope because the next begin_scope overwrites scope_empty_.
    finished_scopes_.emplace_back(cur_scope_, scope_empty_);
    cur_scope_ = kesto_scope_t{};
    return true;
}

// Closes the VOB with the call matching begin_vob's choice. A failure is noted but true is
// returned, so the following VOBs are still taken; only a part out of place ends the stream.
bool KXAgent_View_db_listener::end_vob() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "end_vob");
    settle_invalidations();
    if (!in_place(stage_ == Stage::vob, k_vob_end_part)) return false;
    stage_ = Stage::scope;
    const tbs_status_t status = vob_empty_ ? kesto_db_end_def_scope_vob_load(&cur_vob_uuid_, op_gn_)
                                           : kesto_db_end_def_scope_vob_update(&cur_vob_uuid_, op_gn_);
    if (status != 0) {
        append_message(KXA_LIB_END_VOB, tbs_uuid_text(cur_scope_.scope_oid).c_str(),
                       tbs_uuid_text(cur_vob_uuid_).c_str(), tbs_strerror(status));
        note_status(status);
    }
    cur_vob_uuid_ = TBS_UUID_NULL;
    return true;
}

void KXAgent_View_db_listener::process_finished_scope(const kesto_scope_t& scope, bool empty) {
    const tbs_oid_t oid = to_oid(scope.scope_oid);
    tbs_status_t status;
    std::vector<kxa_removed_name> removed;
    if (is_default_scope(scope)) {
        status = kesto_db_end_def_scope(scope.generation, &removed);
    } else if (empty) {
        // A load rule that was empty before the update has no old entries to drop, so this end
        // reports no removed names and the loop below has nothing to do.
        status = kesto_db_end_lr_scope_load(&oid, scope.generation, true, true);
    } else {
        status = kesto_db_end_lr_scope_update(&oid, scope.generation, &removed);
    }
    if (status != 0) {
        append_message(KXA_LIB_END_SCOPE, tbs_uuid_text(scope.scope_oid).c_str(), tbs_strerror(status));
        note_status(status);
    }
    // Each name the end removed, also one an update that broke had marked:
    // once removed, so that no reader caches it again.
    for (const kxa_removed_name& gone : removed) {
        // The database gives only the leaf name. If this stream unloaded the same leaf in the same
        // directory, the full path from that event is used instead; a name marked by an earlier
        // update finds no match and goes out as the leaf alone. The directory has to match too,
        // since one leaf name can occur in many directories.
        std::string path = gone.name;
        for (const Unloaded& unload : unloaded_) {
            if (unload.leaf == gone.name && tbs_oid_eq(&unload.parent_oid, &gone.dir_elem_oid) != 0) path = unload.path;
        }
        invalidate(gone.vob_uuid, gone.obj_oid, gone.dir_elem_oid, path, gone.name, true);
    }
}

// Deletes the rules found by prepare_operation and stops at the first failure, leaving the
// remaining ones undeleted. If prepare_operation was not run, the list is empty and this does
// nothing.
tbs_status_t KXAgent_View_db_listener::cleanup_deleted_load_rules() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "cleanup_deleted_load_rules");
    for (const Scope_To_Delete& item : scopes_to_delete_) {
        trace.print(2, "Deleting load scope %s", item.scope.path);
        const tbs_status_t status =
            KXAgent_ConfigSpec::delete_one_load_scope(item.scope, true, &item.root_oid, &item.vob_uuid);
        if (status != 0) {
            trace.print(2, "Can't delete load scope %s = %d", item.scope.path, status);
            append_message(KXA_LIB_REMOVE_RULE, item.scope.path);
            return status;
        }
    }
    return 0;
}

// Runs a metadata lookup on the path of each load rule. Nothing of the result is kept but a
// failure, and a single one makes end_operation return before the new generation is stored.
tbs_status_t KXAgent_View_db_listener::get_lr_metadata() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "get_lr_metadata");
    KXAgent_View_db db("");
    std::vector<kesto_scope_t> scopes;
    if (tbs_status_t status = db.get_scopes(1, &scopes); status != 0) return status;
    for (const kesto_scope_t& scope : scopes) {
        trace.print(2, "Getting metadata for %s", scope.path);
        KXAgent_Metadata lookup(scope.path, scope.path, 0);
        if (tbs_status_t status = lookup.run(); status != 0) {
            trace.print(2, "Metadata failed with status %d", status);
            error_text_ += lookup.get_error_text();
            return status;
        }
    }
    return 0;
}

// The order matters. The scopes are ended first, because that is what removes marked entries; then
// the driver is told of the names and its replies are read; only then are deleted rules cleaned up
// and the metadata fetched. The new generation is stored after these, so if either of the last two
// fails, the view keeps its old one.
bool KXAgent_View_db_listener::end_operation() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_db_class, "end_operation");
    settle_invalidations();
    if (!in_place(stage_ == Stage::operation, k_end_part)) return false;
    // From here on each further part is out of place, a second end included.
    stage_ = Stage::ended;
    for (const auto& [scope, empty] : finished_scopes_) process_finished_scope(scope, empty);
    forget_owed_unloads();
    // The scopes ended and the owed unloads have sent new invalidations since the first settling.
    // Their replies are read before the load rules are touched.
    settle_invalidations();
    if (tbs_status_t status = cleanup_deleted_load_rules(); status != 0) {
        trace.print(2, "Can't cleanup load scopes marked for deletion %d", status);
        note_status(status);
        return true;
    }
    if (tbs_status_t status = get_lr_metadata(); status != 0) {
        trace.print(2, "Can't get metadata for load scopes %d", status);
        note_status(status);
        return true;
    }
    if (tbs_status_t status = kesto_db_set_vns_view_gn(new_gn_); status != 0) {
        trace.print(3, "Can't end update operation: %s", tbs_strerror(status));
        note_status(status);
        std::string text;
        error_text_ += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED, "end update",
                                            tbs_strerror(status));
        return true;
    }
    // The sweep is reached only after the generation was stored, and only for the two treatments
    // that act on hijacked files.
    if (hijack_treatment_ == KXA_HIJACK_OVERWRITE || hijack_treatment_ == KXA_HIJACK_RENAME) {
        ns_view_sweep_hijacks(hijack_treatment_, log_);
    }
    return true;
}

// ---- KXAgent_Cltxt_Plus_DB_Listener --------------------------------------------------------

KXAgent_Cltxt_Plus_DB_Listener::KXAgent_Cltxt_Plus_DB_Listener(KXAgent_View* view, KXAgent_Update* update,
                                                               int hijack_treatment)
    : KXAgent_View_db_listener(update->get_update_log(), hijack_treatment), view_(view), update_(update) {}

// view_ has to be non-null, as it is used without a test. The generation is announced before the
// base does its database work, so it is set even when that work fails and false is returned.
bool KXAgent_Cltxt_Plus_DB_Listener::begin_operation(uint32_t operation_gn) {
    // The client that asked for the update waits for this generation (a
    // second begin part announces none: the base refuses it).
    if (stage_ == Stage::before) view_->set_current_gn(operation_gn, true);
    return KXAgent_View_db_listener::begin_operation(operation_gn);
}

bool KXAgent_Cltxt_Plus_DB_Listener::update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid,
                                                   const std::string& path, const std::string& prev_version,
                                                   const std::string& curr_version, const kesto_vstat_t& obj_metadata,
                                                   const kesto_vstat_t& elem_metadata) {
    // Checked before a fetch is queued: a refused object fetches nothing.
    if (!in_place(stage_ == Stage::vob, k_object_part)) return false;
    // One guard covers both the fetch's message and the store's. That is why store_object is
    // called below and not the base's update_object, which would open the object a second time and
    // move its start past the fetch's message.
    Object_Events events(*this);
    if (refuse_path(replica_uuid, path)) return true;
    tbs_status_t queued = 0;
    if (fetches_cleartext(obj_metadata.vstat.mtype)) {
        queued = KXAgent_Update_Cltxt_listener::queue_cleartext_fetch(replica_uuid, obj_metadata, view_, update_, path,
                                                                      error_text_);
        // Fetches are queued at once but the pool is woken in batches: 31 held ones wait, the 32nd
        // wakes it. What is left over is woken by stream_caught_up or stream_over.
        if (fetch_wakes_.held() >= k_fetches_per_wake) fetch_wakes_.wake();
    }
    const bool go_on =
        store_object(replica_uuid, parent_oid, path, prev_version, curr_version, obj_metadata, elem_metadata);
    // Noted after the store, so when both fail, the store's status is the one that is kept. A
    // failed fetch does not keep the version from being stored.
    note_status(queued);
    return go_on;
}

void KXAgent_Cltxt_Plus_DB_Listener::stream_caught_up() {
    // A slow server's next element may be long in coming: the fetches held
    // meanwhile run now.
    fetch_wakes_.wake();
}

void KXAgent_Cltxt_Plus_DB_Listener::stream_over() {
    KXAgent_View_db_listener::stream_over();
    // No more objects follow, so a last batch smaller than 32 would otherwise not be woken from
    // here.
    fetch_wakes_.wake();
}

// ---- KXAgent_Surgical_Listener -------------------------------------------------------------

KXAgent_Surgical_Listener::KXAgent_Surgical_Listener(KXAgent_View* view, KXAgent_Update* update,
                                                     const kesto_scope_t& scope)
    : view_(view), update_(update), scope_(scope) {
    // Without a view, or when the allocation fails, ioctl_ stays empty.
    if (view_ != nullptr) ioctl_.reset(new (std::nothrow) KXAgent_TAVO_Ioctl(view_));
}

KXAgent_Surgical_Listener::~KXAgent_Surgical_Listener() = default;

void KXAgent_Surgical_Listener::note_status(tbs_status_t status) {
    if (status_ == 0) status_ = status;
    failures_.note(status);
}

void KXAgent_Surgical_Listener::stream_over() { failures_.append_counts(error_text_); }

// The generation is ignored: objects are stored with the generation of the scope given to the
// constructor, and this class never sets the view's.
bool KXAgent_Surgical_Listener::begin_operation(uint32_t) { return true; }

bool KXAgent_Surgical_Listener::begin_scope(const kesto_scope_t& scope) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_surgical_class, "begin_scope");
    trace.print(4, "Unexpected begin_scope %s", KXAgent_Util::scope_to_string(scope).c_str());
    // The scope in the stream is traced and otherwise ignored; scope_ from the constructor stays
    // in force for all objects.
    return true;
}

// Returning false ends the stream. This listener takes no VOB parts, and its objects are accepted
// without one.
bool KXAgent_Surgical_Listener::begin_vob(const tbs_uuid_t&, const tbs_oid_t&) { return false; }

// Loads one object into the scope given to the constructor. It differs from store_object in that
// hijacked files are not looked for and nothing is written to the update log, and the invalidation
// waits for its reply, so there are no replies to settle later.
bool KXAgent_Surgical_Listener::update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid,
                                              const std::string& path, const std::string&, const std::string&,
                                              const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_surgical_class, "update_object");
    Object_Scope object(failures_, error_text_);
    if (tbs_status_t refused = check_update_path(replica_uuid, path, error_text_); refused != 0) {
        trace.print(2, "Refused %s", path.c_str());
        note_status(refused);
        return true;
    }
    std::string dir;
    std::string leaf;
    if (!split_path(path, dir, leaf, error_text_)) {
        note_status(KXA_ST_FAILURE);
        return true;
    }
    const vob_mtype_t kind = obj_metadata.vstat.mtype;
    tbs_status_t queued = 0;
    if (fetches_cleartext(kind)) {
        // Queued before the object is stored. Its status is held back until the store has been
        // noted, so that a store failure takes precedence.
        queued = KXAgent_Update_Cltxt_listener::queue_cleartext_fetch(replica_uuid, obj_metadata, view_, update_, path,
                                                                      error_text_);
    }
    trace.print(4, "update vob %s parent elem %s name \"%s\" obj_oid %s", tbs_uuid_text(replica_uuid).c_str(),
                tbs_oid_text(parent_oid).c_str(), leaf.c_str(), tbs_oid_text(obj_metadata.vstat.obj_oid).c_str());
    const tbs_oid_t root_parent = to_oid(scope_.root_parent_oid);
    // The root of the scope has no parent directory to be stored in. Unlike other failed objects,
    // it returns false and ends the stream.
    if (tbs_oid_eq(&parent_oid, &root_parent) != 0) {
        trace.print(2, "bogus VOB root object?");
        error_text_ += "can't handle VOB root (yet?)";
        note_status(KXA_ST_FAILURE);
        return false;
    }
    uint32_t parent_elem_dbid = 0;
    uint32_t parent_dbid = 0;
    tbs_status_t status = KXAgent_Metadata::lookup_parent_dir(&replica_uuid, &parent_oid, path.c_str(),
                                                              &parent_elem_dbid, &parent_dbid, &error_text_);
    note_status(status);
    if (status != 0) return true;
    trace.print(4, "parent ver dbid %d elem dbid %d", parent_dbid, parent_elem_dbid);
    const tbs_oid_t scope = to_oid(scope_.scope_oid);
    tbs_oid_t other_scope = TBS_OID_NULL;
    status = add_loaded(trace, {replica_uuid, parent_oid, path, dir, leaf, parent_dbid}, scope, scope_.generation,
                        k_scope_load, obj_metadata, elem_metadata, &other_scope, error_text_);
    note_status(status);
    // After the store, as the whole-view listener does.
    note_status(KXAgent_Metadata::view_inval_obj_and_name(&replica_uuid, &obj_metadata.vstat.elem_oid, &parent_oid,
                                                          path.c_str(), leaf.c_str(), ioctl_.get(), &error_text_));
    // A failed fetch need not be noted on this path or after the failed parent lookup: status_ is
    // already nonzero, and only the first failure is kept.
    if (status != 0) return true;
    note_status(queued);
    return true;
}

// False ends the stream: this listener only adds objects to its scope and takes no removals.
bool KXAgent_Surgical_Listener::unload_object(const tbs_uuid_t&, const tbs_oid_t&, const std::string&,
                                              const tbs_oid_t&) {
    return false;
}

bool KXAgent_Surgical_Listener::end_scope() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_surgical_class, "end_scope");
    trace.print(4, "Unexpected end_scope");
    return true;
}

bool KXAgent_Surgical_Listener::end_vob() { return false; }

// Ends the constructor's scope here, once for the whole stream, because the scope parts of the
// stream are ignored.
bool KXAgent_Surgical_Listener::end_operation() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_surgical_class, "end_operation");
    const tbs_oid_t oid = to_oid(scope_.scope_oid);
    if (tbs_status_t status = kesto_db_end_lr_scope_load(&oid, scope_.generation, false, true); status != 0) {
        trace.print(2, "Can't end surgical load scope %s: %s", scope_.path, tbs_strerror(status));
    }
    return true;
}
