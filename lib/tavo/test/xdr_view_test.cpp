// View-protocol records: every request and reply record is encoded and
// compared with its expected bytes on both stream paths, decoded, encoded
// again, checked and freed (ASan and LeakSanitizer watch the frees).
#include "lib/tavo/xdr_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/tavo/test/view_wire_util.h"

namespace {

using namespace view_testing;

// Encoding only reads the texts of a record.
char* txt(const char* s) { return const_cast<char*>(s); }

// Checks one record on both stream paths. The expected bytes are compared with the encoder's
// output and are also the decoder's input, so the decoder is not tested against the encoder's own
// work. Encoding the decoded copy again shows a field that was lost or misplaced. The
// type_identity_t keeps check out of template deduction, so a lambda or nullptr converts to the
// function type.
template <auto Proc, class T>
void round_trip(T& rec, const bytes& expected,
                const std::type_identity_t<std::function<void(const T&)>>& check = nullptr) {
    for (bool aligned : {true, false}) {
        SCOPED_TRACE(aligned ? "aligned stream" : "unaligned stream");
        EXPECT_EQ(hex(expected), hex(encode<Proc>(&rec, aligned)));
        T back{};
        // A failed assertion leaves only this helper, and the calling test goes on. decode also
        // requires all bytes to be read, so units left over at the end fail here.
        ASSERT_TRUE(decode<Proc>(expected, &back, aligned));
        EXPECT_EQ(hex(expected), hex(encode<Proc>(&back)));
        // The check must come before xdr_free, because it may read names that belong to back.
        if (check) check(back);
        EXPECT_TRUE(xdr_free(xdr_proc<Proc>, &back));
    }
}

// ---- Parts ----

TEST(ViewXdrParts, RequestHeaderGoldenBytes) {
    // The record is a bare header, so its encoding is the 32 bytes that open the other
    // header-bearing requests in these tests.
    view_null_req_t req{sample_hdr_req()};
    // Header word, xid, the view uuid with time_hi_and_version before
    // time_mid, the build handle.
    const bytes golden = wire()
                             .u32(0xfffffffe)
                             .u32(0xabcdef01)
                             .u32(0x10203049)
                             .u32(0x40795069)
                             .raw({0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0x00})
                             .u32(7)
                             .u32(8)
                             .b;
    // The literal checks the helper's output first, so round_trip then compares with bytes known
    // independently of it. The first unit, fffffffe, is the header word -2 in two's complement.
    EXPECT_EQ("fffffffeabcdef011020304940795069899aabbccddeef000000000700000008", hex(golden));
    round_trip<xdr_view_null_req_t>(req, golden, [&](const view_null_req_t& back) {
        EXPECT_EQ(-2, back.hdr.hdr_word);
        EXPECT_TRUE(same(req.hdr, back.hdr));
    });
}

TEST(ViewXdrParts, HeaderWordIsOneSignedUnit) {
    view_null_req_t req{sample_hdr_req()};
    // The field is wider than its unit. 2147483648 is one above INT32_MAX, and the encoder has to
    // refuse it rather than send a truncated value.
    req.hdr.hdr_word = int64_t{1} << 31;
    for (bool aligned : {true, false}) {
        alignas(8) uint8_t buf[64];
        xdr_stream x{};
        // buf is aligned to 8, so buf + 1 is an odd address and takes the other stream path. Sixty
        // bytes still fit behind it and the header needs 32, so the failure is not for lack of
        // room.
        xdrmem_create(&x, buf + (aligned ? 0 : 1), 60, XDR_OP_ENCODE);
        EXPECT_FALSE(xdr_view_null_req_t(&x, &req));
    }
    // The lowest value that fits has to come back with its sign, although the field is wider than
    // the unit.
    req.hdr.hdr_word = INT32_MIN;
    view_null_req_t back{};
    ASSERT_TRUE(decode<xdr_view_null_req_t>(encode<xdr_view_null_req_t>(&req), &back));
    EXPECT_EQ(INT32_MIN, back.hdr.hdr_word);
}

TEST(ViewXdrParts, SetAttrSendsDontCareForIdentitiesItDoesNotSet) {
    // Covers neither identity, each one alone, and both together with another flag, so a mix-up of
    // the two flags would show.
    for (uint32_t flags : {0u, uint32_t{VIEW_SATTR_USID}, uint32_t{VIEW_SATTR_GSID},
                           uint32_t{VIEW_SATTR_USID | VIEW_SATTR_GSID | VIEW_SATTR_SIZE}}) {
        view_setattr_req_t req{sample_hdr_req(), sample_fh(1), sample_sattr(flags)};
        const bytes expected = wire().hdr_req(req.hdr).fh(req.file).sattr(req.sattr).b;
        EXPECT_EQ(hex(expected), hex(encode<xdr_view_setattr_req_t>(&req)));
        view_setattr_req_t back{};
        ASSERT_TRUE(decode<xdr_view_setattr_req_t>(expected, &back));
        // Size and mode come back in all four cases, including flags 0: unlike the identities,
        // they are sent whether or not a flag selects them.
        EXPECT_EQ(0x0000000300000004ULL, back.sattr.size);
        EXPECT_EQ(0x80000000u | 0640, back.sattr.mode);
        // Decoding reads both identities as they came.
        EXPECT_EQ(
            1, credutl_sid_eq(&back.sattr.usid, (flags & VIEW_SATTR_USID) ? &req.sattr.usid : &CREDUTL_SID_DONTCARE));
        EXPECT_EQ(
            1, credutl_sid_eq(&back.sattr.gsid, (flags & VIEW_SATTR_GSID) ? &req.sattr.gsid : &CREDUTL_SID_DONTCARE));
    }
    // The size travels low word first.
    view_set_attr_t sa = sample_sattr(0);
    const bytes out = encode<xdr_view_set_attr_t>(&sa);
    // With no flags set, both identities are DONTCARE at 8 bytes each. The size therefore starts
    // at 12 + 8 + 8 = 28 and the whole record takes 52 bytes. For 0x0000000300000004 the unit 4
    // comes before the unit 3.
    ASSERT_EQ(12u + 8 + 8 + 8 + 16, out.size());
    EXPECT_EQ("0000000400000003", hex(bytes(out.begin() + 28, out.begin() + 36)));
}

// ---- Requests ----

TEST(ViewXdrRequests, Getattr) {
    view_getattr_req_t req{sample_hdr_req(), sample_fh(2)};
    round_trip<xdr_view_getattr_req_t>(req, wire().hdr_req(req.hdr).fh(req.file).b, [&](const view_getattr_req_t& b) {
        EXPECT_TRUE(same(req.hdr, b.hdr));
        EXPECT_TRUE(same(req.file, b.file));
    });
}

TEST(ViewXdrRequests, DirRequest) {
    // The names in the input records are literals or local strings, so only decoded copies may go
    // to xdr_free, not req itself.
    view_dir_req_t req{sample_hdr_req(), sample_fh(3), txt("victim.c"), {100, 200}};
    round_trip<xdr_view_dir_req_t>(req, wire().hdr_req(req.hdr).fh(req.dir).str("victim.c").tv(req.req_time).b,
                                   [](const view_dir_req_t& b) {
                                       EXPECT_STREQ("victim.c", b.name);
                                       EXPECT_EQ(200, b.req_time.tv_usec);
                                   });
}

TEST(ViewXdrRequests, LookupWithAndWithoutResidual) {
    view_lookup_req_t req{sample_hdr_req(), sample_fh(4), txt("src"), 3, txt("/a/b")};
    round_trip<xdr_view_lookup_req_t>(req, wire().hdr_req(req.hdr).fh(req.dir).str("src").i32(3).str("/a/b").b,
                                      [](const view_lookup_req_t& b) {
                                          EXPECT_STREQ("src", b.name);
                                          EXPECT_STREQ("/a/b", b.residual);
                                          EXPECT_EQ(3, b.warp_opt);
                                      });
    // A null residual is sent as a length of -1 with no bytes after it, and must come back as null
    // rather than as an empty string.
    req.residual = nullptr;
    round_trip<xdr_view_lookup_req_t>(req, wire().hdr_req(req.hdr).fh(req.dir).str("src").i32(3).i32(-1).b,
                                      [](const view_lookup_req_t& b) { EXPECT_EQ(nullptr, b.residual); });
}

TEST(ViewXdrRequests, LookupNamesStopAt255Bytes) {
    const std::string n255(255, 'n');
    view_lookup_req_t req{sample_hdr_req(), sample_fh(4), txt(n255.c_str()), 0, nullptr};
    round_trip<xdr_view_lookup_req_t>(req, wire().hdr_req(req.hdr).fh(req.dir).str(n255).i32(0).i32(-1).b);

    const std::string n256(256, 'n');
    // The units after the name are valid, so the length of 256 is the only reason for the decoder
    // to refuse. The 255-byte name above is the longest that passes.
    const bytes too_long = wire().hdr_req(req.hdr).fh(req.dir).str(n256).i32(0).i32(-1).b;
    view_lookup_req_t back{};
    EXPECT_FALSE(decode<xdr_view_lookup_req_t>(too_long, &back));
    // The rejected name leaves its pointer null, so the free that follows finds nothing half built
    // there.
    EXPECT_EQ(nullptr, back.name);
    xdr_free(xdr_proc<xdr_view_lookup_req_t>, &back);
    // The same limit holds when sending, so an overlong name is caught before it reaches the wire.
    req.name = txt(n256.c_str());
    alignas(8) uint8_t buf[1024];
    xdr_stream x{};
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_view_lookup_req_t(&x, &req));
}

