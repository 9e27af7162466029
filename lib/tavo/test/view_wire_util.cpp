/*
 * Spells out by hand the bytes that view records take on the wire and runs XDR routines over
 * memory, so that tests can set one against the other. The wire writers append to one byte vector
 * and return the object, so calls chain and the order of a chain is the wire layout; the larger
 * records are built from the smaller writers. The sample functions make repeatable records from a
 * seed, encode_with and decode_with drive a given XDR routine, and the same overloads and hex
 * serve for comparing and printing the results.
 */
#include "lib/tavo/test/view_wire_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace view_testing {

// Most significant byte first, whatever the host's order: 0x01020304 becomes 01 02 03 04.
wire& wire::u32(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
}

wire& wire::raw(const bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
}

// The length word leaves out the zero padding that fills the last group of four. Five characters
// get (4 - 1) % 4 = 3 zeros; four get none, thanks to the outer % 4. An empty string is just a
// zero length.
wire& wire::str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), (4 - s.size() % 4) % 4, 0);
    return *this;
}

wire& wire::pname(const char* s) {
    // Null is sent as a length of -1 with nothing after it, which keeps it distinct from an empty
    // string, whose length is 0.
    if (s == nullptr) return i32(-1);
    return str(s);
}

wire& wire::uuid(const tbs_uuid_t& u) {
    // The last eight bytes are read straight through from this member, which relies on the byte
    // members after it lying next to each other.
    const uint8_t* t = &u.clock_seq_hi_and_reserved;
    u32(u.time_low);
    // The version half goes on top: time_mid 0x5060 and time_hi_and_version 0x4070 give the word
    // 0x40705060. The unsigned factor keeps the product from overflowing a signed int.
    u32(u.time_mid + u.time_hi_and_version * 65536u);
    b.insert(b.end(), t, t + 8);
    return *this;
}

wire& wire::oid(const tbs_oid_t& o) {
    tbs_uuid_t u;
    tbs_oid_to_uuid(&o, &u);
    return uuid(u);
}

wire& wire::sid(const credutl_sid_t& s) {
    u32(s.length).u32(s.type);
    // The length counts two bytes more than the data that follows: length 7 means 5 data bytes and
    // 3 of padding. Below 2 only the two words are written, and the test keeps the subtraction
    // from going below zero.
    if (s.length >= 2) {
        b.insert(b.end(), s.data, s.data + (s.length - 2));
        b.insert(b.end(), (4 - (s.length - 2) % 4) % 4, 0);
    }
    return *this;
}

wire& wire::fstat(const tbs_fstat_db_t& f) {
    u32(f.type).u32(f.mode).u32(f.nlink).u32(f.spare).sid(f.usid).sid(f.gsid);
    // Low word first, the reverse of XDR's own 64-bit integers: 0x100000002 goes out as 2, then 1.
    u32(static_cast<uint32_t>(f.size)).u32(static_cast<uint32_t>(static_cast<uint64_t>(f.size) >> 32));
    return u32(f.ino).tv(f.xtime).tv(f.atime).tv(f.mtime).tv(f.ctime);
}

wire& wire::vstat(const view_vstat_t& v) {
    return fstat(v.fstat).i32(v.mtype).oid(v.elem_oid).oid(v.obj_oid).tv(v.event_time).oid(v.rmap_oid).tv(v.spare_time);
}

// The shorter layout, which stops after event_time and so lacks rmap_oid and spare_time.
wire& wire::vstat_v8(const view_vstat_t& v) {
    return fstat(v.fstat).i32(v.mtype).oid(v.elem_oid).oid(v.obj_oid).tv(v.event_time);
}

wire& wire::fh(const view_fhandle_t& f) {
    return uuid(f.vob_uuid).u32(f.dbid).u32(f.elem_dbid).u32(f.build_session).u32(f.flags).u32(f.spare);
}

wire& wire::sattr(const view_set_attr_t& s) {
    u32(s.flags).u32(s.ftype).u32(s.mode);
    // An id whose flag is not set goes out as "don't care", whatever the record holds. A decoded
    // record therefore need not equal the one encoded unless both flags are set.
    sid((s.flags & VIEW_SATTR_USID) ? s.usid : CREDUTL_SID_DONTCARE);
    sid((s.flags & VIEW_SATTR_GSID) ? s.gsid : CREDUTL_SID_DONTCARE);
    return u32(static_cast<uint32_t>(s.size)).u32(static_cast<uint32_t>(s.size >> 32)).tv(s.atime).tv(s.mtime);
}

