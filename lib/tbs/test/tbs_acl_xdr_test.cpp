// Encoded forms of ACLs and the ACL wire records: exact bytes, corrupt and
// hostile input, fragments, and role maps decoded through a copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_rolemap.h"
#include "lib/tbs/tbs_xdr.h"
#include "lib/tbs/test/acl_util.h"
#include "testing/message_capture.h"

namespace {

using acl_test::sid_of;
using bytes = std::vector<uint8_t>;
using orvel_testing::MessageCapture;

// The identity records hold non-const text pointers, so const strings need this cast. The result
// still points at the caller's storage, so it must not be freed or written through, and the text
// has to outlive the record that uses it.
char* writable(const char* s) { return const_cast<char*>(s); }

// Each value becomes four bytes, high byte first, which is XDR's unit. A one-letter text is
// therefore its length and then the letter in the top byte: 1, 'd' << 24 gives 00 00 00 01 64 00
// 00 00, the three zeros being XDR padding.
bytes units(std::initializer_list<uint32_t> values) {
    bytes out;
    for (uint32_t v : values)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    return out;
}

// Consumes an encoder's buffer: the bytes are copied out before stg_free, so buf dangles
// afterwards and may be passed here once per encode. The length is a plain value and stays usable.
bytes take(char* buf, uint32_t len) {
    bytes out(buf, buf + len);
    stg_free(buf);
    return out;
}

// Without ok, a refusal by proc fails the test; with ok, the caller gets the outcome and judges
// it. The result holds just the bytes written up to the stream's position.
template <class T>
bytes encode(bool_t (*proc)(xdr_stream*, T*), T* value, bool* ok = nullptr) {
    // Static storage keeps 64 KiB off the stack. Calls with the same T share this buffer, which is
    // why the function returns a copy and not a pointer into it.
    static char buf[64 * 1024];
    xdr_stream xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_OP_ENCODE);
    const bool_t r = proc(&xdrs, value);
    if (ok != nullptr) *ok = r != 0;
    EXPECT_TRUE(ok != nullptr || r);
    return bytes(buf, buf + xdrs_getpos(&xdrs));
}

