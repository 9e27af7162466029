// XDR of the repository types: wire forms, both stream paths, limits and the
// bounds of the routines that take a caller's area.
#include "lib/tbs/tbs_xdr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/tbs/test/fstat_util.h"

namespace {

using xdr_bytes = std::vector<uint8_t>;

// A stream over an 8-aligned buffer, or over the same buffer one byte in, where
// no contiguous window is handed out and every unit goes through the primitives.
struct mem {
    // The 4096 bytes of a default stream fit even when buf starts one byte in, and the alignment
    // makes that one byte decide which path is taken.
    alignas(8) uint8_t space[4200] = {};
    uint8_t* buf;
    xdr_stream x{};
    mem(int32_t op, bool aligned, uint32_t size = 4096) : buf(space + (aligned ? 0 : 1)) {
        xdrmem_create(&x, buf, size, op);
    }
    // The stream ends exactly where the input does, so a truncated input fails instead of running
    // on into the zeroed rest of space.
    mem(const xdr_bytes& in, bool aligned) : buf(space + (aligned ? 0 : 1)) {
        std::memcpy(buf, in.data(), in.size());
        xdrmem_create(&x, buf, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    }
    // The stream position serves as the length, so this gives what has been encoded so far and can
    // be called between two steps.
    xdr_bytes written() { return xdr_bytes(buf, buf + xdrs_getpos(&x)); }
};

// XDR units are four bytes, most significant first, whatever the host's order: 0x1ef09abc becomes
// 1e f0 9a bc.
xdr_bytes xdr_units(std::initializer_list<uint32_t> us) {
    xdr_bytes b;
    for (uint32_t u : us) {
        b.push_back(static_cast<uint8_t>(u >> 24));
        b.push_back(static_cast<uint8_t>(u >> 16));
        b.push_back(static_cast<uint8_t>(u >> 8));
        b.push_back(static_cast<uint8_t>(u));
    }
    return b;
}

xdr_bytes operator+(xdr_bytes a, const xdr_bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

tbs_uuid_t example() {
    tbs_uuid_t u{};
    u.time_low = 0x12345678;
    u.time_mid = 0x9abc;
    u.time_hi_and_version = 0x1ef0;
    const uint8_t tail[8] = {0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // One copy fills both clock sequence bytes and the six node bytes, which relies on these
    // fields lying next to each other in the struct.
    std::memcpy(&u.clock_seq_hi_and_reserved, tail, 8);
    return u;
}

// The second unit is 1e f0 9a bc: time_hi_and_version goes ahead of time_mid, the reverse of their
// order in the struct and in the text forms. Swapping them back would break exchange with a peer.
const xdr_bytes kExampleWire = {0x12, 0x34, 0x56, 0x78, 0x1e, 0xf0, 0x9a, 0xbc,
                                0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(TbsXdrUuid, TimeHiBeforeTimeMidOnBothPaths) {
    for (bool aligned : {true, false}) {
        tbs_uuid_t u = example();
        mem e(XDR_OP_ENCODE, aligned);
        ASSERT_TRUE(xdr_tbs_uuid_t(&e.x, &u));
        EXPECT_EQ(kExampleWire, e.written()) << aligned;

        mem d(kExampleWire, aligned);
        tbs_uuid_t back{};
        ASSERT_TRUE(xdr_tbs_uuid_t(&d.x, &back));
        EXPECT_EQ(0, std::memcmp(&u, &back, 16));
        // Four units and no more are consumed, so a field that follows on the wire starts in the
        // right place.
        EXPECT_EQ(16u, xdrs_getpos(&d.x));

        tbs_oid_t o;
        tbs_uuid_to_oid(&u, &o);
        mem eo(XDR_OP_ENCODE, aligned);
        ASSERT_TRUE(xdr_tbs_oid_t(&eo.x, &o));
        // An OID made from the same identifier must give the very same bytes, so the fields are
        // reordered for it too.
        EXPECT_EQ(kExampleWire, eo.written());
        mem dO(kExampleWire, aligned);
        tbs_oid_t ob{};
        ASSERT_TRUE(xdr_tbs_oid_t(&dO.x, &ob));
        EXPECT_EQ(1, tbs_oid_eq(&o, &ob));
    }
}

TEST(TbsXdrUuid, ShortInputFailsAndFreeDoesNothing) {
    // Twelve of the sixteen bytes: three units are there and the fourth is missing.
    mem d(xdr_bytes(kExampleWire.begin(), kExampleWire.begin() + 12), true);
    tbs_uuid_t u{};
    EXPECT_FALSE(xdr_tbs_uuid_t(&d.x, &u));
    // The value is set again because the failed decode may already have changed part of it.
    u = example();
    EXPECT_TRUE(xdr_free(xdr_proc<xdr_tbs_uuid_t>, &u));
    const tbs_uuid_t ex = example();
    EXPECT_EQ(1, tbs_uuid_eq(&u, &ex));
}

tbs_fstat_db_t sample_fstat() {
    tbs_fstat_db_t fs{};
    fs.type = 1;
    fs.mode = 0644;
    fs.nlink = 2;
    fs.spare = 3;
    fs.usid = CREDUTL_SID_NOBODY;
    fs.gsid = CREDUTL_SID_DONTCARE;
    // The two halves differ, 1 in the high word and 2 in the low word, so the test can tell which
    // goes out first.
    fs.size = 0x100000002LL;
    fs.ino = 99;
    fs.xtime = {10, 11};
    fs.atime = {12, 13};
    fs.mtime = {14, 15};
    fs.ctime = {16, 17};
    return fs;
}

TEST(TbsXdrFstat, DatabaseFormSendsTheSizeLowWordFirst) {
    tbs_fstat_db_t fs = sample_fstat();
    mem e(XDR_OP_ENCODE, true);
    ASSERT_TRUE(xdr_tbs_fstat_db_t(&e.x, &fs));
    // Each identity takes two units, 2 and 0 for the first and 2 and 1 for the second. The next
    // pair, 2 and 1, is the size with its low word first; then come the inode number 99 and the
    // four times.
    const xdr_bytes golden = xdr_units({1, 0644, 2, 3, 2, 0, 2, 1, 2, 1, 99, 10, 11, 12, 13, 14, 15, 16, 17});
    EXPECT_EQ(golden, e.written());

    mem d(golden, true);
    tbs_fstat_db_t back{};
    ASSERT_TRUE(xdr_tbs_fstat_db_t(&d.x, &back));
    EXPECT_TRUE(fstat_db_same(fs, back));
}

TEST(TbsXdrFstat, HighWordIsSigned) {
    // The size is the ninth and tenth unit: low word 0xfffffffe and high word 0xffffffff join to
    // 0xfffffffffffffffe, which is -2.
    const xdr_bytes wire = xdr_units({1, 0, 1, 0, 2, 0, 2, 0, 0xfffffffe, 0xffffffff, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    mem d(wire, true);
    tbs_fstat_db_t fs{};
    ASSERT_TRUE(xdr_tbs_fstat_db_t(&d.x, &fs));
    EXPECT_EQ(-2, fs.size);
    // A bad identity length stops the record.
    xdr_bytes bad = wire;
    // Byte 19 is the low byte of the fifth unit, the length of the first identity, which goes from
    // 2 to 40.
    bad[19] = 40;
    mem d2(bad, true);
    EXPECT_FALSE(xdr_tbs_fstat_db_t(&d2.x, &fs));
}

TEST(TbsXdrFstat, ClassicFormIsTheSameOnBothPaths) {
    tbs_fstat_t fs{};
    // The first eleven fields are filled as one run of 32-bit words starting at type, so this
    // depends on their staying adjacent and of that width.
    uint32_t* w = &fs.type;
    // The words run from 0x01010101 to 0x0b0b0b0b, so any two fields swapped on the wire would
    // show.
    for (uint32_t i = 0; i < 11; ++i) w[i] = 0x01010101u * (i + 1);
    fs.atime = {-1, 2};
    fs.mtime = {3, 4};
    fs.ctime = {5, 6};
    xdr_bytes first;
    for (bool aligned : {true, false}) {
        mem e(XDR_OP_ENCODE, aligned);
        ASSERT_TRUE(xdr_tbs_fstat_t(&e.x, &fs));
        const xdr_bytes out = e.written();
        // Eleven words and three times of two units each make 17 units, or 68 bytes.
        ASSERT_EQ(68u, out.size());
        // The aligned pass comes first and its bytes become the reference for the unaligned one.
        if (aligned)
            first = out;
        else
            EXPECT_EQ(first, out);
        mem d(out, aligned);
        tbs_fstat_t back{};
        ASSERT_TRUE(xdr_tbs_fstat_t(&d.x, &back));
        EXPECT_EQ(0, std::memcmp(&fs, &back, sizeof fs));
    }
    EXPECT_EQ(xdr_units({0x01010101, 0x02020202}), xdr_bytes(first.begin(), first.begin() + 8));
    // Offset 44 is where the eleven words end. The seconds value -1 goes out as 0xffffffff.
    EXPECT_EQ(xdr_units({0xffffffff, 2, 3, 4, 5, 6}), xdr_bytes(first.begin() + 44, first.end()));
}

TEST(TbsXdrInt64, OneSignedUnit) {
    // The rows sit on both limits of a signed 32-bit unit and one step beyond each.
    struct {
        int64_t value;
        bool ok;
    } cases[] = {{0, true},
                 {-1, true},
                 {INT32_MAX, true},
                 {INT32_MIN, true},
                 {int64_t{1} << 31, false},
                 {int64_t{INT32_MIN} - 1, false}};
    for (const auto& c : cases) {
        int64_t v = c.value;
        mem e(XDR_OP_ENCODE, true);
        // A value that does not fit is refused rather than cut: 2147483648 sent as one unit would
        // read back as -2147483648.
        ASSERT_EQ(c.ok, orvel_xdr_int64(&e.x, &v) != 0) << c.value;
        time_t t = static_cast<time_t>(c.value);
        mem et(XDR_OP_ENCODE, true);
        ASSERT_EQ(c.ok, xdr_time_t(&et.x, &t) != 0) << c.value;
        if (!c.ok) continue;
        mem d(e.written(), true);
        int64_t back = 0;
        ASSERT_TRUE(orvel_xdr_int64(&d.x, &back));
        EXPECT_EQ(c.value, back);
    }
    int64_t minus_one = -1;
    mem e(XDR_OP_ENCODE, true);
    ASSERT_TRUE(orvel_xdr_int64(&e.x, &minus_one));
    EXPECT_EQ(xdr_units({0xffffffff}), e.written());
    int64_t big = int64_t{1} << 40;
    // 2 to the power 40 could not be encoded, but freeing does not depend on the value and
    // succeeds.
    EXPECT_TRUE(xdr_free(xdr_proc<orvel_xdr_int64>, &big));
}

// A string of n bytes on the wire.
xdr_bytes wire_string(size_t n, char c = 'p') {
    xdr_bytes b = xdr_units({static_cast<uint32_t>(n)});
    b.insert(b.end(), n, static_cast<uint8_t>(c));
    // Zero bytes pad the text to a whole unit: 1023 bytes need 1 and 10 bytes need 2. The outer
    // remainder turns the 4 that a length such as 1024 would give into 0.
    b.insert(b.end(), (4 - n % 4) % 4, 0);
    return b;
}

TEST(TbsXdrText, PathNamesUpTo1023Bytes) {
    tbs_pname_t p;
    std::memset(p, 'p', sizeof p);
    // The longest name that fits: 1023 characters and the terminator in the last element.
    p[1023] = '\0';
    mem e(XDR_OP_ENCODE, true);
    ASSERT_TRUE(xdr_tbs_pname_t(&e.x, p));
    EXPECT_EQ(wire_string(1023), e.written());

    tbs_pname_t back;
    mem d(wire_string(1023), true);
    ASSERT_TRUE(xdr_tbs_pname_t(&d.x, back));
    EXPECT_STREQ(p, back);

    // 1024 bytes fit neither way: an array without terminator, nor the wire.
    std::memset(p, 'p', sizeof p);
    mem e2(XDR_OP_ENCODE, true);
    EXPECT_FALSE(xdr_tbs_pname_t(&e2.x, p));
    mem d2(wire_string(1024), true);
    // A length of 1024 would fill the array and leave no room for the terminator, so the decoder
    // must refuse it.
    EXPECT_FALSE(xdr_tbs_pname_t(&d2.x, back));
    EXPECT_TRUE(xdr_free(xdr_proc<xdr_tbs_pname_t>, back));
}

TEST(TbsXdrText, NamesAndHostNamesKeepTheirLimits) {
    struct {
        bool_t (*proc)(xdr_stream*, char*);
        size_t max;
    } cases[] = {{xdr_tbs_name_t, 255}, {xdr_tbs_hostname_t, 63}};
    for (const auto& c : cases) {
        // There is room for the limit, a terminator and 16 bytes more. The filler is not zero, so
        // a decoder that forgot the terminator would fail the string comparison.
        std::vector<char> buf(c.max + 1 + 16, '\x7f');
        mem ok(wire_string(c.max, 'n'), true);
        ASSERT_TRUE(c.proc(&ok.x, buf.data()));
        EXPECT_EQ(std::string(c.max, 'n'), buf.data());
        mem over(wire_string(c.max + 1, 'n'), true);
        EXPECT_FALSE(c.proc(&over.x, buf.data()));
    }
}

TEST(TbsXdrText, StringIntoTheCallersArrayIsBoundedByItsSize) {
    // The array is followed by a guard that a decoder must never reach.
    struct {
        char array[50];
        char guard[16];
    } area;
    std::memset(&area, 'g', sizeof area);
    mem fits(wire_string(49, 's'), true);
    // 49 characters and the terminator fill the array exactly; the next case, with 50, is the
    // first that must fail.
    ASSERT_TRUE(xdr_tbs_string_t(&fits.x, area.array, sizeof area.array));
    EXPECT_EQ(std::string(49, 's'), area.array);
    mem over(wire_string(50, 's'), true);
    EXPECT_FALSE(xdr_tbs_string_t(&over.x, area.array, sizeof area.array));
    mem far(wire_string(1000, 's'), true);
    EXPECT_FALSE(xdr_tbs_string_t(&far.x, area.array, sizeof area.array));
    // Checked after both refusals, so neither a length one too large nor one of 1000 may have
    // written past the array.
    EXPECT_EQ(std::string(16, 'g'), std::string(area.guard, 16));

    // As an XDR procedure the size is its third argument.
    mem viaproc(wire_string(10, 'q'), true);
    ASSERT_TRUE(xdr_proc<xdr_tbs_string_t>(&viaproc.x, area.array, sizeof area.array));
    EXPECT_STREQ("qqqqqqqqqq", area.array);
    mem e(XDR_OP_ENCODE, true);
    // The size bounds the array and is not the text's length: with 11 the ten characters and their
    // terminator are in range. With 10, below, no terminator is found within bounds and the encode
    // fails.
    ASSERT_TRUE(xdr_tbs_string_t(&e.x, area.array, 11));
    EXPECT_EQ(wire_string(10, 'q'), e.written());
    EXPECT_FALSE(xdr_tbs_string_t(&e.x, area.array, 10));
}

TEST(TbsXdrText, StringBehindAPointerIsAllocatedAndFreed) {
    // Starting from null makes the decoder allocate the text, which then belongs to the caller
    // until xdr_free releases it.
    char* s = nullptr;
    mem d(wire_string(3000, 'w'), true);
    ASSERT_TRUE(xdr_tbs_string_p_t(&d.x, &s));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(std::string(3000, 'w'), s);
    mem e(XDR_OP_ENCODE, true);
    ASSERT_TRUE(xdr_tbs_string_p_t(&e.x, &s));
    EXPECT_EQ(wire_string(3000, 'w'), e.written());
    EXPECT_TRUE(xdr_free(xdr_proc<xdr_tbs_string_p_t>, &s));
    // The pointer is cleared along with the release, so it cannot be used or freed again by
    // mistake.
    EXPECT_EQ(nullptr, s);
}

TEST(TbsXdrScalars, OneUnitEach) {
    in_addr a{};
    // s_addr holds network order in memory, so the wire must carry 7f 00 00 01 on any host.
    a.s_addr = htonl(0x7f000001);
    mem e(XDR_OP_ENCODE, true);
    ASSERT_TRUE(xdr_in_addr(&e.x, &a));
    EXPECT_EQ((xdr_bytes{0x7f, 0, 0, 1}), e.written());
    in_addr back{};
    mem d(e.written(), true);
    ASSERT_TRUE(xdr_in_addr(&d.x, &back));
    EXPECT_EQ(a.s_addr, back.s_addr);

    // One more than a 32-bit unit can hold. The refusal must write nothing either, since the
    // stream is expected to hold just the 7 afterwards.
    size_t big = size_t{1} << 32;
    mem es(XDR_OP_ENCODE, true);
    EXPECT_FALSE(xdr_size_t(&es.x, &big));
    size_t small = 7;
    ASSERT_TRUE(xdr_size_t(&es.x, &small));
    EXPECT_EQ(xdr_units({7}), es.written());

    tbs_text_mode_t mode = TBS_TEXT_MODE_STRIP_CR;
    vob_mtype_t mtype = 26;
    tbs_status_t st = -3;
    pid_t pid = 1234;
    tbs_byte_t byte = 0xab;
    tbs_dbid_t dbid = 0x80000001u;
    mem ev(XDR_OP_ENCODE, true);
    // The && chain fixes the order on the wire. xdr_server_exit_req takes a null object and adds
    // no bytes, which is why seven calls give six units.
    ASSERT_TRUE(xdr_tbs_text_mode_t(&ev.x, &mode) && xdr_vob_mtype_t(&ev.x, &mtype) && xdr_tbs_status_t(&ev.x, &st) &&
                xdr_pid_t(&ev.x, &pid) && xdr_tbs_byte_t(&ev.x, &byte) && xdr_tbs_dbid_t(&ev.x, &dbid) &&
                xdr_server_exit_req(&ev.x, nullptr));
    // The status -3 goes out as 0xfffffffd, while the byte 0xab widens to 0x000000ab without sign
    // extension.
    EXPECT_EQ(xdr_units({3, 26, 0xfffffffd, 1234, 0xab, 0x80000001u}), ev.written());
}

TEST(TbsXdrDirent, EntryNameBehindItsPointer) {
    char name[] = "entry";
    tbs_dirent_t e{5, 6, name};
    mem enc(XDR_OP_ENCODE, true);
    ASSERT_TRUE(xdr_tbs_dirent_t(&enc.x, &e));
    // The third unit is the name's length, 5; the five characters are then padded with three
    // zeros.
    EXPECT_EQ(xdr_units({5, 6, 5}) + xdr_bytes({'e', 'n', 't', 'r', 'y', 0, 0, 0}), enc.written());
    tbs_dirent_t back{};
    mem d(enc.written(), true);
    ASSERT_TRUE(xdr_tbs_dirent_t(&d.x, &back));
    EXPECT_STREQ("entry", back.name);
    // Decoding allocated the name, and as the XDR free pass leaves it alone, the caller has to
    // release it.
    std::free(back.name);
    // The name is not the routine's to free.
    EXPECT_TRUE(xdr_free(xdr_proc<xdr_tbs_dirent_t>, &e));
    EXPECT_STREQ("entry", e.name);
    // 256 characters are one over the limit for a name.
    mem over(xdr_units({1, 2}) + wire_string(256), true);
    tbs_dirent_t o{};
    EXPECT_FALSE(xdr_tbs_dirent_t(&over.x, &o));
    // The failed decode may or may not have allocated a name; free accepts null, so both outcomes
    // are covered.
    std::free(o.name);
}

class TbsXdrDirentArray : public ::testing::Test {
protected:
    // Names packed into one area, as a peer's list refers to them.
    char area_[32] = "alpha\0beta\0gamma";
    // 6 + 5 + 6 bytes with the terminators, which puts the names at offsets 0, 6 and 11.
    uint32_t area_size_ = 17;
};

TEST_F(TbsXdrDirentArray, NamesTravelAsOffsetsIntoTheArea) {
    tbs_dirent_t list[3] = {{1, 10, area_}, {2, 20, area_ + 6}, {3, 30, area_ + 11}};
    tbs_dirent_t* entries = list;
    uint32_t count = 3;
    mem e(XDR_OP_ENCODE, true);
    ASSERT_TRUE(xdr_tbs_dirent_array(&e.x, &entries, &count, 3, area_, area_size_));
    // The count comes first, then three units per entry, the last being the name's offset in the
    // area. The names themselves are not sent, so both sides need the same area.
    EXPECT_EQ(xdr_units({3, 1, 10, 0, 2, 20, 6, 3, 30, 11}), e.written());

    tbs_dirent_t* back = nullptr;
    uint32_t n = 0;
    mem d(e.written(), true);
    ASSERT_TRUE(xdr_tbs_dirent_array(&d.x, &back, &n, 3, area_, area_size_));
    ASSERT_EQ(3u, n);
    EXPECT_STREQ("beta", back[1].name);
    // Decoded names point into the area rather than to copies, so the area must outlive the list.
    EXPECT_EQ(area_ + 11, back[2].name);
    EXPECT_EQ(30u, back[2].cookie);
    xdr_stream f{};
    // A free pass needs no buffer, just the operation. It releases the list and sets it to null
    // but leaves the names, which belong to the area.
    f.op = XDR_OP_FREE;
    EXPECT_TRUE(xdr_tbs_dirent_array(&f, &back, &n, 3, area_, area_size_));
    EXPECT_EQ(nullptr, back);
}

TEST_F(TbsXdrDirentArray, OffsetsOutsideTheAreaOrUnterminatedNamesFail) {
    const xdr_bytes cases[] = {
        xdr_units({1, 1, 1, 17}),                            // just past the area
        xdr_units({1, 1, 1, 0x7fffffff}),                    // far away
        xdr_units({4, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0}),  // more entries than allowed
    };
    for (const xdr_bytes& c : cases) {
        tbs_dirent_t* back = nullptr;
        uint32_t n = 0;
        mem d(c, true);
        EXPECT_FALSE(xdr_tbs_dirent_array(&d.x, &back, &n, 3, area_, area_size_));
        // The list may have been allocated before the bad entry was met, so it is released here;
        // null is fine too.
        std::free(back);
    }
    // A name running to the end of the area without a terminator.
    std::memcpy(area_ + 11, "gammaX", 6);
    tbs_dirent_t* back = nullptr;
    uint32_t n = 0;
    // Offset 11 is in range, but bytes 11 to 16 now hold no zero. The array does have one at index
    // 17, just past the stated size, so the search for a terminator has to stop at area_size_.
    mem d(xdr_units({1, 1, 1, 11}), true);
    EXPECT_FALSE(xdr_tbs_dirent_array(&d.x, &back, &n, 3, area_, area_size_));
    std::free(back);
}

TEST_F(TbsXdrDirentArray, NamesOutsideTheAreaCannotBeEncoded) {
    // A properly terminated name, but no offset into the area can express where it lies.
    char other[] = "elsewhere";
    tbs_dirent_t list[1] = {{1, 1, other}};
    tbs_dirent_t* entries = list;
    uint32_t count = 1;
    mem e(XDR_OP_ENCODE, true);
    EXPECT_FALSE(xdr_tbs_dirent_array(&e.x, &entries, &count, 1, area_, area_size_));
}

}  // namespace
