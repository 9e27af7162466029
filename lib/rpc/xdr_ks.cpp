// XDR routines of the base-library and credential types.
#include "lib/rpc/xdr_ks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::xdr_decode_room;
using detail::xdr_padded;

namespace {

// Converts credentials, path names, scalars, socket addresses and cursor handles to and from their
// wire form, and releases what a decode allocated. The stream's op selects the direction, so the
// order of calls in a routine is also its wire layout. Structures that hold strings are generally
// zeroed before decoding, so that a free pass after a partial decode finds null pointers where
// nothing was read. Counts and lengths from the input are checked before they index an array or
// size an allocation. Cursors are the exception to plain conversion: only a handle travels, and it
// indexes a table shared under a mutex.
constexpr uint32_t kNameMax = 1023;     // user and group names of string credentials
constexpr uint32_t kHostNameMax = 255;  // domain and host of a caller description
constexpr uint32_t kCursorRoom = 4;     // first size of a cursor table

// Both ends are allowed: 0 and exactly CREDUTL_MAX_GROUPS pass, while a negative count fails.
bool in_group_range(int32_t n) { return n >= 0 && n <= CREDUTL_MAX_GROUPS; }

// Null texts travel as the empty string.
bool_t xdr_text_or_empty(xdr_stream* xdrs, char** text, uint32_t max) {
    if (xdrs->op == XDR_OP_ENCODE && *text == nullptr) {
        char empty[] = "";
        char* p = empty;
        return xdr_string(xdrs, &p, max);
    }
    return xdr_string(xdrs, text, max);
}

void pname_out_of_memory() { fputs("xdr_ks_canon_pname_t: out of memory\n", stderr); }

// Sends a path name: length (-1 for null), then its bytes with every "\"
// that starts a character sent as "/". The caller's text is not changed.
bool_t encode_pname(xdr_stream* xdrs, const char* path) {
    int32_t len = -1;
    if (path == nullptr) return xdr_long(xdrs, &len);
    size_t n = strlen(path);
    // The length travels as a signed unit in which -1 is taken for null, so a longer text has no
    // valid encoding.
    if (n > INT32_MAX) return 0;
    len = static_cast<int32_t>(n);
    if (!xdr_long(xdrs, &len)) return 0;
    if (len == 0) return 1;
    // Without a backslash byte there is nothing to translate, and the caller's bytes are sent
    // without a copy. The cast is only for the parameter type, as encoding reads the bytes.
    if (strchr(path, '\\') == nullptr) return xdr_opaque(xdrs, const_cast<char*>(path), len);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        pname_out_of_memory();
        return 0;
    }
    // The length unit is already on the stream. That is sound because the translation swaps one
    // byte for one byte: "a\b" becomes "a/b", still 3 bytes.
    memcpy(copy, path, n + 1);
    // Walk whole characters: the second byte of a double-byte character may
    // be a backslash and must stay as it is.
    for (char* p = copy; *p != '\0';) {
        int step = strutl_mblen(p, MB_CUR_MAX);
        // An invalid or empty result counts as one byte, so that the walk always moves forward.
        if (step <= 0) step = 1;
        if (step == 1 && *p == '\\') *p = '/';
        p += step;
        // A truncated last character can claim more bytes than are left. Stopping here keeps the
        // loop condition from reading behind the terminator, which sits at copy + n.
        if (p > copy + n) break;
    }
    bool_t ok = xdr_opaque(xdrs, copy, len);
    free(copy);
    return ok;
}

