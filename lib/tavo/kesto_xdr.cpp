// Records of remote replies: their XDR routines, encoders and decoders.
#include "lib/tavo/kesto_xdr.h"

#include "lib/ks/thread/stg.h"
#include "lib/rpc/xdr_ks.h"
#include "lib/tbs/tbs_xdr.h"

// Turns four record types into XDR bytes and back. Each do_xdr routine serves both directions, so
// the order of its calls is the wire order, and the && chain stops at the first field that fails.
// The typed encode and decode functions only pair a routine with its record, and for encoding a
// fixed buffer size, then hand over to kesto_xdr_encode or kesto_xdr_decode, which check the
// arguments and run the routine over a memory stream.
bool_t do_xdr_kesto_vstat_t(xdr_stream* xdrs, kesto_vstat_t* rec) {
    return xdr_view_vstat_t(xdrs, &rec->vstat) && xdr_bool(xdrs, &rec->checked_out) && xdr_tbs_pname_t(xdrs, rec->path);
}

bool_t do_xdr_kesto_dirent_t(xdr_stream* xdrs, kesto_dirent_t* rec) {
    // The name lies inside the record, so freeing has nothing to release.
    if (xdrs->op == XDR_OP_FREE) return 1;
    // The length travels as a 32-bit unit but the field has 16 bits, so it passes through a wider
    // local. The limit is tested on that local: a received 65540 is stored as 4, yet still
    // refused.
    uint32_t namlen = rec->namlen;
    if (!xdr_u_int(xdrs, &namlen)) return 0;
    if (xdrs->op == XDR_OP_DECODE) rec->namlen = static_cast<uint16_t>(namlen);
    // The name area holds 258 bytes: a longer name is refused, never written.
    if (namlen > KESTO_DIRENT_NAME_SIZE) return 0;
    // The wire routine takes a signed value, so the cookie goes through a signed copy and is cast
    // back after a decode. A cookie of 0xFFFFFFFF travels as -1 and returns unchanged.
    int32_t cookie = static_cast<int32_t>(rec->cookie);
    // The name precedes the file id on the wire although it comes late in the struct, so this
    // order must not be made to follow the struct's.
    if (!xdr_opaque(xdrs, rec->name, namlen) || !xdr_u_long(xdrs, &rec->fileid) || !xdr_ks_off32_t(xdrs, &cookie))
        return 0;
    if (xdrs->op == XDR_OP_DECODE) rec->cookie = static_cast<uint32_t>(cookie);
    return xdr_u_long(xdrs, &rec->state) && xdr_u_int(xdrs, &rec->word) && xdr_tbs_oid_t(xdrs, &rec->oid) &&
           xdr_vob_mtype_t(xdrs, &rec->mtype) && xdr_tbs_oid_t(xdrs, &rec->ver_oid) &&
           xdr_enum(xdrs, &rec->ver_mtype) && xdr_bool(xdrs, &rec->flag);
}

// The generation comes last, so a decode that fails earlier leaves it as the caller had it.
bool_t do_xdr_kesto_scope_t(xdr_stream* xdrs, kesto_scope_t* rec) {
    return xdr_tbs_uuid_t(xdrs, &rec->scope_oid) && xdr_tbs_uuid_t(xdrs, &rec->root_parent_oid) &&
           xdr_tbs_pname_t(xdrs, rec->path) && xdr_u_int(xdrs, &rec->generation);
}

// The fields go in the struct's order, with the two version paths at the end; inserting or
// swapping one changes the format for both directions.
bool_t do_xdr_kesto_synceleminfo_t(xdr_stream* xdrs, kesto_synceleminfo_t* rec) {
    return xdr_tbs_pname_t(xdrs, rec->path) && xdr_tbs_uuid_t(xdrs, &rec->parent_oid) &&
           xdr_tbs_uuid_t(xdrs, &rec->replica_uuid) && xdr_tbs_uuid_t(xdrs, &rec->obj_oid) &&
           xdr_tbs_pname_t(xdrs, rec->prev_version) && xdr_tbs_pname_t(xdrs, rec->curr_version);
}

