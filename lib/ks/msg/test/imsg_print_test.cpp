// The print path: output kinds and their prefixes, redirection of kinds to
// output procedures, the text a redirected procedure receives while other
// threads print, style escapes, the application name.
//
// Settings read from the environment are read once per process; each test
// case runs in a process of its own (one CTest entry per case).
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Message 0 takes one string, and message 1 turns bold on and off. A style escape is two bytes of
// value 1, a digit (1 on, 0 off) and a letter. The literals are split after \x01 because a hex
// escape would otherwise swallow the following "1B" as more digits.
const char* const k_print_texts[] = {"hello %s\n",
                                     "bold \x01\x01"
                                     "1Bmark\x01\x01"
                                     "0B\n"};
// The prints below pick a message by its index, 0 or 1, not by these numbers.
const int16_t k_print_numbers[] = {1, 2};

}  // namespace

// Defines the accessor that print_table calls. "ks/test" is the subsystem name that appears in
// prefixes once subsystem output is on.
IMSG_DEFINE_TABLE(_imsgtest_ks_msg_table_adr, "ks_test_none", "ks/test", 1, k_print_texts, k_print_numbers)

namespace {

const imsg_msg_table_t* print_table() { return _imsgtest_ks_msg_table_adr(); }

struct output {
    std::string out;
    std::string err;
};

// Prints message 0 of the test table with kind `kind` and collects both streams.
output print_kind(int kind) {
    CaptureStdout();
    CaptureStderr();
    // The message text is "hello x\n" for each kind, so expectations differ only in prefix and
    // stream.
    imsg_print(kind, print_table(), 0, "x");
    output o;
    o.err = GetCapturedStderr();
    o.out = GetCapturedStdout();
    return o;
}

class PrintTest : public testing::Test {
protected:
    // Clears what the process may have inherited. This has to happen before the first print
    // because settings are read once; a case that wants a variable sets it at the start of its own
    // body.
    void SetUp() override {
        unsetenv("NLSPATH");
        unsetenv("PRINT_SUBSYS");
        unsetenv("PRINT_SUBSYS_OK");
        unsetenv("IMSG_DUP_OUTPUT");
        unsetenv("TORVANE_ENABLE_ATE_MESSAGES");
        unsetenv("TORVANE_IMSG_CAPTURE_LOG");
    }
};

// With named false the application name is null and the prefix shows "noname".
struct prefix_case {
    int kind;
    bool subsys;
    bool named;
    const char* out;  // expected standard output
    const char* err;  // expected standard error
};

TEST_F(PrintTest, EachKindHasItsFixedPrefix) {
    // Kind 8 has no row because its prefix carries the time; the next case checks it. Kind 10
    // prints nothing on either stream unless it is redirected.
    const prefix_case cases[] = {
        {0, false, false, "hello x\n", ""},
        {0, true, true, "hello x\n", ""},
        {1, true, true, "hello x\n", ""},
        {2, true, true, "hello x\n", ""},
        {3, true, true, "hello x\n", ""},
        {4, false, false, "", "noname: Warning: hello x\n"},
        {4, false, true, "", "tool: Warning: hello x\n"},
        {4, true, true, "", "tool/ks/test: Warning: hello x\n"},
        {5, true, true, "", "hello x\n"},
        {6, false, false, "", "noname: Error: hello x\n"},
        {6, false, true, "", "tool: Error: hello x\n"},
        {6, true, true, "", "tool/ks/test: Error: hello x\n"},
        {6, true, false, "", "noname/ks/test: Error: hello x\n"},
        {7, true, true, "", "hello x\n"},
        {9, true, true, "", "hello x\n"},
        {10, true, true, "", ""},
    };
    // A writable array, since imsg_set_app_name may shorten the caller's text. The prefix shows
    // only the last component, "tool".
    char tool[] = "/usr/local/bin/tool";
    for (const prefix_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " subsys " << c.subsys << " named " << c.named);
        // Both settings outlast a print, so each row sets both and does not depend on the row
        // before it.
        imsg_set_app_name(c.named ? tool : nullptr);
        imsg_output_subsys(c.subsys);
        output o = print_kind(c.kind);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(PrintTest, TracePrefixCarriesTimeOfDay) {
    char tool[] = "tool";
    imsg_set_app_name(tool);
    output o = print_kind(IMSG_KIND_TRACE);
    EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(>>> \d\d:\d\d:\d\d\.\d{3} \(tool\): hello x\n)"))) << o.err;
    imsg_output_subsys(1);
    o = print_kind(IMSG_KIND_TRACE);
    EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(>>> \d\d:\d\d:\d\d\.\d{3} \(tool/ks/test\): hello x\n)")))
        << o.err;
    // A plain format has no subsystem to show.
    CaptureStderr();
    // An index of -1 marks the second argument as a format string rather than a table; the
    // format's own arguments follow the index. Subsystem output is still on here.
    imsg_print(IMSG_KIND_TRACE, "plain %d\n", -1, 7);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(>>> \d\d:\d\d:\d\d\.\d{3} \(tool\): plain 7\n)"))) << err;
}

TEST_F(PrintTest, UnknownKindIsReportedThenPrintedAsError) {
    char tool[] = "tool";
    imsg_set_app_name(tool);
    output o = print_kind(12);
    EXPECT_EQ(o.out, "");
    // One call gives two lines: a report naming the bad kind and its place in the source, then the
    // message itself. The line number is left open so that edits to imsg_print.cpp do not break
    // the case.
    EXPECT_TRUE(std::regex_match(
        o.err, std::regex("tool: Error: Unknown message type 12 in file .*imsg_print\\.cpp at line \\d+\n"
                          "System message: hello x\n")))
        << o.err;
}

TEST_F(PrintTest, OkFlagFromEnvironment) {
    // Has to precede the first print, which fixes the setting for the rest of the process.
    setenv("PRINT_SUBSYS_OK", "1", 1);
    char tool[] = "tool";
    imsg_set_app_name(tool);
    EXPECT_EQ(print_kind(0).out, "tool/ks/test: Ok: hello x\n");
    EXPECT_EQ(print_kind(1).out, "hello x\n");
    EXPECT_EQ(print_kind(2).out, "tool/ks/test: hello x\n");
    // The error prefix shows the subsystem as well, although PRINT_SUBSYS itself is not set.
    EXPECT_EQ(print_kind(6).err, "tool/ks/test: Error: hello x\n");
}

TEST_F(PrintTest, SubsysFlagFromEnvironment) {
    setenv("PRINT_SUBSYS", "yes", 1);
    char tool[] = "tool";
    imsg_set_app_name(tool);
    EXPECT_EQ(print_kind(6).err, "tool/ks/test: Error: hello x\n");
    // PRINT_SUBSYS alone leaves kind 0 bare; the "Ok" prefix needs the other variable.
    EXPECT_EQ(print_kind(0).out, "hello x\n");
    // An explicit subsystem replaces the module name.
    CaptureStderr();
    imsg_print_shared(IMSG_KIND_WARNING, "mine", print_table(), 0, "y");
    EXPECT_EQ(GetCapturedStderr(), "tool/mine: Warning: hello y\n");
    // The call returns the previous setting, here the 1 that came from the environment, and its
    // argument replaces that setting from then on.
    EXPECT_EQ(imsg_output_subsys(0), 1);
    EXPECT_EQ(print_kind(6).err, "tool: Error: hello x\n");
}

TEST_F(PrintTest, EmptyEnvironmentValueCountsAsUnset) {
    setenv("PRINT_SUBSYS", "", 1);
    char tool[] = "tool";
    imsg_set_app_name(tool);
    EXPECT_EQ(print_kind(6).err, "tool: Error: hello x\n");
}

TEST_F(PrintTest, SuppressedPrefixes) {
    char tool[] = "tool";
    imsg_set_app_name(tool);
    // Returns the previous state, so the first call gives 0 and the later call that lifts the
    // suppression gives 1.
    EXPECT_EQ(imsg_suppress_prefix(1), 0);
    EXPECT_EQ(print_kind(6).err, "hello x\n");
    EXPECT_EQ(print_kind(4).err, "hello x\n");
    EXPECT_EQ(imsg_suppress_prefix(0), 1);
    EXPECT_EQ(print_kind(6).err, "tool: Error: hello x\n");
}

TEST_F(PrintTest, BadTableOrIndexPrintsOneInternalError) {
    CaptureStdout();
    CaptureStderr();
    // Three different failures follow: no table with index 3, index 2 in a table whose last index
    // is 1, and a null format. Each must give one line on standard error even though the kind is
    // an informational one.
    imsg_print(IMSG_KIND_INFO, nullptr, 3);
    imsg_print(IMSG_KIND_INFO, print_table(), 2, "x");
    imsg_print(IMSG_KIND_INFO, nullptr, -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    char expected[256];
    // The error shows the table's address as a signed decimal number, so the expected text can
    // only be built at run time.
    snprintf(expected, sizeof(expected),
             "noname: Error: IMSG Internal error (print_sharedv) - tbl 0, num 3.\n"
             "noname: Error: IMSG Internal error (vsprintf) - tbl %ld, num 2.\n"
             "noname: Error: IMSG Internal error (vsprintf/NOMSG) - NULL Message.\n",
             static_cast<long>(reinterpret_cast<intptr_t>(print_table())));
    EXPECT_EQ(err, expected);
}

TEST_F(PrintTest, LongMessageIsPrintedWhole) {
    std::string big(50000, 'q');
    std::string got;
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    // Fetches the current procedures first, so that replacing one entry leaves the other kinds as
    // they were.
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    // Assigns instead of appending, so a message delivered in several pieces would leave only its
    // last piece and fail the comparison.
    procs[IMSG_KIND_ERROR] = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, &got);
    imsg_print(IMSG_KIND_ERROR, print_table(), 0, big.c_str());
    EXPECT_EQ(got, "noname: Error: hello " + big + "\n");
    // A prefix longer than the whole first buffer.
    std::string long_name(20000, 'n');
    // data() gives the writable text that imsg_set_app_name asks for.
    imsg_set_app_name(long_name.data());
    imsg_print(IMSG_KIND_ERROR, print_table(), 0, "x");
    EXPECT_EQ(got, long_name + ": Error: hello x\n");
}

// ---- Redirection ----------------------------------------------------------

struct collected {
    std::mutex m;
    std::vector<std::pair<int, std::string>> texts;
};

// Each Id makes a separate function with its own address, so a case can tell which table entry was
// called. The user pointer must refer to a collected object.
template <int Id>
void collect(void* user, const char* text) {
    auto* c = static_cast<collected*>(user);
    std::lock_guard<std::mutex> g(c->m);
    c->texts.emplace_back(Id, text);
}

TEST_F(PrintTest, RedirectedKindsGoToTheirProcedures) {
    collected c;
    // Twelve entries for eleven kinds: collect<11> lies past the end and must be ignored.
    imsg_output_proc_t procs[12] = {collect<0>,
                                    collect<1>,
                                    imsg_append_proc_default,
                                    imsg_append_proc_default,
                                    collect<4>,
                                    collect<5>,
                                    collect<6>,
                                    collect<7>,
                                    collect<8>,
                                    collect<9>,
                                    collect<10>,
                                    collect<11>};
    // A count beyond the table changes kinds 0 to 10 only.
    imsg_set_redirect_procs(procs, 12, &c);
    imsg_output_proc_t back[IMSG_KIND_COUNT];
    void* user = nullptr;
    // Asks for 20 entries although back has room for IMSG_KIND_COUNT. The count has to be limited
    // to the number of kinds, or the call would write past the array.
    imsg_get_redirect_procs(20, back, &user);
    EXPECT_EQ(user, &c);
    for (int k = 0; k < IMSG_KIND_COUNT; ++k) EXPECT_EQ(back[k], procs[k]) << k;
    EXPECT_TRUE(imsg_in_gui());

    CaptureStdout();
    CaptureStderr();
    // Each kind is printed once and in order, so the position in c.texts equals the kind. Kind 10,
    // silent by default, does reach its procedure.
    for (int k = 0; k <= 10; ++k) imsg_print(k, print_table(), 0, "x");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    // Kinds 2 and 3 go through the procedures of kinds 0 and 1 while their own
    // are the default procedure.
    const std::vector<std::pair<int, std::string>> expected = {{0, "hello x\n"},
                                                               {1, "hello x\n"},
                                                               {0, "hello x\n"},
                                                               {1, "hello x\n"},
                                                               {4, "noname: Warning: hello x\n"},
                                                               {5, "hello x\n"},
                                                               {6, "noname: Error: hello x\n"},
                                                               {7, "hello x\n"},
                                                               {8, ""},  // the trace line is checked below
                                                               {9, "hello x\n"},
                                                               {10, "hello x\n"}};
    ASSERT_EQ(c.texts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(c.texts[i].first, expected[i].first) << i;
        if (expected[i].first != 8) {
            EXPECT_EQ(c.texts[i].second, expected[i].second) << i;
        }
    }
    // The twelve characters are the time of day to the millisecond, hh:mm:ss.mmm: eight, the dot
    // and three digits.
    EXPECT_TRUE(std::regex_match(c.texts[8].second, std::regex(R"(>>> [0-9:.]{12} \(noname\): hello x\n)")));
}

TEST_F(PrintTest, SuppressingProceduresPrintNothing) {
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    // Two ways to silence a kind: a procedure that does nothing with the text, and the special
    // value IMSG_PROC_SUPPRESS on the next line.
    procs[IMSG_KIND_ERROR] = imsg_append_proc_suppress;
    procs[IMSG_KIND_WARNING] = IMSG_PROC_SUPPRESS;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
    EXPECT_EQ(print_kind(IMSG_KIND_ERROR).err, "");
    EXPECT_EQ(print_kind(IMSG_KIND_WARNING).err, "");
    EXPECT_EQ(print_kind(IMSG_KIND_SUPPRESSED).err, "");
}

// An error printed with IMSG_DUP_OUTPUT set to value (read once per process)
// and the error kind redirected into c: what reached standard error.
std::string error_with_dup_output(const char* value, collected* c) {
    // The value is fixed by the first print of the process, so each value needs a case of its own
    // and this helper is called once in each.
    setenv("IMSG_DUP_OUTPUT", value, 1);
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_ERROR] = collect<6>;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, c);
    return print_kind(IMSG_KIND_ERROR).err;
}

