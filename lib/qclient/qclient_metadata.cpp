// The remote metadata commands.
#include "lib/qclient/qclient_metadata.h"

#include <cstring>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"

namespace {

// Turns questions about VOBs, versions and directories into named arguments and decodes the parts
// of each reply into members. Control takes one path: marshal_request adds the identifiers, then
// reply_loop passes part ids to a handler that fills the members. Get_VOBInfo reads the headers of
// its part, while the other commands share parse_any_metadata for encoded bodies. The getters look
// at status_ before giving out a record, so a server failure yields blank data and its code.
// Get_Directory_Contents reuses the same metadata members for entry after entry, so it must
// deliver one entry before it reads the next.
const char k_vobinfo_rpc[] = "Kesto_Torv::getvobinfo_rpc";
const char k_metadata_rpc[] = "Kesto_Torv::getmetadata_rpc";
const char k_lookup_rpc[] = "Kesto_Torv::lookup_rpc";
const char k_dir_contents_rpc[] = "Kesto_Torv::get_directory_contents_rpc";

}  // namespace

// ---- Get_VOBInfo ---------------------------------------------------------------

Get_VOBInfo::Get_VOBInfo(const std::string& tag) : QClient_Abstract_Cmd(k_vobinfo_rpc, 1), vob_tag(tag) {}

tbs_status_t Get_VOBInfo::marshal_request(QClient_Request_Args&) {
    marshal_arg("VobTag", vob_tag);
    return 0;
}

tbs_status_t Get_VOBInfo::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Get_VOBInfo", "unmarshal_response");
    return reply_loop([this](const std::string& part_id) -> tbs_status_t {
        if (part_id == "VobInfo") parse_vob_info();
        return 0;
    });
}

// Reads the headers of the current part, so it has to run while reply_loop stands on "VobInfo".
// The storage and the two flags are set before the checks, so a refused part still changes them;
// the fields count only after a successful run.
void Get_VOBInfo::parse_vob_info() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Get_VOBInfo", "parse_vob_info");
    std::string family = get_part_header("VobFamilyUuid");
    std::string replica = get_part_header("VobReplicaUuid");
    storage = get_part_header("VobStorage");
    is_public = get_part_header("IsPublic") == "1" ? 1 : 0;
    is_project = get_part_header("IsProject") == "1" ? 1 : 0;
    trace.print(4, "Family %s, replica %s, storage %s, public %d, project %d", family.c_str(), replica.c_str(),
                storage.c_str(), is_public, is_project);
    // Writes the message and then throws, so control does not come back to the checks below and
    // each of them can rely on the earlier ones having passed. The messages used here take one
    // string: the tag when a header is missing, the header's own text when it is no identifier.
    auto refuse = [this](int index, const std::string& argument) {
        KXAgent_Util::format(status_.message, _qclient_client_msg_table_adr(), index, argument.c_str());
        throw QClient_Malformed_Response_Exception();
    };
    if (family.empty()) refuse(QCLIENT_MSG_NO_FAMILY, vob_tag);
    // A family oid that is no identifier would be recorded as garbage with
    // the VOB's mount: it is refused as an invalid replica oid is.
    if (tbs_str_to_oid(family.c_str(), &family_oid) != 0) refuse(QCLIENT_MSG_BAD_OID, family);
    // Testing for emptiness first reports a missing header by the VOB's tag, and the conversion
    // that follows gets only non-empty text.
    if (replica.empty()) refuse(QCLIENT_MSG_NO_REPLICA, vob_tag);
    if (tbs_str_to_oid(replica.c_str(), &replica_oid) != 0) refuse(QCLIENT_MSG_BAD_OID, replica);
    if (storage.empty()) refuse(QCLIENT_MSG_NO_STORAGE, vob_tag);
}

// ---- Metadata_Reply_Base -------------------------------------------------------

Metadata_Reply_Base::Metadata_Reply_Base(std::string rpc_name) : QClient_Abstract_Cmd(std::move(rpc_name), 1) {}

tbs_status_t Metadata_Reply_Base::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Metadata_Reply_Base", "unmarshal_response");
    return reply_loop(
        [this, &trace](const std::string& part_id) -> tbs_status_t {
            trace.print(5, "Partid = %s", part_id.c_str());
            return parse_any_metadata(part_id);
        },
        false);
}

