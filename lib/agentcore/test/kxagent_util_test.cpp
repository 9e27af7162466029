/*
 * Exercises the agent's shared helpers: identifier and message texts, path and string handling,
 * time stamps, the case mode and file replacement. Pure functions run through tables of inputs and
 * expected results, whose odd rows mark the edges, such as empty text. The others work on
 * temporary directories, a registry directory named in the environment, threads or a child
 * process. The case mode is read once and kept, and the time stamps go on from the last one given
 * out, so tests of these need a process in which no earlier call has settled the state.
 */
#include "lib/agentcore/kxagent_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/nt/ntregy.h"
#include "testing/message_capture.h"

using kxagent_testing::TempDir;
using kxagent_testing::TempHome;

namespace {

// The digits run from 0 to f twice, so a byte out of place shows in the texts. A failed parse is
// reported with EXPECT because ASSERT can only be used in a function that returns void.
tbs_uuid_t sample_uuid() {
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid("01234567.89abcdef.0123.45:67:89:ab:cd:ef", &u));
    return u;
}

TEST(KXAgentUtilTest, MapStatus) {
    // 1002 and 1052 both turn into KXA_ST_NOT_FOUND, while their neighbours 1001 and 1003 do not,
    // so single codes are mapped and not a range. The other codes but 0 come out as the general
    // failure, the negative one too.
    struct {
        tbs_status_t in, out;
    } cases[] = {
        {0, 0},
        {1002, KXA_ST_NOT_FOUND},
        {1052, KXA_ST_NOT_FOUND},
        {1003, KXA_ST_FAILURE},
        {1001, KXA_ST_FAILURE},
        {1072, KXA_ST_FAILURE},
        {20002, KXA_ST_FAILURE},
        {-1, KXA_ST_FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::map_status(c.in)) << c.in;
}

TEST(KXAgentUtilTest, IdentifierTexts) {
    tbs_uuid_t replica = sample_uuid();
    char buf[KXA_ID_TEXT_SIZE];
    // The highest 32-bit number shows that the id is printed unsigned, as 4294967295 and not -1.
    // This form writes the uuid without separators, the oid form below with dots and colons.
    EXPECT_STREQ("4294967295@replicauuid:0123456789abcdef0123456789abcdef",
                 KXAgent_Util::dbid_to_text(&replica, 0xffffffffu, buf));
    tbs_oid_t oid;
    // The oid is made from the same uuid, so the same digits are expected on both sides of the
    // text below.
    tbs_uuid_to_oid(&replica, &oid);
    EXPECT_STREQ(
        "oid:01234567.89abcdef.0123.45:67:89:ab:cd:ef@replicauuid:"
        "01234567.89abcdef.0123.45:67:89:ab:cd:ef",
        KXAgent_Util::oid_to_text(&replica, &oid, buf));
    char dstr[TBS_UUID_DSTR_SIZE];
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", KXAgent_Util::uuid_to_dstr(&replica, dstr));
    EXPECT_STREQ("7@replicauuid:00000000000000000000000000000000", KXAgent_Util::dbid_to_text(&TBS_UUID_NULL, 7, buf));
}

TEST(KXAgentUtilTest, ParseIp) {
    struct {
        const char* text;
        uint8_t addr[4];
    } cases[] = {
        {"10.1.2.3", {10, 1, 2, 3}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"256.257.1.2", {0, 1, 1, 2}},  // the low 8 bits of each number
        {"1.2", {1, 2, 0, 0}},          // missing numbers give 0
        {"", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The nines show that all four bytes are written, also where the text has no number for
        // them.
        uint8_t addr[4] = {9, 9, 9, 9};
        KXAgent_Util::parse_ip(c.text, addr);
        EXPECT_EQ(0, memcmp(c.addr, addr, 4)) << c.text;
    }
}

TEST(KXAgentUtilTest, CompareNocase) {
    struct {
        const char *a, *b;
        // The result is exactly -1, 0 or 1. Letters decide before length, so abcd comes before b;
        // only when one text is the start of the other does the shorter one come first.
        int result;
    } cases[] = {
        {"ABC", "abc", 0}, {"abcd", "b", -1}, {"b", "abcd", 1}, {"abc", "abd", -1},
        {"abd", "ABC", 1}, {"", "", 0},       {"a", "", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, KXAgent_Util::compare_nocase(c.a, c.b)) << c.a << " " << c.b;
}

// Only digits count: a sign makes the text no number, and so does a text without a digit.
TEST(KXAgentUtilTest, IsNumber) {
    struct {
        const char* text;
        bool result;
    } cases[] = {{"", false}, {"007", true}, {"+7", false}, {"12a", false}, {"-1", false}, {"0", true}};
    for (const auto& c : cases) EXPECT_EQ(c.result, KXAgent_Util::is_number(c.text)) << c.text;
}

TEST(KXAgentUtilTest, IsDirEmpty) {
    TempDir dir;
    bool empty = false;
    EXPECT_EQ(0, KXAgent_Util::is_dir_empty(dir.path(), &empty));
    EXPECT_TRUE(empty);
    // A name with a leading dot counts as content; just the entries for the directory itself and
    // its parent are passed over.
    kxagent_testing::write_file(dir / ".hidden", "x");
    EXPECT_EQ(0, KXAgent_Util::is_dir_empty(dir.path(), &empty));
    EXPECT_FALSE(empty);
    // Set to true so that a call that fails but still stores false would be noticed: on an error
    // the result must stay as it was.
    empty = true;
    EXPECT_EQ(KXA_ST_DIR_OPEN, KXAgent_Util::is_dir_empty(dir / "missing", &empty));
    EXPECT_TRUE(empty);
}

TEST(KXAgentUtilTest, Separators) {
    struct {
        const char* text;
        bool has;
    } cases[] = {{"a/b", true}, {"a\\b", true}, {"ab", false}, {"", false}, {"/", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.has, KXAgent_Util::has_separator(c.text)) << c.text;
        // The two functions must be exact opposites, for the empty text too. Both kinds of slash
        // count as separators.
        EXPECT_EQ(!c.has, KXAgent_Util::has_no_separator(c.text)) << c.text;
    }
}

TEST(KXAgentUtilTest, HijackTreatment) {
    struct {
        // Words must match as a whole and in lower case. Their numbers are the ones the update log
        // takes: keep is 0 and logged as preserved, overwrite is 1 and logged as deleted, rename
        // is 2.
        const char* word;
        bool known;
        int treatment;
    } cases[] = {
        {"keep", true, 0},   {"overwrite", true, 1}, {"rename", true, 2},
        {"Keep", false, 42}, {"", false, 42},        {"keeps", false, 42},
    };
    for (const auto& c : cases) {
        // 42 is no valid treatment; it must still be there after an unknown word, as the function
        // may store only what it recognised.
        int treatment = 42;
        EXPECT_EQ(c.known, KXAgent_Util::parse_hijack_treatment(c.word, &treatment)) << c.word;
        EXPECT_EQ(c.treatment, treatment) << c.word;
    }
}

TEST(KXAgentUtilTest, StringToBoolIsExact) {
    // Just the lower-case word gives true. Other text gives false, with no sign that the word was
    // unknown.
    EXPECT_TRUE(KXAgent_Util::string_to_bool("true"));
    EXPECT_FALSE(KXAgent_Util::string_to_bool("TRUE"));
    EXPECT_FALSE(KXAgent_Util::string_to_bool("false"));
    EXPECT_FALSE(KXAgent_Util::string_to_bool(""));
}

TEST(KXAgentUtilTest, SlashesAndPathEquality) {
    // Each backslash is replaced by itself, so a pair becomes two slashes and is not merged into
    // one.
    std::string text = "a\\b\\\\c/d";
    KXAgent_Util::to_forward_slashes(text);
    EXPECT_EQ("a/b//c/d", text);
    struct {
        const char *a, *b;
        // The two kinds of slash are equal here, but letter case counts, and so does a slash at
        // the end.
        bool equal;
    } cases[] = {
        {"C:\\a\\b", "C:/a/b", true}, {"/a/b", "/a/b", true}, {"/a/B", "/a/b", false},
        {"/a/b/", "/a/b", false},     {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.equal, KXAgent_Util::paths_equal(c.a, c.b)) << c.a << " " << c.b;
}

TEST(KXAgentUtilTest, FormatTable) {
    std::string out;
    EXPECT_EQ("Exiting, status = 20018.\n", KXAgent_Util::format(out, _kxa_bin_bin_msg_table_adr(), 4, 20018));
    EXPECT_EQ("/vobs/x is already mounted.\n", KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), 12, "/vobs/x"));
    // A number that the table lacks gives a text that says so, and format itself still returns
    // normally.
    EXPECT_EQ("Internal error: could not load message 99", KXAgent_Util::format(out, _kxa_bin_bin_msg_table_adr(), 99));
    // Message 7 of kxa_lib is "Parse error in "%s".\n": a huge argument makes it too long.
    std::string huge(KXA_FORMAT_BUF_SIZE, 'x');
    EXPECT_EQ("Internal error: message 7 is too long",
              KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), 7, huge.c_str()));
    // Longer than a short message, within the limit: whole.
    std::string long_name(5000, 'n');
    EXPECT_EQ("Parse error in \"" + long_name + "\".\n",
              KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), 7, long_name.c_str()));
}

