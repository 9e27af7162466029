// Error and note lines, the error hook, the last status, and task contexts.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::MemEngine;
using dbe_testing::StderrCapture;
using dbe_testing::StdoutCapture;

// The location is zero-padded to four digits, so 8 gives TKNEV0008, and the letter after it is the
// severity. It is E in these rows except for -918, auto-recovery in process, which is only
// informational and gets I.
TEST(DbeErr, ErrorLineHasPrefixLocationSeverityAndText) {
    struct line_case {
        int status;
        int location;
        const char* message;
        const char* expected;
    };
    // A null message and an empty one both end the line at the status text. Only non-empty text is
    // appended after a colon, as in the "a.dat" row.
    const line_case cases[] = {
        {-21, 457, nullptr, "TKNEV0457E *** recdb database error -21 - incompatible dictionary file\n"},
        {-918, 498, nullptr, "TKNEV0498I *** recdb database error -918 - auto-recovery in process\n"},
        {-902, 43, "", "TKNEV0043E *** recdb database error -902 - page fault\n"},
        {-905, 8, "a.dat", "TKNEV0008E *** recdb database error -905 - error opening file: a.dat\n"},
        {-35, 1234, nullptr, "TKNEV1234E *** recdb database error -35 - database, path or file name too long\n"},
        {-939, 47, nullptr, "TKNEV0047E *** recdb database error -939 - database is read-only\n"},
    };
    for (const line_case& c : cases) {
        // A fresh capture for each row keeps the text to one line, so it can be compared whole.
        StderrCapture err;
        const int rc =
            c.message == nullptr ? db_err(c.status, c.location) : db_err(c.status, c.location, "%s", c.message);
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(db_status, c.status);
        EXPECT_EQ(err.text(), c.expected);
    }
}

// A positive status is an outcome rather than an error: it is returned and recorded in db_status,
// but no line is written.
TEST(DbeErr, PositiveStatusesPrintNothing) {
    StderrCapture err;
    EXPECT_EQ(db_err(DB_NOT_FOUND, 12), DB_NOT_FOUND);
    EXPECT_EQ(db_status, DB_NOT_FOUND);
    EXPECT_EQ(err.text(), "");
}

// The line names -916, yet the call returns 0 and leaves db_status at 0, so a caller that tests
// either one carries on.
TEST(DbeErr, DebugCheckIsPrintedButLeavesStatusZero) {
    StderrCapture err;
    EXPECT_EQ(db_err(DB_E_DEBUG_CHECK, 149), DB_OKAY);
    EXPECT_EQ(db_status, DB_OKAY);
    EXPECT_EQ(err.text(), "TKNEV0149E *** recdb database error -916 - debug check interrupt\n");
}

// Writing the line may itself change errno, so db_err has to preserve it for callers that look at
// it after reporting.
TEST(DbeErr, KeepsErrno) {
    StderrCapture err;
    errno = EIO;
    db_err(DB_E_SYSTEM, 61, "x");
    EXPECT_EQ(errno, EIO);
}

TEST(DbeErr, EveryErrorHasItsOwnText) {
    std::vector<std::string> seen;
    // Each text is compared with those seen before it, so a duplicate fails at the later status,
    // which the message prints.
    auto check = [&](int s) {
        const std::string text = db_status_text(s);
        EXPECT_NE(text, "unknown error") << s;
        for (const std::string& t : seen) {
            EXPECT_NE(t, text) << s;
        }
        seen.push_back(text);
    };
    for (int s = -1; s >= -50; --s) {
        check(s);
    }
    for (int s = -900; s >= -926; --s) {
        check(s);
    }
    // This status lies outside both ranges above; inside one, it would fail as a duplicate of
    // itself.
    check(DB_E_READ_ONLY);
    EXPECT_STREQ(db_status_text(-1), "database not opened");
    EXPECT_STREQ(db_status_text(-50), "invalid internal ID");
    EXPECT_STREQ(db_status_text(-900), "no more space on file");
    EXPECT_STREQ(db_status_text(-926), "problem in shared memory lock manager");
    EXPECT_STREQ(db_status_text(-60), "unknown error");
}