TEST(ViewXdrRequests, ReplicaRoot) {
    // 1023 bytes is the longest text accepted. The variant below adds one character, and 1024 must
    // fail to decode.
    const std::string text(1023, 't');
    view_replica_root_req_t req{sample_hdr_req(), sample_oid(5), sample_uuid(6), txt("/view"), txt(text.c_str()), 1,
                                txt("x/y")};
    round_trip<xdr_view_replica_root_req_t>(
        req, wire().hdr_req(req.hdr).oid(req.vob_oid).uuid(req.replica_uuid).str("/view").str(text).i32(1).str("x/y").b,
        [&](const view_replica_root_req_t& b) {
            EXPECT_EQ(text, b.text);
            EXPECT_TRUE(same(req.replica_uuid, b.replica_uuid));
            EXPECT_TRUE(same(req.vob_oid, b.vob_oid));
        });
    const bytes over =
        wire().hdr_req(req.hdr).oid(req.vob_oid).uuid(req.replica_uuid).str("/view").str(text + "t").i32(1).i32(-1).b;
    view_replica_root_req_t back{};
    EXPECT_FALSE(decode<xdr_view_replica_root_req_t>(over, &back));
    // Decoding stopped at the text, after the earlier path had been read, so the partly filled
    // record still has to be freed.
    xdr_free(xdr_proc<xdr_view_replica_root_req_t>, &back);
}