// The value must be null-initialised or hold the result of an earlier fragment, since a decoding
// proc looks at what is already there. A true result does not say that the whole input was
// consumed.
template <class T>
bool decode(bool_t (*proc)(xdr_stream*, T*), const bytes& in, T* value) {
    xdr_stream xdrs;
    xdrmem_create(&xdrs, const_cast<uint8_t*>(in.data()), static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    return proc(&xdrs, value) != 0;
}

// Runs the proc in free mode, which walks the value and reads no bytes, so the stream needs no
// buffer. Use it for values that decode built.
template <class T>
void release(bool_t (*proc)(xdr_stream*, T*), T* value) {
    xdr_stream xdrs{};
    xdrs.op = XDR_OP_FREE;
    proc(&xdrs, value);
}

struct EncodedFormTest : testing::Test {
    MessageCapture msgs;
};

TEST_F(EncodedFormTest, EmptyAclsAndTheEveryoneEntry) {
    tbs_acl_h_t acl;
    ASSERT_EQ(tbs_acl_create(&acl), TBS_ST_OK);
    uint32_t len;
    char* buf;
    ASSERT_EQ(tbs_acl_encode(acl, &len, &buf), TBS_ST_OK);
    // The units are the version, a count and the entry count, both counts being zero for an empty
    // ACL.
    EXPECT_EQ(take(buf, len), units({1, 0, 0}));
    const tbs_acl_id_t everyone{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr};
    ASSERT_EQ(tbs_acl_set_entry(acl, &everyone, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_acl_encode(acl, &len, &buf), TBS_ST_OK);
    // After the three header units come kind 4, a zero unit for each null text, and the
    // permissions. In this form a null text is 0, unlike the 0xFFFFFFFF of the SID form.
    EXPECT_EQ(take(buf, len), units({1, 1, 1, 4, 0, 0, 1}));  // the entry: 16 bytes
    tbs_acl_free(&acl);
    tbs_sid_acl_h_t sacl;
    ASSERT_EQ(tbs_sid_acl_create(&sacl), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_encode(sacl, &len, &buf), TBS_ST_OK);
    // The second unit says that a SID list is present and the third is its entry count. A present
    // but empty list differs from an absent one, which ends after a 0 in the second unit.
    EXPECT_EQ(take(buf, len), units({1, 1, 0}));
    tbs_sid_acl_free(&sacl);
}

TEST_F(EncodedFormTest, ASidUserEntrySendsNullTexts) {
    tbs_sid_acl_h_t sacl;
    ASSERT_EQ(tbs_sid_acl_create(&sacl), TBS_ST_OK);
    const tbs_sid_acl_id_t user{TBS_ACL_ID_KIND_USER, writable(""), writable(""), sid_of("NT:S-1-22-1-5")};
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &user, 0x2), TBS_ST_OK);
    uint32_t len;
    char* buf;
    ASSERT_EQ(tbs_sid_acl_encode(sacl, &len, &buf), TBS_ST_OK);
    const bytes out = take(buf, len);
    // Version, list present, one entry, kind 1 for a user, then two null texts. The SID follows,
    // and its bytes are left to the round trip below, so just this prefix is compared.
    const bytes head = units({1, 1, 1, 1, 0xFFFFFFFF, 0xFFFFFFFF});
    // This must stop the test on failure: std::equal reads as many bytes from out as head has.
    ASSERT_GT(out.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
    tbs_sid_acl_h_t back = nullptr;
    ASSERT_EQ(tbs_sid_acl_decode(reinterpret_cast<const char*>(out.data()), len, &back), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_num_entries(back), 1u);
    EXPECT_EQ(back->cooked->entries[0].id.domain, nullptr);
    EXPECT_EQ(back->cooked->entries[0].id.name, nullptr);
    // The compare functions return 1 for equal, not 0 as strcmp does.
    EXPECT_EQ(tbs_sid_acl_cmp_acl(sacl, back), 1);
    tbs_sid_acl_free(&back);
    tbs_sid_acl_free(&sacl);
}

TEST_F(EncodedFormTest, VersionTwoFailsWithTheDecodeMessage) {
    // The first unit is the version. Decoding gives up once it has read those four bytes, hence
    // the byte offset 4 in the expected message.
    const bytes in = units({2, 0, 0});
    tbs_acl_h_t acl = nullptr;
    EXPECT_EQ(tbs_acl_decode(reinterpret_cast<const char*>(in.data()), 12, &acl), TBS_ST_ERR);
    EXPECT_EQ(acl, nullptr);
    EXPECT_NE(msgs.text().find("tbs_acl_decode: Problem decoding (possibly corrupt) ACL at or around byte offset 4"),
              std::string::npos)
        << msgs.text();
    tbs_sid_acl_h_t sacl = nullptr;
    EXPECT_EQ(tbs_sid_acl_decode(reinterpret_cast<const char*>(in.data()), 12, &sacl), TBS_ST_ERR);
    EXPECT_NE(msgs.text().find("tbs_sid_acl_decode: Problem"), std::string::npos);
}

TEST_F(EncodedFormTest, DuplicateIdentityDecodesToOneEntry) {
    // Two Everyone entries, 0x1 then 0x2.
    const bytes in = units({1, 2, 2, 4, 0, 0, 1, 4, 0, 0, 2});
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_decode(reinterpret_cast<const char*>(in.data()), static_cast<uint32_t>(in.size()), &acl),
              TBS_ST_OK);
    ASSERT_EQ(tbs_acl_num_entries(acl), 1u);
    // The later entry replaces the earlier one: the result is 0x2, not the union 0x3.
    EXPECT_EQ(acl->entries[0].perms, 0x2u);
    tbs_acl_free(&acl);
    // An entry count above the count before it is corrupt.
    const bytes over = units({1, 1, 2, 4, 0, 0, 1, 4, 0, 0, 2});
    EXPECT_EQ(tbs_acl_decode(reinterpret_cast<const char*>(over.data()), static_cast<uint32_t>(over.size()), &acl),
              TBS_ST_ERR);
    // A bad entry fails through the copy.
    const bytes bad = units({1, 1, 1, 9, 0, 0, 1});
    // The status tells the two failures apart. Kind 9 is readable as XDR but is refused when the
    // entry is added, giving EINVAL, while the inconsistent counts above give the decoder's ERR.
    EXPECT_EQ(tbs_acl_decode(reinterpret_cast<const char*>(bad.data()), static_cast<uint32_t>(bad.size()), &acl),
              TBS_ST_EINVAL);
}

