// Test helpers for the view protocol: expected encodings built from the
// protocol's wire rules (independently of the routines under test), sample
// records, and encode/decode over aligned and unaligned memory streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/tavo/xdr_view.h"

namespace view_testing {

using bytes = std::vector<uint8_t>;

// An expected encoding, unit by unit.
struct wire {
    bytes b;
    wire& u32(uint32_t v);
    wire& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    wire& raw(const bytes& more);
    // Length, bytes, zero padding to 4.
    wire& str(const std::string& s);
    // A nullable path name: -1 for null.
    wire& pname(const char* s);
    wire& uuid(const tbs_uuid_t& u);
    wire& oid(const tbs_oid_t& o);
    wire& sid(const credutl_sid_t& s);
    wire& tv(const tbs_timeval_t& t) { return i32(t.tv_sec).i32(t.tv_usec); }
    wire& fstat(const tbs_fstat_db_t& f);
    wire& vstat(const view_vstat_t& v);
    wire& vstat_v8(const view_vstat_t& v);
    wire& fh(const view_fhandle_t& f);
    // With the flags' identities replaced by DONTCARE where not set.
    wire& sattr(const view_set_attr_t& s);
    wire& hdr_req(const view_hdr_req_t& h);
    wire& hdr_reply(const view_hdr_reply_t& h) { return u32(h.xid).i32(h.status); }
};

tbs_uuid_t sample_uuid(uint32_t seed);
tbs_oid_t sample_oid(uint32_t seed);
view_fhandle_t sample_fh(uint32_t seed);
view_vstat_t sample_vstat(uint32_t seed);
view_set_attr_t sample_sattr(uint32_t flags);
view_hdr_req_t sample_hdr_req();
view_hdr_reply_t sample_hdr_reply(tbs_status_t status);

// The bytes a routine writes for a record, over a 16 KiB stream; aligned false
// puts the buffer at an odd address, where every unit takes the primitive path.
bytes encode_with(xdrproc_t proc, void* rec, bool aligned, uint32_t size = 16384);
// Decodes the bytes into rec; true on success. With whole set, fails the test
// when not all bytes were read.
bool decode_with(xdrproc_t proc, const bytes& in, void* rec, bool aligned, bool whole = true);

template <auto Proc, class T>
bytes encode(T* rec, bool aligned = true, uint32_t size = 16384) {
    return encode_with(xdr_proc<Proc>, rec, aligned, size);
}

template <auto Proc, class T>
bool decode(const bytes& in, T* rec, bool aligned = true, bool whole = true) {
    return decode_with(xdr_proc<Proc>, in, rec, aligned, whole);
}

// Field-wise equality of the fixed parts (records have padding that copies
// need not keep).
bool same(const credutl_sid_t& a, const credutl_sid_t& b);
bool same(const tbs_timeval_t& a, const tbs_timeval_t& b);
bool same(const tbs_uuid_t& a, const tbs_uuid_t& b);
bool same(const tbs_oid_t& a, const tbs_oid_t& b);
bool same(const tbs_fstat_db_t& a, const tbs_fstat_db_t& b);
bool same(const view_vstat_t& a, const view_vstat_t& b);
bool same(const view_fhandle_t& a, const view_fhandle_t& b);
bool same(const view_set_attr_t& a, const view_set_attr_t& b);
bool same(const view_hdr_req_t& a, const view_hdr_req_t& b);
bool same(const view_hdr_reply_t& a, const view_hdr_reply_t& b);

std::string hex(const bytes& b);

}  // namespace view_testing
