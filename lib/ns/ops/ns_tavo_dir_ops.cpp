/*
 * Answers the driver's requests that read directories, link texts and paths, and the one that
 * invalidates cached objects. A reading handler caps the size asked for, allocates a buffer, lets
 * one ns_ operation fill it and points the reply at it. The buffer belongs to the handler and is
 * freed in its destructor, so the reply may be used only while the handler lives. Both directory
 * reads share serve_readdir and differ just in the operation they pass to it.
 */
#include "lib/ns/ops/ns_tavo_dir_ops.h"

#include <algorithm>
#include <cstring>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/stg.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/ops/ns_rpc.h"

namespace {

// A text buffer of n + extra bytes, terminated at its start and its end, or
// null.
char* text_buffer(uint32_t n, uint32_t extra) {
    // Widened before the addition, so that where size_t has 64 bits the sum cannot wrap to 0 for
    // the largest n.
    const size_t bytes = size_t{n} + extra;
    char* p = static_cast<char*>(stg_malloc(bytes != 0 ? bytes : 1));
    if (p != nullptr) {
        p[0] = '\0';
        // With n = 10 and extra = 1 there are 11 bytes and the zero sits at index 10, so an
        // operation that fills all 10 still leaves ended text.
        p[bytes != 0 ? bytes - 1 : 0] = '\0';
    }
    return p;
}

// Keeps a size from the request from deciding the allocation by itself; smaller sizes pass
// unchanged.
uint32_t text_size(uint32_t requested) { return std::min(requested, KXA_TAVO_TEXT_MAX); }

}  // namespace

uint32_t kxa_tavo_readdir_size(uint32_t requested) { return std::min(requested, VIEW_READDIR_MAX_BYTES); }

namespace {

// The run of both directory reads: the entry buffer (one byte beyond the
// size read, freed with the handler), the read, and the reply's fields.
// read(size, &next cookie, &bytes, &eof, buffer) gives the status.
template <class Request, class Reply, class Read>
void serve_readdir(const char* handler, const char* label, const Request& req, Reply* reply, char** buffer, Read read) {
    KXAgent_Trace trace(KXA_TRACE_TAVO, handler, "do_request");
    char uuid[TBS_UUID_STR_SIZE];
    trace.print(4, "%s uuid %s, dbid = %d max size = %ld", label, tbs_uuid_to_str(&req.dir.vob_uuid, uuid),
                int(req.dir.dbid), long(req.size));
    // Cleared before the allocation, so a reply for lack of memory reports no entries.
    reply->cookie = 0;
    reply->nbytes = 0;
    const uint32_t size = kxa_tavo_readdir_size(req.size);
    *buffer = static_cast<char*>(stg_malloc(size_t{size} + 1));
    if (*buffer == nullptr) {
        trace.print(4, "malloc failed");
        reply->hdr.status = TBS_ST_ENOMEM;
        return;
    }
    int eof = 0;
    // Only the capped size is given to the read; the extra byte of the buffer is not offered to
    // it.
    reply->hdr.status = read(size, &reply->cookie, &reply->nbytes, &eof, *buffer);
    reply->eof = eof;
    reply->bufsize = size;
    // Set even when the read fails, so nbytes and not the pointer tells how much of the buffer
    // counts.
    reply->buf = *buffer;
}

}  // namespace

KXAgent_TAVO_Readdir::~KXAgent_TAVO_Readdir() { stg_free(buffer_); }

void KXAgent_TAVO_Readdir::do_request() {
    view_readdir_req_t& req = argument_record_;
    serve_readdir("KXAgent_TAVO_Readdir", "Readdir", req, &result_record_, &buffer_,
                  [&](uint32_t size, uint32_t* next, uint32_t* bytes, int* eof, char* buffer) {
                      return ns_readdir(&req.dir, req.cookie, size, next, bytes, eof, buffer);
                  });
}

KXAgent_TAVO_Readdir_Ext::~KXAgent_TAVO_Readdir_Ext() { stg_free(buffer_); }

void KXAgent_TAVO_Readdir_Ext::do_request() {
    view_readdir_ext_req_t& req = argument_record_;
    serve_readdir("KXAgent_TAVO_Readdir_Ext", "Readdir_Ext", req, &result_record_, &buffer_,
                  [&](uint32_t size, uint32_t* next, uint32_t* bytes, int* eof, char* buffer) {
                      // The operation gets an empty string when the request carries no name.
                      return ns_readdir_ext(&req.dir, req.cookie, req.name != nullptr ? req.name : "", req.want, size,
                                            next, bytes, eof, buffer);
                  });
}

