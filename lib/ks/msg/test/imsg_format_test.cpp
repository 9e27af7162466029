// Message formatting: bounded and unbounded formatting of messages and plain
// formats, the positional formatter, the growing formatter, prefixed
// formatting, the scopes and the capture log.
//
// Settings read from the environment are read once per process; each test
// case runs in a process of its own (one CTest entry per case).
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Checks how messages and plain formats become text, from a small table with both printf-style and
// positional inserts. A call names either the table and an index, or a format string and -1; both
// ways lead through the same bounded, growing and prefixed formatters. Tagging and the capture log
// depend on scopes that the formatting functions open for the length of one call, so several tests
// check that the scopes are back at 0 afterwards. Settings from the environment must be in place
// before the first message call of the process.
const char* const k_texts[] = {
    "hello %s\n",
    "Value %1!d! of %2!s!\n",
    "%1!s! took %2!I64d! bytes of %3!s!\n",
    "plain %d\n",
};
// Runs parallel to k_texts: index 3 is message 9. The numbers differ from the indexes, so the tags
// and the capture log show which of the two they print.
const int16_t k_numbers[] = {1, 2, 5, 9};

}  // namespace

// The library name and the subsystem given here return in the capture log's records, and the
// subsystem also in TAG_ID.
IMSG_DEFINE_TABLE(_fmttest_ks_msg_table_adr, "ks_test_none", "ks/test", 3, k_texts, k_numbers)

namespace {

const imsg_msg_table_t* T() { return _fmttest_ks_msg_table_adr(); }

class FormatTest : public testing::Test {
protected:
    // Removes settings inherited from the calling shell before they can be read for good. A test
    // that wants one sets it in its body, which runs after this.
    void SetUp() override {
        unsetenv("NLSPATH");
        unsetenv("TORVANE_ENABLE_ATE_MESSAGES");
        unsetenv("TORVANE_IMSG_CAPTURE_LOG");
        unsetenv("PRINT_SUBSYS");
    }
};

// Formats into 512 bytes and checks that the result equals the length of the text. That holds only
// when nothing is cut, so the test for cut text makes its own call.
std::string positional(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = imsg_format_message(format, buf, sizeof(buf), args);
    va_end(args);
    EXPECT_EQ(n, static_cast<int>(strlen(buf))) << format;
    return buf;
}

TEST_F(FormatTest, SprintfOfPlainFormat) {
    char buf[128];
    // The -1 takes the place of a table index and is no argument of the format; the width for the
    // star is the 12 behind it. "lib" padded to 12, a space, "1.0", a space, "(today)" and the
    // newline make 12 + 1 + 3 + 1 + 7 + 1 = 25.
    EXPECT_EQ(imsg_sprintf(buf, "%-*s %s (%s)\n", -1, 12, "lib", "1.0", "today"), 25);
    EXPECT_STREQ(buf, "lib          1.0 (today)\n");
    EXPECT_EQ(imsg_sprintf(buf, T(), 0, "there"), 12);
    EXPECT_STREQ(buf, "hello there\n");
}

TEST_F(FormatTest, BoundedFormattingCutsAndGivesWholeLength) {
    char buf[32];
    // The fill makes a write beyond the given size of 10 visible at buf[10].
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(imsg_snprintf(buf, 10, "%s", -1, "abcdefghijklmnopqrst"), 20);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(buf[10], '#');
}

TEST_F(FormatTest, SixtyFourBitInsertsOfTheRuntimeForm) {
    char buf[128];
    // The value needs more than 32 bits, so an insert read as a plain int would lose its upper
    // digits.
    long long big = 0x123456789aLL;
    EXPECT_GT(imsg_snprintf(buf, sizeof(buf), "%I64d %I64x %I64u|", -1, big, big, big), 0);
    EXPECT_STREQ(buf, "78187493530 123456789a 78187493530|");
    EXPECT_GT(imsg_sprintf(buf, "%I64d", -1, -5LL), 0);
    EXPECT_STREQ(buf, "-5");
}

TEST_F(FormatTest, BadTableOrIndexGivesMinusOne) {
    char buf[16] = "untouched";
    CaptureStderr();
    // count is 4, the first index past the end. The index -2 is refused too, as only -1 marks a
    // plain format. A null table with index 0 and a null format with -1 are told apart by their
    // error texts, and none of the four calls may touch the buffer.
    EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), T(), T()->count, "x"), -1);
    EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), T(), -2, "x"), -1);
    EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), nullptr, 0), -1);
    EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), nullptr, -1), -1);
    std::string err = GetCapturedStderr();
    EXPECT_STREQ(buf, "untouched");
    char expected[512];
    // The error text shows the table's address as a decimal number, which is known only at run
    // time.
    snprintf(expected, sizeof(expected),
             "noname: Error: IMSG Internal error (vsprintf) - tbl %ld, num 4.\n"
             "noname: Error: IMSG Internal error (vsprintf) - tbl %ld, num -2.\n"
             "noname: Error: IMSG Internal error (vsprintf) - tbl 0, num 0.\n"
             "noname: Error: IMSG Internal error (vsprintf/NOMSG) - NULL Message.\n",
             static_cast<long>(reinterpret_cast<intptr_t>(T())), static_cast<long>(reinterpret_cast<intptr_t>(T())));
    EXPECT_EQ(err, expected);
}