// The second argument picks the letter: 0 gives E, 1 gives W and 2 gives I. Each line ends in
// exactly one newline, whether or not the format brings its own.
TEST(DbeNote, NoteLinesGoToStandardOutputWithTheirLetter) {
    StdoutCapture out;
    db_note(550, 1, "Bad deleted rec (%ld)\n", 7L);
    db_note(605, 2, "Rollforward recovery using \"%s\" finished %s", "recdb.tjf", "today");
    db_note(548, 0, "*** recdb auto-recovery of '%s' failed, exiting", "x.log");
    EXPECT_EQ(out.text(),
              "TKNEV0550W Bad deleted rec (7)\n"
              "TKNEV0605I Rollforward recovery using \"recdb.tjf\" finished today\n"
              "TKNEV0548E *** recdb auto-recovery of 'x.log' failed, exiting\n");
}

// Unlike db_err, this report goes to standard output, starts with a newline and has no TKNEV
// prefix.
TEST(DbeNote, PlainReport) {
    StdoutCapture out;
    EXPECT_EQ(db_err_plain(DB_E_NO_MEMORY), DB_E_NO_MEMORY);
    EXPECT_EQ(out.text(), "\n*** recdb database error -904 - unable to allocate sufficient memory\n");
}

// The hook is a plain function and cannot capture, so its calls are collected here. The text is
// copied into a string, so an entry does not depend on the pointer staying valid.
std::vector<std::pair<int, std::string>> g_hooked;

void hook(int status, const char* text) { g_hooked.emplace_back(status, text); }

TEST(DbeErr, HookReceivesStatusAndTextInsteadOfTheLine) {
    g_hooked.clear();
    ASSERT_EQ(d_errhook(hook, nullptr), DB_OKAY);
    {
        StderrCapture err;
        EXPECT_EQ(d_init(nullptr, CURR_DB), DB_E_NOT_OPEN);
        // The hook gets the bare status text, without "ignored". The positive status on the next
        // line does not reach it, so three calls leave two entries.
        db_err(DB_E_READ, 461, "ignored");
        db_err(DB_DUPLICATE, 1);
        EXPECT_EQ(err.text(), "");
    }
    ASSERT_EQ(g_hooked.size(), 2u);
    EXPECT_EQ(g_hooked[0], std::make_pair(-1, std::string("database not opened")));
    EXPECT_EQ(g_hooked[1], std::make_pair(-914, std::string("error reading from a database/overflow file")));

    // A null hook brings the printed lines back. Left installed, the hook would swallow the lines
    // that later tests in this process expect.
    ASSERT_EQ(d_errhook(nullptr, nullptr), DB_OKAY);
    StderrCapture err;
    d_init(nullptr, CURR_DB);
    EXPECT_EQ(err.text(), "TKNEV0496E *** recdb database error -1 - database not opened\n");
    EXPECT_EQ(g_hooked.size(), 2u);
}

TEST(DbeCheck, CallsThatNeedADatabaseFailBeforeOpen) {
    StderrCapture err;
    EXPECT_EQ(d_init(nullptr, CURR_DB), DB_E_NOT_OPEN);
    EXPECT_EQ(d_fileinit(0, nullptr, CURR_DB), DB_E_NOT_OPEN);
    DB_FILESTAT st;
    EXPECT_EQ(d_filestat("x", &st, nullptr, CURR_DB), DB_E_NOT_OPEN);
    EXPECT_EQ(db_status, DB_E_NOT_OPEN);
}

// A task struct with a null ctx is an error, unlike the null task pointer passed elsewhere, which
// selects the default context.
TEST(DbeCheck, NullContextIsAnInvalidPointer) {
    DB_TASK_S none{nullptr};
    StderrCapture err;
    EXPECT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, &none), DB_E_INVALID_POINTER);
    EXPECT_EQ(d_closetask(&none), DB_E_INVALID_POINTER);
}

class DbeTasks : public MemEngine {};

// With a database open, a bad number gives -4 at location 497; with none open, the same call gives
// -1 at location 496.
TEST_F(DbeTasks, DatabaseNumberBeyondTheOpenOnesIsRefused) {
    open_sample();
    StderrCapture err;
    EXPECT_EQ(d_init(nullptr, 1), DB_E_INVALID_DB);
    EXPECT_EQ(err.text(), "TKNEV0497E *** recdb database error -4 - invalid database\n");
    EXPECT_EQ(d_init(nullptr, -2), DB_E_INVALID_DB);
}

