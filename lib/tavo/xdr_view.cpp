// XDR of the view-protocol records, except the directory-read replies.
#include "lib/tavo/xdr_view.h"

#include "lib/rpc/xdr_ks.h"
#include "lib/tbs/tbs_xdr.h"
#include "lib/tbs/tbs_xdr_inline.h"

namespace {

using tbs_xdr_inline::unit;
using tbs_xdr_inline::window;

// Converts the view-protocol records between memory and the XDR stream, with one routine serving
// encode, decode and free according to xdrs->op. Small parts (handles, status, attribute changes,
// headers) come first, and the request and reply routines chain them with &&, so the order of the
// calls is the wire order and the first failure ends the record. Requests begin with the request
// header; replies begin with the reply header, whose status decides what follows. In free mode the
// fixed parts report success without touching the stream, which lets the chain go on to the
// strings that have memory to release.
bool_t xdr_name(xdr_stream* xdrs, char** name) { return xdr_string(xdrs, name, VIEW_MAX_NAME); }
// Unlike xdr_name, no length limit is passed here. Some records may hold a null pointer in such a
// field, for example the residual path of a lookup.
bool_t xdr_pname(xdr_stream* xdrs, char** pname) { return xdr_ks_canon_pname_p_t(xdrs, pname); }

// A reply body follows only a zero status.
bool has_body(const view_hdr_reply_t& hdr) { return hdr.status == TBS_ST_OK; }

}  // namespace

bool_t xdr_view_bhandle_t(xdr_stream* xdrs, view_bhandle_t* bh) {
    // There is nothing to release, but the result must be 1: a 0 here would end the caller's &&
    // chain before it reached the names that free mode has to release.
    if (xdrs->op == XDR_OP_FREE) return 1;
    // Two units of 4 bytes make the 8. Without a window the same two words go through the stream's
    // own primitives, in the same order.
    if (char* p = window(xdrs, 8)) {
        unit(xdrs, p, &bh->word0);
        unit(xdrs, p, &bh->word1);
        return 1;
    }
    return xdr_u_long(xdrs, &bh->word0) && xdr_u_long(xdrs, &bh->word1);
}

bool_t xdr_view_fhandle_t(xdr_stream* xdrs, view_fhandle_t* fh) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    if (!xdr_tbs_uuid_t(xdrs, &fh->vob_uuid)) return 0;
    // The order of this list is the wire order for both paths below. A word added here also needs
    // the window size raised by 4.
    uint32_t* words[] = {&fh->dbid, &fh->elem_dbid, &fh->build_session, &fh->flags, &fh->spare};
    // Five words of 4 bytes are 20; the uuid has already been converted by its own routine and is
    // not part of the window.
    if (char* p = window(xdrs, 20)) {
        for (uint32_t* w : words) unit(xdrs, p, w);
        return 1;
    }
    for (uint32_t* w : words) {
        if (!xdr_u_long(xdrs, w)) return 0;
    }
    return 1;
}

// The three option types travel as plain enums with no range check here, so a decoded value can be
// one that the reader of the record does not know and has to handle.
bool_t xdr_view_hm_warp_opt(xdr_stream* xdrs, view_hm_warp_opt* opt) { return xdr_enum(xdrs, opt); }
bool_t xdr_view_change_oid_option(xdr_stream* xdrs, view_change_oid_option* opt) { return xdr_enum(xdrs, opt); }
bool_t xdr_view_invalidate_type(xdr_stream* xdrs, view_invalidate_type* kind) { return xdr_enum(xdrs, kind); }
bool_t xdr_view_name_state_t(xdr_stream* xdrs, view_name_state_t* state) { return xdr_u_long(xdrs, state); }

bool_t xdr_view_build_session_t(xdr_stream* xdrs, view_build_session_t* session) { return xdr_u_long(xdrs, session); }

// Sends the same leading fields in the same order as xdr_view_vstat_t and stops after event_time.
// The two are not interchangeable on the wire: a reader expecting the longer form would take the
// following fields of the reply for rmap_oid and spare_time.
bool_t xdr_view_vstat_v8_t(xdr_stream* xdrs, view_vstat_v8_t* vs) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    return xdr_tbs_fstat_db_t(xdrs, &vs->fstat) && xdr_vob_mtype_t(xdrs, &vs->mtype) &&
           xdr_tbs_oid_t(xdrs, &vs->elem_oid) && xdr_tbs_oid_t(xdrs, &vs->obj_oid) &&
           xdr_timeval(xdrs, &vs->event_time);
}