// The buffer does not grow, so size must cover the largest encoding of the record. *len and *buf
// are set only on success, when the buffer passes to the caller.
tbs_status_t kesto_xdr_encode(xdrproc_t proc, const void* rec, uint32_t size, uint32_t* len, char** buf) {
    if (proc == nullptr || rec == nullptr || size == 0) return TBS_ST_EINVAL;
    char* out = static_cast<char*>(stg_malloc(size));
    if (out == nullptr) return TBS_ST_ENOMEM;
    xdr_stream xdrs{};
    xdrmem_create(&xdrs, out, size, XDR_OP_ENCODE);
    // Encoding reads the record only.
    if (!proc(&xdrs, const_cast<void*>(rec), XDR_NO_LIMIT)) {
        // A routine can also fail because it refuses the record, such as a directory entry with
        // namlen 300, and that gives the same status as a full buffer.
        stg_free(out);
        return TBS_ST_ENOMEM;
    }
    *len = xdrs_getpos(&xdrs);
    *buf = out;
    return TBS_ST_OK;
}

tbs_status_t kesto_xdr_decode(xdrproc_t proc, uint32_t len, const char* bytes, void* out) {
    if (proc == nullptr || out == nullptr) return TBS_ST_EINVAL;
    // Null bytes with a length of 0 pass as an empty input, and the routine then decides whether
    // it can decode from nothing.
    if (bytes == nullptr && len != 0) return TBS_ST_ERR;
    xdr_stream xdrs{};
    // A decode stream only reads its buffer.
    xdrmem_create(&xdrs, const_cast<char*>(bytes), len, XDR_OP_DECODE);
    return proc(&xdrs, out, XDR_NO_LIMIT) ? TBS_ST_OK : TBS_ST_ERR;
}

// A null rec needs no test here, because kesto_xdr_encode refuses it before allocating.
tbs_status_t kesto_vstat_encode(const kesto_vstat_t* rec, uint32_t* len, char** buf) {
    return kesto_xdr_encode(xdr_proc<do_xdr_kesto_vstat_t>, rec, KESTO_VSTAT_ENCODE_SIZE, len, buf);
}

tbs_status_t kesto_dirent_encode(const kesto_dirent_t* rec, uint32_t* len, char** buf) {
    return kesto_xdr_encode(xdr_proc<do_xdr_kesto_dirent_t>, rec, KESTO_DIRENT_ENCODE_SIZE, len, buf);
}

tbs_status_t kesto_scope_encode(const kesto_scope_t* rec, uint32_t* len, char** buf) {
    return kesto_xdr_encode(xdr_proc<do_xdr_kesto_scope_t>, rec, KESTO_SCOPE_ENCODE_SIZE, len, buf);
}

tbs_status_t kesto_synceleminfo_encode(const kesto_synceleminfo_t* rec, uint32_t* len, char** buf) {
    return kesto_xdr_encode(xdr_proc<do_xdr_kesto_synceleminfo_t>, rec, KESTO_SYNCELEMINFO_ENCODE_SIZE, len, buf);
}

// A null out is likewise left to kesto_xdr_decode, which tests it before looking at the bytes.
tbs_status_t kesto_vstat_decode(uint32_t len, const char* bytes, kesto_vstat_t* out) {
    return kesto_xdr_decode(xdr_proc<do_xdr_kesto_vstat_t>, len, bytes, out);
}

tbs_status_t kesto_dirent_decode(uint32_t len, const char* bytes, kesto_dirent_t* out) {
    return kesto_xdr_decode(xdr_proc<do_xdr_kesto_dirent_t>, len, bytes, out);
}

tbs_status_t kesto_scope_decode(uint32_t len, const char* bytes, kesto_scope_t* out) {
    return kesto_xdr_decode(xdr_proc<do_xdr_kesto_scope_t>, len, bytes, out);
}

tbs_status_t kesto_synceleminfo_decode(uint32_t len, const char* bytes, kesto_synceleminfo_t* out) {
    return kesto_xdr_decode(xdr_proc<do_xdr_kesto_synceleminfo_t>, len, bytes, out);
}
