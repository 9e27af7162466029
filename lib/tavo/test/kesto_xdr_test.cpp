// Records of remote replies: encoders and decoders at their limits.
#include "lib/tavo/kesto_xdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/ks/thread/stg.h"
#include "lib/tavo/test/view_wire_util.h"

namespace {

using namespace view_testing;

// Heap bytes of an encoder, freed with stg_free.
struct encoded {
    // buf must start null: the destructor hands it to stg_free even when the encoder refused the
    // record and gave no bytes.
    char* buf = nullptr;
    uint32_t len = 0;
    ~encoded() { stg_free(buf); }
    bytes get() const { return bytes(buf, buf + len); }
};

// The record is zeroed first, so a path_len of 1023 leaves the last byte of the 1024-byte path
// array as its terminator; a larger value would leave none.
kesto_vstat_t sample_kesto_vstat(size_t path_len) {
    kesto_vstat_t v{};
    v.vstat = sample_vstat(3);
    v.checked_out = 1;
    std::memset(v.path, 'p', path_len);
    return v;
}

TEST(KestoVstat, RoundTripWithTheLongestPath) {
    kesto_vstat_t v = sample_kesto_vstat(1023);
    encoded e;
    ASSERT_EQ(0, kesto_vstat_encode(&v, &e.len, &e.buf));
    // The expected bytes are put together field by field without the encoder, so a mistake made
    // alike in encoding and decoding still shows. The order on the wire is the vstat, checked_out
    // as one word, then the path.
    const bytes expected = wire().vstat(v.vstat).u32(1).str(std::string(1023, 'p')).b;
    EXPECT_EQ(hex(expected), hex(e.get()));
    EXPECT_LE(e.len, KESTO_VSTAT_ENCODE_SIZE);

    kesto_vstat_t back{};
    ASSERT_EQ(0, kesto_vstat_decode(e.len, e.buf, &back));
    EXPECT_TRUE(same(v.vstat, back.vstat));
    EXPECT_EQ(1, back.checked_out);
    EXPECT_EQ(std::string(1023, 'p'), back.path);
}

TEST(KestoVstat, PathsOf1024BytesAndNullRecords) {
    kesto_vstat_t v = sample_kesto_vstat(1023);
    v.path[1023] = 'p';  // no terminator in the array
    encoded e;
    // A refused encode must leave buf null, as there are no bytes for the caller to free.
    EXPECT_EQ(1062, kesto_vstat_encode(&v, &e.len, &e.buf));
    EXPECT_EQ(nullptr, e.buf);
    EXPECT_EQ(1072, kesto_vstat_encode(nullptr, &e.len, &e.buf));

    const bytes over = wire().vstat(sample_vstat(1)).u32(0).str(std::string(1024, 'p')).b;
    kesto_vstat_t back{};
    EXPECT_EQ(1001, kesto_vstat_decode(static_cast<uint32_t>(over.size()), reinterpret_cast<const char*>(over.data()),
                                       &back));
    // A null record is refused before anything is read.
    EXPECT_EQ(1072, kesto_vstat_decode(4, nullptr, nullptr));
    // With a record given, a null or empty buffer is a failed decode (1001), told apart from the
    // missing record above (1072).
    EXPECT_EQ(1001, kesto_vstat_decode(4, nullptr, &back));
    EXPECT_EQ(1001, kesto_vstat_decode(0, "", &back));
}

kesto_dirent_t sample_kesto_dirent(size_t name_len) {
    kesto_dirent_t d{};
    // The constants given to the fields here all differ, so two fields swapped on the wire or in
    // the record show up in the comparison.
    d.fileid = 0x80000010u;
    d.cookie = 0x40000001u;
    d.state = 0x20;
    d.word = 2;
    d.oid = sample_oid(1);
    d.mtype = 5;
    d.ver_oid = sample_oid(2);
    d.ver_mtype = 6;
    d.namlen = static_cast<uint16_t>(name_len);
    std::memset(d.name, 'n', name_len);
    d.flag = 1;
    return d;
}

// namlen is passed apart from d.namlen so that a test can build a name longer than the record can
// hold. The name leads the image and flag ends it.
bytes dirent_wire(const kesto_dirent_t& d, uint32_t namlen) {
    return wire()
        .str(std::string(namlen, 'n'))
        .u32(d.fileid)
        .u32(d.cookie)
        .u32(d.state)
        .u32(d.word)
        .oid(d.oid)
        .i32(d.mtype)
        .oid(d.ver_oid)
        .i32(d.ver_mtype)
        .u32(d.flag)
        .b;
}

TEST(KestoDirent, RoundTripWithTheLongestName) {
    // XDR fills a string up to a multiple of four bytes, so these lengths need 3, 1 and 2 bytes of
    // padding; 258 is the longest name accepted.
    for (size_t len : {size_t{1}, size_t{255}, size_t{258}}) {
        kesto_dirent_t d = sample_kesto_dirent(len);
        encoded e;
        ASSERT_EQ(0, kesto_dirent_encode(&d, &e.len, &e.buf)) << len;
        EXPECT_EQ(hex(dirent_wire(d, static_cast<uint32_t>(len))), hex(e.get()));
        EXPECT_LE(e.len, KESTO_DIRENT_ENCODE_SIZE);
        kesto_dirent_t back{};
        ASSERT_EQ(0, kesto_dirent_decode(e.len, e.buf, &back));
        EXPECT_EQ(d.fileid, back.fileid);
        EXPECT_EQ(d.cookie, back.cookie);
        EXPECT_EQ(d.state, back.state);
        EXPECT_EQ(d.word, back.word);
        EXPECT_TRUE(same(d.oid, back.oid));
        EXPECT_EQ(d.mtype, back.mtype);
        EXPECT_TRUE(same(d.ver_oid, back.ver_oid));
        EXPECT_EQ(d.ver_mtype, back.ver_mtype);
        EXPECT_EQ(d.namlen, back.namlen);
        // The whole name area is compared, so the bytes after the name must still be zero: a
        // decoder that wrote stray bytes there would fail.
        EXPECT_EQ(0, std::memcmp(d.name, back.name, sizeof d.name));
        EXPECT_EQ(d.flag, back.flag);
    }
}

TEST(KestoDirent, NamesOverTheAreaAreRefused) {
    kesto_dirent_t d = sample_kesto_dirent(258);
    const bytes over = dirent_wire(d, 259);
    kesto_dirent_t back{};
    std::memset(&back, 0, sizeof back);
    EXPECT_EQ(1001, kesto_dirent_decode(static_cast<uint32_t>(over.size()), reinterpret_cast<const char*>(over.data()),
                                        &back));
    // The length read stays in the record; nothing was written past the area.
    EXPECT_EQ(259u, back.namlen);
    // flag is the last word on the wire and was sent as 1, so a zero here shows that decoding
    // stopped at the name.
    EXPECT_EQ(0, back.flag);
    d.namlen = 259;
    encoded e;
    EXPECT_EQ(1062, kesto_dirent_encode(&d, &e.len, &e.buf));
    EXPECT_EQ(1072, kesto_dirent_encode(nullptr, &e.len, &e.buf));
    EXPECT_EQ(1072, kesto_dirent_decode(0, nullptr, nullptr));
}

// The longest path passes both ways and one byte more is refused. The last check offers four bytes
// fewer than a good record, which cuts off the generation word.
TEST(KestoScope, RoundTripAndLimits) {
    kesto_scope_t s{};
    s.scope_oid = sample_uuid(4);
    s.root_parent_oid = sample_uuid(5);
    std::memset(s.path, 'r', 1023);
    s.generation = 42;
    encoded e;
    ASSERT_EQ(0, kesto_scope_encode(&s, &e.len, &e.buf));
    EXPECT_EQ(hex(wire().uuid(s.scope_oid).uuid(s.root_parent_oid).str(std::string(1023, 'r')).u32(42).b),
              hex(e.get()));
    EXPECT_LE(e.len, KESTO_SCOPE_ENCODE_SIZE);
    kesto_scope_t back{};
    ASSERT_EQ(0, kesto_scope_decode(e.len, e.buf, &back));
    EXPECT_TRUE(same(s.scope_oid, back.scope_oid));
    EXPECT_TRUE(same(s.root_parent_oid, back.root_parent_oid));
    EXPECT_STREQ(s.path, back.path);
    EXPECT_EQ(42u, back.generation);

    const bytes over = wire().uuid(s.scope_oid).uuid(s.root_parent_oid).str(std::string(1024, 'r')).u32(42).b;
    EXPECT_EQ(1001, kesto_scope_decode(static_cast<uint32_t>(over.size()), reinterpret_cast<const char*>(over.data()),
                                       &back));
    EXPECT_EQ(1072, kesto_scope_encode(nullptr, &e.len, &e.buf));
    EXPECT_EQ(1072, kesto_scope_decode(0, nullptr, nullptr));
    // A cut record does not decode.
    EXPECT_EQ(1001, kesto_scope_decode(e.len - 4, e.buf, &back));
}

TEST(KestoSyncElemInfo, RoundTripWithThreeLongestPaths) {
    kesto_synceleminfo_t s{};
    // All three paths are at 1023 bytes at once, because only then does the record reach the size
    // the constant must cover.
    std::memset(s.path, 'a', 1023);
    s.parent_oid = sample_uuid(6);
    s.replica_uuid = sample_uuid(7);
    s.obj_oid = sample_uuid(8);
    std::memset(s.prev_version, 'b', 1023);
    std::memset(s.curr_version, 'c', 1023);
    encoded e;
    ASSERT_EQ(0, kesto_synceleminfo_encode(&s, &e.len, &e.buf));
    EXPECT_EQ(hex(wire()
                      .str(std::string(1023, 'a'))
                      .uuid(s.parent_oid)
                      .uuid(s.replica_uuid)
                      .uuid(s.obj_oid)
                      .str(std::string(1023, 'b'))
                      .str(std::string(1023, 'c'))
                      .b),
              hex(e.get()));
    EXPECT_LE(e.len, KESTO_SYNCELEMINFO_ENCODE_SIZE);
    kesto_synceleminfo_t back{};
    ASSERT_EQ(0, kesto_synceleminfo_decode(e.len, e.buf, &back));
    EXPECT_STREQ(s.path, back.path);
    EXPECT_TRUE(same(s.parent_oid, back.parent_oid));
    EXPECT_TRUE(same(s.replica_uuid, back.replica_uuid));
    EXPECT_TRUE(same(s.obj_oid, back.obj_oid));
    EXPECT_STREQ(s.prev_version, back.prev_version);
    EXPECT_STREQ(s.curr_version, back.curr_version);

    // Only the last path loses its terminator, and it is also the last field on the wire, so the
    // fields before it are all good. A second encoder object is used because e still owns the
    // bytes of the good record.
    s.curr_version[1023] = 'c';
    encoded e2;
    EXPECT_EQ(1062, kesto_synceleminfo_encode(&s, &e2.len, &e2.buf));
    EXPECT_EQ(1072, kesto_synceleminfo_encode(nullptr, &e2.len, &e2.buf));
    EXPECT_EQ(1072, kesto_synceleminfo_decode(0, nullptr, nullptr));
}

TEST(KestoGeneral, RoutineRecordAndSizeAreRequired) {
    kesto_scope_t s{};
    encoded e;
    // The size argument is the room the encoder may use. The empty scope takes 40 bytes: two uuids
    // of 16, a word for the zero path length and the generation word. So 16 is too little and 64
    // is enough, and len reports the 40 used.
    EXPECT_EQ(1072, kesto_xdr_encode(nullptr, &s, 100, &e.len, &e.buf));
    EXPECT_EQ(1072, kesto_xdr_encode(xdr_proc<do_xdr_kesto_scope_t>, &s, 0, &e.len, &e.buf));
    // A buffer too small for the record.
    EXPECT_EQ(1062, kesto_xdr_encode(xdr_proc<do_xdr_kesto_scope_t>, &s, 16, &e.len, &e.buf));
    ASSERT_EQ(0, kesto_xdr_encode(xdr_proc<do_xdr_kesto_scope_t>, &s, 64, &e.len, &e.buf));
    EXPECT_EQ(40u, e.len);
    EXPECT_EQ(1072, kesto_xdr_decode(nullptr, e.len, e.buf, &s));
    EXPECT_EQ(0, kesto_xdr_decode(xdr_proc<do_xdr_kesto_scope_t>, e.len, e.buf, &s));
}

}  // namespace
