// The remote metadata commands: a VOB's identity and storage by tag
// (Get_VOBInfo), the metadata of a VOB's root directory or of one version
// (Get_Metadata), one name in a directory version (Lookup), and every entry
// of a directory version handed one by one to a listener
// (Get_Directory_Contents). Metadata_Reply_Base reads the object, element
// and scope records these replies carry; View_Update derives from it too.
//
// Use: construct (nothing is sent), run, check_rpc_status, then read the
// results; a command runs once, on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/qclient/qclient_cmd.h"
#include "lib/tavo/kesto_xdr.h"

class Get_VOBInfo : public QClient_Abstract_Cmd {
public:
    explicit Get_VOBInfo(const std::string& vob_tag);

    // "VobTag".
    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // The "VobInfo" part into the fields below. A part without a family oid,
    // a replica oid or a storage, or with an identifier that is not one,
    // ends the reply as one that cannot be read (QCLIENT_ST_INCOMPLETE): the
    // status message says which (messages 5 to 8, then 15).
    tbs_status_t unmarshal_response() override;

    // Results, read directly after a successful run.
    std::string vob_tag;
    tbs_oid_t family_oid{};
    tbs_oid_t replica_oid{};
    std::string storage;
    // 1 only when the header is exactly "1".
    int32_t is_public = 0;
    int32_t is_project = 0;

private:
    void parse_vob_info();
};

// What Get_Metadata, Lookup and Get_Directory_Contents name: the view, the
// VOB replica, a version (for Lookup and Get_Directory_Contents, of the
// directory) and its element; a nil VOB uuid or oid is not sent.
struct Metadata_Object_Args {
    tbs_uuid_t view_uuid;
    tbs_uuid_t vob_uuid;
    tbs_oid_t version_oid;
    tbs_oid_t element_oid;
};

// The base of the commands whose replies carry "Xdr_ObjScope",
// "Xdr_ObjMetadata" and "Xdr_ElemMetadata" parts.
class Metadata_Reply_Base : public QClient_Abstract_Cmd {
public:
    // Every such command logs in again when the server refuses the session.
    explicit Metadata_Reply_Base(std::string rpc_name);

    // The reply loop over parse_any_metadata: a record that cannot be read or
    // decoded ends the reply with that status (QCLIENT_ST_BAD_LENGTH,
    // QCLIENT_ST_NO_MEMORY, TBS_ST_ERR).
    tbs_status_t unmarshal_response() override;

    // The records decoded so far into out: 0; when the "Status" part carried
    // a nonzero code, a zero-filled out and that code.
    tbs_status_t get_obj_metadata(kesto_vstat_t* out) const;
    tbs_status_t get_elem_metadata(kesto_vstat_t* out) const;
    // The scope's oid and generation, or the nil oid and 0 with the code as
    // above.
    tbs_status_t get_scope(tbs_oid_t* oid, uint32_t* generation) const;

protected:
    // A metadata part decoded into its record: 0 (also for any other part),
    // or the body reader's or decoder's status.
    tbs_status_t parse_any_metadata(const std::string& part_id);
    // "ViewUuid" (or, for a nil view uuid, QCLIENT_ST_NIL_UUID and nothing at
    // all), then "VobUuid", "VersionOid" and "ElementOid" each when not nil.
    tbs_status_t marshal_object_args(const Metadata_Object_Args& object);
    // The status code when it is a server failure (neither -1 nor 0), else 0.
    int32_t failure_code() const;
    // The record into out, or a zero-filled out with the failure code.
    tbs_status_t copy_metadata(const kesto_vstat_t& record, kesto_vstat_t* out) const;

    kesto_vstat_t obj_metadata_{};
    kesto_vstat_t elem_metadata_{};
    kesto_scope_t scope_{};
    std::string part_id_;
    int32_t entry_pending_ = 0;
};

class Get_Metadata : public Metadata_Reply_Base {
public:
    // Nil oids ask for the metadata of the VOB's root directory.
    Get_Metadata(const tbs_uuid_t& view_uuid, const tbs_uuid_t& vob_uuid, const tbs_oid_t& version_oid,
                 const tbs_oid_t& element_oid);

    tbs_status_t marshal_request(QClient_Request_Args& args) override;

private:
    Metadata_Object_Args object_;
};

class Lookup : public Metadata_Reply_Base {
public:
    // dir_element_oid may be nil (not known); an empty leaf name is not sent.
    Lookup(const tbs_uuid_t& view_uuid, const tbs_uuid_t& vob_uuid, const tbs_oid_t& dir_version_oid,
           const tbs_oid_t& dir_element_oid, const std::string& leaf_name);

    tbs_status_t marshal_request(QClient_Request_Args& args) override;

private:
    Metadata_Object_Args object_;
    std::string leaf_name_;
};

// One entry of a directory as the listener gets it; valid only during the
// call.
struct Directory_Entry_Metadata {
    kesto_dirent_t entry;
    // The scope the reply's last "Xdr_ObjScope" part carried.
    tbs_oid_t scope_oid;
    uint32_t scope_generation;
    // The version (or symbolic link) the name selects, and its element; zero
    // where the reply carried no such part for the entry.
    kesto_vstat_t obj_metadata;
    kesto_vstat_t elem_metadata;
};

class Get_Directory_Contents_Listener {
public:
    virtual ~Get_Directory_Contents_Listener() = default;
    // One entry, in reply order, on the thread that runs the command. The
    // listener may change the record; its result is not looked at.
    virtual tbs_status_t process_dirent(Directory_Entry_Metadata* entry) = 0;
};

class Get_Directory_Contents : public Metadata_Reply_Base {
public:
    // The listener (not owned; may be null) must outlive run.
    Get_Directory_Contents(const tbs_uuid_t& view_uuid, const tbs_uuid_t& vob_uuid, const tbs_oid_t& dir_version_oid,
                           const tbs_oid_t& element_oid, Get_Directory_Contents_Listener* listener);

    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // An entry is delivered once the next entry or the "Status" part has
    // come, with the metadata parts that followed it. An entry or record
    // that cannot be read ends the reply; what was delivered stays with the
    // listener.
    tbs_status_t unmarshal_response() override;

private:
    void deliver_entry();

    Metadata_Object_Args object_;
    kesto_dirent_t dirent_{};
    Get_Directory_Contents_Listener* listener_;
};
