// Identity records, id mapping, credential sets and text forms.
#include "lib/ks/cred/credutl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/thread/imsg_table.h"
#include "lib/ks/thread/stg.h"
#include "lib/nt/ntutil.h"

namespace {

// Zeroing first matters because the raw parser writes only the bytes within the length, so the
// tail would otherwise hold stack garbage. A failed parse is reported with the text but does not
// stop the test, and the caller then gets the zeroed record.
credutl_sid_t parse(const char* text) {
    credutl_sid_t sid;
    memset(&sid, 0, sizeof(sid));
    EXPECT_EQ(credutl_str_to_sid(text, &sid), 0) << text;
    return sid;
}

std::string str(const credutl_sid_t& sid) {
    // The formatter writes into a buffer the caller supplies, which must hold CREDUTL_SID_STR_SIZE
    // bytes. Returning std::string copies the text before this local buffer goes out of scope.
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&sid, buf);
}

std::string raw(const credutl_sid_t& sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str_raw(&sid, buf);
}

// The length field counts itself and the type byte as well as the data, so a record of length 7
// yields 5 data bytes. The record must have a length of at least 2, or the range would run
// backwards.
std::vector<uint8_t> data_of(const credutl_sid_t& sid) {
    return std::vector<uint8_t>(sid.data, sid.data + (sid.length - 2));
}

// Goes through the native SID instead of the text parser, so credutl_nt_sid_to_sid is exercised on
// its own. The native SID is allocated by nt_str_to_sid and has to be released here; the returned
// record is an independent copy.
credutl_sid_t nt(const char* text) {
    PSID sid = nullptr;
    EXPECT_EQ(nt_str_to_sid(text, &sid), 0) << text;
    credutl_sid_t out{};
    credutl_nt_sid_to_sid(sid, &out);
    FreeSid(sid);
    return out;
}

credutl_sid_t user_sid(credutl_uid_t uid) {
    credutl_sid_t out;
    return *credutl_uid_to_sid(&out, uid);
}

credutl_sid_t group_sid(credutl_gid_t gid) {
    credutl_sid_t out;
    return *credutl_gid_to_sid(&out, gid);
}

TEST(CredutlTable, TextsAndNumbers) {
    const imsg_msg_table_t* t = _credutl_ks_msg_table_adr();
    EXPECT_STREQ(t->catalog, "ks_lib");
    EXPECT_STREQ(t->module, "credutl");
    EXPECT_EQ(t->set, 18);
    // A fatal check, because the lines below index the table up to entry 9 and must not run on a
    // shorter one.
    ASSERT_EQ(t->count, 10);
    EXPECT_STREQ(t->texts[3], "getgroups failed: %s\n");
    EXPECT_STREQ(t->texts[9], "%s ");
    // Message numbers start at 1 while the arrays start at 0, so texts[3] carries message number
    // 4.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(t->numbers[i], i + 1);
}

// ---- Records ----

TEST(CredutlRecords, UnixRecords) {
    credutl_sid_t sid;
    // The non-zero fill makes the later tail check meaningful: bytes past the length can only be
    // zero if the conversion cleared them.
    memset(&sid, 0xAA, sizeof(sid));
    credutl_unix_gid_to_sid(12, &sid);
    // Two header bytes, four id bytes and one byte for the id kind make 7.
    EXPECT_EQ(sid.length, 7);
    EXPECT_EQ(sid.type, CREDUTL_SID_TYPE_UNIX);
    // The id is stored with its high byte first, so 12 becomes 0, 0, 0, 12; the trailing 2 marks a
    // group id.
    EXPECT_EQ(data_of(sid), (std::vector<uint8_t>{0, 0, 0, 12, 2}));
    for (size_t i = 5; i < sizeof(sid.data); ++i) EXPECT_EQ(sid.data[i], 0) << "zero past the length";
    EXPECT_EQ(credutl_sid_to_unix_gid(&sid), 12);
    EXPECT_EQ(credutl_sid_to_unix_uid(&sid), -2) << "a group id is no user id";

    // Ids are signed and negative values survive the round trip, so a result of -5 is a real id
    // while -2 doubles as the "no id" answer.
    credutl_unix_uid_to_sid(-5, &sid);
    EXPECT_EQ(credutl_sid_to_unix_uid(&sid), -5);
    sid.length = 6;
    EXPECT_EQ(credutl_sid_to_unix_uid(&sid), -2) << "only length 7 holds an id";
}

