// XDR of the repository types.
#include "lib/tbs/tbs_xdr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/xdr_ks.h"
#include "lib/tbs/tbs_xdr_inline.h"

namespace {

using tbs_xdr_inline::get32;
using tbs_xdr_inline::put32;

// A string held in place in an array of size bytes: its length (at most
// size - 1), the bytes and padding. Free mode has nothing to do.
bool_t xdr_string_in_place(xdr_stream* xdrs, char* buf, uint32_t size) {
    // An array of size 0 has no room even for a terminator, so this fails in every mode, free mode
    // included.
    if (size == 0) return 0;
    uint32_t len = 0;
    switch (xdrs->op) {
    case XDR_OP_FREE: return 1;
    case XDR_OP_ENCODE: {
        // An array without a terminator within its size is not a string of it.
        const size_t n = strnlen(buf, size);
        // strnlen returns size when it meets no terminator, so the longest text that can be sent
        // is size - 1 bytes.
        if (n >= size) return 0;
        len = static_cast<uint32_t>(n);
        break;
    }
    case XDR_OP_DECODE: break;
    default: return 0;
    }
    if (!xdr_u_int(xdrs, &len)) return 0;
    // The length is checked before any byte is stored, because the terminator needs one more
    // place. With size 1024, a length of 1023 puts it at buf[1023], while 1024 is refused. After
    // encoding setup the test already holds.
    if (len >= size) return 0;
    if (!xdr_opaque(xdrs, buf, len)) return 0;
    // The terminator does not travel. It is added only after all bytes have arrived, so after a
    // failed read buf may not be a string.
    if (xdrs->op == XDR_OP_DECODE) buf[len] = '\0';
    return 1;
}

// The units 3 and 4 of an identifier: bytes 8-15 in their stored order.
uint32_t bytes_unit(const uint8_t* b) {
    // Shifts make the result independent of the machine's byte order: bytes 01 02 03 04 give
    // 0x01020304.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The inverse of bytes_unit: 0x01020304 becomes the bytes 01 02 03 04. The two must stay a pair,
// or identifiers would change on a round trip.
void unit_bytes(uint32_t v, uint8_t* b) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

}  // namespace

bool_t xdr_tbs_uuid_t(xdr_stream* xdrs, tbs_uuid_t* uuid) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    // clock_seq_hi_and_reserved, clock_seq_low and the node are bytes 8-15.
    uint8_t* tail = &uuid->clock_seq_hi_and_reserved;
    // When the stream can hand out 16 bytes in one piece, the units are stored or loaded there
    // directly. Otherwise the code below sends them one at a time. Both paths must produce the
    // same four units, since the peer cannot tell which one was taken.
    if (char* p = tbs_xdr_inline::window(xdrs, 16)) {
        if (xdrs->op == XDR_OP_ENCODE) {
            put32(p, uuid->time_low);
            // For example, time_mid 0x1234 and time_hi_and_version 0x4567 give the unit
            // 0x45671234.
            put32(p + 4, uint32_t{uuid->time_mid} | (uint32_t{uuid->time_hi_and_version} << 16));
            put32(p + 8, bytes_unit(tail));
            put32(p + 12, bytes_unit(tail + 4));
        } else {
            uuid->time_low = get32(p);
            const uint32_t mid = get32(p + 4);
            uuid->time_mid = static_cast<uint16_t>(mid);
            uuid->time_hi_and_version = static_cast<uint16_t>(mid >> 16);
            unit_bytes(get32(p + 8), tail);
            unit_bytes(get32(p + 12), tail + 4);
        }
        return 1;
    }
    uint32_t u[4] = {};
    if (xdrs->op == XDR_OP_ENCODE) {
        u[0] = uuid->time_low;
        u[1] = uint32_t{uuid->time_mid} | (uint32_t{uuid->time_hi_and_version} << 16);
        u[2] = bytes_unit(tail);
        u[3] = bytes_unit(tail + 4);
    }
    // Decoding collects all four units in u before the identifier is touched, so a stream that
    // ends early leaves *uuid as it was.
    for (uint32_t& v : u) {
        if (!xdr_u_int(xdrs, &v)) return 0;
    }
    if (xdrs->op == XDR_OP_DECODE) {
        uuid->time_low = u[0];
        uuid->time_mid = static_cast<uint16_t>(u[1]);
        uuid->time_hi_and_version = static_cast<uint16_t>(u[1] >> 16);
        unit_bytes(u[2], tail);
        unit_bytes(u[3], tail + 4);
    }
    return 1;
}

