// The option word and the country table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::MemEngine;
using dbe_testing::sample_schema;
using dbe_testing::StderrCapture;

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// The default bound of 32 is longer than the strings these tests pass, so without a third argument
// the ends of the strings decide and not the bound.
int compare(const char* a, const char* b, int n = 32) { return dbe_ctb_compare(dbe_task(), a, b, n); }

// Reduces a result to -1, 0 or 1, so a test can check the direction of a comparison without fixing
// its size.
int sign(int v) { return (v > 0) - (v < 0); }

class DbeOptions : public MemEngine {};

TEST_F(DbeOptions, BitsAreSetAndCleared) {
    EXPECT_EQ(dbe_task()->options, DB_OPT_REUSE | DB_OPT_TXLOG);
    ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC | DB_OPT_CLOSE_FILES, nullptr), DB_OKAY);
    ASSERT_EQ(d_off_opt(DB_OPT_TXLOG, nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->options, DB_OPT_REUSE | DB_OPT_FORCE_SYNC | DB_OPT_CLOSE_FILES);
    // Neither call asked for case folding and no database is open, so no table has been built.
    EXPECT_FALSE(dbe_task()->ctb);
}

TEST_F(DbeOptions, CaseFoldingComesAndGoes) {
    ASSERT_EQ(d_on_opt(DB_OPT_IGNORECASE, nullptr), DB_OKAY);
    // The option builds a table by itself, with no database open and no country file read.
    ASSERT_TRUE(dbe_task()->ctb);
    EXPECT_EQ(compare("Hello World", "hELLO wORLD"), 0);
    // Plain byte order would give the opposite answer: 'a' is 97 and 'B' is 66.
    EXPECT_LT(compare("apple", "BANANA"), 0);
    ASSERT_EQ(d_off_opt(DB_OPT_IGNORECASE, nullptr), DB_OKAY);
    // Back to byte order, where 'h' (104) sorts after 'H' (72).
    EXPECT_GT(compare("hello", "HELLO"), 0);
    EXPECT_EQ(compare("same", "same"), 0);
}

TEST_F(DbeOptions, CountryTableFromItsFile) {
    // '#' sorts as "SS"; 'a' and 'b' share a sort character and differ in
    // their secondary value.
    mem_.put("ctb/recdb.ctb", text("ignorecase\r\n#,#,0,SS\na,a,1,a\nb,b,2,a\n\nz,z,0,A\n"));
    // The directory has to be set before the open, because the open is what reads the table. It is
    // given without a slash and still finds ctb/recdb.ctb.
    ASSERT_EQ(d_countrydir("ctb", nullptr), DB_OKAY);
    open_sample();
    db_task_ctx* ctx = dbe_task();
    // Set by the first line of the file; the test never calls d_on_opt.
    EXPECT_TRUE(ctx->options & DB_OPT_IGNORECASE);
    ASSERT_TRUE(ctx->ctb);
    // One character against two: '#' expands to "SS", and folding turns "ss" into the same text.
    EXPECT_EQ(compare("#", "ss"), 0);
    EXPECT_EQ(compare("ss", "#"), 0);
    // The expansion "SS" meets "ST", so the second letter decides.
    EXPECT_LT(compare("#", "st"), 0);
    // The sort characters tie, so the secondary values decide: 1 for 'a' against 2 for 'b'.
    EXPECT_EQ(sign(compare("a", "b")), -1);
    EXPECT_EQ(sign(compare("b", "a")), 1);
    // Reading stopped at the empty line.
    EXPECT_EQ(ctx->ctb['z'].sort1, 'Z');
    // Case folding makes 'a' sort as 'A' again; its secondary value stays.
    EXPECT_EQ(ctx->ctb['a'].sort1, 'A');
    EXPECT_EQ(ctx->ctb['a'].sub, 1);
    // Length bounds the comparison; the longer string sorts after.
    EXPECT_EQ(compare("abcX", "abcY", 3), 0);
    EXPECT_GT(compare("abcd", "abc"), 0);
    EXPECT_LT(compare("ab", "abc"), 0);
    // The table goes with the close; folding chosen before stays in force.
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    EXPECT_FALSE(ctx->ctb);
    // This file has no ignorecase line, so the folding seen below can come only from the option
    // word that outlived the close.
    mem_.put("ctb/recdb.ctb", text("q,q,0,q\n"));
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    ASSERT_TRUE(ctx->ctb);
    EXPECT_EQ(compare("MiXeD", "mixed"), 0);
}

