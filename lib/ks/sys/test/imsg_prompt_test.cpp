// Questions on the console, through the dialog program (a fake torvprompt the
// test writes into the product's bin directory), through installed
// procedures, and none in a daemon. Each case runs in a process of its own:
// the graphical switch is read once.
#include "lib/ks/sys/imsg_prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/nt/ntregy.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A file that cannot be opened gives an empty string, so a program that did not run shows up as
// missing arguments.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A newline at the end adds no empty line, so the number of lines equals the number of arguments
// the fake program printed, provided no argument contains a newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Copies the numbers up to the 0 that ends the list. A null list and a list with 0 in first place
// both give an empty vector, so a case that cares about the difference must look at the pointer
// itself.
std::vector<int> list_of(const int* list) {
    std::vector<int> out;
    for (int i = 0; list != nullptr && list[i] != 0 && i <= IMSG_LIST_MAX; ++i) out.push_back(list[i]);
    return out;
}

// A product home (registry of its own) with the host-data tree, a private
// temporary directory and the fake dialog program: it writes its arguments
// one per line to <root>/args, copies <root>/answer into its -outfile and
// exits with the status in <root>/status.
class PromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/imsg_prompt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* sub : {"registry", "home/var/log", "home/var/config", "home/bin", "tmp"})
            fs::create_directories(root_ / sub);
        setenv("ORVEL_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        // Both variables point into the root, so that the answer files of the dialog land where
        // expect_no_outfile looks for leftovers.
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        setenv("TMP", (root_ / "tmp").c_str(), 1);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PRODUCT_HOME, (root_ / "home").c_str(), nullptr), 0);
        std::ofstream script(root_ / "home/bin/torvprompt");
        // The arguments are saved before the loop shifts them away. The modes are listed while the
        // program runs, because the output file and its directory are gone once the prompt
        // returns. With no status file the script exits with 0.
        script << "#!/bin/sh\n"
                  "root='"
               << root_.string()
               << "'\n"
                  "printf '%s\\n' \"$@\" > \"$root/args\"\n"
                  "out=\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  if [ \"$1\" = -outfile ]; then out=$2; fi\n"
                  "  shift\n"
                  "done\n"
                  "if [ -n \"$out\" ]; then\n"
                  "  ls -ld \"$out\" \"$(dirname \"$out\")\" > \"$root/modes\"\n"
                  "  [ -f \"$root/answer\" ] && cat \"$root/answer\" > \"$out\"\n"
                  "fi\n"
                  "exit $(cat \"$root/status\" 2>/dev/null || echo 0)\n";
        // The script must be complete on disk and no longer open for writing when it is started:
        // buffered text would be missing, and Linux refuses to execute a file that is still open
        // for writing.
        script.close();
        fs::permissions(root_ / "home/bin/torvprompt", fs::perms::owner_all);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The answer and the status stay in force for later prompts of the same case until they are
    // written again.
    void answer_with(const std::string& text) { std::ofstream(root_ / "answer") << text; }
    void exit_with(int status) { std::ofstream(root_ / "status") << status; }
    // Each run of the fake program overwrites the file, so this shows the latest prompt only and
    // must be read before the next one.
    std::vector<std::string> args() { return lines_of(slurp(root_ / "args")); }
    // Standard input reads text from now on.
    void input(const std::string& text) {
        fs::path p = root_ / "stdin";
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before stdin is opened on it. Reopening also drops unread input and the end-of-file
        // state left by an earlier row.
        std::ofstream(p) << text;
        ASSERT_NE(freopen(p.c_str(), "r", stdin), nullptr);
    }
    fs::path root_;
};

// ---- Console -----------------------------------------------------------

