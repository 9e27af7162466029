// XDR of the repository types. Each routine takes the stream and the value,
// encodes, decodes or frees as the stream says, and returns 1 for success and
// 0 as soon as a primitive fails (buffer exhausted, text or array over its
// limit, allocation failure, value out of range). Routines of values held in
// place do nothing in free mode; those with pointers free what decoding made.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/rpc/xdr.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_rolemap.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// ---- Types in use by the agent ----

// Four units: time_low; time_hi_and_version in the high and time_mid in the
// low half; bytes 8-11; bytes 12-15 (the lower-numbered byte most significant).
bool_t xdr_tbs_uuid_t(xdr_stream* xdrs, tbs_uuid_t* uuid);
bool_t xdr_tbs_oid_t(xdr_stream* xdrs, tbs_oid_t* oid);
// type, mode, nlink, spare, usid, gsid, the size as its low u_int then its high
// int, ino, then xtime, atime, mtime, ctime.
bool_t xdr_tbs_fstat_db_t(xdr_stream* xdrs, tbs_fstat_db_t* fs);
// One int: encoding fails outside the signed 32-bit range; decoding
// sign-extends.
bool_t orvel_xdr_int64(xdr_stream* xdrs, int64_t* value);
bool_t xdr_time_t(xdr_stream* xdrs, time_t* value);
bool_t xdr_xid_t(xdr_stream* xdrs, xid_t* xid);
// A string of at most 1023 bytes into the 1024-byte array.
bool_t xdr_tbs_pname_t(xdr_stream* xdrs, char* pname);

// ---- Further routines of the library ----

bool_t xdr_pid_t(xdr_stream* xdrs, pid_t* pid);
bool_t xdr_tbs_status_t(xdr_stream* xdrs, tbs_status_t* status);
bool_t xdr_tbs_boolean_t(xdr_stream* xdrs, tbs_boolean_t* value);
bool_t xdr_server_exit_reply(xdr_stream* xdrs, int32_t* value);
// The address as a host-order u_long, so that its bytes travel in network order.
bool_t xdr_in_addr(xdr_stream* xdrs, struct in_addr* addr);
bool_t xdr_tbs_dbid_t(xdr_stream* xdrs, tbs_dbid_t* dbid);
bool_t xdr_tbs_ftype_t(xdr_stream* xdrs, tbs_ftype_t* type);
bool_t xdr_tbs_fmode_t(xdr_stream* xdrs, tbs_fmode_t* mode);
bool_t xdr_tbs_notify_delivery_mask_t(xdr_stream* xdrs, tbs_notify_delivery_mask_t* mask);
// One u_int: encoding fails above 32 bits.
bool_t xdr_size_t(xdr_stream* xdrs, size_t* size);
bool_t xdr_tbs_byte_t(xdr_stream* xdrs, tbs_byte_t* value);
bool_t xdr_tbs_text_mode_t(xdr_stream* xdrs, tbs_text_mode_t* mode);
bool_t xdr_vob_mtype_t(xdr_stream* xdrs, vob_mtype_t* mtype);
// Nothing on the wire.
bool_t xdr_server_exit_req(xdr_stream* xdrs, void* unused);
// Strings into arrays held in place: at most 63 and 255 bytes.
bool_t xdr_tbs_hostname_t(xdr_stream* xdrs, char* name);
bool_t xdr_tbs_name_t(xdr_stream* xdrs, char* name);
// A string into the caller's array of size bytes: at most size - 1 bytes (the
// size travels as the XDR procedure's third argument).
bool_t xdr_tbs_string_t(xdr_stream* xdrs, char* str, uint32_t size);
// A string of any length behind a pointer (allocated when decoding a null
// pointer, freed in free mode).
bool_t xdr_tbs_string_p_t(xdr_stream* xdrs, char** str);
// The seventeen words in order: eleven u_long, then atime, mtime, ctime.
bool_t xdr_tbs_fstat_t(xdr_stream* xdrs, tbs_fstat_t* fs);

// An entry of the repository server's directory lists.
struct tbs_dirent_t {
    uint32_t ino;
    uint32_t cookie;
    char* name;
};

