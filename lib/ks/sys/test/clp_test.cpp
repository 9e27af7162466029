/*
 * Exercises the command-line module: splitting text into tokens, joining arguments back into text,
 * walking flags and plain arguments through a handle, the per-thread stack of command names and
 * the history log. The handle tests mostly follow one path: Args supplies a writable argv, a
 * create call binds it to a flag table, next steps through the flags and clp_destroy_hdl ends it.
 * Printed messages are read through a MessageCapture, which must exist before the call that
 * prints. Modes come from environment variables that outlast a test, so each test that depends on
 * one sets it first. The history tests work on a temporary host-data tree.
 */
#include "lib/ks/sys/clp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/file/test/fileutl_util.h"
#include "lib/nt/ntregy.h"
#include "testing/message_capture.h"

using orvel_testing::MessageCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Copies the strings, so the result stays valid after the area holding argv is deleted.
std::vector<std::string> tokens(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

// An area for one test, deleted with it.
class Area {
public:
    // Whatever a test allocates on the area goes when the area does, so such tests free no single
    // tokens or texts.
    Area() : area_(stg_create_area(4096)) {}
    ~Area() { stg_delete_area(&area_); }
    stg_area_t get() const { return area_; }

private:
    stg_area_t area_;
};

// Parses on an area of its own and returns copies, because that area is deleted on return.
std::vector<std::string> parse(const char* text) {
    Area area;
    // A call that returned 0 without setting argc would leave -1, and the empty token list that
    // follows would not match the expected one.
    int argc = -1;
    char** argv = nullptr;
    EXPECT_EQ(clp_parse_string(text, area.get(), &argc, &argv), 0) << text;
    std::vector<std::string> out = tokens(argc, argv);
    // argv is null when the text has no tokens, as EmptyTextHasNoTokens checks, so the terminator
    // may be read only for a positive argc.
    if (argc > 0) {
        EXPECT_EQ(argv[argc], nullptr);
    }
    return out;
}

// A handle over a vector of literal arguments (kept alive by the caller).
struct Args {
    // ptrs points into the strings of store, so it is filled after the vector has moved to its
    // final place. store must keep its size and contents while argv is in use.
    explicit Args(std::vector<std::string> a) : store(std::move(a)) {
        for (auto& s : store) ptrs.push_back(s.data());
        // Ends the array as in main's argv. argc counts store and leaves this entry out: two
        // arguments give argc 2 and three pointers.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

}  // namespace

// ---- Tokens ---------------------------------------------------------------------

TEST(ClpParseString, Tokens) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // The compiler removes the C escapes first. In the third case the parser sees "a^"b" with its
    // outer quotes, and the token has four characters: a, backslash, quote, b. The case with bytes
    // above 0x7F makes sure that a UTF-8 letter is neither split nor taken for a blank.
    const Case cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"a^\"b", {"a\"b"}},            // outside quotes the caret gives the quote alone
        {"\"a^\"b\"", {"a\\\"b"}},      // inside quotes it gives backslash and quote
        {"x^y ^^", {"x^y", "^^"}},      // before anything else the caret is ordinary
        {"'q \"r' s", {"q \"r", "s"}},  // the other quote is ordinary inside quotes
        {"\"a\"\"b\"", {"a", "b"}},     // two touching quoted sections: two tokens
        {"\"\"", {""}},                 // an empty quoted section: an empty token
        {"a'b c'd", {"ab c", "d"}},     // the closing quote ends the token at once
        {"  \t a \n b  ", {"a", "b"}},
        {"caf\xc3\xa9 x", {"caf\xc3\xa9", "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(ClpParseString, EmptyTextHasNoTokens) {
    Area area;
    // Both outputs start with values that a correct call cannot leave behind, so the checks below
    // prove that argc and argv were written even though there is nothing to return.
    int argc = -1;
    char** argv = reinterpret_cast<char**>(1);
    EXPECT_EQ(clp_parse_string("   ", area.get(), &argc, &argv), 0);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv, nullptr);
}

TEST(ClpParseString, UnterminatedQuoteFails) {
    MessageCapture capture;
    Area area;
    int argc = 0;
    char** argv = nullptr;
    EXPECT_EQ(clp_parse_string("\"ab", area.get(), &argc, &argv), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Bad command line: unterminated quoted string\n"));
}

TEST(ClpParseString, TokenOf8191BytesFitsAndOneMoreOverflows) {
    MessageCapture capture;
    Area area;
    int argc = 0;
    char** argv = nullptr;
    // The longest token that fits: 8191 characters and a terminator make up the 8192 that the
    // message names.
    std::string fits(8191, 'x');
    ASSERT_EQ(clp_parse_string(fits.c_str(), area.get(), &argc, &argv), 0);
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(std::strlen(argv[0]), 8191u);
    // Nothing was printed so far, so the text found after the second parse can come only from that
    // parse.
    EXPECT_EQ(capture.text(), "");
    // The short token in front shows that an overflow in a later token fails the whole call,
    // although the first one was fine.
    std::string over = "a " + std::string(8192, 'y');
    EXPECT_EQ(clp_parse_string(over.c_str(), area.get(), &argc, &argv), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Token buffer overflow, max size is 8192.\n"));
}

TEST(ClpParseString, HeapTokensBelongToTheCaller) {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_EQ(clp_parse_string("one two", STG_AREA_HEAP, &argc, &argv), 0);
    EXPECT_THAT(tokens(argc, argv), ElementsAre("one", "two"));
    // With the heap in place of an area nothing is released in bulk: each token is an allocation
    // of its own, and so is the array. The array goes last because it holds the pointers to the
    // tokens.
    for (int i = 0; i < argc; ++i) stg_free(argv[i]);
    stg_free(argv);
}

// ---- Argument vector to text ----------------------------------------------------

TEST(ClpArgvToString, QuotesWhatHoldsBlanksOrWildcards) {
    Area area;
    struct Case {
        std::vector<std::string> args;
        char escape;
        const char* want;
    };
    // With a zero escape character quotes pass unchanged, and an argument that is already quoted,
    // such as 'r s', is not wrapped again despite its blank. With '^' each double quote gets a
    // caret in front.
    const Case cases[] = {
        {{"a", "b c", "?x"}, '\0', "a \"b c\" \"?x\""},
        {{"\"q\""}, '^', "^\"q^\""},
        {{"\"q\"", "'r s'"}, '\0', "\"q\" 'r s'"},
        {{"t\tu", "v*", "~w", "[x]", "y\nz", "plain"}, '\0', "\"t\tu\" \"v*\" \"~w\" \"[x]\" \"y\nz\" plain"},
        {{}, '\0', ""},
    };
    for (const Case& c : cases) {
        Args a(c.args);
        char* out = nullptr;
        ASSERT_EQ(clp_argv_to_string(a.argc(), a.argv(), area.get(), c.escape, &out), 0);
        // EXPECT_STREQ tells a null pointer from an empty string, so the last case requires "" for
        // an empty vector.
        EXPECT_STREQ(out, c.want);
    }
}

TEST(ClpArgvToString, UnterminatedQuotedArgumentFails) {
    MessageCapture capture;
    Args a({"ok", "\"q"});
    // A non-null start value shows that the failing call itself resets out, leaving the caller no
    // stale pointer to free.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(clp_argv_to_string(a.argc(), a.argv(), STG_AREA_HEAP, '\0', &out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_THAT(capture.text(), HasSubstr("unterminated quoted string"));
    // One quote character on its own opens a section and must not also count as its end.
    Args lone({"'"});
    EXPECT_EQ(clp_argv_to_string(lone.argc(), lone.argv(), STG_AREA_HEAP, '\0', &out), 1);
}

// ---- Matching and flags -----------------------------------------------------------

TEST(ClpMatch, Abbreviations) {
    struct Case {
        const char* arg;
        const char* name;
        bool want;
    };
    // The text before the bracket is required and the text inside may be cut anywhere:
    // "-com[ment]" accepts the lengths 4 ("-com") to 8 ("-comment"). Each typed character still
    // has to agree, so "-comx" fails. In "[-x]" nothing is required, and even an empty argument
    // matches.
    const Case cases[] = {
        {"-com", "-com[ment]", true},
        {"-comm", "-com[ment]", true},
        {"-comment", "-com[ment]", true},
        {"-co", "-com[ment]", false},
        {"-commentx", "-com[ment]", false},
        {"-comx", "-com[ment]", false},
        {"-x", "-x", true},
        {"-xy", "-x", false},
        {"-", "-x", false},
        {"", "[-x]", true},
    };
    // Reduced to a bool, since the test depends only on zero or non-zero.
    for (const Case& c : cases) EXPECT_EQ(clp_match(c.arg, c.name) != 0, c.want) << c.arg << " " << c.name;
}

namespace {

// Flag table shared by most handle tests: name pattern, value and kind, closed by a null name.
// "-c" carries the value of "-com[ment]" and is its alias, so the two count as one flag. "-many"
// alone may repeat, and the handling of "-old" depends on TORVANE_OBSO_SYN.
const clp_flag_desc_t kComment[] = {
    {"-com[ment]", 1, 0}, {"-c", 1, CLP_ALIAS_FLAG}, {"-many", 2, CLP_MULTIPLE_FLAG}, {"-old", 3, CLP_OBSOLETE_FLAG},
    {"-x", 4, 0},         {nullptr, 0, 0},
};

// Result of one step. Status 0 delivers a flag's value, 1 is an error, and 2 means that no flag
// stands at the current position.
struct Walk {
    int status;
    int value;
};

Walk next(clp_hdl_t h, int quiet = 0) {
    // value starts at 0, so a test that finds -1 after an error or at a plain argument knows that
    // the call stored it.
    Walk w{};
    w.status = clp_get_next_flag_value(h, quiet, &w.value);
    return w;
}

}  // namespace

TEST(ClpFlags, AbbreviationThenAliasIsADuplicate) {
    MessageCapture capture;
    Args a({"-comm", "-c"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    ASSERT_NE(h, nullptr);
    Walk w = next(h);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.value, 1);
    w = next(h);
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.value, -1);
    // The message quotes the table name of the entry that matched, here the alias.
    // MutuallyExclusiveFlags shows the same rule with a typed "-a" reported as "-a[ll]".
    EXPECT_THAT(capture.text(), HasSubstr("Illegal duplicate use of flag \"-c\"\n"));
    clp_destroy_hdl(&h);
    // Destroying through the address clears the caller's pointer, which is what makes the repeated
    // call below possible.
    EXPECT_EQ(h, nullptr);
    clp_destroy_hdl(&h);  // null does nothing
}

TEST(ClpFlags, RepeatableFlagAndItsRepeats) {
    Args a({"-many", "-many", "-x", "-x"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    EXPECT_EQ(next(h).value, 2);
    EXPECT_EQ(next(h).value, 2);
    EXPECT_EQ(next(h).value, 4);
    MessageCapture capture;
    // "-x" lacks CLP_MULTIPLE_FLAG, so its second use fails where the second "-many" was accepted.
    EXPECT_EQ(next(h).status, 1);
    clp_destroy_hdl(&h);
}

TEST(ClpFlags, ObsoleteFlagFailsWithFailMode) {
    setenv("TORVANE_OBSO_SYN", "fail", 1);
    MessageCapture capture;
    Args a({"-old"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    // In fail mode the flag's own value, 3, is withheld: the caller gets an error just as for an
    // unknown flag.
    Walk w = next(h);
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.value, -1);
    EXPECT_THAT(capture.text(), HasSubstr("Error: Obsolete command or flag: \"-old\"\n"));
    clp_destroy_hdl(&h);
}

TEST(ClpFlags, ObsoleteFlagWarnsWhenUnsetAndIsQuietOtherwise) {
    // Without the variable an obsolete flag still works and merely prints a warning.
    unsetenv("TORVANE_OBSO_SYN");
    MessageCapture capture;
    Args a({"-old"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    Walk w = next(h);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.value, 3);
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Obsolete command or flag: \"-old\"\n"));
    clp_destroy_hdl(&h);

    // Without this the warning from the first half would still be in the text and break the check
    // for silence below.
    capture.clear();
    // A value that is not one of the mode words silences the message, and the flag is delivered as
    // usual.
    setenv("TORVANE_OBSO_SYN", "anything", 1);
    h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    EXPECT_EQ(next(h).value, 3);
    EXPECT_EQ(capture.text(), "");
    clp_destroy_hdl(&h);
}

// The mode words are recognised in either case: "FAIL" and "Warn" here, "fail" in an earlier test.
// Fail mode alone changes the result to 1; warn mode prints and returns 0, and "off" does neither.
TEST(ClpFlags, CheckObsoleteFollowsTheMode) {
    MessageCapture capture;
    setenv("TORVANE_OBSO_SYN", "FAIL", 1);
    EXPECT_EQ(clp_check_obsolete(), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Error: Obsolete syntax was used.\n"));
    capture.clear();
    setenv("TORVANE_OBSO_SYN", "Warn", 1);
    EXPECT_EQ(clp_check_obsolete(), 0);
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Obsolete syntax was used.\n"));
    capture.clear();
    setenv("TORVANE_OBSO_SYN", "off", 1);
    EXPECT_EQ(clp_check_obsolete(), 0);
    EXPECT_EQ(capture.text(), "");
}

TEST(ClpFlags, MutuallyExclusiveFlags) {
    // Of the flags between the two markers a command line may use one value, however it is
    // spelled; "-v" stands outside and combines with both. "-both" has only the alias kind and
    // takes its permission to repeat from "-b", which shares the value 2.
    const clp_flag_desc_t flags[] = {
        {"-v", 9, 0},
        CLP_START_MUTUAL_EXCLUSION,
        {"-a[ll]", 1, 0},
        {"-b", 2, CLP_MULTIPLE_FLAG},
        {"-both", 2, CLP_ALIAS_FLAG},
        CLP_END_MUTUAL_EXCLUSION,
        {nullptr, 0, 0},
    };
    MessageCapture capture;
    {
        // "-b" and "-both" are both value 2 and so do not conflict, and "-v" is not in the group.
        // "-al" abbreviates "-a[ll]", value 1, and collides with the 2 seen before.
        Args a({"-b", "-both", "-v", "-al"});
        clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, STG_AREA_NULL);
        EXPECT_EQ(next(h).value, 2);
        EXPECT_EQ(next(h).value, 2);  // the same repeatable flag through its alias
        EXPECT_EQ(next(h).value, 9);
        Walk w = next(h);
        EXPECT_EQ(w.status, 1);
        // The flag just met comes first and the earlier one second. The earlier one appears as
        // "-b", although "-both" was the last spelling used.
        EXPECT_THAT(capture.text(), HasSubstr("Illegal use of mutually exclusive flags \"-a[ll]\" and \"-b\"\n"));
        clp_destroy_hdl(&h);
    }
    capture.clear();
    {
        // A new handle has seen no flags, so the "-b" used above does not count against "-a".
        // Repeating the same flag inside a group is reported as a duplicate and not as a conflict.
        Args a({"-a", "-a"});
        clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), flags, STG_AREA_NULL);
        EXPECT_EQ(next(h).value, 1);
        EXPECT_EQ(next(h).status, 1);
        EXPECT_THAT(capture.text(), HasSubstr("Illegal duplicate use of flag \"-a[ll]\""));
        clp_destroy_hdl(&h);
    }
}

TEST(ClpFlags, UnrecognizedAndPlainArguments) {
    MessageCapture capture;
    Args a({"-zz", "file", "-x"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    EXPECT_EQ(next(h, 1).status, 1);  // quiet: no message
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(next(h).status, 1);
    EXPECT_THAT(capture.text(), HasSubstr("Unrecognized option \"-zz\"\n"));
    char* arg = nullptr;
    // clp_get_next_arg hands over whatever is current, even if it looks like a flag, which gives a
    // caller a way past an option that was not recognised.
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);  // errors do not advance
    EXPECT_STREQ(arg, "-zz");
    Walk w = next(h);
    EXPECT_EQ(w.status, 2);  // a plain argument is not consumed
    EXPECT_EQ(w.value, -1);
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "file");
    EXPECT_EQ(next(h).value, 4);
    EXPECT_EQ(next(h).status, 2);  // exhausted
    // At the end the output is set to null, so the "file" from the earlier call does not linger.
    EXPECT_EQ(clp_get_next_arg(h, &arg), 2);
    EXPECT_EQ(arg, nullptr);
    // Steps back over the last element even though it was consumed as a flag: "-x" now comes out
    // as a plain argument.
    EXPECT_EQ(clp_unget_arg(h), 0);
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "-x");
    clp_destroy_hdl(&h);
}

TEST(ClpFlags, DoubleDashEndsTheFlags) {
    Args a({"-x", "--", "-c", "rest"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    EXPECT_EQ(next(h).value, 4);
    // Both calls give 2 although the table knows "-c", so the handle remembers that the flags have
    // ended. The "--" itself is swallowed, as the argument read next is "-c".
    EXPECT_EQ(next(h).status, 2);
    EXPECT_EQ(next(h).status, 2);
    char* arg = nullptr;
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "-c");
    clp_destroy_hdl(&h);
}

TEST(ClpFlags, SubArguments) {
    Args a({"-x", "a,b", "c,,d"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    char* piece = nullptr;
    EXPECT_EQ(clp_get_next_subarg(h, &piece), 2);  // fresh: nothing yet, "-x" becomes current
    EXPECT_EQ(piece, nullptr);
    EXPECT_EQ(next(h).value, 4);
    // Status 2 closes the pieces of one argument and the next call opens the following argument,
    // so each loop below collects exactly one of them.
    std::vector<std::string> got;
    while (clp_get_next_subarg(h, &piece) == 0) got.emplace_back(piece);
    EXPECT_THAT(got, ElementsAre("a", "b"));
    got.clear();
    while (clp_get_next_subarg(h, &piece) == 0) got.emplace_back(piece);
    // Neighbouring commas are not merged: "c,,d" has three pieces, the middle one empty.
    EXPECT_THAT(got, ElementsAre("c", "", "d"));
    char* arg = nullptr;
    EXPECT_EQ(clp_get_next_arg(h, &arg), 2);  // both arguments were consumed
    clp_destroy_hdl(&h);
}

TEST(ClpFlags, LastFlagName) {
    Args a({"-comme"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    char buf[32] = "untouched";
    // Before the first flag there is no name to give: the status is 2 and the buffer keeps its
    // text.
    EXPECT_EQ(clp_get_last_flag_name(h, 0, sizeof(buf), buf), 2);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(next(h).value, 1);
    // The second argument chooses the form: 0 gives the table's pattern with its brackets, 1 the
    // full name without them. The abbreviation typed here, "-comme", is returned in neither form.
    EXPECT_EQ(clp_get_last_flag_name(h, 0, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "-com[ment]");
    EXPECT_EQ(clp_get_last_flag_name(h, 1, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "-comment");
    // The size includes the terminator, so 4 leaves room for "-co". The status stays 0, which
    // means a cut name is not reported.
    EXPECT_EQ(clp_get_last_flag_name(h, 1, 4, buf), 0);
    EXPECT_STREQ(buf, "-co");
    // With size 0 not even a terminator may be written; the marker in the first byte would reveal
    // one.
    buf[0] = 'Z';
    EXPECT_EQ(clp_get_last_flag_name(h, 1, 0, buf), 0);
    EXPECT_EQ(buf[0], 'Z');
    clp_destroy_hdl(&h);
}

TEST(ClpHandles, StringHandleGivesTheProgramFirst) {
    clp_hdl_t h = clp_create_hdl_using_string("  \"/opt/my tools/prog\" -x  arg ", kComment, STG_AREA_NULL);
    ASSERT_NE(h, nullptr);
    // The program, "-x" and "arg"; the blanks around and between them add no empty tokens, and the
    // quotes keep the path in one piece.
    EXPECT_EQ(clp_get_argc(h), 3);
    EXPECT_STREQ(clp_get_command_name(h), "/opt/my tools/prog");
    char* arg = nullptr;
    // In a string handle the first token is itself an argument and has to be taken before flags
    // are read, whereas the argv arrays in these tests begin with the first flag.
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "/opt/my tools/prog");
    EXPECT_EQ(next(h).value, 4);
    clp_destroy_hdl(&h);
    MessageCapture capture;
    EXPECT_EQ(clp_create_hdl_using_string("\"open", kComment, STG_AREA_NULL), nullptr);
}

TEST(ClpHandles, SaveAndRestore) {
    Args a({"-x", "one", "two"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    EXPECT_EQ(next(h).value, 4);
    // The copy is held by the handle's own area, so destroying h is enough and the copy gets no
    // destroy call. It records the position after "-x" and before "one".
    clp_hdl_t saved = clp_save_hdl(h);
    ASSERT_NE(saved, nullptr);
    char* arg = nullptr;
    clp_get_next_arg(h, &arg);
    clp_get_next_arg(h, &arg);
    EXPECT_STREQ(arg, "two");
    // Two arguments were read since the save; the next read returns "one" again.
    clp_restore_hdl(h, saved);
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "one");
    clp_destroy_hdl(&h);

    // A handle on the caller's area has no area of its own to hold a copy.
    Area area;
    clp_hdl_t on_caller = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, area.get());
    ASSERT_NE(on_caller, nullptr);
    EXPECT_EQ(clp_save_hdl(on_caller), nullptr);
}

TEST(ClpHandles, SwitchFlags) {
    // "-y" is not in kComment, so reading it as 7 proves that the new table is in force, while the
    // position after "-x" is kept.
    const clp_flag_desc_t other[] = {{"-y", 7, 0}, {nullptr, 0, 0}};
    Args a({"-x", "-y"});
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    EXPECT_EQ(next(h).value, 4);
    ASSERT_EQ(clp_switch_flags(h, other, STG_AREA_NULL), 0);
    EXPECT_EQ(next(h).value, 7);
    clp_destroy_hdl(&h);

    MessageCapture capture;
    Area area;
    clp_hdl_t on_caller = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, area.get());
    // STG_AREA_NULL asks for the handle's own area. A handle built on the caller's area has none,
    // so the switch is refused until an area is named.
    EXPECT_EQ(clp_switch_flags(on_caller, other, STG_AREA_NULL), 1);
    EXPECT_THAT(capture.text(), HasSubstr("NULL STORAGE AREA: Cannot switch parsing flags\n"));
    EXPECT_EQ(clp_switch_flags(on_caller, other, area.get()), 0);
}

TEST(ClpHandles, TwoFlagsWithOneValueFailCreation) {
    // Neither entry is marked as an alias, so a caller given 5 could not tell which of them was
    // meant. Creation prints the reason and returns null, where the tables in the death test end
    // the process.
    const clp_flag_desc_t twins[] = {{"-p", 5, 0}, {"-q", 5, 0}, {nullptr, 0, 0}};
    MessageCapture capture;
    Args a({"-p"});
    EXPECT_EQ(clp_create_hdl_using_argv(a.argc(), a.argv(), twins, STG_AREA_NULL), nullptr);
    EXPECT_THAT(
        capture.text(),
        HasSubstr("Bad flag descriptors: \"-p\" and \"-q\" have the same value. Define one as CLP_ALIAS_FLAG\n"));
}

TEST(ClpHandlesDeathTest, BadTablesAndHandlesEndTheProcess) {
    // This style runs the test program anew for each death check and does not carry on in a bare
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each table breaks one rule: a group opened inside a group, an end with no start, and an
    // alias whose value 2 belongs to no ordinary flag.
    const clp_flag_desc_t nested[] = {CLP_START_MUTUAL_EXCLUSION, CLP_START_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    const clp_flag_desc_t lone_end[] = {{"-a", 1, 0}, CLP_END_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    const clp_flag_desc_t lone_alias[] = {{"-a", 1, 0}, {"-b", 2, CLP_ALIAS_FLAG}, {nullptr, 0, 0}};
    // An alias finds its flag only inside its own group.
    const clp_flag_desc_t other_group[] = {
        {"-a", 1, 0}, CLP_START_MUTUAL_EXCLUSION, {"-b", 1, CLP_ALIAS_FLAG}, CLP_END_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    Args a({"-a"});
    // The statement runs in a child process and its error output is matched against the pattern,
    // so the parent lives on to try the next table.
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), nested, STG_AREA_NULL),
                 "cannot have nested CLP_START_MUTUAL_EXCLUSIONs");
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), lone_end, STG_AREA_NULL),
                 "CLP_END_MUTUAL_EXCLUSION without matching");
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), lone_alias, STG_AREA_NULL),
                 "alias flag \"-b\" defined without a non-alias flag");
    EXPECT_DEATH(clp_create_hdl_using_argv(a.argc(), a.argv(), other_group, STG_AREA_NULL),
                 "alias flag \"-b\" defined without a non-alias flag");
    int value = 0;
    EXPECT_DEATH(clp_get_next_flag_value(nullptr, 0, &value), "NULL HANDLE: Command line parsing handle");
    clp_hdl_t h = clp_create_hdl_using_argv(a.argc(), a.argv(), kComment, STG_AREA_NULL);
    h->magic = 0;
    EXPECT_DEATH(clp_get_next_flag_value(h, 0, &value), "BAD MAGIC: Command line parsing handle");
    // The magic number is put back so that the next call gets past that check and reaches the one
    // on argv.
    h->magic = CLP_HDL_MAGIC;
    // argc is still 1, so a null first entry contradicts the count.
    h->argv[0] = nullptr;
    EXPECT_DEATH(clp_get_next_flag_value(h, 0, &value), "BAD ARGV ARRAY");
}

// ---- Command stack ------------------------------------------------------------------

TEST(ClpCmdStack, TextInPushOrderAndCounter) {
    // counter is the caller's note of the state it last saw. The text is returned only if the
    // stack has changed since then; otherwise the answer is null, which spares the caller from
    // printing the same stack twice.
    int counter = 0;
    EXPECT_EQ(clp_get_cmd_stack(&counter), nullptr);  // nothing changed yet
    clp_push_cmd("x");
    clp_push_cmd("y");
    const char* text = clp_get_cmd_stack(&counter);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "x:y:");
    EXPECT_EQ(clp_get_cmd_stack(&counter), nullptr);  // unchanged since
    clp_pop_cmd();
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "x:");
    clp_pop_cmd();
    clp_pop_cmd();  // below empty does nothing
    // Emptying the stack is itself a change, so the answer is an empty string and not null.
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "");
}