// ---- Positional formats -------------------------------------------------------

TEST_F(FormatTest, PositionalInserts) {
    EXPECT_EQ(positional("Error %1!d!: No additional description available for this system error.", 5),
              "Error 5: No additional description available for this system error.");
    // The number picks the argument, not the place in the text, and a number used twice reads the
    // same argument again, each time with its own width or precision.
    EXPECT_EQ(positional("%2!s! before %1!s!", "one", "two"), "two before one");
    EXPECT_EQ(positional("%1!s!-%1!s!", "echo"), "echo-echo");
    EXPECT_EQ(positional("[%1!5d!] [%1!-5d!] [%2!.2s!]", 42, "abc"), "[   42] [42   ] [ab]");
    EXPECT_EQ(positional("%1!x! %1!X! %1!o! %1!u!", 255), "ff FF 377 255");
    // An insert with no conversion, like %2 here, is taken as a string.
    EXPECT_EQ(positional("%1!c! and %2", 'z', "text"), "z and text");
    EXPECT_EQ(positional("%1!ld!", 1L << 40), "1099511627776");
    EXPECT_EQ(positional("%1!s!", static_cast<const char*>(nullptr)), "(null)");
    // The formatter's escapes; "%0" ends the text.
    EXPECT_EQ(positional("%1!d!%%%t%b%.%!%n%0 dropped", 1), "1%\t .!\n");
    // printf's positional form.
    EXPECT_EQ(positional("%2$s %1$s", "world", "hello"), "hello world");
    EXPECT_EQ(positional("%1$d%% of %2$s, %1$05d", 7, "x"), "7% of x, 00007");
    // The dollar form takes floating conversions, while the form with exclamation marks refuses
    // them, as the list of bad formats shows.
    EXPECT_EQ(positional("%1$I64d %2$.1f", -(1LL << 33), 2.5), "-8589934592 2.5");
}

TEST_F(FormatTest, PositionalSixtyFourBitInserts) {
    // A 64-bit insert takes two slots, so higher argument numbers move up by one for it: %3
    // becomes %4 behind the I64 at %2. The copy is on the heap and the caller frees it.
    char* copy = imsg_renumber_inserts("%1!s! %2!I64d! %3!s!");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "%1!s! %2!I64d! %4!s!");
    free(copy);
    // Arguments 1 and 2 are both 64-bit: 1 stays, 2 becomes 3, and 3 becomes 5. What counts is the
    // argument's number and not its place in the text, so both uses of %2 change alike.
    copy = imsg_renumber_inserts("%2!I64x!:%1!I64d!:%3!s!:%2!I64x!");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "%3!I64x!:%1!I64d!:%5!s!:%3!I64x!");
    free(copy);

    const long long big = 1LL << 40;
    // Callers keep numbering by argument; the doubled slots do not show in the format or in the
    // argument list.
    EXPECT_EQ(positional("%1!s! %2!I64d! %3!s!", "a", big, "b"), "a 1099511627776 b");
    EXPECT_EQ(positional("%3!s! %2!I64x! %1!s!", "a", big, "b"), "b 10000000000 a");
    // The largest unsigned value and -1 have the same bits, so this also checks that signed and
    // unsigned conversions stay apart.
    EXPECT_EQ(positional("%1!I64u!/%2!I64d!/%3!d!", 18446744073709551615ULL, -1LL, 3), "18446744073709551615/-1/3");

    char buf[128];
    EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), T(), 2, "copy", big, "disk"), 38);
    EXPECT_STREQ(buf, "copy took 1099511627776 bytes of disk\n");
    EXPECT_EQ(imsg_sprintf(buf, T(), 1, 3, "nine"), 16);
    EXPECT_STREQ(buf, "Value 3 of nine\n");
}

