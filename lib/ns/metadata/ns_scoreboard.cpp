/*
 * Lets threads that want the same directory read or cleartext fetch share one run of it. An entry
 * is either filed in its request's table or linked to an equivalent entry already there; executing
 * it runs the request or takes over the leader's outcome. The table mutex guards the map, links
 * and reference counts, while each entry's mutex and condition guard its state. The background
 * classes at the end hand entries to pool threads and release them in their destructors. Results
 * stay in the request that ran, so an asker must read them before it releases its entry.
 */
#include "lib/ns/metadata/ns_scoreboard.h"

#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/ns/metadata/ns_metadata.h"

namespace {

constexpr const char k_sb[] = "KXAgent_Scoreboard";

// Text buffer of tbs_uuid_to_str.
constexpr size_t k_uuid_text = 48;

}  // namespace

// ---- Tables ----------------------------------------------------------------------

KXAgent_Scoreboard_Table::KXAgent_Scoreboard_Table() { tvthread_mutex_init(&mutex_); }

KXAgent_Scoreboard_Table::~KXAgent_Scoreboard_Table() { tvthread_mutex_destroy(&mutex_); }

KXAgent_Scoreboard_Table* KXAgent_Scoreboard_Table::readdir_table() {
    // Kept to the end of the process: a thread may still release an entry
    // while the process exits.
    static KXAgent_Scoreboard_Table* table = new KXAgent_Scoreboard_Table();
    return table;
}

KXAgent_Scoreboard_Table* KXAgent_Scoreboard_Table::cleartext_table() {
    // C++ initialises a function-local static once even when several threads make the first call
    // together, so no lock is needed.
    static KXAgent_Scoreboard_Table* table = new KXAgent_Scoreboard_Table();
    return table;
}

// A finished entry still counts until its last reference goes, and linked entries do not count: a
// leader with two linked askers gives 1.
size_t KXAgent_Scoreboard_Table::pending_count() {
    tvthread_lock_guard hold(&mutex_);
    return map_.size();
}

// ---- Entries ---------------------------------------------------------------------

KXAgent_Scoreboard::KXAgent_Scoreboard(KXAgent_Scoreboard_Request* request)
    : table_(request->get_table()), request_(request) {
    tvthread_mutex_init(&mutex_);
    tvthread_cond_init(&cond_);
}

KXAgent_Scoreboard::~KXAgent_Scoreboard() {
    tvthread_cond_destroy(&cond_);
    tvthread_mutex_destroy(&mutex_);
    delete request_;
}

// The caller receives one reference and gives up the request whatever the outcome, so it must not
// touch or delete the request after a null return.
KXAgent_Scoreboard* KXAgent_Scoreboard::create(KXAgent_Scoreboard_Request* request, bool skip_duplicates) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "create");
    auto* entry = new (std::nothrow) KXAgent_Scoreboard(request);
    if (entry == nullptr) {
        delete request;
        return nullptr;
    }
    trace.print(4, "creating %p", static_cast<void*>(entry));
    if (!entry->check_duplicate(skip_duplicates)) {
        // The refused entry is in no map and has no leader, so its count goes from 1 to 0, nothing
        // is erased, and it is deleted together with its request.
        entry->release();
        return nullptr;
    }
    return entry;
}

// The search and the insertion share one hold of the table mutex. If it were dropped in between,
// two threads could both find nothing and both file an entry for the same work.
bool KXAgent_Scoreboard::check_duplicate(bool skip_duplicates) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "check_duplicate");
    tvthread_lock_guard hold(&table_->mutex_);
    const uint32_t key = request_->hash();
    auto range = table_->map_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        KXAgent_Scoreboard* pending = it->second;
        trace.print(4, "comparing %p(%d) to %p(%d)", static_cast<void*>(pending->request_), static_cast<int>(it->first),
                    static_cast<void*>(request_), static_cast<int>(key));
        // An equal key only suggests equal work, because keys are 32-bit sums of hashes; the
        // requests compare their full identities here. An entry that finished but is not yet
        // released also matches, and its asker gets the stored result without a new run.
        if (pending->request_->equivalent(request_)) {
            if (skip_duplicates) {
                return false;
            }
            // The linked entry stays out of the map, so entries found there have no leader
            // themselves. The extra reference keeps the leader and its results alive after the
            // leader's own holder lets go.
            leader_ = pending;
            pending->reference();
            return true;
        }
    }
    // After the entries with the same key: askers are served in arrival order.
    table_->map_.emplace_hint(range.second, key, this);
    return true;
}