// The length unit of a path name; -1 stands for null. Fails on any other
// negative length, or on one the stream cannot hold.
bool_t decode_pname_length(xdr_stream* xdrs, int32_t* len) {
    if (!xdr_long(xdrs, len)) return 0;
    if (*len < -1) return 0;
    // The padding counts too: a name of 5 bytes needs 8 bytes of input. The check comes before the
    // callers allocate or copy anything.
    if (*len > 0 && !xdr_decode_room(xdrs, xdr_padded(static_cast<uint32_t>(*len)))) return 0;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identities and credentials.
// ---------------------------------------------------------------------------

bool_t xdr_credutl_sid_t(xdr_stream* xdrs, credutl_sid_t* sid) {
    int32_t len_unit;
    int32_t type_unit;
    switch (xdrs->op) {
    case XDR_OP_FREE: return 1;
    case XDR_OP_ENCODE: {
        // The length byte is sent sign-extended, so 200 would travel as -56 and is then refused by
        // the lower bound below. Zero stands for an empty SID and is sent alone, without a type
        // unit.
        len_unit = static_cast<int8_t>(sid->length);
        if (!xdr_int(xdrs, &len_unit)) return 0;
        if (len_unit == 0) return 1;
        type_unit = static_cast<int8_t>(sid->type);
        if (!xdr_int(xdrs, &type_unit)) return 0;
        // The length includes the length and type bytes themselves, hence the minimum of 2 and the
        // subtraction: a length of 10 means 8 data bytes.
        if (len_unit < 2 || len_unit > CREDUTL_SID_SIZE) return 0;
        return xdr_opaque(xdrs, sid->data, static_cast<uint32_t>(len_unit - 2));
    }
    case XDR_OP_DECODE: {
        memset(sid, 0, sizeof(*sid));
        if (!xdr_int(xdrs, &len_unit)) return 0;
        // Only the low 8 bits count, which undoes the sign extension of the sender.
        uint8_t len = static_cast<uint8_t>(len_unit);
        if (len == 0) return 1;
        if (!xdr_int(xdrs, &type_unit)) return 0;
        // This bound must precede the copy, since the length from the wire decides how many bytes
        // go into the fixed data array. A refused SID stays all zero.
        if (len < 2 || len > CREDUTL_SID_SIZE) return 0;
        sid->length = len;
        sid->type = static_cast<uint8_t>(type_unit);
        return xdr_opaque(xdrs, sid->data, len - 2u);
    }
    default: return 0;
    }
}

// Nothing here is allocated, so free mode has no work. The count goes through a local and is
// stored only once it is in range; only that many group SIDs follow it on the wire.
bool_t xdr_credutl_sid_credentials_t(xdr_stream* xdrs, credutl_sid_credentials_t* creds) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    if (xdrs->op == XDR_OP_DECODE) memset(creds, 0, sizeof(*creds));
    if (!xdr_credutl_sid_t(xdrs, &creds->user) || !xdr_credutl_sid_t(xdrs, &creds->group)) return 0;
    int32_t count = creds->ngroups;
    if (!xdr_int(xdrs, &count) || !in_group_range(count)) return 0;
    creds->ngroups = count;
    for (int32_t i = 0; i < count; ++i) {
        if (!xdr_credutl_sid_t(xdrs, &creds->groups[i])) return 0;
    }
    return 1;
}

bool_t xdr_credutl_credentials_t(xdr_stream* xdrs, credutl_credentials_t* creds) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    uint32_t uid = static_cast<uint32_t>(creds->uid);
    uint32_t gid = static_cast<uint32_t>(creds->gid);
    int32_t count = creds->ngroups;
    if (!xdr_u_long(xdrs, &uid) || !xdr_u_long(xdrs, &gid) || !xdr_int(xdrs, &count)) return 0;
    if (!in_group_range(count)) return 0;
    creds->uid = static_cast<credutl_uid_t>(uid);
    creds->gid = static_cast<credutl_gid_t>(gid);
    creds->ngroups = count;
    // Every slot of the array travels whatever the count is, so the record has a fixed size. With
    // a count of 3 the unused slots are sent as well, and a decode overwrites them all.
    for (credutl_gid_t& g : creds->groups) {
        uint32_t v = static_cast<uint32_t>(g);
        if (!xdr_u_long(xdrs, &v)) return 0;
        g = static_cast<credutl_gid_t>(v);
    }
    return 1;
}

