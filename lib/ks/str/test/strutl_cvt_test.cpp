// String conversions: multibyte, wide and UTF texts, case and collation,
// classes and names, numbers, flag names, printf directives, unescaping,
// path separators and the scrambler.
#include "lib/ks/str/strutl_cvt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "testing/message_capture.h"

namespace {

using orvel_testing::MessageCapture;

// Puts the whole process into a UTF-8 locale for one test and back to "C" afterwards. The way back
// matters: tests outside this fixture, such as the one that counts three characters in "a" plus
// two bytes, expect a single-byte locale, and setlocale is not per thread or per test.
class Utf8 : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a system without this locale
    // reports one clear failure instead of many wrong lengths.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Spelled as bytes so that the tests do not depend on the source character set. The four texts
// take 2, 2, 3 and 4 bytes, which covers each multibyte length of UTF-8.
const char kEAcute[] = "\xC3\xA9";        // é
const char kEAcuteUp[] = "\xC3\x89";      // É
const char kEuro[] = "\xE2\x82\xAC";      // €
const char kGrin[] = "\xF0\x9F\x98\x80";  // U+1F600

// ---- Multibyte and wide ----

TEST_F(Utf8, MblenAndCharacterCounts) {
    // The result is the byte length of the first character, and 0 at the end of the text. Invalid
    // bytes count as 1, so a loop that steps by the result still moves on.
    EXPECT_EQ(strutl_mblen("a", MB_CUR_MAX), 1);
    EXPECT_EQ(strutl_mblen("", MB_CUR_MAX), 0);
    EXPECT_EQ(strutl_mblen(kEAcute, MB_CUR_MAX), 2);
    EXPECT_EQ(strutl_mblen(kGrin, MB_CUR_MAX), 4);
    EXPECT_EQ(strutl_mblen("\xFF", MB_CUR_MAX), 1);
    // E2 announces three bytes but only two are there. The answer is 1, not 2, so a scan resumes
    // at the second byte.
    EXPECT_EQ(strutl_mblen("\xE2\x82", MB_CUR_MAX), 1);  // cut character

    // 1 + 2 + 3 + 4 = 10 bytes, yet four characters.
    std::string s = std::string("a") + kEAcute + kEuro + kGrin;
    EXPECT_EQ(strutl_mb_strlen(s.c_str()), 4u);
    EXPECT_EQ(strutl_get_sys_char_type(), 0);
}

TEST(StrutlCvtC, SingleByteLocale) {
    // The opposite answer to the one under UTF-8: the result follows the current locale.
    EXPECT_EQ(strutl_get_sys_char_type(), 1);
    // In the "C" locale each byte is a character, so these three bytes count as 3; under UTF-8
    // they would be 2.
    EXPECT_EQ(strutl_mb_strlen("a\xC3\xA9"), 3u);
    EXPECT_EQ(strutl_mblen("\xC3\xA9", 2), 1);
}

TEST_F(Utf8, MbCharFromStr) {
    std::string s = std::string(kEuro) + "x";
    const char* tail = nullptr;
    EXPECT_STREQ(strutl_mb_char_from_str(s.c_str(), &tail), kEuro);
    // The tail points into the caller's own text, just past the three bytes of the euro sign.
    EXPECT_EQ(tail, s.c_str() + 3);
    const char* untouched = "keep";
    // With no character to take, the result is an empty text and the tail pointer is left as it
    // was. A caller that loops on the tail must therefore test for the end itself.
    EXPECT_STREQ(strutl_mb_char_from_str("", &untouched), "");
    EXPECT_STREQ(strutl_mb_char_from_str(nullptr, &untouched), "");
    EXPECT_STREQ(untouched, "keep");
    // Characters longer than six bytes' worth of the old limit still fit whole.
    EXPECT_STREQ(strutl_mb_char_from_str(kGrin, &tail), kGrin);
}

TEST_F(Utf8, WideCharFromStr) {
    const char* tail = nullptr;
    // Holds where wchar_t carries Unicode code points, as in the C library's UTF-8 locales on
    // Linux: U+00E9 is 0xE9.
    EXPECT_EQ(strutl_wide_char_from_str(kEAcute, &tail), static_cast<wchar_t>(0xE9));
    EXPECT_EQ(strutl_wide_char_from_str(nullptr, &tail), 0);
    EXPECT_EQ(strutl_wide_char_from_str("", &tail), 0);
    // Made after the null and empty calls, so the text it holds comes from the invalid character
    // alone. All three return 0; the message is what sets a bad character apart from the end of
    // the text.
    MessageCapture capture;
    EXPECT_EQ(strutl_wide_char_from_str("\xFFz", &tail), 0);
    EXPECT_NE(capture.text().find("Invalid multibyte character: "), std::string::npos) << capture.text();
}

TEST_F(Utf8, WideCopiesRoundTrip) {
    // Both copies below are taken from this area and go with it, so neither is freed by itself.
    stg_area_t area = stg_create_area(1024);
    ASSERT_NE(area, STG_AREA_NULL);
    std::string s = std::string("a") + kEAcute + kEuro + kGrin;
    wchar_t* w = strutl_cvt_str_to_wide_str(s.c_str(), area);
    ASSERT_NE(w, nullptr);
    // Four units need a wchar_t of more than 16 bits; otherwise U+1F600 would take two and the
    // count would be 5.
    EXPECT_EQ(strutl_wide_strlen(w), 4u);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(w[1], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(w[2], static_cast<wchar_t>(0x20AC));
    EXPECT_EQ(w[3], static_cast<wchar_t>(0x1F600));
    char* back = strutl_cvt_wide_str_to_str(w, area);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), s);

    // The heap handle works as well.
    wchar_t* hw = strutl_cvt_str_to_wide_str("xyz", STG_AREA_HEAP);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(std::wstring(hw), L"xyz");
    // A copy made on the heap belongs to the caller and goes back through stg_free, unlike those
    // in the area.
    stg_free(hw);
    stg_delete_area(&area);
}