void KXAgent_Scoreboard::reference() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "reference");
    ++refcnt_;
    if (refcnt_ > max_refcnt_) {
        max_refcnt_ = refcnt_;
    }
    trace.print(4, "referencing %p now refcnt %d", static_cast<void*>(this), static_cast<int>(refcnt_));
}

// The returned state tells success from failure; *status alone does not, since a request cancelled
// before it ran still reports 0. The error text is appended, so what the caller already had in the
// string remains.
int KXAgent_Scoreboard::execute(int* status, std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "execute");
    trace.print(4, "executing %p", static_cast<void*>(this));
    if (is_linked()) {
        const int state = run_or_wait();
        // The leader's outcome is copied into this entry too, because wait_until_done and
        // get_state look at the entry's own state and not at the leader's.
        tvthread_mutex_lock(&mutex_);
        state_ = state;
        tvthread_cond_broadcast(&cond_);
        tvthread_mutex_unlock(&mutex_);
        KXAgent_Scoreboard_Request* req = get_req();
        *status = req->status();
        error_text->append(req->error_text());
        return state;
    }
    tvthread_mutex_lock(&mutex_);
    int state = state_;
    if (state == KXA_SB_PENDING) {
        // Run with the entry mutex held, so another thread that wants this entry's state blocks on
        // the mutex until the outcome is stored, and no second thread can find it pending and
        // start the work again.
        state = request_->execute(status, error_text);
        state_ = state;
        tvthread_cond_broadcast(&cond_);
    } else {
        // A waiting asker ran the work first (or it was cancelled): its
        // result is handed out as a linked asker receives it.
        *status = request_->status();
        error_text->append(request_->error_text());
    }
    tvthread_mutex_unlock(&mutex_);
    return state;
}

int KXAgent_Scoreboard::run_or_wait() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "run_or_wait");
    KXAgent_Scoreboard* leader;
    {
        // The table mutex is dropped again before the leader's mutex is taken: the permitted order
        // is entry first, then table.
        tvthread_lock_guard hold(&table_->mutex_);
        leader = leader_;
    }
    // The asker may hold the name-space lock, which the pool threads' own
    // requests can wait for; a queued background request might then never be
    // taken. Work that no thread has started is therefore done here: the
    // executing thread holds the entry mutex for the whole run, so a pending
    // state seen under that mutex means nobody runs it. A caller's own
    // (foreground) work always runs at once on its caller's thread and is
    // waited for.
    tvthread_mutex_lock(&leader->mutex_);
    bool leaderless;
    {
        tvthread_lock_guard hold(&table_->mutex_);
        leaderless = leader->leader_ == nullptr;
    }
    if (leader->state_ == KXA_SB_PENDING && leaderless && leader->request_->get_flag() == 1) {
        trace.print(4, "running queued work of %p", static_cast<void*>(leader));
        // These two are discarded. The request keeps its own status and text, and execute reads
        // them from there for this asker as for the others.
        int status = 0;
        std::string text;
        leader->state_ = leader->request_->execute(&status, &text);
        tvthread_cond_broadcast(&leader->cond_);
    }
    // The loop rechecks the state because a condition wait can return without a broadcast. It is
    // skipped when the work was just run above or had already finished.
    while (leader->state_ == KXA_SB_PENDING) {
        ++leader->waits_;
        tvthread_cond_wait(&leader->cond_, &leader->mutex_);
    }
    const int state = leader->state_;
    tvthread_mutex_unlock(&leader->mutex_);
    return state;
}