bool_t xdr_credutl_string_credentials_t(xdr_stream* xdrs, credutl_string_credentials_t* creds) {
    switch (xdrs->op) {
    case XDR_OP_FREE: {
        // The free calls pass no limit because xdr_string refuses a text above its maximum even in
        // free mode, which would leave that text allocated.
        xdr_string(xdrs, &creds->user, XDR_NO_LIMIT);
        xdr_string(xdrs, &creds->group, XDR_NO_LIMIT);
        // A count out of range frees no groups, since walking it would leave the array.
        int32_t n = in_group_range(creds->ngroups) ? creds->ngroups : 0;
        for (int32_t i = 0; i < n; ++i) xdr_string(xdrs, &creds->groups[i], XDR_NO_LIMIT);
        return 1;
    }
    case XDR_OP_ENCODE:
        if (!in_group_range(creds->ngroups)) return 0;
        break;
    // Old pointers are dropped here without being freed, so the caller must not pass a structure
    // that still owns strings. Null pointers make xdr_string allocate, and the zero count keeps an
    // early failure releasable.
    case XDR_OP_DECODE: memset(creds, 0, sizeof(*creds)); break;
    default: return 0;
    }
    if (!xdr_text_or_empty(xdrs, &creds->user, kNameMax) || !xdr_text_or_empty(xdrs, &creds->group, kNameMax)) return 0;
    int32_t count = creds->ngroups;
    // A bad count is never stored: the free pass walks the stored one.
    if (!xdr_int(xdrs, &count) || !in_group_range(count)) return 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!xdr_text_or_empty(xdrs, &creds->groups[i], XDR_NO_LIMIT)) {
            // If group 2 fails, the stored count becomes 2, and a later free pass releases groups
            // 0 and 1.
            if (xdrs->op == XDR_OP_DECODE) creds->ngroups = i;
            return 0;
        }
    }
    creds->ngroups = count;
    return 1;
}

// The name is the only allocated part, so free mode ends with it. The id travels as an unsigned
// unit and keeps its bits: -1 is sent as 0xFFFFFFFF and comes back as -1.
bool_t xdr_credutl_user_sid_t(xdr_stream* xdrs, credutl_user_sid_t* user) {
    if (xdrs->op == XDR_OP_FREE) return xdr_string(xdrs, &user->name, XDR_NO_LIMIT);
    if (xdrs->op == XDR_OP_DECODE) memset(user, 0, sizeof(*user));
    if (!xdr_text_or_empty(xdrs, &user->name, XDR_NO_LIMIT)) return 0;
    uint32_t id = static_cast<uint32_t>(user->id);
    if (!xdr_u_long(xdrs, &id)) return 0;
    user->id = static_cast<int32_t>(id);
    return xdr_credutl_sid_t(xdrs, &user->sid);
}

bool_t xdr_credutl_group_sid_t(xdr_stream* xdrs, credutl_group_sid_t* group) {
    return xdr_credutl_user_sid_t(xdrs, group);
}

bool_t xdr_credutl_passwd_sid_t(xdr_stream* xdrs, credutl_passwd_sid_t* pw) {
    if (xdrs->op == XDR_OP_FREE) {
        // The results are ignored so that one failure does not keep the other parts from being
        // released.
        xdr_credutl_user_sid_t(xdrs, &pw->user);
        xdr_credutl_group_sid_t(xdrs, &pw->group);
        xdr_string(xdrs, &pw->gecos, XDR_NO_LIMIT);
        xdr_string(xdrs, &pw->home, XDR_NO_LIMIT);
        return 1;
    }
    if (xdrs->op == XDR_OP_DECODE) memset(pw, 0, sizeof(*pw));
    // The chain fixes the wire order and stops at the first failure. Parts not reached are still
    // zero from the memset, so the free branch can run over them.
    return xdr_credutl_user_sid_t(xdrs, &pw->user) && xdr_credutl_group_sid_t(xdrs, &pw->group) &&
           xdr_text_or_empty(xdrs, &pw->gecos, XDR_NO_LIMIT) && xdr_text_or_empty(xdrs, &pw->home, XDR_NO_LIMIT);
}