TEST_F(DbeOptions, BadSortTextFailsTheOpen) {
    struct ctb_case {
        const char* file;
        int status;
    };
    // A sort text of three characters, a line without commas and a line with two fields are all
    // refused. An empty file and an empty first line are not errors; they just give no entries.
    const ctb_case cases[] = {
        {"a,a,0,xyz\n", -47},   {"abc\n", -47}, {"a,a\n", -47}, {"", 0}, {"\n", 0},
        {"a,a,70000,a\n", -47},  // a secondary value beyond 16 bits
    };
    put_dictionary("tdb", sample_schema());
    for (const ctb_case& c : cases) {
        mem_.put("recdb.ctb", text(c.file));
        // A new capture for each case keeps one open's message out of the next check.
        StderrCapture err;
        EXPECT_EQ(d_open("tdb", "o", nullptr), c.status) << c.file;
        if (c.status != 0) {
            EXPECT_EQ(
                err.text().rfind("TKNEV0391E *** recdb database error -47 - invalid country table sort string", 0), 0u)
                << err.text();
            EXPECT_EQ(dbe_task()->open_state, 0);
        }
        // The result is ignored because after a refused open there is nothing to close.
        d_close(nullptr);
    }
}

TEST_F(DbeOptions, MissingCountryTableIsNoError) {
    open_sample();
    EXPECT_FALSE(dbe_task()->ctb);
}

TEST_F(DbeOptions, CountryDirectory) {
    StderrCapture err;
    EXPECT_EQ(d_countrydir(std::string(1025, 'c').c_str(), nullptr), DB_E_NAME_TOO_LONG);
    EXPECT_EQ(err.text(), "TKNEV0353E *** recdb database error -35 - database, path or file name too long\n");
    ASSERT_EQ(d_countrydir("here/", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->ctbpath, "here/");
    // Set after d_countrydir and before the open, to show that the directory given by the call
    // wins over the environment.
    setenv("CTBPATH", "env", 1);
    open_sample();
    EXPECT_EQ(dbe_task()->ctbpath, "here/");
    unsetenv("CTBPATH");
}

TEST_F(DbeOptions, OverlongEnvironmentSettingsEndTheOpen) {
    put_dictionary("tdb", sample_schema());
    struct env_case {
        const char* name;
        size_t length;
        // The number that the message carries after TKNEV; it tells which setting was refused, as
        // the status is the same for all five.
        int location;
    };
    const env_case cases[] = {
        {"DBDPATH", 2046, 472}, {"DBFPATH", 2049, 473}, {"DBWDIR", 1024, 474},
        {"CTBPATH", 1023, 475}, {"LOCKMGR", 1024, 479},
    };
    for (const env_case& c : cases) {
        setenv(c.name, std::string(c.length, 'e').c_str(), 1);
        StderrCapture err;
        EXPECT_EQ(d_open("tdb", "o", nullptr), DB_E_NAME_TOO_LONG) << c.name;
        char prefix[32];
        // Padded to four digits, so 472 gives "TKNEV0472E".
        std::snprintf(prefix, sizeof prefix, "TKNEV%04dE", c.location);
        EXPECT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
        // The environment belongs to the whole process: a setting left behind would also be
        // overlong in the next case and could be the one reported.
        unsetenv(c.name);
    }
}

}  // namespace