// Watches this entry's own state, which changes through its execute, its cancel, or a linked asker
// running its work. A linked entry therefore needs a thread that executes it; the leader finishing
// is not enough to end this wait.
int KXAgent_Scoreboard::wait_until_done() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "wait_until_done");
    tvthread_mutex_lock(&mutex_);
    while (state_ == KXA_SB_PENDING) {
        ++waits_;
        tvthread_cond_wait(&cond_, &mutex_);
    }
    const int state = state_;
    tvthread_mutex_unlock(&mutex_);
    return state;
}

// Blocks while an unlinked entry's request is running, since that run holds the same mutex.
int KXAgent_Scoreboard::get_state() {
    tvthread_lock_guard hold(&mutex_);
    return state_;
}

// The caller's pointer is dead after this call unless it holds another reference.
void KXAgent_Scoreboard::release() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "release");
    trace.print(4, "releasing %p", static_cast<void*>(this));
    std::vector<KXAgent_Scoreboard*> doomed;
    {
        tvthread_lock_guard hold(&table_->mutex_);
        release_locked(&doomed);
    }
    // Requests are deleted with no scoreboard mutex held: a fetcher's
    // listener is told here that its fetch is over.
    for (KXAgent_Scoreboard* entry : doomed) {
        delete entry;
    }
}

// Example: a leader starts at 1 and one linked asker raises it to 2. The leader's holder releases,
// leaving 1, and the leader stays in the map for further askers. When the asker releases, its own
// count reaches 0, then the leader's does; the leader leaves the map and doomed receives the
// leader first, then the asker.
void KXAgent_Scoreboard::release_locked(std::vector<KXAgent_Scoreboard*>* doomed) {
    if (--refcnt_ > 0) {
        return;
    }
    if (leader_ != nullptr) {
        leader_->release_locked(doomed);
        leader_ = nullptr;
    } else {
        // Entries with different work can share a key, so the one to erase is found by its
        // address. Nothing is found for a refused duplicate or for an entry whose link cancel
        // removed, as neither was ever in the map.
        auto range = table_->map_.equal_range(request_->hash());
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == this) {
                table_->map_.erase(it);
                break;
            }
        }
    }
    doomed->push_back(this);
}

// The holder is cleared before the release, so an empty holder or a second call does nothing.
void KXAgent_Scoreboard::release_holder(KXAgent_Scoreboard** holder) {
    KXAgent_Scoreboard* entry = std::exchange(*holder, nullptr);
    if (entry != nullptr) {
        entry->release();
    }
}

// Keeps the caller's reference, so release is still due afterwards. For an unlinked entry whose
// request is running, the call blocks until that run ends and then leaves its result in place.
int KXAgent_Scoreboard::cancel() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "cancel");
    trace.print(4, "cancelling %p", static_cast<void*>(this));
    std::vector<KXAgent_Scoreboard*> doomed;
    tvthread_mutex_lock(&mutex_);
    {
        tvthread_lock_guard hold(&table_->mutex_);
        if (leader_ != nullptr) {
            KXAgent_Scoreboard* leader = std::exchange(leader_, nullptr);
            // This may drop the leader's last reference. The leader is then only collected here
            // and deleted further down, after both mutexes are free.
            leader->release_locked(&doomed);
        }
    }
    // Work a waiting asker already ran keeps its result for later askers.
    if (state_ == KXA_SB_PENDING) {
        state_ = KXA_SB_CANCELLED;
    }
    // Linked askers waiting on this entry wake, see a state other than pending and return it as
    // their own outcome.
    tvthread_cond_broadcast(&cond_);
    tvthread_mutex_unlock(&mutex_);
    for (KXAgent_Scoreboard* entry : doomed) {
        delete entry;
    }
    // The same value comes back even when finished work kept its state; get_state tells the two
    // cases apart.
    return KXA_SB_CANCELLED;
}