bool_t xdr_credutl_auth_torvane_t(xdr_stream* xdrs, credutl_auth_torvane_t* auth) {
    int32_t kind = static_cast<int32_t>(auth->kind);
    if (!xdr_enum(xdrs, &kind)) return 0;
    // An unknown kind is refused before it is stored, because the kind decides whether credentials
    // follow, in free mode too.
    if (kind != CREDUTL_AUTH_TORVANE_NAMES && kind != CREDUTL_AUTH_TORVANE_CREDS) return 0;
    auth->kind = static_cast<uint32_t>(kind);
    // Free mode must skip these texts: they are arrays inside the structure, and xdr_string would
    // pass their addresses to free.
    if (xdrs->op != XDR_OP_FREE) {
        // strnlen returns the full size when there is no terminator; encoding such an array as a
        // string would read beyond its end.
        if (xdrs->op == XDR_OP_ENCODE && (strnlen(auth->domain, sizeof(auth->domain)) == sizeof(auth->domain) ||
                                          strnlen(auth->host, sizeof(auth->host)) == sizeof(auth->host)))
            return 0;  // unterminated arrays
        // xdr_string wants the address of a pointer. As these are not null, a decode fills the
        // arrays in place and allocates nothing.
        char* domain = auth->domain;
        char* host = auth->host;
        // At most 255 bytes and the terminator: the arrays' own size.
        if (!xdr_string(xdrs, &domain, kHostNameMax) || !xdr_string(xdrs, &host, kHostNameMax)) return 0;
    }
    if (kind == CREDUTL_AUTH_TORVANE_NAMES) return 1;
    return xdr_credutl_string_credentials_t(xdrs, &auth->credentials);
}

bool_t xdr_credutl_client_t(xdr_stream* xdrs, credutl_client_t* client) {
    int32_t family = static_cast<int32_t>(client->auth_family);
    if (!xdr_enum(xdrs, &family) || family != CREDUTL_AUTH_FAMILY_TORVANE) return 0;
    client->auth_family = static_cast<uint32_t>(family);
    auto* auth = static_cast<credutl_auth_torvane_t*>(client->auth_data);
    switch (xdrs->op) {
    // The family unit has already been sent when a missing auth_data makes the encode fail.
    case XDR_OP_ENCODE: return auth != nullptr && xdr_credutl_auth_torvane_t(xdrs, auth);
    case XDR_OP_DECODE:
        if (auth == nullptr) {
            auth = static_cast<credutl_auth_torvane_t*>(calloc(1, sizeof(*auth)));
            if (auth == nullptr) return 0;
            // The block is attached before its body is decoded, so a failure below leaves it
            // reachable for a free pass.
            client->auth_data = auth;
        }
        return xdr_credutl_auth_torvane_t(xdrs, auth);
    case XDR_OP_FREE:
        if (auth != nullptr) {
            // The block is freed whatever this call returns, for instance when a decode stopped
            // before a valid kind was stored.
            xdr_credutl_auth_torvane_t(xdrs, auth);
            free(auth);
            client->auth_data = nullptr;
        }
        return 1;
    default: return 0;
    }
}

bool_t xdr_credutl_auth_torvane_p_t(xdr_stream* xdrs, credutl_auth_torvane_t** authp) {
    // Free mode is settled before the presence flag, which exists only on the wire.
    if (xdrs->op == XDR_OP_FREE) {
        if (*authp == nullptr) return 1;
        xdr_credutl_auth_torvane_t(xdrs, *authp);
        free(*authp);
        *authp = nullptr;
        return 1;
    }
    bool_t present = *authp != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    if (xdrs->op == XDR_OP_DECODE) {
        if (!present) {
            *authp = nullptr;
            return 1;
        }
        // An object supplied by the caller is decoded into as it is; otherwise a zeroed one is
        // stored in *authp before its body is read.
        if (*authp == nullptr) {
            *authp = static_cast<credutl_auth_torvane_t*>(calloc(1, sizeof(credutl_auth_torvane_t)));
            if (*authp == nullptr) return 0;
        }
    } else if (!present) {
        return 1;
    }
    return xdr_credutl_auth_torvane_t(xdrs, *authp);
}

bool_t xdr_credutl_uid_t(xdr_stream* xdrs, credutl_uid_t* uid) {
    // The cast requires the id type to be exactly 32 bits wide, as a decode writes a whole
    // uint32_t through it.
    return xdr_u_long(xdrs, reinterpret_cast<uint32_t*>(uid));
}

bool_t xdr_credutl_gid_t(xdr_stream* xdrs, credutl_gid_t* gid) {
    return xdr_u_long(xdrs, reinterpret_cast<uint32_t*>(gid));
}

// ---------------------------------------------------------------------------
// Canonical path names.
// ---------------------------------------------------------------------------