TEST_F(EncodedFormTest, LongNamesRoundTrip) {
    tbs_acl_h_t acl;
    ASSERT_EQ(tbs_acl_create(&acl), TBS_ST_OK);
    const std::string name(1000, 'n');
    const tbs_acl_id_t role{TBS_ACL_ID_KIND_ROLE, nullptr, writable(name.c_str())};
    ASSERT_EQ(tbs_acl_set_entry(acl, &role, 0x1), TBS_ST_OK);
    uint32_t len;
    char* buf;
    ASSERT_EQ(tbs_acl_encode(acl, &len, &buf), TBS_ST_OK);
    tbs_acl_h_t back = nullptr;
    ASSERT_EQ(tbs_acl_decode(buf, len, &back), TBS_ST_OK);
    // The encoded buffer goes before the name is read, so the check below also shows that the
    // decoded ACL does not point into its input.
    stg_free(buf);
    EXPECT_EQ(std::string(back->entries[0].id.name), name);
    tbs_acl_free(&back);
    tbs_acl_free(&acl);
}

// 16 bytes announcing 2^31 entries: the decoder must fail on the missing
// entries, not allocate for the count.
TEST_F(EncodedFormTest, AHugeAnnouncedCountFailsWithoutItsAllocation) {
    // Version 1, list present, a count of 2^31, then a single unit where the first entry would
    // start. The input runs out inside that entry.
    const bytes in = units({1, 1, 0x80000000u, 0});
    tbs_sid_acl_h_t acl = nullptr;
    EXPECT_EQ(tbs_sid_acl_decode(reinterpret_cast<const char*>(in.data()), 16, &acl), TBS_ST_ERR);
    EXPECT_EQ(acl, nullptr);
    // Absent SID list: a SID ACL without one.
    const bytes absent = units({1, 0});
    ASSERT_EQ(tbs_sid_acl_decode(reinterpret_cast<const char*>(absent.data()), 8, &acl), TBS_ST_OK);
    // A null cooked pointer is how an absent list looks after decoding, so code that walks the
    // entries has to test for it first.
    EXPECT_EQ(acl->cooked, nullptr);
    tbs_sid_acl_free(&acl);
}

// ---- Wire records ----