// ino, cookie, then the name (at most 255 bytes) behind its pointer, allocated
// when decoding a null pointer; the name is not touched in free mode.
bool_t xdr_tbs_dirent_t(xdr_stream* xdrs, tbs_dirent_t* entry);
// u_int count (decoding fails above max), then per entry ino, cookie and the
// name as a u_long offset from base. Every name lies within the base_size bytes
// at base: encoding fails for a name outside them, decoding for an offset past
// them or a name not terminated inside them. Decoding a null *entries
// allocates the array zero-filled (else *entries holds room for max entries);
// free mode frees it and sets *entries to null.
bool_t xdr_tbs_dirent_array(xdr_stream* xdrs, tbs_dirent_t** entries, uint32_t* count, uint32_t max, char* base,
                            uint32_t base_size);

// ---- Access-control types (records in lib/tbs/tbs_acl.h) ----
// Texts are nullable strings with a signed length (-1 for none); decoded
// texts and arrays are on the library's heap (stg), freed in free mode.
// Counted arrays are decoded as their elements arrive, so a count a peer
// announces is never allocated before its entries are there.

bool_t xdr_tbs_acl_id_kind_t(xdr_stream* xdrs, tbs_acl_id_kind_t* kind);
bool_t xdr_tbs_acl_permission_set_t(xdr_stream* xdrs, tbs_acl_permission_set_t* perms);
// Kind; the domain only for Domain and the name only for Role (else null
// goes out); the SID.
bool_t xdr_tbs_sid_acl_id_t(xdr_stream* xdrs, tbs_sid_acl_id_t* id);
bool_t xdr_tbs_acl_cooked_ent_t(xdr_stream* xdrs, tbs_acl_cooked_ent_t* entry);
// u_int count, then the entries.
bool_t xdr_tbs_acl_cooked_info_t(xdr_stream* xdrs, tbs_acl_cooked_info_t* info);
// Present flag (a SID ACL with a SID list), then the SID list; decoding
// makes the ACL (absent: null), free mode frees it (tbs_sid_acl_free).
bool_t xdr_tbs_sid_acl_h_t(xdr_stream* xdrs, tbs_sid_acl_h_t* acl);
// As xdr_tbs_sid_acl_h_t in fragments of at most 50 entries: count, total,
// the entries from the cursor. Encoding advances the cursor, back to 0 at the
// total; decoding appends to the entries already received and fails on a
// fragment over 50 entries or going past its total.
bool_t xdr_tbs_sid_acl_fragment_t(xdr_stream* xdrs, tbs_sid_acl_fragment_t* fragment);
constexpr uint32_t TBS_SID_ACL_FRAGMENT_MAX = 50;

// Wire records of the repository-server side.
bool_t xdr_tbs_acl_id_t(xdr_stream* xdrs, tbs_acl_id_t* id);
bool_t xdr_tbs_acl_ent_t(xdr_stream* xdrs, tbs_acl_ent_t* entry);
// Kind, domain, name and SID, whatever the kind.
bool_t xdr_tbs_sid_acl_id_plain_t(xdr_stream* xdrs, tbs_sid_acl_id_t* id);
// Count, the name list (at most count entries), then 0: the SID list never
// travels (a 1 there is followed by one unit that is dropped).
bool_t xdr_tbs_acl_t(xdr_stream* xdrs, tbs_acl_t* acl);
// Optional ACL record; decoding makes the ACL with tbs_acl_copy (entries
// validated and merged); free mode frees it with tbs_acl_free.
bool_t xdr_tbs_acl_h_t(xdr_stream* xdrs, tbs_acl_h_t* acl);
bool_t xdr_tbs_rolemap_acl_role_binding_t(xdr_stream* xdrs, tbs_rolemap_acl_role_binding_t* binding);
bool_t xdr_tbs_rolemap_acl_t(xdr_stream* xdrs, tbs_rolemap_acl_t* map);
// Optional role map; decoding makes it with tbs_rolemap_acl_copy (a circular
// binding fails the decode); free mode frees it with tbs_rolemap_acl_free.
bool_t xdr_tbs_rolemap_acl_p_t(xdr_stream* xdrs, tbs_rolemap_acl_t** map);
bool_t xdr_tbs_acl_generic_map_t(xdr_stream* xdrs, tbs_acl_generic_map_t* map);
bool_t xdr_tbs_acl_generic_child_t(xdr_stream* xdrs, tbs_acl_generic_child_t* child);
bool_t xdr_tbs_acl_generic_child_map_t(xdr_stream* xdrs, tbs_acl_generic_child_map_t* map);