TEST(KXAgentUtilTest, FormatPrintfIsCut) {
    std::string out;
    EXPECT_EQ("a 1 b", KXAgent_Util::format(out, "%s %d %s", "a", 1, "b"));
    // Unlike a table message, printf text that is too long is cut to one character less than the
    // buffer size, which leaves room for the closing zero.
    std::string huge(KXA_FORMAT_BUF_SIZE + 10, 'y');
    KXAgent_Util::format(out, "%s", huge.c_str());
    EXPECT_EQ(huge.substr(0, KXA_FORMAT_BUF_SIZE - 1), out);
    std::string medium(3000, 'm');
    EXPECT_EQ("<" + medium + ">", KXAgent_Util::format(out, "<%s>", medium.c_str()));
}

TEST(KXAgentUtilTest, Trim) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"  a b \t\r\n", "a b"}, {"\t\r\n ", ""}, {"", ""}, {"x", "x"}, {"\nx\n", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, KXAgent_Util::trim(c.in)) << c.in;
        // The in-place form must give the same result as the one that returns a new string. Blanks
        // inside the text stay.
        std::string s = c.in;
        KXAgent_Util::trim_in_place(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(KXAgentUtilTest, ParentPath) {
    struct {
        // The part after the last separator goes, and backslashes come back as slashes. Where
        // nothing stands before that separator, or there is none, the parent is empty. A slash at
        // the end leaves an empty last part, so a/b/ gives a/b.
        const char *in, *out;
    } cases[] = {
        {"/a/b/c", "/a/b"}, {"C:\\a\\b", "C:/a"}, {"a", ""}, {"/a", ""}, {"a/b/", "a/b"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::parent_path(c.in)) << c.in;
}

TEST(KXAgentUtilTest, ServerFromUrl) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"scheme://server:8080/dir/", "server:8080/dir"},
        {"scheme://server", "server"},
        {"server/", "server"},
        {"https://h/kesto", "h"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::server_from_url(c.in)) << c.in;
}