wire& wire::hdr_req(const view_hdr_req_t& h) {
    return i32(static_cast<int32_t>(h.hdr_word)).u32(h.xid).uuid(h.view_uuid).u32(h.bhandle.word0).u32(h.bhandle.word1);
}

// Neighbouring bytes differ, so swapped or shifted bytes show up in a comparison. With seed 0 the
// last eight run 80, 91, a2 up to f7; larger seeds wrap within the byte, so seed 9 ends in 00.
tbs_uuid_t sample_uuid(uint32_t seed) {
    tbs_uuid_t u{};
    u.time_low = 0x10203040u + seed;
    u.time_mid = static_cast<uint16_t>(0x5060 + seed);
    u.time_hi_and_version = static_cast<uint16_t>(0x4070 + seed);
    uint8_t* t = &u.clock_seq_hi_and_reserved;
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(0x80 + 0x11 * i + seed);
    return u;
}

tbs_oid_t sample_oid(uint32_t seed) {
    const tbs_uuid_t u = sample_uuid(seed);
    tbs_oid_t o;
    tbs_uuid_to_oid(&u, &o);
    return o;
}

view_fhandle_t sample_fh(uint32_t seed) {
    view_fhandle_t f{};
    f.vob_uuid = sample_uuid(seed);
    // The top bit is set so that a signed reading of the field would show.
    f.dbid = 0x80000000u + seed;
    f.elem_dbid = 200 + seed;
    f.build_session = 300 + seed;
    f.flags = 0x400 + seed;
    f.spare = 0;
    return f;
}

view_vstat_t sample_vstat(uint32_t seed) {
    view_vstat_t v{};
    v.fstat.type = TBS_FTYPE_REG;
    v.fstat.mode = 0644;
    v.fstat.nlink = 1;
    credutl_unix_uid_to_sid(1000 + seed, &v.fstat.usid);
    v.fstat.gsid = CREDUTL_SID_DONTCARE;
    // Needs more than 32 bits, so both words are nonzero and an exchange of the two is noticed.
    // The times below all differ for the same reason.
    v.fstat.size = 0x100000002LL + seed;
    v.fstat.ino = 77 + seed;
    v.fstat.xtime = {1700000000, 5};
    v.fstat.atime = {1700000001, 6};
    v.fstat.mtime = {1700000002, 7};
    v.fstat.ctime = {1700000003, 8};
    v.mtype = 5;
    v.elem_oid = sample_oid(seed + 1);
    v.obj_oid = sample_oid(seed + 2);
    v.event_time = {1600000000, 9};
    v.rmap_oid = sample_oid(seed + 3);
    v.spare_time = {0, 0};
    return v;
}

view_set_attr_t sample_sattr(uint32_t flags) {
    view_set_attr_t s{};
    s.flags = flags;
    s.ftype = TBS_FTYPE_REG;
    s.mode = 0x80000000u | 0640;
    // Both ids are filled in whatever the flags say, so a test can tell whether an unflagged id is
    // really left off the wire.
    credutl_unix_uid_to_sid(501, &s.usid);
    credutl_unix_gid_to_sid(20, &s.gsid);
    s.size = 0x0000000300000004ULL;
    s.atime = {11, 12};
    s.mtime = {13, 14};
    return s;
}

view_hdr_req_t sample_hdr_req() {
    view_hdr_req_t h{};
    h.hdr_word = -2;
    h.xid = 0xabcdef01u;
    h.view_uuid = sample_uuid(9);
    h.bhandle = {7, 8};
    return h;
}

view_hdr_reply_t sample_hdr_reply(tbs_status_t status) { return view_hdr_reply_t{0x01020304u, status}; }

namespace {

// The 16 bytes beyond 16384 leave room for a full-size stream that starts one byte in. buf points
// into the object itself, so a copy would still point at the original's space.
struct stream_buffer {
    alignas(8) uint8_t space[16400] = {};
    uint8_t* buf;
    explicit stream_buffer(bool aligned) : buf(space + (aligned ? 0 : 1)) {}
};

}  // namespace