TEST(ClpCmdStack, ElevenPushesOnePopKeepTen) {
    static const char* names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"};
    // The stack stores ten names but counts deeper pushes. The eleventh raises the depth without
    // being stored, so the first pop only brings the count back to 10 and c0 to c9 all remain. The
    // expected text also requires an empty stack at the start.
    for (const char* n : names) clp_push_cmd(n);
    clp_pop_cmd();
    // Unlike the 0 of a fresh stack, -1 is no state the stack has reported, so the first query
    // yields the text.
    int counter = -1;
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "c0:c1:c2:c3:c4:c5:c6:c7:c8:c9:");
    clp_pop_cmd();  // back to depth 10: the last stored name goes
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "c0:c1:c2:c3:c4:c5:c6:c7:c8:");
}

TEST(ClpCmdStack, LongNamesStayBelowTheLimit) {
    static const std::string name(60, 'n');
    // Six pushes stay within the ten names the stack can store, so names missing from the text are
    // due to its length limit alone.
    for (int i = 0; i < 6; ++i) clp_push_cmd(name.c_str());
    int counter = -1;
    const char* text = clp_get_cmd_stack(&counter);
    EXPECT_LT(std::strlen(text), static_cast<size_t>(CLP_MAX_STACK_STRING));
    // Each name takes 61 characters with its colon. Four make 244 and a fifth would make 305, so
    // the text stops after the fourth whole name and does not cut the next one.
    EXPECT_EQ(std::string(text), name + ":" + name + ":" + name + ":" + name + ":");
}