// Goes through a local UUID, which has the same 16-byte layout, so both kinds of identifier share
// one wire form. memcpy avoids reading one struct type through a pointer to the other. The result
// is copied back only after a complete decode.
bool_t xdr_tbs_oid_t(xdr_stream* xdrs, tbs_oid_t* oid) {
    tbs_uuid_t u;
    std::memcpy(&u, oid, sizeof u);
    if (!xdr_tbs_uuid_t(xdrs, &u)) return 0;
    if (xdrs->op == XDR_OP_DECODE) std::memcpy(oid, &u, sizeof u);
    return 1;
}

// Decoding stores the fields as they arrive, so after a failure the record may be partly filled.
bool_t xdr_tbs_fstat_db_t(xdr_stream* xdrs, tbs_fstat_db_t* fs) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    if (!xdr_u_long(xdrs, &fs->type) || !xdr_u_long(xdrs, &fs->mode) || !xdr_u_long(xdrs, &fs->nlink) ||
        !xdr_u_long(xdrs, &fs->spare) || !xdr_credutl_sid_t(xdrs, &fs->usid) || !xdr_credutl_sid_t(xdrs, &fs->gsid))
        return 0;
    // The low half first, then the high half as a signed unit.
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(fs->size));
    // A size of 5368709120 (0x140000000) travels as low 0x40000000 and high 1; a size of -1
    // travels as two units with all bits set. When decoding, both halves computed here are simply
    // overwritten.
    int32_t high = static_cast<int32_t>(static_cast<uint64_t>(fs->size) >> 32);
    if (!xdr_u_int(xdrs, &low) || !xdr_int(xdrs, &high)) return 0;
    if (xdrs->op == XDR_OP_DECODE)
        fs->size = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    return xdr_u_long(xdrs, &fs->ino) && xdr_timeval(xdrs, &fs->xtime) && xdr_timeval(xdrs, &fs->atime) &&
           xdr_timeval(xdrs, &fs->mtime) && xdr_timeval(xdrs, &fs->ctime);
}

bool_t orvel_xdr_int64(xdr_stream* xdrs, int64_t* value) {
    switch (xdrs->op) {
    case XDR_OP_FREE: return 1;
    case XDR_OP_ENCODE: {
        // Refused rather than cut: 2147483647 goes out, 2147483648 fails before anything is
        // written.
        if (*value < INT32_MIN || *value > INT32_MAX) return 0;
        int32_t v = static_cast<int32_t>(*value);
        return xdr_int(xdrs, &v);
    }
    case XDR_OP_DECODE: {
        // Reading into a signed 32-bit variable is what extends the sign: the unit 0xFFFFFFFF
        // becomes -1, not 4294967295.
        int32_t v;
        if (!xdr_int(xdrs, &v)) return 0;
        *value = v;
        return 1;
    }
    default: return 0;
    }
}