TEST(ViewXdrRequests, Setattr) {
    // Both identity flags are set on purpose of the comparison below: an identity without its flag
    // would come back as DONTCARE and no longer equal the one in req.
    view_setattr_req_t req{sample_hdr_req(), sample_fh(7),
                           sample_sattr(VIEW_SATTR_USID | VIEW_SATTR_GSID | VIEW_SATTR_MTIME)};
    round_trip<xdr_view_setattr_req_t>(req, wire().hdr_req(req.hdr).fh(req.file).sattr(req.sattr).b,
                                       [&](const view_setattr_req_t& b) {
                                           EXPECT_TRUE(same(req.file, b.file));
                                           EXPECT_TRUE(same(req.sattr, b.sattr));
                                       });
}

TEST(ViewXdrRequests, Readlink) {
    view_readlink_req_t req{sample_hdr_req(), sample_fh(8), 1024};
    round_trip<xdr_view_readlink_req_t>(req, wire().hdr_req(req.hdr).fh(req.file).u32(1024).b);
}

TEST(ViewXdrRequests, CreateMkdirSymlink) {
    // Only the mode flag is set, so both identities travel as DONTCARE. The check therefore looks
    // at other fields and leaves the comparison of attributes to the wire bytes.
    view_create_req_t c{sample_hdr_req(), sample_fh(9), txt("new.o"), sample_sattr(VIEW_SATTR_MODE), 260, {5, 6}};
    round_trip<xdr_view_create_req_t>(
        c, wire().hdr_req(c.hdr).fh(c.dir).str("new.o").sattr(c.sattr).u32(260).tv(c.req_time).b,
        [](const view_create_req_t& b) {
            EXPECT_STREQ("new.o", b.name);
            EXPECT_EQ(260u, b.cltxt_bufsize);
        });
    view_mkdir_req_t m{sample_hdr_req(), sample_fh(10), txt("dir"), sample_sattr(0), {7, 8}};
    round_trip<xdr_view_mkdir_req_t>(m, wire().hdr_req(m.hdr).fh(m.dir).str("dir").sattr(m.sattr).tv(m.req_time).b);
    // The link text follows the name directly and comes before the attributes, the reverse of what
    // a layout modelled on create would suggest.
    view_symlink_req_t s{sample_hdr_req(), sample_fh(11), txt("ln"), txt("../target"), sample_sattr(0), {9, 10}};
    round_trip<xdr_view_symlink_req_t>(
        s, wire().hdr_req(s.hdr).fh(s.dir).str("ln").str("../target").sattr(s.sattr).tv(s.req_time).b,
        [](const view_symlink_req_t& b) { EXPECT_STREQ("../target", b.text); });
}

