/*
 * Carries the driver's change requests to the name-space operations. Each do_request hands the
 * fields of argument_record_ to one ns_ function and puts its status and attributes into
 * result_record_. The requests that alter a directory's names also pass the request's time and
 * bring back an "unchanged" mark, which goes through a local int into the reply. Create alone
 * allocates memory, which has to last as long as the handler because its reply points into it.
 */
#include "lib/ns/ops/ns_tavo_change_ops.h"

#include <algorithm>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/stg.h"
#include "lib/ns/ops/ns_rpc.h"

// The reply's cltxt_pname points at this buffer, so it is freed with the handler and not at the
// end of do_request. It is still null if no request ran.
KXAgent_TAVO_Create::~KXAgent_TAVO_Create() { stg_free(buffer_); }

void KXAgent_TAVO_Create::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Create", "do_request");
    view_create_req_t& req = argument_record_;
    view_create_reply_t& reply = result_record_;
    // The driver's size is capped before it reaches the allocation: 4096 becomes 1024, while 100
    // stays 100.
    const uint32_t size = std::min(req.cltxt_bufsize, KXA_TAVO_CLTXT_NAME_MAX);
    // A size of 0 still gets a byte: the reply's name is then empty.
    buffer_ = static_cast<char*>(stg_malloc(size != 0 ? size : 1));
    if (buffer_ == nullptr) {
        reply.hdr.status = TBS_ST_ENOMEM;
        return;
    }
    // Gives the reply an ended, empty path even if the operation fails before writing one.
    buffer_[0] = '\0';
    int unchanged = 0;
    // The operation is told the capped size, not the byte count allocated, so for a request of 0
    // it hears 0 although one byte exists.
    reply.hdr.status = ns_create(&req.dir, req.name, &req.sattr, size, &reply.file, &reply.vstat, buffer_,
                                 &reply.cltxt_len, &reply.dir_mod.vstat, &req.req_time, &unchanged);
    reply.dir_mod.unchanged = unchanged;
    reply.cltxt_pname = buffer_;
}

void KXAgent_TAVO_Remove::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Remove", "do_request");
    int unchanged = 0;
    result_record_.hdr.status = ns_remove(&argument_record_.dir, argument_record_.name, &result_record_.vstat,
                                          &argument_record_.req_time, &unchanged);
    // Copied whatever the status: a failed operation that does not touch the local reports 0.
    result_record_.unchanged = unchanged;
}

void KXAgent_TAVO_Rmdir::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Rmdir", "do_request");
    int unchanged = 0;
    result_record_.hdr.status = ns_rmdir(&argument_record_.dir, argument_record_.name, &result_record_.vstat,
                                         &argument_record_.req_time, &unchanged);
    result_record_.unchanged = unchanged;
}

void KXAgent_TAVO_Mkdir::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Mkdir", "do_request");
    view_mkdir_req_t& req = argument_record_;
    view_symlink_reply_t& reply = result_record_;
    int unchanged = 0;
    reply.hdr.status = ns_mkdir(&req.dir, req.name, &req.sattr, &reply.file, &reply.vstat, &reply.dir_mod.vstat,
                                &req.req_time, &unchanged);
    reply.dir_mod.unchanged = unchanged;
}

void KXAgent_TAVO_Symlink::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Symlink", "do_request");
    view_symlink_req_t& req = argument_record_;
    view_symlink_reply_t& reply = result_record_;
    int unchanged = 0;
    // A link text that is missing from the request is passed as an empty string, so the operation
    // gets no null text.
    reply.hdr.status = ns_symlink(&req.dir, req.name, &req.sattr, req.text != nullptr ? req.text : "", &reply.file,
                                  &reply.vstat, &reply.dir_mod.vstat, &req.req_time, &unchanged);
    reply.dir_mod.unchanged = unchanged;
}

void KXAgent_TAVO_Rename::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Rename", "do_request");
    view_rename_req_t& req = argument_record_;
    int unchanged = 0;
    // A rename spans two directories, yet the reply has room for one set of attributes and one
    // unchanged mark.
    result_record_.hdr.status = ns_rename(&req.from_dir, req.from_name, &req.to_dir, req.to_name, &result_record_.vstat,
                                          &req.req_time, &unchanged);
    result_record_.unchanged = unchanged;
}

void KXAgent_TAVO_Link::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Link", "do_request");
    view_link_req_t& req = argument_record_;
    int unchanged = 0;
    result_record_.hdr.status =
        ns_link(&req.file, &req.dir, req.name, &result_record_.vstat, &req.req_time, &unchanged);
    result_record_.unchanged = unchanged;
}

void KXAgent_TAVO_Change_Mtype::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Change_Mtype", "do_request");
    view_change_mtype_req_t& req = argument_record_;
    char uuid[TBS_UUID_STR_SIZE];
    trace.print(4, "Change_Mtype request for UUID = %s, DBID = %d", tbs_uuid_to_str(&req.file.vob_uuid, uuid),
                int(req.file.dbid));
    // Works on a handle and not on a name in a directory, so there is neither a request time to
    // pass nor an unchanged mark to return.
    result_record_.hdr.status = ns_change_mtype(&req.file, req.mtype, &result_record_.vstat);
}

void KXAgent_TAVO_Change_oid::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Change_oid", "do_request");
    view_change_oid_req_t& req = argument_record_;
    char uuid[TBS_UUID_STR_SIZE];
    trace.print(4, "Change_oid request for UUID = %s, DBID = %d", tbs_uuid_to_str(&req.file.vob_uuid, uuid),
                int(req.file.dbid));
    result_record_.hdr.status = ns_change_oid(&req.file, req.option, &result_record_.vstat);
}