TEST_F(PrintTest, DuplicateOutputGoesToBoth) {
    collected c;
    EXPECT_EQ(error_with_dup_output("1", &c), "noname: Error: hello x\n");
    ASSERT_EQ(c.texts.size(), 1u);
    EXPECT_EQ(c.texts[0].second, "noname: Error: hello x\n");
}

TEST_F(PrintTest, DuplicateOutputNeedsANumberOf32Bits) {
    collected c;
    // 4294967297 is 2 to the power 32 plus 1. Cut to 32 bits it would switch duplication on; the
    // empty standard error shows that it is rejected instead. The redirected copy still arrives.
    EXPECT_EQ(error_with_dup_output("4294967297", &c), "");  // 1 once cut to 32 bits
    EXPECT_EQ(c.texts.size(), 1u);
}

TEST_F(PrintTest, DuplicateOutputNeedsNonZeroNumber) {
    collected c;
    EXPECT_EQ(error_with_dup_output("0", &c), "");
    EXPECT_EQ(c.texts.size(), 1u);
}

TEST_F(PrintTest, RedirectOutputUsesRelays) {
    collected info;
    collected err;
    imsg_redirect_output(collect<0>, &info, collect<6>, &err);
    imsg_output_proc_t i = nullptr;
    imsg_output_proc_t e = nullptr;
    void* iu = nullptr;
    void* eu = nullptr;
    imsg_get_redirect_info(&i, &iu, &e, &eu);
    // The query gives back the caller's own procedures and user pointers, not the relays that sit
    // in the table.
    EXPECT_EQ(i, collect<0>);
    EXPECT_EQ(iu, &info);
    EXPECT_EQ(e, collect<6>);
    EXPECT_EQ(eu, &err);
    EXPECT_TRUE(imsg_in_gui());

    CaptureStdout();
    imsg_print(IMSG_KIND_INFO, print_table(), 0, "a");
    imsg_print(IMSG_KIND_INFO_NOPREFIX, print_table(), 0, "b");
    // Kind 3 keeps the default procedure, so it goes the way of kind 1.
    imsg_print(IMSG_KIND_INFO2_NOPREFIX, print_table(), 0, "c");
    imsg_print(IMSG_KIND_WARNING, print_table(), 0, "d");
    imsg_print(IMSG_KIND_TRACE_NOPREFIX, print_table(), 0, "e");
    EXPECT_EQ(GetCapturedStdout(), "");
    // Kinds 0, 1 and 3 went to the info side; the warning and the unprefixed trace line go to the
    // error side.
    ASSERT_EQ(info.texts.size(), 3u);
    EXPECT_EQ(info.texts[1].second, "hello b\n");
    EXPECT_EQ(info.texts[2].second, "hello c\n");
    ASSERT_EQ(err.texts.size(), 2u);
    EXPECT_EQ(err.texts[0].second, "noname: Warning: hello d\n");

    // The default procedure itself is installed without a relay.
    imsg_window_t w = {imsg_append_proc_default, nullptr};
    // Switching to a window with the default procedure ends the redirection, so the error below
    // reaches standard error again.
    imsg_use_window(&w);
    EXPECT_FALSE(imsg_in_gui());
    EXPECT_EQ(print_kind(IMSG_KIND_ERROR).err, "noname: Error: hello x\n");
}

