// Encoded forms of ACLs: a version unit and the name list, or a version unit
// and the optional SID list, in XDR.
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_acl_int.h"
#include "lib/tbs/tbs_xdr.h"

using namespace tbs_acl_int;

namespace {

// Turns ACLs into XDR bytes and back, behind a version unit that must be 1. Each XDR routine
// serves both directions, chosen by the stream's op. Both encoders pass their routine to the
// encode template, which returns a heap buffer that becomes the caller's. Both decoders build a
// temporary ACL, copy it into the caller's handle and release the temporary.
constexpr uint32_t kVersion = 1;

bool_t xdr_encoded_acl(xdr_stream* xdrs, tbs_acl_t* acl) {
    uint32_t version = kVersion;
    // Encoding writes the 1; decoding overwrites version with the unit read, and another value is
    // refused before the list is touched. Free mode has no data behind the stream, so the unit is
    // skipped.
    if (xdrs->op != XDR_OP_FREE && (!xdr_u_int(xdrs, &version) || version != kVersion)) return 0;
    return xdr_name_list(xdrs, acl);
}

bool_t xdr_encoded_sid_acl(xdr_stream* xdrs, tbs_sid_acl_h_t* acl) {
    uint32_t version = kVersion;
    if (xdrs->op != XDR_OP_FREE && (!xdr_u_int(xdrs, &version) || version != kVersion)) return 0;
    return xdr_tbs_sid_acl_h_t(xdrs, acl);
}

// Encodes into a buffer of the estimate, growing it while the encoding does
// not fit (texts longer than the estimate's 256 bytes).
template <class T>
tbs_status_t encode(bool_t (*proc)(xdr_stream*, T*), T* value, uint32_t estimate, uint32_t* length, char** buffer) {
    // The 64-bit size lets the doubling pass UINT32_MAX and end the loop instead of wrapping to 0.
    // Any failure of proc counts as lack of room, and each try encodes from the start in a new
    // buffer.
    for (uint64_t size = estimate; size <= UINT32_MAX; size *= 2) {
        char* buf = static_cast<char*>(stg_malloc(static_cast<size_t>(size)));
        if (buf == nullptr) break;
        xdr_stream xdrs;
        xdrmem_create(&xdrs, buf, static_cast<uint32_t>(size), XDR_OP_ENCODE);
        if (proc(&xdrs, value)) {
            *length = xdrs_getpos(&xdrs);
            *buffer = buf;
            return TBS_ST_OK;
        }
        stg_free(buf);
    }
    return no_memory();
}

void decode_failed(const char* op, xdr_stream* xdrs) {
    imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_DECODE, op,
               static_cast<int>(xdrs_getpos(xdrs)));
}

}  // namespace

tbs_status_t tbs_acl_encode(tbs_acl_h_t acl, uint32_t* length, char** buffer) {
    // Two entries give 2 * 528 + 140 = 1196 bytes. The fixed part keeps the estimate of an empty
    // ACL above 0, which doubling could never grow.
    return encode(xdr_encoded_acl, acl, acl->count * 528 + 140, length, buffer);
}

tbs_status_t tbs_acl_decode(const char* data, uint32_t length, tbs_acl_h_t* acl) {
    xdr_stream xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(data), length, XDR_OP_DECODE);
    tbs_acl_t decoded{};
    if (!xdr_encoded_acl(&xdrs, &decoded)) {
        decode_failed("tbs_acl_decode", &xdrs);
        return TBS_ST_ERR;
    }
    const tbs_status_t st = tbs_acl_copy(&decoded, acl);
    // Free mode needs no buffer, only the op. The temporary is released whether or not the copy
    // succeeded.
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    xdr_name_list(&release, &decoded);
    return st;
}

tbs_status_t tbs_sid_acl_encode(tbs_sid_acl_h_t acl, uint32_t* length, char** buffer) {
    // Without a list there is no count to estimate from, so this is refused rather than encoded as
    // absent.
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    return encode(xdr_encoded_sid_acl, &acl, acl->cooked->count * 632 + 140, length, buffer);
}

tbs_status_t tbs_sid_acl_decode(const char* data, uint32_t length, tbs_sid_acl_h_t* acl) {
    xdr_stream xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(data), length, XDR_OP_DECODE);
    tbs_sid_acl_h_t decoded = nullptr;
    if (!xdr_encoded_sid_acl(&xdrs, &decoded)) {
        decode_failed("tbs_sid_acl_decode", &xdrs);
        return TBS_ST_ERR;
    }
    // An absent SID list gives a SID ACL without one.
    tbs_acl_t empty{};
    const tbs_status_t st = tbs_sid_acl_copy(decoded != nullptr ? decoded : &empty, acl);
    tbs_sid_acl_free(&decoded);
    return st;
}
