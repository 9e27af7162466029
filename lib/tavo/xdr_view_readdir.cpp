// XDR of the two directory-read replies: the entries of the reply's buffer on
// the wire, cut at the reply limit, and back into a buffer, cut at its size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/ks/thread/stg.h"
#include "lib/rpc/xdr_ks.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_xdr.h"

namespace {

static_assert(offsetof(view_dirent, name) == VIEW_DIRENT_FIXED);
static_assert(offsetof(view_dirent_ext, name) == VIEW_DIRENT_EXT_FIXED);

// Entries sit in the buffer at 4-byte steps, but a caller's buffer need not be
// aligned: fields are copied, never dereferenced in place.
template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// Bytes one entry takes on the wire: name length, name and padding, then file
// id, cookie and the zero int (Readdir_Ext: nine more units of details). The
// limit test counts these real sizes, so that a reply never passes the limit.
constexpr uint32_t wire_size(uint32_t namlen) { return 16 + pad4(namlen); }
constexpr uint32_t wire_size_ext(uint32_t namlen) { return 64 + pad4(namlen); }

// The details of a Readdir_Ext entry after its cookie, in wire order.
bool_t xdr_ext_details(xdr_stream* xdrs, view_name_state_t* state, uint32_t* word, tbs_oid_t* oid, vob_mtype_t* mtype,
                       tbs_oid_t* ver_oid, int32_t* ver_mtype) {
    return xdr_u_long(xdrs, state) && xdr_u_int(xdrs, word) && xdr_tbs_oid_t(xdrs, oid) &&
           xdr_vob_mtype_t(xdrs, mtype) && xdr_tbs_oid_t(xdrs, ver_oid) && xdr_enum(xdrs, ver_mtype);
}

// The name, file id, cookie and the zero int of one entry.
bool_t put_entry_head(xdr_stream* xdrs, const char* name, uint32_t namlen, uint32_t fileid, uint32_t cookie) {
    int32_t off = static_cast<int32_t>(cookie);
    int32_t zero = 0;
    return xdr_u_int(xdrs, &namlen) && xdr_opaque(xdrs, const_cast<char*>(name), namlen) && xdr_u_long(xdrs, &fileid) &&
           xdr_ks_off32_t(xdrs, &off) && xdr_int(xdrs, &zero);
}

bool_t put_list_end(xdr_stream* xdrs, bool_t* eof) {
    uint32_t end = 0;
    return xdr_u_int(xdrs, &end) && xdr_bool(xdrs, eof);
}

bool_t encode_readdir(xdr_stream* xdrs, view_readdir_reply_t* reply) {
    if (reply->buf != nullptr) {
        const uint64_t limit = uint64_t{xdrs_getpos(xdrs)} + VIEW_READDIR_MAX_BYTES;
        const char* p = reply->buf;
        uint32_t left = reply->nbytes;
        while (left > 0) {
            if (left < VIEW_DIRENT_FIXED) return 0;
            const uint16_t reclen = load<uint16_t>(p + offsetof(view_dirent, reclen));
            const uint16_t namlen = load<uint16_t>(p + offsetof(view_dirent, namlen));
            if (reclen == 0 || namlen == 0 || namlen > VIEW_MAX_NAME) return 0;
            if (reclen < view_dirent_reclen(namlen) || reclen > left) return 0;
            if (xdrs_getpos(xdrs) + uint64_t{wire_size(namlen)} > limit) {
                // The rest goes in the next reply, from the last cookie sent.
                reply->eof = 0;
                break;
            }
            if (!put_entry_head(xdrs, p + VIEW_DIRENT_FIXED, namlen, load<uint32_t>(p + offsetof(view_dirent, fileid)),
                                load<uint32_t>(p + offsetof(view_dirent, cookie))))
                return 0;
            p += reclen;
            left -= reclen;
        }
    }
    return put_list_end(xdrs, &reply->eof);
}

bool_t encode_readdir_ext(xdr_stream* xdrs, view_readdir_ext_reply_t* reply) {
    if (reply->buf != nullptr) {
        const uint64_t limit = uint64_t{xdrs_getpos(xdrs)} + VIEW_READDIR_MAX_BYTES;
        const char* p = reply->buf;
        uint32_t left = reply->nbytes;
        while (left > 0) {
            if (left < VIEW_DIRENT_EXT_FIXED) return 0;
            const uint16_t namlen = load<uint16_t>(p + offsetof(view_dirent_ext, namlen));
            if (namlen == 0 || namlen > VIEW_MAX_NAME) return 0;
            const uint32_t reclen = view_dirent_ext_reclen(namlen);
            if (reclen > left) return 0;
            if (xdrs_getpos(xdrs) + uint64_t{wire_size_ext(namlen)} > limit) {
                reply->eof = 0;
                break;
            }
            auto state = load<view_name_state_t>(p + offsetof(view_dirent_ext, state));
            auto word = load<uint32_t>(p + offsetof(view_dirent_ext, word));
            auto oid = load<tbs_oid_t>(p + offsetof(view_dirent_ext, oid));
            auto mtype = load<vob_mtype_t>(p + offsetof(view_dirent_ext, mtype));
            auto ver_oid = load<tbs_oid_t>(p + offsetof(view_dirent_ext, ver_oid));
            auto ver_mtype = load<int32_t>(p + offsetof(view_dirent_ext, ver_mtype));
            if (!put_entry_head(xdrs, p + VIEW_DIRENT_EXT_FIXED, namlen,
                                load<uint32_t>(p + offsetof(view_dirent_ext, fileid)),
                                load<uint32_t>(p + offsetof(view_dirent_ext, cookie))) ||
                !xdr_ext_details(xdrs, &state, &word, &oid, &mtype, &ver_oid, &ver_mtype))
                return 0;
            p += reclen;
            left -= reclen;
        }
    }
    return put_list_end(xdrs, &reply->eof);
}

// Reads one entry's name length, and when it is not the end of the list and
// the entry fits, its name into the buffer at name_at with NUL and padding up
// to reclen. Results: 1 entry read, 0 failure, 2 end of list, 3 no room.
template <class Reply>
int get_entry_name(xdr_stream* xdrs, Reply* reply, uint32_t used, uint32_t fixed, uint32_t (*reclen_of)(uint32_t),
                   uint32_t* namlen) {
    if (!xdr_u_int(xdrs, namlen)) return 0;
    if (*namlen == 0) return 2;
    if (*namlen > VIEW_MAX_NAME) return 0;
    const uint32_t reclen = reclen_of(*namlen);
    if (reclen > reply->bufsize - used) return 3;
    char* name = reply->buf + used + fixed;
    if (!xdr_opaque(xdrs, name, *namlen)) return 0;
    std::memset(name + *namlen, 0, reclen - fixed - *namlen);
    return 1;
}

uint32_t reclen_plain(uint32_t namlen) { return view_dirent_reclen(namlen); }
uint32_t reclen_ext(uint32_t namlen) { return view_dirent_ext_reclen(namlen); }

template <class Reply>
bool_t ensure_buffer(Reply* reply) {
    if (reply->buf != nullptr) return 1;
    reply->buf = static_cast<char*>(stg_malloc(reply->bufsize));
    return reply->buf != nullptr;
}

// The decoding loop both replies share: each entry's name goes into the
// buffer, then its file id, cookie and dropped word are read and store_rest
// reads what else the entry carries and stores it at e.
template <class Reply, class StoreRest>
bool_t decode_entries(xdr_stream* xdrs, Reply* reply, uint32_t fixed, uint32_t (*reclen_of)(uint32_t),
                      StoreRest store_rest) {
    if (!ensure_buffer(reply)) return 0;
    uint32_t used = 0;
    for (;;) {
        uint32_t namlen = 0;
        switch (get_entry_name(xdrs, reply, used, fixed, reclen_of, &namlen)) {
        case 0: return 0;
        case 2: reply->nbytes = used; return xdr_bool(xdrs, &reply->eof);
        case 3:
            // What does not fit stays unread; the caller continues from the
            // last cookie.
            reply->eof = 0;
            reply->nbytes = used;
            return 1;
        default: break;
        }
        uint32_t fileid = 0;
        int32_t cookie = 0;
        int32_t dropped = 0;
        if (!xdr_u_long(xdrs, &fileid) || !xdr_ks_off32_t(xdrs, &cookie) || !xdr_int(xdrs, &dropped)) return 0;
        if (!store_rest(reply->buf + used, namlen, fileid, static_cast<uint32_t>(cookie))) return 0;
        used += reclen_of(namlen);
        reply->cookie = static_cast<uint32_t>(cookie);
    }
}

bool_t decode_readdir(xdr_stream* xdrs, view_readdir_reply_t* reply) {
    return decode_entries(xdrs, reply, VIEW_DIRENT_FIXED, reclen_plain,
                          [](char* e, uint32_t namlen, uint32_t fileid, uint32_t cookie) -> bool_t {
                              store(e + offsetof(view_dirent, fileid), fileid);
                              store(e + offsetof(view_dirent, cookie), cookie);
                              store(e + offsetof(view_dirent, reclen), static_cast<uint16_t>(reclen_plain(namlen)));
                              store(e + offsetof(view_dirent, namlen), static_cast<uint16_t>(namlen));
                              return 1;
                          });
}

bool_t decode_readdir_ext(xdr_stream* xdrs, view_readdir_ext_reply_t* reply) {
    return decode_entries(xdrs, reply, VIEW_DIRENT_EXT_FIXED, reclen_ext,
                          [xdrs](char* e, uint32_t namlen, uint32_t fileid, uint32_t cookie) -> bool_t {
                              uint32_t word = 0;
                              int32_t ver_mtype = 0;
                              view_name_state_t state = 0;
                              tbs_oid_t oid{}, ver_oid{};
                              vob_mtype_t mtype = 0;
                              if (!xdr_ext_details(xdrs, &state, &word, &oid, &mtype, &ver_oid, &ver_mtype)) return 0;
                              store(e + offsetof(view_dirent_ext, fileid), fileid);
                              store(e + offsetof(view_dirent_ext, cookie), cookie);
                              store(e + offsetof(view_dirent_ext, state), state);
                              store(e + offsetof(view_dirent_ext, word), word);
                              store(e + offsetof(view_dirent_ext, oid), oid);
                              store(e + offsetof(view_dirent_ext, mtype), mtype);
                              store(e + offsetof(view_dirent_ext, ver_oid), ver_oid);
                              store(e + offsetof(view_dirent_ext, ver_mtype), ver_mtype);
                              store(e + offsetof(view_dirent_ext, namlen), static_cast<uint16_t>(namlen));
                              return 1;
                          });
}

template <class Reply>
bool_t free_entries(Reply* reply) {
    stg_free(reply->buf);
    reply->buf = nullptr;
    return 1;
}

}  // namespace

bool_t xdr_view_readdir_reply_t(xdr_stream* xdrs, view_readdir_reply_t* reply) {
    if (xdrs->op == XDR_OP_FREE) return free_entries(reply);
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (reply->hdr.status != TBS_ST_OK) return 1;
    return xdrs->op == XDR_OP_ENCODE ? encode_readdir(xdrs, reply) : decode_readdir(xdrs, reply);
}

bool_t xdr_view_readdir_ext_reply_t(xdr_stream* xdrs, view_readdir_ext_reply_t* reply) {
    if (xdrs->op == XDR_OP_FREE) return free_entries(reply);
    if (!xdr_view_hdr_reply_t(xdrs, &reply->hdr)) return 0;
    if (reply->hdr.status != TBS_ST_OK) return 1;
    return xdrs->op == XDR_OP_ENCODE ? encode_readdir_ext(xdrs, reply) : decode_readdir_ext(xdrs, reply);
}
