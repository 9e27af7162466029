// Test tagging: the tagged form against golden texts, the taggable scope, and
// the bounds of the output and work buffers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"

namespace {

// imsg_format_tagged with an argument list made here.
std::string tagged(size_t size, const imsg_msg_table_t* table, int index, const char* format, ...) {
    std::string buf(size + 16, '#');
    va_list args;
    va_start(args, format);
    const int n = imsg_format_tagged(buf.data(), table, size, index, format, args);
    va_end(args);
    // Nothing is written beyond the size.
    EXPECT_EQ(std::string(16, '#'), buf.substr(size));
    EXPECT_GE(n, 0);
    EXPECT_LT(static_cast<size_t>(n), size);
    EXPECT_EQ('\0', buf[static_cast<size_t>(n)]);
    return std::string(buf.c_str());
}

const char* const kGoldenOpen =
    "\nTAG_ID:ks/imsg!!3!!6:END_ID\n"
    "TAG_RAW:Unable to open file \"%s\":  %s\\n:END_RAW\n"
    "TAG_VALUES:x!!y:END_VALUES\n";

TEST(ImsgTag, CataloguedMessageAgainstGoldenText) {
    const imsg_msg_table_t* t = _imsg_ks_msg_table_adr();
    EXPECT_EQ(kGoldenOpen, tagged(4096, t, 3, t->texts[3], "x", "y"));
}

TEST(ImsgTag, SwitchAndScope) {
    EXPECT_EQ(0, imsg_ate_tagging_is_enabled());
    imsg_ate_enable_tagging();
    EXPECT_EQ(1, imsg_ate_tagging_is_enabled());

    char buf[4096];
    const imsg_msg_table_t* t = _imsg_ks_msg_table_adr();
    // The taggable formatter tags, the plain one does not.
    ASSERT_GT(imsg_snprintf(buf, sizeof buf, t, 3, "x", "y"), 0);
    EXPECT_STREQ(kGoldenOpen, buf);
    ASSERT_GT(imsg_sprintf(buf, t, 3, "x", "y"), 0);
    EXPECT_STREQ("Unable to open file \"x\":  y\n", buf);
    // A plain format string is tagged with "no subsys" and number -1.
    imsg_snprintf(buf, sizeof buf, "%s=%d", -1, "a", 5);
    EXPECT_STREQ("\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:%s=%d:END_RAW\nTAG_VALUES:a!!5:END_VALUES\n", buf);
    // Type 1 never tags.
    imsg_snprintf_taggable(1, buf, sizeof buf, t, 3, "x", "y");
    EXPECT_STREQ("Unable to open file \"x\":  y\n", buf);

    imsg_ate_disable_tagging();
    EXPECT_EQ(0, imsg_ate_tagging_is_enabled());
    imsg_snprintf(buf, sizeof buf, t, 3, "x", "y");
    EXPECT_STREQ("Unable to open file \"x\":  y\n", buf);
    // Type 3 forces the tags for one text and leaves the switch off.
    imsg_snprintf_taggable(3, buf, sizeof buf, t, 3, "x", "y");
    EXPECT_STREQ(kGoldenOpen, buf);
    EXPECT_EQ(0, imsg_ate_tagging_is_enabled());
}

TEST(ImsgTag, PrintedMessageCarriesTheTags) {
    imsg_ate_enable_tagging();
    ::testing::internal::CaptureStderr();
    imsg_print(IMSG_KIND_ERROR, _imsg_ks_msg_table_adr(), 3, "x", "y");
    const std::string err = ::testing::internal::GetCapturedStderr();
    imsg_ate_disable_tagging();
    EXPECT_NE(std::string::npos, err.find(kGoldenOpen)) << err;
}

TEST(ImsgTag, EachValueIsFormattedAlone) {
    int marker = 0;
    char pointer_text[64];
    std::snprintf(pointer_text, sizeof pointer_text, "%p", static_cast<void*>(&marker));
    const std::string expected = std::string("\nTAG_ID:no subsys!!-1!!-1:END_ID\n") +
                                 "TAG_RAW:%5.1f|%*d|%-*.*s|%I64d|%lu|%c|%p|%%|%x|%ld:END_RAW\n" +
                                 "TAG_VALUES:  2.5!!   42!!ab   !!-9000000000!!7!!Z!!" + pointer_text +
                                 "!!ff!!-3:END_VALUES\n";
    EXPECT_EQ(expected, tagged(4096, nullptr, -1, "%5.1f|%*d|%-*.*s|%I64d|%lu|%c|%p|%%|%x|%ld", 2.5, 5, 42, 5, 2, "abc",
                               static_cast<int64_t>(-9000000000LL), 7UL, 'Z', static_cast<void*>(&marker), 255u, -3L));
}

TEST(ImsgTag, NullTextAndControlCharacters) {
    EXPECT_EQ(
        "\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:[%s]\\t[%s]\\r\\n:END_RAW\n"
        "TAG_VALUES:<<<NULL STRING>>>!!a\\tb\\fc\\v:END_VALUES\n",
        tagged(4096, nullptr, -1, "[%s]\t[%s]\r\n", static_cast<const char*>(nullptr), "a\tb\fc\v"));
    // A shaped text is formatted first, then escaped.
    EXPECT_EQ(
        "\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:%6.3s:END_RAW\n"
        "TAG_VALUES:   a\\nb:END_VALUES\n",
        tagged(4096, nullptr, -1, "%6.3s", "a\nbcdef"));
}

TEST(ImsgTag, OutputIsCutAtEverySize) {
    const imsg_msg_table_t* t = _imsg_ks_msg_table_adr();
    const std::string whole = kGoldenOpen;
    for (size_t size = 1; size <= whole.size() + 4; ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(whole.substr(0, size - 1), tagged(size, t, 3, t->texts[3], "x", "y"));
    }
}

TEST(ImsgTag, LongFormatsAndValuesDoNotOverrunTheWorkBuffers) {
    // Every newline doubles in the escaped form: 40000 of them are 80000
    // bytes, beyond the 32768-byte work buffers.
    const std::string format = std::string(40000, '\n') + "%s";
    const std::string value(50000, '\t');
    const std::string out = tagged(300000, nullptr, -1, format.c_str(), value.c_str());
    std::string escaped_format;
    for (int i = 0; i < 40000; ++i) escaped_format += "\\n";
    std::string escaped_value;
    for (int i = 0; i < 50000; ++i) escaped_value += "\\t";
    EXPECT_EQ("\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:" + escaped_format +
                  "%s:END_RAW\nTAG_VALUES:" + escaped_value + ":END_VALUES\n",
              out);

    // A shaped value wider than the work buffer is cut to it.
    const std::string wide = tagged(300000, nullptr, -1, "%100000s", "x");
    EXPECT_EQ(std::string::npos, wide.find('x'));
    EXPECT_NE(std::string::npos, wide.find(std::string(32767, ' ') + ":END_VALUES\n"));

    // A small output keeps its bound with long inputs too.
    const std::string small = tagged(100, nullptr, -1, format.c_str(), value.c_str());
    EXPECT_EQ(99u, small.size());
}

TEST(ImsgTag, MalformedDirectiveEndsTheValues) {
    EXPECT_EQ("\nTAG_ID:no subsys!!-1!!-1:END_ID\nTAG_RAW:%d %q %d:END_RAW\nTAG_VALUES:1:END_VALUES\n",
              tagged(4096, nullptr, -1, "%d %q %d", 1, 2));
}

}  // namespace