// Calling an accessor on the wrong kind of record aborts through an assertion instead of returning
// -2, so callers have to check the type first. The expected strings are the text of the asserted
// expressions, and rewording those conditions breaks this test.
TEST(CredutlRecordsDeathTest, UnixAccessorsNeedTheUnixKind) {
    credutl_sid_t sid = CREDUTL_SID_NOBODY;
    EXPECT_DEATH(credutl_sid_to_unix_uid(&sid), "sid_p->type == CREDUTL_SID_TYPE_UNIX");
    credutl_sid_t unix_sid;
    credutl_unix_uid_to_sid(1, &unix_sid);
    // 68 bytes is the largest native SID: 8 bytes of revision, count and authority plus 15
    // sub-authorities of 4 bytes each.
    uint8_t out[68];
    EXPECT_DEATH(credutl_sid_to_nt_sid(&unix_sid, sizeof(out), out), "cred_sidp->type == CREDUTL_SID_TYPE_NT");
}

TEST(CredutlRecords, NtRecordOfAdministrators) {
    credutl_sid_t sid = nt("S-1-5-32-544");
    EXPECT_EQ(sid.length, 18);
    EXPECT_EQ(sid.type, CREDUTL_SID_TYPE_NT);
    // Revision 1, two sub-authorities, the six-byte authority 5, then 32 and 544 (0x220). The
    // sub-authorities are stored high byte first, unlike the native little-endian layout, so the
    // data cannot simply be copied into a PSID.
    EXPECT_EQ(data_of(sid), (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x20, 0, 0, 2, 0x20}));

    uint8_t back[68];
    credutl_sid_to_nt_sid(&sid, sizeof(back), back);
    PSID expected = nullptr;
    ASSERT_EQ(nt_str_to_sid("S-1-5-32-544", &expected), 0);
    EXPECT_TRUE(EqualSid(back, expected));
    FreeSid(expected);
}

TEST(CredutlRecords, NobodyAndMalformedRecordsGiveTheNullSid) {
    PSID null_sid = nullptr;
    ASSERT_EQ(nt_str_to_sid("S-1-0-0", &null_sid), 0);
    // Length 10 leaves 8 data bytes, just the SID header, while the announced five sub-authorities
    // would need 20 more.
    credutl_sid_t malformed = {10, CREDUTL_SID_TYPE_NT, {1, 5, 0, 0, 0, 0, 0, 5}};  // 5 subs announced, none held
    for (const credutl_sid_t& sid : {CREDUTL_SID_NOBODY, CREDUTL_SID_DONTCARE, malformed}) {
        uint8_t out[68];
        // The fill ensures that a conversion which wrote nothing could not pass as the null SID.
        memset(out, 0xEE, sizeof(out));
        credutl_sid_to_nt_sid(&sid, sizeof(out), out);
        EXPECT_TRUE(EqualSid(out, null_sid));
    }
    FreeSid(null_sid);
}

TEST(CredutlRecords, SidsPastSixSubAuthoritiesDoNotFit) {
    // Six sub-authorities (21 and 1 to 5) take 24 bytes after the 8-byte header, which fills the
    // 32 data bytes exactly. A seventh would need 36.
    EXPECT_EQ(nt("S-1-5-21-1-2-3-4-5").length, 2 + 8 + 24);
    // The two routes report the overflow differently: the native conversion yields NOBODY, whereas
    // the text parser returns 1 and leaves its output alone.
    credutl_sid_t seven = nt("S-1-5-21-1-2-3-4-5-6");
    EXPECT_TRUE(credutl_sid_eq(&seven, &CREDUTL_SID_NOBODY));
    credutl_sid_t out = CREDUTL_SID_DONTCARE;
    EXPECT_EQ(credutl_str_to_sid("NT:S-1-5-21-1-2-3-4-5-6", &out), 1);
    EXPECT_TRUE(credutl_sid_eq(&out, &CREDUTL_SID_DONTCARE)) << "unchanged";
}