TEST(KXAgentUtilTest, ReplaceAll) {
    struct {
        // Searching goes on behind the inserted text, so aaa with a replaced by aa ends after six
        // letters. An empty search text matches nowhere and leaves the text alone.
        const char *text, *search, *repl, *out;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"}, {"aaa", "a", "aa", "aaaaaa"},  // replacements are not searched again
        {"abc", "", "x", "abc"},      {"abcabc", "bc", "", "aa"},   {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::replace_all(c.text, c.search, c.repl)) << c.text;
}

TEST(KXAgentUtilTest, Strips) {
    struct {
        // strip_crlf takes the pair only and leaves a lone line feed. strip_trailing_slash takes a
        // single slash, so a// keeps one, while strip_leading_separators takes a whole run of
        // either kind.
        const char *in, *crlf, *slash, *leading;
    } cases[] = {
        {"ab\r\n", "ab", "ab\r\n", "ab\r\n"}, {"\n", "\n", "\n", "\n"},         {"a/", "a/", "a", "a/"},
        {"a//", "a//", "a/", "a//"},          {"/\\/x", "/\\/x", "/\\/x", "x"}, {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // Each function changes its argument, so each gets its own copy of the input.
        std::string a = c.in, b = c.in, d = c.in;
        KXAgent_Util::strip_crlf(a);
        KXAgent_Util::strip_trailing_slash(b);
        KXAgent_Util::strip_leading_separators(d);
        EXPECT_EQ(c.crlf, a) << c.in;
        EXPECT_EQ(c.slash, b) << c.in;
        EXPECT_EQ(c.leading, d) << c.in;
    }
}

TEST(KXAgentUtilTest, FindInAncestors) {
    TempDir root;
    std::string deep = root / "a/b/c";
    ASSERT_EQ(0, system(("mkdir -p " + deep).c_str()));
    kxagent_testing::write_file(root / "a/marker", "");
    // The search climbs from c over b to a, where the marker lies.
    EXPECT_TRUE(KXAgent_Util::find_in_ancestors("marker", deep));
    EXPECT_TRUE(KXAgent_Util::find_in_ancestors("c", root / "a/b"));  // the start itself counts
    // The search goes up only: the marker is in a directory below this start and must not be
    // found.
    EXPECT_FALSE(KXAgent_Util::find_in_ancestors("marker", root.path()));
    // The climb does not stop at the temporary directory, so the name must be one that no
    // directory above it holds.
    EXPECT_FALSE(KXAgent_Util::find_in_ancestors("no-such-name-kxagent", deep));
}

TEST(KXAgentUtilTest, ScopeToString) {
    kesto_scope_t scope{};
    scope.scope_oid = sample_uuid();
    strcpy(scope.path, "/vobs/a/src");
    // Larger than a signed 32-bit number can be, so it would come out negative if it were printed
    // as signed.
    scope.generation = 4000000000u;
    EXPECT_EQ(
        "scope oid =01234567.89abcdef.0123.45:67:89:ab:cd:ef; scope pn = \"/vobs/a/src\"; "
        "scope_gn = 4000000000",
        KXAgent_Util::scope_to_string(scope));
}

TEST(KXAgentUtilTest, QuoteIfBlank) {
    struct {
        // A tab counts as a blank too. The empty text gets no quotes.
        const char *in, *out;
    } cases[] = {{"a b", "\"a b\""}, {"a\tb", "\"a\tb\""}, {"ab", "ab"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::quote_if_blank(c.in)) << c.in;
}

TEST(KXAgentUtilTest, SanitizePath) {
    struct {
        // Empty parts, single dots and a slash at the end go, but two dots stay, as does a name
        // that merely starts with a dot. In ./a only the dot goes, so the result begins with a
        // slash.
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c"},
        {"./a", "/a"},
        {"a/.", "a"},
        {"a/../b", "a/../b"},
        {".", ""},
        {"/", ""},
        {"", ""},
        {"a/./././b", "a/b"},
        {".hidden/x", ".hidden/x"},
        {"//a", "/a"},
        {"a/.b", "a/.b"},
        {"./", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::sanitize_path(c.in)) << c.in;
}

TEST(KXAgentUtilTest, Tokenize) {
    struct {
        const char *text, *delim;
        // An empty part between or before delimiters is kept, but the one after the last is not:
        // a,,b, gives a, an empty part and b. The delimiter is matched as one string, and an empty
        // one leaves the text in a single part.
        std::vector<std::string> parts;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},     {"x", ",", {"x"}},    {"", ",", {}}, {",a", ",", {"", "a"}},
        {"a::b::c", "::", {"a", "b", "c"}}, {"a,b", "", {"a,b"}},
    };
    for (const auto& c : cases) {
        // The old content must be gone afterwards, as tokenize fills the vector anew and does not
        // append.
        std::vector<std::string> out = {"stale"};
        KXAgent_Util::tokenize(c.text, out, c.delim);
        EXPECT_EQ(c.parts, out) << c.text;
    }
}

TEST(KXAgentUtilTest, TimestampStep) {
    timeval out;
    // This form takes the clock's reading as an argument, so the test can hold the time still or
    // turn it back. The first reading comes out unchanged only if no later stamp was given out
    // before.
    KXAgent_Util::unique_timestamp_at({100, 5}, &out);
    EXPECT_EQ(100, out.tv_sec);
    EXPECT_EQ(5, out.tv_usec);
    // The clock did not move: one microsecond later.
    KXAgent_Util::unique_timestamp_at({100, 5}, &out);
    EXPECT_EQ(100, out.tv_sec);
    EXPECT_EQ(6, out.tv_usec);
    // The clock went back.
    KXAgent_Util::unique_timestamp_at({99, 0}, &out);
    EXPECT_EQ(100, out.tv_sec);
    EXPECT_EQ(7, out.tv_usec);
    // The microseconds carry into the seconds.
    KXAgent_Util::unique_timestamp_at({100, 999999}, &out);
    EXPECT_EQ(999999, out.tv_usec);
    // One microsecond after 999999 is the next second with 0, never a count of 1000000.
    KXAgent_Util::unique_timestamp_at({100, 999999}, &out);
    EXPECT_EQ(101, out.tv_sec);
    EXPECT_EQ(0, out.tv_usec);
    // The clock has only now reached the stamp already given out by the carry, so it has to step
    // once more.
    KXAgent_Util::unique_timestamp_at({101, 0}, &out);
    EXPECT_EQ(101, out.tv_sec);
    EXPECT_EQ(1, out.tv_usec);
    // Once the clock is ahead of the last stamp, its reading is used as it is.
    KXAgent_Util::unique_timestamp_at({200, 0}, &out);
    EXPECT_EQ(200, out.tv_sec);
    EXPECT_EQ(0, out.tv_usec);
}

TEST(KXAgentUtilTest, TimestampsStrictlyIncreaseAcrossThreads) {
    constexpr int k_threads = 8;
    constexpr int k_calls = 100000;
    // Sized before the threads start, so the outer vector never changes while they run. Each
    // thread adds to its own element only and needs no lock.
    std::vector<std::vector<int64_t>> seen(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&seen, t] {
            seen[t].reserve(k_calls);
            for (int i = 0; i < k_calls; ++i) {
                timeval tv;
                KXAgent_Util::unique_timestamp(&tv);
                // A failed ASSERT leaves just the lambda, not the test; the count of values
                // checked after the join finds a thread that stopped early.
                ASSERT_GE(tv.tv_usec, 0);
                ASSERT_LE(tv.tv_usec, 999999);
                seen[t].push_back(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int64_t> all;
    for (const auto& values : seen) {
        ASSERT_EQ(static_cast<size_t>(k_calls), values.size());
        // Within one thread, each stamp must be greater than the one before it.
        for (size_t i = 1; i < values.size(); ++i) ASSERT_LT(values[i - 1], values[i]);
        all.insert(all.end(), values.begin(), values.end());
    }
    // Once sorted, equal stamps from different threads stand side by side, where adjacent_find
    // sees them.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
}

TEST(KXAgentUtilTest, CaseModeDefaultsToInsensitive) {
    TempDir registry;
    // The directory must be set before the first question, because the answer is then kept. It
    // holds no parameter yet, so this shows the default.
    setenv("ORVEL_REGISTRY_DIR", registry.path().c_str(), 1);
    EXPECT_FALSE(KXAgent_Util::is_case_sensitive());
    EXPECT_FALSE(KXAgent_Util::is_case_sensitive());
}

TEST(KXAgentUtilTest, CaseModeFromDriverParameter) {
    TempDir registry;
    setenv("ORVEL_REGISTRY_DIR", registry.path().c_str(), 1);
    // The number itself travels in the pointer argument, hence the cast. 0 turns off the ignoring
    // of case, so names become case-sensitive.
    ASSERT_EQ(0, ntregy_set_tavo_param(NTREGY_TAVO_CIFLAG, reinterpret_cast<const void*>(uintptr_t{0}), nullptr));
    EXPECT_TRUE(KXAgent_Util::is_case_sensitive());
    // Kept for the life of the process.
    ASSERT_EQ(0, ntregy_set_tavo_param(NTREGY_TAVO_CIFLAG, reinterpret_cast<const void*>(uintptr_t{1}), nullptr));
    EXPECT_TRUE(KXAgent_Util::is_case_sensitive());
}

TEST(KXAgentUtilTest, UserHomeIsHome) {
    TempHome home;
    EXPECT_EQ(home.path(), KXAgent_Util::get_user_home());
}

TEST(KXAgentUtilTest, UserNames) {
    std::string name = KXAgent_Util::get_user_name();
    std::string short_name = KXAgent_Util::get_user_short_name();
    EXPECT_FALSE(short_name.empty());
    EXPECT_EQ(std::string::npos, short_name.find('\\'));
    // The full name may put a domain and a backslash before the short one, so it only has to
    // contain it.
    EXPECT_NE(std::string::npos, name.find(short_name));
}

TEST(KXAgentUtilTest, ViewLibTable) {
    const imsg_msg_table_t* table = _view_lib_msg_table_adr();
    EXPECT_STREQ("lib_kesto_agent", table->catalog);
    EXPECT_STREQ("view", table->module);
    EXPECT_EQ(48, table->set);
    std::string out;
    EXPECT_EQ("Update session parameters:", KXAgent_Util::format(out, table, VIEW_LIB_UPDATE_PARAMETERS));
    EXPECT_EQ("Actions taken to update the view:", KXAgent_Util::format(out, table, VIEW_LIB_UPDATE_ACTIONS));
    EXPECT_EQ("Update session status:", KXAgent_Util::format(out, table, VIEW_LIB_UPDATE_STATUS));
    // The numbers must rise strictly, which rules out duplicates too. Each is compared with the
    // one before it, so the loop starts at 1.
    for (int i = 1; i < table->count; ++i) EXPECT_LT(table->numbers[i - 1], table->numbers[i]);
}

// A directory its writer may change but not read cannot be opened, so not
// synced: the rename in it may not outlive a power cut, and the writer must
// say so instead of answering done.
TEST(KXAgentUtilTest, ReplaceFileReportsADirectoryItCannotSync) {
    TempDir dir;
    const std::string path = dir / "rules";
    { std::ofstream(path) << "old\n"; }
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        // Both are handed over while the process is still root, because the child gives up its
        // rights and must then own what it changes.
        ASSERT_EQ(0, chown(dir.path().c_str(), nobody, nobody));
        ASSERT_EQ(0, chown(path.c_str(), nobody, nobody));
    }
    // Write and search without read: files can be made and renamed in the directory, but it cannot
    // be opened, which a sync needs.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0300));
    // The writing is done in a child so that the parent keeps its own user and can tidy up
    // afterwards.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The group is changed before the user, since a process that has given up root may no longer
    // change its group. Exit code 10 tells a failure there from an answer of the writer.
    if (pid == 0) {
        // Root opens every directory: write as an unprivileged user instead.
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(10);
        // _exit ends the child without running the exit handlers or flushing the buffers it copied
        // from the parent. Code 0 stands for the expected answer, false.
        _exit(KXAgent_Util::replace_file(path, "new\n") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The directory must be readable again for the listing below when the test is not run as root.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the writer answered done";
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    // The failure may be reported before or after the rename, so either text is right, but never a
    // mixture or a part.
    EXPECT_TRUE(text.str() == "old\n" || text.str() == "new\n") << text.str();
    std::vector<std::string> names;
    DIR* listing = opendir(dir.path().c_str());
    // Names that start with a dot are skipped, among them the entries for the directory itself and
    // its parent. The list must then hold the file alone, with no temporary beside it.
    while (const dirent* e = readdir(listing))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(listing);
    EXPECT_EQ(std::vector<std::string>{"rules"}, names);
}

// A temporary that cannot be removed is named in a warning; one already gone
// is no failure.
TEST(KXAgentUtilTest, RemoveOrWarnNamesWhatStays) {
    TempDir dir;
    const std::string path = dir / "copy";
    {
        // The inner block ends this capture, so the one made further down starts empty.
        orvel_testing::MessageCapture capture;
        // Nothing is there yet, and a missing file counts as removed without a warning.
        EXPECT_TRUE(KXAgent_Util::remove_or_warn(path));
        { std::ofstream(path) << "x"; }
        EXPECT_TRUE(KXAgent_Util::remove_or_warn(path));
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
        EXPECT_EQ("", capture.text());
    }
    { std::ofstream(path) << "x"; }
    // This has to keep root from unlinking the file too, which permission bits would not do. Where
    // the file system offers no such thing, the rest is skipped.
    if (!kxagent_testing::freeze_names(dir.path())) GTEST_SKIP() << "no immutable directories here";
    orvel_testing::MessageCapture capture;
    EXPECT_FALSE(KXAgent_Util::remove_or_warn(path));
    EXPECT_EQ(0, access(path.c_str(), F_OK));
    // The comparison stops after the colon, because the system's reason that follows can differ.
    EXPECT_NE(std::string::npos, capture.text().find("Warning: Unable to unlink file \"" + path + "\": "))
        << capture.text();
}

}  // namespace