// The rmap_oid and spare_time at the end are what this form adds to the v8 one. A field added or
// moved here changes every reply that carries a status, including those that nest it through
// xdr_view_dir_mod_t.
bool_t xdr_view_vstat_t(xdr_stream* xdrs, view_vstat_t* vs) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    return xdr_tbs_fstat_db_t(xdrs, &vs->fstat) && xdr_vob_mtype_t(xdrs, &vs->mtype) &&
           xdr_tbs_oid_t(xdrs, &vs->elem_oid) && xdr_tbs_oid_t(xdrs, &vs->obj_oid) &&
           xdr_timeval(xdrs, &vs->event_time) && xdr_tbs_oid_t(xdrs, &vs->rmap_oid) &&
           xdr_timeval(xdrs, &vs->spare_time);
}

// flags goes first and all the other fields follow whatever it says, so the record has the same
// layout for each combination of flags. The flags tell the receiver which values to use; they do
// not shorten the record.
bool_t xdr_view_set_attr_t(xdr_stream* xdrs, view_set_attr_t* sa) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    if (!xdr_u_long(xdrs, &sa->flags) || !xdr_u_long(xdrs, &sa->ftype) || !xdr_u_long(xdrs, &sa->mode)) return 0;
    // An identity the request does not set goes out as DONTCARE, whatever the
    // record holds; decoding reads both as they come.
    credutl_sid_t usid = sa->usid;
    // Working on copies keeps encoding from changing the caller's record when DONTCARE is put in
    // place of an identity.
    credutl_sid_t gsid = sa->gsid;
    if (xdrs->op == XDR_OP_ENCODE) {
        // For example, flags of VIEW_SATTR_MODE | VIEW_SATTR_USID (0x6) send the record's usid and
        // replace gsid, because bit 0x8 is clear.
        if (!(sa->flags & VIEW_SATTR_USID)) usid = CREDUTL_SID_DONTCARE;
        if (!(sa->flags & VIEW_SATTR_GSID)) gsid = CREDUTL_SID_DONTCARE;
    }
    if (!xdr_credutl_sid_t(xdrs, &usid) || !xdr_credutl_sid_t(xdrs, &gsid)) return 0;
    // The 64-bit size travels as two words, low half first. A size of 0x100000002 goes out as 2
    // and then 1. XDR's own 64-bit integer puts the high half first, so it cannot stand in for
    // this pair.
    uint32_t low = static_cast<uint32_t>(sa->size);
    uint32_t high = static_cast<uint32_t>(sa->size >> 32);
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high)) return 0;
    // Only decoding copies the locals back. They are stored after both identities and both size
    // words have been read, so a failure before this point leaves these three fields as they were.
    if (xdrs->op == XDR_OP_DECODE) {
        sa->usid = usid;
        sa->gsid = gsid;
        // high is widened before the shift; shifting a 32-bit value by 32 would be undefined. With
        // low = 2 and high = 1 this gives 0x100000002 again.
        sa->size = (uint64_t{high} << 32) | low;
    }
    return xdr_timeval(xdrs, &sa->atime) && xdr_timeval(xdrs, &sa->mtime);
}

// Needs no test for free mode: the status part returns 1 there and a bool owns no memory.
bool_t xdr_view_dir_mod_t(xdr_stream* xdrs, view_dir_mod_t* dm) {
    return xdr_view_vstat_t(xdrs, &dm->vstat) && xdr_bool(xdrs, &dm->unchanged);
}

bool_t xdr_view_dir_mod_v8_t(xdr_stream* xdrs, view_dir_mod_v8_t* dm) {
    return xdr_view_vstat_v8_t(xdrs, &dm->vstat) && xdr_bool(xdrs, &dm->unchanged);
}

// ---- Headers ----

