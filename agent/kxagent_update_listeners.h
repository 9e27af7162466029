// The receivers of an update stream: they write each change into the view
// database, make the driver forget stale names, apply the update's treatment
// of hijacked files, write the update log and queue background cleartext
// fetches for the new file versions.
//
// A listener lives on the stack of its update for one stream and is called on
// the update's thread only. Failures on single objects are recorded and the
// stream goes on; the first failure recorded stays the listener's status, so
// that a later object that succeeds cannot hide it. An object that fails with
// the status of an earlier one is counted rather than described again
// (KXAgent_Object_Failures).
//
// Names come from the server: an object whose path holds a NUL byte or a "." or
// ".." component (TBS_ST_EINVAL), or lies in no mounted VOB or in another VOB
// than the one the event names (KXA_ST_NOT_MOUNTED), is refused with a message
// and an "Error:" line, and the stream goes on. The whole-view listener also
// holds the stream to its order (operation, scopes, VOBs, objects inside a VOB,
// each ended in turn): a part out of place stops it with KXA_ST_TRANSPORT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/qclient/qclient_update.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Log_Update;
class KXAgent_TAVO_Ioctl;
class KXAgent_Update;
class KXAgent_View;

// The failures of single objects of one stream, kept short: the first object
// that fails with a status keeps its messages in the error text; a later one
// that fails with the same status (each child of a directory that could not
// be stored, each object once the disk is full) is counted instead, and one
// line per status counted follows the messages at the stream's end.
class KXAgent_Object_Failures {
public:
    // Before an object's events: its messages begin at the end of text.
    void begin(const std::string& text);
    // The object's failure; the first one noted stays (0 is none). Outside
    // an object, nothing.
    void note(tbs_status_t status);
    // After the object's events: an object that failed with a status an
    // earlier one failed with is counted, and its messages are cut from text.
    void end(std::string& text);
    // Whether a message of a failure read after its object's events (a
    // driver's reply) repeats the status of an earlier one: counted then.
    bool repeats(tbs_status_t status);
    // Text of length inserted at offset at: the object's messages move when
    // it lies at or before them.
    void inserted(size_t at, size_t length);
    // Appends KXA_LIB_MORE_FAILED for each status counted, and forgets the counts.
    void append_counts(std::string& text);

private:
    static constexpr size_t k_none = static_cast<size_t>(-1);
    size_t from_ = k_none;
    tbs_status_t status_ = 0;
    // Objects counted, by status; a status is there once an object failed with it.
    std::map<tbs_status_t, int> counted_;
};

// Orders scope oids for the scope-name map.
struct KXAgent_Oid_Less {
    bool operator()(const tbs_oid_t& a, const tbs_oid_t& b) const;
};

// Applies a whole-view update to the view database, the name space and the
// update log.
class KXAgent_View_db_listener : public QClient_Update_Listener {
public:
    // log (not owned, may be null) gets the change lines; treatment: 0 keep,
    // 1 overwrite, 2 rename hijacked files.
    KXAgent_View_db_listener(KXAgent_Log_Update* log, int hijack_treatment);
    ~KXAgent_View_db_listener() override;

    bool begin_operation(uint32_t operation_gn) override;
    bool begin_scope(const kesto_scope_t& scope) override;
    bool begin_vob(const tbs_uuid_t& replica_uuid, const tbs_oid_t& family_oid) override;
    bool update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                       const std::string& prev_version, const std::string& curr_version,
                       const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata) override;
    bool unload_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                       const tbs_oid_t& obj_oid) override;
    bool end_scope() override;
    bool end_vob() override;
    bool end_operation() override;
    // Forgets the unloads that are owed a forget whatever the scopes' ends
    // do, and reads the replies of the driver's invalidations still under
    // way.
    void stream_over() override;
    // Before the request is sent: finds the scopes flagged removed, which
    // end_operation deletes. False with the status set on a failure.
    virtual bool prepare_operation();
    // Whether the stream came to its end part (end_operation).
    bool stream_complete() const { return stage_ == Stage::ended; }