TEST(ViewXdrRequests, LinkAndRename) {
    // The two handles have different seeds, so sending the directory before the file would change
    // the bytes. Rename below relies on the same for its two directories.
    view_link_req_t l{sample_hdr_req(), sample_fh(12), sample_fh(13), txt("hard"), {1, 2}};
    round_trip<xdr_view_link_req_t>(l, wire().hdr_req(l.hdr).fh(l.file).fh(l.dir).str("hard").tv(l.req_time).b);
    view_rename_req_t r{sample_hdr_req(), sample_fh(14), txt("old"), sample_fh(15), txt("new"), {3, 4}};
    round_trip<xdr_view_rename_req_t>(
        r, wire().hdr_req(r.hdr).fh(r.from_dir).str("old").fh(r.to_dir).str("new").tv(r.req_time).b,
        [](const view_rename_req_t& b) {
            EXPECT_STREQ("old", b.from_name);
            EXPECT_STREQ("new", b.to_name);
        });
}

TEST(ViewXdrRequests, ReaddirAndReaddirExtDropTheirInt) {
    view_readdir_req_t r{sample_hdr_req(), sample_fh(16), 0x40000002u, 8192};
    // The zero between cookie and size has no field in the record. The encoder supplies it, and
    // leaving it out would shift size by one unit.
    round_trip<xdr_view_readdir_req_t>(r, wire().hdr_req(r.hdr).fh(r.dir).u32(0x40000002u).i32(0).u32(8192).b);
    // Whatever int the driver sends is read and dropped.
    view_readdir_req_t back{};
    ASSERT_TRUE(decode<xdr_view_readdir_req_t>(wire().hdr_req(r.hdr).fh(r.dir).u32(9).i32(77).u32(100).b, &back));
    // Cookie 9 and size 100 stand on either side of the 77, so both are right only if exactly one
    // unit was skipped.
    EXPECT_EQ(9u, back.cookie);
    EXPECT_EQ(100u, back.size);

    view_readdir_ext_req_t e{sample_hdr_req(), sample_fh(17), 3, txt("only"), 2, 4096};
    round_trip<xdr_view_readdir_ext_req_t>(e,
                                           wire().hdr_req(e.hdr).fh(e.dir).u32(3).i32(0).str("only").u32(2).u32(4096).b,
                                           [](const view_readdir_ext_req_t& b) { EXPECT_STREQ("only", b.name); });
    // An empty name is sent as length 0, which is distinct from the -1 used for null.
    e.name = txt("");
    round_trip<xdr_view_readdir_ext_req_t>(e, wire().hdr_req(e.hdr).fh(e.dir).u32(3).i32(0).str("").u32(2).u32(4096).b);
}