bool_t xdr_view_hdr_req_t(xdr_stream* xdrs, view_hdr_req_t* hdr) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    // The header word is 64 bits here and one int on the wire: a value that
    // does not fit fails on either path.
    int32_t word = static_cast<int32_t>(hdr->hdr_word);
    // The test comes before the first conversion, so a header word out of range fails with nothing
    // of this record written. INT32_MAX itself passes; INT32_MAX + 1 does not.
    if (xdrs->op == XDR_OP_ENCODE && (hdr->hdr_word < INT32_MIN || hdr->hdr_word > INT32_MAX)) return 0;
    // The window covers just the header word and the xid. The view uuid and the bhandle have
    // routines of their own, called below for both paths.
    if (char* p = window(xdrs, 8)) {
        unit(xdrs, p, &word);
        unit(xdrs, p, &hdr->xid);
    } else if (!xdr_int(xdrs, &word) || !xdr_xid_t(xdrs, &hdr->xid)) {
        return 0;
    }
    // The assignment sign-extends: a wire word of 0xFFFFFFFF becomes -1 in the 64-bit field, not
    // 4294967295.
    if (xdrs->op == XDR_OP_DECODE) hdr->hdr_word = word;
    return xdr_tbs_uuid_t(xdrs, &hdr->view_uuid) && xdr_view_bhandle_t(xdrs, &hdr->bhandle);
}

// Reply routines call this first because they branch on hdr.status, which decoding fills in here.
// In free mode it leaves the record alone, so the branch then uses the status the record already
// holds.
bool_t xdr_view_hdr_reply_t(xdr_stream* xdrs, view_hdr_reply_t* hdr) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    if (char* p = window(xdrs, 8)) {
        unit(xdrs, p, &hdr->xid);
        unit(xdrs, p, &hdr->status);
        return 1;
    }
    return xdr_xid_t(xdrs, &hdr->xid) && xdr_int(xdrs, &hdr->status);
}

// ---- Requests ----

bool_t xdr_view_null_req_t(xdr_stream* xdrs, view_null_req_t* req) { return xdr_view_hdr_req_t(xdrs, &req->hdr); }

bool_t xdr_view_getattr_req_t(xdr_stream* xdrs, view_getattr_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file);
}

bool_t xdr_view_dir_req_t(xdr_stream* xdrs, view_dir_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) && xdr_name(xdrs, &req->name) &&
           xdr_timeval(xdrs, &req->req_time);
}

// Both name and residual are allocated by decoding when their pointers are null, so the caller
// clears the record beforehand and runs free mode afterwards.
bool_t xdr_view_lookup_req_t(xdr_stream* xdrs, view_lookup_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) && xdr_name(xdrs, &req->name) &&
           xdr_view_hm_warp_opt(xdrs, &req->warp_opt) && xdr_pname(xdrs, &req->residual);
}

// The three strings have different rules: pname takes the 255-byte name limit, text the 1023-byte
// limit, and ext_pname goes through the path name routine with no limit given here.
bool_t xdr_view_replica_root_req_t(xdr_stream* xdrs, view_replica_root_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_tbs_oid_t(xdrs, &req->vob_oid) &&
           xdr_tbs_uuid_t(xdrs, &req->replica_uuid) && xdr_name(xdrs, &req->pname) &&
           xdr_string(xdrs, &req->text, VIEW_MAX_ROOT_TEXT) && xdr_view_hm_warp_opt(xdrs, &req->warp_opt) &&
           xdr_pname(xdrs, &req->ext_pname);
}

bool_t xdr_view_setattr_req_t(xdr_stream* xdrs, view_setattr_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file) &&
           xdr_view_set_attr_t(xdrs, &req->sattr);
}

bool_t xdr_view_readlink_req_t(xdr_stream* xdrs, view_readlink_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file) &&
           xdr_u_int(xdrs, &req->bufsize);
}

// cltxt_bufsize sits between the attributes and the time; apart from that word the layout equals
// that of xdr_view_mkdir_req_t.
bool_t xdr_view_create_req_t(xdr_stream* xdrs, view_create_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) && xdr_name(xdrs, &req->name) &&
           xdr_view_set_attr_t(xdrs, &req->sattr) && xdr_u_int(xdrs, &req->cltxt_bufsize) &&
           xdr_timeval(xdrs, &req->req_time);
}

