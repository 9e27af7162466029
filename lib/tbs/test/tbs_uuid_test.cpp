// Identifiers: text forms, parser, hash, ordering, generation, time, stream
// reading and derived-object identifiers.
#include "lib/tbs/tbs_uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/ks/msg/date.h"

namespace {

// The eight bytes of tail run on from the time fields: tail[0] and tail[1] are the clock sequence,
// the other six the node. A tail must hold exactly eight, because tail is indexed unchecked and
// the copy is bounded by the vector's length, not by the node's.
tbs_uuid_t make_uuid(uint32_t time_low, uint16_t time_mid, uint16_t time_hi, std::vector<uint8_t> tail) {
    tbs_uuid_t u{};
    u.time_low = time_low;
    u.time_mid = time_mid;
    u.time_hi_and_version = time_hi;
    u.clock_seq_hi_and_reserved = tail[0];
    u.clock_seq_low = tail[1];
    std::copy(tail.begin() + 2, tail.end(), u.node);
    return u;
}

// The identifier the text forms, the hash and the wire form are pinned on.
const tbs_uuid_t kExample = make_uuid(0x12345678, 0x9abc, 0x1ef0, {0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
// The separators do not follow the fields: time_mid and time_hi_and_version run together as
// 9abc1ef0, and the two clock sequence bytes as 8123.
const char kExampleDotted[] = "12345678.9abc1ef0.8123.45:67:89:ab:cd:ef";
const char kExampleCompact[] = "123456789abc1ef08123456789abcdef";

tbs_oid_t to_oid(const tbs_uuid_t& u) {
    tbs_oid_t o;
    tbs_uuid_to_oid(&u, &o);
    return o;
}

TEST(TbsUuidText, BothFormsOfTheExample) {
    char buf[TBS_UUID_STR_SIZE];
    EXPECT_STREQ(kExampleDotted, tbs_uuid_to_str(&kExample, buf));
    // 8 + 1 + 8 + 1 + 4 + 1 + 17 characters, the last group being six bytes with five colons. The
    // terminator comes on top, so a buffer needs 41 bytes.
    EXPECT_EQ(40u, std::strlen(buf));
    EXPECT_STREQ(kExampleCompact, tbs_uuid_to_dstr(&kExample, buf));
    const tbs_oid_t oid = to_oid(kExample);
    EXPECT_STREQ(kExampleDotted, tbs_oid_to_str(&oid, buf));
    EXPECT_STREQ(kExampleCompact, tbs_oid_to_dstr(&oid, buf));
}

TEST(TbsUuidText, NullPointersAndNilValues) {
    char buf[TBS_UUID_STR_SIZE];
    EXPECT_STREQ("(NULL)", tbs_uuid_to_str(nullptr, buf));
    EXPECT_STREQ("(NULL)", tbs_uuid_to_dstr(nullptr, buf));
    EXPECT_STREQ("(NULL)", tbs_oid_to_str(nullptr, buf));
    EXPECT_STREQ("(NULL)", tbs_oid_to_dstr(nullptr, buf));
    EXPECT_STREQ("00000000.00000000.0000.00:00:00:00:00:00", tbs_uuid_to_str(&TBS_UUID_NULL, buf));
    EXPECT_STREQ("00000000000000000000000000000000", tbs_oid_to_dstr(&TBS_OID_NULL, buf));
    // Zero is thus the proper hash of the nil identifier and cannot double as a mark for "not
    // hashed yet".
    EXPECT_EQ(0u, tbs_uuid_to_hash32(&TBS_UUID_NULL));
    EXPECT_EQ(0u, tbs_oid_to_hash32(&TBS_OID_NULL));
}

TEST(TbsUuidText, BothFormsParseBackToTheSameBytes) {
    for (int i = 0; i < 50; ++i) {
        tbs_uuid_t u;
        ASSERT_EQ(0, tbs_uuid_gen(&u));
        char dotted[TBS_UUID_STR_SIZE], compact[TBS_UUID_DSTR_SIZE];
        tbs_uuid_to_str(&u, dotted);
        tbs_uuid_to_dstr(&u, compact);
        tbs_uuid_t a{}, b{};
        ASSERT_EQ(0, tbs_str_to_uuid(dotted, &a)) << dotted;
        ASSERT_EQ(0, tbs_dstr_to_uuid(compact, &b)) << compact;
        // Raw bytes are compared rather than calling tbs_uuid_eq, so a fault in the library's own
        // comparison cannot hide one in the parser.
        EXPECT_EQ(0, std::memcmp(&u, &a, 16));
        EXPECT_EQ(0, std::memcmp(&u, &b, 16));
        // The "dstr" names take the dotted form too, the OID names both.
        tbs_oid_t o{};
        ASSERT_EQ(0, tbs_dstr_to_oid(dotted, &o));
        EXPECT_EQ(0, std::memcmp(&u, &o, 16));
        ASSERT_EQ(0, tbs_str_to_oid(compact, &o));
        EXPECT_EQ(0, std::memcmp(&u, &o, 16));
    }
}

// One input and the verdict expected of the parser under test. Both tables below pair every
// accepted text with kExample, so a new accepted row must spell that same identifier.
struct parse_case {
    const char* text;
    bool ok;
};

// This parser reads a prefix: ten fields in order, after which it stops looking. The clock
// sequence counts as one field of four digits, so the ten are time_low, time_mid,
// time_hi_and_version, the clock sequence and six node bytes.
TEST(TbsUuidParse, CaseSuffixesWhiteSpaceAndFieldCounts) {
    const parse_case cases[] = {
        {kExampleDotted, true},
        {kExampleCompact, true},
        {"12345678.9ABC1EF0.8123.45:67:89:AB:CD:EF", true},  // uppercase
        {"123456789ABC1EF08123456789ABCDEF", true},
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd:ef@@/main/3", true},  // suffix after the last node byte
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd:ef:01:02", true},     // more fields than ten: ignored
        {"123456789abc1ef08123456789abcdef0102", true},               // more digits than 32: ignored
        {"  12345678.9abc1ef0.8123.45:67:89:ab:cd:ef", true},         // white space before a field
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd", false},             // nine fields
        {"123456789abc1ef08123456789abcd", false},                    // nine fields, compact
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd:", false},
        {"12345678-9abc-1ef0-8123-456789abcdef", false},      // the RFC text form is neither
        {"0x345678.9abc1ef0.8123.45:67:89:ab:cd:ef", false},  // digits only
        {"", false},
        {"not an identifier", false},
    };
    for (const parse_case& c : cases) {
        tbs_uuid_t u{};
        const tbs_status_t st = tbs_str_to_uuid(c.text, &u);
        if (c.ok) {
            EXPECT_EQ(0, st) << c.text;
            EXPECT_EQ(0, std::memcmp(&u, &kExample, 16)) << c.text;
        } else {
            // A refusal is checked by its status alone here; what is left in u is not pinned for
            // this parser, unlike for the whole-text one.
            EXPECT_EQ(1001, st) << c.text;
        }
    }
}

// The strict counterpart of the prefix parser: suffixes, surplus digits, leading white space and
// short fields, which tbs_str_to_uuid lets through, are refused. The row starting
// "1234567.89abc1ef0" still has 32 digits in all, so counting digits would not be enough; each
// separator must stand in its place.
TEST(TbsUuidParse, AWholeTextIsOneIdentifierAtFullWidth) {
    const parse_case cases[] = {
        {kExampleDotted, true},
        {kExampleCompact, true},
        {"12345678.9ABC1EF0.8123.45:67:89:AB:CD:EF", true},
        {"123456789ABC1EF08123456789ABCDEF", true},
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd:ef@@/main/3", false},
        {"123456789abc1ef08123456789abcdef/../../x", false},
        {"123456789abc1ef08123456789abcdef0102", false},
        {"  12345678.9abc1ef0.8123.45:67:89:ab:cd:ef", false},
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd:e", false},
        {"1234567.89abc1ef0.8123.45:67:89:ab:cd:ef", false},
        {"12345678.9abc1ef0.8123.45:67:89:ab:cd:e ", false},
        {"123456789abc1ef0 8123456789abcdef", false},
        {"12345678-9abc-1ef0-8123-456789abcdef", false},
        {"", false},
    };
    for (const parse_case& c : cases) {
        tbs_uuid_t u{};
        const tbs_status_t st = tbs_str_to_uuid_whole(c.text, &u);
        if (c.ok) {
            EXPECT_EQ(0, st) << c.text;
            EXPECT_EQ(0, std::memcmp(&u, &kExample, 16)) << c.text;
        } else {
            EXPECT_EQ(1001, st) << c.text;
            // After a refusal the output must be nil, so a text such as the one ending in "cd:e"
            // may not leave its first fields behind.
            EXPECT_EQ(0, std::memcmp(&u, &TBS_UUID_NULL, 16)) << c.text;
        }
    }
    // A NUL byte ends no text early.
    tbs_uuid_t u{};
    // The text is 33 characters long with the NUL as its last, so the parser has to go by the
    // string's length; stopping at the NUL would see 32 good digits and accept. The NUL is built
    // by count because a literal "\0" would convert to an empty string.
    EXPECT_EQ(1001, tbs_str_to_uuid_whole(std::string(kExampleCompact) + std::string(1, '\0'), &u));
}

TEST(TbsUuidParse, ShortFieldsTakeFewerDigits) {
    // Each field is one to its width of digits, white space before a field
    // is skipped; time_mid and time_hi_and_version have no separator, so
    // "23" is one field and the next one is missing.
    tbs_uuid_t u{};
    // time_low takes "1", time_mid takes both digits of "23", and time_hi_and_version then meets
    // the dot with no digit to read.
    EXPECT_EQ(1001, tbs_str_to_uuid("1.23.4.5:6:7:8:9:a", &u));
    ASSERT_EQ(0, tbs_str_to_uuid("1.2 3.4.5:6:7:8:9:a", &u));
    EXPECT_EQ(1u, u.time_low);
    EXPECT_EQ(2u, u.time_mid);
    EXPECT_EQ(3u, u.time_hi_and_version);
    // The single digit 4 is read as the 16-bit value 0x0004, so the high byte is 0 and the low
    // byte is 4.
    EXPECT_EQ(0u, u.clock_seq_hi_and_reserved);
    EXPECT_EQ(4u, u.clock_seq_low);
    const uint8_t node[6] = {5, 6, 7, 8, 9, 10};
    EXPECT_EQ(0, std::memcmp(node, u.node, 6));
}

TEST(TbsUuidHash, ExampleAndAgreementOfTheTwoTypes) {
    // The number itself is pinned, not just agreement between the types, so a change that altered
    // both hashes alike would still fail.
    EXPECT_EQ(0x4932295au, tbs_uuid_to_hash32(&kExample));
    const tbs_oid_t oid = to_oid(kExample);
    EXPECT_EQ(0x4932295au, tbs_oid_to_hash32(&oid));
}

TEST(TbsUuidEquality, AllSixteenBytesCount) {
    tbs_uuid_t a = kExample, b = kExample;
    EXPECT_EQ(1, tbs_uuid_eq(&a, &b));
    // Flips one bit of the very last byte, 0xef to 0xee, which a comparison that stopped short
    // would miss.
    b.node[5] ^= 1;
    EXPECT_EQ(0, tbs_uuid_eq(&a, &b));
    // Both are made from a, not from the altered b, so they have to be equal.
    const tbs_oid_t oa = to_oid(a), ob = to_oid(a);
    EXPECT_EQ(1, tbs_oid_eq(&oa, &ob));
    tbs_uuid_t back;
    tbs_oid_to_uuid(&oa, &back);
    EXPECT_EQ(1, tbs_uuid_eq(&back, &a));
}

TEST(TbsUuidOrder, HighTimestampBitsFirstThenTimeLowThenBytes) {
    // Larger time_low, smaller time_mid: sorts first.
    const tbs_uuid_t a = make_uuid(0xffffffff, 0x0001, 0x1000, {0, 0, 0, 0, 0, 0, 0, 0});
    const tbs_uuid_t b = make_uuid(0x00000001, 0x0002, 0x1000, {0, 0, 0, 0, 0, 0, 0, 0});
    // time_mid 1 against 2 settles it although time_low is 0xffffffff against 1. The results are
    // pinned as exactly -1 and 1, not merely by sign.
    EXPECT_EQ(-1, tbs_uuid_cmp(&a, &b));
    EXPECT_EQ(1, tbs_uuid_cmp(&b, &a));
    // The timestamp bits of time_hi_and_version come before time_mid.
    const tbs_uuid_t c = make_uuid(0, 0xffff, 0x1001, {0, 0, 0, 0, 0, 0, 0, 0});
    const tbs_uuid_t d = make_uuid(0, 0x0000, 0x1002, {0, 0, 0, 0, 0, 0, 0, 0});
    // The timestamp bits are 0x001 against 0x002, which outweighs a time_mid of 0xffff against 0.
    EXPECT_EQ(-1, tbs_uuid_cmp(&c, &d));
    // Only the version bits differ: the time fields tie and byte 7 decides.
    const tbs_uuid_t v1 = make_uuid(5, 5, 0x1005, {0x80, 0, 0, 0, 0, 0, 0, 0});
    // Both timestamp parts are 0x005 once the version is masked off. Stored low byte first, 0x1005
    // and 0x4005 differ in the byte at offset 7, 0x10 against 0x40.
    const tbs_uuid_t v4 = make_uuid(5, 5, 0x4005, {0x80, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(-1, tbs_uuid_cmp(&v1, &v4));
    EXPECT_EQ(1, tbs_uuid_cmp(&v4, &v1));
    // The clock sequence and the node decide last, as unsigned bytes.
    const tbs_uuid_t n1 = make_uuid(5, 5, 0x1005, {0x80, 0, 0, 0, 0, 0, 0, 0x01});
    // As a signed char 0xff would be -1 and sort before 0x01, turning the expected result round.
    const tbs_uuid_t n2 = make_uuid(5, 5, 0x1005, {0x80, 0, 0, 0, 0, 0, 0, 0xff});
    EXPECT_EQ(-1, tbs_uuid_cmp(&n1, &n2));
    EXPECT_EQ(0, tbs_uuid_cmp(&n1, &n1));
    const tbs_oid_t o1 = to_oid(n1), o2 = to_oid(n2);
    EXPECT_EQ(-1, tbs_oid_cmp(&o1, &o2));
    EXPECT_EQ(1, tbs_oid_cmp(&o2, &o1));
}

TEST(TbsUuidOrder, IsATotalOrderForOrderedContainers) {
    std::vector<tbs_uuid_t> ids(200);
    for (auto& u : ids) ASSERT_EQ(0, tbs_uuid_gen(&u));
    // A duplicate guarantees one pair that compares as 0, which random identifiers alone would
    // hardly give.
    ids.push_back(ids[3]);
    // The predicate must be strictly less than zero: std::sort needs a strict weak ordering, and
    // with <= the duplicate would count as smaller than itself.
    std::sort(ids.begin(), ids.end(),
              [](const tbs_uuid_t& a, const tbs_uuid_t& b) { return tbs_uuid_cmp(&a, &b) < 0; });
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_LE(tbs_uuid_cmp(&ids[i - 1], &ids[i]), 0);
        // Swapping the arguments must negate the result; for the duplicate pair both sides are 0.
        EXPECT_EQ(-tbs_uuid_cmp(&ids[i - 1], &ids[i]), tbs_uuid_cmp(&ids[i], &ids[i - 1]));
    }
}

TEST(TbsUuidGen, RandomVersionFourIdentifiersWithoutTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        tbs_uuid_t u;
        ASSERT_EQ(0, tbs_uuid_gen(&u));
        // The version sits in the top four bits of the field, and the next line checks that the
        // top two bits of the clock sequence are 10, the RFC variant.
        EXPECT_EQ(4, u.time_hi_and_version >> 12);
        EXPECT_EQ(0x80, u.clock_seq_hi_and_reserved & 0xC0);
        char buf[TBS_UUID_DSTR_SIZE];
        seen.insert(tbs_uuid_to_dstr(&u, buf));
        // A marker value: a random identifier carries no time, and the refused conversion must
        // leave the caller's variable as it was.
        time_t t = 12345;
        EXPECT_EQ(1002, tbs_uuid_to_time(&u, &t));
        EXPECT_EQ(12345, t);
    }
    // The set drops repeats, so one identifier generated twice would leave fewer than 1000.
    EXPECT_EQ(1000u, seen.size());
}

// A version-1 identifier of the given seconds since 1970.
tbs_uuid_t time_based(int64_t seconds) {
    // UUID time counts 100-nanosecond ticks, ten million to the second, from an epoch in 1582; the
    // constant is the tick count at the start of 1970.
    const uint64_t t = 0x01B21DD213814000ULL + static_cast<uint64_t>(seconds) * 10000000ULL;
    // The casts cut the 60-bit count into 32, 16 and 12 bits, and 0x1000 sets version 1. For 0
    // seconds the fields are 0x13814000, 0x1dd2 and 0x11b2.
    return make_uuid(static_cast<uint32_t>(t), static_cast<uint16_t>(t >> 32),
                     static_cast<uint16_t>(((t >> 48) & 0xFFF) | 0x1000), {0x80, 0x01, 1, 2, 3, 4, 5, 6});
}

TEST(TbsUuidTime, TimeBasedIdentifiersGiveTheirSeconds) {
    for (int64_t s : {int64_t{0}, int64_t{1000000000}, int64_t{1700000000}, int64_t{4000000000}}) {
        const tbs_uuid_t u = time_based(s);
        // Starting at -1 shows that the result is really written, even in the case where the right
        // answer is 0.
        time_t t = -1;
        ASSERT_EQ(0, tbs_uuid_to_time(&u, &t)) << s;
        // 4000000000 is above INT32_MAX but fits 32 unsigned bits, so it must come back positive
        // and not wrapped below zero.
        EXPECT_EQ(static_cast<time_t>(static_cast<uint32_t>(s)), t);
    }
    // Other variants and versions are not time-based.
    tbs_uuid_t u = time_based(1000);
    u.clock_seq_hi_and_reserved = 0xC0;
    time_t t;
    EXPECT_EQ(1002, tbs_uuid_to_time(&u, &t));
    // Built afresh so that the variant is right again and the version alone causes the refusal.
    u = time_based(1000);
    u.time_hi_and_version = static_cast<uint16_t>((u.time_hi_and_version & 0xFFF) | 0x2000);
    EXPECT_EQ(1002, tbs_uuid_to_time(&u, &t));
    EXPECT_EQ(1002, tbs_uuid_to_time(&TBS_UUID_NULL, &t));
}

// A stream over a text, closed at the end.
struct text_stream {
    FILE* f;
    explicit text_stream(const std::string& text) {
        f = ::tmpfile();
        std::fputs(text.c_str(), f);
        // Besides going back to the start, this is the positioning call that C requires between
        // writing a stream and reading it.
        std::rewind(f);
    }
    ~text_stream() { std::fclose(f); }
};

TEST(TbsUuidScan, SmallBuffersAreRefusedWithoutReading) {
    text_stream s(std::string(kExampleDotted) + "\n");
    char buf[64];
    // With no zero byte in the buffer, the empty string checked below proves that the call wrote a
    // terminator.
    std::memset(buf, 'z', sizeof buf);
    // A token may have 50 characters and needs a terminator, so 50 bytes are one too few. The size
    // is judged before any input is taken, which the file position of 0 confirms.
    EXPECT_EQ(0, tbs_fscanf_uuid(s.f, 50, 1, buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0L, std::ftell(s.f));
}

TEST(TbsUuidScan, TokensWithAndWithoutTheFollowingWhiteSpace) {
    text_stream s(std::string(kExampleDotted) + "  \n " + kExampleCompact + " rest");
    char buf[TBS_UUID_SCAN_SIZE];
    ASSERT_EQ(1, tbs_fscanf_oid(s.f, sizeof buf, 1, buf));
    EXPECT_STREQ(kExampleDotted, buf);
    // The white space after it went too.
    EXPECT_EQ('1', std::fgetc(s.f));
    // Puts the probed character back, or the next token would lose its first digit.
    std::ungetc('1', s.f);
    // With 0 as the third argument the space after the token stays in the stream for the caller.
    ASSERT_EQ(1, tbs_fscanf_uuid(s.f, sizeof buf, 0, buf));
    EXPECT_STREQ(kExampleCompact, buf);
    EXPECT_EQ(' ', std::fgetc(s.f));
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid(buf, &u));
}

TEST(TbsUuidScan, LongTokensAreCutAtFiftyAndTheEndIsReported) {
    text_stream s(std::string(60, 'a'));
    char buf[TBS_UUID_SCAN_SIZE + 20];
    ASSERT_EQ(1, tbs_fscanf_uuid(s.f, sizeof buf, 0, buf));
    EXPECT_EQ(std::string(50, 'a'), buf);
    // The tail of a cut token is not thrown away: the next call returns the remaining ten
    // characters as a token of their own.
    ASSERT_EQ(1, tbs_fscanf_uuid(s.f, sizeof buf, 0, buf));
    EXPECT_EQ(std::string(10, 'a'), buf);
    // The end of the stream gives EOF, which a caller can tell from the 0 of a buffer that is too
    // small.
    EXPECT_EQ(EOF, tbs_fscanf_uuid(s.f, sizeof buf, 0, buf));
}

TEST(TbsDoId, DateTokenAndSerial) {
    char buf[TBS_DO_IDSTR_SIZE];
    const tbs_do_id_t id{1700000000, 42};
    ASSERT_EQ(0, tbs_format_do_idstr(buf, id));
    // The date part comes from the date layer itself, so the test holds whatever text that layer
    // gives for this time.
    const std::string expected = std::string(date_fmt_token_short_date_time(1700000000)) + ".42";
    EXPECT_EQ(expected, buf);
    // A time the date layer cannot format.
    EXPECT_EQ(1001, tbs_format_do_idstr(buf, tbs_do_id_t{-5, 1}));
}

}  // namespace