TEST_F(DbeTasks, CloseTaskWithOpenDatabaseKeepsTheContext) {
    DB_TASK_S task{};
    ASSERT_EQ(d_opentask(&task), DB_OKAY);
    ASSERT_NE(task.ctx, nullptr);
    // The list holds only contexts made by d_opentask: the default one is not counted, which is
    // why the list is empty at the end.
    EXPECT_EQ(dbe_tasks().size(), 1u);
    put_dictionary("tdb", dbe_testing::sample_schema());
    ASSERT_EQ(d_open("tdb", "o", &task), DB_OKAY);
    {
        StderrCapture err;
        EXPECT_EQ(d_closetask(&task), DB_E_NOT_CLOSED);
        EXPECT_EQ(err.text(), "TKNEV0276E *** recdb database error -48 - database not closed\n");
    }
    // The refused close must leave the context listed and usable, because d_close still needs it
    // to close the database.
    EXPECT_EQ(dbe_tasks().size(), 1u);
    ASSERT_EQ(d_close(&task), DB_OKAY);
    EXPECT_EQ(d_closetask(&task), DB_OKAY);
    EXPECT_EQ(task.ctx, nullptr);
    EXPECT_TRUE(dbe_tasks().empty());
    // The closed context was the current one, so the engine has to fall back to the default rather
    // than keep pointing at it.
    EXPECT_EQ(dbe_task(), dbe_default_task());
}

TEST_F(DbeTasks, SwitchingKeepsEachContextsState) {
    DB_TASK_S a{}, b{};
    ASSERT_EQ(d_opentask(&a), DB_OKAY);
    ASSERT_EQ(d_opentask(&b), DB_OKAY);
    put_dictionary("tdb", dbe_testing::sample_schema());
    ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, &a), DB_OKAY);
    // Two tasks may not share a user identity.
    setenv("DBUSERID", "first", 1);
    ASSERT_EQ(d_open("tdb", "o", &a), DB_OKAY);
    const DB_ADDR sys_a = a.ctx->curr_rec;
    EXPECT_NE(sys_a, 0u);

    // Naming b in any call makes it current. Clearing TXLOG leaves b with REUSE alone, so a new
    // context starts with REUSE and TXLOG, and the FORCE_SYNC set on a has not leaked into b.
    ASSERT_EQ(d_off_opt(DB_OPT_TXLOG, &b), DB_OKAY);
    EXPECT_EQ(dbe_task(), b.ctx);
    EXPECT_EQ(b.ctx->open_state, 0);
    EXPECT_EQ(b.ctx->options, DB_OPT_REUSE);

    // An option word of 0 sets nothing, so this call only switches back to a, whose state must be
    // as it was left.
    ASSERT_EQ(d_on_opt(0, &a), DB_OKAY);
    EXPECT_EQ(dbe_task(), a.ctx);
    EXPECT_EQ(a.ctx->open_state, 2);
    EXPECT_EQ(a.ctx->curr_rec, sys_a);
    EXPECT_EQ(a.ctx->options, DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC);

    ASSERT_EQ(d_close(&a), DB_OKAY);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // open databases.
    unsetenv("DBUSERID");
    EXPECT_EQ(d_closetask(&a), DB_OKAY);
    EXPECT_EQ(d_closetask(&b), DB_OKAY);
}

// DBUSERID is not set here, so both tasks fall back to the same identity, the "recdb" named in the
// error line.
TEST_F(DbeTasks, SecondTaskWithTheSameUserIdentityIsRefused) {
    DB_TASK_S a{}, b{};
    ASSERT_EQ(d_opentask(&a), DB_OKAY);
    ASSERT_EQ(d_opentask(&b), DB_OKAY);
    put_dictionary("tdb", dbe_testing::sample_schema());
    ASSERT_EQ(d_open("tdb", "o", &a), DB_OKAY);
    {
        StderrCapture err;
        EXPECT_EQ(d_open("tdb", "o", &b), DB_E_USER_ID_IN_USE);
        EXPECT_EQ(err.text(), "TKNEV0094E *** recdb database error -921 - DBUSERID is already being used: recdb\n");
    }
    // The refused open leaves b with nothing open, so b can be closed below without a d_close of
    // its own.
    EXPECT_EQ(b.ctx->open_state, 0);
    ASSERT_EQ(d_close(&a), DB_OKAY);
    EXPECT_EQ(d_closetask(&a), DB_OKAY);
    EXPECT_EQ(d_closetask(&b), DB_OKAY);
}

}  // namespace