TEST(ClpCmdStack, EachThreadHasItsOwn) {
    clp_push_cmd("main");
    std::string other;
    std::thread t([&other] {
        int counter = -1;
        clp_push_cmd("worker");
        // Copied into a string inside the thread, because the returned text belongs to that
        // thread's own stack and must not be read after it has ended.
        other = clp_get_cmd_stack(&counter);
    });
    // other may be read only after the join, when the worker has finished writing it.
    t.join();
    EXPECT_EQ(other, "worker:");
    int counter = -1;
    EXPECT_STREQ(clp_get_cmd_stack(&counter), "main:");
}

// ---- History log ----------------------------------------------------------------------

namespace {

// A host-data tree of its own, named through a registry of its own.
class ClpHistory : public ::testing::Test {
protected:
    // The order matters: the registry directory must exist and ORVEL_REGISTRY_DIR must name it
    // before the host-data path is stored, so that the path lands in the temporary registry.
    void SetUp() override {
        fileutl_testing::make_dir(dir_ / "registry");
        setenv("ORVEL_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
        // Parents are listed before their children, as each call is given one further level.
        for (const char* sub : {"hd", "hd/var", "hd/var/log", "hd/var/config"}) fileutl_testing::make_dir(dir_ / sub);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_HOST_DATA, (dir_ / "hd").c_str(), nullptr), 0);
    }
    std::string log_path() const { return dir_ / "hd/var/log/torvane_history"; }
    // The presence of this file is what turns logging on; it is written empty.
    void want_history() const { fileutl_testing::write_file(dir_ / "hd/var/config/collect_history", ""); }