TEST(AclWireTest, SidIdentitySendsOnlyTheQualifierItsKindUses) {
    struct row {
        tbs_acl_id_kind_t kind;
        bytes texts;
    };
    // A domain sends its domain text and a role its name; a user or everyone sends neither,
    // because the SID or the kind alone identifies them. A withheld text goes out as 0xFFFFFFFF,
    // so the number of fields stays the same for each kind.
    const row rows[] = {
        {TBS_ACL_ID_KIND_DOMAIN, units({1, 'd' << 24, 0xFFFFFFFF})},
        {TBS_ACL_ID_KIND_ROLE, units({0xFFFFFFFF, 1, 'n' << 24})},
        {TBS_ACL_ID_KIND_USER, units({0xFFFFFFFF, 0xFFFFFFFF})},
        {TBS_ACL_ID_KIND_EVERYONE, units({0xFFFFFFFF, 0xFFFFFFFF})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        // Both texts are set whatever the kind, so a null on the wire proves that the encoder
        // dropped the text and not that it was missing.
        tbs_sid_acl_id_t id{r.kind, writable("d"), writable("n"), CREDUTL_SID_NOBODY};
        bytes expected = units({static_cast<uint32_t>(r.kind)});
        expected.insert(expected.end(), r.texts.begin(), r.texts.end());
        const bytes sid = units({2, 0});
        expected.insert(expected.end(), sid.begin(), sid.end());
        EXPECT_EQ(encode(xdr_tbs_sid_acl_id_t, &id), expected);
    }
    // The plain identity sends both texts.
    tbs_sid_acl_id_t id{TBS_ACL_ID_KIND_USER, writable("d"), writable("n"), CREDUTL_SID_NOBODY};
    EXPECT_EQ(encode(xdr_tbs_sid_acl_id_plain_t, &id), units({1, 1, 'd' << 24, 1, 'n' << 24, 2, 0}));
}

TEST(AclWireTest, SidListsTravelInFragmentsOfFifty) {
    tbs_sid_acl_h_t acl;
    ASSERT_EQ(tbs_sid_acl_create(&acl), TBS_ST_OK);
    for (int i = 0; i < 120; ++i) {
        // The SIDs differ, so no two entries merge and the count reaches 120. The permission bit
        // moves with i, which lets the comparison notice entries paired with the wrong
        // permissions.
        const tbs_sid_acl_id_t u{TBS_ACL_ID_KIND_USER, nullptr, nullptr,
                                 sid_of(("NT:S-1-22-1-" + std::to_string(2000 + i)).c_str())};
        ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u, 1u << (i % 20)), TBS_ST_OK);
    }
    // The sending side borrows acl and keeps its place in cursor, the index of the next entry to
    // encode. The receiving side starts with a null handle: its first fragment creates the ACL and
    // later ones add to it, so the same record must be passed each time.
    tbs_sid_acl_fragment_t out{acl, 0};
    tbs_sid_acl_fragment_t in{nullptr, 0};
    const uint32_t sizes[] = {50, 50, 20};
    // Each encode advances the cursor past what it sent, and the last fragment puts it back to 0.
    // A sender can thus loop until it sees 0 again.
    const uint32_t cursors[] = {50, 100, 0};
    for (int f = 0; f < 3; ++f) {
        const bytes wire = encode(xdr_tbs_sid_acl_fragment_t, &out);
        // The second unit is the number of entries in this fragment and the third the total,
        // repeated in each fragment: 50 + 50 + 20 = 120.
        EXPECT_EQ(bytes(wire.begin(), wire.begin() + 12), units({1, sizes[f], 120}));
        EXPECT_EQ(out.cursor, cursors[f]);
        ASSERT_TRUE(decode(xdr_tbs_sid_acl_fragment_t, wire, &in));
    }
    ASSERT_NE(in.acl, nullptr);
    EXPECT_EQ(tbs_sid_acl_num_entries(in.acl), 120u);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(acl, in.acl), 1);
    // A fourth fragment would go past the total.
    out.cursor = 0;
    // Starting again yields the first 50 entries, but the receiver already holds 120 of 120, and
    // 170 would exceed the total. The refusal leaves the ACL it had unchanged.
    const bytes again = encode(xdr_tbs_sid_acl_fragment_t, &out);
    EXPECT_FALSE(decode(xdr_tbs_sid_acl_fragment_t, again, &in));
    EXPECT_EQ(tbs_sid_acl_num_entries(in.acl), 120u);
    release(xdr_tbs_sid_acl_fragment_t, &in);
    EXPECT_EQ(in.acl, nullptr);
    // More than 50 entries in one fragment.
    tbs_sid_acl_fragment_t fresh{nullptr, 0};
    // A total of 200 would leave room for 51 entries, so the total is not what rules this header
    // out. No ACL may be left behind for the caller to free.
    EXPECT_FALSE(decode(xdr_tbs_sid_acl_fragment_t, units({1, 51, 200}), &fresh));
    EXPECT_EQ(fresh.acl, nullptr);
    tbs_sid_acl_free(&acl);
}

TEST(AclWireTest, AclRecordNeverSendsItsSidList) {
    tbs_acl_h_t acl;
    ASSERT_EQ(tbs_acl_create(&acl), TBS_ST_OK);
    const tbs_acl_id_t everyone{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr};
    ASSERT_EQ(tbs_acl_set_entry(acl, &everyone, 0x1), TBS_ST_OK);
    // Cooking attaches the SID list, so that there is something for the encoder to leave out. The
    // trailing 0 unit in the record below marks the list as absent.
    ASSERT_EQ(tbs_acl_cook(acl), TBS_ST_OK);
    EXPECT_EQ(encode(xdr_tbs_acl_h_t, &acl), units({1, 1, 1, 4, 0, 0, 1, 0}));
    // A peer's 1 there is followed by one unit that is dropped.
    tbs_acl_h_t back = nullptr;
    ASSERT_TRUE(decode(xdr_tbs_acl_h_t, units({1, 1, 1, 4, 0, 0, 1, 1, 77}), &back));
    EXPECT_EQ(back->cooked, nullptr);
    // One side is cooked and the other is not, yet they compare equal: the cooked list plays no
    // part in the comparison.
    EXPECT_EQ(tbs_acl_cmp_acl(acl, back), 1);
    release(xdr_tbs_acl_h_t, &back);
    tbs_acl_free(&acl);
}

