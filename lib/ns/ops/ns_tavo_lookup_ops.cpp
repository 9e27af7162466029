// The look-up, attribute and root requests of the driver.
#include "lib/ns/ops/ns_tavo_lookup_ops.h"

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ns/ops/ns_rpc.h"

namespace {

// The handle's VOB uuid as text, for the request traces.
struct uuid_text {
    // The text lives inside the struct, so a temporary made in a trace call stays valid until that
    // whole call has returned. A pointer to its text must not be kept beyond that statement.
    explicit uuid_text(const tbs_uuid_t& uuid) { tbs_uuid_to_str(&uuid, text); }
    char text[TBS_UUID_STR_SIZE];
};

}  // namespace

void KXAgent_TAVO_Root::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Root", "do_request");
    view_replica_root_req_t& req = argument_record_;
    view_getattr_reply_t& reply = result_record_;
    char oid_text[TBS_UUID_STR_SIZE];
    trace.print(4, "root request for VOB OID = %s, replica UUID = %s, pathname = %s",
                tbs_oid_to_str(&req.vob_oid, oid_text), uuid_text(req.replica_uuid).text,
                req.pname != nullptr ? req.pname : "");
    // The operation writes straight into the reply record, and its status goes into the header. A
    // pathname the request left null is passed as an empty string, as in the trace above.
    reply.hdr.status = ns_root(&req.vob_oid, &req.replica_uuid, req.pname != nullptr ? req.pname : "", req.warp_opt,
                               &reply.file, &reply.vstat, &reply.state, &reply.flag, &reply.lvut, nullptr, nullptr);
    trace.print(4, "Status from view_replica_root = %d", reply.hdr.status);
}

void KXAgent_TAVO_Revalidate::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Revalidate", "do_request");
    view_getattr_req_t& req = argument_record_;
    trace.print(4, "UUID is %s, DBID is %d", uuid_text(req.file.vob_uuid).text, static_cast<int>(req.file.dbid));
    // The request's handle goes in and a second handle comes back in the reply, so the answer
    // never aliases the decoded argument.
    result_record_.hdr.status = ns_revalidate(&req.file, &result_record_.file, &result_record_.vstat);
}

void KXAgent_TAVO_Lookup::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Lookup", "do_request");
    view_lookup_req_t& req = argument_record_;
    view_lookup_reply_t& reply = result_record_;
    // The decoded name can be null. It is replaced once here because both the trace's %s and the
    // look-up use it.
    const char* name = req.name != nullptr ? req.name : "";
    trace.print(4, "lookup request for uuid = %s, dbid = %d, name = %s", uuid_text(req.dir.vob_uuid).text,
                static_cast<int>(req.dir.dbid), name);
    // The look-up also hands back a directory handle. This handler receives it in a zeroed local
    // and drops it, so it does not reach the driver through the reply.
    view_fhandle_t dir_fh{};
    reply.hdr.status = ns_lookup(&req.dir, name, req.warp_opt, req.residual, &reply.file, &dir_fh, &reply.vstat,
                                 &reply.consumed, &reply.name_flag, &reply.state, &reply.lvut);
    trace.print(4, "Status from view_lookup = %d", reply.hdr.status);
}

void KXAgent_TAVO_Getattr::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Getattr", "do_request");
    view_getattr_req_t& req = argument_record_;
    view_getattr_reply_t& reply = result_record_;
    trace.print(4, "Getattr request for UUID = %s, DBID = %d", uuid_text(req.file.vob_uuid).text,
                static_cast<int>(req.file.dbid));
    // Besides the attributes, the operation fills the reply's own handle and lvut. The request's
    // handle is only the key.
    reply.hdr.status = ns_getattr(&req.file, &reply.file, &reply.vstat, &reply.lvut);
}

void KXAgent_TAVO_Setattr::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Setattr", "do_request");
    view_setattr_req_t& req = argument_record_;
    trace.print(4, "Setattr request for UUID = %s, DBID = %d", uuid_text(req.file.vob_uuid).text,
                static_cast<int>(req.file.dbid));
    result_record_.hdr.status = ns_setattr(&req.file, &req.sattr, &result_record_.vstat);
}