// A redirected procedure may print itself: the print path does not hold the
// message lock while it runs.
TEST_F(PrintTest, ProcedureMayPrint) {
    // Static, so that the lambda can reach it without a capture; a capturing lambda would not
    // convert to a plain procedure pointer.
    static collected inner;
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_INFO] = [](void*, const char* text) {
        std::string before = text;
        // The nested message is a warning and goes to collect<4>, so it does not come back into
        // this procedure.
        if (before.rfind("hello outer", 0) == 0) imsg_print(IMSG_KIND_WARNING, print_table(), 0, "inner");
        // Locked only after the nested print. collect<4> locks the same mutex, and std::mutex is
        // not recursive, so holding it earlier would deadlock.
        std::lock_guard<std::mutex> g(inner.m);
        inner.texts.emplace_back(0, text);
        // The outer text is unchanged by the nested print.
        EXPECT_EQ(before, text);
    };
    procs[IMSG_KIND_WARNING] = collect<4>;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, &inner);
    imsg_print(IMSG_KIND_INFO, print_table(), 0, "outer");
    ASSERT_EQ(inner.texts.size(), 2u);
    // The inner text comes first because the nested print finishes before the outer text is
    // stored.
    EXPECT_EQ(inner.texts[0].second, "noname: Warning: hello inner\n");
    EXPECT_EQ(inner.texts[1].second, "hello outer\n");
}

