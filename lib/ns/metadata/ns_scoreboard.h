// Scoreboards of pending background work: directory reads and cleartext
// fetches. Each piece of work that is pending or running has an entry in its
// table; a second asker for equivalent work links to that entry and receives
// its result instead of repeating the work, and background work for a
// pending piece is never queued twice.
//
// Use: create an entry; then either wrap it in a background request and queue
// it with the thread manager, or execute it, read the results through get_req
// and release it.
//
// Locks: an entry's mutex may be held while its table's mutex is taken
// (cancel), never the reverse. An unlinked entry's mutex is held for the whole
// execution of its request. Requests are deleted with no scoreboard mutex held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Scoreboard;
class KXAgent_Cleartext;

// Entry states.
enum : int {
    KXA_SB_PENDING = 0,
    KXA_SB_DONE = 1,
    KXA_SB_CANCELLED = 2,
    KXA_SB_FAILED = 3,
};

// One table of pending and running entries, keyed by the requests' hash.
class KXAgent_Scoreboard_Table {
public:
    KXAgent_Scoreboard_Table();
    ~KXAgent_Scoreboard_Table();
    KXAgent_Scoreboard_Table(const KXAgent_Scoreboard_Table&) = delete;
    KXAgent_Scoreboard_Table& operator=(const KXAgent_Scoreboard_Table&) = delete;

    // The process's two tables, made on first use and kept to the end.
    static KXAgent_Scoreboard_Table* readdir_table();
    static KXAgent_Scoreboard_Table* cleartext_table();

    // Entries in the map (unlinked entries not yet released).
    size_t pending_count();

private:
    friend class KXAgent_Scoreboard;
    std::multimap<uint32_t, KXAgent_Scoreboard*> map_;
    tvthread_mutex_t mutex_;  // recursive: guards the map, reference counts and links
};

// The work an entry stands for. Owned by its entry.
class KXAgent_Scoreboard_Request {
public:
    // flag: 1 for work done in the background on behalf of nobody waiting
    // (the request owns what it needs), 0 for a caller's own work.
    KXAgent_Scoreboard_Request(KXAgent_Scoreboard_Table* table, int flag) : table_(table), flag_(flag) {}
    virtual ~KXAgent_Scoreboard_Request() = default;
    KXAgent_Scoreboard_Request(const KXAgent_Scoreboard_Request&) = delete;
    KXAgent_Scoreboard_Request& operator=(const KXAgent_Scoreboard_Request&) = delete;

    // Performs the work: stores its status here and in *status; on failure
    // appends the error text to *error_text. 1 succeeded, 3 failed.
    virtual int execute(int* status, std::string* error_text) = 0;
    // The table key, computed once in the constructor.
    virtual uint32_t hash() = 0;
    // The status of the last execution (0 before any).
    virtual int status() = 0;
    virtual std::string error_text() = 0;
    // True when other asks for the same work.
    virtual bool equivalent(KXAgent_Scoreboard_Request* other) = 0;

    int get_flag() const { return flag_; }
    KXAgent_Scoreboard_Table* get_table() const { return table_; }

private:
    KXAgent_Scoreboard_Table* table_;
    int flag_;
};

class KXAgent_Scoreboard {
public:
    // An entry for request (owned from now on). With skip_duplicates, null
    // when an equivalent entry is pending (the request is deleted); without,
    // the entry is linked to the pending one. Null also when no memory is left.
    static KXAgent_Scoreboard* create(KXAgent_Scoreboard_Request* request, bool skip_duplicates);

    // Runs the request, or for a linked entry waits for the leader's result
    // and copies its status and error text. 1 done, 2 cancelled, 3 failed.
    int execute(int* status, std::string* error_text);
    // Waits while the state is pending; the state.
    int wait_until_done();
    // Drops one reference; the last one deletes the entry and its request and
    // releases the leader.
    void release();
    // Wakes the waiters of a queued entry that will not run (state 2) and
    // drops the link. An entry whose work already finished keeps its state.
    int cancel();
    // The request at the root of the chain of leaders: where the results are.
    KXAgent_Scoreboard_Request* get_req();
    bool is_linked();
    // True when other is this entry's leader or this entry is other's leader.
    bool linked_to(KXAgent_Scoreboard* other);
    // Takes the entry out of *holder (null afterwards) and releases it.
    static void release_holder(KXAgent_Scoreboard** holder);

    int get_state();
    // This entry's own request (not the leader's).
    KXAgent_Scoreboard_Request* get_own_req() const { return request_; }

private:
    explicit KXAgent_Scoreboard(KXAgent_Scoreboard_Request* request);
    ~KXAgent_Scoreboard();
    KXAgent_Scoreboard(const KXAgent_Scoreboard&) = delete;
    KXAgent_Scoreboard& operator=(const KXAgent_Scoreboard&) = delete;

    // Links to an equivalent map entry or joins the map. False: a duplicate
    // was refused. Table mutex taken inside.
    bool check_duplicate(bool skip_duplicates);
    // One more reference (table mutex held).
    void reference();
    // Drops one reference (table mutex held); entries to delete are added to
    // doomed.
    void release_locked(std::vector<KXAgent_Scoreboard*>* doomed);
    // The leader's result for a linked asker: queued background work that no
    // thread runs yet is run here, on the asker's thread.
    int run_or_wait();

