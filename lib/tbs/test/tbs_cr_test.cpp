// Configuration records: the compressed copies the agent makes, the format
// choice, the XDR of the full record, and the round trip through the
// compressed form.
#include "lib/tbs/tbs_cr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/rpc/compress.h"
#include "lib/rpc/xdrstg.h"
#include "lib/tbs/tbs_xdr.h"

namespace {

using cr_bytes = std::vector<uint8_t>;

// The record points at the string's own bytes and owns nothing, so it is not handed to
// tbs_cr_free_compressed_stg; that is for records the library allocated.
tbs_cr_compressed_t compressed(uint32_t format, const std::string& data) {
    return tbs_cr_compressed_t{format, static_cast<uint32_t>(data.size()), const_cast<char*>(data.data())};
}

TEST(TbsCrCompressed, CopiesAreNewRecordsWithNewBytes) {
    const std::string data = "compressed bytes";
    tbs_cr_compressed_t src = compressed(1, data);
    tbs_cr_compressed_t* copy = nullptr;
    ASSERT_EQ(0, tbs_cr_vx_to_cr_compressed(&src, &copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(1u, copy->format_version);
    EXPECT_EQ(data.size(), copy->length);
    // A different address with equal contents below shows that the bytes were duplicated and not
    // shared.
    EXPECT_NE(src.bytes, copy->bytes);
    // Compressed data may contain zero bytes, so the length decides where it ends, not a
    // terminator.
    EXPECT_EQ(data, std::string(copy->bytes, copy->length));
    tbs_cr_free_compressed_stg(copy);
    // Freeing a null record is allowed, so cleanup code needs no test of its own.
    tbs_cr_free_compressed_stg(nullptr);
}

TEST(TbsCrCompressed, EmptyRecordsCopyAndOtherFormatsDoNot) {
    tbs_cr_compressed_t empty = compressed(1, "");
    tbs_cr_compressed_t* copy = nullptr;
    ASSERT_EQ(0, tbs_cr_vx_to_cr_compressed(&empty, &copy));
    EXPECT_EQ(0u, copy->length);
    tbs_cr_free_compressed_stg(copy);

    tbs_cr_compressed_t other = compressed(2, "xx");
    // The pointer still holds the address of the record just freed. Clearing it lets the last
    // check show that a refused copy leaves no record behind.
    copy = nullptr;
    EXPECT_EQ(1001, tbs_cr_vx_to_cr_compressed(&other, &copy));
    EXPECT_EQ(nullptr, copy);
}

// A record built on the heap with every list, null entries included.
struct heap_cr {
    tbs_cr_t cr{};

    // Builds the pointer array with stg_malloc because the destructor hands it to the library's
    // free function. Null entries are kept as they are. The matching count field is set separately
    // and must equal the number of entries.
    template <class T>
    static T** list(std::vector<T*> entries) {
        auto** l = static_cast<T**>(stg_malloc(sizeof(T*) * entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) l[i] = entries[i];
        return l;
    }
    // Copies the struct bit by bit into a heap block, so ownership of its strings passes to the
    // new record. They must come from s() or be null, never be literals.
    template <class T>
    static T* rec(const T& v) {
        auto* r = static_cast<T*>(stg_malloc(sizeof(T)));
        *r = v;
        return r;
    }
    static char* s(const char* text) { return stg_strdup(text); }

    // big_size becomes the size of the first non_tavo_p element, and it decides the format: 1000
    // fits format 5, while a size beyond 32 signed bits needs format 6.
    explicit heap_cr(int64_t big_size = 1000) {
        cr.build_time = 1700000000;
        cr.build_flags = 0x11;
        cr.build_status = 0x22;
        cr.host = s("buildhost");
        cr.user = s("builder");
        cr.group = nullptr;
        cr.build_dir = s("/src/lib");
        cr.target = s("libx.a");
        tbs_uuid_gen(&cr.view_uuid);
        tbs_uuid_gen(&cr.replica_uuid);
        cr.view_tag = s("view1");
        cr.ref_time = {1700000001, 250};
        cr.script = s("make all");
        cr.ndos = 2;
        cr.n_script_lines = 3;
        // A null in the middle shows that lists are walked by count and do not stop at the first
        // null.
        cr.script_lines = list<char>({s("cc -c a.c"), nullptr, s("ar r libx.a a.o")});
        cr.n_vars = 2;
        cr.vars = list<tbs_cr_var_t>({rec(tbs_cr_var_t{s("CC"), s("cc"), 1}), nullptr});
        tbs_cr_fs_predef_t obj{s("/usr/include/stdio.h"), s("host"), 0x10, 1, 2, big_size, 0644, 5, 6};
        cr.n_non_tavo = 2;
        // The second element has a null host and a negative size, so the tests see whether -7
        // keeps its sign in a 32-bit field.
        cr.non_tavo_p =
            list<tbs_cr_fs_predef_t>({rec(obj), rec(tbs_cr_fs_predef_t{s("b"), nullptr, 0, 0, 0, -7, 0, 0, 0})});
        cr.n_notes = 1;
        cr.notes = list<char>({s("note")});
        tbs_cr_vob_ref_t ref{s("/vobs/x"), {}, {}};
        tbs_uuid_gen(&ref.family_uuid);
        cr.n_vob_refs = 1;
        cr.vob_refs = list<tbs_cr_vob_ref_t>({rec(ref)});
        tbs_cr_mfs_obj_desc_t vobj{};
        tbs_uuid_t elem;
        tbs_uuid_gen(&elem);
        tbs_uuid_to_oid(&elem, &vobj.elem_oid);
        vobj.event_time = -100;
        vobj.vob_index = 3;
        // This is the largest flag value that fits in 16 bits, so the default record stays in
        // format 5. One more, 0x10000, tips it into format 6.
        vobj.result_obj_flags = 0xFFFF;
        vobj.obj_type = 9;
        vobj.branch_no = 65535;
        vobj.pname = s("a.c");
        cr.n_tavo = 1;
        cr.tavo_p = list<tbs_cr_mfs_obj_desc_t>({rec(vobj)});
        cr.n_counts = 1;
        cr.counts = list<tbs_cr_count_t>({rec(tbs_cr_count_t{s("objs"), 4})});
    }
    // Frees the lists, records and strings together. The struct must not be copied, since both
    // destructors would then free the same memory.
    ~heap_cr() { tbs_cr_free_cr_stg(&cr); }
};

// The record's encoding, as the compressed form holds it before compression.
cr_bytes encode_cr(tbs_cr_t* cr) {
    // The stream begins with 64 bytes of storage and grows as the record is written. Its bytes
    // have to be copied out before it is destroyed.
    xdr_stream x{};
    EXPECT_EQ(0, xdrstg_create(&x, 64, XDR_OP_ENCODE));
    // Encoding also writes to the record: it stores the chosen format in format_version.
    EXPECT_TRUE(xdr_tbs_cr_t(&x, cr));
    cr_bytes out(x.base, x.base + xdrs_getpos(&x));
    xdrstg_destroy(&x);
    return out;
}

TEST(TbsCrFormat, SizesAndFlagsChooseTheFormat) {
    heap_cr small;
    EXPECT_EQ(5, tbs_cr_get_fmt_vers(&small.cr));
    // 3 << 30 is 3221225472, above the signed 32-bit limit of 2147483647.
    heap_cr big(int64_t{3} << 30);
    EXPECT_EQ(6, tbs_cr_get_fmt_vers(&big.cr));
    // Flags wider than 16 bits need format 6 too: format 5 would cut them.
    small.cr.tavo_p[0]->result_obj_flags = 0x10000;
    EXPECT_EQ(6, tbs_cr_get_fmt_vers(&small.cr));
    // Format 4 is accepted for reading, although the records here are given 5 or 6.
    for (int32_t f : {4, 5, 6}) EXPECT_EQ(1, tbs_cr_is_supported_fmt(&f));
    for (int32_t f : {0, 3, 7, -1}) EXPECT_EQ(0, tbs_cr_is_supported_fmt(&f));
}

TEST(TbsCrXdr, FormatFiveElementsUseShortFlagsAndThirtyTwoBitSizes) {
    char path[] = "p";
    tbs_cr_fs_predef_t obj{path, nullptr, 0x1234, 7, 8, -2, 0644, 9, 10};
    alignas(8) uint8_t buf[128];
    xdr_stream x{};
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    // Despite the v6 in its name, this proc handles the element form of format 5, with a 32-bit
    // size and flags limited to 16 bits.
    ASSERT_TRUE(xdr_tbs_cr_fs_predef_v6_t(&x, &obj));
    // Ten units in field order: length 1, 'p' with padding, the null host as all ones, the flags
    // widened to a full unit, 7, 8, -2 in two's complement, octal 0644 as 0x1a4, 9 and 10.
    const cr_bytes golden = {0, 0, 0, 1, 'p',  0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0, 0, 0x12, 0x34, 0, 0, 0, 7,
                             0, 0, 0, 8, 0xff, 0xff, 0xff, 0xfe, 0,    0,    0x01, 0xa4, 0, 0, 0,    9,    0, 0, 0, 10};
    EXPECT_EQ(golden, cr_bytes(buf, buf + xdrs_getpos(&x)));

    tbs_cr_fs_predef_t back{};
    // The position is read before the call resets the stream, so decoding is limited to the 40
    // bytes just written.
    xdrmem_create(&x, buf, xdrs_getpos(&x), XDR_OP_DECODE);
    ASSERT_TRUE(xdr_tbs_cr_fs_predef_v6_t(&x, &back));
    // The 32-bit field must be sign-extended: 0xfffffffe is -2 here, not 4294967294.
    EXPECT_EQ(-2, back.size);
    EXPECT_EQ(0x1234u, back.result_obj_flags);
    EXPECT_STREQ("p", back.pname);
    EXPECT_EQ(nullptr, back.host);
    xdr_free(xdr_proc<xdr_tbs_cr_fs_predef_v6_t>, &back);

    // What format 5 cannot carry is refused, not cut.
    obj.result_obj_flags = 0x10000;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_tbs_cr_fs_predef_v6_t(&x, &obj));
    // The flags go back to a value that fits, so the next refusal can come from the size alone.
    // Cut to 32 bits, 1 << 32 would turn into 0 without notice.
    obj.result_obj_flags = 1;
    obj.size = int64_t{1} << 32;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_tbs_cr_fs_predef_v6_t(&x, &obj));

    tbs_cr_mfs_obj_desc_t vobj{};
    vobj.result_obj_flags = 0x10000;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_tbs_cr_mfs_obj_desc_v6_t(&x, &vobj));
}

TEST(TbsCrXdr, ListsCarryTheirCountTwice) {
    heap_cr h;
    const cr_bytes wire = encode_cr(&h.cr);
    // Format, time, two words, then the strings: the first unit is the format.
    ASSERT_GE(wire.size(), 4u);
    // Units are big-endian, so a small number sits in the fourth byte.
    EXPECT_EQ(5, wire[3]);
    EXPECT_EQ(5, h.cr.format_version);
    // Decoding it back and encoding again gives the same bytes.
    tbs_cr_t back{};
    xdr_stream x{};
    // The decoder's stream takes a writable pointer. Working on a copy keeps wire intact for the
    // comparison below.
    std::vector<uint8_t> copy = wire;
    xdrmem_create(&x, copy.data(), static_cast<uint32_t>(copy.size()), XDR_OP_DECODE);
    ASSERT_TRUE(xdr_tbs_cr_t(&x, &back));
    EXPECT_EQ(wire, encode_cr(&back));
    EXPECT_EQ(3u, back.n_script_lines);
    EXPECT_EQ(nullptr, back.script_lines[1]);
    EXPECT_EQ(nullptr, back.vars[1]);
    EXPECT_EQ(-7, back.non_tavo_p[1]->size);
    EXPECT_STREQ("ar r libx.a a.o", back.script_lines[2]);
    // A record filled by decoding goes to the _xdr free function, while one built from stg blocks,
    // such as heap_cr, goes to the _stg one.
    tbs_cr_free_cr_xdr(&back);
}

TEST(TbsCrXdr, BadFormatsAndCountsAreRefused) {
    heap_cr h;
    const cr_bytes wire = encode_cr(&h.cr);
    // Format 7.
    cr_bytes bad = wire;
    bad[3] = 7;
    tbs_cr_t back{};
    xdr_stream x{};
    xdrmem_create(&x, bad.data(), static_cast<uint32_t>(bad.size()), XDR_OP_DECODE);
    EXPECT_FALSE(xdr_tbs_cr_t(&x, &back));
    // A failed decode may leave part of the record allocated, so the caller frees it even then.
    // That works because back started out zeroed.
    tbs_cr_free_cr_xdr(&back);

    // The script lines' second count above the first.
    tbs_cr_t none{};
    // A record with null strings and empty lists has fixed-size fields up to the first list, which
    // lets the offset be worked out by hand.
    none.format_version = 5;
    cr_bytes empty = encode_cr(&none);
    // Units: format, time, 2 words, 5 null strings, 2 uuids (8), string, timeval (2),
    // string, word, then the first list's two counts.
    const size_t counts = 4 * (1 + 1 + 2 + 5 + 8 + 1 + 2 + 1 + 1);
    ASSERT_GT(empty.size(), counts + 8);
    // The sum gives 22 units, or 88 bytes. Bytes 91 and 95 are the low bytes of the two counts, so
    // the list now claims 1 and then 2.
    empty[counts + 3] = 1;
    empty[counts + 7] = 2;
    back = {};
    xdrmem_create(&x, empty.data(), static_cast<uint32_t>(empty.size()), XDR_OP_DECODE);
    EXPECT_FALSE(xdr_tbs_cr_t(&x, &back));
    tbs_cr_free_cr_xdr(&back);
}

TEST(TbsCrRoundTrip, CompressedFormGivesTheRecordBack) {
    // One size for each format: 1000 fits in 32 bits, while 5 << 30 is 5368709120 and needs format
    // 6.
    for (int64_t size : {int64_t{1000}, int64_t{5} << 30}) {
        heap_cr h(size);
        tbs_cr_compressed_t* ccr = nullptr;
        ASSERT_EQ(0, tbs_cr_to_compressed(&h.cr, &ccr));
        // This version belongs to the compressed wrapper and stays 1 for both sizes; the record
        // inside carries its own format, 5 or 6.
        EXPECT_EQ(1u, ccr->format_version);
        tbs_cr_t back{};
        ASSERT_EQ(0, tbs_cr_compressed_to_cr(ccr, &back));
        EXPECT_EQ(size > INT32_MAX ? 6 : 5, back.format_version);
        EXPECT_EQ(size, back.non_tavo_p[0]->size);
        EXPECT_STREQ("buildhost", back.host);
        EXPECT_EQ(1, tbs_uuid_eq(&h.cr.view_uuid, &back.view_uuid));
        // Comparing encodings covers the whole record, null list entries included, without a check
        // for each field.
        EXPECT_EQ(encode_cr(&h.cr), encode_cr(&back));
        tbs_cr_free_cr_xdr(&back);
        tbs_cr_free_compressed_stg(ccr);
    }
}

TEST(TbsCrRoundTrip, UndecodableCompressedRecordsGiveTheGenericStatus) {
    tbs_cr_t out{};
    const std::string junk = "not compressed at all";
    tbs_cr_compressed_t bad = compressed(1, junk);
    EXPECT_EQ(1001, tbs_cr_compressed_to_cr(&bad, &out));
    // Another format is refused rather than trusted.
    tbs_cr_compressed_t other = compressed(2, junk);
    EXPECT_EQ(1001, tbs_cr_compressed_to_cr(&other, &out));

    // Well compressed, but a record cut short: whatever was decoded is freed.
    heap_cr h;
    cr_bytes wire = encode_cr(&h.cr);
    // The bytes are cut before compression, so decompression succeeds and the failure comes from
    // decoding the record.
    wire.resize(wire.size() - 10);
    uint32_t clen = 0;
    char* c = compress_compress(static_cast<uint32_t>(wire.size()), reinterpret_cast<char*>(wire.data()), &clen);
    ASSERT_NE(nullptr, c);
    tbs_cr_compressed_t cut{1, clen, c};
    EXPECT_EQ(1001, tbs_cr_compressed_to_cr(&cut, &out));
    // The host lies near the start, far from the 10 missing bytes, so it had been decoded. A null
    // here shows that the output was cleared after the failure.
    EXPECT_EQ(nullptr, out.host);
    stg_free(c);
}

TEST(TbsCrCopy, DeepCopiesOnTheHeapAndInAnArea) {
    heap_cr h;
    tbs_cr_t copy{};
    ASSERT_EQ(0, tbs_cr_copy_cr(&h.cr, STG_AREA_HEAP, &copy));
    EXPECT_NE(h.cr.host, copy.host);
    EXPECT_STREQ(h.cr.host, copy.host);
    // The copy is checked level by level: the string, the list element and the string inside the
    // element each have a new address.
    EXPECT_NE(h.cr.non_tavo_p[0], copy.non_tavo_p[0]);
    EXPECT_NE(h.cr.non_tavo_p[0]->pname, copy.non_tavo_p[0]->pname);
    EXPECT_EQ(nullptr, copy.vars[1]);
    EXPECT_EQ(encode_cr(&h.cr), encode_cr(&copy));
    tbs_cr_free_cr_stg(&copy);

    stg_area_t area = stg_create_area(256);
    ASSERT_NE(STG_AREA_NULL, area);
    tbs_cr_t in_area{};
    ASSERT_EQ(0, tbs_cr_copy_cr(&h.cr, area, &in_area));
    EXPECT_STREQ("make all", in_area.script);
    EXPECT_STREQ("a.c", in_area.tavo_p[0]->pname);
    EXPECT_EQ(encode_cr(&h.cr), encode_cr(&in_area));
    // Deleting the area releases the copy in one step, so in_area gets no free call of its own and
    // must not be read afterwards.
    stg_delete_area(&area);
}

}  // namespace
