// String utilities: bounded copies, concatenation, searches, whitespace,
// tokenizing, bounded formatting and the string hash.
#include "lib/ks/str/strutl.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/list.h"
#include "testing/message_capture.h"

namespace {

using orvel_testing::MessageCapture;

// Multibyte tests need a UTF-8 locale, and setlocale changes it for the whole process, so TearDown
// returns to "C" for the tests that follow. The fatal assertion in SetUp keeps the test body from
// running when the locale is not available.
class Utf8Locale : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// ---- Copies ----

struct CpyCase {
    const char* src;
    // Size of the destination including the terminator, so 4 leaves room for three characters.
    size_t size;
    // 1 when the text was cut, 0 when all of it fitted.
    int ret;
    const char* dst;
};

TEST(StrutlCopy, CpyBufTable) {
    const CpyCase cases[] = {
        {"abc", 4, 0, "abc"}, {"abcd", 4, 1, "abc"}, {"", 1, 0, ""},
        {"a", 1, 1, ""},      {"hello", 3, 1, "he"}, {"hi", 100, 0, "hi"},
    };
    for (const auto& c : cases) {
        char buf[128];
        // Filled with non-zero bytes, so the terminator must come from the copy and not from
        // memory that happened to be zero.
        std::memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(strutl_cpy_buf(buf, c.src, c.size), c.ret) << c.src << " size " << c.size;
        EXPECT_STREQ(buf, c.dst) << c.src << " size " << c.size;
    }
}

// With size 0 there is no room even for a terminator: the calls report a cut, leave the buffer
// alone, and strutl_ccpy_buf does not set its end pointer either.
TEST(StrutlCopy, SizeZeroWritesNothing) {
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(strutl_cpy_buf(buf, "abc", 0), 1);
    EXPECT_EQ(strutl_ncpy_buf(buf, "abc", 1, 0), 1);
    const char* end = "untouched";
    EXPECT_EQ(strutl_ccpy_buf(buf, "abc", 0, ",", &end), 1);
    EXPECT_STREQ(end, "untouched");
    EXPECT_EQ(std::string(buf, 4), "ZZZZ");
}

TEST(StrutlCopy, NcpyBufCountAgainstSize) {
    char buf[8];
    std::memset(buf, 'Z', sizeof(buf));
    // Three characters and a terminator need four bytes, so with size 3 only "ab" is kept and the
    // cut is reported. With count 2 below, the same size is enough and the result is 0.
    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdef", 3, 3), 1);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdef", 2, 3), 0);
    EXPECT_STREQ(buf, "ab");
    // A source shorter than the count is not read beyond its end.
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(strutl_ncpy_buf(buf, "a", 5, 8), 0);
    EXPECT_STREQ(buf, "a");
    // Byte 5, at the index equal to the count, must be zero and byte 6 must keep its fill: the
    // call may write count + 1 bytes here, not the whole size of 8.
    EXPECT_EQ(buf[5], '\0');
    EXPECT_EQ(buf[6], 'Z');
}

// Unlike the standard strncpy, this copy puts a terminator after the counted characters. It takes
// no buffer size, so the caller must provide count + 1 bytes, here 4.
TEST(StrutlCopy, NcpyTerminatesAfterCount) {
    char buf[8];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(strutl_ncpy(buf, "abcdef", 3), buf);
    EXPECT_STREQ(buf, "abc");
}

struct CcpyCase {
    const char* src;
    size_t size;
    // A set of stop characters, not a string to match: "abc;def" stops at ';' with the set ",;".
    // An empty set copies up to the end of the source.
    const char* stop;
    int ret;
    const char* dst;
    // Offset in src of the first character not copied: the stop character, the point where the
    // size cut the text, or the terminator. "abcdef" with size 4 gives 3.
    int end_off;
};

TEST(StrutlCopy, CcpyBufTable) {
    const CcpyCase cases[] = {
        {"abc,def", 16, ",", 0, "abc", 3}, {"abc;def", 16, ",;", 0, "abc", 3}, {"abcdef", 4, ",", 1, "abc", 3},
        {"abc", 4, ",", 0, "abc", 3},      {",abc", 4, ",", 0, "", 0},         {"abc", 16, "", 0, "abc", 3},
    };
    for (const auto& c : cases) {
        char buf[32];
        const char* end = nullptr;
        EXPECT_EQ(strutl_ccpy_buf(buf, c.src, c.size, c.stop, &end), c.ret) << c.src;
        EXPECT_STREQ(buf, c.dst) << c.src;
        EXPECT_EQ(end - c.src, c.end_off) << c.src;
    }
}

