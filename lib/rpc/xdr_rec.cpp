// The record-marking XDR stream.
#include "lib/rpc/xdr_rec.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::load_be32;
using detail::store_be32;

namespace {

// Top bit of a 4-byte fragment header; the low 31 bits are the fragment's data length. Twelve data
// bytes that end a record give 0x8000000C.
constexpr uint32_t kLastFrag = 0x80000000u;

// State of one stream, owned through the stream's private_data. The output half and the input half
// are independent, and the non-blocking fields matter only after ks_xdrrec_setnonblock.
struct rec_strm {
    void* handle;
    ks_xdrrec_read_t readit;
    ks_xdrrec_write_t writeit;
    // Output: a fragment header is reserved at frag_header, data follow.
    char* out_base;
    // Next byte to write. It stays at least 4 past frag_header, since the header's room is
    // reserved before any data.
    char* out_finger;
    char* out_boundry;
    char* frag_header;
    bool frag_sent;  // a fragment of the current record went out already
    // Input: raw bytes of the connection (headers included in blocking mode;
    // the collected record in non-blocking mode).
    size_t in_size;
    char* in_base;
    // Unread input lies between in_finger and in_boundry; equal pointers mean the buffer is empty.
    char* in_finger;
    char* in_boundry;
    uint32_t fbtbc;  // bytes left in the current fragment
    // With fbtbc at 0 this marks the end of the record, and reads fail instead of running into the
    // next one.
    bool last_frag;
    uint32_t sendsize;
    uint32_t recvsize;
    bool nonblock;
    // Non-blocking collection of a record.
    bool in_haveheader;
    unsigned char in_header[4];
    uint32_t in_hdrlen;    // header bytes received
    uint32_t in_reclen;    // record length announced so far
    uint32_t in_received;  // record bytes received
    // Upper limit for the sum of all fragments of a record, not for each fragment alone.
    uint32_t in_maxrec;
    bool in_lastfrag;  // the fragment being collected is the record's last
};

rec_strm* strm(xdr_stream* xdrs) { return reinterpret_cast<rec_strm*>(xdrs->private_data); }

// Sizes below 100 become 4000, others round up to a multiple of 4: 101 gives 104. The top values
// round down instead, because adding 3 would wrap to a tiny size.
uint32_t fix_buf_size(uint32_t s) {
    if (s < 100) return 4000;
    return s > UINT32_MAX - 3 ? UINT32_MAX & ~3u : (s + 3) & ~3u;
}

size_t buffered(const rec_strm* r) { return static_cast<size_t>(r->in_boundry - r->in_finger); }

// The callback takes an int length, so larger requests are cut to INT_MAX. It may deliver fewer
// bytes than asked; callers treat 0 or less as no data.
int read_some(rec_strm* r, char* where, size_t len) {
    return r->readit(r->handle, where, static_cast<int>(std::min<size_t>(len, INT_MAX)));
}

// Completes the open fragment's header and writes everything from out_base, including finished
// records still waiting there. A short write counts as failure and leaves the pointers as they
// were. On success the buffer is empty again with a new header reserved.
bool flush_out(rec_strm* r, bool eor) {
    const uint32_t len = static_cast<uint32_t>(r->out_finger - r->frag_header - 4);
    store_be32(r->frag_header, len | (eor ? kLastFrag : 0));
    const int total = static_cast<int>(r->out_finger - r->out_base);
    if (r->writeit(r->handle, r->out_base, total) != total) return false;
    r->frag_header = r->out_base;
    r->out_finger = r->out_base + 4;
    return true;
}

// Refills the buffered input (blocking mode only), keeping the offset of the
// old end modulo 4.
bool fill_input_buf(rec_strm* r) {
    if (r->nonblock) return false;
    // If the old data ended at offset 6, the new bytes start at offset 2. A unit that begins on a
    // multiple of 4 in the connection's byte stream therefore stays aligned in the buffer.
    const size_t i = static_cast<size_t>(r->in_boundry - r->in_base) % 4;
    char* where = r->in_base + i;
    const int n = read_some(r, where, r->in_size - i);
    if (n <= 0) return false;
    r->in_finger = where;
    r->in_boundry = where + n;
    return true;
}

// Copies raw connection bytes and knows nothing of fragments, so callers must first limit len to
// fbtbc or be reading a header. On failure in blocking mode, part of the bytes may already be
// consumed.
bool get_input_bytes(rec_strm* r, char* addr, size_t len) {
    if (r->nonblock) {
        if (len > buffered(r)) return false;
        std::memcpy(addr, r->in_finger, len);
        r->in_finger += len;
        return true;
    }
    while (len > 0) {
        size_t current = buffered(r);
        if (current == 0) {
            if (!fill_input_buf(r)) return false;
            continue;
        }
        current = std::min(current, len);
        std::memcpy(addr, r->in_finger, current);
        r->in_finger += current;
        addr += current;
        len -= current;
    }
    return true;
}

// Drops raw bytes, refilling as needed. The refill fails in non-blocking mode, so only the
// blocking paths use this.
bool skip_input_bytes(rec_strm* r, size_t cnt) {
    while (cnt > 0) {
        size_t current = buffered(r);
        if (current == 0) {
            if (!fill_input_buf(r)) return false;
            continue;
        }
        current = std::min(current, cnt);
        r->in_finger += current;
        cnt -= current;
    }
    return true;
}

// Reads the next header from the connection. It may be called only when the current fragment is
// used up, or data bytes would be taken for a length.
bool set_input_fragment(rec_strm* r) {
    char hdr[4];
    if (r->nonblock || !get_input_bytes(r, hdr, 4)) return false;
    const uint32_t header = load_be32(hdr);
    if (header == 0) return false;  // an empty fragment that is not the last
    r->fbtbc = header & ~kLastFrag;
    r->last_frag = (header & kLastFrag) != 0;
    return true;
}

// Gathers len bytes across as many fragments as needed, stepping over the headers between them. It
// stops with failure at the record's end, and bytes copied before that stay consumed.
bool_t rec_get_bytes(xdr_stream* xdrs, void* dest, uint32_t len) {
    rec_strm* r = strm(xdrs);
    char* addr = static_cast<char*>(dest);
    while (len > 0) {
        uint32_t current = r->fbtbc;
        if (current == 0) {
            if (r->last_frag || r->nonblock) return 0;
            if (!set_input_fragment(r)) return 0;
            continue;
        }
        current = std::min(current, len);
        if (!get_input_bytes(r, addr, current)) return 0;
        addr += current;
        r->fbtbc -= current;
        len -= current;
    }
    return 1;
}

bool_t rec_get_long(xdr_stream* xdrs, int32_t* value) {
    rec_strm* r = strm(xdrs);
    // The fast path needs the whole unit in both the current fragment and the buffer. With 2 bytes
    // left in the fragment, the unit continues behind the next header and the byte-wise path joins
    // the halves.
    if (r->fbtbc >= 4 && buffered(r) >= 4) {
        *value = static_cast<int32_t>(load_be32(r->in_finger));
        r->in_finger += 4;
        r->fbtbc -= 4;
        return 1;
    }
    char buf[4];
    if (!rec_get_bytes(xdrs, buf, 4)) return 0;
    *value = static_cast<int32_t>(load_be32(buf));
    return 1;
}

bool_t rec_put_long(xdr_stream* xdrs, const int32_t* value) {
    rec_strm* r = strm(xdrs);
    // A unit is not split here: when fewer than 4 bytes are free, the fragment goes out early and
    // the record continues in a new one.
    if (r->out_boundry - r->out_finger < 4) {
        r->frag_sent = true;
        if (!flush_out(r, false)) return 0;
    }
    store_be32(r->out_finger, static_cast<uint32_t>(*value));
    r->out_finger += 4;
    return 1;
}

// Fills the buffer piece by piece, so len may exceed the send size. Data that exactly fill the
// buffer stay there until more data or the end of the record arrives.
bool_t rec_put_bytes(xdr_stream* xdrs, const void* src, uint32_t len) {
    rec_strm* r = strm(xdrs);
    const char* addr = static_cast<const char*>(src);
    while (len > 0) {
        const uint32_t current = std::min(static_cast<uint32_t>(r->out_boundry - r->out_finger), len);
        std::memcpy(r->out_finger, addr, current);
        r->out_finger += current;
        addr += current;
        len -= current;
        // Only a full buffer with more to come goes out here, so a record
        // never ends in an empty fragment.
        if (len > 0 && r->out_finger == r->out_boundry) {
            r->frag_sent = true;
            if (!flush_out(r, false)) return 0;
        }
    }
    return 1;
}

// Positions are not supported: bytes already sent or overwritten cannot be revisited. The getter
// reports UINT32_MAX and the setter fails.
uint32_t rec_get_position(xdr_stream*) { return UINT32_MAX; }
bool_t rec_set_position(xdr_stream*, uint32_t) { return 0; }

// Hands out a pointer straight into the buffer and counts the bytes as used. It gives null rather
// than flush or refill, so callers need a fallback. The pointer holds only until the buffer is
// next flushed, refilled or moved.
char* rec_inline(xdr_stream* xdrs, uint32_t len) {
    rec_strm* r = strm(xdrs);
    if (xdrs->op == XDR_OP_ENCODE) {
        if (static_cast<size_t>(r->out_boundry - r->out_finger) < len) return nullptr;
        char* at = r->out_finger;
        r->out_finger += len;
        return at;
    }
    if (xdrs->op == XDR_OP_DECODE) {
        if (len > r->fbtbc || len > buffered(r)) return nullptr;
        char* at = r->in_finger;
        r->in_finger += len;
        r->fbtbc -= len;
        return at;
    }
    return nullptr;
}

// Frees the state and both buffers without flushing, so output not yet sent is lost. Clearing
// private_data makes a second call harmless; handle is left to the caller.
void rec_destroy(xdr_stream* xdrs) {
    rec_strm* r = strm(xdrs);
    if (r == nullptr) return;
    std::free(r->out_base);
    std::free(r->in_base);
    std::free(r);
    xdrs->private_data = nullptr;
}

// Makes room behind the buffered input of a blocking stream and reads into
// it: the consumed bytes are dropped first, and the buffer grows only when
// the unread ones fill it, so it never holds more than what has arrived.
// *pos (a position inside the unread bytes) follows the move.
bool read_more(rec_strm* r, char** pos) {
    size_t keep = static_cast<size_t>(r->in_finger - r->in_base);
    size_t at = static_cast<size_t>(*pos - r->in_base);
    size_t end = static_cast<size_t>(r->in_boundry - r->in_base);
    // Moving by a multiple of 4 keeps the alignment. In a full 4000-byte buffer with 10 bytes
    // consumed, the unread ones move from offset 10 to 2, end becomes 3992 and 8 bytes are free.
    if (end == r->in_size && keep >= 4) {
        const size_t shift = keep - keep % 4;
        std::memmove(r->in_base + keep % 4, r->in_finger, end - keep);
        keep -= shift;
        at -= shift;
        end -= shift;
    }
    if (end == r->in_size) {
        if (r->in_size > SIZE_MAX / 2) return false;
        char* grown = static_cast<char*>(std::realloc(r->in_base, r->in_size * 2));
        if (grown == nullptr) return false;
        r->in_base = grown;
        r->in_size *= 2;
    }
    // Pointers are rebuilt from offsets because realloc may have moved the buffer. This happens
    // before the read, so they are valid even if it fails.
    r->in_finger = r->in_base + keep;
    r->in_boundry = r->in_base + end;
    *pos = r->in_base + at;
    const int n = read_some(r, r->in_boundry, r->in_size - end);
    if (n <= 0) return false;
    r->in_boundry += n;
    return true;
}

}  // namespace