bool_t xdr_ks_canon_pname_p_t(xdr_stream* xdrs, char** pathp) {
    switch (xdrs->op) {
    case XDR_OP_ENCODE: return encode_pname(xdrs, *pathp);
    case XDR_OP_FREE:
        free(*pathp);
        *pathp = nullptr;
        return 1;
    case XDR_OP_DECODE: {
        int32_t len;
        if (!decode_pname_length(xdrs, &len)) return 0;
        // A length of -1 gives a null path, while 0 gives an allocated empty string, so the two
        // stay distinct.
        if (len == -1) {
            *pathp = nullptr;
            return 1;
        }
        // A buffer already present must hold len + 1 bytes. A new one stays in *pathp even if
        // reading the text fails, and the caller releases it in free mode.
        if (*pathp == nullptr) {
            *pathp = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
            if (*pathp == nullptr) {
                pname_out_of_memory();
                return 0;
            }
        }
        (*pathp)[len] = '\0';
        return xdr_opaque(xdrs, *pathp, static_cast<uint32_t>(len));
    }
    default: return 0;
    }
}

bool_t xdr_ks_canon_pname_c_p_t(xdr_stream* xdrs, const char** pathp) {
    return xdr_ks_canon_pname_p_t(xdrs, const_cast<char**>(pathp));
}