bytes encode_with(xdrproc_t proc, void* rec, bool aligned, uint32_t size) {
    auto sb = std::make_unique<stream_buffer>(aligned);
    // Caps the request at what stream_buffer can hold from either start. A smaller size lets a
    // test give the routine too little room; failure is then reported and an empty vector
    // returned.
    if (size > 16384) size = 16384;
    xdr_stream x{};
    xdrmem_create(&x, sb->buf, size, XDR_OP_ENCODE);
    if (!proc(&x, rec, XDR_NO_LIMIT)) {
        ADD_FAILURE() << "encoding failed";
        return {};
    }
    return bytes(sb->buf, sb->buf + xdrs_getpos(&x));
}

bool decode_with(xdrproc_t proc, const bytes& in, void* rec, bool aligned, bool whole) {
    auto sb = std::make_unique<stream_buffer>(aligned);
    // Input that is too long returns false, just like a failed decode.
    if (in.size() > 16384) return false;
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!in.empty()) std::memcpy(sb->buf, in.data(), in.size());
    xdr_stream x{};
    xdrmem_create(&x, sb->buf, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    if (!proc(&x, rec, XDR_NO_LIMIT)) return false;
    // Leftover bytes are reported as a test failure, but the result is still true, since the
    // record itself was decoded.
    if (whole) {
        EXPECT_EQ(in.size(), xdrs_getpos(&x)) << "bytes left unread";
    }
    return true;
}

// Compares the whole struct, including data bytes past the stated length, so two ids match only if
// their unused bytes agree as well.
bool same(const credutl_sid_t& a, const credutl_sid_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const tbs_timeval_t& a, const tbs_timeval_t& b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }
bool same(const tbs_uuid_t& a, const tbs_uuid_t& b) { return tbs_uuid_eq(&a, &b) != 0; }
bool same(const tbs_oid_t& a, const tbs_oid_t& b) { return tbs_oid_eq(&a, &b) != 0; }

// Goes field by field, so padding between the members of the struct has no say.
bool same(const tbs_fstat_db_t& a, const tbs_fstat_db_t& b) {
    return a.type == b.type && a.mode == b.mode && a.nlink == b.nlink && a.spare == b.spare && same(a.usid, b.usid) &&
           same(a.gsid, b.gsid) && a.size == b.size && a.ino == b.ino && same(a.xtime, b.xtime) &&
           same(a.atime, b.atime) && same(a.mtime, b.mtime) && same(a.ctime, b.ctime);
}

bool same(const view_vstat_t& a, const view_vstat_t& b) {
    return same(a.fstat, b.fstat) && a.mtype == b.mtype && same(a.elem_oid, b.elem_oid) && same(a.obj_oid, b.obj_oid) &&
           same(a.event_time, b.event_time) && same(a.rmap_oid, b.rmap_oid) && same(a.spare_time, b.spare_time);
}

bool same(const view_fhandle_t& a, const view_fhandle_t& b) {
    return same(a.vob_uuid, b.vob_uuid) && a.dbid == b.dbid && a.elem_dbid == b.elem_dbid &&
           a.build_session == b.build_session && a.flags == b.flags && a.spare == b.spare;
}

bool same(const view_set_attr_t& a, const view_set_attr_t& b) {
    return a.flags == b.flags && a.ftype == b.ftype && a.mode == b.mode && same(a.usid, b.usid) &&
           same(a.gsid, b.gsid) && a.size == b.size && same(a.atime, b.atime) && same(a.mtime, b.mtime);
}

bool same(const view_hdr_req_t& a, const view_hdr_req_t& b) {
    return a.hdr_word == b.hdr_word && a.xid == b.xid && same(a.view_uuid, b.view_uuid) &&
           a.bhandle.word0 == b.bhandle.word0 && a.bhandle.word1 == b.bhandle.word1;
}

bool same(const view_hdr_reply_t& a, const view_hdr_reply_t& b) { return a.xid == b.xid && a.status == b.status; }

std::string hex(const bytes& b) {
    std::string s;
    // Two digits and the terminating null need three bytes. The 02 in the format keeps leading
    // zeros, so 0x0a prints as "0a" and every byte takes two characters.
    char two[4];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

}  // namespace view_testing