const xdr_ops detail::xdrrec_ops = {
    rec_get_long,     rec_put_long, rec_get_bytes, rec_put_bytes, rec_get_position,
    rec_set_position, rec_inline,   rec_destroy,   nullptr,
};

// Tells whether need more data bytes of the current record have arrived, without consuming them:
// in_finger, fbtbc and last_frag keep their meaning. Blocking mode may wait for input. With 6
// bytes left, need 10 and a following header of 0x80000008, the count goes from 6 to 14 once those
// 8 bytes are buffered.
bool detail::xdrrec_room(xdr_stream* xdrs, uint64_t need) {
    rec_strm* r = strm(xdrs);
    if (r->nonblock) return need <= r->fbtbc && need <= buffered(r);
    // Count the data bytes of the record that have arrived, reading on while
    // the record goes on, until need of them are there.
    uint64_t avail = 0;
    char* pos = r->in_finger;
    uint64_t left = r->fbtbc;
    bool last = r->last_frag;
    for (;;) {
        const uint64_t take = std::min<uint64_t>(left, static_cast<uint64_t>(r->in_boundry - pos));
        avail += take;
        pos += take;
        left -= take;
        if (avail >= need) return true;
        if (left > 0) {
            if (!read_more(r, &pos)) return false;
            continue;
        }
        if (last) return false;
        // The header itself may be only partly buffered, so all 4 bytes must be there before it is
        // decoded.
        if (r->in_boundry - pos < 4) {
            if (!read_more(r, &pos)) return false;
            continue;
        }
        const uint32_t header = load_be32(pos);
        if (header == 0) return false;
        pos += 4;
        left = header & ~kLastFrag;
        last = (header & kLastFrag) != 0;
    }
}