TEST(ViewXdrRequests, InvalidateChangeMtypeChangeOidGpath) {
    // The two oids lie next to each other on the wire and have the same type. Seeds 18 and 19 keep
    // them apart, so an exchange would show.
    view_invalidate_req_t inv{sample_hdr_req(), 4, sample_oid(18), sample_oid(19), txt("gone")};
    round_trip<xdr_view_invalidate_req_t>(
        inv, wire().hdr_req(inv.hdr).i32(4).oid(inv.vob_oid).oid(inv.obj_oid).str("gone").b);
    view_change_mtype_req_t cm{sample_hdr_req(), sample_fh(20), 26};
    round_trip<xdr_view_change_mtype_req_t>(cm, wire().hdr_req(cm.hdr).fh(cm.file).i32(26).b);
    view_change_oid_req_t co{sample_hdr_req(), sample_fh(21), 1};
    round_trip<xdr_view_change_oid_req_t>(co, wire().hdr_req(co.hdr).fh(co.file).i32(1).b);
    // The -1 is sent as a signed unit, ffffffff, and the two sizes after it are unsigned.
    view_gpath_req_t gp{sample_hdr_req(), sample_fh(22), -1, 1024, 2048};
    round_trip<xdr_view_gpath_req_t>(gp, wire().hdr_req(gp.hdr).fh(gp.file).i32(-1).u32(1024).u32(2048).b);
}

TEST(ViewXdrRequests, ShortInputFailsEveryRequestAndFreesCleanly) {
    view_rename_req_t r{sample_hdr_req(), sample_fh(14), txt("old"), sample_fh(15), txt("new"), {3, 4}};
    const bytes full = encode<xdr_view_rename_req_t>(&r);
    // Each cut ends on a unit boundary, from no input at all up to one unit less than the full
    // request, so every missing tail of whole units has to be noticed.
    for (size_t cut = 0; cut < full.size(); cut += 4) {
        view_rename_req_t back{};
        EXPECT_FALSE(decode<xdr_view_rename_req_t>(bytes(full.begin(), full.begin() + cut), &back)) << cut;
        // Depending on the cut, neither name, only the first, or both may have been decoded. back
        // starts zeroed, so pointers the decoder did not reach are null when the record is freed.
        xdr_free(xdr_proc<xdr_view_rename_req_t>, &back);
    }
}

// ---- Replies ----

