// Message lists growing and resetting, and the display-width functions.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"

namespace {

// Checks message lists, which collect texts in one growing buffer, and the functions that measure,
// cut and pad text by display columns. A formatted message goes through a message buffer of its
// own before it is appended, while a plain string is added directly; imsg_list_get_buf then gives
// the joined text. The fixture creates the list before a test and destroys it afterwards. The
// width tests depend on the locale and the tab size variable, which belong to the whole process,
// so they set what they need first.
class ImsgListTest : public ::testing::Test {
protected:
    void SetUp() override { imsg_list_create(&list_); }
    void TearDown() override { imsg_list_destroy(&list_); }
    imsg_list_t list_{};
};

TEST_F(ImsgListTest, CreationSizes) {
    EXPECT_EQ(16384u, list_.one_msg_buf_size);
    EXPECT_EQ(512u, list_.increment);
    EXPECT_EQ(512u, list_.list_buf_size);
    EXPECT_EQ(1, list_.taggable_type);
    // A new list gives an empty string and not null, so callers can print it unchecked.
    EXPECT_STREQ("", imsg_list_get_buf(&list_, nullptr));

    imsg_list_t typed{};
    for (int type : {0, 1, 2, 3, 4, -1}) {
        imsg_list_create_taggable(&typed, type);
        // Types 1 to 3 are kept and others become 2, so 0, 4 and -1 end up as 2. That is not the
        // type of a list from imsg_list_create, which has 1.
        EXPECT_EQ(type >= 1 && type <= 3 ? type : 2, typed.taggable_type) << type;
        imsg_list_destroy(&typed);
    }
}

TEST_F(ImsgListTest, GrowsByIncrementsAndResetShrinksBack) {
    imsg_list_add_str(&list_, std::string(600, 'a').c_str());
    // 600 characters and the closing zero need 601 bytes, so the buffer goes from one increment of
    // 512 to two.
    EXPECT_EQ(1024u, list_.list_buf_size);
    EXPECT_EQ(600u, std::strlen(imsg_list_get_buf(&list_, nullptr)));
    // 600 + 424 + 1 > 1024: one more increment.
    imsg_list_add_str(&list_, std::string(424, 'b').c_str());
    EXPECT_EQ(1536u, list_.list_buf_size);
    // Several increments at once.
    imsg_list_add_str(&list_, std::string(3000, 'c').c_str());
    // 600 + 424 + 3000 + 1 = 4025 bytes, rounded up to eight increments of 512.
    EXPECT_EQ(4096u, list_.list_buf_size);
    // Copied, because the reset below empties the buffer and shrinks it.
    const std::string text = imsg_list_get_buf(&list_, nullptr);
    EXPECT_EQ(std::string(600, 'a') + std::string(424, 'b') + std::string(3000, 'c'), text);

    imsg_list_reset(&list_);
    EXPECT_EQ(512u, list_.list_buf_size);
    EXPECT_STREQ("", imsg_list_get_buf(&list_, nullptr));
    imsg_list_add_str(&list_, "again");
    EXPECT_STREQ("again", imsg_list_get_buf(&list_, nullptr));
}

TEST_F(ImsgListTest, ExactFitDoesNotGrow) {
    // 511 characters and the zero fill the 512 bytes exactly; the next character needs byte 513
    // and with it a second increment.
    imsg_list_add_str(&list_, std::string(511, 'a').c_str());
    EXPECT_EQ(512u, list_.list_buf_size);
    imsg_list_add_str(&list_, "b");
    EXPECT_EQ(1024u, list_.list_buf_size);
}

TEST_F(ImsgListTest, NullAndEmptyTextsChangeNothing) {
    imsg_list_add_str(&list_, "x");
    imsg_list_add_str(&list_, nullptr);
    imsg_list_add_str(&list_, "");
    char* place = nullptr;
    EXPECT_STREQ("x", imsg_list_get_buf(&list_, &place));
    // The optional second parameter receives the same pointer that is returned. It points into the
    // list, so it is good only until the buffer is replaced.
    EXPECT_EQ(place, imsg_list_get_buf(&list_, nullptr));
}

TEST_F(ImsgListTest, MessagesAreFormattedAndAppended) {
    imsg_list_add_msg(&list_, _ks_ks_msg_table_adr(), 4, "a.txt", "denied");
    imsg_list_add_msg(&list_, "%d-%s\n", -1, 7, "x");
    EXPECT_STREQ("Unable to open a.txt: denied\n7-x\n", imsg_list_get_buf(&list_, nullptr));
}

TEST_F(ImsgListTest, LongMessageReplacesTheMessageBuffer) {
    const std::string big(20000, 'm');
    imsg_list_add_msg(&list_, "%s", -1, big.c_str());
    // The message buffer grows to exactly what the message needs, 20000 characters and the zero,
    // while the list buffer still goes up in whole increments: 40 * 512 = 20480.
    EXPECT_EQ(20001u, list_.one_msg_buf_size);
    EXPECT_EQ(big, imsg_list_get_buf(&list_, nullptr));
    EXPECT_EQ(20480u, list_.list_buf_size);
}

TEST_F(ImsgListTest, TaggableListTagsWhenTaggingIsOn) {
    imsg_list_t tagged{};
    imsg_list_create_taggable(&tagged, 2);
    // On for both additions, so the list's own type decides: type 2 is tagged, and the fixture's
    // type 1 stays plain.
    imsg_ate_enable_tagging();
    imsg_list_add_msg(&tagged, "%s", -1, "v");
    imsg_list_add_msg(&list_, "%s", -1, "v");
    imsg_ate_disable_tagging();
    EXPECT_STREQ("\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:%s:END_RAW\nTAG_VALUES:v:END_VALUES\n",
                 imsg_list_get_buf(&tagged, nullptr));
    EXPECT_STREQ("v", imsg_list_get_buf(&list_, nullptr));
    imsg_list_destroy(&tagged);
}

TEST_F(ImsgListTest, PrintShowsBothLinesAfterOnePrefix) {
    imsg_list_add_str(&list_, "first line\n");
    imsg_list_add_str(&list_, "second line\n");
    ::testing::internal::CaptureStderr();
    imsg_list_print(&list_, IMSG_KIND_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto prefix_end = err.find("Error: ");
    ASSERT_NE(std::string::npos, prefix_end);
    // 7 is the length of "Error: ", so the comparison starts right behind the prefix. The check
    // after it makes sure the second line got no prefix of its own.
    EXPECT_EQ("first line\nsecond line\n", err.substr(prefix_end + 7));
    EXPECT_EQ(std::string::npos, err.find("Error: ", prefix_end + 1));
}

TEST_F(ImsgListTest, FprintWritesWithoutStyleEscapes) {
    // The literals are split because a hex escape takes all hex digits that follow: written
    // together, \x01 and 1B would be read as one escape.
    imsg_list_add_str(&list_,
                      "x\x01\x01"
                      "1By\x01\x01"
                      "0Bz\n");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    imsg_list_fprint(&list_, f);
    // A stream needs repositioning between writing and reading, and the text is read from its
    // start.
    std::rewind(f);
    char buf[64] = {};
    ASSERT_NE(nullptr, std::fgets(buf, sizeof buf, f));
    EXPECT_STREQ("xyz\n", buf);
    std::fclose(f);
}

TEST(ImsgListDestroy, ClearsSizesAndIgnoresNull) {
    imsg_list_t l{};
    imsg_list_create(&l);
    imsg_list_add_str(&l, "abc");
    imsg_list_destroy(&l);
    EXPECT_EQ(nullptr, l.list_buf);
    EXPECT_EQ(nullptr, l.one_msg_buf);
    EXPECT_EQ(0u, l.list_buf_size);
    EXPECT_EQ(0u, l.one_msg_buf_size);
    imsg_list_destroy(nullptr);
    // A destroyed list takes texts again.
    imsg_list_add_str(&l, "abc");
    // The sizes are zero at this point, so adding must set up the buffers again without another
    // create call.
    EXPECT_STREQ("abc", imsg_list_get_buf(&l, nullptr));
    imsg_list_destroy(&l);
}

// ---- Display widths ----

TEST(ImsgWidth, DetabifyExpandsToTabStops) {
    struct tab_case {
        int tab_size;
        int start;
        const char* text;
        int limit;
        size_t size;
        const char* out;
        int width;
        int result;
    };
    // A tab runs to the next stop counted from the start column, but the width counts only what
    // was put out. From column 3, "a" leads to column 4 and the tab adds four spaces up to 8, so
    // the width is 1 + 4 + 1 = 6. A tab that does not fit is left out whole, and the result is 0
    // when text was dropped for lack of columns or room.
    const tab_case cases[] = {
        {8, 0, "a\tb", -1, 64, "a       b", 9, 1},
        {8, 3, "a\tb", -1, 64, "a    b", 6, 1},
        {4, 0, "\t\tx", -1, 64, "        x", 9, 1},
        {8, 0, "ab\ncd", -1, 64, "ab\n", 2, 1},  // newline copied, ends the line
        {8, 0, "ab\rcd", -1, 64, "ab", 2, 1},    // carriage return not copied
        {8, 0, "abcdef", 4, 64, "abcd", 4, 0},   // width limit
        {8, 0, "a\tb", 5, 64, "a", 1, 0},        // a tab that would pass the limit
        {8, 0, "abcdef", -1, 4, "abc", 3, 0},    // room for the zero
        {8, 0, "a\tb", -1, 6, "a", 1, 0},
        {8, 0, "abc\n", -1, 4, "abc", 3, 0},  // no room for the newline
        {8, 0, "", -1, 4, "", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        int width = -1;
        int len = -1;
        EXPECT_EQ(c.result, imsg_detabify_general(c.tab_size, c.start, c.text, c.limit, c.size, buf, &width, &len));
        EXPECT_STREQ(c.out, buf);
        EXPECT_EQ(c.width, width);
        EXPECT_EQ(static_cast<int>(std::strlen(c.out)), len);
        // Checks that nothing is written past the given size. With a size of 64 there is no byte
        // behind it to look at.
        if (c.size < sizeof buf) {
            EXPECT_EQ('#', buf[c.size]);
        }
    }
}

TEST(ImsgWidth, DetabifyTakesTheTabSizeFromTheEnvironment) {
    ::setenv("TORVANE_TAB_SIZE", "4", 1);
    char buf[32];
    int width = 0;
    int len = 0;
    EXPECT_EQ(1, imsg_detabify("a\tb", -1, sizeof buf, buf, &width, &len));
    EXPECT_STREQ("a   b", buf);
    // "a", three spaces up to the stop at 4, and "b" make 5 columns.
    EXPECT_EQ(5, width);
    EXPECT_EQ(5, len);
}

TEST(ImsgWidth, DetabifyKeepsEightForASizeBeyond32Bits) {
    ::setenv("TORVANE_TAB_SIZE", "4294967300", 1);  // 4 once cut to 32 bits
    char buf[32];
    // Callers that need neither width nor length may pass null for both.
    EXPECT_EQ(1, imsg_detabify("a\tb", -1, sizeof buf, buf, nullptr, nullptr));
    EXPECT_STREQ("a       b", buf);
    ::unsetenv("TORVANE_TAB_SIZE");
}

TEST(ImsgWidth, DetabifyDefaultsToEight) {
    ::unsetenv("TORVANE_TAB_SIZE");
    char buf[32];
    EXPECT_EQ(1, imsg_detabify("a\tb", -1, sizeof buf, buf, nullptr, nullptr));
    EXPECT_STREQ("a       b", buf);
}

TEST(ImsgWidth, MakeWidthFitsAColumn) {
    struct width_case {
        const char* text;
        int field;
        int limit;
        int keep_end;
        int right;
        size_t size;
        const char* out;
        int width;
        int result;
    };
    // The limit cuts the text before it is padded to the field: "abc" with limit 2 gives "bc" when
    // the end is kept and "ab" otherwise. Six columns need 7 bytes with the zero, so a size of 6
    // fails.
    const width_case cases[] = {
        {"abc", 6, -1, 0, 0, 64, "abc   ", 6, 1},    {"abc", 6, -1, 0, 1, 64, "   abc", 6, 1},
        {"abc", 6, 2, 1, 0, 64, "bc    ", 6, 1},     {"abc", 6, 2, 0, 0, 64, "ab    ", 6, 1},
        {"abcdef", 3, -1, 0, 0, 64, "abcdef", 6, 1},  // wider than the field: no padding
        {"abc", 6, -1, 0, 0, 7, "abc   ", 6, 1},     {"abc", 6, -1, 0, 0, 6, nullptr, 0, 0},  // no room for the zero
        {"", 2, -1, 0, 0, 64, "  ", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.field));
        char buf[64];
        // Known contents show that a failed call writes nothing, not even a closing zero.
        std::strcpy(buf, "untouched");
        int width = -1;
        EXPECT_EQ(c.result, imsg_make_width(c.text, c.field, c.limit, c.keep_end, c.right, c.size, buf, &width));
        EXPECT_STREQ(c.out != nullptr ? c.out : "untouched", buf);
        // The width is compared only after success.
        if (c.result) {
            EXPECT_EQ(c.width, width);
        }
    }
}

TEST(ImsgWidth, SingleByteLocaleCountsBytes) {
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C"));
    // In this locale the two bytes of the accented letter count separately, which makes 6 for five
    // letters.
    EXPECT_EQ(6, imsg_strwidth("h\xc3\xa9llo"));
    EXPECT_EQ(6, imsg_charcount("h\xc3\xa9llo"));
    char text[] = "abcdef";
    EXPECT_EQ(1, imsg_truncate(text, 3));
    EXPECT_STREQ("abc", text);
    // The result tells whether something was cut: the text already has three bytes, so the second
    // call gives 0, as null does.
    EXPECT_EQ(0, imsg_truncate(text, 3));
    EXPECT_EQ(0, imsg_truncate(nullptr, 3));
}

TEST(ImsgWidth, MultibyteCharactersAreNeverSplit) {
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
    // Three two-byte characters cut to three bytes keep one.
    char text[] = "\xc3\xa9\xc3\xa8\xc3\xa0";
    // The limit is in bytes. Three bytes would end in the middle of the second character, so the
    // cut moves back to two.
    EXPECT_EQ(1, imsg_truncate(text, 3));
    EXPECT_STREQ("\xc3\xa9", text);

    EXPECT_EQ(5, imsg_charcount("h\xc3\xa9llo"));
    EXPECT_EQ(5, imsg_strwidth("h\xc3\xa9llo"));
    EXPECT_EQ(1, imsg_disp_width("\xc3\xa9", 2));
    // A byte that does not convert counts its bytes.
    EXPECT_EQ(1, imsg_disp_width("\xff", 1));
    EXPECT_EQ(0, imsg_disp_width("", 1));

    char buf[64];
    int width = 0;
    // Here the limit is in columns: two columns keep the accented letter and the t, which are
    // three bytes. Three spaces on the left fill the field of 5.
    ASSERT_EQ(1, imsg_make_width("\xc3\xa9t\xc3\xa9", 5, 2, 0, 1, sizeof buf, buf, &width));
    EXPECT_STREQ("   \xc3\xa9t", buf);
    EXPECT_EQ(5, width);

    int len = 0;
    // The accented letter is one column but two bytes. The tab adds seven spaces, so the width is
    // 1 + 7 + 1 = 9 and the length 2 + 7 + 1 = 10.
    ASSERT_EQ(1, imsg_detabify_general(8, 0, "\xc3\xa9\tx", -1, sizeof buf, buf, &width, &len));
    EXPECT_STREQ("\xc3\xa9       x", buf);
    EXPECT_EQ(9, width);
    EXPECT_EQ(10, len);
    // A two-byte character that would not leave room for the zero stays out.
    ASSERT_EQ(0, imsg_detabify_general(8, 0, "a\xc3\xa9", -1, 3, buf, &width, &len));
    EXPECT_STREQ("a", buf);
    // The locale holds for the whole process, so it is set back for tests that run after this one.
    std::setlocale(LC_CTYPE, "C");
}

}  // namespace