// The pointer belongs to the root entry. It stays valid for a linked asker through the reference
// it holds on its leader, so it must not be used after that asker's release.
KXAgent_Scoreboard_Request* KXAgent_Scoreboard::get_req() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_sb, "get_req");
    trace.print(4, "get_req %p", static_cast<void*>(this));
    tvthread_lock_guard hold(&table_->mutex_);
    KXAgent_Scoreboard* root = this;
    while (root->leader_ != nullptr) {
        root = root->leader_;
    }
    return root->request_;
}

bool KXAgent_Scoreboard::is_linked() {
    tvthread_lock_guard hold(&table_->mutex_);
    return leader_ != nullptr;
}

// Two askers linked to the same leader are not linked to each other: with A and B both behind L, A
// matches L and B matches L, but A does not match B.
bool KXAgent_Scoreboard::linked_to(KXAgent_Scoreboard* other) {
    if (other == nullptr) {
        return false;
    }
    tvthread_lock_guard hold(&table_->mutex_);
    return leader_ == other || other->leader_ == this;
}

// ---- Directory reads -------------------------------------------------------------

KXAgent_Readdir_SB_req::KXAgent_Readdir_SB_req(int flag, const tbs_uuid_t& vob_uuid, uint32_t dbid)
    : KXAgent_Scoreboard_Request(KXAgent_Scoreboard_Table::readdir_table(), flag),
      key_(tbs_uuid_to_hash32(&vob_uuid) + dbid),
      vob_uuid_(vob_uuid),
      dbid_(dbid) {}

int KXAgent_Readdir_SB_req::execute(int* status, std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Readdir_SB_req", "execute");
    // Sampled before the read starts; a later sample would hide an invalidation that came in while
    // the directory was being read.
    epoch_ = locate_inval_epoch();
    status_ = KXAgent_Metadata::do_readdir_obj(&vob_uuid_, dbid_, &entries_, &refused_);
    *status = status_;
    if (status_ != 0) {
        char uuid[k_uuid_text];
        std::string text;
        KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_BG_READDIR, tbs_uuid_to_str(&vob_uuid_, uuid),
                             static_cast<int>(dbid_));
        // The request's copy serves askers that take this result later; the caller's string gets
        // the new message directly.
        error_text_ += text;
        error_text->append(text);
        return KXA_SB_FAILED;
    }
    return KXA_SB_DONE;
}

// The key is the uuid hash plus the dbid, so a hash of 100 with dbid 5 and a hash of 99 with dbid
// 6 both give 105. Comparing the fields keeps such reads apart.
bool KXAgent_Readdir_SB_req::equivalent(KXAgent_Scoreboard_Request* other) {
    auto* read = dynamic_cast<KXAgent_Readdir_SB_req*>(other);
    return read != nullptr && read->dbid_ == dbid_ && tbs_uuid_eq(&read->vob_uuid_, &vob_uuid_) != 0;
}

// ---- Cleartext fetches -----------------------------------------------------------

KXAgent_Cleartext_SB_req::KXAgent_Cleartext_SB_req(int flag, const tbs_uuid_t& replica_uuid,
                                                   const tbs_oid_t& version_oid, KXAgent_Cleartext* fetcher)
    : KXAgent_Scoreboard_Request(KXAgent_Scoreboard_Table::cleartext_table(), flag),
      key_(tbs_oid_to_hash32(&version_oid) + tbs_uuid_to_hash32(&replica_uuid)),
      replica_uuid_(replica_uuid),
      version_oid_(version_oid),
      fetcher_(fetcher) {}

// With flag 0 the fetcher remains the caller's, who must keep it alive as long as the entry may
// still execute or be asked for it.
KXAgent_Cleartext_SB_req::~KXAgent_Cleartext_SB_req() {
    if (get_flag() == 1) {
        delete fetcher_;
    }
}

int KXAgent_Cleartext_SB_req::execute(int* status, std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Cleartext_SB_req", "execute");
    status_ = fetcher_->wan_fetch_cleartext();
    *status = status_;
    if (status_ == 0) {
        return KXA_SB_DONE;
    }
    error_text_ = fetcher_->get_error_text();
    error_text->append(error_text_);
    return KXA_SB_FAILED;
}