TEST(ViewXdrReplies, NullAndDirReplies) {
    view_null_reply_t n{sample_hdr_reply(0)};
    round_trip<xdr_view_null_reply_t>(n, wire().hdr_reply(n.hdr).b);

    view_dir_reply_t d{sample_hdr_reply(0), sample_vstat(1)};
    round_trip<xdr_view_dir_reply_t>(d, wire().hdr_reply(d.hdr).vstat(d.vstat).b,
                                     [&](const view_dir_reply_t& b) { EXPECT_TRUE(same(d.vstat, b.vstat)); });
    // The record is filled in, but a nonzero status stops the encoding after the header. The
    // expected bytes are just xid and status, 8 in all.
    view_dir_reply_t failed{sample_hdr_reply(1063), sample_vstat(1)};
    round_trip<xdr_view_dir_reply_t>(failed, wire().hdr_reply(failed.hdr).b);

    view_dir_mod_reply_t dm{sample_hdr_reply(0), sample_vstat(2), 1};
    round_trip<xdr_view_dir_mod_reply_t>(dm, wire().hdr_reply(dm.hdr).vstat(dm.vstat).u32(1).b);
    // The flag after the attributes depends on the status too, so nothing follows the header here
    // either.
    dm.hdr.status = 1085;
    round_trip<xdr_view_dir_mod_reply_t>(dm, wire().hdr_reply(dm.hdr).b);
}

TEST(ViewXdrReplies, RootReply) {
    // The attributes come before the handle here, while in the lookup and create replies the
    // handle comes first.
    view_root_reply_t r{sample_hdr_reply(0), sample_vstat(3), sample_fh(3), 1};
    round_trip<xdr_view_root_reply_t>(r, wire().hdr_reply(r.hdr).vstat(r.vstat).fh(r.file).u32(1).b,
                                      [&](const view_root_reply_t& b) {
                                          EXPECT_TRUE(same(r.vstat, b.vstat));
                                          EXPECT_TRUE(same(r.file, b.file));
                                          EXPECT_EQ(1, b.flag);
                                      });
}

TEST(ViewXdrReplies, LookupCarriesItsStateWordWhateverTheStatus) {
    view_lookup_reply_t ok{sample_hdr_reply(0), 0x20, sample_fh(4), sample_vstat(4), 6, 1, {1700000000, 1}};
    round_trip<xdr_view_lookup_reply_t>(
        ok, wire().hdr_reply(ok.hdr).u32(0x20).fh(ok.file).vstat(ok.vstat).u32(6).u32(1).tv(ok.lvut).b,
        [&](const view_lookup_reply_t& b) {
            EXPECT_TRUE(same(ok.file, b.file));
            EXPECT_TRUE(same(ok.vstat, b.vstat));
            EXPECT_TRUE(same(ok.lvut, b.lvut));
            EXPECT_EQ(6u, b.consumed);
        });

    // All fields are set, yet only the state word may follow the header on failure. That makes 12
    // bytes: the xid, 1052 as 0x41c, and 0x20.
    view_lookup_reply_t failed{sample_hdr_reply(1052), 0x20, sample_fh(4), sample_vstat(4), 6, 1, {1, 1}};
    const bytes golden = wire().u32(0x01020304).u32(1052).u32(0x20).b;
    EXPECT_EQ("010203040000041c00000020", hex(golden));
    round_trip<xdr_view_lookup_reply_t>(failed, golden, [](const view_lookup_reply_t& b) {
        EXPECT_EQ(1052, b.hdr.status);
        EXPECT_EQ(0x20u, b.state);
        // The failed reply carries no handle, so the field keeps the zero that back started with.
        EXPECT_EQ(0u, b.file.dbid);
    });
}