// Inherits the signed 32-bit range of orvel_xdr_int64, so a time after 03:14:07 UTC on 19 January
// 2038 fails to encode. On failure *value is unchanged.
bool_t xdr_time_t(xdr_stream* xdrs, time_t* value) {
    static_assert(sizeof(time_t) == sizeof(int64_t));
    int64_t v = *value;
    if (!orvel_xdr_int64(xdrs, &v)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *value = static_cast<time_t>(v);
    return 1;
}

bool_t xdr_xid_t(xdr_stream* xdrs, xid_t* xid) { return xdr_u_long(xdrs, xid); }

// The pointer does not carry the array's size, so the caller must really provide TBS_MAX_PNAME
// bytes; a shorter array would be overrun when decoding.
bool_t xdr_tbs_pname_t(xdr_stream* xdrs, char* pname) { return xdr_string_in_place(xdrs, pname, TBS_MAX_PNAME); }

bool_t xdr_pid_t(xdr_stream* xdrs, pid_t* pid) {
    // Guards the cast below: with a wider pid_t, decoding would fill only part of the value.
    static_assert(sizeof(pid_t) == sizeof(int32_t));
    return xdr_int(xdrs, reinterpret_cast<int32_t*>(pid));
}

bool_t xdr_tbs_status_t(xdr_stream* xdrs, tbs_status_t* status) { return xdr_int(xdrs, status); }
bool_t xdr_tbs_boolean_t(xdr_stream* xdrs, tbs_boolean_t* value) { return xdr_int(xdrs, value); }
bool_t xdr_server_exit_reply(xdr_stream* xdrs, int32_t* value) { return xdr_int(xdrs, value); }

bool_t xdr_in_addr(xdr_stream* xdrs, struct in_addr* addr) {
    // s_addr is kept in network order while the primitive takes a host-order number. Without this
    // conversion a little-endian machine would send the address bytes reversed.
    uint32_t v = ntohl(addr->s_addr);
    if (!xdr_u_long(xdrs, &v)) return 0;
    if (xdrs->op == XDR_OP_DECODE) addr->s_addr = htonl(v);
    return 1;
}

bool_t xdr_tbs_dbid_t(xdr_stream* xdrs, tbs_dbid_t* dbid) { return xdr_u_long(xdrs, dbid); }
bool_t xdr_tbs_ftype_t(xdr_stream* xdrs, tbs_ftype_t* type) { return xdr_u_long(xdrs, type); }
bool_t xdr_tbs_fmode_t(xdr_stream* xdrs, tbs_fmode_t* mode) { return xdr_u_long(xdrs, mode); }

bool_t xdr_tbs_notify_delivery_mask_t(xdr_stream* xdrs, tbs_notify_delivery_mask_t* mask) {
    return xdr_u_int(xdrs, mask);
}

bool_t xdr_size_t(xdr_stream* xdrs, size_t* size) {
    // Without this test a size of 4294967296 would narrow to 0 and be sent as such. It applies to
    // encoding alone, because when decoding the old *size has no meaning.
    if (xdrs->op == XDR_OP_ENCODE && *size > UINT32_MAX) return 0;
    uint32_t v = static_cast<uint32_t>(*size);
    if (!xdr_u_int(xdrs, &v)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *size = v;
    return 1;
}

bool_t xdr_tbs_byte_t(xdr_stream* xdrs, tbs_byte_t* value) { return xdr_u_char(xdrs, value); }

bool_t xdr_tbs_text_mode_t(xdr_stream* xdrs, tbs_text_mode_t* mode) {
    // The enum passes through an int32_t because xdr_enum works on one; *mode is assigned only
    // after the unit was read.
    int32_t v = *mode;
    if (!xdr_enum(xdrs, &v)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *mode = static_cast<tbs_text_mode_t>(v);
    return 1;
}

bool_t xdr_vob_mtype_t(xdr_stream* xdrs, vob_mtype_t* mtype) { return xdr_enum(xdrs, mtype); }

bool_t xdr_server_exit_req(xdr_stream*, void*) { return 1; }

// As with path names, the caller's array must have the full size named here, TBS_MAX_HOSTNAME
// bytes.
bool_t xdr_tbs_hostname_t(xdr_stream* xdrs, char* name) { return xdr_string_in_place(xdrs, name, TBS_MAX_HOSTNAME); }

bool_t xdr_tbs_name_t(xdr_stream* xdrs, char* name) { return xdr_string_in_place(xdrs, name, TBS_MAX_NAME); }

// The caller's array size bounds what a peer can make us write.
bool_t xdr_tbs_string_t(xdr_stream* xdrs, char* str, uint32_t size) { return xdr_string_in_place(xdrs, str, size); }

bool_t xdr_tbs_string_p_t(xdr_stream* xdrs, char** str) { return xdr_string(xdrs, str, XDR_NO_LIMIT); }

bool_t xdr_tbs_fstat_t(xdr_stream* xdrs, tbs_fstat_t* fs) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    // The order of this table and of times is the wire order for both paths below, so moving an
    // entry changes the format.
    uint32_t* words[] = {&fs->type, &fs->mode, &fs->nlink, &fs->uid,  &fs->gid, &fs->size,
                         &fs->blsz, &fs->rdev, &fs->blks,  &fs->fsid, &fs->ino};
    tbs_timeval_t* times[] = {&fs->atime, &fs->mtime, &fs->ctime};
    // 11 words and 3 times of two words each make 17 units, or 68 bytes. The window is sized by
    // the struct, so the struct must hold exactly these words and no padding.
    if (char* p = tbs_xdr_inline::window(xdrs, sizeof(tbs_fstat_t))) {
        for (uint32_t* w : words) tbs_xdr_inline::unit(xdrs, p, w);
        for (tbs_timeval_t* t : times) {
            tbs_xdr_inline::unit(xdrs, p, &t->tv_sec);
            tbs_xdr_inline::unit(xdrs, p, &t->tv_usec);
        }
        return 1;
    }
    // The same units one by one, when no window is available. A failure may leave a decoded record
    // partly filled.
    for (uint32_t* w : words) {
        if (!xdr_u_long(xdrs, w)) return 0;
    }
    for (tbs_timeval_t* t : times) {
        if (!xdr_timeval(xdrs, t)) return 0;
    }
    return 1;
}

bool_t xdr_tbs_dirent_t(xdr_stream* xdrs, tbs_dirent_t* entry) {
    // Returning early leaves entry->name allocated, so whoever let decoding allocate a name must
    // release it separately.
    if (xdrs->op == XDR_OP_FREE) return 1;
    return xdr_u_long(xdrs, &entry->ino) && xdr_u_long(xdrs, &entry->cookie) &&
           xdr_string(xdrs, &entry->name, TBS_MAX_NAME - 1);
}

bool_t xdr_tbs_dirent_array(xdr_stream* xdrs, tbs_dirent_t** entries, uint32_t* count, uint32_t max, char* base,
                            uint32_t base_size) {
    if (xdrs->op == XDR_OP_FREE) {
        // Only the array is freed. The names point into the caller's area at base and own no
        // storage.
        std::free(*entries);
        *entries = nullptr;
        return 1;
    }
    // The count is read straight into *count, so after a failed decode it may hold the announced
    // number rather than the number of usable entries.
    if (!xdr_u_int(xdrs, count)) return 0;
    const uint32_t n = *count;
    if (xdrs->op == XDR_OP_DECODE) {
        // Comes before the allocation and the loop, since max bounds both the memory requested and
        // the room in an array the caller supplied.
        if (n > max) return 0;
        if (n != 0 && *entries == nullptr) {
            *entries = static_cast<tbs_dirent_t*>(std::calloc(n, sizeof(tbs_dirent_t)));
            if (*entries == nullptr) return 0;
        }
    } else if (n != 0 && *entries == nullptr) {
        // A nonzero count without an array cannot be encoded. The count has already gone into the
        // stream by then.
        return 0;
    }
    // A failure inside the loop returns with the array still in *entries; a call in free mode
    // releases it.
    for (uint32_t i = 0; i < n; ++i) {
        tbs_dirent_t& e = (*entries)[i];
        uint32_t offset = 0;
        if (xdrs->op == XDR_OP_ENCODE) {
            // Only names inside the caller's area can be told as offsets.
            if (e.name == nullptr || base == nullptr || e.name < base || e.name >= base + base_size) return 0;
            // A name 16 bytes past base is sent as 16. Offset 0 is valid and means the first name
            // in the area.
            offset = static_cast<uint32_t>(e.name - base);
        }
        if (!xdr_u_long(xdrs, &e.ino) || !xdr_u_long(xdrs, &e.cookie) || !xdr_u_long(xdrs, &offset)) return 0;
        if (xdrs->op == XDR_OP_DECODE) {
            // A peer's offset becomes a pointer only when it names a string
            // that ends inside the area.
            if (base == nullptr || offset >= base_size ||
                std::memchr(base + offset, '\0', base_size - offset) == nullptr)
                return 0;
            // The name is a pointer into the area, so it is usable only while the area lives. The
            // area must also be filled before this routine runs, because the terminator search
            // above reads it.
            e.name = base + offset;
        }
    }
    return 1;
}
