/*
 * Checks the log that an update writes into its view: where the file lies, how its lines look and
 * what is left in it when a write fails. A test makes a KXAgent_Log_Update on a temporary
 * directory, writes through its methods and compares the whole file with the expected bytes. The
 * path is settled when the object is made, but the log directory and the file appear only with the
 * first write, so tests can put obstacles in the way in between. The later tests limit the file
 * size or fill a small file system, because a write must go in whole or not at all and the trailer
 * must find room even on a full disk.
 */
#include "lib/agentcore/kxagent_update_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/msg/date.h"
#include "testing/small_fs.h"

using kxagent_testing::exists;
using kxagent_testing::file_mode;
using kxagent_testing::FileSizeLimit;
using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::write_file;

namespace {

class UpdateLog : public ::testing::Test {
protected:
    // The view's root directory; the log goes into a directory named log below it.
    TempDir view_;
};

TEST_F(UpdateLog, TheFileNameCarriesTheDateTokenOfTheStyle) {
    const struct {
        // Style 1 spells the month with letters and has no zone. Style 2 joins an all-digit date
        // and time with a T and ends in Z or an offset, whose colon may be missing.
        int style;
        const char* token;
    } cases[] = {
        // The base library's file-name form keeps dots between hours,
        // minutes and seconds.
        {1, R"(\d\d-[A-Z][a-z]{2}-\d\d\.\d\d\.\d\d\.\d\d)"},
        {2, R"(\d{4}-\d\d-\d\dT\d{6}(Z|[+-]\d\d:?\d\d))"},
    };
    for (const auto& c : cases) {
        // The default style is shared by the whole process and read by the constructor. The old
        // one is put back at once, which cannot change the path any more since that is fixed by
        // then.
        const int saved = date_fmt_set_default_style(c.style);
        KXAgent_Log_Update log(view_.path());
        date_fmt_set_default_style(saved);
        // The pattern leaves no place for a counter such as _2. Both logs go into the same
        // directory, but their styles give them different tokens, so neither needs one.
        EXPECT_TRUE(
            std::regex_match(log.get_log_path(), std::regex(view_.path() + "/log/update\\." + c.token + "\\.updt")))
            << log.get_log_path();
    }
}

TEST_F(UpdateLog, PathIsFixedAtCreationAndSharedByACopy) {
    KXAgent_Log_Update log(view_.path());
    const std::string path = log.get_log_path();
    EXPECT_FALSE(exists(path));  // nothing is opened before the first write

    KXAgent_Log_Update copy(log);
    EXPECT_EQ(copy.get_log_path(), path);
    // A string is written as it is, so the caller supplies the line end. The log and its copy
    // append to one file, in the order of the calls.
    ASSERT_EQ(log.write_log(0, std::string("one\n")), 0);
    ASSERT_EQ(copy.write_log(0, std::string("two\n")), 0);
    EXPECT_EQ(read_file(path), "one\ntwo\n");
    EXPECT_EQ(file_mode(view_ / "log"), 0700);
    EXPECT_EQ(file_mode(path), 0600);
}

// Every log made gets a file of its own, also within one second: a second
// update must not name (and append to) the log of the one before it.
TEST_F(UpdateLog, EachLogOfOneSecondHasAFileOfItsOwn) {
    KXAgent_Log_Update first(view_.path());
    KXAgent_Log_Update second(view_.path());
    // Neither log has been written to, so there is no file yet from which the second could see
    // that the name is taken.
    EXPECT_NE(first.get_log_path(), second.get_log_path());
    // The counter is optional in the pattern, as the clock may reach the next second between the
    // two logs and then neither name needs one.
    for (const std::string& path : {first.get_log_path(), second.get_log_path()})
        EXPECT_TRUE(std::regex_match(path, std::regex(view_.path() + R"(/log/update\.[^_/]+(_\d+)?\.updt)"))) << path;

    // Logs an earlier agent left for this second are not taken over either.
    std::string name = second.get_log_path().substr(second.get_log_path().rfind('/') + 1);
    // The token starts after the 7 characters of "update." and ends at the underscore or, without
    // one, where the 5 characters of ".updt" begin. For update.T_2.updt the underscore is at 8 and
    // the size less 5 is 10, so one character from 7 on is taken: T. Without an underscore find
    // gives npos, and min picks the other end.
    const std::string token = name.substr(7, std::min(name.find('_'), name.size() - 5) - 7);
    TempDir earlier;
    ASSERT_EQ(mkdir((earlier / "log").c_str(), 0700), 0);
    write_file(earlier / ("log/update." + token + ".updt"), "earlier\n");
    // With the plain name above, this takes the names up to counter 9, so a log made in the same
    // second has to count further.
    for (int n = 2; n < 10; ++n)
        write_file(earlier / ("log/update." + token + "_" + std::to_string(n) + ".updt"), "earlier\n");
    KXAgent_Log_Update next(earlier.path());
    // Only a name that is still free is asked for, not a certain counter, because the second may
    // have passed since the token was read.
    EXPECT_FALSE(exists(next.get_log_path())) << next.get_log_path();
}

TEST_F(UpdateLog, ChangeLines) {
    KXAgent_Log_Update log(view_.path());
    const struct {
        // A closure per row lets calls with different arguments share one table. The rows show
        // that treatments 0, 1 and 2 give Preserved, Deleted and Renamed, and that only Renamed
        // adds the new name. The sweep form writes nothing for 0, and a number outside the three
        // writes nothing at all.
        std::function<tbs_status_t()> write;
        // Empty where the call must write nothing and still answer 0. The new, updated and hijack
        // lines have a blank before their last field, so it stays at the line's end when there is
        // no SYMLINK or new name to follow.
        const char* line;
    } cases[] = {
        {[&] { return log.log_new("/v/a.c", "/main/3", false); }, "New:                     /v/a.c /main/3 \n"},
        {[&] { return log.log_new("/v/l", "/main/my ver", true); },
         "New:                     /v/l \"/main/my ver\" SYMLINK\n"},
        {[&] { return log.log_updated("/v/a.c", "/main/2", "/main/3", false); },
         "Updated:                 /v/a.c /main/2 /main/3 \n"},
        {[&] { return log.log_hijack(0, "/v/h", "/main/1", "/main/2", "x", false); },
         "HijackedPreserved:       /v/h /main/1 /main/2 \n"},
        {[&] { return log.log_hijack(1, "/v/h", "/main/1", "/main/2", "x", true); },
         "HijackedDeleted:         /v/h /main/1 /main/2 SYMLINK\n"},
        {[&] { return log.log_hijack(2, "/v/h", "/main/1", "/main\t2", "h.keep", false); },
         "HijackedRenamed:         /v/h /main/1 \"/main\t2\" h.keep \n"},
        {[&] { return log.log_hijack(3, "/v/h", "/main/1", "/main/2", "h.keep", false); }, ""},
        {[&] { return log.log_unload(0, "/v/u", "n"); }, "UnloadPreserved:         /v/u\n"},
        {[&] { return log.log_unload(1, "/v/u", "n"); }, "UnloadDeleted:           /v/u\n"},
        {[&] { return log.log_unload(2, "/v/u", "u.keep"); }, "UnloadRenamed:           /v/u u.keep\n"},
        {[&] { return log.log_unload(-1, "/v/u", "n"); }, ""},
        {[&] { return log.log_unload_deleted("/v/my file"); }, "UnloadDeleted:           /v/my file\n"},
        {[&] { return log.log_hijack_sweep(0, "/v/h", "n"); }, ""},
        {[&] { return log.log_hijack_sweep(1, "/v/h", "n"); }, "HijackedDeleted:         /v/h\n"},
        {[&] { return log.log_hijack_sweep(2, "/v/h", "(whiteout removed)"); },
         "HijackedRenamed:         /v/h (whiteout removed)\n"},
        {[&] { return log.log_error("no access"); }, "Error:                   \"no access\"\n"},
    };
    std::string want;
    for (const auto& c : cases) {
        EXPECT_EQ(c.write(), 0) << c.line;
        want += c.line;
    }
    // The file is compared as a whole after all calls, so a line from a call that should stay
    // silent, or lines out of order, would show.
    EXPECT_EQ(read_file(log.get_log_path()), want);
}

// An error message is one line on every path: its final line end dropped, and
// a backslash, a double quote or a line break inside escaped, so that the
// line's last quote closes it.
TEST_F(UpdateLog, AnErrorMessageIsOneLineWithItsQuotesEscaped) {
    const struct {
        const char* text;
        // These are raw strings, so an escape in them is two characters. A CR LF inside the
        // message becomes four characters in the file, while line ends at its close are dropped,
        // however many there are. A message of nothing but a line end leaves an empty pair of
        // quotes.
        const char* line;
    } cases[] = {
        {"no access", R"(Error:                   "no access")"},
        {"Error fetching cleartext for \"http://h/v?oid=1\".\n",
         R"(Error:                   "Error fetching cleartext for \"http://h/v?oid=1\".")"},
        {"Server said no.\nError fetching cleartext for \"x\".\n",
         R"(Error:                   "Server said no.\nError fetching cleartext for \"x\".")"},
        {R"(names "/v/d\.." and "/v/z\0.c")", R"(Error:                   "names \"/v/d\\..\" and \"/v/z\\0.c\"")"},
        {"a line of a DOS text.\r\n", R"(Error:                   "a line of a DOS text.")"},
        {"one\r\ntwo\n\n", R"(Error:                   "one\r\ntwo")"},
        {"\n", R"(Error:                   "")"},
    };
    KXAgent_Log_Update log(view_.path());
    std::string want;
    for (const auto& c : cases) {
        EXPECT_EQ(log.log_error(c.text), 0) << c.line;
        want += c.line;
        // The table holds the lines without their line end, which log_error adds itself.
        want += '\n';
    }
    EXPECT_EQ(read_file(log.get_log_path()), want);
}

TEST_F(UpdateLog, KeyCommentAndFormattedLines) {
    // The key is padded to 24 characters and a space follows. This key is exactly 24 long with its
    // colon, so only that space separates it from the value.
    EXPECT_EQ(KXAgent_Log_Update::key_line("ForceUpdateAllLoadRules:", "TRUE"), "ForceUpdateAllLoadRules: TRUE\n");
    EXPECT_EQ(KXAgent_Log_Update::key_line("FormatVersion:", 5), "FormatVersion:           5\n");
    // A key longer than the column is not cut: at 26 characters it gets just the one space.
    EXPECT_EQ(KXAgent_Log_Update::key_line("ALongerKeyThanTheColumnIs:", "x"), "ALongerKeyThanTheColumnIs: x\n");
    EXPECT_EQ(KXAgent_Log_Update::comment_line(""), "#\n");
    // The message itself has no line end; comment_line puts the # before it and the line end after
    // it.
    EXPECT_EQ(KXAgent_Log_Update::comment_line(_view_lib_msg_table_adr(), VIEW_LIB_UPDATE_PARAMETERS),
              "#Update session parameters:\n");
    EXPECT_EQ(KXAgent_Log_Update::comment_line(_view_lib_msg_table_adr(), VIEW_LIB_UPDATE_ACTIONS),
              "#Actions taken to update the view:\n");
    EXPECT_EQ(KXAgent_Log_Update::comment_line(_view_lib_msg_table_adr(), VIEW_LIB_UPDATE_STATUS),
              "#Update session status:\n");

    KXAgent_Log_Update log(view_.path());
    // This form formats its arguments as printf does and adds no line end. The message written
    // next has none either, so the file ends in the middle of a line.
    log.write_log(KXA_LOG_ERROR, "get hijack list failed: %s\n", "gone");
    log.write_log(KXA_LOG_INFO, _kxa_lib_lib_msg_table_adr(), 66);
    EXPECT_EQ(read_file(log.get_log_path()), "get hijack list failed: gone\nUpdate log for Torvane automatic view");
}

TEST_F(UpdateLog, NothingIsWrittenWithoutTheViewDirectory) {
    // Only the log directory may be made on demand. A missing view directory is not created, and
    // the write fails instead.
    KXAgent_Log_Update log(view_ / "missing");
    EXPECT_EQ(log.log_error("lost"), KXA_ST_WRITE_FILE);
    EXPECT_FALSE(exists(view_ / "missing"));
}

TEST_F(UpdateLog, ALogDirectoryRemovedBetweenLinesIsMadeAgain) {
    KXAgent_Log_Update log(view_.path());
    ASSERT_EQ(log.log_error("first"), 0);
    // This also removes the file the first line went to. Going on with a file still held open
    // would write to one that no longer has a name, so the second line must start a new file, with
    // the same modes as before.
    std::filesystem::remove_all(view_ / "log");
    EXPECT_EQ(log.log_error("second"), 0);
    EXPECT_EQ(read_file(log.get_log_path()), "Error:                   \"second\"\n");
    EXPECT_EQ(file_mode(view_ / "log"), 0700);
    EXPECT_EQ(file_mode(log.get_log_path()), 0600);
}

TEST_F(UpdateLog, AnUnopenableLogIsReportedAndLaterWritesStillWork) {
    KXAgent_Log_Update log(view_.path());
    // A plain file in the place of the log directory makes it impossible to create the log below
    // it.
    write_file(view_ / "log", "not a directory");
    EXPECT_EQ(log.log_error("lost"), KXA_ST_WRITE_FILE);
    ASSERT_EQ(unlink((view_ / "log").c_str()), 0);
    // The failure before is not remembered: with the obstacle gone, this write makes the directory
    // and the file. The lost line is not written later.
    EXPECT_EQ(log.log_error("kept"), 0);
    EXPECT_EQ(read_file(log.get_log_path()), "Error:                   \"kept\"\n");
}

// A write that the file system cuts short (here the file may not grow past a
// chosen size, as on a full disk) is reported and takes back what it wrote:
// the log holds what it held, never a part of a line, and goes on from there.
TEST_F(UpdateLog, AWriteCutShortIsReportedAndTakesBackWhatItWrote) {
    // Three lines handed over in one call, so taking back must undo the whole call and not just
    // the line that was cut.
    const std::string block = KXAgent_Log_Update::comment_line("") +
                              KXAgent_Log_Update::key_line(KXA_ULOG_FORMAT_VERSION, KXA_ULOG_VERSION) +
                              KXAgent_Log_Update::key_line(KXA_ULOG_RESUME, KXA_ULOG_FALSE);
    const std::string line = "New:                     /v/a.c /main/3 \n";
    const struct {
        // The log is a parameter because each round below makes a new one.
        std::function<tbs_status_t(KXAgent_Log_Update&)> write;
        size_t size;
    } writes[] = {
        {[&](KXAgent_Log_Update& log) { return log.log_new("/v/a.c", "/main/3", false); }, line.size()},
        {[&](KXAgent_Log_Update& log) { return log.write_log(0, block); }, block.size()},
    };
    for (const auto& w : writes) {
        // The rooms run from nothing to one byte less than needed. In that last case only the
        // final line end is missing, which must still count as a failed write.
        for (const size_t room : {size_t{0}, size_t{1}, w.size / 2, w.size - 1}) {
            SCOPED_TRACE(std::to_string(w.size) + " bytes with room for " + std::to_string(room));
            // Each round starts with a new log, which has a file of its own even within one
            // second, so the rounds do not mix.
            KXAgent_Log_Update log(view_.path());
            ASSERT_EQ(log.log_error("first"), 0);
            const std::string before = read_file(log.get_log_path());
            tbs_status_t st = 0;
            {
                // The limit counts from the start of the file, so what it already holds is added
                // to the room. It ends with the block, since the later write must succeed.
                FileSizeLimit limit(before.size() + room);
                st = w.write(log);
            }
            EXPECT_EQ(st, KXA_ST_WRITE_FILE);
            EXPECT_EQ(read_file(log.get_log_path()), before);
            ASSERT_EQ(log.log_error("then"), 0);
            // The next line must follow the old content directly, with neither a gap nor a remnant
            // of the failed write.
            EXPECT_EQ(read_file(log.get_log_path()), before + "Error:                   \"then\"\n");
        }
    }
}

// The trailer, on a small tmpfs that fills after the header: the whole
// trailer where the file system has room for it, else its short form in the
// room the header kept; either way the room is given back after it.
TEST_F(UpdateLog, TheTrailerGoesInWholeOrShortOnAFullFileSystem) {
    const std::string header =
        KXAgent_Log_Update::comment_line("") + KXAgent_Log_Update::key_line(KXA_ULOG_FORMAT_VERSION, KXA_ULOG_VERSION);
    const std::string status = KXAgent_Log_Update::key_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED);
    // The status line and 400 lines of over 60 bytes each come to more than 24000 bytes, so the
    // whole form spans several pages while the short form is a single line.
    std::string whole = status;
    for (int i = 0; i < 400; ++i) whole += KXAgent_Log_Update::key_line(KXA_ULOG_ERROR_MESSAGE, std::string(60, 'm'));
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "with room");
        orvel_testing::Small_Fs fs("tmpfs", 1 << 20);
        const std::string why = fs.mount_it();
        // Mounting may not be possible where the tests run; the text returned is the reason, and
        // the test is then skipped, not failed.
        if (!why.empty()) GTEST_SKIP() << why;
        KXAgent_Log_Update log(fs.dir());
        // The room for the trailer has to be set aside along with this first write, because the
        // file system is filled right after it.
        ASSERT_EQ(log.write_log(0, header), 0);
        if (full) {
            ASSERT_TRUE(fs.fill());
            // More than the room's last page holds past the room kept.
            EXPECT_EQ(log.log_error(std::string(5000, 'e')), KXA_ST_WRITE_FILE);
        }
        // Either form counts as success. The status line comes first in the whole form and is all
        // there is in the short one, so it is in the log both ways.
        EXPECT_EQ(log.write_outcome(whole, status), 0);
        EXPECT_EQ(read_file(log.get_log_path()), header + (full ? status : whole));
        struct stat st {};
        ASSERT_EQ(stat(log.get_log_path().c_str(), &st), 0);
        // st_blocks counts units of 512 bytes, and the right side is the size rounded up to full
        // 4096-byte pages: 5000 bytes give 2 pages, or 8192. More than that would mean the room is
        // still held after the trailer.
        EXPECT_LE(st.st_blocks * 512, (st.st_size + 4095) / 4096 * 4096);
    }
}

// An outcome's message line is cut to fit the room kept; a final line end
// stays.
TEST(OutcomeLine, IsCutToFitTheRoomKept) {
    // The limit includes the line end. Five characters too many plus a line end come down to
    // KXA_LOG_OUTCOME_LINE - 1 letters and the line end, while a text of just the limit stays
    // whole.
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"short\n", "short\n"},
        {std::string(KXA_LOG_OUTCOME_LINE, 'a'), std::string(KXA_LOG_OUTCOME_LINE, 'a')},
        {std::string(KXA_LOG_OUTCOME_LINE + 5, 'a'), std::string(KXA_LOG_OUTCOME_LINE, 'a')},
        {std::string(KXA_LOG_OUTCOME_LINE + 5, 'a') + "\n", std::string(KXA_LOG_OUTCOME_LINE - 1, 'a') + "\n"},
    };
    for (const auto& c : cases) {
        // The cut changes its argument, so it works on a copy of the constant row.
        std::string text = c.text;
        kxa_log_cut_outcome_line(text);
        EXPECT_EQ(c.want, text) << c.text.size();
    }
}

}  // namespace