TEST(AclWireTest, OptionalRoleMapDecodesThroughACopy) {
    tbs_rolemap_acl_t* map;
    ASSERT_EQ(tbs_rolemap_acl_create(&map), TBS_ST_OK);
    const tbs_sid_acl_id_t a{TBS_ACL_ID_KIND_ROLE, nullptr, writable("a"), CREDUTL_SID_NOBODY};
    const tbs_sid_acl_id_t e{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, CREDUTL_SID_NOBODY};
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &a, &e), TBS_ST_OK);
    const bytes wire = encode(xdr_tbs_rolemap_acl_p_t, &map);
    tbs_rolemap_acl_t* back = nullptr;
    ASSERT_TRUE(decode(xdr_tbs_rolemap_acl_p_t, wire, &back));
    EXPECT_EQ(tbs_rolemap_acl_cmp(map, back), 1);
    release(xdr_tbs_rolemap_acl_p_t, &back);
    EXPECT_EQ(back, nullptr);
    tbs_rolemap_acl_free(&map);
    // a: [Role:b]; b: [Everyone, Role:a]. The copy meets Role:a bound to b
    // while a already holds b: circular.
    tbs_sid_acl_id_t b{TBS_ACL_ID_KIND_ROLE, nullptr, writable("b"), CREDUTL_SID_NOBODY};
    tbs_sid_acl_id_t a_ids[] = {b};
    tbs_sid_acl_id_t b_ids[] = {e, a};
    // The bindings are laid out by hand on the stack to hold a cycle. Each gives its role, two
    // equal counts and its identities. This map must not go to tbs_rolemap_acl_free.
    tbs_rolemap_acl_role_binding_t bindings[] = {{a, 1, 1, a_ids}, {b, 2, 2, b_ids}};
    tbs_rolemap_acl_t circular{2, 2, bindings};
    tbs_rolemap_acl_t* circular_p = &circular;
    MessageCapture msgs;
    // Encoding does not look for cycles, so the bad map reaches the wire and it is the decoding
    // side that has to refuse it.
    const bytes bad = encode(xdr_tbs_rolemap_acl_p_t, &circular_p);
    EXPECT_FALSE(decode(xdr_tbs_rolemap_acl_p_t, bad, &back));
    EXPECT_EQ(back, nullptr);
    EXPECT_NE(msgs.text().find("Role: b is circularly defined."), std::string::npos);
}

TEST(AclWireTest, GenericMapsRoundTrip) {
    tbs_acl_generic_map_t map{1, 2, 3, 4};
    // The four masks travel in field order with no version or count in front.
    EXPECT_EQ(encode(xdr_tbs_acl_generic_map_t, &map), units({1, 2, 3, 4}));
    const tbs_acl_perm_name_t names[] = {{"Poke", 0x1}};
    const tbs_acl_generic_map_t gm{0x1, 0, 0, 0x1};
    tbs_acl_generic_child_map_t cm;
    ASSERT_EQ(tbs_acl_utl_get_generic_child_map(names, 1, &gm, &cm), TBS_ST_OK);
    const bytes wire = encode(xdr_tbs_acl_generic_child_map_t, &cm);
    tbs_acl_generic_child_map_t back{};
    ASSERT_TRUE(decode(xdr_tbs_acl_generic_child_map_t, wire, &back));
    EXPECT_STREQ(back.full.name, "Full");
    ASSERT_EQ(back.full.count, 1u);
    EXPECT_STREQ(back.full.names[0], "Poke");
    // A child's name can be null after decoding, so readers must test it before using it as text.
    EXPECT_EQ(back.change.name, nullptr);
    // The decoded map and the one built locally are released by the same function, so the decoder
    // has to allocate in the way the builder does.
    tbs_acl_free_generic_child_map(&back);
    tbs_acl_free_generic_child_map(&cm);
}

}  // namespace