protected:
    // Where the stream stands.
    enum class Stage { before, operation, scope, vob, ended };
    // ok, or the stream's part out of place: status KXA_ST_TRANSPORT and its
    // message.
    bool in_place(bool ok, const char* part);
    // Refuses an object whose path may not be stored (see above): true, with
    // the status, message and log line recorded.
    bool refuse_path(const tbs_uuid_t& replica_uuid, const std::string& path);
    // update_object without the checks of the stream's order and the path.
    bool store_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                      const std::string& prev_version, const std::string& curr_version,
                      const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata);
    // Records a failure; the first one recorded stays.
    void note_status(tbs_status_t status);
    // Ends the events of one object (Object_Events): its messages stay or
    // are counted.
    void end_object();
    // The events of one object, from construction to destruction.
    class Object_Events {
    public:
        explicit Object_Events(KXAgent_View_db_listener& listener);
        ~Object_Events();
        Object_Events(const Object_Events&) = delete;
        Object_Events& operator=(const Object_Events&) = delete;

    private:
        KXAgent_View_db_listener& listener_;
    };
    // Appends the kxa_lib message (printf arguments) to the error text.
    void append_message(int index, ...);
    // The scope's name for messages (the oid's text when unknown).
    std::string scope_name(const tbs_uuid_t& scope_oid) const;
    bool in_default_scope() const;
    // Steps of end_operation; each returns the status it ends with.
    void process_finished_scope(const kesto_scope_t& scope, bool empty);
    tbs_status_t cleanup_deleted_load_rules();
    tbs_status_t get_lr_metadata();
    // Invalidates an object and its name in the caches and sends the
    // driver's two commands without waiting for their replies, so that one
    // wake-up serves many elements. The replies are read in order, with up
    // to k_invals_under_way elements' commands under way; each failure's
    // message lands in the error text, and (when noted) its status becomes
    // the listener's, as if it had been read at once.
    void invalidate(const tbs_uuid_t& replica_uuid, const tbs_oid_t& obj_oid, const tbs_oid_t& parent_oid,
                    const std::string& path, const std::string& leaf, bool noted);
    // Reads the replies until at most keep elements' commands are under way:
    // 0 before anything that must follow the driver's state.
    void settle_invalidations(size_t keep = 0);

    struct Inval_Entry;
    std::deque<std::unique_ptr<Inval_Entry>> invals_;
    KXAgent_Object_Failures failures_;
    KXAgent_Log_Update* log_;
    int hijack_treatment_;
    Stage stage_ = Stage::before;
    kesto_scope_t cur_scope_{};
    uint32_t op_gn_ = 0;
    bool scope_empty_ = false;
    bool vob_empty_ = false;
    tbs_uuid_t cur_vob_uuid_{};
    tbs_oid_t cur_vob_family_{};
    uint32_t new_gn_ = 0;
    uint32_t old_gn_ = 0;
    std::vector<std::pair<kesto_scope_t, bool>> finished_scopes_;
    std::unique_ptr<KXAgent_TAVO_Ioctl> ioctl_;
    std::map<tbs_oid_t, std::string, KXAgent_Oid_Less> scope_names_;

    struct Scope_To_Delete {
        kesto_scope_t scope;
        tbs_oid_t root_oid;
        tbs_uuid_t vob_uuid;
    };
    std::vector<Scope_To_Delete> scopes_to_delete_;

    // The unloads of the stream. A name marked removed is forgotten by the
    // caches and the driver once a scope's end has removed it, this
    // update's or a later one's (process_finished_scope); one that was not
    // marked is owed its forget at the end of the stream, whole or broken
    // (forget_owed_unloads).
    struct Unloaded {
        tbs_uuid_t replica_uuid;
        tbs_oid_t obj_oid;
        tbs_oid_t parent_oid;
        std::string path;
        std::string leaf;
        bool owed = false;
    };
    std::vector<Unloaded> unloaded_;
    void forget_owed_unloads();
};

// The whole-view listener of an update that publishes the new generation to
// the view at once and queues a background cleartext fetch for every loaded
// file version. The fetches wake the pool once per batch (a few dozen, or
// what the stream delivered of the data received so far) and at the end of
// the stream, not once each.
class KXAgent_Cltxt_Plus_DB_Listener : public KXAgent_View_db_listener {
public:
    // Writes to update's log; view and update are not owned.
    KXAgent_Cltxt_Plus_DB_Listener(KXAgent_View* view, KXAgent_Update* update, int hijack_treatment);

    bool begin_operation(uint32_t operation_gn) override;
    bool update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                       const std::string& prev_version, const std::string& curr_version,
                       const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata) override;
    void stream_caught_up() override;
    void stream_over() override;

private:
    KXAgent_View* view_;
    KXAgent_Update* update_;
    KXAgent_Wake_Batch fetch_wakes_;
};

// The listener of a surgical update: loaded objects of one known scope only;
// no update log and no treatment of hijacked files.
class KXAgent_Surgical_Listener : public QClient_Update_Listener {
public:
    KXAgent_Surgical_Listener(KXAgent_View* view, KXAgent_Update* update, const kesto_scope_t& scope);
    ~KXAgent_Surgical_Listener() override;

    bool begin_operation(uint32_t operation_gn) override;
    bool begin_scope(const kesto_scope_t& scope) override;
    bool begin_vob(const tbs_uuid_t& replica_uuid, const tbs_oid_t& family_oid) override;
    bool update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                       const std::string& prev_version, const std::string& curr_version,
                       const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata) override;
    bool unload_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                       const tbs_oid_t& obj_oid) override;
    bool end_scope() override;
    bool end_vob() override;
    bool end_operation() override;
    // Appends the counts of the failures that repeated.
    void stream_over() override;

private:
    void note_status(tbs_status_t status);

    KXAgent_View* view_;
    KXAgent_Update* update_;
    kesto_scope_t scope_;
    std::unique_ptr<KXAgent_TAVO_Ioctl> ioctl_;
    KXAgent_Object_Failures failures_;
};