TEST(ViewXdrReplies, GetattrWithSuccessAccessDeniedAndOtherFailures) {
    view_getattr_reply_t ok{sample_hdr_reply(0), sample_vstat(0), 0x800, sample_fh(5), {44, 55}, 1};
    const bytes expected = wire().hdr_reply(ok.hdr).vstat(ok.vstat).u32(0x800).fh(ok.file).tv(ok.lvut).u32(1).b;
    // The file-status size goes low word first: header, four words, a UNIX
    // identity (16 bytes) and DONTCARE (8) come before it.
    EXPECT_EQ("0000000200000001", hex(bytes(expected.begin() + 48, expected.begin() + 56)));
    round_trip<xdr_view_getattr_reply_t>(ok, expected, [&](const view_getattr_reply_t& b) {
        EXPECT_TRUE(same(ok.vstat, b.vstat));
        EXPECT_TRUE(same(ok.file, b.file));
        EXPECT_EQ(0x800u, b.state);
        // The low unit 2 and the high unit 1 have to be joined as 0x100000002. Reading them in the
        // other order would give 0x200000001.
        EXPECT_EQ(0x100000002LL, b.vstat.fstat.size);
    });

    // With status 1063 the state word still follows the header, but the attributes, handle and
    // times do not, so the reply takes 12 bytes.
    view_getattr_reply_t denied{sample_hdr_reply(1063), sample_vstat(0), 0x1400, sample_fh(5), {44, 55}, 1};
    round_trip<xdr_view_getattr_reply_t>(denied, wire().hdr_reply(denied.hdr).u32(0x1400).b,
                                         [](const view_getattr_reply_t& b) { EXPECT_EQ(0x1400u, b.state); });
    // For a different failure even the state word is left out, although the record holds one. A
    // reader must look at the status to know whether 8 or 12 bytes were sent.
    view_getattr_reply_t other{sample_hdr_reply(1052), sample_vstat(0), 0x1400, sample_fh(5), {44, 55}, 1};
    round_trip<xdr_view_getattr_reply_t>(other, wire().hdr_reply(other.hdr).b);
}

TEST(ViewXdrReplies, ReadlinkCleartextAndGpath) {
    view_readlink_reply_t rl{sample_hdr_reply(0), 9, txt("../target")};
    round_trip<xdr_view_readlink_reply_t>(rl, wire().hdr_reply(rl.hdr).u32(9).str("../target").b,
                                          [](const view_readlink_reply_t& b) { EXPECT_STREQ("../target", b.text); });
    // The count of 20 is a field of its own. The path is 16 characters long and carries that
    // length itself, so the two need not agree.
    view_cltxt_reply_t ct{sample_hdr_reply(0), 20, txt("ab/cd/0123456789"), 1};
    round_trip<xdr_view_cltxt_reply_t>(ct, wire().hdr_reply(ct.hdr).u32(20).str("ab/cd/0123456789").u32(1).b);
    ct.hdr.status = 1015;
    round_trip<xdr_view_cltxt_reply_t>(ct, wire().hdr_reply(ct.hdr).b,
                                       [](const view_cltxt_reply_t& b) { EXPECT_EQ(nullptr, b.pname); });
    // The second path is null, so it is sent as -1 after its count of 0.
    view_gpath_reply_t gp{sample_hdr_reply(0), 4, txt("/a/b"), 0, nullptr};
    round_trip<xdr_view_gpath_reply_t>(gp, wire().hdr_reply(gp.hdr).u32(4).str("/a/b").u32(0).i32(-1).b);
}

TEST(ViewXdrReplies, CreateAndSymlink) {
    // The nested directory part is sent in line, its attributes and then its flag, with no marker
    // around it. Seeds 6 and 7 keep the attributes of the new object and of its directory apart.
    view_create_reply_t c{sample_hdr_reply(0),  sample_fh(6), sample_vstat(6),
                          {sample_vstat(7), 1}, 12,           txt("cache/x.dat")};
    round_trip<xdr_view_create_reply_t>(
        c, wire().hdr_reply(c.hdr).fh(c.file).vstat(c.vstat).vstat(c.dir_mod.vstat).u32(1).u32(12).str("cache/x.dat").b,
        [](const view_create_reply_t& b) {
            EXPECT_STREQ("cache/x.dat", b.cltxt_pname);
            EXPECT_EQ(1, b.dir_mod.unchanged);
        });
    // The flag is 0 here and 1 in the create reply, so both values are covered.
    view_symlink_reply_t s{sample_hdr_reply(0), sample_fh(8), sample_vstat(8), {sample_vstat(9), 0}};
    round_trip<xdr_view_symlink_reply_t>(
        s, wire().hdr_reply(s.hdr).fh(s.file).vstat(s.vstat).vstat(s.dir_mod.vstat).u32(0).b,
        [&](const view_symlink_reply_t& b) {
            EXPECT_TRUE(same(s.file, b.file));
            EXPECT_TRUE(same(s.dir_mod.vstat, b.dir_mod.vstat));
        });
}