// Eight threads print through a slow procedure: each text stays whole while
// the others format theirs into the shared buffer.
TEST_F(PrintTest, SlowProcedureReceivesWholeTexts) {
    // Shared by all calls of the procedure: in_proc is how many are running, overlap counts the
    // calls that began while another was running, and damaged counts the times a text changed
    // under its reader.
    struct sink {
        std::mutex m;
        std::vector<std::string> texts;
        std::atomic<int> in_proc{0};
        std::atomic<int> overlap{0};
        std::atomic<int> damaged{0};
    };
    static sink s;
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_INFO] = [](void*, const char* text) {
        std::string first = text;
        // fetch_add returns the value from before the addition, so a result above 0 means another
        // thread is already inside.
        if (s.in_proc.fetch_add(1) > 0) s.overlap.fetch_add(1);
        // Keeps each call busy for at least a millisecond and compares the text with its first
        // copy five times, giving other threads time to overwrite a buffer that was wrongly
        // shared.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (first != text) s.damaged.fetch_add(1);
        }
        s.in_proc.fetch_sub(1);
        std::lock_guard<std::mutex> g(s.m);
        s.texts.push_back(text);
    };
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);

    const int k_threads = 8;
    const int k_each = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_each; ++i) {
                // Each thread has its own letter, and the length depends on thread and round:
                // thread 7 in round 39 sends 100 + 259 + 39 = 398 times 'h'. Mixed or shortened
                // texts therefore show.
                std::string body(100 + 37 * t + i, static_cast<char>('a' + t));
                imsg_print(IMSG_KIND_INFO, "%d/%d:%s\n", -1, t, i, body.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(s.damaged.load(), 0);
    // Without any overlap the case would prove nothing about sharing, so at least one is required.
    EXPECT_GT(s.overlap.load(), 0);  // the procedure ran while others printed
    ASSERT_EQ(s.texts.size(), static_cast<size_t>(k_threads * k_each));
    std::vector<int> seen(k_threads * k_each, 0);
    for (const std::string& text : s.texts) {
        int t = -1;
        int i = -1;
        int used = 0;
        // %n stores how many characters were read and is not counted in the result, hence 2. It
        // gives the offset at which the body starts.
        ASSERT_EQ(sscanf(text.c_str(), "%d/%d:%n", &t, &i, &used), 2) << text;
        ASSERT_TRUE(t >= 0 && t < k_threads && i >= 0 && i < k_each) << text;
        std::string body(100 + 37 * t + i, static_cast<char>('a' + t));
        EXPECT_EQ(text.substr(static_cast<size_t>(used)), body + "\n");
        // One slot per thread and round: the last, 7 * 40 + 39, is 319 of 320. The loop below then
        // finds lost and repeated messages alike.
        ++seen[t * k_each + i];
    }
    for (int n : seen) EXPECT_EQ(n, 1);
}

// ---- Writing ----------------------------------------------------------------

std::string read_all(FILE* f) {
    // Going back to the start also allows the change from writing to reading, which C requires a
    // flush or a repositioning for on the same stream.
    rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
}

TEST(ImsgFputs, FileDropsStyleEscapes) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(imsg_fputs("x\x01\x01"
                         "1By\x01\x01"
                         "0Bz\x01\x01"
                         "1I!\x01\x01"
                         "0U",
                         f),
              0);
    // The bold, italic and underline escapes all vanish, including the one at the very end of the
    // text.
    EXPECT_EQ(read_all(f), "xyz!");
    fclose(f);

    f = tmpfile();
    // A byte 1 that begins no escape is an ordinary byte.
    EXPECT_EQ(imsg_fputs("a\x01\x01Qb\x01\x01"
                         "2Bc\x01",
                         f),
              0);
    // An unknown letter (Q), a digit other than 0 or 1, and a single byte 1 at the end all stay in
    // the output unchanged.
    EXPECT_EQ(read_all(f),
              "a\x01\x01Qb\x01\x01"
              "2Bc\x01");
    fclose(f);
}