bool_t xdr_view_mkdir_req_t(xdr_stream* xdrs, view_mkdir_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) && xdr_name(xdrs, &req->name) &&
           xdr_view_set_attr_t(xdrs, &req->sattr) && xdr_timeval(xdrs, &req->req_time);
}

// The link text goes before the attributes and as a path name, so the 255-byte limit on name does
// not apply to it.
bool_t xdr_view_symlink_req_t(xdr_stream* xdrs, view_symlink_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) && xdr_name(xdrs, &req->name) &&
           xdr_pname(xdrs, &req->text) && xdr_view_set_attr_t(xdrs, &req->sattr) && xdr_timeval(xdrs, &req->req_time);
}

// The existing object's handle goes first, then the directory and the name. Both handles have the
// same layout, so swapping them would still decode, with the wrong meaning.
bool_t xdr_view_link_req_t(xdr_stream* xdrs, view_link_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file) &&
           xdr_view_fhandle_t(xdrs, &req->dir) && xdr_name(xdrs, &req->name) && xdr_timeval(xdrs, &req->req_time);
}

// Each directory is followed by its own name. If decoding fails at to_name, for instance because
// it is longer than 255 bytes, from_name may already be allocated, so the caller has to run free
// mode after a failure as well.
bool_t xdr_view_rename_req_t(xdr_stream* xdrs, view_rename_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->from_dir) &&
           xdr_name(xdrs, &req->from_name) && xdr_view_fhandle_t(xdrs, &req->to_dir) && xdr_name(xdrs, &req->to_name) &&
           xdr_timeval(xdrs, &req->req_time);
}

bool_t xdr_view_readdir_req_t(xdr_stream* xdrs, view_readdir_req_t* req) {
    // A local set to 0 on each call supplies the word to encode and takes the one decoded. Leaving
    // it out would make a decoder read this word as size.
    int32_t dropped = 0;
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) &&
           xdr_u_long(xdrs, &req->cookie) && xdr_int(xdrs, &dropped) && xdr_u_int(xdrs, &req->size);
}

bool_t xdr_view_readdir_ext_req_t(xdr_stream* xdrs, view_readdir_ext_req_t* req) {
    // Plays the same part as in xdr_view_readdir_req_t, but here the word is followed by the name,
    // so without it the name's length would be read from the wrong place.
    int32_t dropped = 0;
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->dir) &&
           xdr_u_long(xdrs, &req->cookie) && xdr_int(xdrs, &dropped) && xdr_name(xdrs, &req->name) &&
           xdr_u_long(xdrs, &req->want) && xdr_u_int(xdrs, &req->size);
}

// Both oids and the name travel for every kind; the routine does not look at kind to leave any of
// them out.
bool_t xdr_view_invalidate_req_t(xdr_stream* xdrs, view_invalidate_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_invalidate_type(xdrs, &req->kind) &&
           xdr_tbs_oid_t(xdrs, &req->vob_oid) && xdr_tbs_oid_t(xdrs, &req->obj_oid) && xdr_name(xdrs, &req->name);
}

bool_t xdr_view_change_mtype_req_t(xdr_stream* xdrs, view_change_mtype_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file) &&
           xdr_vob_mtype_t(xdrs, &req->mtype);
}

bool_t xdr_view_change_oid_req_t(xdr_stream* xdrs, view_change_oid_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file) &&
           xdr_view_change_oid_option(xdrs, &req->option);
}

bool_t xdr_view_gpath_req_t(xdr_stream* xdrs, view_gpath_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_view_fhandle_t(xdrs, &req->file) && xdr_int(xdrs, &req->flags) &&
           xdr_u_int(xdrs, &req->pname_size) && xdr_u_int(xdrs, &req->ext_pname_size);
}

// ---- Replies ----

bool_t xdr_view_null_reply_t(xdr_stream* xdrs, view_null_reply_t* reply) {
    return xdr_view_hdr_reply_t(xdrs, &reply->hdr);
}

// The pattern of most replies: header, then the body if the status is zero. A failed reply is the
// 8 bytes of xid and status, and decoding it leaves the body fields as the caller set them.
bool_t xdr_view_dir_reply_t(xdr_stream* xdrs, view_dir_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_t(xdrs, &reply->vstat);
}