TEST_F(Utf8, WideCopiesReportBadInput) {
    stg_area_t area = stg_create_area(1024);
    ASSERT_NE(area, STG_AREA_NULL);
    {
        // Each block has a capture of its own, so a message from an earlier block cannot satisfy a
        // later search.
        MessageCapture capture;
        EXPECT_EQ(strutl_cvt_str_to_wide_str(nullptr, area), nullptr);
        EXPECT_EQ(strutl_cvt_wide_str_to_str(nullptr, area), nullptr);
        EXPECT_NE(capture.text().find("The string to be converted is null."), std::string::npos);
    }
    {
        MessageCapture capture;
        // Bad bytes are handled differently from null: the result is a valid empty text, and the
        // "ab" that could be converted is dropped as well. A caller that tests only for null does
        // not notice the failure.
        wchar_t* w = strutl_cvt_str_to_wide_str("ab\xFF", area);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w[0], L'\0');
        EXPECT_NE(capture.text().find("Error converting string to wide char string: ab\xFF"), std::string::npos)
            << capture.text();
    }
    {
        MessageCapture capture;
        // 0xD800 is half of a surrogate pair and no character by itself, so the conversion to
        // UTF-8 refuses it. The good 'a' before it is not kept either.
        const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), 0};
        char* s = strutl_cvt_wide_str_to_str(bad, area);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
        EXPECT_NE(capture.text().find("Error converting wide char string to string."), std::string::npos);
    }
    stg_delete_area(&area);
}

TEST(StrutlCvtSjis, ToEucTable) {
    // One lead byte covers two EUC rows: second bytes up to 0x9E fall in the first, those from
    // 0x9F in the second. 0x88 covers rows 0xAF and 0xB0, so 0x88 0x9F is the first cell of the
    // second, 0xB0A1. 0x7F is no second byte, so those above it move down by one: 0x81 0x80 is
    // cell 0xE0 of row 0xA1, not 0xE1.
    struct {
        unsigned char b1, b2;
        int euc;
    } cases[] = {
        {0x88, 0x9F, 0xB0A1},  // first kanji of level 1
        {0x82, 0xA0, 0xA4A2},  // hiragana a
        {0x83, 0x41, 0xA5A2},  // katakana a
        {0x8A, 0xBF, 0xB4C1},  // kan
        {0xE0, 0x40, 0xDFA1},  // lead byte above 0x9F
        {0x81, 0x80, 0xA1E0},  // second byte between 0x7F and 0x9E
    };
    for (const auto& c : cases) {
        unsigned char o1 = 0, o2 = 0;
        EXPECT_EQ(strutl_cvt_sjis_to_euc(c.b1, c.b2, &o1, &o2), c.euc) << std::hex << int(c.b1) << int(c.b2);
        // The two output bytes must agree with the returned number, high byte first.
        EXPECT_EQ(o1 * 256 + o2, c.euc);
    }
    // Both output pointers may be null when only the number is wanted.
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x88, 0x9F, nullptr, nullptr), 0xB0A1);
}

// ---- UTF-16 and UTF-8 ----

