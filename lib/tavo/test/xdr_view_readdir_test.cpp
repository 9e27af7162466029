// Directory-read replies: entries on the wire and back, the 8744-byte limit of
// a reply, decoding into a buffer that is too small, and malformed entries.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/tavo/test/view_wire_util.h"
#include "lib/tavo/xdr_view.h"

namespace {

using namespace view_testing;

// Builds directory entries in two forms, the packed records a reply points at and the units
// expected on the wire, and checks that the reply routines convert between them. A test lists
// entries, adds them to a dirent_buffer, wraps that buffer in a reply and encodes it. The bytes
// are compared with a wire value or decoded into a new reply whose records are compared with the
// buffer. The encoder clears eof in the caller's reply when it stops early, so replies are passed
// as modifiable records.
struct entry {
    uint32_t fileid;
    uint32_t cookie;
    std::string name;
};

// Entry buffers as the name space writes them.
struct dirent_buffer {
    // Records lie back to back here. A reply keeps a raw pointer into this storage and a later add
    // may move it, so all entries must be added before the reply is built.
    std::vector<char> bytes;

    void add(const entry& e) {
        const uint32_t reclen = view_dirent_reclen(static_cast<uint32_t>(e.name.size()));
        const size_t at = bytes.size();
        // The zero fill supplies the terminator and padding after the name. Tests compare whole
        // buffers with memcmp, so these bytes count too. A 3-byte name makes a 16-byte record and
        // a 5-byte name one of 20.
        bytes.resize(at + reclen, 0);
        char* p = bytes.data() + at;
        const uint16_t rl = static_cast<uint16_t>(reclen), nl = static_cast<uint16_t>(e.name.size());
        std::memcpy(p + offsetof(view_dirent, fileid), &e.fileid, 4);
        std::memcpy(p + offsetof(view_dirent, cookie), &e.cookie, 4);
        std::memcpy(p + offsetof(view_dirent, reclen), &rl, 2);
        std::memcpy(p + offsetof(view_dirent, namlen), &nl, 2);
        std::memcpy(p + VIEW_DIRENT_FIXED, e.name.data(), e.name.size());
    }