// On failure ops and private_data stay null, which is how a caller can tell. op is not set here.
void ks_xdrrec_create(xdr_stream* xdrs, uint32_t sendsize, uint32_t recvsize, void* handle, ks_xdrrec_read_t readit,
                      ks_xdrrec_write_t writeit) {
    xdrs->ops = nullptr;
    xdrs->private_data = nullptr;
    auto* r = static_cast<rec_strm*>(std::calloc(1, sizeof(rec_strm)));
    if (r != nullptr) {
        r->sendsize = fix_buf_size(sendsize);
        r->recvsize = fix_buf_size(recvsize);
        r->out_base = static_cast<char*>(std::calloc(r->sendsize, 1));
        r->in_base = static_cast<char*>(std::calloc(r->recvsize, 1));
    }
    if (r == nullptr || r->out_base == nullptr || r->in_base == nullptr) {
        ks_rpc_warnx("ks_xdrrec_create: out of memory");
        if (r != nullptr) {
            std::free(r->out_base);
            std::free(r->in_base);
            std::free(r);
        }
        return;
    }
    r->handle = handle;
    r->readit = readit;
    r->writeit = writeit;
    r->out_boundry = r->out_base + r->sendsize;
    r->frag_header = r->out_base;
    r->out_finger = r->out_base + 4;
    r->in_size = r->recvsize;
    r->in_boundry = r->in_base + r->in_size;
    // The input starts out as used up, so the first read goes to the connection.
    r->in_finger = r->in_boundry;
    r->fbtbc = 0;
    // Reads fail until ks_xdrrec_skiprecord, or ks_xdrrec_getrec in non-blocking mode, has opened
    // the first record.
    r->last_frag = true;
    xdrs->ops = &detail::xdrrec_ops;
    xdrs->private_data = reinterpret_cast<char*>(r);
}