TEST_F(PromptTest, ConsoleProceedAndYesNo) {
    const struct {
        bool yes_no;
        // The bits are 1 abort, 2 proceed, 4 yes and 8 no, so 13 allows abort, yes and no. A mask
        // of 0 allows abort and proceed in the proceed question.
        int mask;
        // 0 leaves the choice to the function: abort for a proceed question, yes for a yes-no
        // question with mask 0. An empty line or the end of input takes the default. In the row
        // with mask 2, "a" is refused, the input then ends, and the default proceed is returned.
        int dflt;
        // Leading blanks and case are ignored and a shortened word is enough, as in "  Pro" or
        // "ab". A word outside the mask is refused and the question repeated, which is why "y"
        // fails when only abort is allowed.
        const char* input;
        int result;
        const char* shown;  // a text the question or its complaint shows
    } cases[] = {
        {false, 0, 0, "\n", IMSG_ABORT, "Go? [abort] "},
        {false, 0, 0, "", IMSG_ABORT, "Go? [abort] "},
        {false, 3, 2, "P\n", IMSG_PROCEED, "Go? [proceed] "},
        {false, 0, 0, "  Pro\n", IMSG_PROCEED, "[abort]"},
        {false, 0, 0, "x\nabort\n", IMSG_ABORT, "Please answer with one of the following: abort, proceed\n"},
        {false, 2, 2, "a\n", IMSG_PROCEED, "Please answer with one of the following: proceed\n"},
        {true, 12, 0, "x\nyes\n", IMSG_YES, "Please answer with one of the following: yes, no\n"},
        {true, 0, 0, "\n", IMSG_YES, "Go? [yes] "},
        {true, 13, 8, "N\n", IMSG_NO, "Go? [no] "},
        {true, 1, 0, "y\nab\n", IMSG_ABORT, "Please answer with one of the following: abort\n"},
        {true, 13, 4, "a\n", IMSG_ABORT, "[yes]"},
    };
    for (const auto& c : cases) {
        input(c.input);
        CaptureStderr();
        int r = c.yes_no ? imsg_prompt_yes_no(IMSG_KIND_INFO, "Go?", c.mask, c.dflt)
                         : imsg_prompt_proceed(IMSG_KIND_INFO, "Go?", c.mask, c.dflt);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.input;
        EXPECT_THAT(err, HasSubstr(c.shown)) << c.input;
    }
}

TEST_F(PromptTest, ConsoleText) {
    const struct {
        const char* dflt;
        int multi;
        // Several lines end at a line holding only a dot, which is not part of the answer, or at
        // the end of input. A dot on the first line leaves the text empty and so selects the
        // default.
        const char* input;
        const char* answer;  // null: none
        const char* shown;
    } cases[] = {
        {nullptr, 0, "hello\n", "hello", "Name?"},  {"def", 0, "\n", "def", "Name? [def] "},
        {nullptr, 0, "\n", nullptr, "Name?"},       {nullptr, 1, "a\nb\n.\n", "a\nb\n", "Name?"},
        {"old\n", 1, ".\n", "old\n", "Default:\n"}, {nullptr, 1, "a\nb", "a\nb", "Name?"},  // the input ends
    };
    for (const auto& c : cases) {
        input(c.input);
        CaptureStderr();
        testing::internal::CaptureStdout();
        char* answer = nullptr;
        // The result is IMSG_ANSWER_GIVEN even for an empty line without a default, where answer
        // stays null; callers have to test the pointer as well.
        EXPECT_EQ(imsg_prompt_text("Name?", c.dflt, c.multi, &answer), IMSG_ANSWER_GIVEN) << c.input;
        // The question and the default may be written to different streams, so both are captured
        // and searched together.
        std::string shown = GetCapturedStderr() + testing::internal::GetCapturedStdout();
        if (c.answer == nullptr) {
            EXPECT_EQ(answer, nullptr);
        } else {
            ASSERT_NE(answer, nullptr) << c.input;
            EXPECT_STREQ(answer, c.answer);
        }
        EXPECT_THAT(shown, HasSubstr(c.shown)) << c.input;
        // The answer belongs to the caller. It may be null here, which free accepts.
        free(answer);
    }
}

