// The view update command: what changed in the view's load scopes since a
// generation, streamed back as begin and end markers around, per scope and
// per VOB, one record for every object to load or unload. The command keeps
// none of it: each event goes to an update listener as its part arrives, so
// an update of any size runs in bounded memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/qclient/qclient_metadata.h"

// The receiver of an update stream; the agent's update listeners implement
// it. Events come in reply order on the thread that runs the command:
// begin_operation, then per scope begin_scope ... end_scope holding
// begin_vob ... end_vob pairs with the object events inside, then
// end_operation (the command does not check the nesting). Each returns
// whether to go on: once one has returned false no further event comes,
// while the rest of the reply is still read. Failures on single objects go
// into the status and error text, which the update reads after the stream.
class QClient_Update_Listener {
public:
    virtual ~QClient_Update_Listener() = default;

    virtual bool begin_operation(uint32_t operation_gn) = 0;
    virtual bool begin_scope(const kesto_scope_t& scope) = 0;
    virtual bool begin_vob(const tbs_uuid_t& replica_uuid, const tbs_oid_t& family_oid) = 0;
    // A version to load, with its metadata and its element's.
    virtual bool update_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                               const std::string& prev_version, const std::string& curr_version,
                               const kesto_vstat_t& obj_metadata, const kesto_vstat_t& elem_metadata) = 0;
    // An object to unload.
    virtual bool unload_object(const tbs_uuid_t& replica_uuid, const tbs_oid_t& parent_oid, const std::string& path,
                               const tbs_oid_t& obj_oid) = 0;
    virtual bool end_scope() = 0;
    virtual bool end_vob() = 0;
    virtual bool end_operation() = 0;
    // The stream is over, at its end part or not: the listener settles what
    // it left under way before its status and text are read.
    virtual void stream_over() {}
    // Every event of what the server has sent so far is delivered: the next
    // waits for more of the stream. What the listener holds back for later
    // events would otherwise wait as long as a slow server.
    virtual void stream_caught_up() {}

    int32_t get_status() const { return status_; }
    std::string get_error_text() const { return error_text_; }

protected:
    int32_t status_ = 0;
    std::string error_text_;
};

class View_Update : public Metadata_Reply_Base {
public:
    // The whole-view form: the scopes to bring up to date. The listener (not
    // owned; may be null) must outlive run.
    View_Update(const tbs_uuid_t& view_uuid, uint32_t view_gn, int32_t force, int32_t update_ondemand_scopes,
                int32_t resume, const std::vector<kesto_scope_t>& scopes, QClient_Update_Listener* listener);
    // The surgical form: the paths to load. It sends "Force", "Resume" and
    // "UpdateOndemandScopes" as 0.
    View_Update(const tbs_uuid_t& view_uuid, uint32_t view_gn, const std::vector<std::string>& paths,
                QClient_Update_Listener* listener);

    // "ViewUuid", "ViewGn", "Force", "Resume", "UpdateOndemandScopes",
    // "UsePaths", "NumScopes", then one "ScopePath" per path, or one
    // "ScopePath", "ScopeOid", "ScopeGn" triple per scope; a nil view uuid:
    // QCLIENT_ST_NIL_UUID and nothing.
    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // A loaded object ("SyncElemInfo" with a current version) is delivered
    // with update_object once the part after its metadata arrives, before
    // that part's own event. A begin marker, scope, element record or
    // metadata record that cannot be read ends the reply (QCLIENT_ST_INCOMPLETE
    // with message 15): the listener has
    // every event before it. Each time all that has arrived is read, the
    // listener hears stream_caught_up.
    tbs_status_t unmarshal_response() override;

private:
    // Calls the listener while it wants more.
    template <typename Event>
    void notify(const Event& event);
    void deliver_loaded_version();
    void handle_part(const std::string& part_id);

    tbs_uuid_t view_uuid_;
    uint32_t view_gn_;
    int32_t force_;
    int32_t update_ondemand_scopes_;
    int32_t resume_;
    int32_t use_paths_;
    std::vector<kesto_scope_t> scopes_;
    std::vector<std::string> paths_;
    QClient_Update_Listener* listener_;
    kesto_synceleminfo_t elem_info_{};
    int32_t loaded_version_pending_ = 0;
    bool listening_ = true;
};
