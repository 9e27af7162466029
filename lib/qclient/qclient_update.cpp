// The view update command.
#include "lib/qclient/qclient_update.h"

#include <cstring>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/tavo/kesto_names.h"

namespace {

// Asks the server what changed in a view and turns the multipart reply into listener events.
// marshal_request writes the arguments, by scopes or by paths; unmarshal_response then has
// reply_loop hand the parts to handle_part. A loaded object spans several parts: its element
// record fills elem_info_, the metadata parts behind it raise loaded_version_pending_, and the
// next part of another kind delivers it first. Events pass through notify, which falls silent once
// the listener has returned false, while parts are still read and checked.
const char k_update_class[] = "View_Update";
const char k_syncfetch_rpc[] = "Kesto_Torv::syncfetch_rpc";

// A text field of a decoded record, never read past its array.
template <size_t N>
std::string text_of(const char (&field)[N]) {
    // A 4-byte field holding "abcd" with no NUL gives all four characters; "ab" followed by a NUL
    // gives "ab".
    return std::string(field, strnlen(field, N));
}

// A text field of a record decoded into a zeroed one, with any NUL bytes the
// sender put inside it. Cut at its first NUL, a name would pass for another
// one.
template <size_t N>
std::string whole_text_of(const char (&field)[N]) {
    return std::string(kesto_whole_text(field, N));
}

tbs_oid_t as_oid(const tbs_uuid_t& uuid) {
    tbs_oid_t oid;
    tbs_uuid_to_oid(&uuid, &oid);
    return oid;
}

}  // namespace

// Setting use_paths_ to 0 makes marshal_request take the scope branch, and paths_ stays empty. The
// scopes are copied, so the caller's vector need not outlive this call.
View_Update::View_Update(const tbs_uuid_t& view_uuid, uint32_t view_gn, int32_t force, int32_t update_ondemand_scopes,
                         int32_t resume, const std::vector<kesto_scope_t>& scopes, QClient_Update_Listener* listener)
    : Metadata_Reply_Base(k_syncfetch_rpc),
      view_uuid_(view_uuid),
      view_gn_(view_gn),
      force_(force),
      update_ondemand_scopes_(update_ondemand_scopes),
      resume_(resume),
      use_paths_(0),
      scopes_(scopes),
      listener_(listener) {}

View_Update::View_Update(const tbs_uuid_t& view_uuid, uint32_t view_gn, const std::vector<std::string>& paths,
                         QClient_Update_Listener* listener)
    : Metadata_Reply_Base(k_syncfetch_rpc),
      view_uuid_(view_uuid),
      view_gn_(view_gn),
      force_(0),
      update_ondemand_scopes_(0),
      resume_(0),
      use_paths_(1),
      paths_(paths),
      listener_(listener) {}

tbs_status_t View_Update::marshal_request(QClient_Request_Args&) {
    // Checked before the first marshal_arg, so that a nil uuid leaves no half-written argument
    // list.
    if (tbs_status_t status = check_view_uuid(view_uuid_); status != 0) return status;
    marshal_arg("ViewUuid", view_uuid_);
    marshal_arg("ViewGn", view_gn_);
    // The comparison passes the flag as a boolean: a force_ of 2 goes out as true, not as the
    // number 2.
    marshal_arg("Force", force_ != 0);
    marshal_arg("Resume", resume_ != 0);
    marshal_arg("UpdateOndemandScopes", update_ondemand_scopes_ != 0);
    marshal_arg("UsePaths", use_paths_ != 0);
    if (use_paths_ != 0) {
        // Counts whichever list follows: two paths give 2 here and two ScopePath arguments, while
        // three scopes give 3 and three triples.
        marshal_arg("NumScopes", static_cast<uint32_t>(paths_.size()));
        for (const std::string& path : paths_) marshal_arg("ScopePath", path);
    } else {
        marshal_arg("NumScopes", static_cast<uint32_t>(scopes_.size()));
        for (const kesto_scope_t& scope : scopes_) {
            marshal_arg("ScopePath", text_of(scope.path));
            marshal_arg("ScopeOid", as_oid(scope.scope_oid));
            marshal_arg("ScopeGn", scope.generation);
        }
    }
    return 0;
}

tbs_status_t View_Update::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_update_class, "unmarshal_response");
    const tbs_status_t status = reply_loop([this](const std::string& part_id) -> tbs_status_t {
        // handle_part reports a bad part by throwing, so the 0 returned after it is reached only
        // when the part was accepted.
        handle_part(part_id);
        return 0;
    });
    // Sent whatever status the loop returned. stream_caught_up returns nothing, so the true below
    // leaves listening_ as it was.
    notify([](QClient_Update_Listener& listener) {
        listener.stream_caught_up();
        return true;
    });
    return status;
}

template <typename Event>
void View_Update::notify(const Event& event) {
    // Once an event returns false, listening_ stays false for the life of this object, since
    // nothing sets it back.
    if (listener_ == nullptr || !listening_) return;
    listening_ = event(*listener_);
}

void View_Update::deliver_loaded_version() {
    // The listener gets references to metadata members that the next SyncElemInfo resets, so it
    // must copy what it wants to keep after the call.
    notify([this](QClient_Update_Listener& listener) {
        return listener.update_object(elem_info_.replica_uuid, as_oid(elem_info_.parent_oid),
                                      whole_text_of(elem_info_.path), text_of(elem_info_.prev_version),
                                      text_of(elem_info_.curr_version), obj_metadata_, elem_metadata_);
    });
}