TEST_F(PromptTest, ConsoleList) {
    const char* items[] = {"one", "two", "three", "four", "five", nullptr};
    // Builds "1,2,2,..." with 200 numbers, each of them a valid item, so that only the room in the
    // list can limit the result.
    std::string many;
    for (int i = 0; i < 200; ++i) many += i == 0 ? "1" : ",2";
    const struct {
        int several;
        std::string input;
        int result;
        std::vector<int> list;
        // A line with one bad number is refused whole: in "1,9" the 9 is beyond the five items,
        // the 1 is dropped too and the question comes again. "4 2" is then accepted, with a blank
        // as separator and the typed order kept.
        int asked;  // times the question was asked
    } cases[] = {
        {0, "0\n", IMSG_ANSWER_NONE, {}, 1},
        {0, "7\n2\n", IMSG_ANSWER_GIVEN, {2}, 2},
        {0, "x\n-1\n5\n", IMSG_ANSWER_GIVEN, {5}, 3},
        {0, "", IMSG_ANSWER_NONE, {}, 1},
        {1, "1,3,5\n", IMSG_ANSWER_GIVEN, {1, 3, 5}, 1},
        {1, "1,9\n4 2\n", IMSG_ANSWER_GIVEN, {4, 2}, 2},
    };
    for (const auto& c : cases) {
        input(c.input);
        CaptureStderr();
        int* list = nullptr;
        EXPECT_EQ(imsg_prompt_list("Pick", items, nullptr, c.several, &list), c.result) << c.input;
        std::string err = GetCapturedStderr();
        EXPECT_EQ(list_of(list), c.list) << c.input;
        size_t asked = 0;
        // The first search needs the full wording with its range; the later ones look for its
        // beginning only. Starting at at + 1 keeps the loop from finding the same place again.
        for (size_t at = err.find("Enter a value from 1-5, 0 to Cancel: \n"); at != std::string::npos;
             at = err.find("Enter a value", at + 1))
            ++asked;
        EXPECT_EQ(asked, static_cast<size_t>(c.asked)) << c.input;
        EXPECT_THAT(err, HasSubstr("Pick\n\n1)\tone\n2)\ttwo\n")) << c.input;
        free(list);
    }
    // More numbers than the list has room for: the first 128 are kept.
    input(many + "\n");
    CaptureStderr();
    int* list = nullptr;
    EXPECT_EQ(imsg_prompt_list("Pick", items, nullptr, 1, &list), IMSG_ANSWER_GIVEN);
    GetCapturedStderr();
    EXPECT_EQ(list_of(list).size(), static_cast<size_t>(IMSG_LIST_MAX));
    // The ending 0 has a place of its own behind the 128 numbers, so even a full list can be
    // walked to its end.
    EXPECT_EQ(list[IMSG_LIST_MAX], 0);
    free(list);
}

TEST_F(PromptTest, TextListWithoutDialogIsAnEmptyChoice) {
    int* list = nullptr;
    // The result says that an answer was given although nothing could be chosen, so a caller has
    // to look at the first number and not at the result alone. The list is allocated all the same
    // and must be freed.
    EXPECT_EQ(imsg_prompt_txt_list("Pick", "/nonexistent", 1, &list), IMSG_ANSWER_GIVEN);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 0);
    free(list);
}

TEST_F(PromptTest, ReadAnswer) {
    input("first line\nsecond\n");
    char* answer = nullptr;
    // One line is taken without its newline; "second" is left unread.
    EXPECT_EQ(imsg_read_answer(nullptr, &answer, stdin, 0), IMSG_ANSWER_GIVEN);
    EXPECT_STREQ(answer, "first line");
    free(answer);
    // A line longer than one read piece.
    std::string long_line(300, 'x');
    input(long_line + "\n");
    EXPECT_EQ(imsg_read_answer(nullptr, &answer, stdin, 0), IMSG_ANSWER_GIVEN);
    EXPECT_EQ(std::string(answer), long_line);
    free(answer);

    char words[64];
    // The words follow the order of the bits from low to high, so 15 lists all four and 12 only
    // the last two.
    imsg_answer_words(words, sizeof(words), 15);
    EXPECT_STREQ(words, "abort,proceed,yes,no");
    imsg_answer_words(words, sizeof(words), 12);
    EXPECT_STREQ(words, "yes,no");
}

// ---- Daemon ------------------------------------------------------------