TEST_F(Utf8Locale, CcpyBufStopsOnWholeCharacterOnly) {
    // "è" and "é" share their first byte; only the whole character stops.
    const char* src =
        "a\xC3\xA8"
        "b\xC3\xA9"
        "c";
    char buf[16];
    const char* end = nullptr;
    EXPECT_EQ(strutl_ccpy_buf(buf, src, sizeof(buf), "\xC3\xA9", &end), 0);
    EXPECT_STREQ(buf,
                 "a\xC3\xA8"
                 "b");
    // One byte for 'a', two for "è" and one for 'b' make 4. A search by single bytes would have
    // stopped at offset 1, on the shared first byte.
    EXPECT_EQ(end - src, 4);
}

struct ConcatCase {
    // Text already in the buffer, which also serves as the first string to join.
    const char* initial;
    size_t size;
    const char* a;
    const char* b;
    int ret;
    const char* result;
};

TEST(StrutlConcat, Table) {
    const ConcatCase cases[] = {
        {"abcdef", 8, "xyz", "", 1, "abcdefx"}, {"", 8, "ab", "cd", 0, "abcd"}, {"abc", 7, "def", "", 0, "abcdef"},
        {"abc", 7, "de", "fg", 1, "abcdef"},    {"", 1, "x", "", 1, ""},        {"", 5, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::strcpy(buf, c.initial);
        // The count of 3 covers buf, a and b. Passing the buffer as its own first string makes the
        // call append: "abcdef" and "xyz" in 8 bytes leave room for seven characters, giving
        // "abcdefx" and 1.
        EXPECT_EQ(strutl_concat(buf, c.size, 3, buf, c.a, c.b), c.ret) << c.initial << "+" << c.a;
        EXPECT_STREQ(buf, c.result) << c.initial << "+" << c.a;
    }
}

// When the first string is not the buffer itself, the old content is replaced rather than
// extended.
TEST(StrutlConcat, FirstStringNeedNotBeTheBuffer) {
    char buf[16] = "old text";
    EXPECT_EQ(strutl_concat(buf, sizeof(buf), 3, "/a", "/", "b"), 0);
    EXPECT_STREQ(buf, "/a/b");
}

TEST(StrutlConcat, UnterminatedBufferIsCutNotOverrun) {
    // No terminator lies within the four bytes, so the search for the end of the text has to be
    // bounded by the size. The last byte then gives way to the terminator, and the loss is
    // reported as 1.
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strutl_concat(buf, sizeof(buf), 2, buf, "x"), 1);
    EXPECT_STREQ(buf, "abc");
}

TEST(StrutlConcat, HeapAndArea) {
    char* s = strutl_concat_heap(3, "a", "bc", "def");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abcdef");
    stg_free(s);

    // Joining no strings still gives an allocated empty string, so a caller can tell this from the
    // null of a failure and must free it.
    char* empty = strutl_concat_heap(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    stg_free(empty);

    stg_area_t area = stg_create_area(256);
    ASSERT_NE(area, STG_AREA_NULL);
    // The result belongs to the area: it is not freed on its own but goes away with
    // stg_delete_area, and must not be used after that.
    char* t = strutl_concat_area(area, 2, "dir", "/leaf");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "dir/leaf");
    stg_delete_area(&area);
}

// Checks both sides of the limit: 33 strings are refused as a whole rather than joined in part,
// and 32 are accepted. The count must agree with the arguments passed, since a variadic function
// cannot find their number by itself.
TEST(StrutlConcat, MoreThan32StringsGiveNull) {
    const char* x = "x";
    EXPECT_EQ(strutl_concat_heap(33, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x,
                                 x, x, x, x, x),
              nullptr);
    char* s = strutl_concat_heap(32, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x,
                                 x, x, x, x);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 32u);
    stg_free(s);
}