// After the header the bytes are those of xdr_view_dir_mod_t: the status, then the bool.
bool_t xdr_view_dir_mod_reply_t(xdr_stream* xdrs, view_dir_mod_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_t(xdrs, &reply->vstat) && xdr_bool(xdrs, &reply->unchanged);
}

// The status goes before the file handle here, while lookup, create and symlink replies send the
// handle first.
bool_t xdr_view_root_reply_t(xdr_stream* xdrs, view_root_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_t(xdrs, &reply->vstat) && xdr_view_fhandle_t(xdrs, &reply->file) &&
           xdr_bool(xdrs, &reply->flag);
}

bool_t xdr_view_lookup_reply_t(xdr_stream* xdrs, view_lookup_reply_t* reply) {
    // The state word is converted before the status is tested, so a failed lookup reply is 12
    // bytes: xid, status and state.
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr) || !xdr_view_name_state_t(xdrs, &reply->state)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_fhandle_t(xdrs, &reply->file) && xdr_view_vstat_t(xdrs, &reply->vstat) &&
           xdr_u_int(xdrs, &reply->consumed) && xdr_bool(xdrs, &reply->name_flag) && xdr_timeval(xdrs, &reply->lvut);
}

bool_t xdr_view_getattr_reply_t(xdr_stream* xdrs, view_getattr_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    // This test has to come before has_body, which would end the reply at the header for this
    // status and drop the state word. Here the state follows the header directly; in a successful
    // reply it comes after the vstat.
    if (reply->hdr.status == TBS_ST_EACCES) return xdr_view_name_state_t(xdrs, &reply->state);
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_t(xdrs, &reply->vstat) && xdr_view_name_state_t(xdrs, &reply->state) &&
           xdr_view_fhandle_t(xdrs, &reply->file) && xdr_timeval(xdrs, &reply->lvut) && xdr_bool(xdrs, &reply->flag);
}

// len is a word of its own beside the string. Nothing here derives it from text or compares the
// two, so the encoding side fills in both.
bool_t xdr_view_readlink_reply_t(xdr_stream* xdrs, view_readlink_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_u_int(xdrs, &reply->len) && xdr_pname(xdrs, &reply->text);
}

bool_t xdr_view_cltxt_reply_t(xdr_stream* xdrs, view_cltxt_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    // Free mode takes this branch too, so pname is released only while the record still has status
    // zero. Whoever changes the status of a filled reply must release the string first; the same
    // holds for the other replies with strings.
    if (!has_body(reply->hdr)) return 1;
    return xdr_u_int(xdrs, &reply->len) && xdr_pname(xdrs, &reply->pname) && xdr_bool(xdrs, &reply->flag);
}

// Each length goes directly before its own string, so the second length comes after the first path
// name.
bool_t xdr_view_gpath_reply_t(xdr_stream* xdrs, view_gpath_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_u_int(xdrs, &reply->len) && xdr_pname(xdrs, &reply->pname) && xdr_u_int(xdrs, &reply->ext_len) &&
           xdr_pname(xdrs, &reply->ext_pname);
}

// Carries two statuses: vstat for the new object and the one inside dir_mod for its directory,
// followed by the cleartext length and path name.
bool_t xdr_view_create_reply_t(xdr_stream* xdrs, view_create_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_fhandle_t(xdrs, &reply->file) && xdr_view_vstat_t(xdrs, &reply->vstat) &&
           xdr_view_dir_mod_t(xdrs, &reply->dir_mod) && xdr_u_int(xdrs, &reply->cltxt_len) &&
           xdr_pname(xdrs, &reply->cltxt_pname);
}

bool_t xdr_view_symlink_reply_t(xdr_stream* xdrs, view_symlink_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_fhandle_t(xdrs, &reply->file) && xdr_view_vstat_t(xdrs, &reply->vstat) &&
           xdr_view_dir_mod_t(xdrs, &reply->dir_mod);
}

// ---- Records of the protocol this system does not use ----

bool_t xdr_view_dir_v8_reply_t(xdr_stream* xdrs, view_dir_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_v8_t(xdrs, &reply->vstat);
}

bool_t xdr_view_dir_mod_v8_reply_t(xdr_stream* xdrs, view_dir_mod_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_v8_t(xdrs, &reply->vstat) && xdr_bool(xdrs, &reply->unchanged);
}