TEST_F(FormatTest, PositionalCutGivesWholeLength) {
    char buf[8];
    const char* format = "%1!s! and more";
    // Calls the formatter directly, because positional() expects the result to match the stored
    // text, and here it gives 13 for the whole text while only seven characters fit.
    auto call = [&](const char* f, ...) {
        va_list args;
        va_start(args, f);
        int n = imsg_format_message(f, buf, sizeof(buf), args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(call(format, "long"), 13);
    EXPECT_STREQ(buf, "long an");
}

// Formats that do not match what the argument list can give are refused
// before any argument is read.
TEST_F(FormatTest, PositionalFormatsThatAreRefused) {
    const char* bad[] = {
        "%2!s! without the first",  // argument 1 unknown
        "%1!s! %1!d!",              // one argument, two types
        "%1!n!",                    // writes through an argument
        "%1!*d!",                   // width from the list
        "%1!ls!",                   // wide text
        "%1!f!",                    // no floating conversions
        "%1!d! %12!d!",             // beyond nine arguments
        "%1!d",                     // unterminated conversion
        "%1$s and %s",              // mixed positional and plain
        "%1$s %3$s",                // argument 2 unknown
        "%1$n",
    };
    for (const char* f : bad) {
        SCOPED_TRACE(f);
        char buf[64] = "untouched";
        CaptureStderr();
        // The arguments are small ints, so a format that got through with an s conversion would
        // use a number as an address. A refused format gives 0 and empties the buffer, unlike a
        // bad table or index, which gives -1 and leaves the buffer alone.
        EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), f, -1, 1, 2, 3), 0);
        EXPECT_EQ(GetCapturedStderr(), "noname: Error: IMSG Internal Error(FM): 87\n");
        EXPECT_STREQ(buf, "");
    }
}

TEST_F(FormatTest, PositionalTooManySlots) {
    char buf[64];
    CaptureStderr();
    // Five 64-bit inserts take ten slots, which would move %6 to %11. The highest argument number
    // is only 6, so it is the slots that are too many, and the error text differs from that of a
    // malformed format.
    EXPECT_EQ(imsg_snprintf(buf, sizeof(buf), "%1!I64d!%2!I64d!%3!I64d!%4!I64d!%5!I64d!%6!s!", -1, 1LL, 2LL, 3LL, 4LL,
                            5LL, "x"),
              0);
    EXPECT_EQ(GetCapturedStderr(), "noname: Error: Internal Error, too many directives.\n");
    EXPECT_STREQ(buf, "");
}

// ---- The growing formatter ------------------------------------------------------

int grow(char** text, int start, int max, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The -1 makes format a plain one. On success the text belongs to the caller, who releases it
    // with free.
    int r = imsg_dynamic_len_vsnprintf(text, start, max, format, -1, args);
    va_end(args);
    return r;
}

TEST_F(FormatTest, GrowingFormatterSizes) {
    std::string hundred(100, 'h');
    char* text = nullptr;
    // 16 bytes first, then the 101 the text needs.
    EXPECT_EQ(grow(&text, 16, 1024, "%s", hundred.c_str()), 100);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, hundred);
#if defined(__SANITIZE_ADDRESS__)
    // Only the address sanitizer's allocator reports the size that was asked for; others may round
    // it up, so the exact size is checked in that build alone.
    EXPECT_EQ(malloc_usable_size(text), 101u);
#endif
    free(text);
    // The maximum counts the closing zero: 101 is just enough for 100 characters, and the maximum
    // of 100 further down fails.
    EXPECT_EQ(grow(&text, 16, 101, "%s", hundred.c_str()), 100);
    free(text);
    // The first size that holds the text is kept.
    EXPECT_EQ(grow(&text, 200, 1024, "%s", hundred.c_str()), 100);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(malloc_usable_size(text), 200u);
#endif
    free(text);
    // A pointer that is not null beforehand shows that a failure sets it to null, so the caller is
    // never left with a stale address.
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(grow(&text, 16, 100, "%s", hundred.c_str()), -1);
    EXPECT_EQ(text, nullptr);
    // A first size of zero is refused, and so is a maximum below the first size, even though "x"
    // would fit in 49 bytes.
    EXPECT_EQ(grow(&text, 0, 100, "x"), -1);
    EXPECT_EQ(grow(&text, 50, 49, "x"), -1);
    EXPECT_EQ(text, nullptr);
}