TEST(StrutlEdit, PrependBuildsFromTheEnd) {
    char buf[16];
    std::memset(buf, '.', sizeof(buf));
    // The position is the index just past the free space, and the result is the index where the
    // text now starts: 10 - 3 = 7. That result is the position for the next call, so "xy" lands at
    // 7 - 2 = 5. No terminator is written, as the dot after "abc" shows.
    EXPECT_EQ(strutl_prepend(buf, 10, "abc"), 7);
    EXPECT_EQ(std::string(buf + 6, 5), ".abc.");
    EXPECT_EQ(strutl_prepend(buf, 7, "xy"), 5);
    EXPECT_EQ(std::string(buf + 5, 5), "xyabc");
    char small[4] = {'.', '.', '.', '.'};
    // Three characters do not fit in front of index 2, so the call gives -1 and writes nothing.
    EXPECT_EQ(strutl_prepend(small, 2, "abc"), -1);
    EXPECT_EQ(std::string(small, 4), "....");
}

TEST(StrutlEdit, CpyAndAdvance) {
    char buf[16] = {};
    char* wp = buf;
    // The pointer moves past the copied characters, so calls can follow each other without
    // measuring the text again. The caller writes the terminator once at the end.
    strutl_cpy_and_advance(&wp, "abc", 3);
    strutl_cpy_and_advance(&wp, "de", 2);
    *wp = '\0';
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(wp, buf + 5);
}

TEST(StrutlEdit, SlideTail) {
    char buf[16] = "abcdef";
    // Moves the text from index 2 on, with its terminator, two places to the right. Only the moved
    // part is compared, not the gap at indexes 2 and 3. No size is passed, so the caller must make
    // sure there is room.
    strutl_slide_tail(buf, 2, 2);
    EXPECT_STREQ(buf + 4, "cdef");
    std::strcpy(buf, "abcdef");
    // A negative distance closes a gap: "ef" moves from index 4 to 2 and overwrites "cd".
    strutl_slide_tail(buf, 4, -2);
    EXPECT_STREQ(buf, "abef");
}

TEST(StrutlEdit, ReplaceSubstr) {
    char buf[12] = "abcdef";
    // The arguments after the buffer are the start index, the buffer size and the length to
    // replace. Here "bc" gives way to a longer text, so the tail must move right; the second call
    // shortens the text and moves it left.
    EXPECT_EQ(strutl_replace_substr(buf, 1, sizeof(buf), 2, "XYZW"), 0);
    EXPECT_STREQ(buf, "aXYZWdef");
    EXPECT_EQ(strutl_replace_substr(buf, 1, sizeof(buf), 4, "b"), 0);
    EXPECT_STREQ(buf, "abdef");
}

TEST(StrutlEdit, ReplaceSubstrTooSmallReportsAndKeepsText) {
    MessageCapture capture;
    char buf[8] = "abcdef";
    // Replacing one character with three makes eight characters, and the terminator would be a
    // ninth byte in a buffer of 8. The size is checked before anything is moved, so the text stays
    // whole.
    EXPECT_EQ(strutl_replace_substr(buf, 0, sizeof(buf), 1, "XYZ"), 1);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_NE(capture.text().find("Supplied buffer too small."), std::string::npos) << capture.text();
    // Exactly filling the buffer is fine.
    EXPECT_EQ(strutl_replace_substr(buf, 0, sizeof(buf), 1, "XY"), 0);
    EXPECT_STREQ(buf, "XYbcdef");
}

TEST(StrutlEdit, FindReplaceSubstr) {
    char buf[16] = "one two two";
    // Only the first occurrence is replaced, and the result 1 tells that a replacement was made.
    EXPECT_EQ(strutl_find_replace_substr(buf, sizeof(buf), "two", "2"), 1);
    EXPECT_STREQ(buf, "one 2 two");
    EXPECT_EQ(strutl_find_replace_substr(buf, sizeof(buf), "three", "3"), 0);
    EXPECT_STREQ(buf, "one 2 two");
    MessageCapture capture;
    // The new text would take 9 - 3 + 17 = 23 characters, too many for 16 bytes. The result is the
    // same 0 as for text not found, and no message appears, unlike with strutl_replace_substr.
    EXPECT_EQ(strutl_find_replace_substr(buf, sizeof(buf), "one", "a much longer one"), 0);
    EXPECT_STREQ(buf, "one 2 two");
    EXPECT_EQ(capture.text(), "");
}

