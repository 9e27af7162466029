// Device images of the command block and records, byte for byte, and the
// driver-side reading of images that may be malformed.
#include "lib/tavo/tavo_wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// An expected image, written unit by unit.
struct image {
    bytes b;
    image& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    image& u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    image& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    image& text(const std::string& s) {  // the text and its terminator
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    // off counts from the start of the image; len leaves the terminator out, while size includes
    // it or gives the room of a buffer.
    image& desc(uint32_t off, uint32_t len, uint32_t size) { return u32(off).u32(len).u32(size); }
    image& uuid(const tbs_uuid_t& u) {
        u32(u.time_low).u16(u.time_mid).u16(u.time_hi_and_version);
        b.push_back(u.clock_seq_hi_and_reserved);
        b.push_back(u.clock_seq_low);
        b.insert(b.end(), u.node, u.node + 6);
        return *this;
    }
    image& oid(const tbs_oid_t& o) {
        tbs_uuid_t u;
        memcpy(&u, &o, sizeof(u));
        return uuid(u);
    }
    // The block with no path descriptors.
    image& block(uint32_t op, uint32_t arg, uint32_t info_len, tbs_status_t status = 0) {
        // The 24 zeros are the two empty path descriptors. A record starts right after the block,
        // at offset 44; without one its offset is 0 as well as its length.
        return u32(op).u32(arg).zeros(24).u32(info_len).u32(info_len ? 44 : 0).u32(static_cast<uint32_t>(status));
    }
};

tbs_uuid_t sample_uuid(uint8_t seed) {
    tbs_uuid_t u;
    // The bytes within a number differ, so a wrong byte order shows: seed 1 gives 01020304, 0507
    // and 0709. Different seeds keep the ids of one record apart.
    u.time_low = 0x01020304u * seed;
    u.time_mid = static_cast<uint16_t>(0x0506 + seed);
    u.time_hi_and_version = static_cast<uint16_t>(0x0708 + seed);
    u.clock_seq_hi_and_reserved = static_cast<uint8_t>(0x90 + seed);
    u.clock_seq_low = static_cast<uint8_t>(0xa0 + seed);
    for (int i = 0; i < 6; ++i) u.node[i] = static_cast<uint8_t>(0xb0 + seed + i);
    return u;
}

tbs_oid_t sample_oid(uint8_t seed) {
    tbs_uuid_t u = sample_uuid(seed);
    tbs_oid_t o;
    memcpy(&o, &u, sizeof(o));
    return o;
}

tavo_pname_desc_t desc(std::string& s) {
    // The descriptor borrows the string's bytes, so the string must outlive the block and not be
    // resized. Length 7 of /view/a gives size 8 with the terminator.
    return {s.data(), static_cast<uint32_t>(s.size()), static_cast<uint32_t>(s.size() + 1)};
}

bytes encode_block(const tavo_mcb_t& block) {
    bytes out;
    EXPECT_EQ(tavo_wire_encode(block, &out), 0);
    return out;
}

TEST(TavoWire, BlockIsFortyFourBytesWithPathsAsOffsets) {
    std::string first = "/view/a", second = "/real/a";
    tavo_mcb_t block{TAVO_CMD_IOINVAL, 2, desc(first), desc(second), 0, nullptr, 1011};
    image want;
    // Without a record the texts follow the block at once: the first at 44 takes 8 bytes, so the
    // second is at 52. The status is the block's last word.
    want.u32(5).u32(2).desc(44, 7, 8).desc(52, 7, 8).u32(0).u32(0).u32(1011).text("/view/a").text("/real/a");
    EXPECT_EQ(encode_block(block), want.b);

    tavo_mcb_t none{64, 0, {}, {}, 0, nullptr, 0};
    bytes b = encode_block(none);
    ASSERT_EQ(b.size(), TAVO_MCB_SIZE);
    EXPECT_EQ(b, image().block(64, 0, 0).b);
}

TEST(TavoWire, MkviewtagRecordIs108Bytes) {
    std::string tag = "vw", host_path = "/s/v", obj_path = "/r/v", host = "h1", path = "s/v";
    tavo_mkviewtag_t rec{};
    rec.view_tag = desc(tag);
    rec.host_path[0] = desc(host_path);
    rec.host_path[1] = desc(obj_path);
    rec.host_name = desc(host);
    rec.path = desc(path);
    rec.view_uuid = sample_uuid(1);
    for (int i = 0; i < 16; ++i) rec.sockaddr[i] = static_cast<uint8_t>(i + 1);
    rec.flags = TAVO_MKVIEWTAG_WINDOWS_VIEW;
    tavo_mcb_t block{TAVO_CMD_MKVIEWTAG, 2, {}, {}, TAVO_MKVIEWTAG_SIZE, &rec, 0};
    image want;
    want.block(7, 2, 108);
    // The texts start after block and record, at 152, in the order of the descriptors, each with
    // its terminator: 3 bytes for vw put the next at 155, then 160, 165 and 168.
    uint32_t data = 44 + 108;
    want.desc(data, 2, 3).desc(data + 3, 4, 5).desc(data + 8, 4, 5).desc(data + 13, 2, 3).desc(data + 16, 3, 4);
    want.uuid(rec.view_uuid);
    for (int i = 0; i < 16; ++i) want.b.push_back(static_cast<uint8_t>(i + 1));
    // Five descriptors, the uuid and the address take 60 + 16 + 16 = 92 bytes; 12 zero bytes and
    // the flags word make it 108.
    want.zeros(12).u32(1);
    ASSERT_EQ(want.b.size(), 44u + 108u);
    want.text("vw").text("/s/v").text("/r/v").text("h1").text("s/v");
    EXPECT_EQ(encode_block(block), want.b);
}

TEST(TavoWire, RmviewtagAndUnmountRecords) {
    std::string tag = "view1";
    tavo_rmviewtag_t rm{desc(tag)};
    tavo_mcb_t rm_block{TAVO_CMD_RMVIEWTAG, 2, {}, {}, TAVO_RMVIEWTAG_SIZE, &rm, 0};
    EXPECT_EQ(encode_block(rm_block), image().block(8, 2, 12).desc(56, 5, 6).text("view1").b);

    std::string vob = "/vobs/x";
    std::string view = "vw";
    // The record holds a descriptor and a uuid, 12 + 16 = 28 bytes, so the texts begin at 72. The
    // paths of the block come before those of the record, and the string shared by both block
    // descriptors is written twice.
    tavo_unmount_t un{desc(vob), sample_uuid(3)};
    tavo_mcb_t un_block{TAVO_CMD_UNMOUNT, 0, desc(view), desc(view), TAVO_UNMOUNT_SIZE, &un, 0};
    image want;
    want.u32(37).u32(0).desc(72, 2, 3).desc(75, 2, 3).u32(28).u32(44).u32(0);
    want.desc(78, 7, 8).uuid(sample_uuid(3));
    want.text("vw").text("vw").text("/vobs/x");
    EXPECT_EQ(encode_block(un_block), want.b);
}

TEST(TavoWire, MountRecordIs248BytesWithItsFixedWords) {
    std::string view = "vw", vob = "/v", host = "h", cltxt = "/c", cltxt_obj = "/o", stg = "/s";
    tavo_mount_t rec{};
    rec.word0 = TAVO_MOUNT_WORD0;
    rec.word4 = TAVO_MOUNT_WORD4;
    rec.vob_tag = desc(vob);
    rec.host_name = desc(host);
    rec.cltxt_path[0] = desc(cltxt);
    rec.cltxt_path[1] = desc(cltxt_obj);
    rec.vob_stg = desc(stg);
    rec.family_oid = sample_oid(4);
    rec.word88 = TAVO_MOUNT_WORD88;
    rec.word92 = TAVO_MOUNT_WORD92;
    rec.replica_uuid = sample_uuid(5);
    tavo_mcb_t block{TAVO_CMD_MOUNT, 0, desc(view), desc(view), TAVO_MOUNT_SIZE, &rec, 0};
    uint32_t data = 44 + 248;
    image want;
    want.u32(36).u32(0).desc(data, 2, 3).desc(data + 3, 2, 3).u32(248).u32(44).u32(0);
    want.u32(16252940).u32(1);
    // The zero word between the descriptors belongs to the layout: with it word88 falls at 8 + 24
    // + 4 + 36 + 16 = 88 and the record ends at 248.
    want.desc(data + 6, 2, 3).desc(data + 9, 1, 2).u32(0).desc(data + 11, 2, 3).desc(data + 14, 2, 3);
    want.desc(data + 17, 2, 3).oid(sample_oid(4)).u32(3000).u32(1).zeros(28).uuid(sample_uuid(5)).zeros(108);
    ASSERT_EQ(want.b.size(), data);
    want.text("vw").text("vw").text("/v").text("h").text("/c").text("/o").text("/s");
    bytes got = encode_block(block);
    EXPECT_EQ(got, want.b);
    // The upper 16 bits repeat the record's size: 248 * 65536 + 12 = 16252940, the number expected
    // above.
    EXPECT_EQ(TAVO_MOUNT_WORD0, (248u << 16) | 12u);
}

TEST(TavoWire, IoinvalRecordIs52Bytes) {
    std::string dir = "/view/auto/vw", obj = "/real/vw", name = "file.c";
    tavo_ioinval_t rec{TAVO_IOINVAL_WORD0, sample_uuid(6), TAVO_INVAL_NAME, sample_oid(7), desc(name)};
    tavo_mcb_t block{TAVO_CMD_IOINVAL, 0, desc(dir), desc(obj), TAVO_IOINVAL_SIZE, &rec, 0};
    uint32_t data = 44 + 52;
    image want;
    want.u32(5).u32(0).desc(data, 13, 14).desc(data + 14, 8, 9).u32(52).u32(44).u32(0);
    // The record is 4 + 16 + 4 + 16 + 12 = 52 bytes. The name comes after both paths, at 14 + 9 =
    // 23 from the start of the texts.
    want.u32(5).uuid(sample_uuid(6)).u32(1).oid(sample_oid(7)).desc(data + 23, 6, 7);
    want.text("/view/auto/vw").text("/real/vw").text("file.c");
    EXPECT_EQ(encode_block(block), want.b);

    // A whole-view invalidation names nothing.
    tavo_ioinval_t view_rec{TAVO_IOINVAL_WORD0, {}, TAVO_INVAL_VIEW, {}, {}};
    tavo_mcb_t view_block{TAVO_CMD_IOINVAL, 0, {}, {}, TAVO_IOINVAL_SIZE, &view_rec, 0};
    EXPECT_EQ(encode_block(view_block), image().block(5, 0, 52).u32(5).zeros(16).u32(3).zeros(16).zeros(12).b);
}

view_vstat_t sample_wire_vstat() {
    view_vstat_t v{};
    v.fstat.type = 1;
    v.fstat.mode = 0644;
    v.fstat.nlink = 2;
    v.fstat.spare = 9;
    v.fstat.usid = CREDUTL_SID_NOBODY;
    v.fstat.gsid = CREDUTL_SID_DONTCARE;
    // Needs more than 32 bits, so that both halves of the size are seen in the image.
    v.fstat.size = 0x123456789LL;
    v.fstat.ino = 77;
    v.fstat.xtime = {10, 11};
    v.fstat.atime = {12, 13};
    v.fstat.mtime = {14, 15};
    v.fstat.ctime = {16, 17};
    v.mtype = 6;
    v.elem_oid = sample_oid(8);
    v.obj_oid = sample_oid(9);
    v.event_time = {18, 19};
    v.rmap_oid = sample_oid(10);
    v.spare_time = {20, 21};
    return v;
}

TEST(TavoWire, VstatImageIs208BytesWithThe32BitLayout) {
    view_vstat_t v = sample_wire_vstat();
    // Not initialised, so tavo_wire_put_vstat must write all 208 bytes, the zero gaps included,
    // for the comparison to hold.
    uint8_t img[TAVO_VSTAT_SIZE];
    tavo_wire_put_vstat(img, v);
    image want;
    want.u32(1).u32(0644).u32(2).u32(9);
    want.b.insert(want.b.end(), reinterpret_cast<const uint8_t*>(&v.fstat.usid),
                  reinterpret_cast<const uint8_t*>(&v.fstat.usid) + 34);
    want.b.insert(want.b.end(), reinterpret_cast<const uint8_t*>(&v.fstat.gsid),
                  reinterpret_cast<const uint8_t*>(&v.fstat.gsid) + 34);
    // The two 34-byte ids end at 16 + 68 = 84, and four zero bytes bring the 64-bit size to offset
    // 88. It is written low half first: 0x123456789 becomes 0x23456789 and 1.
    want.zeros(4).u32(0x23456789).u32(1).u32(77);
    want.u32(10).u32(11).u32(12).u32(13).u32(14).u32(15).u32(16).u32(17).zeros(4);
    want.u32(6).oid(sample_oid(8)).oid(sample_oid(9)).u32(18).u32(19).oid(sample_oid(10)).u32(20).u32(21).zeros(4);
    ASSERT_EQ(want.b.size(), TAVO_VSTAT_SIZE);
    EXPECT_EQ(bytes(img, img + TAVO_VSTAT_SIZE), want.b);

    view_vstat_t back{};
    tavo_wire_get_vstat(img, &back);
    EXPECT_EQ(memcmp(&back.fstat.usid, &v.fstat.usid, sizeof(v.fstat.usid)), 0);
    EXPECT_EQ(back.fstat.size, v.fstat.size);
    EXPECT_EQ(back.fstat.ctime.tv_usec, 17);
    EXPECT_EQ(back.mtype, 6);
    EXPECT_TRUE(tbs_oid_eq(&back.rmap_oid, &v.rmap_oid));
    EXPECT_EQ(back.spare_time.tv_sec, 20);
}

TEST(TavoWire, XstatRecordIs88BytesAndItsAnswerComesBack) {
    std::string path = "/view/auto/vw/v/f", obj = "/o";
    view_vstat_t vstat{};
    tavo_xstat_t rec{};
    // The pointer itself means nothing in the image, so the encoder reserves 208 bytes at the end
    // and puts their offset in its place.
    rec.vstat = &vstat;
    tavo_mcb_t block{TAVO_CMD_XSTAT, 1, desc(path), desc(obj), TAVO_XSTAT_SIZE, &rec, 0};
    bytes req = encode_block(block);
    uint32_t data = 44 + 88;
    image head;
    head.u32(2).u32(1).desc(data, 17, 18).desc(data + 18, 2, 3).u32(88).u32(44).u32(0);
    // The texts take 18 + 3 = 21 bytes, so the status buffer is at 132 + 21 = 153; its place is
    // not aligned, and no code may rely on that.
    head.u32(data + 21).zeros(84);
    ASSERT_EQ(req.size(), data + 18 + 3 + TAVO_VSTAT_SIZE);
    EXPECT_EQ(bytes(req.begin(), req.begin() + data), head.b);

    // The driver fills the record and the status buffer in place.
    bytes reply = req;
    tavo_wire_request driver;
    ASSERT_EQ(driver.attach(reply.data(), reply.size()), 0);
    std::string text;
    EXPECT_TRUE(driver.block_text(0, &text));
    EXPECT_EQ(text, path);
    // Follows the offset at the start of the record and gives null unless the whole length asked
    // for lies in the image.
    uint8_t* area = driver.record_area(0, TAVO_VSTAT_SIZE);
    ASSERT_NE(area, nullptr);
    tavo_wire_put_vstat(area, sample_wire_vstat());
    // These offsets count from the start of the record, not of the image: 4 and 20 are the two
    // oids, 36 the type, 48 the replica.
    driver.put_record_oid(4, sample_oid(11));
    driver.put_record_oid(20, sample_oid(12));
    driver.put_record_u32(36, 8);
    driver.put_record_uuid(48, sample_uuid(13));
    driver.set_status(0);

    // The block still has the caller's pointers, so the answer goes into rec and, through
    // rec.vstat, into vstat.
    ASSERT_EQ(tavo_wire_decode_reply(reply.data(), reply.size(), &block), 0);
    EXPECT_EQ(block.status, 0);
    tbs_oid_t obj_oid = sample_oid(11);
    EXPECT_TRUE(tbs_oid_eq(&rec.obj_oid, &obj_oid));
    tbs_oid_t elem = sample_oid(12);
    EXPECT_TRUE(tbs_oid_eq(&rec.elem_oid, &elem));
    EXPECT_EQ(rec.mtype, 8u);
    tbs_uuid_t replica = sample_uuid(13);
    EXPECT_TRUE(tbs_uuid_eq(&rec.replica_uuid, &replica));
    EXPECT_EQ(vstat.fstat.size, 0x123456789LL);
    EXPECT_EQ(vstat.fstat.ino, 77u);

    // Without a status buffer the pointer is null and nothing is reserved.
    tavo_xstat_t bare{};
    tavo_mcb_t bare_block{TAVO_CMD_XSTAT, 0, {}, {}, TAVO_XSTAT_SIZE, &bare, 0};
    EXPECT_EQ(encode_block(bare_block), image().block(2, 0, 88).zeros(88).b);
}

TEST(TavoWire, TextQueriesReserveTheirBuffersAndReceiveTexts) {
    char dir[TAVO_VIEWTAG_DIR_BUF] = {};
    // Length 0 with size 256 marks a buffer to be filled: the encoder reserves its full size.
    tavo_viewtag_dir_t q{{dir, 0, TAVO_VIEWTAG_DIR_BUF}, {nullptr, 0, 0}};
    tavo_mcb_t block{TAVO_CMD_GET_VIEWTAG_DIR, 0, {}, {}, TAVO_VIEWTAG_DIR_SIZE, &q, 0};
    bytes req = encode_block(block);
    image want;
    want.block(11, 0, 24).desc(68, 0, 256).desc(0, 0, 0).zeros(256);
    EXPECT_EQ(req, want.b);

    tavo_wire_request driver;
    ASSERT_EQ(driver.attach(req.data(), req.size()), 0);
    EXPECT_TRUE(driver.put_record_text(0, "/view"));
    ASSERT_EQ(tavo_wire_decode_reply(req.data(), req.size(), &block), 0);
    EXPECT_STREQ(dir, "/view");

    // A text that fills the buffer is cut and terminated, on both sides.
    EXPECT_TRUE(driver.put_record_text(0, std::string(300, 'x')));
    EXPECT_EQ(req[68 + 255], 0);
    // Fills the area without leaving a terminator, so the decoder has to end the text itself after
    // 255 bytes.
    memset(req.data() + 68, 'y', 256);
    ASSERT_EQ(tavo_wire_decode_reply(req.data(), req.size(), &block), 0);
    EXPECT_EQ(std::string(dir), std::string(255, 'y'));

    char suffix[TAVO_VXSUFFIX_BUF] = {};
    tavo_vxsuffix_t s{{suffix, 0, TAVO_VXSUFFIX_BUF}};
    tavo_mcb_t sblock{TAVO_CMD_GET_VXSUFFIX, 0, {}, {}, TAVO_VXSUFFIX_SIZE, &s, 0};
    EXPECT_EQ(encode_block(sblock), image().block(20, 0, 12).desc(56, 0, 1024).zeros(1024).b);
}

TEST(TavoWire, OtherCommandsCarryTheirRecordAsBytes) {
    // The record of this command is copied as it stands, even at a length that is no multiple of
    // four.
    uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
    tavo_mcb_t block{45, 0, {}, {}, 6, raw, 0};
    EXPECT_EQ(encode_block(block), image().block(45, 0, 6).u32(0x04030201).u16(0x0605).b);
}

TEST(TavoWire, BlocksThatCannotBeSentAreRefused) {
    std::vector<uint8_t> out;
    tavo_mkviewtag_t rec{};
    // The record length has to match the command: 100 is not the 108 bytes of this record.
    tavo_mcb_t wrong_size{TAVO_CMD_MKVIEWTAG, 0, {}, {}, 100, &rec, 0};
    EXPECT_EQ(tavo_wire_encode(wrong_size, &out), EINVAL);
    // A length without a pointer is refused, for a record as for a text below.
    tavo_mcb_t null_record{45, 0, {}, {}, 8, nullptr, 0};
    EXPECT_EQ(tavo_wire_encode(null_record, &out), EINVAL);
    tavo_mcb_t null_text{5, 0, {nullptr, 3, 4}, {}, 0, nullptr, 0};
    EXPECT_EQ(tavo_wire_encode(null_text, &out), EINVAL);
    char buf[4];
    tavo_vxsuffix_t no_room{{buf, 0, 0}};
    tavo_mcb_t empty_buffer{TAVO_CMD_GET_VXSUFFIX, 0, {}, {}, TAVO_VXSUFFIX_SIZE, &no_room, 0};
    EXPECT_EQ(tavo_wire_encode(empty_buffer, &out), EINVAL);

    // A reply of another size than the request is not read.
    tavo_mcb_t ok{64, 0, {}, {}, 0, nullptr, 7};
    bytes reply(TAVO_MCB_SIZE + 1, 0);
    EXPECT_EQ(tavo_wire_decode_reply(reply.data(), reply.size(), &ok), EIO);
    // A refused reply leaves the block alone: the status stays 7 although the reply holds 0.
    EXPECT_EQ(ok.status, 7);
}

TEST(TavoWireRequest, MalformedImagesAreReadSafely) {
    bytes tiny(43, 0);
    tavo_wire_request req;
    EXPECT_EQ(req.attach(tiny.data(), tiny.size()), EINVAL);

    // A record longer than the image.
    bytes img = image().block(7, 0, 108).b;
    EXPECT_EQ(req.attach(img.data(), img.size()), EINVAL);

    // Descriptors that point into the block, past the end, or wrap around.
    image bad;
    // The image is 60 bytes long. The first offset, 8, lies within the block; the second plus its
    // size of 101 wraps to 85 in 32 bits, so the bounds must be checked without overflow.
    bad.u32(5).u32(0).desc(8, 4, 5).desc(0xFFFFFFF0u, 100, 101).u32(12).u32(44).u32(0);
    bad.desc(56, 100, 101).zeros(4);
    // attach accepts the image, for these descriptors are checked when they are used, not here.
    ASSERT_EQ(req.attach(bad.b.data(), bad.b.size()), 0);
    std::string text = "unchanged";
    EXPECT_FALSE(req.block_text(0, &text));
    // A failed read empties the output, so the old text cannot pass for a result.
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(req.block_text(1, &text));
    EXPECT_FALSE(req.record_text(0, &text));
    EXPECT_FALSE(req.record_text(4, &text));  // a descriptor past the record
    EXPECT_FALSE(req.put_record_text(0, "x"));
    EXPECT_EQ(req.record_area(0, 1000), nullptr);
    EXPECT_EQ(req.record_u32(12), 0u);  // past the record
    req.put_record_u32(12, 1);          // ignored
    EXPECT_EQ(req.record_u32(8), 101u);

    // A null descriptor with a length is malformed; all zeros is no path.
    image null_desc;
    null_desc.u32(5).u32(0).desc(0, 3, 4).desc(0, 0, 0).u32(0).u32(0).u32(0);
    ASSERT_EQ(req.attach(null_desc.b.data(), null_desc.b.size()), 0);
    EXPECT_FALSE(req.block_text(0, &text));
    // Success with an empty text means that no path was given, which callers must keep apart from
    // a failure.
    EXPECT_TRUE(req.block_text(1, &text));
    EXPECT_EQ(text, "");
}

TEST(TavoWireRequest, TextsStopAtTheirTerminatorOrLength) {
    std::string a = "abc";
    tavo_mcb_t block{5, 0, desc(a), {}, 0, nullptr, 0};
    bytes img = encode_block(block);
    // Byte 44 is the first of the text. The descriptor still says 3, but the NUL at 45 ends it
    // after one byte.
    img[44 + 1] = 0;  // a terminator inside the text
    tavo_wire_request req;
    ASSERT_EQ(req.attach(img.data(), img.size()), 0);
    std::string text;
    EXPECT_TRUE(req.block_text(0, &text));
    EXPECT_EQ(text, "a");
}

}  // namespace