TEST(StrutlUtf, Utf16To8) {
    // The size is the room for text bytes without the terminator: "a" plus the euro sign takes 1 +
    // 3 = 4 bytes and fits a size of 4, so the buffer must have one byte more. When a character
    // does not fit, the result is 3 and the whole characters before it stay, terminated.
    struct {
        std::u16string in;
        size_t size;
        int ret;
        std::string out;
    } cases[] = {
        {u"A", 8, 0, "A"},
        {u"\u00e9\u20ac", 8, 0, std::string(kEAcute) + kEuro},
        {std::u16string{0xD83D, 0xDE00}, 8, 0, kGrin},
        {std::u16string{0xD800, u'a'}, 8, 0,
         "\xED\xA0\x80"
         "a"},                                           // unpaired high surrogate
        {std::u16string{0xDC00}, 8, 0, "\xED\xB0\x80"},  // lone low surrogate
        {u"\u20ac", 2, 3, ""},
        {u"a\u20ac", 3, 3, "a"},
        {u"a\u20ac", 4, 0, std::string("a") + kEuro},
        {std::u16string{0xD83D, 0xDE00}, 3, 3, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        // Filled so that a missing terminator shows: the text would run on into the Zs and the
        // comparison would fail.
        std::memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(strutl_utf16to8(buf, c.in.data(), c.in.size(), c.size), c.ret) << c.out;
        EXPECT_EQ(std::string(buf), c.out);
    }
    // A pair split by the count is two unpaired surrogates.
    const char16_t pair[] = {0xD83D, 0xDE00};
    char buf[16];
    // The count of 1 hides the second unit, and the function must not look past it. 0xD83D alone
    // gives ED A0 BD.
    EXPECT_EQ(strutl_utf16to8(buf, pair, 1, 8), 0);
    EXPECT_EQ(std::string(buf), "\xED\xA0\xBD");
}

TEST(StrutlUtf, Utf8To16) {
    // A result of 0 includes malformed input, which turns into U+FFFD; 1 means the last character
    // runs past the input and 3 that the output is full. The count leaves out the terminator: one
    // unit of room still yields "a" and an ending zero, so the buffer needs count + 1 units.
    struct {
        std::string in;
        size_t count;
        int ret;
        std::u16string out;
        // Bytes taken from the input. On a stop this is the start of the character that was not
        // converted: "a" and a cut euro sign give 1, so a caller can carry on from there with more
        // input or a new buffer.
        size_t consumed;
    } cases[] = {
        {"abc", 8, 0, u"abc", 3},
        {std::string(kEAcute) + kEuro, 8, 0, u"\u00e9\u20ac", 5},
        {kGrin, 8, 0, std::u16string{0xD83D, 0xDE00}, 4},
        {"\xF8\x88\x80\x80\x80"
         "a",
         8, 0,
         u"\ufffd"
         u"a",
         6},  // five-byte form
        {"\xFC\x84\x80\x80\x80\x80"
         "a",
         8, 0,
         u"\ufffd"
         u"a",
         7},                                        // six-byte form
        {"a\xE2\x82", 8, 1, u"a", 1},               // runs past len
        {"ab", 1, 3, u"a", 1},                      // no room
        {std::string("a") + kGrin, 2, 3, u"a", 1},  // pair needs two units
        {"\xC0\xAF", 8, 0, u"\ufffd", 2},           // overlong "/"
        {"\xC3"
         "A",
         8, 0,
         u"\ufffd"
         u"A",
         2},                                       // broken sequence
        {"\xF4\x90\x80\x80", 8, 0, u"\ufffd", 4},  // above U+10FFFF
        {"\x80"
         "b",
         8, 0,
         u"\ufffd"
         u"b",
         2},                                                // stray continuation
        {"\xED\xA0\x80", 8, 0, std::u16string{0xD800}, 3},  // surrogate round trip
    };
    for (const auto& c : cases) {
        char16_t buf[16];
        // Preset to a value no row expects, which proves that the count is written on the early
        // stops too.
        size_t consumed = 999;
        EXPECT_EQ(strutl_utf8to16(buf, c.in.data(), c.in.size(), c.count, &consumed), c.ret) << c.in;
        EXPECT_EQ(std::u16string(buf), c.out) << c.in;
        EXPECT_EQ(consumed, c.consumed) << c.in;
    }
}

// ---- Case and collation ----

TEST(StrutlCaseC, StringTable) {
    char buf[16];
    // The second argument picks upper case with 1 and lower case with 0. A result of 1 says that
    // the whole text went in.
    EXPECT_EQ(strutl_cvt_case_string("Hello, World", 1, sizeof(buf), buf), 1);
    EXPECT_STREQ(buf, "HELLO, WORLD");
    EXPECT_EQ(strutl_cvt_case_string("MiXeD", 0, sizeof(buf), buf), 1);
    EXPECT_STREQ(buf, "mixed");
    // Here the size does include the terminator: four bytes hold "ABC" and the zero, and the
    // result 0 reports the cut.
    EXPECT_EQ(strutl_cvt_case_string("abcdef", 1, 4, buf), 0);
    EXPECT_STREQ(buf, "ABC");
    // One byte is enough for the empty text, as only the terminator is written.
    EXPECT_EQ(strutl_cvt_case_string("", 1, 1, buf), 1);
    EXPECT_STREQ(buf, "");
}

TEST_F(Utf8, CaseConversionOfMultibyteText) {
    char buf[32];
    // Mixes the cases that matter: a letter of one byte, a letter of two, an invalid byte and a
    // character without case. The last two pass through unchanged.
    std::string src = std::string("a") + kEAcute + "\xFF" + kEuro;
    EXPECT_EQ(strutl_cvt_case_string(src.c_str(), 1, sizeof(buf), buf), 1);
    EXPECT_EQ(std::string(buf), std::string("A") + kEAcuteUp + "\xFF" + kEuro);

    // Only whole characters go in: "éé" in 4 bytes leaves one.
    std::string two = std::string(kEAcute) + kEAcute;
    // One of the four bytes is for the terminator. The first É takes two of the other three, and
    // the one left cannot hold half a character.
    EXPECT_EQ(strutl_cvt_case_string(two.c_str(), 1, 4, buf), 0);
    EXPECT_STREQ(buf, kEAcuteUp);

    char one[8];
    // The result is the number of bytes written. The check below goes by that length and does not
    // count on a terminator.
    EXPECT_EQ(strutl_cvt_case_char(kEAcuteUp, 2, 0, one), 2);
    EXPECT_EQ(std::string(one, 2), kEAcute);
    EXPECT_EQ(strutl_cvt_case_char("q", 1, 1, one), 1);
    EXPECT_EQ(one[0], 'Q');
    // With a length of 0 there is no character to convert, whatever the pointer shows.
    EXPECT_EQ(strutl_cvt_case_char("q", 0, 1, one), 0);
    EXPECT_EQ(strutl_cvt_case_char("\xFF", 1, 1, one), 1);
    EXPECT_EQ(one[0], '\xFF');
}

// Guards the room set aside for lowered text: a buffer sized by the bytes of the source would be
// one byte short here, and the two texts would no longer compare equal.
TEST_F(Utf8, LowerCaseThatGrows) {
    // U+023A (2 bytes) lowers to U+2C65 (3 bytes).
    EXPECT_EQ(strutl_stricoll("\xC8\xBA", "\xE2\xB1\xA5"), 0);
}

TEST(StrutlCollate, Table) {
    // Only the sign is compared, since collation promises no particular size for its result. "abc"
    // sorts before "abcd" because a prefix comes first.
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"ABC", "abc", 0},   {"a", "B", -1},      {"Zeta", "alpha", 1}, {"", "", 0},
        {"-Ver", "-ver", 0}, {"True", "TRUE", 0}, {"abc", "abcd", -1},
    };
    for (const auto& c : cases) {
        int r = strutl_stricoll(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Long enough to outgrow a small working buffer; a comparison of cut texts or a failure to get
    // more room would show here.
    std::string longer(1000, 'A');
    std::string lower(1000, 'a');
    EXPECT_EQ(strutl_stricoll(longer.c_str(), lower.c_str()), 0);
}

TEST_F(Utf8, CollateIgnoresCaseOfMultibyte) {
    EXPECT_EQ(strutl_stricoll(kEAcuteUp, kEAcute), 0);
    // Case is ignored but the accent is not, so é and e stay different.
    EXPECT_NE(strutl_stricoll(kEAcute, "e"), 0);
}

// ---- Classes and names ----

TEST_F(Utf8, TestCharTable) {
    // The classes are bits that can be joined. The length is reported even when the answer is 0,
    // so a scan can step over a character that fails the test; an invalid byte has length 1 and
    // matches no class.
    struct {
        const char* s;
        unsigned classes;
        int result;
        int len;
    } cases[] = {
        {"a", STRUTL_CHAR_ALPHA | STRUTL_CHAR_LOWER, 1, 1},
        {"a", STRUTL_CHAR_UPPER, 0, 1},
        {"7", STRUTL_CHAR_DIGIT | STRUTL_CHAR_XDIGIT | STRUTL_CHAR_ALNUM, 1, 1},
        {"f", STRUTL_CHAR_XDIGIT, 1, 1},
        {" ", STRUTL_CHAR_SPACE, 1, 1},
        {"!", STRUTL_CHAR_PUNCT | STRUTL_CHAR_GRAPH | STRUTL_CHAR_PRINT, 1, 1},
        {kEAcuteUp, STRUTL_CHAR_ALPHA | STRUTL_CHAR_UPPER, 1, 2},
        {kEuro, STRUTL_CHAR_PRINT, 1, 3},
        {"\xFF", STRUTL_CHAR_PRINT, 0, 1},
        {"\x01", STRUTL_CHAR_PRINT, 0, 1},
        {"x", 0, 1, 1},
    };
    for (const auto& c : cases) {
        int len = -1;
        EXPECT_EQ(strutl_test_char(c.s, MB_CUR_MAX, c.classes, &len), c.result) << c.s << " " << c.classes;
        EXPECT_EQ(len, c.len) << c.s;
    }
    // The length pointer may be null.
    EXPECT_EQ(strutl_test_char("Q", 1, STRUTL_CHAR_UPPER, nullptr), 1);
}

struct NameCase {
    const char* name;
    // Characters a name may not begin with; null sets no such limit. It wins over the allowed
    // list: "-role" is refused although "-" is allowed, while "role-" passes because only the
    // first position counts.
    const char* bad_first;
    // Characters accepted beyond the ordinary ones, or null for none. Even a control character
    // passes if it is listed.
    const char* allowed;
    int ok;
};

TEST(StrutlName, IsOkNameTable) {
    // Blanks, hyphens and control characters need to be allowed by name. An empty or null name is
    // refused whatever the lists say.
    const NameCase cases[] = {
        {"a b", nullptr, nullptr, 0},    {"a-b", nullptr, nullptr, 0},   {"a-b", nullptr, "-", 1},
        {"", nullptr, nullptr, 0},       {nullptr, nullptr, nullptr, 0}, {"role_1", nullptr, "_-.", 1},
        {"-role", "-", "_-.", 0},        {"role-", "-", "_-.", 1},       {"tab\tx", nullptr, nullptr, 0},
        {"ctl\x01", nullptr, "\x01", 1}, {"plain", nullptr, nullptr, 1}, {"x\x7f", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strutl_is_ok_name(c.name, c.bad_first, c.allowed), c.ok)
            << (c.name ? c.name : "(null)") << " allowed " << (c.allowed ? c.allowed : "(null)");
    }
}

TEST_F(Utf8, IsOkNameInMultibyteLocale) {
    EXPECT_EQ(strutl_is_ok_name("\xE6\x97\xA5\xE6\x9C\xAC", nullptr, nullptr), 1);  // 日本
    EXPECT_EQ(strutl_is_ok_name("\xE3\x83\xBC", nullptr, nullptr), 1);              // U+30FC
    EXPECT_EQ(strutl_is_ok_name("\xEF\xBE\x9E\xEF\xBE\x9F", nullptr, nullptr), 1);  // U+FF9E U+FF9F
    EXPECT_EQ(strutl_is_ok_name("ab\xFF", nullptr, nullptr), 0);                    // invalid
    // A space is refused in its multibyte form as well, not just as the ASCII blank.
    EXPECT_EQ(strutl_is_ok_name("\xE3\x80\x80", nullptr, nullptr), 0);              // ideographic space
    // Punctuation outside ASCII is allowed in names.
    EXPECT_EQ(strutl_is_ok_name("a\xC2\xB7"
                                "b",
                                nullptr, nullptr),
              1);  // middle dot
    // The list of bad first characters is matched by whole characters, so a two-byte entry works.
    EXPECT_EQ(strutl_is_ok_name(kEAcute, kEAcute, nullptr), 0);
}

// ---- Numbers ----

TEST(StrutlNumber, StrtolWholeTextOnly) {
    // The result is 1 unless the number takes up the whole text, but the value still holds what
    // was read: "12x" gives 1 and 12. Out of range gives 0, not the limit. Base 0 goes by the
    // prefix, so "010" is 8, and in "0x" the number is the "0" with an "x" left over.
    struct {
        const char* s;
        int base;
        int ret;
        long value;
    } cases[] = {
        {"12", 10, 0, 12},   {"12x", 10, 1, 12},
        {"x", 10, 1, 0},     {"", 10, 1, 0},
        {"-42", 10, 0, -42}, {"ff", 16, 0, 255},
        {"0x10", 0, 0, 16},  {"010", 0, 0, 8},
        {"12 ", 10, 1, 12},  {"99999999999999999999", 10, 1, 0},
        {"0x", 0, 1, 0},
    };
    for (const auto& c : cases) {
        // A preset no row expects, so a failed call must still store a value.
        long v = 777;
        EXPECT_EQ(strutl_strtol(c.s, c.base, &v), c.ret) << "'" << c.s << "'";
        EXPECT_EQ(v, c.value) << "'" << c.s << "'";
    }
    long v = 777;
    EXPECT_EQ(strutl_strtol(nullptr, 10, &v), 1);
    EXPECT_EQ(v, 0);
}

TEST(StrutlNumber, StrtoulAndStrtod) {
    // Same rules as for the signed form; "7q" fails but leaves 7. In base 16 the "0x" prefix may
    // be there.
    struct {
        const char* s;
        int base;
        int ret;
        unsigned long value;
    } ucases[] = {
        {"4294967295", 10, 0, 4294967295ul}, {"7q", 10, 1, 7}, {"", 10, 1, 0}, {"0x1F", 16, 0, 31},
        {"999999999999999999999", 10, 1, 0},
    };
    for (const auto& c : ucases) {
        unsigned long v = 777;
        EXPECT_EQ(strutl_strtoul(c.s, c.base, &v), c.ret) << c.s;
        EXPECT_EQ(v, c.value) << c.s;
    }
    // "1e999" is beyond a double and yields 0 rather than infinity. The expected values have exact
    // binary forms, so they can be compared with ==.
    struct {
        const char* s;
        int ret;
        double value;
    } dcases[] = {
        {"1.5", 0, 1.5}, {"-2e3", 0, -2000}, {"1.5s", 1, 1.5}, {"s", 1, 0}, {"1e999", 1, 0},
    };
    for (const auto& c : dcases) {
        double v = 777;
        EXPECT_EQ(strutl_strtod(c.s, &v), c.ret) << c.s;
        EXPECT_EQ(v, c.value) << c.s;
    }
}

TEST(StrutlNumber, ExtendedFormsLeaveTheTail) {
    long l = 0;
    const char* end = nullptr;
    const char* s = "123abc";
    // Trailing text is no error in the extended forms; it is handed back through the end pointer.
    // Having no number at the start is still a failure.
    EXPECT_EQ(strutl_strtol_extended(s, 10, &l, &end), 0);
    EXPECT_EQ(l, 123);
    EXPECT_EQ(end, s + 3);
    EXPECT_EQ(strutl_strtol_extended("abc", 10, &l, &end), 1);
    unsigned long u = 0;
    EXPECT_EQ(strutl_strtoul_extended("0x1fz", 16, &u, &end), 0);
    EXPECT_EQ(u, 31u);
    EXPECT_STREQ(end, "z");
    double d = 0;
    EXPECT_EQ(strutl_strtod_extended("2.25 rest", &d, &end), 0);
    EXPECT_EQ(d, 2.25);
    EXPECT_STREQ(end, " rest");
    EXPECT_EQ(strutl_strtod_extended("", &d, &end), 1);
}

// Numbers read from outside text: within the caller's bounds or refused,
// never wrapped into range.
TEST(StrutlNumber, StrtolWithinRange) {
    // Both bounds belong to the range, and a number outside is refused with the value 0, not moved
    // to the nearest bound. The rows with nineteen digits assume a 64-bit long.
    struct {
        const char* s;
        int base;
        long lo, hi;
        bool tail;  // the text may go on after the number
        int ret;
        long value;
        const char* rest;  // where the number stops (tail only)
    } cases[] = {
        {"42", 10, 0, 100, false, 0, 42, ""},
        {"100", 10, 0, 100, false, 0, 100, ""},
        {"101", 10, 0, 100, false, 1, 0, ""},
        {"-1", 10, 0, 100, false, 1, 0, ""},
        {" +7", 10, 0, 10, false, 0, 7, ""},
        {"-14", 10, -14, 14, false, 0, -14, ""},
        {"0x1F", 0, 0, 255, false, 0, 31, ""},
        {"12abc", 10, 0, 100, false, 1, 0, ""},
        {"12abc", 10, 0, 100, true, 0, 12, "abc"},
        {"abc", 10, 0, 100, true, 1, 0, ""},
        {"", 10, 0, 100, false, 1, 0, ""},
        {"4294967297", 10, INT_MIN, INT_MAX, true, 1, 0, ""},  // 1 once cut to 32 bits
        {"2147483647", 10, INT_MIN, INT_MAX, false, 0, INT_MAX, ""},
        {"-2147483648", 10, INT_MIN, INT_MAX, false, 0, INT_MIN, ""},
        {"3333333333333333333", 10, -14, 14, false, 1, 0, ""},
        {"9223372036854775807", 10, LONG_MIN, LONG_MAX, false, 0, LONG_MAX, ""},
        {"9223372036854775808", 10, LONG_MIN, LONG_MAX, false, 1, 0, ""},
        {"-9223372036854775809", 10, LONG_MIN, LONG_MAX, true, 1, 0, ""},
    };
    for (const auto& c : cases) {
        long v = 777;
        const char* end = nullptr;
        // The end pointer also chooses the rule: with null, text after the number is refused, so
        // "12abc" fails; with a pointer it is accepted and its start reported.
        EXPECT_EQ(strutl_strtol_range(c.s, c.base, c.lo, c.hi, &v, c.tail ? &end : nullptr), c.ret) << c.s;
        EXPECT_EQ(v, c.value) << c.s;
        if (c.tail && c.ret == 0) {
            EXPECT_STREQ(end, c.rest) << c.s;
        }
    }
    long v = 777;
    EXPECT_EQ(strutl_strtol_range(nullptr, 10, 0, 1, &v, nullptr), 1);
    EXPECT_EQ(v, 0);

    // This form puts up with trailing text and answers with the last argument when it refuses. A
    // caller that must tell a refusal from a number needs a fallback outside its bounds; in the
    // last row -1 is itself in range.
    struct {
        const char* s;
        int lo, hi, value;
    } atoi_cases[] = {
        {"4", 0, 5, 4},
        {"4x", 0, 5, 4},
        {" -3", -5, 5, -3},
        {"x", 0, 5, -1},
        {"", 0, 5, -1},
        {"6", 0, 5, -1},
        {"2147483647", 0, INT_MAX, INT_MAX},
        {"2147483648", 0, INT_MAX, -1},
        {"4294967300", INT_MIN, INT_MAX, -1},  // 4 once cut to 32 bits
    };
    for (const auto& c : atoi_cases) EXPECT_EQ(strutl_atoi_range(c.s, c.lo, c.hi, -1), c.value) << c.s;
    EXPECT_EQ(strutl_atoi_range(nullptr, 0, 5, -1), -1);
}

TEST(StrutlNumber, SizesWithSuffix) {
    // The first pair is the result in units of 1024, the second in bytes. "3M" is 3 * 1024 = 3072
    // or 3 * 1048576 = 3145728. A number without suffix is in bytes for both, and a single byte
    // counts as a whole unit, not 0. A suffix of two letters, or a product too large for a long,
    // is refused.
    struct {
        const char* s;
        int ret_k;
        long k;
        int ret_b;
        long b;
    } cases[] = {
        {"2048", 0, 2, 0, 2048},
        {"1", 0, 1, 0, 1},
        {"0", 0, 0, 0, 0},
        {"3M", 0, 3072, 0, 3145728},
        {"3m", 0, 3072, 0, 3145728},
        {"5k", 0, 5, 0, 5120},
        {"2G", 0, 2097152, 0, 2147483648},
        {"1GB", 1, -1, 1, -1},
        {"1T", 1, -1, 1, -1},
        {"", 1, -1, 1, -1},
        {"K", 1, -1, 1, -1},
        {"9223372036854775807G", 1, -1, 1, -1},
    };
    for (const auto& c : cases) {
        // Both start at -1, which is also what the refused rows expect to find.
        long k = -1;
        long b = -1;
        EXPECT_EQ(strutl_kstr_to_long(c.s, &k), c.ret_k) << c.s;
        EXPECT_EQ(k, c.k) << c.s;
        EXPECT_EQ(strutl_kstr_or_str_to_long(c.s, &b), c.ret_b) << c.s;
        EXPECT_EQ(b, c.b) << c.s;
    }
    long v = 5;
    EXPECT_EQ(strutl_kstr_or_str_to_long("1K", &v), 0);
    EXPECT_EQ(v, 1024);
}

TEST(StrutlNumber, U32ToStr) {
    // A negative width means as many digits as needed. Otherwise the width is exact: it pads with
    // zeros or drops leading digits, so 0xDEADBEEF at width 4 is "beef" and width 0 leaves
    // nothing. It stops at 32, the digits of a 32-bit number in base 2.
    struct {
        uint32_t value;
        int base;
        int width;
        const char* text;
    } cases[] = {
        {255, 16, -1, "ff"},
        {255, 16, 4, "00ff"},
        {0, 10, -1, "0"},
        {0xDEADBEEF, 16, 4, "beef"},
        {5, 2, -1, "101"},
        {35, 36, -1, "z"},
        {4294967295u, 2, -1, "11111111111111111111111111111111"},
        {1, 2, 99, "00000000000000000000000000000001"},
        {7, 10, -9, "7"},
        {7, 10, 0, ""},
    };
    for (const auto& c : cases) {
        const char* t = strutl_u32tostr(c.value, c.base, c.width);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, c.text) << c.value << " base " << c.base << " width " << c.width;
    }
    // Bases run from 2 to 36, the digits and letters available; the neighbours on both sides give
    // null.
    EXPECT_EQ(strutl_u32tostr(1, 1, -1), nullptr);
    EXPECT_EQ(strutl_u32tostr(1, 37, -1), nullptr);
}