TEST_F(PromptTest, DaemonIsNeverAsked) {
    // Marks this process as a daemon. Every prompt after it must return without asking.
    ASSERT_EQ(imsg_init_qur(), 0);
    // An answer is waiting on standard input, so the results below show that it was not read, not
    // that there was nothing to read.
    input("yes\n");
    const char* items[] = {"one", nullptr};
    CaptureStderr();
    testing::internal::CaptureStdout();
    char* text = nullptr;
    int* list = nullptr;
    EXPECT_EQ(imsg_prompt_text("Q", "d", 0, &text), IMSG_ANSWER_NONE);
    EXPECT_EQ(imsg_prompt_password("Q", &text), IMSG_ANSWER_NONE);
    EXPECT_EQ(imsg_prompt_file("Q", nullptr, nullptr, nullptr, &text), IMSG_ANSWER_NONE);
    EXPECT_EQ(imsg_prompt_list("Q", items, nullptr, 0, &list), IMSG_ANSWER_NONE);
    EXPECT_EQ(imsg_prompt_txt_list("Q", "f", 0, &list), IMSG_ANSWER_NONE);
    // The default is proceed here and yes in the next call, but a daemon takes neither: where
    // nobody can be asked, both questions end in abort.
    EXPECT_EQ(imsg_prompt_proceed(0, "Q", 3, 2), IMSG_ABORT);
    EXPECT_EQ(imsg_prompt_yes_no(0, "Q", 13, 4), IMSG_ABORT);
    EXPECT_EQ(GetCapturedStderr() + testing::internal::GetCapturedStdout(), "");
    // Both pointers started as null and are still null, so a refused question leaves the caller
    // nothing to free.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(list, nullptr);
}

// ---- Installed procedures -------------------------------------------------

struct calls {
    std::vector<std::string> seen;
};
// The installed procedures are plain function pointers that carry only a long, so they reach the
// record through this pointer. It has to be set before one of them runs, and it points to a local
// of the case, which clears it at the end.
calls* g_calls = nullptr;

// Writes its arguments as one string, so a single comparison covers kind, prompt, mask, default
// and user value.
int proceed_proc(int kind, const char* prompt, int mask, int dflt, long user) {
    g_calls->seen.push_back(std::to_string(kind) + "|" + prompt + "|" + std::to_string(mask) + "|" +
                            std::to_string(dflt) + "|" + std::to_string(user));
    return IMSG_PROCEED;
}

// The answer is allocated with strdup because the one who asked releases it with free. A null
// default is recorded as "-" to set it apart from an empty one.
int text_proc(const char* prompt, const char* dflt, int multi, char** answer, long user) {
    g_calls->seen.push_back(std::string(prompt) + "|" + (dflt ? dflt : "-") + "|" + std::to_string(multi) + "|" +
                            std::to_string(user));
    *answer = strdup("from proc");
    return IMSG_ANSWER_GIVEN;
}

void discard(void*, const char*) {}

TEST_F(PromptTest, InstalledProceduresAnswerWhileOutputIsRedirected) {
    calls c;
    g_calls = &c;
    // The braces set every member to null, so the kinds of question not filled in below have no
    // procedure.
    imsg_prompt_procs_t procs{};
    procs.proceed = proceed_proc;
    procs.text = text_proc;
    imsg_use_prompt_procs(&procs, 42);
    // Kind-0 output still goes to the default procedure: the console asks.
    input("p\n");
    CaptureStderr();
    // Installing procedures is not enough: as long as output is not redirected the console is
    // asked, and the record stays empty.
    EXPECT_EQ(imsg_prompt_proceed(IMSG_KIND_WARNING, "Go?", 3, 1), IMSG_PROCEED);
    GetCapturedStderr();
    EXPECT_TRUE(c.seen.empty());

    imsg_redirect_output(discard, nullptr, discard, nullptr);
    // The mask allows only abort (1) while the default is proceed (2). The procedure is given 3,
    // since the default is added to the mask, so the default can always be chosen.
    EXPECT_EQ(imsg_prompt_proceed(IMSG_KIND_WARNING, "Go?", 1, 2), IMSG_PROCEED);
    char* answer = nullptr;
    EXPECT_EQ(imsg_prompt_text("T", nullptr, 1, &answer), IMSG_ANSWER_GIVEN);
    EXPECT_STREQ(answer, "from proc");
    free(answer);
    // 4 is the kind of a warning and 42 the user value given at installation, which reaches both
    // procedures.
    EXPECT_THAT(c.seen, ElementsAre("4|Go?|3|2|42", "T|-|1|42"));

    // Cleared: a question without a procedure goes on to the console.
    imsg_use_prompt_procs(nullptr, 0);
    input("abort\n");
    CaptureStderr();
    // Output is still redirected here, so it is the missing procedure alone that sends the
    // question back to the console. The count below stays at the two earlier calls.
    EXPECT_EQ(imsg_prompt_proceed(IMSG_KIND_WARNING, "Go?", 3, 2), IMSG_ABORT);
    GetCapturedStderr();
    EXPECT_EQ(c.seen.size(), 2u);
    g_calls = nullptr;
}