TEST(CredutlRecords, EqualityHashAndKeyCompare) {
    credutl_sid_t nobody_long = CREDUTL_SID_NOBODY;
    // The key compare treats any two NOBODY records as equal whatever their length, while
    // credutl_sid_eq also takes the length into account.
    nobody_long.length = 5;
    EXPECT_TRUE(credutl_sid_keycmp_fn(&nobody_long, &CREDUTL_SID_NOBODY));
    EXPECT_FALSE(credutl_sid_eq(&nobody_long, &CREDUTL_SID_NOBODY));
    EXPECT_TRUE(credutl_sid_eq(&nobody_long, &nobody_long));
    EXPECT_FALSE(credutl_sid_keycmp_fn(&CREDUTL_SID_NOBODY, &CREDUTL_SID_DONTCARE));

    // Bytes past the length play no part.
    credutl_sid_t a = parse("UNIX:UID-7"), b = a;
    // A UNIX record uses data bytes 0 to 4, so byte 20 lies outside it. Equal records must hash
    // alike, so the hash has to ignore the tail just as both comparisons do.
    b.data[20] = 0x55;
    EXPECT_TRUE(credutl_sid_eq(&a, &b));
    EXPECT_TRUE(credutl_sid_keycmp_fn(&a, &b));
    EXPECT_EQ(credutl_sid_hash_fn(&a), credutl_sid_hash_fn(&b));

    // h = kind; h += byte ^ (h << 7) over the data, bytes signed.
    credutl_sid_t h{4, CREDUTL_SID_TYPE_UNIX, {0x01, 0x80}};
    // Starting from kind 2, the byte 0x01 gives 2 + (1 ^ 256) = 259. The byte 0x80 is
    // sign-extended to 0xFFFFFF80 before the xor, and the result is 0xFFFF7F03; treating bytes as
    // unsigned would change the hash.
    uint32_t want = 2;
    want = want + (1u ^ (want << 7));
    want = want + (0xFFFFFF80u ^ (want << 7));
    EXPECT_EQ(credutl_sid_hash_fn(&h), want);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_NOBODY), 0u);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_DONTCARE), 1u);
    // With no data bytes the loop adds nothing and the hash is the kind itself.
    credutl_sid_t bare{2, CREDUTL_SID_TYPE_NT, {}};
    EXPECT_EQ(credutl_sid_hash_fn(&bare), 3u);
    credutl_sid_t other{4, 9, {1, 2}};
    // An unknown kind hashes to 0 whatever its data, the same value as NOBODY; the key compare has
    // to tell them apart.
    EXPECT_EQ(credutl_sid_hash_fn(&other), 0u);
    EXPECT_FALSE(credutl_sid_keycmp_fn(&other, &other)) << "unknown kinds are never equal";

    // These two records differ only in the last data byte, the id kind, so a comparison that
    // looked at the number alone would mix up users and groups.
    credutl_sid_t u = parse("UNIX:UID-12"), g = parse("UNIX:GID-12");
    EXPECT_FALSE(credutl_sid_eq(&u, &g));
    EXPECT_FALSE(credutl_sid_keycmp_fn(&u, &g));
}

// ---- Ids ----

TEST(CredutlIds, PosixIdsMapKindAware) {
    // The same number gives different SIDs because users are placed under S-1-22-1 and groups
    // under S-1-22-2. That keeps the reverse mapping unambiguous.
    credutl_sid_t user = user_sid(1000), group = group_sid(1000);
    EXPECT_EQ(str(user), "NT:S-1-22-1-1000");
    EXPECT_EQ(str(group), "NT:S-1-22-2-1000");
    EXPECT_FALSE(credutl_sid_eq(&user, &group));
    EXPECT_EQ(credutl_sid_to_uid(&user), 1000);
    EXPECT_EQ(credutl_sid_to_gid(&group), 1000);
    // A user SID has no gid and a group SID no uid.
    EXPECT_EQ(credutl_sid_to_gid(&user), -2);
    EXPECT_EQ(credutl_sid_to_uid(&group), -2);
}