TEST(StrutlNumber, ProcessLongParam) {
    // The second argument is used when there is no clean number: null, a word, or even a trailing
    // blank. A number outside the limits is moved to the nearer one instead, so 0 becomes 1 and 99
    // becomes 10.
    EXPECT_EQ(strutl_process_long_param(nullptr, 7, 1, 10), 7);
    EXPECT_EQ(strutl_process_long_param("x", 7, 1, 10), 7);
    EXPECT_EQ(strutl_process_long_param("5", 7, 1, 10), 5);
    EXPECT_EQ(strutl_process_long_param("0", 7, 1, 10), 1);
    EXPECT_EQ(strutl_process_long_param("99", 7, 1, 10), 10);
    EXPECT_EQ(strutl_process_long_param("5 ", 7, 1, 10), 7);
}

// ---- Flags ----

const strutl_flag_item_t kAB[] = {{"a", 0x1}, {"b", 0x2}};
// The entries overlap on purpose: ReadWrite repeats the bits of the two before it, and Owner has
// two bits. This makes the order of the table count and separates "some of the bits" from "all of
// them".
const strutl_flag_item_t kRights[] = {
    {"Read", 0x1}, {"Write", 0x2}, {"ReadWrite", 0x3}, {"Exec", 0x4}, {"Owner", 0x18},
};