    KXAgent_Scoreboard_Table* table_;
    KXAgent_Scoreboard_Request* request_;
    KXAgent_Scoreboard* leader_ = nullptr;  // table mutex
    int state_ = KXA_SB_PENDING;            // entry mutex
    unsigned waits_ = 0;                    // entry mutex; traces only
    tvthread_cond_t cond_;
    tvthread_mutex_t mutex_;
    unsigned refcnt_ = 1;      // table mutex
    unsigned max_refcnt_ = 1;  // table mutex; traces only
};

// A directory read of (VOB uuid, directory version dbid), by
// KXAgent_Metadata::do_readdir_obj; the entries stay here for the askers.
class KXAgent_Readdir_SB_req : public KXAgent_Scoreboard_Request {
public:
    // flag 1: made for a background read.
    KXAgent_Readdir_SB_req(int flag, const tbs_uuid_t& vob_uuid, uint32_t dbid);

    int execute(int* status, std::string* error_text) override;
    uint32_t hash() override { return key_; }
    int status() override { return status_; }
    std::string error_text() override { return error_text_; }
    bool equivalent(KXAgent_Scoreboard_Request* other) override;

    const std::vector<kxa_sub_ver_entry>& get_entries() const { return entries_; }
    // The messages of the listed names the read refused.
    const std::string& get_refused() const { return refused_; }
    const tbs_uuid_t& get_vob_uuid() const { return vob_uuid_; }
    uint32_t get_dbid() const { return dbid_; }
    // locate_inval_epoch as the read began.
    uint64_t get_epoch() const { return epoch_; }

private:
    uint32_t key_;
    tbs_uuid_t vob_uuid_;
    uint32_t dbid_;
    uint64_t epoch_ = 0;
    int status_ = 0;
    std::string error_text_;
    std::string refused_;
    std::vector<kxa_sub_ver_entry> entries_;
};

// A cleartext fetch of (replica uuid, version oid), by the fetcher's
// KXAgent_Cleartext::wan_fetch_cleartext.
class KXAgent_Cleartext_SB_req : public KXAgent_Scoreboard_Request {
public:
    // flag 1: the request owns fetcher (a background fetch) and deletes it.
    KXAgent_Cleartext_SB_req(int flag, const tbs_uuid_t& replica_uuid, const tbs_oid_t& version_oid,
                             KXAgent_Cleartext* fetcher);
    ~KXAgent_Cleartext_SB_req() override;

    int execute(int* status, std::string* error_text) override;
    uint32_t hash() override { return key_; }
    int status() override { return status_; }
    std::string error_text() override { return error_text_; }
    bool equivalent(KXAgent_Scoreboard_Request* other) override;

    KXAgent_Cleartext* get_fetcher() const { return fetcher_; }

private:
    uint32_t key_;
    tbs_uuid_t replica_uuid_;
    tbs_oid_t version_oid_;
    KXAgent_Cleartext* fetcher_;
    int status_ = 0;
    std::string error_text_;
};

// Told the outcome of a background cleartext fetch. Belongs to the
// KXAgent_Cleartext that carries it and is deleted with it.
class KXAgent_BG_Cleartext_listener {
public:
    virtual ~KXAgent_BG_Cleartext_listener() = default;
    virtual void cltxt_done() {}
    virtual void cltxt_failed(int /*status*/, std::string /*error_text*/) {}
};

// The listener of element creation: nothing to report.
class KXAgent_Mkelem_BG_Cleartext : public KXAgent_BG_Cleartext_listener {
public:
    ~KXAgent_Mkelem_BG_Cleartext() override;
};

// A background directory read; owns its entry.
class KXAgent_BG_Readdir : public KXAgent_Request {
public:
    KXAgent_BG_Readdir(KXAgent_Scoreboard* entry, const tbs_uuid_t& vob_uuid, uint32_t dbid);
    ~KXAgent_BG_Readdir() override;

    int32_t handle_request() override;
    void cancel_request() override;
    // Directory reads are never promoted.
    bool is_equivalent(KXAgent_Request* /*other*/) override { return false; }
    std::string describe() override { return "background readdir"; }

private:
    tbs_uuid_t vob_uuid_;
    uint32_t dbid_;
    KXAgent_Scoreboard* entry_;
};

// A background cleartext fetch; owns its entry. A foreground asker also wraps
// its own linked entry in one to promote the queued fetch it waits for.
class KXAgent_BG_Cleartext : public KXAgent_Request {
public:
    explicit KXAgent_BG_Cleartext(KXAgent_Scoreboard* entry);
    ~KXAgent_BG_Cleartext() override;

    int32_t handle_request() override;
    void cancel_request() override;
    // True when other is a background fetch whose entry and this one's are linked.
    bool is_equivalent(KXAgent_Request* other) override;
    std::string describe() override { return "background cleartext"; }

    KXAgent_Scoreboard* get_entry() const { return entry_; }

private:
    KXAgent_Scoreboard* entry_;
};