TEST_F(PromptTest, MissingHostDataAsksTheInstalledProcedureThenExits) {
    // The host-data tree must be gone before the call in the child, as its absence is what brings
    // up the question.
    fs::remove_all(root_ / "home/var");
    // The block runs in a child process, so the exit ends only that child, and the procedures
    // installed there do not reach the parent.
    EXPECT_EXIT(
        {
            calls c;
            g_calls = &c;
            imsg_prompt_procs_t procs{};
            procs.proceed = [](int kind, const char* prompt, int, int, long) -> int {
                // Printing to standard error is what lets the parent see the call, because
                // EXPECT_EXIT matches its pattern against that stream. The procedure answers
                // proceed, and the program still exits with 2.
                fprintf(stderr, "asked kind %d: %s|\n", kind, prompt);
                return IMSG_PROCEED;
            };
            imsg_use_prompt_procs(&procs, 1);
            imsg_redirect_output(discard, nullptr, discard, nullptr);
            char buf[KS_PATH_BUF_SIZE];
            ks_hostdata_dir(buf, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(2), "asked kind 6: The application will exit \\.\\.\\. \\|");
}

// ---- The dialog program ----------------------------------------------------

class DialogTest : public PromptTest {
protected:
    void SetUp() override {
        // The base goes first, so that the product home and the fake program exist before the
        // graphical switch is set. The switch is then read back, since otherwise the prompts below
        // could go to the console.
        PromptTest::SetUp();
        ASSERT_EQ(ks_set_force_gui(1), 0);
        ASSERT_EQ(ks_force_gui(), 1);
    }
    // Nothing is left in the temporary directory.
    void expect_no_outfile() {
        // Both the output file and the private directory around it must be gone, after a refused
        // prompt as well. The saved listing is shown only on failure and gives the path that was
        // left behind.
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << (fs::is_empty(root_ / "tmp") ? "" : slurp(root_ / "modes"));
    }
};

TEST_F(DialogTest, TextPasswordAndFileArguments) {
    answer_with("typed \"answer\"\nline two\n");
    char* answer = nullptr;
    // The quotes show that the prompt reaches the program as one argument, unchanged by any shell
    // on the way.
    const char* prompt = "Say \"hi\" here";
    EXPECT_EQ(imsg_prompt_text(prompt, "dflt", 1, &answer), IMSG_ANSWER_GIVEN);
    EXPECT_STREQ(answer, "typed \"answer\"\nline two\n");
    free(answer);
    std::vector<std::string> a = args();
    // Eight arguments: the command, -prompt and its text, -outfile and its path, then -multi_line,
    // -default and dflt. The path at position 4 differs from run to run and is left out of the
    // comparison.
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], "text");
    EXPECT_EQ(a[1], "-prompt");
    EXPECT_EQ(a[2], prompt);
    EXPECT_EQ(a[3], "-outfile");
    EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()),
              (std::vector<std::string>{"-multi_line", "-default", "dflt"}));
    // The output file may hold a password: the user's own, in a private directory.
    std::string modes = slurp(root_ / "modes");
    // The script lists the file and the directory around it, so one line must show read and write
    // for the owner only and the other must show a directory closed to everyone else.
    EXPECT_THAT(modes, HasSubstr("-rw------- "));
    EXPECT_THAT(modes, HasSubstr("drwx------ "));
    expect_no_outfile();

    EXPECT_EQ(imsg_prompt_password("Password:", &answer), IMSG_ANSWER_GIVEN);
    free(answer);
    a = args();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0], "password");
    EXPECT_EQ(a[2], "Password:");
    expect_no_outfile();

    EXPECT_EQ(imsg_prompt_file("File:", "f.txt", "/d", "*.txt", &answer), IMSG_ANSWER_GIVEN);
    free(answer);
    a = args();
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[0], "file");
    EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()),
              (std::vector<std::string>{"-pattern", "*.txt", "-default", "f.txt", "-directory", "/d"}));

    // The fake program still copies its answer into the output file, but status 1 means cancelled,
    // so that text must not come back.
    exit_with(1);
    // The old pointer was freed above; setting it to null makes the check below show that the
    // refused prompt stored nothing.
    answer = nullptr;
    EXPECT_EQ(imsg_prompt_text("T", nullptr, 0, &answer), IMSG_ANSWER_NONE);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(args().size(), 5u);  // no -multi_line, no -default
    expect_no_outfile();
}