bool KXAgent_Cleartext_SB_req::equivalent(KXAgent_Scoreboard_Request* other) {
    auto* fetch = dynamic_cast<KXAgent_Cleartext_SB_req*>(other);
    return fetch != nullptr && tbs_uuid_eq(&fetch->replica_uuid_, &replica_uuid_) != 0 &&
           tbs_oid_eq(&fetch->version_oid_, &version_oid_) != 0;
}

KXAgent_Mkelem_BG_Cleartext::~KXAgent_Mkelem_BG_Cleartext() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem_BG_Cleartext", "~KXAgent_Mkelem_BG_Cleartext");
}

// ---- Background requests ---------------------------------------------------------

KXAgent_BG_Readdir::KXAgent_BG_Readdir(KXAgent_Scoreboard* entry, const tbs_uuid_t& vob_uuid, uint32_t dbid)
    : KXAgent_Request(KXA_REQUEST_BACKGROUND), vob_uuid_(vob_uuid), dbid_(dbid), entry_(entry) {}

KXAgent_BG_Readdir::~KXAgent_BG_Readdir() { KXAgent_Scoreboard::release_holder(&entry_); }

int32_t KXAgent_BG_Readdir::handle_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_BG_Readdir", "handle_request");
    int status = 0;
    std::string text;
    const int state = entry_->execute(&status, &text);
    // Tests the state and not the status, because cancelled work that never ran has status 0.
    if (state != KXA_SB_DONE) {
        char uuid[k_uuid_text];
        trace.print(2, "background readdir(%s:%d) failed (%d): %s", tbs_uuid_to_str(&vob_uuid_, uuid),
                    static_cast<int>(dbid_), status, text.c_str());
    }
    // The read could not take ns_lock for the cache invalidation it caused;
    // with its entry free, this thread can.
    KXAgent_Metadata::flush_queued_invalidations();
    return status;
}

// Leaves entry_ set; the destructor gives up the reference.
void KXAgent_BG_Readdir::cancel_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_BG_Readdir", "cancel_request");
    entry_->cancel();
}

KXAgent_BG_Cleartext::KXAgent_BG_Cleartext(KXAgent_Scoreboard* entry)
    : KXAgent_Request(KXA_REQUEST_BACKGROUND), entry_(entry) {}

KXAgent_BG_Cleartext::~KXAgent_BG_Cleartext() { KXAgent_Scoreboard::release_holder(&entry_); }

int32_t KXAgent_BG_Cleartext::handle_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_BG_Cleartext", "handle_request");
    int status = 0;
    std::string text;
    const int state = entry_->execute(&status, &text);
    // The listener of this entry's own fetcher, not of the fetch it may
    // have waited for.
    KXAgent_BG_Cleartext_listener* listener = nullptr;
    // entry_ still holds its reference here, which keeps the request, its fetcher and the listener
    // alive through the calls below.
    if (auto* req = dynamic_cast<KXAgent_Cleartext_SB_req*>(entry_->get_own_req());
        req != nullptr && req->get_fetcher() != nullptr) {
        listener = req->get_fetcher()->get_listener();
    }
    if (state == KXA_SB_DONE) {
        if (listener != nullptr) {
            listener->cltxt_done();
        }
    } else {
        imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_BG_CLTXT, status, text.c_str());
        trace.print(2, "background cleartext failed (%d): %s", status, text.c_str());
        // Cancelled fetches are reported here as well, so a listener can receive status 0 with an
        // empty text.
        if (listener != nullptr) {
            listener->cltxt_failed(status, text);
        }
    }
    return status;
}

void KXAgent_BG_Cleartext::cancel_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_BG_Cleartext", "cancel_request");
    entry_->cancel();
}

// A foreground asker's linked entry matches the queued fetch that leads it, whichever of the two
// is asked. Two requests that merely share a leader do not match.
bool KXAgent_BG_Cleartext::is_equivalent(KXAgent_Request* other) {
    auto* fetch = dynamic_cast<KXAgent_BG_Cleartext*>(other);
    return fetch != nullptr && entry_ != nullptr && entry_->linked_to(fetch->entry_);
}