TEST(StrutlFlags, ToStrTable) {
    struct {
        // Each entry that matches takes its bits out of the mask, and what is left over at the end
        // is shown as a number. For 0x5, "a" takes 0x1 and 0x4 remains. The UNKNOWN part brings
        // its own blank instead of the separator, so it starts with one even when no name precedes
        // it. One shared bit is enough: 0x8 gives Owner, whose value is 0x18.
        uint32_t mask;
        const char* sep;
        const strutl_flag_item_t* table;
        int count;
        const char* text;
    } cases[] = {
        {0x5, "|", kAB, 2, "a UNKNOWN(0x4)"},
        {0x3, "|", kAB, 2, "a|b"},
        {0x3, nullptr, kAB, 2, "a b"},
        {0x3, "", kAB, 2, "a b"},
        {0x0, ",", kAB, 2, ""},
        {0x8, ",", kAB, 2, " UNKNOWN(0x8)"},
        // Bits go with the first entry that names them.
        {0x3, ",", kRights, 5, "Read,Write"},
        {0x8, ",", kRights, 5, "Owner"},
        {0x10, ",", kRights, 5, "Owner"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(strutl_flags_to_str(c.mask, c.sep, c.table, c.count), c.text) << std::hex << c.mask;
    }
}

TEST(StrutlFlags, ToStrIsCutAtItsBuffer) {
    std::vector<std::string> names;
    std::vector<strutl_flag_item_t> table;
    // All names are stored before any pointer to them is taken, because a growing vector moves its
    // strings and could leave the table with dead pointers.
    for (int i = 0; i < 32; ++i) {
        names.push_back(std::string(60, static_cast<char>('a' + i % 26)));
    }
    for (int i = 0; i < 32; ++i) {
        table.push_back({names[i].c_str(), 1u << i});
    }
    // 32 names of 60 characters and 31 separators come to 1951 characters. The text is cut to
    // 1023, which with the terminator makes 1024 bytes.
    const char* t = strutl_flags_to_str(0xFFFFFFFFu, ",", table.data(), 32);
    EXPECT_EQ(std::strlen(t), 1023u);
}

TEST(StrutlFlags, ToStrListTable) {
    // Unlike the single text, the list names an entry only if all its bits are set. ReadWrite is
    // missing for 0x7 because Read and Write have already taken its bits.
    struct {
        uint32_t mask;
        std::vector<std::string> names;
    } cases[] = {
        {0x3, {"Read", "Write"}},
        {0x7, {"Read", "Write", "Exec"}},
        // Owner needs both of its bits; examined, it takes them out of the mask.
        {0x8, {}},
        {0x18, {"Owner"}},
        {0x41, {"Read", " UNKNOWN(0x40)"}},
        {0x0, {}},
    };
    for (const auto& c : cases) {
        char** arr = nullptr;
        int n = -1;
        ASSERT_EQ(strutl_flags_to_str_list(c.mask, kRights, 5, &arr, &n), 0);
        // Copied first, as the array and its strings are released below. For an empty list the
        // range is empty and no element is read.
        std::vector<std::string> got(arr, arr + n);
        EXPECT_EQ(got, c.names) << std::hex << c.mask;
        // The list belongs to the caller and is given back with its count.
        strutl_free_str_array(arr, n);
    }
}

TEST(StrutlFlags, FromStrTable) {
    // The separator counts as one string, not as a set of characters: ", " splits "a, b" in two.
    // Two blanks in a row enclose an empty piece, which matches no name and is reported at offset
    // 2. One bad piece voids the result, so "a c" gives 0 and not the bit of "a".
    struct {
        const char* text;
        int case_sensitive;
        const char* sep;
        uint32_t bits;
        int bad_off;  // -1: no bad piece
    } cases[] = {
        {"a b", 1, nullptr, 0x3, -1}, {"a c", 1, nullptr, 0, 2}, {"A", 0, nullptr, 0x1, -1}, {"A", 1, nullptr, 0, 0},
        {"a, b", 1, ", ", 0x3, -1},   {"b", 1, "", 0x2, -1},     {"a  b", 1, " ", 0, 2},
    };
    for (const auto& c : cases) {
        // An address that is never read, only a mark: success must overwrite it with null.
        const char* bad = reinterpret_cast<const char*>(1);
        EXPECT_EQ(strutl_flags_from_str(c.text, c.case_sensitive, c.sep, kAB, 2, &bad), c.bits) << c.text;
        if (c.bad_off < 0) {
            EXPECT_EQ(bad, nullptr) << c.text;
        } else {
            // The pointer leads into the caller's text, so the offset of the bad piece can be
            // worked out from it and it lasts as long as that text.
            EXPECT_EQ(bad, c.text + c.bad_off) << c.text;
        }
    }
}

TEST(StrutlFlags, PerThreadTexts) {
    // The pointer is kept, not the text. It must still read "a" after another thread has made its
    // own call, which a buffer shared by all threads would not allow.
    const char* mine = strutl_flags_to_str(0x1, ",", kAB, 2);
    std::string theirs;
    // Copied to a string inside the thread, since a per-thread buffer ends with its thread.
    std::thread t([&] { theirs = strutl_flags_to_str(0x2, ",", kAB, 2); });
    t.join();
    EXPECT_STREQ(mine, "a");
    EXPECT_EQ(theirs, "b");
}

// ---- printf directives ----

TEST(StrutlPrintf, DirectiveKindsTable) {
    // The next offset lies just past the directive: in "x=%-08.3lx" it starts at 2, is 8 long and
    // ends at 10. If none is found, it is the end of the text, or the position of the % that could
    // not be read, as 2 in "ab%".
    struct {
        const char* format;
        int from;
        int ret;
        const char* directive;
        int next;
        strutl_printf_kind_t kind;
        int wstar;
        int pstar;
    } cases[] = {
        {"x=%-08.3lx", 0, 1, "%-08.3lx", 10, strutl_printf_kind_ulong, 0, 0},
        {"%I64d", 0, 1, "%I64d", 5, strutl_printf_kind_int64, 0, 0},
        {"%I64X", 0, 1, "%I64X", 5, strutl_printf_kind_uint64, 0, 0},
        {"%q", 0, 0, "", 0, strutl_printf_kind_null, 0, 0},
        {"%%", 0, 1, "%%", 2, strutl_printf_kind_percent, 0, 0},
        {"%p", 0, 1, "%p", 2, strutl_printf_kind_pointer, 0, 0},
        {"%*.*s", 0, 1, "%*.*s", 5, strutl_printf_kind_string, 1, 1},
        {"%10.4f", 0, 1, "%10.4f", 6, strutl_printf_kind_double, 0, 0},
        {"%G", 0, 1, "%G", 2, strutl_printf_kind_double, 0, 0},
        {"%i", 0, 1, "%i", 2, strutl_printf_kind_int, 0, 0},
        {"%hd", 0, 1, "%hd", 3, strutl_printf_kind_int, 0, 0},
        {"%c", 0, 1, "%c", 2, strutl_printf_kind_uint, 0, 0},
        {"%lu", 0, 1, "%lu", 3, strutl_printf_kind_ulong, 0, 0},
        {"%li", 0, 1, "%li", 3, strutl_printf_kind_long, 0, 0},
        {"%+d", 0, 1, "%+d", 3, strutl_printf_kind_int, 0, 0},
        {"a %d b %s", 3, 1, "%s", 9, strutl_printf_kind_string, 0, 0},
        {"plain", 0, 0, "", 5, strutl_printf_kind_null, 0, 0},
        {"ab%", 0, 0, "", 2, strutl_printf_kind_null, 0, 0},
        {"%.d", 0, 0, "", 0, strutl_printf_kind_null, 0, 0},
        {"x%I32d", 0, 0, "", 1, strutl_printf_kind_null, 0, 0},
    };
    for (const auto& c : cases) {
        char out[256] = "";
        int next = -1;
        strutl_printf_kind_t kind = strutl_printf_kind_null;
        int ws = -1;
        int ps = -1;
        EXPECT_EQ(strutl_find_printf_directive(c.format, c.from, sizeof(out), out, &next, &kind, &ws, &ps), c.ret)
            << c.format;
        EXPECT_EQ(next, c.next) << c.format;
        // After a failed search only the next offset is checked; the other outputs are not relied
        // upon.
        if (c.ret) {
            EXPECT_STREQ(out, c.directive) << c.format;
            EXPECT_EQ(kind, c.kind) << c.format;
            EXPECT_EQ(ws, c.wstar) << c.format;
            EXPECT_EQ(ps, c.pstar) << c.format;
            // The null kind and the end marker enclose the real kinds, so a found directive must
            // lie strictly between them.
            EXPECT_GT(kind, strutl_printf_kind_null);
            EXPECT_LT(kind, strutl_printf_kind_end_marker);
        }
    }
}

TEST(StrutlPrintf, DirectiveIsCutToTheBuffer) {
    char out[4];
    int next = 0;
    strutl_printf_kind_t kind;
    // Only the copy is cut, to three characters and the terminator. The next offset and the kind
    // still come from all nine characters. The two star flags may be null.
    EXPECT_EQ(strutl_find_printf_directive("%-20.10ld", 0, sizeof(out), out, &next, &kind, nullptr, nullptr), 1);
    EXPECT_STREQ(out, "%-2");
    EXPECT_EQ(next, 9);
    EXPECT_EQ(kind, strutl_printf_kind_long);
}

// ---- Unescaping ----

TEST(StrutlCstr, Table) {
    // Inputs are written with C++ escapes, so each doubled backslash is one in the text. A hex
    // escape takes at most two digits, unlike in C: \x4a2 is "J" and then "2". Octal \101 is 65,
    // "A", while \400 would be 256 and is refused because it fits no byte.
    struct {
        const char* in;
        // With 1 the text must be enclosed in quotes, and adjacent quoted parts are joined as in
        // C; a quote that leaves the rest outside is an error. With 0 the quotes are not required.
        int quoted;
        int ret;
        std::string out;
    } cases[] = {
        {"\"a\\tb\"", 1, 0, "a\tb"},
        {"abc", 1, 1, ""},
        {"abc", 0, 0, "abc"},
        {"\"\"", 1, 0, ""},
        {"\"", 1, 1, ""},
        {"\\\"\\'\\?\\\\", 0, 0, "\"'?\\"},
        {"\\a\\b\\f\\n\\r\\v", 0, 0, "\a\b\f\n\r\v"},
        {"\\x41\\x4a2", 0, 0, "AJ2"},
        {"\\x", 0, 1, ""},
        {"\\101\\60", 0, 0, "A0"},
        {"\\0", 0, 0, ""},
        {"\\400", 0, 1, ""},
        {"\\8", 0, 1, ""},
        {"\\q", 0, 1, ""},
        {"ab\\", 0, 1, ""},
        {"\"ab\"\"cd\"", 1, 0, "abcd"},
        {"\"ab\"cd\"", 1, 1, ""},
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        EXPECT_EQ(strutl_cstr_to_str(c.in, c.quoted, &out), c.ret) << c.in;
        // Only a successful call hands over a text, which is then the caller's to release with
        // stg_free.
        if (c.ret == 0) {
            ASSERT_NE(out, nullptr) << c.in;
            EXPECT_EQ(std::string(out), c.out) << c.in;
            stg_free(out);
        }
    }
}

TEST_F(Utf8, CstrCopiesMultibyteCharactersWhole) {
    char* out = nullptr;
    // The escape sits between characters of three and two bytes, so the scan has to step over the
    // first one whole, decode the tab and pick up again at the right byte.
    std::string quoted = std::string("\"") + kEuro + "\\t" + kEAcute + "\"";
    ASSERT_EQ(strutl_cstr_to_str(quoted.c_str(), 1, &out), 0);
    EXPECT_EQ(std::string(out), std::string(kEuro) + "\t" + kEAcute);
    stg_free(out);
}

// ---- Path separators ----

TEST(StrutlPname, XlateSeparators) {
    char buf[32];
    std::memset(buf, 'Z', sizeof(buf));
    int changed = -1;
    const char* path = "a\\b/c\\d";
    // The second argument lists the characters to replace, and the source is left alone. The
    // result 0 only means success; whether there is a new text is told by the flag.
    EXPECT_EQ(strutl_xlate_pname_sep(path, "\\", '/', buf, sizeof(buf), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(buf, "a/b/c/d");
    EXPECT_STREQ(path, "a\\b/c\\d");

    // Nothing to change: the buffer is not written.
    std::memset(buf, 'Z', sizeof(buf));
    // A caller must look at the flag before using the buffer: when it is 0, the text to use is
    // still the source. Replacing "/" by "/" does not count as a change.
    EXPECT_EQ(strutl_xlate_pname_sep("a/b", "\\/", '/', buf, sizeof(buf), &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(buf[0], 'Z');

    // In place.
    char inplace[] = "x\\y";
    // Source and target may be the same, as one byte replaces one byte and nothing moves.
    EXPECT_EQ(strutl_xlate_pname_sep(inplace, "\\", '/', inplace, sizeof(inplace), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(inplace, "x/y");

    char small[4];
    // Seven characters and a terminator do not fit in four bytes; the call fails rather than
    // cutting the path.
    EXPECT_EQ(strutl_xlate_pname_sep("abc\\def", "\\", '/', small, sizeof(small), &changed), 1);
}

// ---- Scrambler ----

TEST(StrutlScramble, RoundTrip) {
    // Lengths of 1, 2 and 3 bytes try the end of the packing at different places, and the text
    // with 8-bit bytes shows that the scrambled form is printable even if the input is not.
    const char* texts[] = {"a", "ab", "abc", "secret text with 8-bit \xE9\xFF bytes", "0123456789"};
    for (const char* t : texts) {
        char head[128];
        char tail[128];
        ASSERT_EQ(strutl_extract_head(t, head, sizeof(head)), 0) << t;
        for (const char* p = head; *p; ++p) {
            // The cast is needed because isprint is undefined for negative values, which a plain
            // char can have.
            EXPECT_TRUE(std::isprint(static_cast<unsigned char>(*p))) << head;
        }
        // A text of one or two characters may turn up in the scrambled form by chance, so only
        // longer ones are looked for.
        if (std::strlen(t) >= 8) {
            EXPECT_EQ(std::string(head).find(t), std::string::npos);
        }
        ASSERT_EQ(strutl_extract_tail(head, tail, sizeof(tail)), 0) << head;
        EXPECT_STREQ(tail, t);
    }
    char buf[4];
    // The empty text maps to the empty text in both directions.
    EXPECT_EQ(strutl_extract_head("", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(strutl_extract_tail("", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}

TEST(StrutlScramble, RejectsBadInputAndSmallBuffers) {
    char head[64];
    // Must succeed first, since the result is the input for the test of the small buffer when
    // turning it back.
    ASSERT_EQ(strutl_extract_head("abcdef", head, sizeof(head)), 0);
    char small[4];
    EXPECT_EQ(strutl_extract_head("abcdef", small, sizeof(small)), 1);
    // The six bytes and their terminator do not fit in four. The result is the same 1 as for
    // malformed input, so a caller cannot tell the two apart by it.
    EXPECT_EQ(strutl_extract_tail(head, small, sizeof(small)), 1);
    char out[64];
    // "*" is not among the symbols of the scrambled form, and one such character spoils the whole
    // text.
    EXPECT_EQ(strutl_extract_tail("ab*d", out, sizeof(out)), 1);
    EXPECT_EQ(strutl_extract_tail("ab", out, sizeof(out)), 1);  // one data symbol carries no byte
}

}  // namespace