TEST_F(DialogTest, ProceedAndYesNoByExitStatus) {
    // Status 0 is yes or proceed, 1 is no or abort, and 2 is abort for both, so only the yes-no
    // question tells 1 and 2 apart.
    const struct {
        int status;
        int yes_no;
        int proceed;
    } cases[] = {{0, IMSG_YES, IMSG_PROCEED}, {1, IMSG_NO, IMSG_ABORT}, {2, IMSG_ABORT, IMSG_ABORT}};
    for (const auto& c : cases) {
        exit_with(c.status);
        // Mask 12 is 4 + 8 and goes out as "yes,no"; the default 8 goes out as "no".
        EXPECT_EQ(imsg_prompt_yes_no(IMSG_KIND_WARNING, "Sure?", 12, 8), c.yes_no) << c.status;
        EXPECT_THAT(args(),
                    ElementsAre("yes_no", "-prompt", "Sure?", "-type", "warning", "-default", "no", "-mask", "yes,no"));
        // A mask and a default of 0 are filled in before the program is started, so it is told
        // "abort,proceed" and "abort".
        EXPECT_EQ(imsg_prompt_proceed(IMSG_KIND_ERROR, "Go?", 0, 0), c.proceed) << c.status;
        EXPECT_THAT(args(), ElementsAre("proceed", "-prompt", "Go?", "-type", "error", "-default", "abort", "-mask",
                                        "abort,proceed"));
    }
    // The status is still 2 from the last row, hence abort. Position 4 is the value after -type:
    // an information question with mask 0 goes out as "ok".
    EXPECT_EQ(imsg_prompt_yes_no(IMSG_KIND_INFO, "Q", 0, 0), IMSG_ABORT);
    EXPECT_EQ(args()[4], "ok");
}

TEST_F(DialogTest, ListAnswers) {
    const char* items[] = {"a", "b", "c", nullptr};
    // 200 numbers, some naming no item: the list keeps at most its room.
    std::string many;
    // The numbers run 0, 1, 2, 3, 4 over and over, while only 1 to 3 name an item. The 0 and the 4
    // are dropped without ending the list, which leaves 120, within the room of 128.
    for (int i = 0; i < 200; ++i) many += std::to_string(i % 5) + "\n";
    answer_with(many);
    int* list = nullptr;
    EXPECT_EQ(imsg_prompt_list("Pick", items, nullptr, 1, &list), IMSG_ANSWER_GIVEN);
    std::vector<int> got = list_of(list);
    EXPECT_EQ(got.size(), 120u);  // 1, 2, 3 of each five, 40 times
    for (int v : got) EXPECT_TRUE(v >= 1 && v <= 3) << v;
    EXPECT_EQ(list[got.size()], 0);
    free(list);
    EXPECT_THAT(args(), ElementsAre("list", "-prompt", "Pick", "-outfile", ::testing::_, "-items", "1,2,3", "-choices",
                                    "-prefer_gui"));
    expect_no_outfile();

    // Only the number at the start of each line counts: the 7 at the end of the first line is part
    // of the item's text and is not taken as a choice.
    answer_with("2: second item text 7\n3:third\n");
    EXPECT_EQ(imsg_prompt_txt_list("Pick", "/items", 0, &list), IMSG_ANSWER_GIVEN);
    EXPECT_EQ(list_of(list), (std::vector<int>{2, 3}));
    free(list);
    EXPECT_THAT(args(),
                ElementsAre("list", "-prompt", "Pick", "-outfile", ::testing::_, "-dfile", "/items", "-prefer_gui"));
    expect_no_outfile();
}

}  // namespace