// The part id picks both the decoder and the target. Object and element records share a decoder
// and a type but land in separate members, and a repeated part writes to the same member again. An
// unknown id is no error, which lets Get_Directory_Contents send its own entry and "Status" parts
// through here too.
tbs_status_t Metadata_Reply_Base::parse_any_metadata(const std::string& part_id) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Metadata_Reply_Base", "parse_any_metadata");
    trace.print(4, "parsing partid '%s'", part_id.c_str());
    if (part_id == "Xdr_ObjScope") {
        tbs_status_t status = parse_content_record(kesto_scope_decode, &scope_);
        trace.print(4, "scope status %d GN %u OID %s", status, scope_.generation,
                    qclient_uuid_text(scope_.scope_oid).c_str());
        return status;
    }
    if (part_id == "Xdr_ObjMetadata") {
        tbs_status_t status = parse_content_record(kesto_vstat_decode, &obj_metadata_);
        trace.print(4, "obj status %d mtype %d co %d", status, static_cast<int>(obj_metadata_.vstat.mtype),
                    static_cast<int>(obj_metadata_.checked_out));
        return status;
    }
    if (part_id == "Xdr_ElemMetadata") {
        tbs_status_t status = parse_content_record(kesto_vstat_decode, &elem_metadata_);
        trace.print(4, "elem status %d mtype %d co %d", status, static_cast<int>(elem_metadata_.vstat.mtype),
                    static_cast<int>(elem_metadata_.checked_out));
        return status;
    }
    return 0;
}

// Folds -1 into 0, so the getters can hand out what has been decoded while no server code is
// known. Directory entries delivered before the "Status" part depend on this. A code of 5 comes
// back as 5; -1 and 0 both come back as 0.
int32_t Metadata_Reply_Base::failure_code() const {
    int32_t code = status_.code;
    return code == -1 ? 0 : code;
}

// Both metadata getters end here, so they treat a failure alike. A result of 0 means no server
// failure, not that the part was in the reply: without the part, the record copied is still the
// zeroed initial one.
tbs_status_t Metadata_Reply_Base::copy_metadata(const kesto_vstat_t& record, kesto_vstat_t* out) const {
    int32_t code = failure_code();
    if (code != 0) {
        // Every byte, padding too: callers compare and store whole records.
        std::memset(out, 0, sizeof(*out));
        return code;
    }
    *out = record;
    return 0;
}

tbs_status_t Metadata_Reply_Base::get_obj_metadata(kesto_vstat_t* out) const {
    return copy_metadata(obj_metadata_, out);
}

tbs_status_t Metadata_Reply_Base::get_elem_metadata(kesto_vstat_t* out) const {
    return copy_metadata(elem_metadata_, out);
}

tbs_status_t Metadata_Reply_Base::get_scope(tbs_oid_t* oid, uint32_t* generation) const {
    if (int32_t code = failure_code(); code != 0) {
        *oid = TBS_OID_NULL;
        *generation = 0;
        return code;
    }
    // The scope record holds its identifier as a uuid while callers work with oids, hence the
    // conversion.
    tbs_uuid_to_oid(&scope_.scope_oid, oid);
    *generation = scope_.generation;
    return 0;
}

tbs_status_t Metadata_Reply_Base::marshal_object_args(const Metadata_Object_Args& object) {
    if (tbs_status_t status = check_view_uuid(object.view_uuid); status != 0) return status;
    marshal_arg("ViewUuid", object.view_uuid);
    // Each identifier is tested on its own, so a version can go out without its element, as when a
    // Lookup does not know the directory's element.
    if (!tbs_uuid_eq(&object.vob_uuid, &TBS_UUID_NULL)) marshal_arg("VobUuid", object.vob_uuid);
    if (!tbs_oid_eq(&object.version_oid, &TBS_OID_NULL)) marshal_arg("VersionOid", object.version_oid);
    if (!tbs_oid_eq(&object.element_oid, &TBS_OID_NULL)) marshal_arg("ElementOid", object.element_oid);
    return 0;
}

// ---- Get_Metadata, Lookup --------------------------------------------------------