TEST(CredutlIds, NobodyAndDontCare) {
    // The special numbers map to the special records in both id spaces: -1 to DONTCARE and -2 to
    // NOBODY, with no S-1-22 SID built for them.
    credutl_sid_t dontcare = user_sid(-1), nobody = group_sid(-2);
    EXPECT_TRUE(credutl_sid_eq(&dontcare, &CREDUTL_SID_DONTCARE));
    EXPECT_TRUE(credutl_sid_eq(&nobody, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(credutl_sid_to_uid(&CREDUTL_SID_DONTCARE), -1);
    EXPECT_EQ(credutl_sid_to_uid(&CREDUTL_SID_NOBODY), -2);
    EXPECT_EQ(credutl_sid_to_gid(&CREDUTL_SID_DONTCARE), -1);
    credutl_sid_t unix_uid = parse("UNIX:UID-42");
    EXPECT_EQ(credutl_sid_to_uid(&unix_uid), 42);
    credutl_sid_t other{2, 7, {}};
    EXPECT_EQ(credutl_sid_to_uid(&other), -2);
}

TEST(CredutlIds, WindowsAccountsMapThroughTheDomainOffsets) {
    credutl_sid_t admins = nt("S-1-5-32-544");
    // The id is an offset plus the last sub-authority: 0x20000 + 544 (0x220) = 0x20220. Unlike an
    // S-1-22 SID, such an account answers to both a uid and a gid.
    EXPECT_EQ(credutl_sid_to_gid(&admins), 0x20220);
    EXPECT_EQ(credutl_sid_to_uid(&admins), 0x20220);
    credutl_sid_t system = nt("S-1-5-18");
    EXPECT_EQ(credutl_sid_to_uid(&system), -2) << "a well-known SID has no id";
}

// ---- Text forms ----

TEST(CredutlText, FormsRoundTrip) {
    // The less obvious entries are UID--5, where the first dash is the separator and the second
    // the sign, and the last one: its eight bytes announce one sub-authority but hold none, so it
    // is not a valid SID and stays in raw form.
    for (const char* text :
         {"NOBODY", "DONTCARE", "UNIX:UID-0", "UNIX:GID-12", "UNIX:UID--5", "UNIX:UID-2147483647", "NT:S-1-5-32-544",
          "NT:S-1-22-2-1000", "NT:S-1-0-0", "SID:5.0102", "SID:-1.", "SID:3.01010000000000ff"}) {
        credutl_sid_t sid = parse(text);
        EXPECT_EQ(str(sid), text);
    }
}

TEST(CredutlText, RawForm) {
    credutl_sid_t gid12 = parse("UNIX:GID-12");
    EXPECT_EQ(data_of(gid12), (std::vector<uint8_t>{0, 0, 0, 12, 2}));
    // The hex is the record's data as stored: 0000000c is the id 12 and 02 marks a group. str()
    // therefore recognises it and prints the friendlier form, while raw() keeps the hex.
    credutl_sid_t raw_gid12 = parse("SID:2.0000000c02");
    EXPECT_TRUE(credutl_sid_eq(&raw_gid12, &gid12));
    EXPECT_EQ(raw(raw_gid12), "SID:2.0000000c02");
    EXPECT_EQ(str(raw_gid12), "UNIX:GID-12");
    EXPECT_EQ(raw(CREDUTL_SID_NOBODY), "SID:0.");

    // The raw parser leaves bytes past the length as they were.
    credutl_sid_t keep;
    // Pre-filled without going through parse(), whose zeroing would hide whether the parser
    // touches the tail.
    memset(&keep, 0x77, sizeof(keep));
    ASSERT_EQ(credutl_str_to_sid("SID:2.01", &keep), 0);
    EXPECT_EQ(keep.length, 3);
    EXPECT_EQ(keep.data[0], 1);
    EXPECT_EQ(keep.data[1], 0x77);

    // Upper-case hex and a lone last digit convert; the hex stops at the first
    // pair that does not.
    EXPECT_EQ(data_of(parse("SID:9.ABc")), (std::vector<uint8_t>{0xAB, 0xC}));
    // Stopping at zz is not an error: the parse succeeds with the one byte read so far, and the
    // valid digits 34 after it are ignored.
    EXPECT_EQ(data_of(parse("SID:9.12zz34")), (std::vector<uint8_t>{0x12}));
    EXPECT_EQ(parse("SID: +7.").type, 7);
}

TEST(CredutlText, RawDataPast32BytesIsRefused) {
    // 64 hex digits are 32 bytes, exactly the data capacity, and with the two header bytes the
    // length is 34. One more pair is an error, not a silent cut.
    std::string full = "SID:3." + std::string(64, 'a');
    EXPECT_EQ(parse(full.c_str()).length, 34);
    credutl_sid_t out = CREDUTL_SID_NOBODY;
    EXPECT_EQ(credutl_str_to_sid((full + "aa").c_str(), &out), 1);
}

TEST(CredutlText, OddRecordsPrintRaw) {
    // A UNIX record with an id kind of neither user nor group, and an NT
    // record whose data is not a SID, come from the raw form: they print raw.
    credutl_sid_t odd = parse("SID:2.0000000c07");
    EXPECT_EQ(str(odd), "SID:2.0000000c07");
    // Only the revision and a count of 5 are present, so there is no complete SID to print.
    credutl_sid_t bad_nt = parse("SID:3.0105");
    EXPECT_EQ(str(bad_nt), "SID:3.0105");
    credutl_sid_t kind9{3, 9, {0xFE}};
    EXPECT_EQ(str(kind9), "SID:9.fe");
}

TEST(CredutlText, MalformedTextsFail) {
    // The special names must match exactly, including case and the absence of trailing blanks, and
    // a raw form needs its dot and a kind that is in range.
    for (const char* text : {"SID:256.00", "SID:3", "nobody", "Nobody", "NOBODY ", "", "UNIX:XID-1", "UNIX:UID",
                             "NT:S-2-5-1", "NT:", "NT:S-1-300-1", "GARBAGE"}) {
        // Starting from DONTCARE shows that a failed parse leaves the caller's record untouched.
        credutl_sid_t out = CREDUTL_SID_DONTCARE;
        EXPECT_EQ(credutl_str_to_sid(text, &out), 1) << text;
        EXPECT_TRUE(credutl_sid_eq(&out, &CREDUTL_SID_DONTCARE)) << text;
    }
}

TEST(CredutlText, UnixNumbersReadLikeAtoi) {
    // Leading blanks and one sign are skipped, and reading ends at the first non-digit. With no
    // digits at all the result is 0, so an empty number is accepted as id 0.
    EXPECT_EQ(str(parse("UNIX:UID-  +17x")), "UNIX:UID-17");
    EXPECT_EQ(str(parse("UNIX:GID-")), "UNIX:GID-0");
}

// ---- Credential sets ----

struct SidSet {
    credutl_sid_t a = parse("UNIX:GID-1");
    credutl_sid_t b = parse("UNIX:GID-2");
    credutl_sid_t p = parse("UNIX:GID-3");
    credutl_sid_t user = parse("UNIX:UID-9");
};

TEST(CredutlSets, InitDropsPrimaryNobodyAndNeighbourDuplicates) {
    SidSet s;
    credutl_sid_credentials_t out;
    memset(&out, 0x5C, sizeof(out));
    // Traced through: the first a is kept, the second is dropped as a repeat of its neighbour, p
    // is dropped as the primary group, NOBODY is dropped, b is kept and DONTCARE is dropped, which
    // leaves two groups.
    const credutl_sid_t groups[] = {s.a, s.a, s.p, CREDUTL_SID_NOBODY, s.b, CREDUTL_SID_DONTCARE};
    credutl_init_sid_credentials(&s.user, &s.p, 6, groups, &out);
    EXPECT_TRUE(credutl_sid_eq(&out.user, &s.user));
    EXPECT_TRUE(credutl_sid_eq(&out.group, &s.p));
    ASSERT_EQ(out.ngroups, 2);
    EXPECT_TRUE(credutl_sid_eq(&out.groups[0], &s.a));
    EXPECT_TRUE(credutl_sid_eq(&out.groups[1], &s.b));
    for (int i = 2; i < CREDUTL_MAX_GROUPS; ++i) EXPECT_EQ(out.groups[i].length, 0) << "zeroed slot " << i;

    // Removing duplicates fully would need a sorted list; here the second a survives because b
    // stands between the two.
    const credutl_sid_t aba[] = {s.a, s.b, s.a};
    credutl_init_sid_credentials(&s.user, &s.p, 3, aba, &out);
    EXPECT_EQ(out.ngroups, 3) << "only neighbours are compared";
}

TEST(CredutlSets, InitKeeps32AndMayWorkInPlace) {
    SidSet s;
    std::vector<credutl_sid_t> many;
    // Forty distinct groups, ids 100 to 139, so nothing is filtered out and only the limit cuts
    // the list. The first 32 are kept, and the rest is dropped without an error.
    for (int i = 0; i < 40; ++i) many.push_back(group_sid(100 + i));
    credutl_sid_credentials_t out;
    credutl_init_sid_credentials(&s.user, &s.p, 40, many.data(), &out);
    ASSERT_EQ(out.ngroups, 32);
    EXPECT_TRUE(credutl_sid_eq(&out.groups[31], &many[31]));

    // Re-initialised from its own fields, with its first group as primary.
    credutl_init_sid_credentials(&out.user, &out.groups[0], out.ngroups, out.groups, &out);
    ASSERT_EQ(out.ngroups, 31);
    EXPECT_TRUE(credutl_sid_eq(&out.group, &many[0]));
    EXPECT_TRUE(credutl_sid_eq(&out.groups[0], &many[1]));
}

TEST(CredutlSets, AddRemoveAndMembership) {
    SidSet s;
    credutl_sid_credentials_t c;
    // A null group pointer is fine when the count is zero.
    credutl_init_sid_credentials(&s.user, &s.p, 0, nullptr, &c);
    EXPECT_EQ(credutl_add_group_sid_to_group_list(&c, &s.a), 0);
    EXPECT_EQ(credutl_add_group_sid_to_group_list(&c, &s.b), 0);
    EXPECT_TRUE(credutl_has_group_sid(&s.a, &c));
    EXPECT_TRUE(credutl_has_group_sid(&s.p, &c)) << "the primary group counts";
    EXPECT_FALSE(credutl_has_group_sid(&s.user, &c));

    // Removal fills the gap with the last entry instead of shifting the rest, so the order of
    // groups is not preserved.
    EXPECT_EQ(credutl_remove_group_sid_from_group_list(&c, &s.a), 0);
    ASSERT_EQ(c.ngroups, 1);
    EXPECT_TRUE(credutl_sid_eq(&c.groups[0], &s.b)) << "the last group took the slot";
    EXPECT_EQ(credutl_remove_group_sid_from_group_list(&c, &s.a), 0) << "no match is no error";
    EXPECT_EQ(c.ngroups, 1);

    while (c.ngroups < 32) credutl_add_group_sid_to_group_list(&c, &s.a);
    credutl_sid_credentials_t before = c;
    EXPECT_EQ(credutl_add_group_sid_to_group_list(&c, &s.b), 1);
    EXPECT_EQ(memcmp(&before, &c, sizeof(c)), 0);
}

TEST(CredutlSets, UserMembership) {
    credutl_sid_t user = user_sid(1000), group = group_sid(50), nt_group = nt("S-1-5-32-544");
    credutl_sid_credentials_t c;
    const credutl_sid_t groups[] = {nt_group, parse("UNIX:GID-7")};
    credutl_init_sid_credentials(&user, &group, 2, groups, &c);
    EXPECT_TRUE(credutl_has_user_sid(&user, &c));
    // A user check on an NT SID also searches the groups, since such a SID may name either kind of
    // account. A UNIX group record gets no such treatment, although it is in the list too.
    EXPECT_TRUE(credutl_has_user_sid(&nt_group, &c)) << "an NT SID matches by group";
    credutl_sid_t unix_group = parse("UNIX:GID-7");
    EXPECT_FALSE(credutl_has_user_sid(&unix_group, &c));
    EXPECT_FALSE(credutl_has_user_sid(&CREDUTL_SID_NOBODY, &c));
    // Even a user field holding the very same special record gives no match, so DONTCARE cannot be
    // used to pass a user check.
    c.user = CREDUTL_SID_DONTCARE;
    EXPECT_FALSE(credutl_has_user_sid(&CREDUTL_SID_DONTCARE, &c));
}

TEST(CredutlSets, WholeCredentials) {
    // The array is released by credutl_free_whole_credentials at the end, so it comes from
    // stg_malloc and not from the stack or a vector.
    credutl_sid_t* groups = static_cast<credutl_sid_t*>(stg_malloc(2 * sizeof(credutl_sid_t)));
    ASSERT_NE(groups, nullptr);
    groups[0] = group_sid(7);
    groups[1] = nt("S-1-5-32-544");
    credutl_whole_credentials_t w{user_sid(1000), group_sid(50), 2, groups};
    credutl_sid_t g7 = group_sid(7), g50 = group_sid(50), g8 = group_sid(8), u = user_sid(1000);
    EXPECT_TRUE(credutl_has_group_whole(&g7, &w));
    EXPECT_TRUE(credutl_has_group_whole(&g50, &w));
    EXPECT_FALSE(credutl_has_group_whole(&g8, &w));
    EXPECT_TRUE(credutl_has_user(&u, &w));
    EXPECT_TRUE(credutl_has_user(&groups[1], &w));
    EXPECT_FALSE(credutl_has_user(&CREDUTL_SID_NOBODY, &w));
    // The local pointer still holds the old address after this call, so groups must not be read
    // from here on; only the fields of w are reset.
    credutl_free_whole_credentials(&w);
    EXPECT_EQ(w.groups, nullptr);
    EXPECT_EQ(w.ngroups, 0u);
}

TEST(CredutlSets, NumericAndSidCredentialsConvert) {
    credutl_credentials_t in;
    // 100 equals the primary group and is filtered out. The special values -2 and -1 are kept in
    // the numeric list, unlike their record forms in credutl_init_sid_credentials.
    const credutl_gid_t gids[] = {27, 100, 1000, -2, -1};
    credutl_init_credentials(1000, 100, 5, gids, &in);
    ASSERT_EQ(in.ngroups, 4) << "the primary group id is left out";

    credutl_sid_credentials_t sids;
    ASSERT_EQ(credutl_credentials_to_sid_credentials(&in, &sids), 0);
    EXPECT_EQ(str(sids.user), "NT:S-1-22-1-1000");
    EXPECT_EQ(str(sids.group), "NT:S-1-22-2-100");
    // The conversion carries over every entry, including NOBODY and DONTCARE, so the count and
    // positions match the numeric list.
    ASSERT_EQ(sids.ngroups, 4);
    EXPECT_EQ(str(sids.groups[1]), "NT:S-1-22-2-1000") << "a group id stays a group";
    EXPECT_EQ(str(sids.groups[2]), "NOBODY");
    EXPECT_EQ(str(sids.groups[3]), "DONTCARE");

    credutl_credentials_t back;
    ASSERT_EQ(credutl_sid_credentials_to_credentials(&sids, &back), 0);
    EXPECT_EQ(back.uid, 1000);
    EXPECT_EQ(back.gid, 100);
    // Going back is not lossless: a group whose gid comes out as -2 is skipped, while -1 is kept.
    // 27, 1000, -2, -1 therefore becomes 27, 1000, -1.
    ASSERT_EQ(back.ngroups, 3) << "nobody groups are left out";
    EXPECT_EQ(back.groups[0], 27);
    EXPECT_EQ(back.groups[1], 1000);
    EXPECT_EQ(back.groups[2], -1);
    EXPECT_TRUE(credutl_has_group(1000, &back));
    EXPECT_TRUE(credutl_has_group(100, &back));
    EXPECT_FALSE(credutl_has_group(28, &back));

    // A user SID among the groups has no gid: left out.
    sids.groups[0] = user_sid(27);
    // Now the user SID and NOBODY both yield -2, which leaves only 1000 and -1.
    credutl_sid_credentials_to_credentials(&sids, &back);
    EXPECT_EQ(back.ngroups, 2);
}

TEST(CredutlSets, InitCredentialsPlovTakesMoreInput) {
    // Thirty of the forty entries equal the primary group 100 and are filtered out, so the ten ids
    // 200 to 209 fit although the input is longer than 32.
    std::vector<credutl_gid_t> gids(40, 100);
    for (int i = 0; i < 10; ++i) gids[static_cast<size_t>(i)] = 200 + i;
    credutl_credentials_t out;
    credutl_init_credentials_plov(1, 100, 40, gids.data(), &out);
    ASSERT_EQ(out.ngroups, 10);
    EXPECT_EQ(out.groups[9], 209);
}

TEST(CredutlSetsDeathTest, InitCredentialsTakesAtMost32) {
    // The limit is checked against the count passed in, so one entry too many aborts before any
    // filtering could shorten the list.
    std::vector<credutl_gid_t> gids(33, 1);
    credutl_credentials_t out;
    EXPECT_DEATH(credutl_init_credentials(1, 2, 33, gids.data(), &out), "ngroup <= maxgroups");
}

TEST(CredutlSets, Descriptions) {
    credutl_credentials_t c;
    const credutl_gid_t gids[] = {27, 44};
    credutl_init_credentials(1000, 100, 2, gids, &c);
    char buf[512];
    // Each group is followed by a blank, so the text ends with one. With no groups the "Groups:"
    // label disappears as well.
    EXPECT_STREQ(credutl_credentials_to_str(&c, buf), "UID: 1000 GID: 100 Groups: 27 44 ");
    c.ngroups = 0;
    EXPECT_STREQ(credutl_credentials_to_str(&c, buf), "UID: 1000 GID: 100 ");

    credutl_sid_credentials_t s;
    credutl_sid_t user = parse("UNIX:UID-1"), group = parse("NOBODY");
    const credutl_sid_t groups[] = {parse("UNIX:GID-2"), nt("S-1-5-32-544")};
    credutl_init_sid_credentials(&user, &group, 2, groups, &s);
    char sbuf[CREDUTL_CREDS_STR_SIZE];
    EXPECT_STREQ(credutl_sid_credentials_to_str(&s, sbuf),
                 "UID: UNIX:UID-1 GID: NOBODY Groups: UNIX:GID-2 NT:S-1-5-32-544 ");
}

TEST(CredutlSets, LongGroupListsEndWithPlus) {
    credutl_sid_credentials_t s;
    credutl_sid_t user = parse("UNIX:UID-1"), group = parse("UNIX:GID-1");
    std::vector<credutl_sid_t> groups;
    // Each SID prints as 55 characters plus a blank, so 32 of them need 1792 characters, more than
    // the text may hold. The five sub-authorities still fit in a record.
    for (int i = 0; i < 32; ++i)
        groups.push_back(nt(("S-1-5-21-4294967295-4294967295-4294967295-" + std::to_string(4000000000u + i)).c_str()));
    credutl_init_sid_credentials(&user, &group, 32, groups.data(), &s);
    ASSERT_EQ(s.ngroups, 32);
    // The 16 extra bytes act as a guard area: a '#' overwritten just past the official size would
    // reveal an overrun.
    char buf[CREDUTL_CREDS_STR_SIZE + 16];
    memset(buf, '#', sizeof(buf));
    credutl_sid_credentials_to_str(&s, buf);
    size_t len = strlen(buf);
    EXPECT_LT(len, 1025u);
    // The plus sign tells the reader that further groups were left out, and it has to fit within
    // the size limit too.
    EXPECT_EQ(std::string(buf + len - 2), "+ ");
    EXPECT_EQ(buf[CREDUTL_CREDS_STR_SIZE], '#') << "nothing written past the buffer";
}

}  // namespace