    fileutl_testing::TempDir dir_;
};

}  // namespace

TEST_F(ClpHistory, NoLogWithoutCollectHistoryButTheCommandIsKept) {
    // This answer holds until a command is recorded in the process, so it has to be asked for
    // before the first logging call.
    EXPECT_STREQ(clp_get_command(), "No command");
    // The argument vector is a char**, to which string literals do not convert, hence the local
    // arrays.
    char a0[] = "-v";
    char* argv[] = {a0, nullptr};
    clp_log_cl_args("tool", 1, argv);
    // The command is remembered even though no log file is written. Arguments are put in single
    // quotes, the program name is not.
    EXPECT_STREQ(clp_get_command(), "tool '-v'");
    EXPECT_FALSE(fileutl_testing::present(log_path()));
}

TEST_F(ClpHistory, CommandLineRecord) {
    want_history();
    char a0[] = "-v";
    char a1[] = "two words";
    char* argv[] = {a0, a1, nullptr};
    clp_log_cl_args("tool", 2, argv);
    std::string line = fileutl_testing::read_file(log_path());
    credutl_sid_t sid;
    char sid_text[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(sysutl_myusid(&sid), sid_text);
    // The record shows the SID's text without what stands before its first '-', so the expected
    // value starts one character after it.
    std::string uid = std::strchr(sid_text, '-') + 1;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // User, process, command and directory are known in advance, so this tail is compared exactly;
    // the time in front can only be checked for its shape.
    std::string rest =
        " (uid=" + uid + ") (pid=" + std::to_string(getpid()) + ") tool '-v' 'two words' in " + cwd + " \n";
    EXPECT_THAT(line, MatchesRegex("[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} .*"));
    // Stops the test if the line is too short; otherwise the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GT(line.size(), rest.size());
    EXPECT_EQ(line.substr(line.size() - rest.size()), rest);
    // A handle that is only logged needs no flag table. Its first token counts as an argument
    // here, so 'p' appears in quotes after the name "again".
    clp_hdl_t h = clp_create_hdl_using_string("p q", nullptr, STG_AREA_NULL);
    clp_log_command("again", h);
    EXPECT_STREQ(clp_get_command(), "again 'p' 'q'");
    clp_destroy_hdl(&h);
}

TEST_F(ClpHistory, LongProgramNameAndArgumentsAreBounded) {
    want_history();
    std::string name(5000, 'n');
    std::string big(200, 'a');
    char* argv[] = {big.data(), big.data(), nullptr};
    clp_log_cl_args(name.c_str(), 2, argv);
    // The name alone fills the 256 characters that are kept, which leaves no room for either
    // argument.
    EXPECT_EQ(std::string(clp_get_command()), std::string(256, 'n'));
    clp_log_cl_args("p", 2, argv);  // the second argument would pass 256 bytes: it is dropped
    // "p" and the first quoted argument take 1 + 1 + 202 = 204 characters. The second would add
    // 203 and make 407, and it is left out whole, not cut.
    EXPECT_EQ(std::string(clp_get_command()), "p '" + big + "'");
    EXPECT_TRUE(fileutl_testing::present(log_path()));
}

TEST_F(ClpHistory, NamingTheProgramWhileTheMessageLayerIsTracedLogsItsCommand) {
    // The message layer reaches this module through the procedure installed
    // when the program started.
    want_history();
    // Tracing has to be on for the subsystem before the name is set, because setting the name is
    // the step that leads to the record.
    imsg_set_trace_verbosity(1);
    imsg_set_trace_subsys("ks/imsg");
    char path[] = "/opt/orvel/bin/tool";
    imsg_set_app_name(path);
    // Of the path only the last component is kept as the command.
    EXPECT_STREQ(clp_get_command(), "tool");
    // There are no arguments, so the name is followed at once by the directory part; the ")"
    // before it closes the process number.
    EXPECT_THAT(fileutl_testing::read_file(log_path()), HasSubstr(") tool in "));
}

TEST_F(ClpHistory, DataRecords) {
    want_history();
    clp_collectdatai("count", 42);
    // Zero is a case of its own: the record shows the name without a number, as the check on
    // 'flag' below expects.
    clp_collectdatai("flag", 0);
    clp_collectdatas("label", "text value");
    // Later records are added after earlier ones, so a single read after the last call finds all
    // three.
    std::string log = fileutl_testing::read_file(log_path());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_THAT(log, HasSubstr(" count 'count                   42': " + std::string(cwd) + " \n"));
    EXPECT_THAT(log, HasSubstr(" flag 'flag': "));
    EXPECT_THAT(log, HasSubstr(" label 'text value': "));
}