    void add_ext(const entry& e) {
        const uint32_t reclen = view_dirent_ext_reclen(static_cast<uint32_t>(e.name.size()));
        const size_t at = bytes.size();
        bytes.resize(at + reclen, 0);
        char* p = bytes.data() + at;
        view_dirent_ext fixed{};
        fixed.fileid = e.fileid;
        fixed.cookie = e.cookie;
        // State and both oids derive from the cookie, so ext_entry can recompute them without
        // reading the buffer: cookie 5 gives state 0x1005 and oid seeds 5 and 6. The constants 3,
        // 5 and 6 must match there as well.
        fixed.state = 0x1000 + e.cookie;
        fixed.word = 3;
        fixed.oid = sample_oid(e.cookie);
        fixed.mtype = 5;
        fixed.ver_oid = sample_oid(e.cookie + 1);
        fixed.ver_mtype = 6;
        fixed.namlen = static_cast<uint16_t>(e.name.size());
        // Only the fixed part is copied, not sizeof fixed, because the name starts right at that
        // offset.
        std::memcpy(p, &fixed, VIEW_DIRENT_EXT_FIXED);
        std::memcpy(p + VIEW_DIRENT_EXT_FIXED, e.name.data(), e.name.size());
    }

    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// The expected entry units of a Readdir reply.
wire& plain_entry(wire& w, const entry& e) { return w.str(e.name).u32(e.fileid).u32(e.cookie).i32(0); }

// The extended units follow the plain ones. With a 4-byte name the plain part takes 4 + 4 + 12 =
// 20 bytes and the rest 48, which gives the 68 bytes per entry that the limit test counts on.
wire& ext_entry(wire& w, const entry& e) {
    return plain_entry(w, e)
        .u32(0x1000 + e.cookie)
        .u32(3)
        .oid(sample_oid(e.cookie))
        .i32(5)
        .oid(sample_oid(e.cookie + 1))
        .i32(6);
}

// Numbers the names in sequence, each fileid being its cookie plus 100. Four names starting at
// cookie 5 get cookies 5 to 8 and fileids 105 to 108.
std::vector<entry> names(std::vector<std::string> list, uint32_t first_cookie = 1) {
    std::vector<entry> out;
    for (auto& n : list) out.push_back({100 + first_cookie, first_cookie, n}), ++first_cookie;
    return out;
}

// The reply borrows the buffer's storage, so it must not outlive b and must not go to xdr_free,
// which is for decoded replies.
view_readdir_reply_t reply_over(dirent_buffer& b, bool_t eof = 1) {
    return view_readdir_reply_t{sample_hdr_reply(0), 0, b.size(), eof, b.size(), b.bytes.data()};
}

view_readdir_ext_reply_t ext_reply_over(dirent_buffer& b, bool_t eof = 1) {
    return view_readdir_ext_reply_t{sample_hdr_reply(0), 0, b.size(), eof, b.size(), b.bytes.data()};
}

TEST(ViewReaddir, EntriesRoundTripWithTheirPadding) {
    const auto list = names({".", "..", "a", "abcd", "file.c", std::string(255, 'z')});
    dirent_buffer b;
    wire w;
    w.hdr_reply(sample_hdr_reply(0));
    for (const auto& e : list) {
        b.add(e);
        plain_entry(w, e);
    }
    // A zero where the next name length would stand ends the list, and the end-of-directory flag
    // follows it.
    w.u32(0).u32(1);
    view_readdir_reply_t r = reply_over(b);
    for (bool aligned : {true, false}) {
        EXPECT_EQ(hex(w.b), hex(encode<xdr_view_readdir_reply_t>(&r, aligned)));
        // The decoder allocates a buffer of the reply's size.
        view_readdir_reply_t back{};
        back.bufsize = 4096;
        ASSERT_TRUE(decode<xdr_view_readdir_reply_t>(w.b, &back, aligned));
        ASSERT_NE(nullptr, back.buf);
        EXPECT_EQ(b.size(), back.nbytes);
        EXPECT_EQ(1, back.eof);
        // The reply's cookie is not a unit of its own on the wire. The decoder takes it from the
        // last entry it stored, here 6.
        EXPECT_EQ(list.back().cookie, back.cookie);
        EXPECT_EQ(0, std::memcmp(b.bytes.data(), back.buf, b.size()));
        EXPECT_EQ(hex(w.b), hex(encode<xdr_view_readdir_reply_t>(&back)));
        EXPECT_TRUE(xdr_free(xdr_proc<xdr_view_readdir_reply_t>, &back));
        EXPECT_EQ(nullptr, back.buf);
    }
}

TEST(ViewReaddir, EmptyListsAndFailedReplies) {
    // A successful reply without entries needs no buffer: after the header come just the list end
    // and the flag.
    view_readdir_reply_t none{sample_hdr_reply(0), 0, 0, 1, 0, nullptr};
    EXPECT_EQ(hex(wire().hdr_reply(none.hdr).u32(0).u32(1).b), hex(encode<xdr_view_readdir_reply_t>(&none)));
    // A nonzero status cuts the reply after its 8-byte header, so even the eof of 1 set here is
    // not sent.
    view_readdir_reply_t failed{sample_hdr_reply(1070), 0, 0, 1, 0, nullptr};
    const bytes hdr_only = wire().hdr_reply(failed.hdr).b;
    EXPECT_EQ(hex(hdr_only), hex(encode<xdr_view_readdir_reply_t>(&failed)));
    view_readdir_reply_t back{};
    ASSERT_TRUE(decode<xdr_view_readdir_reply_t>(hdr_only, &back));
    EXPECT_EQ(1070, back.hdr.status);
    EXPECT_EQ(nullptr, back.buf);
}

// Sends first_len once, then entries of name length 4 until the reply is full.
template <class Reply>
Reply full_reply(dirent_buffer& b, bool ext, uint32_t first_len, int more) {
    // Cookies run on from 1, so the cookie of the last entry sent is one more than the number of
    // short entries sent. The tests use this to tell where the encoder stopped.
    b.bytes.clear();
    std::vector<entry> list = {{1, 1, std::string(first_len, 'f')}};
    for (int i = 0; i < more; ++i) list.push_back({uint32_t(10 + i), uint32_t(2 + i), "name"});
    for (const auto& e : list) ext ? b.add_ext(e) : b.add(e);
    return Reply{sample_hdr_reply(0), 0, b.size(), 1, b.size(), b.bytes.data()};
}

TEST(ViewReaddir, RepliesStopAt8744BytesOfEntriesWithEndOfDirectoryFalse) {
    // One 12-byte name (28 bytes on the wire), then 20-byte entries: after 435
    // of them 16 bytes are left, fewer than the next entry takes.
    dirent_buffer b;
    auto r = full_reply<view_readdir_reply_t>(b, false, 12, 500);
    const bytes out = encode<xdr_view_readdir_reply_t>(&r);
    // The record went in with eof 1, so the 0 was stored by the encoder when it left entries out.
    EXPECT_EQ(0, r.eof);
    // Takes off the 8-byte header and the 8 bytes of list end and flag. The limit applies to the
    // entries alone: 28 + 435 * 20 = 8728, and another 20 would pass 8744.
    const size_t entry_bytes = out.size() - 8 - 8;
    EXPECT_EQ(28u + 435 * 20, entry_bytes);
    EXPECT_LE(entry_bytes, VIEW_READDIR_MAX_BYTES);
    // The list ends with 0 and false.
    EXPECT_EQ("0000000000000000", hex(bytes(out.end() - 8, out.end())));

    view_readdir_reply_t back{};
    back.bufsize = 16384;
    ASSERT_TRUE(decode<xdr_view_readdir_reply_t>(out, &back));
    EXPECT_EQ(0, back.eof);
    EXPECT_EQ(436u, back.cookie);  // the last entry sent
    // nbytes counts the records rebuilt in memory, whose layout differs from the wire units, so it
    // is worked out from record lengths.
    EXPECT_EQ(view_dirent_reclen(12) + 435 * view_dirent_reclen(4), back.nbytes);
    xdr_free(xdr_proc<xdr_view_readdir_reply_t>, &back);
}

TEST(ViewReaddir, NoMixOfNameLengthsPassesTheLimit) {
    for (uint32_t first = 1; first <= 255; first += 7) {
        // An entry takes 16 bytes plus its name rounded up to 4: lengths 1, 3 and 4 take 20 bytes,
        // 5 takes 24, 64 takes 80 and 255 takes 272.
        for (uint32_t len : {1u, 3u, 4u, 5u, 64u, 255u}) {
            dirent_buffer b;
            std::vector<entry> list = {{1, 1, std::string(first, 'f')}};
            // 9000 / 16 gives 562 entries. Even at the smallest size of 20 bytes they need 11240,
            // so each combination overflows the limit and must end with eof 0.
            for (int i = 0; i < 9000 / 16; ++i) list.push_back({2, uint32_t(2 + i), std::string(len, 'n')});
            for (const auto& e : list) b.add(e);
            view_readdir_reply_t r = reply_over(b);
            const bytes out = encode<xdr_view_readdir_reply_t>(&r);
            ASSERT_FALSE(out.empty());
            const size_t entry_bytes = out.size() - 16;
            EXPECT_LE(entry_bytes, VIEW_READDIR_MAX_BYTES) << first << " " << len;
            // And the reply is as full as it can be: one more entry would pass.
            EXPECT_GT(entry_bytes + 16 + ((len + 3) & ~3u), VIEW_READDIR_MAX_BYTES) << first << " " << len;
            EXPECT_EQ(0, r.eof);
        }
    }
}

TEST(ViewReaddir, SmallDecodeBufferKeepsTheEntriesThatFit) {
    const auto list = names({"one", "two", "three", "four"});
    dirent_buffer b;
    for (const auto& e : list) b.add(e);
    view_readdir_reply_t r = reply_over(b);
    const bytes out = encode<xdr_view_readdir_reply_t>(&r);

    // Room for the first two records (16 + 16) but not the third (20).
    view_readdir_reply_t back{};
    back.bufsize = 40;
    // Both this starting value and the flag on the wire are 1, so the 0 expected below can only
    // come from the decoder reporting dropped entries.
    back.eof = 1;
    ASSERT_TRUE(decode<xdr_view_readdir_reply_t>(out, &back, true, false));
    EXPECT_EQ(0, back.eof);
    EXPECT_EQ(32u, back.nbytes);
    // The cookie belongs to the last entry kept, "two", so a reader can continue after it.
    EXPECT_EQ(2u, back.cookie);
    EXPECT_EQ(0, std::memcmp(b.bytes.data(), back.buf, 32));
    xdr_free(xdr_proc<xdr_view_readdir_reply_t>, &back);

    // A caller's own buffer is used as it is.
    char* own = static_cast<char*>(stg_malloc(16));
    view_readdir_reply_t mine{};
    mine.buf = own;
    mine.bufsize = 16;
    ASSERT_TRUE(decode<xdr_view_readdir_reply_t>(out, &mine, true, false));
    EXPECT_EQ(own, mine.buf);
    EXPECT_EQ(16u, mine.nbytes);
    EXPECT_STREQ("one", mine.buf + VIEW_DIRENT_FIXED);
    // The test has no other release for own. It came from stg_malloc and is left to xdr_free, like
    // a buffer the decoder allocates.
    xdr_free(xdr_proc<xdr_view_readdir_reply_t>, &mine);
}

TEST(ViewReaddir, NamesOf256BytesFailBothWays) {
    wire w;
    // Apart from the name length this is a well-formed reply, and 4096 bytes would hold the
    // record, so the length is what makes decoding fail.
    w.hdr_reply(sample_hdr_reply(0)).str(std::string(256, 'x')).u32(1).u32(1).i32(0).u32(0).u32(1);
    view_readdir_reply_t back{};
    back.bufsize = 4096;
    EXPECT_FALSE(decode<xdr_view_readdir_reply_t>(w.b, &back));
    xdr_free(xdr_proc<xdr_view_readdir_reply_t>, &back);

    dirent_buffer b;
    b.add({1, 1, std::string(256, 'x')});
    view_readdir_reply_t r = reply_over(b);
    // The routine is called directly because its result is wanted, which encode does not return.
    // The reply would need only 288 bytes, so lack of room is not the cause of the failure.
    alignas(8) uint8_t buf[1024];
    xdr_stream x{};
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_view_readdir_reply_t(&x, &r));
}

TEST(ViewReaddir, MalformedEntryBuffersFailTheEncoding) {
    // Returns true when the encoder refuses the buffer. The byte count is passed apart from the
    // buffer so that a case can cut a record short.
    const auto encode_fails = [](dirent_buffer& b, uint32_t nbytes) {
        view_readdir_reply_t r = reply_over(b);
        r.nbytes = nbytes;
        alignas(8) uint8_t buf[1024];
        xdr_stream x{};
        xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
        return !xdr_view_readdir_reply_t(&x, &r);
    };
    const auto set16 = [](dirent_buffer& b, size_t at, uint16_t v) { std::memcpy(b.bytes.data() + at, &v, 2); };
    dirent_buffer b;
    b.add({1, 1, "abc"});
    b.add({2, 2, "defgh"});
    // The untouched buffer encodes, so each later failure comes from the value patched in. All
    // patches go to the first record, which starts at offset 0.
    EXPECT_FALSE(encode_fails(b, b.size()));
    set16(b, offsetof(view_dirent, reclen), 0);  // zero record length
    EXPECT_TRUE(encode_fails(b, b.size()));
    set16(b, offsetof(view_dirent, reclen), 12);  // shorter than its name
    EXPECT_TRUE(encode_fails(b, b.size()));
    set16(b, offsetof(view_dirent, reclen), 400);  // past the entry bytes
    EXPECT_TRUE(encode_fails(b, b.size()));
    // Puts back the correct record length for "abc", so that the next case fails for its empty
    // name alone.
    set16(b, offsetof(view_dirent, reclen), 16);
    set16(b, offsetof(view_dirent, namlen), 0);  // an empty name would end the list
    EXPECT_TRUE(encode_fails(b, b.size()));
    set16(b, offsetof(view_dirent, namlen), 3);
    // The first record fills 16 of the 20 bytes, leaving 4 for the second, too few even for its
    // fixed fields.
    EXPECT_TRUE(encode_fails(b, 20));  // a record cut by the byte count
}

TEST(ViewReaddirExt, EntriesRoundTrip) {
    const auto list = names({".", "..", "element.c", std::string(255, 'e')}, 5);
    dirent_buffer b;
    wire w;
    w.hdr_reply(sample_hdr_reply(0));
    for (const auto& e : list) {
        b.add_ext(e);
        ext_entry(w, e);
    }
    w.u32(0).u32(1);
    view_readdir_ext_reply_t r = ext_reply_over(b);
    for (bool aligned : {true, false}) {
        EXPECT_EQ(hex(w.b), hex(encode<xdr_view_readdir_ext_reply_t>(&r, aligned)));
        view_readdir_ext_reply_t back{};
        back.bufsize = 4096;
        ASSERT_TRUE(decode<xdr_view_readdir_ext_reply_t>(w.b, &back, aligned));
        EXPECT_EQ(b.size(), back.nbytes);
        EXPECT_EQ(0, std::memcmp(b.bytes.data(), back.buf, b.size()));
        // Cookies start at 5 here, so the fourth and last entry has 8.
        EXPECT_EQ(8u, back.cookie);
        EXPECT_TRUE(xdr_free(xdr_proc<xdr_view_readdir_ext_reply_t>, &back));
    }
}

TEST(ViewReaddirExt, RepliesStopAt8744BytesOfEntries) {
    // One 48-byte name (112 bytes on the wire), then 68-byte entries: after
    // 126 of them 64 bytes are left, fewer than the next entry takes.
    dirent_buffer b;
    auto r = full_reply<view_readdir_ext_reply_t>(b, true, 48, 200);
    const bytes out = encode<xdr_view_readdir_ext_reply_t>(&r);
    EXPECT_EQ(0, r.eof);
    // 112 + 126 * 68 is 8680 bytes of entries. The last cookie is therefore 1 + 126 = 127, as
    // checked after decoding.
    EXPECT_EQ(112u + 126 * 68, out.size() - 16);

    view_readdir_ext_reply_t back{};
    back.bufsize = 16384;
    ASSERT_TRUE(decode<xdr_view_readdir_ext_reply_t>(out, &back));
    EXPECT_EQ(0, back.eof);
    EXPECT_EQ(127u, back.cookie);
    EXPECT_EQ(view_dirent_ext_reclen(48) + 126 * view_dirent_ext_reclen(4), back.nbytes);
    xdr_free(xdr_proc<xdr_view_readdir_ext_reply_t>, &back);
}

TEST(ViewReaddirExt, SmallBuffersAndLongNames) {
    const auto list = names({"a", "b", "c"});
    dirent_buffer b;
    for (const auto& e : list) b.add_ext(e);
    view_readdir_ext_reply_t r = ext_reply_over(b);
    const bytes out = encode<xdr_view_readdir_ext_reply_t>(&r);
    view_readdir_ext_reply_t back{};
    // Each one-byte name makes a 60-byte record, so 119 bytes is one short of holding all three
    // and the third is dropped.
    back.bufsize = 2 * 60 + 59;
    ASSERT_TRUE(decode<xdr_view_readdir_ext_reply_t>(out, &back, true, false));
    EXPECT_EQ(0, back.eof);
    EXPECT_EQ(120u, back.nbytes);
    EXPECT_EQ(2u, back.cookie);
    xdr_free(xdr_proc<xdr_view_readdir_ext_reply_t>, &back);

    wire w;
    w.hdr_reply(sample_hdr_reply(0));
    ext_entry(w, {1, 1, std::string(256, 'l')});
    w.u32(0).u32(1);
    view_readdir_ext_reply_t longname{};
    longname.bufsize = 4096;
    EXPECT_FALSE(decode<xdr_view_readdir_ext_reply_t>(w.b, &longname));
    xdr_free(xdr_proc<xdr_view_readdir_ext_reply_t>, &longname);

    // An entry cut by the byte count cannot be sent.
    r.nbytes = b.size() - 4;
    // Three complete entries would take 3 * 68 + 16 = 220 bytes, so this stream has room and the
    // refusal is due to the cut record.
    alignas(8) uint8_t buf[1024];
    xdr_stream x{};
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_view_readdir_ext_reply_t(&x, &r));
}

}  // namespace