TEST(ViewXdrReplies, OlderProtocolRecords) {
    const view_vstat_t v = sample_vstat(10);
    // The older attributes hold five fields taken from v. The expected bytes are built from v
    // itself, and vstat_v8 picks out the same five.
    view_vstat_v8_t v8{v.fstat, v.mtype, v.elem_oid, v.obj_oid, v.event_time};
    view_dir_v8_reply_t d{sample_hdr_reply(0), v8};
    round_trip<xdr_view_dir_v8_reply_t>(d, wire().hdr_reply(d.hdr).vstat_v8(v).b);
    view_dir_mod_v8_reply_t dm{sample_hdr_reply(0), v8, 1};
    round_trip<xdr_view_dir_mod_v8_reply_t>(dm, wire().hdr_reply(dm.hdr).vstat_v8(v).u32(1).b);
    view_root_v8_reply_t r{sample_hdr_reply(0), v8, sample_fh(1), 0};
    round_trip<xdr_view_root_v8_reply_t>(r, wire().hdr_reply(r.hdr).vstat_v8(v).fh(r.file).u32(0).b);
    // The older lookup reply also sends its state word on failure.
    view_lookup_v8_reply_t l{sample_hdr_reply(1052), 0x20, sample_fh(1), v8, 0, 0, {0, 0}};
    round_trip<xdr_view_lookup_v8_reply_t>(l, wire().hdr_reply(l.hdr).u32(0x20).b);
    view_create_v8_reply_t c{sample_hdr_reply(0), sample_fh(2), v8, {v8, 1}, 3, txt("a/b")};
    round_trip<xdr_view_create_v8_reply_t>(
        c, wire().hdr_reply(c.hdr).fh(c.file).vstat_v8(v).vstat_v8(v).u32(1).u32(3).str("a/b").b);
    view_symlink_v8_reply_t s{sample_hdr_reply(0), sample_fh(3), v8, {v8, 0}};
    round_trip<xdr_view_symlink_v8_reply_t>(s, wire().hdr_reply(s.hdr).fh(s.file).vstat_v8(v).vstat_v8(v).u32(0).b);
    // No state word and no special case for 1063.
    view_getattr_v8_reply_t g{sample_hdr_reply(0), v8, sample_fh(4), {5, 6}, 1};
    round_trip<xdr_view_getattr_v8_reply_t>(g, wire().hdr_reply(g.hdr).vstat_v8(v).fh(g.file).tv(g.lvut).u32(1).b);
    // The header alone is expected, whereas the current getattr reply would add a state word for
    // this same status.
    g.hdr.status = 1063;
    round_trip<xdr_view_getattr_v8_reply_t>(g, wire().hdr_reply(g.hdr).b);

    view_getprop_req_t pr{sample_hdr_req(), 2};
    round_trip<xdr_view_getprop_req_t>(pr, wire().hdr_req(pr.hdr).i32(2).b);
    // The status is nonzero, yet the value 77 is still sent. This reply does not depend on its
    // status, unlike the directory and attribute replies above.
    view_getprop_reply_t pp{sample_hdr_reply(1001), 77};
    round_trip<xdr_view_getprop_reply_t>(pp, wire().hdr_reply(pp.hdr).u32(77).b);
    // This record and the handle below have no header, so their encoding starts directly with
    // their own fields.
    view_dir_arg_t da{sample_fh(5), txt("n")};
    round_trip<xdr_view_dir_arg_t>(da, wire().fh(da.dir).str("n").b);
    view_handle_t h{sample_uuid(6)};
    round_trip<xdr_view_handle_t>(h, wire().uuid(h.uuid).b);
}

}  // namespace