void View_Update::handle_part(const std::string& part_id) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_update_class, "handle_part");
    trace.print(5, "Size of string buffer = %d", static_cast<int>(get_response_size()));
    trace.print(5, "Got content id = %s", part_id.c_str());
    // Returns before the delivery step below, so the object and element metadata are both
    // gathered, in either order, before the object goes out.
    if (part_id == "Xdr_ObjMetadata" || part_id == "Xdr_ElemMetadata") {
        loaded_version_pending_ = 1;
        if (parse_any_metadata(part_id) != 0) {
            // Delivered anyway, the object would be loaded into the view with
            // whatever the decoder left in the record.
            loaded_version_pending_ = 0;
            throw QClient_Parse_Exception();
        }
        return;
    }
    // Take SyncElemInfo for a, its two metadata parts, then SyncElemInfo for b: b's arrival
    // delivers a here, before b's record overwrites elem_info_ and both metadata records are
    // cleared.
    if (loaded_version_pending_ != 0) {
        deliver_loaded_version();
        loaded_version_pending_ = 0;
    }
    if (part_id == "SyncFetchBegin") {
        std::string text = get_part_header("OperationGn");
        uint32_t operation_gn = 0;
        if (text.empty()) {
            trace.print(2, "Operation GN empty!");
            throw QClient_Malformed_Response_Exception();
        }
        if (!parse_item(text, &operation_gn)) {
            trace.print(2, "Operation GN invalid!");
            throw QClient_Malformed_Response_Exception();
        }
        notify([operation_gn](QClient_Update_Listener& listener) { return listener.begin_operation(operation_gn); });
    } else if (part_id == "SyncFetchEnd") {
        notify([](QClient_Update_Listener& listener) { return listener.end_operation(); });
    } else if (part_id == "ScopeFetchBegin") {
        if (parse_any_metadata("Xdr_ObjScope") != 0) throw QClient_Parse_Exception();
        notify([this](QClient_Update_Listener& listener) { return listener.begin_scope(scope_); });
    } else if (part_id == "ScopeFetchEnd") {
        notify([](QClient_Update_Listener& listener) { return listener.end_scope(); });
    } else if (part_id == "VobFetchBegin") {
        std::string replica = get_part_header("ReplicaUuid");
        std::string family = get_part_header("FamilyOid");
        tbs_uuid_t replica_uuid;
        tbs_oid_t family_oid;
        auto refuse = [&trace](const char* why) {
            trace.print(2, "%s", why);
            throw QClient_Malformed_Response_Exception();
        };
        // refuse always throws, so a failed check ends the part. The two ids are uninitialised
        // until their conversions succeed, and begin_vob is reached only after both have.
        if (replica.empty()) refuse("VOB replica uuid empty!");
        if (tbs_str_to_uuid(replica.c_str(), &replica_uuid) != 0) refuse("Invalid replica uuid");
        if (family.empty()) refuse("VOB family oid empty!");
        if (tbs_str_to_oid(family.c_str(), &family_oid) != 0) refuse("Invalid family oid");
        notify([&](QClient_Update_Listener& listener) { return listener.begin_vob(replica_uuid, family_oid); });
    } else if (part_id == "VobFetchEnd") {
        notify([](QClient_Update_Listener& listener) { return listener.end_vob(); });
    } else if (part_id == "SyncElemInfo") {
        std::string body;
        // Decoded into a zeroed record, so that a NUL inside a name shows.
        elem_info_ = kesto_synceleminfo_t{};
        // The || keeps the decoder from running on a body that could not be read.
        if (parse_content_text(&body) != 0 || decode_record(kesto_synceleminfo_decode, body, &elem_info_) != 0)
            throw QClient_Parse_Exception();
        if (trace.should_trace(5)) {
            trace.print(5, "Len = %d", static_cast<int>(body.size()));
            trace.print(5, "Synceleminfo - object_path %s", text_of(elem_info_.path).c_str());
            trace.print(5, "Synceleminfo - parent_oid %s", qclient_uuid_text(elem_info_.parent_oid).c_str());
            trace.print(5, "Synceleminfo - replica_uuid %s", qclient_uuid_text(elem_info_.replica_uuid).c_str());
            trace.print(5, "Synceleminfo - object_oid %s", qclient_uuid_text(elem_info_.obj_oid).c_str());
            trace.print(5, "Synceleminfo - prev_version_str %s", text_of(elem_info_.prev_version).c_str());
            trace.print(5, "Synceleminfo - curr_version_str %s", text_of(elem_info_.curr_version).c_str());
        }
        // A loaded object takes the metadata parts that follow it, never a
        // record left from the object before.
        obj_metadata_ = kesto_vstat_t{};
        elem_metadata_ = kesto_vstat_t{};
        // An empty current version means unload, which needs no metadata and goes out at once.
        // With a current version nothing is sent yet: the metadata parts that follow raise the
        // pending flag, and the part after them delivers the object.
        if (elem_info_.curr_version[0] == '\0') {
            notify([this](QClient_Update_Listener& listener) {
                return listener.unload_object(elem_info_.replica_uuid, as_oid(elem_info_.parent_oid),
                                              whole_text_of(elem_info_.path), as_oid(elem_info_.obj_oid));
            });
        }
        loaded_version_pending_ = 0;
    }
}