// The path lives in a buffer of the caller's, so free mode releases nothing. A decode checks the
// size before it writes: a name of 7 bytes needs a size of at least 8. Encoding a null path sends
// -1, which the decode here refuses but xdr_ks_canon_pname_p_t accepts.
bool_t xdr_ks_canon_pname_t(xdr_stream* xdrs, char* path, uint32_t size) {
    switch (xdrs->op) {
    case XDR_OP_ENCODE: return encode_pname(xdrs, path);
    case XDR_OP_FREE: return 1;
    case XDR_OP_DECODE: {
        int32_t len;
        if (!decode_pname_length(xdrs, &len)) return 0;
        // The buffer cannot say "no name", and the name and its terminator
        // must fit the size the caller gave.
        if (len < 0 || path == nullptr || static_cast<uint64_t>(len) + 1 > size) return 0;
        if (!xdr_opaque(xdrs, path, static_cast<uint32_t>(len))) return 0;
        path[len] = '\0';
        return 1;
    }
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Scalars and aliases.
// ---------------------------------------------------------------------------

bool_t xdr_ks_off32_t(xdr_stream* xdrs, int32_t* value) { return xdr_int(xdrs, value); }
bool_t xdr_ks_boolean_t(xdr_stream* xdrs, int32_t* value) { return xdr_int(xdrs, value); }
bool_t xdr_ks_uint32_t(xdr_stream* xdrs, uint32_t* value) { return xdr_u_long(xdrs, value); }
bool_t xdr_ks_byte_t(xdr_stream* xdrs, unsigned char* value) { return xdr_u_char(xdrs, value); }

bool_t xdr_ks_char_t(xdr_stream* xdrs, char* value) {
    // Going through signed char gives the same unit whether plain char is signed or not: the byte
    // 0xE9 travels as -23. Decoding keeps the low 8 bits, which restores 0xE9.
    int32_t unit = static_cast<signed char>(*value);
    if (!xdr_int(xdrs, &unit)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *value = static_cast<char>(unit & 0xff);
    return 1;
}

bool_t xdr_ks_int64_t(xdr_stream* xdrs, int64_t* value) {
    uint64_t bits = static_cast<uint64_t>(*value);
    // The high half goes first: -2 is sent as -1 and then 0xFFFFFFFE. The low half is unsigned so
    // that joining the halves cannot spread its top bit over the high one.
    int32_t high = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
    uint32_t low = static_cast<uint32_t>(bits);
    if (!xdr_int(xdrs, &high) || !xdr_u_int(xdrs, &low)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *value = static_cast<int64_t>((uint64_t{static_cast<uint32_t>(high)} << 32) | low);
    return 1;
}

bool_t xdr_ks_off64_t(xdr_stream* xdrs, int64_t* value) { return xdr_ks_int64_t(xdrs, value); }

bool_t xdr_ks_uint64_t(xdr_stream* xdrs, uint64_t* value) {
    uint32_t high = static_cast<uint32_t>(*value >> 32);
    uint32_t low = static_cast<uint32_t>(*value);
    if (!xdr_u_int(xdrs, &high) || !xdr_u_int(xdrs, &low)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *value = (uint64_t{high} << 32) | low;
    return 1;
}

bool_t xdr_stg_area_rpc_ptr_t(xdr_stream* xdrs, stg_area_t* area) {
    // An area pointer means nothing to the other side, so encoding sends 0 instead, and decoding
    // discards whatever unit arrives and stores STG_AREA_NULL.
    uint32_t unit = 0;
    if (!xdr_u_long(xdrs, &unit)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *area = STG_AREA_NULL;
    return 1;
}

bool_t xdr_string_pointer(xdr_stream* xdrs, char** strp, uint32_t max) {
    // Free mode needs no presence flag and no limit; a text above max would otherwise be refused
    // and stay allocated.
    if (xdrs->op == XDR_OP_FREE) return xdr_string(xdrs, strp, XDR_NO_LIMIT);
    // The flag keeps null apart from the empty string, which xdr_text_or_empty does not.
    bool_t present = *strp != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    if (!present) {
        if (xdrs->op == XDR_OP_DECODE) *strp = nullptr;
        return 1;
    }
    return xdr_string(xdrs, strp, max);
}

bool_t xdr_strutl_flag_item_t(xdr_stream* xdrs, strutl_flag_item_t* item) {
    char* name = const_cast<char*>(item->name);
    bool_t ok = xdr_string(xdrs, &name, XDR_NO_LIMIT);
    // The pointer is written back before the result is tested, so that memory from a failed decode
    // stays reachable, and the null set by free mode arrives in the item.
    item->name = name;
    if (!ok) return 0;
    return xdr_u_long(xdrs, &item->flag);
}

// ---------------------------------------------------------------------------
// Socket addresses.
// ---------------------------------------------------------------------------

bool_t xdr_sockaddr_in(xdr_stream* xdrs, struct sockaddr_in* sin) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    // The stream applies its own byte order, so address and port are handed over as host numbers.
    // They are read before the memset below clears the structure.
    uint32_t addr = ntohl(sin->sin_addr.s_addr);
    uint16_t port = ntohs(sin->sin_port);
    if (xdrs->op == XDR_OP_DECODE) {
        memset(sin, 0, sizeof(*sin));
        // The family is not part of this layout, so a decode sets it itself.
        sin->sin_family = AF_INET;
    }
    if (!xdr_u_long(xdrs, &addr) || !xdr_u_short(xdrs, &port)) return 0;
    if (xdrs->op == XDR_OP_DECODE) {
        sin->sin_addr.s_addr = htonl(addr);
        sin->sin_port = htons(port);
    }
    return 1;
}

bool_t xdr_sockaddr_in6(xdr_stream* xdrs, struct sockaddr_in6* sin6) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    uint16_t port = ntohs(sin6->sin6_port);
    if (xdrs->op == XDR_OP_DECODE) {
        memset(sin6, 0, sizeof(*sin6));
        sin6->sin6_family = AF_INET6;
    }
    // Each address byte takes a 4-byte unit of its own, so the 16 bytes fill 64 on the wire,
    // followed by the port. They are already in network order and need no swap. Flow information
    // and scope are not sent and decode as 0.
    if (!xdr_vector(xdrs, sin6->sin6_addr.s6_addr, sizeof(sin6->sin6_addr.s6_addr), 1, xdr_proc<xdr_u_char>) ||
        !xdr_u_short(xdrs, &port))
        return 0;
    if (xdrs->op == XDR_OP_DECODE) sin6->sin6_port = htons(port);
    return 1;
}

bool_t xdr_ks_sockaddr_storage_t(xdr_stream* xdrs, ks_sockaddr_storage_t* addr) {
    // The system's family number is translated before it is sent, because AF_INET6 has different
    // values on different platforms. On decode the routine chosen below sets the native family.
    int32_t family = xdrs->op == XDR_OP_ENCODE ? sysutl_sa_family_to_ks_addrfamily(addr->ks_ss_s.sa_family) : 0;
    if (!xdr_enum(xdrs, &family)) return 0;
    if (xdrs->op == XDR_OP_FREE) return 1;
    switch (family) {
    case KS_ADDRFAMILY_INET: return xdr_sockaddr_in(xdrs, &addr->ks_ss_sin);
    case KS_ADDRFAMILY_INET6: return xdr_sockaddr_in6(xdrs, &addr->ks_ss_sin6);
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Cursor handles.
// ---------------------------------------------------------------------------

namespace {

// Room of a table that has count slots in use: it starts at 4 and doubles
// whenever a new slot is needed, one slot at a time.
uint32_t cursor_room(uint32_t count) { return count <= kCursorRoom ? kCursorRoom : std::bit_ceil(count); }

// The handle of a new cursor: the lowest free slot from 1 on, or a new slot
// at the end. 0 when the table cannot grow.
uint32_t cursor_slot(void*** table, uint32_t* count) {
    // The caller must hold the table's mutex until it has filled the slot, since a null entry is
    // what marks a slot as free.
    if (*table == nullptr) {
        *table = static_cast<void**>(stg_malloc(kCursorRoom * sizeof(void*)));
        if (*table == nullptr) return 0;
        memset(*table, 0, kCursorRoom * sizeof(void*));
        *count = 1;  // slot 0 is never handed out
    }
    for (uint32_t i = 1; i < *count; ++i) {
        if ((*table)[i] == nullptr) return i;
    }
    if (*count == UINT32_MAX) return 0;
    // The room is not stored but derived from the count, which works only for tables grown here. A
    // count of 4 means room 4 and a full table, so it grows to 8; a count of 5 gives room 8, with
    // slots to spare.
    uint32_t room = cursor_room(*count);
    if (*count == room) {
        uint32_t grown = room > UINT32_MAX / 2 ? UINT32_MAX : room * 2;
        auto* bigger = static_cast<void**>(stg_malloc(size_t{grown} * sizeof(void*)));
        if (bigger == nullptr) return 0;
        // Entries keep their index, so handles already given out stay valid. The old table is
        // released only after the copy, and a failed allocation above leaves it untouched.
        memcpy(bigger, *table, size_t{*count} * sizeof(void*));
        memset(bigger + *count, 0, size_t{grown - *count} * sizeof(void*));
        stg_free(*table);
        *table = bigger;
    }
    // The old count is the new handle: with 4 slots in use this returns 4 and the count becomes 5.
    return (*count)++;
}

}  // namespace

bool_t xdr_ks_generic_cursor_t(xdr_stream* xdrs, void** cursor, uint32_t* handle, void*** table, uint32_t* count,
                               tvthread_mutex_t* mutex) {
    switch (xdrs->op) {
    case XDR_OP_FREE: return 1;
    case XDR_OP_ENCODE: {
        bool ok = true;
        tvthread_mutex_lock(mutex);
        // A nonzero handle names an existing slot, which takes the cursor's current value. A null
        // cursor thereby empties the slot for reuse, and 0 is sent to say that it is closed.
        if (*handle != 0) {
            if (*table == nullptr || *handle >= *count) {
                ok = false;
            } else {
                (*table)[*handle] = *cursor;
                if (*cursor == nullptr) *handle = 0;
            }
        } else if (*cursor != nullptr) {
            uint32_t slot = cursor_slot(table, count);
            if (slot == 0) {
                ok = false;
            } else {
                (*table)[slot] = *cursor;
                *handle = slot;
            }
        }
        // The lock covers only the table, so a slow stream does not hold up other users of it.
        tvthread_mutex_unlock(mutex);
        if (!ok) {
            *handle = 0;
            return 0;
        }
        // The handle is copied because the caller's variable is reset before sending, so the next
        // encode with it does not reuse this slot.
        uint32_t sent = *handle;
        *handle = 0;
        return xdr_u_long(xdrs, &sent);
    }
    case XDR_OP_DECODE: {
        uint32_t h;
        if (!xdr_u_long(xdrs, &h)) return 0;
        if (h == 0) {
            *cursor = nullptr;
            *handle = 0;
            return 1;
        }
        void* found = nullptr;
        tvthread_mutex_lock(mutex);
        // The bound is tested under the lock because another thread may replace the table while
        // growing it. An unknown handle and an emptied slot both leave found null and fail.
        if (*table != nullptr && h < *count) found = (*table)[h];
        tvthread_mutex_unlock(mutex);
        if (found == nullptr) return 0;
        *cursor = found;
        *handle = h;
        return 1;
    }
    default: return 0;
    }
}

// The destination must have room for the text and its terminator, and the two must not overlap.
char* xdr_ks_strcpy(char* dst, const char* src) { return strcpy(dst, src); }

}  // namespace ks_rpc