KXAgent_TAVO_Readlink::~KXAgent_TAVO_Readlink() { stg_free(buffer_); }

void KXAgent_TAVO_Readlink::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Readlink", "do_request");
    const uint32_t size = text_size(argument_record_.bufsize);
    // No extra byte here: the text and its end must both fit into the size that is passed on.
    buffer_ = text_buffer(size, 0);
    if (buffer_ == nullptr) {
        result_record_.hdr.status = TBS_ST_ENOMEM;
        return;
    }
    // A size of 0 has no room for the text's end: the operation refuses it.
    result_record_.hdr.status = ns_readlink(&argument_record_.file, size, &result_record_.len, buffer_);
    result_record_.text = buffer_;
}

KXAgent_TAVO_Getcleartext::~KXAgent_TAVO_Getcleartext() { stg_free(buffer_); }

void KXAgent_TAVO_Getcleartext::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Getcleartext", "do_request");
    const uint32_t size = text_size(argument_record_.bufsize);
    // One byte more than the operation is told of, so a text that fills the whole size is still
    // ended by the zero set in text_buffer.
    buffer_ = text_buffer(size, 1);
    if (buffer_ == nullptr) {
        result_record_.hdr.status = TBS_ST_ERR;
        return;
    }
    // Reaches the reply as its flag, and stays 0 if the operation does not set it.
    int relative = 0;
    int vob = 0;  // not the driver's
    result_record_.hdr.status =
        ns_get_cltxt(&argument_record_.file, size, &result_record_.len, buffer_, &relative, &vob);
    result_record_.pname = buffer_;
    result_record_.flag = relative;
}

KXAgent_TAVO_Gpath::~KXAgent_TAVO_Gpath() {
    stg_free(path_);
    stg_free(ext_path_);
}

void KXAgent_TAVO_Gpath::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Gpath", "do_request");
    view_gpath_req_t& req = argument_record_;
    view_gpath_reply_t& reply = result_record_;
    char uuid[TBS_UUID_STR_SIZE];
    trace.print(4, "Gpath request for UUID = %s, DBID = %d", tbs_uuid_to_str(&req.file.vob_uuid, uuid),
                int(req.file.dbid));
    const uint32_t size = text_size(req.pname_size);
    const uint32_t ext_size = text_size(req.ext_pname_size);
    path_ = text_buffer(size, 1);
    ext_path_ = text_buffer(ext_size, 1);
    // If just one allocation failed, the other buffer is left in its field and the destructor
    // frees it.
    if (path_ == nullptr || ext_path_ == nullptr) {
        reply.hdr.status = TBS_ST_ENOMEM;
        return;
    }
    reply.hdr.status = ns_gpath(&req.file, req.flags, size, path_, ext_size, ext_path_);
    reply.pname = path_;
    reply.ext_pname = ext_path_;
    // Lengths are measured in the buffers, not reported by the operation. Both start out empty, so
    // an operation that writes nothing yields 0 and 0.
    reply.len = static_cast<uint32_t>(std::strlen(path_));
    reply.ext_len = static_cast<uint32_t>(std::strlen(ext_path_));
}

void KXAgent_TAVO_Invalidate::do_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Invalidate", "do_request");
    view_invalidate_req_t& req = argument_record_;
    char vob[TBS_UUID_STR_SIZE];
    char obj[TBS_UUID_STR_SIZE];
    // Needed for the trace as well as for the call, since "%s" must not be given a null.
    const char* name = req.name != nullptr ? req.name : "";
    trace.print(4, "inval type %d, VOB OID %s, OBJ OID is %s, name is %s", int(req.kind),
                tbs_oid_to_str(&req.vob_oid, vob), tbs_oid_to_str(&req.obj_oid, obj), name);
    // The request names the VOB by the 16 bytes of its uuid.
    tbs_uuid_t vob_uuid{};
    // The copy below reinterprets an oid as a uuid, which holds only while the two types have the
    // same size; a change to either stops the build here.
    static_assert(sizeof vob_uuid == sizeof req.vob_oid);
    std::memcpy(&vob_uuid, &req.vob_oid, sizeof vob_uuid);
    result_record_.hdr.status = locate_invalidate(req.kind, &vob_uuid, &req.obj_oid, name, 1);
}