bool_t xdr_view_root_v8_reply_t(xdr_stream* xdrs, view_root_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_v8_t(xdrs, &reply->vstat) && xdr_view_fhandle_t(xdrs, &reply->file) &&
           xdr_bool(xdrs, &reply->flag);
}

// As in xdr_view_lookup_reply_t, the state word precedes the status test; the shorter vstat is the
// one difference.
bool_t xdr_view_lookup_v8_reply_t(xdr_stream* xdrs, view_lookup_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr) || !xdr_view_name_state_t(xdrs, &reply->state)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_fhandle_t(xdrs, &reply->file) && xdr_view_vstat_v8_t(xdrs, &reply->vstat) &&
           xdr_u_int(xdrs, &reply->consumed) && xdr_bool(xdrs, &reply->name_flag) && xdr_timeval(xdrs, &reply->lvut);
}

bool_t xdr_view_create_v8_reply_t(xdr_stream* xdrs, view_create_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_fhandle_t(xdrs, &reply->file) && xdr_view_vstat_v8_t(xdrs, &reply->vstat) &&
           xdr_view_dir_mod_v8_t(xdrs, &reply->dir_mod) && xdr_u_int(xdrs, &reply->cltxt_len) &&
           xdr_pname(xdrs, &reply->cltxt_pname);
}

bool_t xdr_view_symlink_v8_reply_t(xdr_stream* xdrs, view_symlink_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_fhandle_t(xdrs, &reply->file) && xdr_view_vstat_v8_t(xdrs, &reply->vstat) &&
           xdr_view_dir_mod_v8_t(xdrs, &reply->dir_mod);
}

// Has no state word and no special case for TBS_ST_EACCES, unlike xdr_view_getattr_reply_t: any
// nonzero status ends the reply after the header.
bool_t xdr_view_getattr_v8_reply_t(xdr_stream* xdrs, view_getattr_v8_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (!has_body(reply->hdr)) return 1;
    return xdr_view_vstat_v8_t(xdrs, &reply->vstat) && xdr_view_fhandle_t(xdrs, &reply->file) &&
           xdr_timeval(xdrs, &reply->lvut) && xdr_bool(xdrs, &reply->flag);
}

bool_t xdr_view_getprop_req_t(xdr_stream* xdrs, view_getprop_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_enum(xdrs, &req->prop);
}

// There is no has_body test, so the reply is 12 bytes with any status.
bool_t xdr_view_getprop_reply_t(xdr_stream* xdrs, view_getprop_reply_t* reply) {
    return xdr_view_hdr_reply_t(xdrs, &reply->hdr) && xdr_u_long(xdrs, &reply->value);
}

bool_t xdr_view_eacl_rolemap_req_t(xdr_stream* xdrs, view_eacl_rolemap_req_t* req) {
    return xdr_view_hdr_req_t(xdrs, &req->hdr) && xdr_tbs_uuid_t(xdrs, &req->vob_uuid) &&
           xdr_tbs_oid_t(xdrs, &req->oid) && xdr_time_t(xdrs, &req->time) && xdr_u_int(xdrs, &req->word);
}

bool_t xdr_view_eacl_rolemap_reply_t(xdr_stream* xdrs, view_eacl_rolemap_reply_t* reply) {
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    // Free mode reaches the fragment, and with it the decoded ACL, only when the record's status
    // is zero.
    if (!has_body(reply->hdr)) return 1;
    return xdr_tbs_sid_acl_fragment_t(xdrs, &reply->fragment) && xdr_time_t(xdrs, &reply->time) &&
           xdr_u_int(xdrs, &reply->word) && xdr_timeval(xdrs, &reply->tv) && xdr_tbs_uuid_t(xdrs, &reply->uuid);
}

// Carries no header, so it is an argument part and not a complete request.
bool_t xdr_view_dir_arg_t(xdr_stream* xdrs, view_dir_arg_t* arg) {
    return xdr_view_fhandle_t(xdrs, &arg->dir) && xdr_name(xdrs, &arg->name);
}

bool_t xdr_view_handle_t(xdr_stream* xdrs, view_handle_t* handle) { return xdr_tbs_uuid_t(xdrs, &handle->uuid); }
