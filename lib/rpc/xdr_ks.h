// XDR routines of the base-library and credential types: identities and
// credential sets, canonical path names, 64-bit offsets, socket addresses,
// memory-area handles, scalar aliases and cursor handles.
//
// Every routine is an XDR procedure usable in the three directions: 1 on
// success, 0 on failure. Decoders check every count and length against the
// record they fill and fail on anything out of range; nothing is clamped.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/rpc/xdr.h"

namespace ks_rpc {

// ---- Identities and credentials ----

// Length unit (0 = no identifier: nothing follows), kind unit, then
// length - 2 opaque data bytes. Decode zero-fills the record; a length of 1
// or above 34 fails.
bool_t xdr_credutl_sid_t(xdr_stream* xdrs, credutl_sid_t* sid);
// User, primary group, count (0..32), then count identifiers.
bool_t xdr_credutl_sid_credentials_t(xdr_stream* xdrs, credutl_sid_credentials_t* creds);
// User id, group id, count, then always 32 group ids (35 units). Decode
// fails on a count outside 0..32.
bool_t xdr_credutl_credentials_t(xdr_stream* xdrs, credutl_credentials_t* creds);
// User and group names (at most 1023 bytes each; null sent empty), count
// (0..32), count names. Free mode frees the names.
bool_t xdr_credutl_string_credentials_t(xdr_stream* xdrs, credutl_string_credentials_t* creds);
// Name (null sent empty), id, identifier. Free mode frees the name.
bool_t xdr_credutl_user_sid_t(xdr_stream* xdrs, credutl_user_sid_t* user);
bool_t xdr_credutl_group_sid_t(xdr_stream* xdrs, credutl_group_sid_t* group);
// Account, primary group, gecos and home (null sent empty).
bool_t xdr_credutl_passwd_sid_t(xdr_stream* xdrs, credutl_passwd_sid_t* pw);
// Kind (0 or 1), domain and host (at most 255 bytes each, into the record's
// arrays), then the string credentials when kind is 1.
bool_t xdr_credutl_auth_torvane_t(xdr_stream* xdrs, credutl_auth_torvane_t* auth);
// Family (must be 1), then the caller description behind auth_data; decode
// allocates it zero-filled, free mode frees it and clears the pointer.
bool_t xdr_credutl_client_t(xdr_stream* xdrs, credutl_client_t* client);
// Optional caller description: presence flag, then the record (decode
// allocates when *authp is null; free mode frees it and sets null).
bool_t xdr_credutl_auth_torvane_p_t(xdr_stream* xdrs, credutl_auth_torvane_t** authp);
bool_t xdr_credutl_uid_t(xdr_stream* xdrs, credutl_uid_t* uid);
bool_t xdr_credutl_gid_t(xdr_stream* xdrs, credutl_gid_t* gid);

// ---- Canonical path names ----
// Length (-1 for a null pointer), then the bytes without terminator. Encode
// sends every "\" that starts a character as "/"; the caller's text is not
// changed. Decode keeps the bytes as they came ("/" is also the separator
// here). A negative length other than -1 fails.

// Decode allocates when *pathp is null (and -1 gives null); a non-null
// *pathp must have room for the name and its terminator. Free mode frees
// *pathp and sets it to null.
bool_t xdr_ks_canon_pname_p_t(xdr_stream* xdrs, char** pathp);
bool_t xdr_ks_canon_pname_c_p_t(xdr_stream* xdrs, const char** pathp);
// Into the caller's buffer of size bytes: decode fails when the name and its
// terminator do not fit, and on a null name (-1). Free mode does nothing.
bool_t xdr_ks_canon_pname_t(xdr_stream* xdrs, char* path, uint32_t size);

// ---- Scalars and aliases ----

bool_t xdr_ks_off32_t(xdr_stream* xdrs, int32_t* value);
bool_t xdr_ks_boolean_t(xdr_stream* xdrs, int32_t* value);
bool_t xdr_ks_uint32_t(xdr_stream* xdrs, uint32_t* value);
bool_t xdr_ks_byte_t(xdr_stream* xdrs, unsigned char* value);
// The 8-bit value as one unit; decode keeps the low 8 bits.
bool_t xdr_ks_char_t(xdr_stream* xdrs, char* value);
// High 32 bits, then low 32 bits.
bool_t xdr_ks_int64_t(xdr_stream* xdrs, int64_t* value);
bool_t xdr_ks_off64_t(xdr_stream* xdrs, int64_t* value);
bool_t xdr_ks_uint64_t(xdr_stream* xdrs, uint64_t* value);
// An area handle never crosses: encode sends 0, decode yields STG_AREA_NULL.
bool_t xdr_stg_area_rpc_ptr_t(xdr_stream* xdrs, stg_area_t* area);
// Presence flag, then the string (at most max bytes); absent decodes to null.
bool_t xdr_string_pointer(xdr_stream* xdrs, char** strp, uint32_t max);
// Name (decode allocates; free mode frees), flag.
bool_t xdr_strutl_flag_item_t(xdr_stream* xdrs, strutl_flag_item_t* item);

// ---- Socket addresses ----

// IPv4 address (host order), port. Decode zero-fills and sets AF_INET.
bool_t xdr_sockaddr_in(xdr_stream* xdrs, struct sockaddr_in* sin);
// 16 address bytes as 16 units, port. Decode zero-fills and sets AF_INET6;
// flow information and scope are not carried.
bool_t xdr_sockaddr_in6(xdr_stream* xdrs, struct sockaddr_in6* sin6);
// Family as the library's number (1 IPv4, 2 IPv6), then that form; any other
// family fails.
bool_t xdr_ks_sockaddr_storage_t(xdr_stream* xdrs, ks_sockaddr_storage_t* addr);

// ---- Cursor handles ----

// A cursor pointer crosses as a small handle into the caller's table: *table
// a stg_malloc array of pointers (made on first use with room for 4; slot 0
// is never handed out), *count the slots used so far, mutex guarding both.
// Encode: a handle not 0 has its slot overwritten by the cursor (a null
// cursor frees the slot); else a non-null cursor takes the lowest free slot
// or a new one. The handle is sent and *handle reset to 0. Decode: 0 gives a
// null cursor; a handle at or past the count, or naming an empty slot, fails.
bool_t xdr_ks_generic_cursor_t(xdr_stream* xdrs, void** cursor, uint32_t* handle, void*** table, uint32_t* count,
                               tvthread_mutex_t* mutex);

// Copies the zero-terminated src to dst and returns dst.
char* xdr_ks_strcpy(char* dst, const char* src);

}  // namespace ks_rpc