Get_Metadata::Get_Metadata(const tbs_uuid_t& view_uuid, const tbs_uuid_t& vob_uuid, const tbs_oid_t& version_oid,
                           const tbs_oid_t& element_oid)
    : Metadata_Reply_Base(k_metadata_rpc), object_{view_uuid, vob_uuid, version_oid, element_oid} {}

tbs_status_t Get_Metadata::marshal_request(QClient_Request_Args&) { return marshal_object_args(object_); }

Lookup::Lookup(const tbs_uuid_t& view_uuid, const tbs_uuid_t& vob_uuid, const tbs_oid_t& dir_version_oid,
               const tbs_oid_t& dir_element_oid, const std::string& leaf_name)
    : Metadata_Reply_Base(k_lookup_rpc),
      object_{view_uuid, vob_uuid, dir_version_oid, dir_element_oid},
      leaf_name_(leaf_name) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Lookup", "ctor");
    trace.print(4, "Looking up '%s' in directory %s", leaf_name_.c_str(),
                qclient_oid_text(object_.version_oid).c_str());
}

tbs_status_t Lookup::marshal_request(QClient_Request_Args&) {
    // A nil view stops the request here, before the leaf name is added.
    tbs_status_t status = marshal_object_args(object_);
    if (status != 0) return status;
    if (!leaf_name_.empty()) marshal_arg("LeafName", leaf_name_);
    return 0;
}

// ---- Get_Directory_Contents ------------------------------------------------------

Get_Directory_Contents::Get_Directory_Contents(const tbs_uuid_t& view_uuid, const tbs_uuid_t& vob_uuid,
                                               const tbs_oid_t& dir_version_oid, const tbs_oid_t& element_oid,
                                               Get_Directory_Contents_Listener* listener)
    : Metadata_Reply_Base(k_dir_contents_rpc),
      object_{view_uuid, vob_uuid, dir_version_oid, element_oid},
      listener_(listener) {}

tbs_status_t Get_Directory_Contents::marshal_request(QClient_Request_Args&) { return marshal_object_args(object_); }

tbs_status_t Get_Directory_Contents::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Get_Directory_Contents", "unmarshal_response");
    // Metadata parts follow the entry they describe, so an entry is complete only when something
    // after them shows it. With the parts entry A, object, element, entry B, "Status", A is
    // delivered on reaching B with both its records, and B on reaching "Status" with zeroed ones.
    return reply_loop([this, &trace](const std::string& part_id) -> tbs_status_t {
        trace.print(5, "Size of string buffer = %d", static_cast<int>(get_response_size()));
        trace.print(5, "Got content id = %s", part_id.c_str());
        part_id_ = part_id;
        if (part_id == "XdrDirectoryEntry") {
            if (entry_pending_ != 0) {
                // Must come before the resets below, which wipe the very members that
                // deliver_entry reads.
                deliver_entry();
                entry_pending_ = 0;
            }
            // The metadata parts that follow belong to this entry alone.
            obj_metadata_ = kesto_vstat_t{};
            elem_metadata_ = kesto_vstat_t{};
            // The scope is not reset with the others, so one scope part serves the entries after
            // it until another scope part replaces it.
            dirent_ = kesto_dirent_t{};
            tbs_status_t status = parse_content_record(kesto_dirent_decode, &dirent_);
            if (status != 0) return status;
            // Set only once decoding has worked, so an entry that could not be read is not
            // delivered.
            entry_pending_ = 1;
        }
        if (tbs_status_t status = parse_any_metadata(part_id); status != 0) return status;
        if (part_id == "Status" && entry_pending_ != 0) {
            deliver_entry();
            // Clearing the mark keeps a further "Status" part from delivering the same entry
            // twice.
            entry_pending_ = 0;
        }
        return 0;
    });
}

// Builds a new local record for each entry, which is why the listener may change it freely but not
// keep its address. If status_ already holds a server failure, the getters blank the scope and
// both metadata records, while the entry itself stays as decoded.
void Get_Directory_Contents::deliver_entry() {
    // Without a listener the reply is still read and decoded, and the command's status still tells
    // how that went.
    if (listener_ == nullptr) return;
    Directory_Entry_Metadata record;
    record.entry = dirent_;
    get_scope(&record.scope_oid, &record.scope_generation);
    get_obj_metadata(&record.obj_metadata);
    get_elem_metadata(&record.elem_metadata);
    listener_->process_dirent(&record);
}