TEST(ImsgFputs, TerminalShowsBold) {
    // A pseudo-terminal makes the stream a real terminal for imsg_fputs, while the test reads from
    // the master side what was sent to it.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    // Raw mode turns off the terminal's output processing, so the master receives exactly the
    // bytes written.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    FILE* tty = fdopen(slave, "w");
    ASSERT_NE(tty, nullptr);

    EXPECT_EQ(imsg_fputs("x\x01\x01"
                         "1By\x01\x01"
                         "0Bz\x01\x01"
                         "1Uu\x01\x01"
                         "1Bb",
                         tty),
              0);
    char buf[128];
    // The text holds no newline, so it is here only if imsg_fputs flushed the stream before
    // returning; otherwise this read would block.
    ssize_t n = read(master, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    // Bold left on at the end is switched off again.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "x\x1b[1my\x1b[22mzu\x1b[1mb\x1b[22m");
    // Closes the slave descriptor as well, since fdopen handed it over to the stream.
    fclose(tty);
    close(master);
}

TEST(ImsgFputs, FailedWriteGivesMinusOne) {
    // Opening /dev/full works, but each write to it fails for lack of space. A short text would
    // stay in the stdio buffer unnoticed, so -1 also shows that the data was flushed.
    FILE* f = fopen("/dev/full", "w");
    if (!f) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(imsg_fputs("text", f), -1);
    fclose(f);
}

TEST(ImsgStrip, DropsEscapesInPlace) {
    char text[] =
        "\x01\x01"
        "1Bbold\x01\x01"
        "0B plain \x01\x01Q\x01";
    // Source and destination may be the same buffer because the result is never longer than the
    // input. The unknown escape with Q and the single byte 1 are kept.
    imsg_strip_style_chars(text, text);
    EXPECT_STREQ(text, "bold plain \x01\x01Q\x01");
    char out[64];
    imsg_strip_style_chars(out,
                           "a\x01\x01"
                           "1Ub\x01\x01"
                           "0Uc");
    EXPECT_STREQ(out, "abc");
}

TEST_F(PrintTest, BoldMessageToFileIsPlain) {
    CaptureStdout();
    // The capture sends standard output to a file rather than a terminal, so the bold escapes are
    // dropped and not turned into terminal codes.
    imsg_print(IMSG_KIND_INFO, print_table(), 1);
    EXPECT_EQ(GetCapturedStdout(), "bold mark\n");
}

// ---- Settings -----------------------------------------------------------------

TEST_F(PrintTest, AppNameIsTheLastComponent) {
    EXPECT_STREQ(imsg_get_app_name(), "noname");
    char unix_path[] = "/opt/bin/kesto_agent";
    imsg_set_app_name(unix_path);
    EXPECT_STREQ(imsg_get_app_name(), "kesto_agent");
    // The kept name is taken before ".exe" is removed from the caller's text.
    char win_path[] = "C:\\tools\\bin\\tool.exe";
    // A backslash separates components just as a slash does. The call also shortens the caller's
    // array, which therefore has to be writable.
    imsg_set_app_name(win_path);
    EXPECT_STREQ(imsg_get_app_name(), "tool.exe");
    EXPECT_STREQ(win_path, "C:\\tools\\bin\\tool");
    char upper[] = "TOOL.EXE";
    imsg_set_app_name(upper);
    // The extension is recognised in upper case too.
    EXPECT_STREQ(upper, "TOOL");
    imsg_set_app_name(nullptr);
    EXPECT_STREQ(imsg_get_app_name(), "noname");
}

TEST_F(PrintTest, AppNameCopiesArePerThread) {
    char one[] = "one";
    imsg_set_app_name(one);
    // Points to this thread's copy of the name. The setting itself is shared by the process, but
    // the copy is refreshed only when this thread calls imsg_get_app_name again.
    const char* mine = imsg_get_app_name();
    std::string other;
    std::thread([&] {
        char two[] = "two";
        imsg_set_app_name(two);
        // Copied into a string because the thread's own copy may not outlive the thread.
        other = imsg_get_app_name();
    }).join();
    EXPECT_EQ(other, "two");
    EXPECT_STREQ(mine, "one");  // untouched until this thread asks again
    EXPECT_STREQ(imsg_get_app_name(), "two");
}

TEST_F(PrintTest, ClockCallback) {
    // Without a callback the clock reads 0.
    EXPECT_EQ(imsg_clock(), 0);
    // Both variables are static: the lambda can then count calls without a capture, and the
    // address handed over as the callback's argument stays valid after the case ends.
    static int calls = 0;
    static long value = 42;
    imsg_set_clock_callback(
        [](void* arg) -> long {
            ++calls;
            return *static_cast<long*>(arg);
        },
        &value);
    EXPECT_EQ(imsg_clock(), 42);
    EXPECT_EQ(calls, 1);
}

TEST_F(PrintTest, VersionLine) {
    CaptureStdout();
    ks_print_version();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "rovirizera                        8.0.1.8 (Tue Sep 19 02:00:36 2017)\n");
    char buf[128];
    // The call takes no buffer size, so the caller must provide room for the whole line with its
    // newline and terminator.
    ks_sprint_version(buf);
    EXPECT_EQ(out, buf);
}

}  // namespace