TEST(StrutlEdit, XlateCharsToStrings) {
    // Runs parallel to the set "\t\n ": the character at index i of the set is replaced by entry
    // i, so both must keep the same order and length. The output can grow and no size is passed,
    // so the buffer must allow for the longest replacements.
    const char* repl[] = {"\\t", "\\n", "+"};
    char buf[64];
    EXPECT_EQ(strutl_xlate_chars_to_strings(buf, "a\tb\nc d", "\t\n ", repl), 9);
    EXPECT_STREQ(buf, "a\\tb\\nc+d");
    EXPECT_EQ(strutl_xlate_chars_to_strings(buf, "", "\t", repl), 0);
    EXPECT_STREQ(buf, "");
}

// ---- Searches ----

TEST(StrutlSearch, FindCharAndSet) {
    int pos = -5;
    EXPECT_EQ(strutl_find_char("a/b/c", 0, '/', &pos), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(strutl_find_char("a/b/c", 2, '/', &pos), 1);
    EXPECT_EQ(pos, 3);
    // When nothing is found, the position is the length of the text rather than left as it was. A
    // start beyond the end, such as 99 for "abc", is also brought back to the length, 3.
    EXPECT_EQ(strutl_find_char("a/b/c", 4, '/', &pos), 0);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(strutl_find_char("abc", 99, 'a', &pos), 0);
    EXPECT_EQ(pos, 3);

    int index = -1;
    EXPECT_EQ(strutl_find_char_from("name:dom\\x", 0, "\\/:", &pos, &index), 1);
    EXPECT_EQ(pos, 4);
    // The index tells which character of the set matched: ':' is at 2 in the set. The search
    // returns the first match in the text, whatever its place in the set.
    EXPECT_EQ(index, 2);
    EXPECT_EQ(strutl_find_char_from("name:dom\\x", 5, "\\/:", &pos, &index), 1);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(strutl_find_char_from("plain", 0, "\\/:", &pos, &index), 0);
    EXPECT_EQ(pos, 5);
}

struct FindStrCase {
    const char* str;
    int from;
    // First index at which a match may no longer start; 0 means no limit. It does not bound the
    // end of the match: with limit 7, "world" is found at 6 although it runs on to 11.
    int limit;
    const char* sub;
    int found;
    // Without a match this is where the search ended: the limit if one was given, otherwise the
    // length.
    int pos;
};

TEST(StrutlSearch, FindStrRangeTable) {
    const FindStrCase cases[] = {
        {"hello world", 0, 0, "world", 1, 6},
        {"hello world", 7, 0, "world", 0, 11},
        {"hello world", 0, 5, "world", 0, 5},
        {"hello world", 0, 7, "world", 1, 6},
        {"hello", 2, 0, "", 1, 2},
        {"aaa", 1, 0, "aa", 1, 1},
        {"", 0, 0, "a", 0, 0},
    };
    for (const auto& c : cases) {
        int pos = -1;
        EXPECT_EQ(strutl_find_str_range(c.str, c.from, c.limit, c.sub, &pos), c.found)
            << c.str << " / " << c.sub << " from " << c.from << " limit " << c.limit;
        EXPECT_EQ(pos, c.pos) << c.str << " / " << c.sub;
    }
    int pos = -1;
    EXPECT_EQ(strutl_find_str("a.b.c", 2, ".", &pos), 1);
    EXPECT_EQ(pos, 3);
}

TEST(StrutlSearch, RightCharAndLastChar) {
    int pos = -1;
    EXPECT_EQ(strutl_right_char("a/b/c/d", 7, '/', &pos), 1);
    EXPECT_EQ(pos, 5);
    // The start index itself is not examined, so passing back the position just found goes on to
    // the next match on the left: 7 gives 5, and 5 gives 3.
    EXPECT_EQ(strutl_right_char("a/b/c/d", 5, '/', &pos), 1);
    EXPECT_EQ(pos, 3);
    pos = -1;
    EXPECT_EQ(strutl_right_char("abc", 3, '/', &pos), 0);
    // Here a failed search leaves the position untouched, unlike strutl_find_char, which sets it
    // to the length.
    EXPECT_EQ(pos, -1);

    EXPECT_EQ(strutl_find_last_char("abcd", 0, -1, &pos), 1);
    EXPECT_EQ(pos, 3);
    // The range includes its last index, so 1 to 2 ends at the character at 2, and -1 stands for
    // the end of the text. A range that holds no character gives 0.
    EXPECT_EQ(strutl_find_last_char("abcd", 1, 2, &pos), 1);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(strutl_find_last_char("abcd", 2, 1, &pos), 0);
    EXPECT_EQ(strutl_find_last_char("", 0, -1, &pos), 0);
    EXPECT_EQ(strutl_find_last_char("ab", 2, -1, &pos), 0);

    EXPECT_EQ(strutl_match_last_char("dir/", '/'), 1);
    EXPECT_EQ(strutl_match_last_char("dir", '/'), 0);
    // An empty text has no last character, so even its terminator does not count as a match.
    EXPECT_EQ(strutl_match_last_char("", '\0'), 0);
}

TEST(StrutlSearch, FindEndDelim) {
    int pos = -1;
    // The search starts inside the parenthesis opened at index 1. The one opened at 3 is closed at
    // 5, so the match is at 7. Started from 0, the opening at 1 counts as nested too, and the
    // first unpaired closing one is at 9.
    EXPECT_EQ(strutl_find_end_delim("a(b(c)d)e)", 2, '(', ')', &pos), 1);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(strutl_find_end_delim("a(b(c)d)e)", 0, '(', ')', &pos), 1);
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(strutl_find_end_delim("(((", 0, '(', ')', &pos), 0);
    EXPECT_EQ(pos, 3);
}

TEST(StrutlSearch, StrrpbrkAndMatchPrefix) {
    const char* path = "C:\\dir/sub\\leaf";
    // The last position in the text wins, not the order of the set: the backslash at 10 comes
    // after the slash at 6.
    EXPECT_EQ(strutl_strrpbrk(path, "/\\"), path + 10);
    EXPECT_EQ(strutl_strrpbrk("leaf", "/\\"), nullptr);
    EXPECT_EQ(strutl_strrpbrk("", "/"), nullptr);

    int pos = -1;
    // Here 0 means that the prefix matches, the reverse of the find functions. The position is the
    // number of bytes that agree, also on a mismatch.
    EXPECT_EQ(strutl_match_prefix("abc", "abc", &pos), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(strutl_match_prefix("abcd", "abx", &pos), 1);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(strutl_match_prefix("ab", "abc", &pos), 1);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(strutl_match_prefix("", "", &pos), 0);
    EXPECT_EQ(pos, 0);
}

TEST_F(Utf8Locale, SearchesCompareWholeCharacters) {
    // "è" (C3 A8) must not match "é" (C3 A9) by its first byte.
    const char* s = "x\xC3\xA8y\xC3\xA9z";
    int pos = -1;
    int index = -1;
    EXPECT_EQ(strutl_find_char_from(s, 0, "\xC3\xA9", &pos, &index), 1);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(strutl_strrpbrk(s, "\xC3\xA8"), s + 1);
    EXPECT_EQ(strutl_find_last_char(s, 0, -1, &pos), 1);
    EXPECT_EQ(pos, 6);
    // Index 5 is the second byte of "é", and the position given is 4, where the character starts.
    EXPECT_EQ(strutl_find_last_char(s, 0, 5, &pos), 1);
    EXPECT_EQ(pos, 4);
    // The last characters differ only in their second byte. Five bytes agree, but the position
    // goes back to 4, the start of the character that differs.
    EXPECT_EQ(strutl_match_prefix(s, "x\xC3\xA8y\xC3\xAA", &pos), 1);
    EXPECT_EQ(pos, 4);
}

TEST(StrutlSearch, StrInList) {
    list* l = list_create(STG_AREA_HEAP, 0);
    ASSERT_NE(l, nullptr);
    list_append(l, const_cast<char*>("alpha"));
    list_append(l, const_cast<char*>("beta"));
    EXPECT_EQ(strutl_str_in_list(l, "beta"), 1);
    // Elements are compared as whole strings, so a mere beginning of "beta" is not found.
    EXPECT_EQ(strutl_str_in_list(l, "bet"), 0);
    EXPECT_EQ(strutl_str_in_list(nullptr, "beta"), 0);
    list_destroy(l);
}

TEST(StrutlList, PrintsEachElementThenANewline) {
    list* l = list_create(STG_AREA_HEAP, 0);
    ASSERT_NE(l, nullptr);
    list_append(l, const_cast<char*>("one"));
    list_append(l, const_cast<char*>("two"));
    {
        // Each capture has its own block, so the second one starts empty and shows that a null
        // list prints nothing, not even the closing newline.
        MessageCapture capture;
        strutl_list_print(l);
        EXPECT_EQ(capture.text(), "one\ntwo\n\n");
    }
    {
        MessageCapture capture;
        strutl_list_print(nullptr);
        EXPECT_EQ(capture.text(), "");
    }
    list_destroy(l);
}

// ---- Whitespace, comparison, tokens ----

struct StripCase {
    const char* in;
    // Shifts the text to the front of the buffer. Without it leading whitespace stays in the
    // buffer, and the returned pointer skips it.
    int move;
    // Cuts trailing whitespace in the buffer itself, with or without move.
    int trim;
    const char* buffer;  // the caller's buffer afterwards
    const char* result;  // the returned text (only without move)
};

TEST(StrutlWhitespace, StripTable) {
    const StripCase cases[] = {
        {"  a b  ", 1, 1, "a b", nullptr}, {"\t a\t", 1, 0, "a\t", nullptr}, {"  a  ", 0, 1, "  a", "a"},
        {"  a  ", 0, 0, "  a  ", "a  "},   {"   ", 1, 0, "", nullptr},       {"   ", 0, 1, "", ""},
        {"abc", 1, 1, "abc", nullptr},     {"", 1, 1, "", nullptr},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        char* r = strutl_strip_whitespace(buf, c.move, c.trim);
        EXPECT_STREQ(buf, c.buffer) << "'" << c.in << "' move " << c.move << " trim " << c.trim;
        if (c.result != nullptr) {
            EXPECT_STREQ(r, c.result) << "'" << c.in << "'";
        }
    }
}

// The amount and kind of whitespace do not matter, and at either end it is ignored, but its
// presence between characters counts: "ab" and "a b" differ. The result is 0 for equal and 1 for
// different texts.
TEST(StrutlWhitespace, CmpIgnoreWhitespaceTable) {
    struct {
        const char* a;
        const char* b;
        int r;
    } cases[] = {
        {" a  b ", "a b", 0}, {"ab", "a b", 1},     {"a\t\nb", "a b", 0}, {"", "   ", 0},
        {"a", "b", 1},        {"a b", "a  b c", 1}, {" x", "x ", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strutl_cmp_ignore_whitespace(c.a, c.b), c.r) << "'" << c.a << "' '" << c.b << "'";
    }
}

TEST(StrutlTokenize, Table) {
    struct {
        const char* text;
        const char* seps;
        std::vector<std::string> tokens;
    } cases[] = {
        {",,a,,b", ",", {"a", "b"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"single", ",", {"single"}},
        {"x,", ",", {"x"}},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.text);
        std::vector<std::string> got;
        // The first call passes the buffer, and later ones pass null to go on from the stored
        // position. Runs of separators count as one, so no empty tokens appear.
        for (char* t = strutl_tokenize(buf, c.seps); t != nullptr; t = strutl_tokenize(nullptr, c.seps)) {
            got.emplace_back(t);
        }
        EXPECT_EQ(got, c.tokens) << c.text;
        // Asking again after the end must keep giving null rather than start over.
        EXPECT_EQ(strutl_tokenize(nullptr, c.seps), nullptr);
    }
}

TEST(StrutlTokenize, EachThreadKeepsItsOwnPosition) {
    char mine[] = "a,b,c";
    ASSERT_STREQ(strutl_tokenize(mine, ","), "a");
    std::vector<std::string> other;
    std::thread t([&] {
        char theirs[] = "x;y;z";
        for (char* p = strutl_tokenize(theirs, ";"); p != nullptr; p = strutl_tokenize(nullptr, ";")) {
            other.emplace_back(p);
        }
    });
    // The join must come before other is read, as the thread fills it by reference. The first text
    // is still unfinished at this point, so a position shared between threads would be lost and
    // "b" would not follow.
    t.join();
    EXPECT_EQ(other, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_STREQ(strutl_tokenize(nullptr, ","), "b");
    EXPECT_STREQ(strutl_tokenize(nullptr, ","), "c");
    EXPECT_EQ(strutl_tokenize(nullptr, ","), nullptr);
}

// ---- Formatting ----

TEST(StrutlFormat, CutTextKeepsFullLength) {
    char buf[4];
    // The result is the length the full text needs, 4, though only three characters fit. A result
    // equal to or above the size therefore means that the text was cut.
    EXPECT_EQ(strutl_snprintf(buf, sizeof(buf), "%s", "abcd"), 4);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strutl_snprintf(buf, sizeof(buf), "%d", 12), 2);
    EXPECT_STREQ(buf, "12");
    char untouched[2] = {'Z', 'Z'};
    EXPECT_EQ(strutl_snprintf(untouched, 0, "%s", "abc"), 3);
    EXPECT_EQ(untouched[0], 'Z');
    // With size 0 the buffer may be null, which lets a caller measure first: "10-20" needs 5
    // characters.
    EXPECT_EQ(strutl_snprintf(nullptr, 0, "%d-%d", 10, 20), 5);
}

TEST(StrutlFormat, I64DirectivesTake64BitArguments) {
    struct {
        const char* format;
        const char* expect;
    } cases[] = {
        {"%I64d", "-9000000000"},
        {"%I64i", "-9000000000"},
        {"%I64u", "18446744073709551615"},
        {"%I64x", "123456789abcdef0"},
        {"%I64X", "123456789ABCDEF0"},
        {"%I64o", "1777777777777777777777"},
        {"[%20I64d]", "[         -9000000000]"},
        {"[%-12I64x]", "[ffffffffff  ]"},
    };
    char buf[64];
    // The calls are written out instead of looped because each argument must have the type its
    // directive expects, signed or unsigned. The value does not fit in 32 bits, so a narrower read
    // would show; its sign and ten digits make 11.
    EXPECT_EQ(strutl_snprintf(buf, sizeof(buf), cases[0].format, static_cast<int64_t>(-9000000000LL)), 11);
    EXPECT_STREQ(buf, cases[0].expect);
    strutl_snprintf(buf, sizeof(buf), cases[1].format, static_cast<int64_t>(-9000000000LL));
    EXPECT_STREQ(buf, cases[1].expect);
    strutl_snprintf(buf, sizeof(buf), cases[2].format, UINT64_MAX);
    EXPECT_STREQ(buf, cases[2].expect);
    strutl_snprintf(buf, sizeof(buf), cases[3].format, static_cast<uint64_t>(0x123456789abcdef0ULL));
    EXPECT_STREQ(buf, cases[3].expect);
    strutl_snprintf(buf, sizeof(buf), cases[4].format, static_cast<uint64_t>(0x123456789abcdef0ULL));
    EXPECT_STREQ(buf, cases[4].expect);
    strutl_snprintf(buf, sizeof(buf), cases[5].format, UINT64_MAX);
    EXPECT_STREQ(buf, cases[5].expect);
    // Width and flags must survive the handling of I64: 11 characters are padded on the left to
    // 20, and below, ten hex digits are padded on the right to 12.
    strutl_snprintf(buf, sizeof(buf), cases[6].format, static_cast<int64_t>(-9000000000LL));
    EXPECT_STREQ(buf, cases[6].expect);
    strutl_snprintf(buf, sizeof(buf), cases[7].format, static_cast<uint64_t>(0xffffffffffULL));
    EXPECT_STREQ(buf, cases[7].expect);
}

TEST(StrutlFormat, I64AmongOtherArguments) {
    char buf[128];
    // The arguments after the 64-bit one come out right only if it was taken at its full width. A
    // doubled percent sign is a literal one, so the "I64d" behind it must stay as text and take no
    // argument.
    int n = strutl_snprintf(buf, sizeof(buf), "%s size=%I64d count=%d %%I64d %.3f", "f", static_cast<int64_t>(1) << 40,
                            7, 1.5);
    EXPECT_STREQ(buf, "f size=1099511627776 count=7 %I64d 1.500");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    // "I64" outside a directive is text.
    strutl_snprintf(buf, sizeof(buf), "I64 %s", "x");
    EXPECT_STREQ(buf, "I64 x");
}

// ---- Hash ----

TEST(StrutlHash, Vectors) {
    struct {
        uint32_t seed;
        const char* text;
        // For "ab" with seed 0 the value is 97 * 32 + 98 = 3202. The byte 0xff gives 255, so bytes
        // count as unsigned whatever the sign of char, and an empty text gives back the seed.
        uint32_t hash;
    } cases[] = {
        {0, "", 0},
        {0, "a", 97},
        {0, "ab", 3202},
        {0, "abcdefgh", 1282680937u},
        {0, "\xff", 255},
        {0, "/vobs/src/main.c", 4203915691u},
        {12345, "name", 63476232u},
        {77, "", 77},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strutl_str_to_hash32(c.seed, c.text), c.hash) << c.text << " seed " << c.seed;
    }
}

}  // namespace