// Ends the record being written. Without sendnow it may stay buffered so that several small
// records share one write.
bool_t ks_xdrrec_endofrecord(xdr_stream* xdrs, bool_t sendnow) {
    rec_strm* r = strm(xdrs);
    // Sending is forced when the peer already holds part of this record, or when no room would
    // remain for another header and data behind it.
    if (sendnow || r->frag_sent || r->out_boundry - r->out_finger <= 4) {
        r->frag_sent = false;
        return flush_out(r, true);
    }
    const uint32_t len = static_cast<uint32_t>(r->out_finger - r->frag_header - 4);
    store_be32(r->frag_header, len | kLastFrag);
    // The next record's header is reserved directly behind this one; flush_out later writes both
    // together.
    r->frag_header = r->out_finger;
    r->out_finger += 4;
    return 1;
}

// Moves to the next record and must precede decoding each one. Blocking mode discards what is left
// of the current record, reading it from the connection if necessary.
bool_t ks_xdrrec_skiprecord(xdr_stream* xdrs) {
    rec_strm* r = strm(xdrs);
    if (r->nonblock) {
        int32_t stat = KS_XPRT_IDLE;
        if (ks_xdrrec_getrec(xdrs, &stat, 0)) return 1;
        // A record still being collected also gives 1, although nothing is readable yet: fbtbc is
        // 0, so reads fail until a later call completes it.
        return buffered(r) == 0 && stat == KS_XPRT_MOREREQS;
    }
    while (r->fbtbc > 0 || !r->last_frag) {
        if (!skip_input_bytes(r, r->fbtbc)) return 0;
        r->fbtbc = 0;
        if (!r->last_frag && !set_input_fragment(r)) return 0;
    }
    // Lets the next read fetch a fragment header instead of reporting the end of the record.
    r->last_frag = false;
    return 1;
}

// Discards the rest of the current record, then tells whether the buffer is empty. In blocking
// mode 1 also follows a failed read, and an empty buffer does not prove that the peer has closed.
bool_t ks_xdrrec_eof(xdr_stream* xdrs) {
    rec_strm* r = strm(xdrs);
    if (r->nonblock) {
        // The input is one collected record; nothing stays behind it.
        r->in_finger += std::min<size_t>(r->fbtbc, buffered(r));
        r->fbtbc = 0;
        return buffered(r) == 0;
    }
    while (r->fbtbc > 0 || !r->last_frag) {
        if (!skip_input_bytes(r, r->fbtbc)) return 1;
        r->fbtbc = 0;
        if (!r->last_frag && !set_input_fragment(r)) return 1;
    }
    return buffered(r) == 0;
}