TEST_F(FormatTest, GrowingFormatterTracesItsFailures) {
    // Tracing has to be on for this subsystem before the call, or the failure shows only in the
    // result. The text has 32 characters and needs 33 bytes, more than the maximum of 20.
    imsg_set_trace_verbosity(1);
    imsg_set_trace_subsys("ks/imsg");
    char* text = nullptr;
    CaptureStderr();
    EXPECT_EQ(grow(&text, 8, 20, "%s", "a text of more than twenty bytes"), -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err,
              "Error, max buffer size 20 passed to imsg_dynamic_len_vsnprintf() is not sufficient to hold the "
              "string.\n");
}

TEST_F(FormatTest, GrowingFormatterOfMessage) {
    char* text = nullptr;
    // The ten characters need 11 bytes, so the first size of 4 is too small and the message is
    // formatted again in a larger buffer.
    EXPECT_EQ(imsg_dynamic_len_snprintf(&text, 4, 64, T(), 0, "you"), 10);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello you\n");
    free(text);
    // Both scopes must be closed again after the repeated formatting, or later calls in this
    // thread would run inside them.
    EXPECT_EQ(imsg_get_taggable(), 0);
    EXPECT_EQ(imsg_get_capture_scope(), 0);
}

// ---- Prefixed formatting ----------------------------------------------------------

TEST_F(FormatTest, PrefixedFormatting) {
    char tool[] = "tool";
    imsg_set_app_name(tool);
    char buf[128];
    // The result counts only the message, 8 for "hello x" and its newline, although the buffer
    // also holds the 13 characters of the prefix.
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof(buf), IMSG_KIND_ERROR, T(), 0, "x"), 8);
    EXPECT_STREQ(buf, "tool: Error: hello x\n");
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof(buf), IMSG_KIND_INFO_NOPREFIX, T(), 0, "x"), 8);
    EXPECT_STREQ(buf, "hello x\n");
    // No subsystem even when prefixes show it.
    imsg_output_subsys(1);
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof(buf), IMSG_KIND_WARNING, "%d", -1, 5), 1);
    EXPECT_STREQ(buf, "tool: Warning: 5");
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof(buf), IMSG_KIND_TRACE, "t", -1), 1);
    // The trace prefix carries the time of day, so only its shape can be compared.
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(>>> \d\d:\d\d:\d\d\.\d{3} \(tool\): t)"))) << buf;
    // Cut behind the prefix: the message part's whole length.
    EXPECT_EQ(imsg_snprintf_type(buf, 16, IMSG_KIND_ERROR, T(), 0, "x"), 8);
    EXPECT_STREQ(buf, "tool: Error: he");
}

TEST_F(FormatTest, PrefixedFormattingBufferTooSmall) {
    char tool[] = "tool";
    imsg_set_app_name(tool);
    char buf[8] = "";
    CaptureStderr();
    // Eight bytes cannot hold even the 13 characters of the prefix. That gives -1, where a cut
    // message would still give its length.
    EXPECT_EQ(imsg_snprintf_type(buf, sizeof(buf), IMSG_KIND_ERROR, T(), 0, "x"), -1);
    EXPECT_EQ(GetCapturedStderr(), "tool: Error: String buffer too small.\n");
}

// ---- Scopes and tagging ---------------------------------------------------------

TEST_F(FormatTest, TaggingFollowsTheScope) {
    imsg_ate_enable_tagging();
    char buf[1024];
    imsg_sprintf(buf, T(), 0, "x");
    EXPECT_STREQ(buf, "hello x\n");  // no scope of its own
    imsg_snprintf(buf, sizeof(buf), T(), 0, "x");
    // rfind with position 0 tests whether the text starts with the tag. The ID holds the
    // subsystem, the index 0 and the message number 1.
    EXPECT_EQ(std::string(buf).rfind("\nTAG_ID:ks/test!!0!!1:END_ID\n", 0), 0u) << buf;
    // Type 1 keeps this one text free of tags while tagging is still on.
    imsg_snprintf_taggable(1, buf, sizeof(buf), T(), 0, "x");
    EXPECT_STREQ(buf, "hello x\n");
    EXPECT_EQ(imsg_get_taggable(), 0);

    imsg_ate_disable_tagging();
    imsg_snprintf(buf, sizeof(buf), T(), 0, "x");
    EXPECT_STREQ(buf, "hello x\n");
    // Type 3 forces tags for one text only.
    imsg_snprintf_taggable(3, buf, sizeof(buf), T(), 0, "x");
    EXPECT_NE(strstr(buf, "TAG_VALUES:x:END_VALUES\n"), nullptr) << buf;
    // Forcing tags must not switch tagging on for the thread or leave a scope open.
    EXPECT_EQ(imsg_ate_tagging_is_enabled(), 0);
    EXPECT_EQ(imsg_get_taggable(), 0);
    EXPECT_EQ(imsg_get_capture_scope(), 0);
}

TEST_F(FormatTest, TaggingFromEnvironmentTagsPrintedMessages) {
    // Set before the first message call, when the setting is read. The mixed case checks that case
    // does not matter.
    setenv("TORVANE_ENABLE_ATE_MESSAGES", "tRUE", 1);
    std::string got;
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    // Reads the current procs first, so that replacing one kind leaves the others as they were.
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_INFO] = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, &got);
    imsg_print(IMSG_KIND_INFO, "plain %d\n", -1, 4);
    EXPECT_EQ(got.rfind("\nTAG_ID:no subsys!!-1!!-1:END_ID\n", 0), 0u) << got;
    EXPECT_EQ(imsg_get_taggable(), 0);
}

// ---- The capture log ------------------------------------------------------------

TEST_F(FormatTest, CaptureLogRecordsCataloguedMessages) {
    // The process number in the name keeps cases that run at the same time out of each other's
    // directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("imsg_capture_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string base = (dir / "cap").string();
    setenv("TORVANE_IMSG_CAPTURE_LOG", base.c_str(), 1);
    EXPECT_EQ(imsg_capture_log_enabled(), 1);

    std::string got;
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_INFO] = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, &got);

    char buf[128];
    imsg_print(IMSG_KIND_INFO, T(), 0, "x");
    imsg_print(IMSG_KIND_INFO, "plain\n", -1);  // plain formats are not captured
    imsg_sprintf(buf, T(), 3, 1);               // no capture scope
    imsg_snprintf(buf, sizeof(buf), T(), 3, 1);
    imsg_print(IMSG_KIND_INFO, T(), 1, 1, "y");

    // The log's name is the configured base with the process number added. It is read while the
    // process still runs, so the records must have reached the file by then.
    std::string file = base + "." + std::to_string(getpid());
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    // Five calls leave three records, in the order of the calls. A record holds the message's
    // unfilled format and its number, so index 3 shows as 9, and the blank line comes from the
    // text's own newline followed by the record's.
    EXPECT_EQ(all.str(),
              "## library : subsys : msg ID : msg text\n"
              "ks_test_none : ks/test : 1 : hello %s\n\n"
              "ks_test_none : ks/test : 9 : plain %d\n\n"
              "ks_test_none : ks/test : 2 : Value %1!d! of %2!s!\n\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the owner may read or write the log, whatever group and others could do in that
    // directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove_all(dir);
}

TEST_F(FormatTest, NoCaptureLogByDefault) { EXPECT_EQ(imsg_capture_log_enabled(), 0); }

// Scoped formatting and printing from many threads: the scopes of one never
// reach another's formatting.
TEST_F(FormatTest, ScopesStayWithTheirThread) {
    // The procs are replaced before a thread starts, so no thread prints while they change.
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_INFO] = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
    std::atomic<int> tagged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &tagged] {
            char buf[2048];
            char* text = nullptr;
            for (int i = 0; i < 200; ++i) {
                // Adding the thread's number shifts the sequence, so at the same step one thread
                // forces tags while others format without them. Over 200 rounds a thread runs each
                // case 50 times.
                switch ((t + i) % 4) {
                case 0: imsg_snprintf_taggable(3, buf, sizeof(buf), T(), 0, "x"); break;
                case 1:
                    imsg_sprintf(buf, T(), 0, "y");
                    // imsg_sprintf opens no scope of its own, so it would show a forced scope that
                    // came over from another thread.
                    if (strstr(buf, "TAG_ID")) ++tagged;
                    break;
                case 2: imsg_print(IMSG_KIND_INFO, T(), 0, "z"); break;
                case 3:
                    imsg_dynamic_len_snprintf(&text, 4, 4096, T(), 0, "w");
                    if (text && strstr(text, "TAG_ID")) ++tagged;
                    // Each round gets a new buffer. After a failure text is null, which free
                    // accepts.
                    free(text);
                    break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Read after the joins, so the counts of all threads are in.
    EXPECT_EQ(tagged.load(), 0);
}

}  // namespace