// A maxrec of 0 takes the rounded receive size as the limit. From here on records come in through
// ks_xdrrec_getrec, since the blocking refill refuses to work.
void ks_xdrrec_setnonblock(xdr_stream* xdrs, uint32_t maxrec) {
    rec_strm* r = strm(xdrs);
    r->nonblock = true;
    r->in_maxrec = maxrec != 0 ? maxrec : r->recvsize;
}

// Collects a record over repeated calls, with at most one header read and one data read per call.
// It returns 1 only when the last fragment is complete; otherwise statp tells whether to call
// again (KS_XPRT_MOREREQS), nothing came, or the connection is unusable.
bool_t ks_xdrrec_getrec(xdr_stream* xdrs, int32_t* statp, bool_t expectdata) {
    rec_strm* r = strm(xdrs);
    // All three are clear only between records. Between two fragments in_reclen is still set, so
    // the bytes collected so far are kept.
    if (!r->in_haveheader && r->in_hdrlen == 0 && r->in_reclen == 0) {
        // A new record: the previous one is no longer the input.
        r->in_finger = r->in_boundry = r->in_base;
        r->fbtbc = 0;
    }
    if (!r->in_haveheader) {
        const int n = read_some(r, reinterpret_cast<char*>(r->in_header) + r->in_hdrlen, 4 - r->in_hdrlen);
        if (n <= 0) {
            *statp = (n == 0 && !expectdata) ? KS_XPRT_IDLE : KS_XPRT_DIED;
            return 0;
        }
        // Bytes came: reading nothing more now only means the rest is late.
        expectdata = 0;
        r->in_hdrlen += static_cast<uint32_t>(n);
        if (r->in_hdrlen < 4) {
            *statp = KS_XPRT_MOREREQS;
            return 0;
        }
        const uint32_t header = load_be32(r->in_header);
        const uint32_t fraglen = header & ~kLastFrag;
        // The sum is taken in 64 bits so it cannot wrap. With a limit of 120, fragments of 100 and
        // 50 fail at the second header, before any memory is grown for it.
        if (fraglen == 0 || fraglen > r->in_maxrec || r->in_reclen + uint64_t{fraglen} > r->in_maxrec) {
            *statp = KS_XPRT_DIED;
            return 0;
        }
        r->in_haveheader = true;
        r->in_reclen += fraglen;
        r->in_lastfrag = (header & kLastFrag) != 0;
        if (r->in_reclen > r->in_size) {
            char* grown = static_cast<char*>(std::realloc(r->in_base, r->in_reclen));
            if (grown == nullptr) {
                *statp = KS_XPRT_DIED;
                return 0;
            }
            r->in_base = grown;
            r->in_size = r->in_reclen;
            // realloc keeps the collected bytes but may move them. in_received is an offset and
            // stays valid, while these pointers must be set again.
            r->in_finger = r->in_boundry = r->in_base;
        }
    }
    // Fragments are stored back to back without headers: after one of 100 bytes, a second of 50
    // goes to offset 100 and in_reclen is 150.
    const int n = read_some(r, r->in_base + r->in_received, r->in_reclen - r->in_received);
    if (n <= 0) {
        *statp = (n == 0 && !expectdata) ? KS_XPRT_IDLE : KS_XPRT_DIED;
        return 0;
    }
    r->in_received += static_cast<uint32_t>(n);
    if (r->in_received == r->in_reclen) {
        // The next bytes are a header again, either of this record's next fragment or of a new
        // record.
        r->in_haveheader = false;
        r->in_hdrlen = 0;
        if (r->in_lastfrag) {
            r->in_finger = r->in_base;
            r->in_boundry = r->in_base + r->in_reclen;
            // The joined fragments are presented as a single last fragment, so the read routines
            // need no header in this mode.
            r->fbtbc = r->in_reclen;
            r->last_frag = true;
            r->in_reclen = 0;
            r->in_received = 0;
            *statp = KS_XPRT_MOREREQS;
            return 1;
        }
    }
    *statp = KS_XPRT_MOREREQS;
    return 0;
}

}  // namespace ks_rpc
