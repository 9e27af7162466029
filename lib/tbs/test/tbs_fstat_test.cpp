// File-status records: status of local files, conversions, modes, access
// check, printed forms and text modes.
#include "lib/tbs/tbs_fstat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/tbs/test/fstat_util.h"

namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory named after the process id, so parallel runs of the program
// do not collide. Tests within one run share the name, which is why TearDown removes the tree: a
// file left over would keep its old times and mode. GoogleTest runs TearDown after a failed
// assertion too.
class TbsFstatFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tbs_fstat_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* leaf) const { return (dir_ / leaf).string(); }

    fs::path dir_;
};

// Sends a regular file, a directory, a FIFO and /dev/null through the same call and checks the
// type, and for the file the other fields as well.
TEST_F(TbsFstatFiles, TypesOwnersAndWholeSecondTimes) {
    const std::string file = path("f");
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0640);
        ASSERT_GE(fd, 0);
        // The write comes before the chmod because Linux may clear the set-user-id and
        // set-group-id bits when an unprivileged process writes to a file. The chmod also makes
        // the 0640 and the creation mask irrelevant to the expected mode.
        ASSERT_EQ(5, ::write(fd, "hello", 5));
        ::close(fd);
    }
    ::chmod(file.c_str(), 06751 | 01000);
    ASSERT_EQ(0, ::mkfifo(path("p").c_str(), 0600));

    tbs_fstat_db_s st;
    int err = 0;
    ASSERT_EQ(0, tbs_get_fstat_db(file.c_str(), 1, &st, &err));
    EXPECT_EQ(TBS_FTYPE_REG, st.type);
    EXPECT_EQ(06751u, st.mode);  // the sticky bit is not part of the mode
    EXPECT_EQ(1u, st.nlink);
    EXPECT_EQ(0u, st.spare);
    EXPECT_EQ(5, st.size);
    // The inode number is expected as 0 and both owners as the nobody sid, although the file on
    // disk has a real inode and owner. Code that needs these values cannot take them from this
    // call with these arguments.
    EXPECT_EQ(0u, st.ino);
    EXPECT_EQ(1, credutl_sid_eq(&st.usid, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(1, credutl_sid_eq(&st.gsid, &CREDUTL_SID_NOBODY));
    // File systems usually keep finer times; the record holds whole seconds, so a comparison with
    // a time from stat must drop the fraction first.
    EXPECT_EQ(0, st.atime.tv_usec);
    EXPECT_EQ(0, st.mtime.tv_usec);
    EXPECT_EQ(0, st.ctime.tv_usec);

    ASSERT_EQ(0, tbs_get_fstat_db(dir_.c_str(), 1, &st, &err));
    EXPECT_EQ(TBS_FTYPE_DIR, st.type);
    ASSERT_EQ(0, tbs_get_fstat_db(path("p").c_str(), 1, &st, &err));
    EXPECT_EQ(TBS_FTYPE_FIFO, st.type);
    // To the system /dev/null is a character device, but it is expected under its own type, so the
    // device has to be told apart by more than its file type bits.
    ASSERT_EQ(0, tbs_get_fstat_db("/dev/null", 1, &st, &err));
    EXPECT_EQ(TBS_FTYPE_NULL, st.type);
}

// Checks both outcomes of xtime = max(mtime, ctime): first with a new file, then with a
// modification time set ahead of the change time.
TEST_F(TbsFstatFiles, XtimeIsTheLaterOfModificationAndChange) {
    const std::string file = path("x");
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    tbs_fstat_db_s st;
    int err = 0;
    ASSERT_EQ(0, tbs_get_fstat_db(file.c_str(), 1, &st, &err));
    // Just made: the change time is not earlier than the modification time.
    EXPECT_EQ(st.ctime.tv_sec, st.xtime.tv_sec);

    // A modification time in the future: the change time is earlier.
    struct timeval times[2] = {{100, 0}, {st.ctime.tv_sec + 100000, 0}};
    // utimes takes the access time first and the modification time second, while the system itself
    // sets the change time to the present. The 100000 seconds, nearly 28 hours, keep the
    // modification time well ahead of it, so xtime has to switch from ctime to mtime.
    ASSERT_EQ(0, ::utimes(file.c_str(), times));
    ASSERT_EQ(0, tbs_get_fstat_db(file.c_str(), 1, &st, &err));
    EXPECT_EQ(st.mtime.tv_sec, st.xtime.tv_sec);
    EXPECT_LT(st.ctime.tv_sec, st.xtime.tv_sec);
    EXPECT_EQ(100, st.atime.tv_sec);
}

TEST_F(TbsFstatFiles, MissingFileGivesTheErrorNumber) {
    tbs_fstat_db_s st;
    int err = 0;
    // A failure is reported by the return value 1, with the errno value delivered through the last
    // argument.
    EXPECT_EQ(1, tbs_get_fstat_db(path("missing").c_str(), 1, &st, &err));
    EXPECT_EQ(ENOENT, err);
}

// Gives the fields mostly different values, so that two swapped fields show up in a comparison.
// mtime and ctime share second 20 and differ in their microseconds, 5 against 2, to make the
// choice of xtime depend on them.
tbs_fstat_t classic() {
    tbs_fstat_t f{};
    f.type = TBS_FTYPE_REG;
    f.mode = 0644;
    f.nlink = 2;
    f.uid = 1000;
    f.gid = 100;
    f.size = 1234;
    f.blsz = 4096;
    f.rdev = 7;
    f.blks = 3;
    f.fsid = 9;
    f.ino = 77;
    f.atime = {10, 1};
    f.mtime = {20, 5};
    f.ctime = {20, 2};
    return f;
}

TEST(TbsFstatConvert, ToDatabaseFormWithAndWithoutMapping) {
    const tbs_fstat_t f = classic();
    tbs_fstat_db_s db;
    // The 0xee fill makes a field that the conversion leaves unset fail its check; a zeroed record
    // would let the test of spare pass by accident.
    std::memset(&db, 0xee, sizeof db);
    ASSERT_EQ(0, tbs_fstat_cvt_to_db(&f, 0, &db));
    EXPECT_EQ(f.type, db.type);
    EXPECT_EQ(f.mode, db.mode);
    EXPECT_EQ(f.nlink, db.nlink);
    EXPECT_EQ(0u, db.spare);
    EXPECT_EQ(1, credutl_sid_eq(&db.usid, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(1, credutl_sid_eq(&db.gsid, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(1234, db.size);
    EXPECT_EQ(77u, db.ino);
    // Same second: the later microseconds decide.
    EXPECT_EQ(20, db.xtime.tv_sec);
    EXPECT_EQ(5, db.xtime.tv_usec);

    // With the flag 0 above both owners became the nobody sid; with 1 they are the sids that
    // credutl derives from uid 1000 and gid 100. The same record is reused, so the old sids have
    // to be overwritten.
    ASSERT_EQ(0, tbs_fstat_cvt_to_db(&f, 1, &db));
    credutl_sid_t u, g;
    credutl_uid_to_sid(&u, 1000);
    credutl_gid_to_sid(&g, 100);
    EXPECT_EQ(1, credutl_sid_eq(&db.usid, &u));
    EXPECT_EQ(1, credutl_sid_eq(&db.gsid, &g));

    // Mapped back, the ids return.
    tbs_fstat_t back{};
    ASSERT_EQ(0, tbs_fstat_cvt_from_db(&db, 1, &back));
    EXPECT_EQ(1000u, back.uid);
    EXPECT_EQ(100u, back.gid);
}

// Shows what a round trip loses: blsz goes in as 4096 and returns as 1024, and rdev 7, blks 3 and
// fsid 9 return as 0. Size, inode and the separate times survive.
TEST(TbsFstatConvert, FromDatabaseFormFillsTheClassicFields) {
    const tbs_fstat_t f = classic();
    tbs_fstat_db_s db;
    tbs_fstat_cvt_to_db(&f, 0, &db);
    tbs_fstat_t out;
    std::memset(&out, 0xee, sizeof out);
    ASSERT_EQ(0, tbs_fstat_cvt_from_db(&db, 0, &out));
    // The nobody sid without mapping becomes 0xFFFFFFFE, which is -2 as an unsigned 32-bit id, not
    // the 1000 and 100 that went in.
    EXPECT_EQ(0xFFFFFFFEu, out.uid);
    EXPECT_EQ(0xFFFFFFFEu, out.gid);
    EXPECT_EQ(1234u, out.size);
    EXPECT_EQ(1024u, out.blsz);
    EXPECT_EQ(0u, out.rdev);
    EXPECT_EQ(0u, out.blks);
    EXPECT_EQ(0u, out.fsid);
    EXPECT_EQ(77u, out.ino);
    EXPECT_EQ(20, out.mtime.tv_sec);
    EXPECT_EQ(2, out.ctime.tv_usec);
}

// The accepted sizes end at 2^31 - 1, although the classic size field is compared as an unsigned
// value. 3 << 30 is 3221225472 and would fit 32 unsigned bits, yet it is refused; 1 << 32 would be
// cut to 0 in 32 bits, and -1 covers negative sizes.
TEST(TbsFstatConvert, SizesTheClassicFormCannotHoldAreRefusedUntouched) {
    tbs_fstat_db_s db{};
    tbs_fstat_t out;
    for (int64_t size : {int64_t{3} << 30, int64_t{1} << 31, int64_t{1} << 32, int64_t{-1}}) {
        db.size = size;
        // Each byte gets a known pattern before the call, so the loop below finds a partial write
        // even in padding. 1077 is the status that stands for EFBIG in the error number
        // conversions.
        std::memset(&out, 0x5a, sizeof out);
        EXPECT_EQ(1077, tbs_fstat_cvt_from_db(&db, 0, &out)) << size;
        for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(0x5a, reinterpret_cast<unsigned char*>(&out)[i]);
    }
    // 2147483647 is the largest size accepted, one below the 1 << 31 refused above.
    db.size = (int64_t{1} << 31) - 1;
    EXPECT_EQ(0, tbs_fstat_cvt_from_db(&db, 0, &out));
    EXPECT_EQ(0x7FFFFFFFu, out.size);
}

TEST(TbsFstatConvert, FullFormCarriesEverythingPlusTheRoleMap) {
    tbs_fstat_db_s db{};
    db.type = 2;
    db.mode = 0755;
    db.nlink = 3;
    db.spare = 9;
    // This function takes the uid first and the destination second, the reverse of
    // credutl_uid_to_sid used in the mapping test.
    credutl_unix_uid_to_sid(5, &db.usid);
    db.gsid = CREDUTL_SID_DONTCARE;
    // 5 << 32 is 21474836480, which needs more than 32 bits, so a narrowing on the way to the full
    // form or back would change it.
    db.size = int64_t{5} << 32;
    db.ino = 11;
    db.xtime = {4, 4};
    db.atime = {1, 1};
    db.mtime = {2, 2};
    db.ctime = {3, 3};
    tbs_fstat_full_t full;
    std::memset(&full, 0xee, sizeof full);
    ASSERT_EQ(0, tbs_fstat_cvt_to_full(&db, &full));
    // The conversion itself sets the role map id to 0; a caller that has one must store it
    // afterwards. On the way back the id has no counterpart, so 0x1234 does not disturb the
    // comparison.
    EXPECT_EQ(0u, full.rolemap_dbid);
    EXPECT_EQ(db.size, full.size);
    full.rolemap_dbid = 0x1234;
    tbs_fstat_db_s back{};
    ASSERT_EQ(0, tbs_fstat_cvt_from_full(&full, &back));
    EXPECT_TRUE(fstat_db_same(db, back));
}

// The bits kept are 06777. For example 07755 loses 01000 and becomes 06755, and S_IFREG | 05644
// loses the file type and 01000 and becomes 04644. The value with all 32 bits set is the
// exception: it passes through unmasked.
TEST(TbsFstatModes, PermissionBitsOnly) {
    EXPECT_EQ(0777u, tbs_fmode_t_to_mode_t(0x1FF));
    EXPECT_EQ(06755u, tbs_fmode_t_to_mode_t(07755));  // sticky bit dropped
    EXPECT_EQ(static_cast<mode_t>(0xFFFFFFFFu), tbs_fmode_t_to_mode_t(0xFFFFFFFFu));
    EXPECT_EQ(04644u, tbs_mode_t_to_fmode_t(S_IFREG | 05644));
    EXPECT_EQ(0700u, tbs_mode_t_to_fmode_t(S_IFDIR | 0700));
}

TEST(TbsFstatModes, CreationMaskIsRemoved) {
    ::umask(027);
    // The mask is recorded after umask has changed it, so that tbs_umask_fmode works with 027.
    // 0777 without 027 is 0750; 04666 without it is 04640, which shows that the set-user-id bit
    // stays.
    sysutl_record_umask();
    EXPECT_EQ(0750u, tbs_umask_fmode(0777));
    EXPECT_EQ(04640u, tbs_umask_fmode(04666));
}

// Types 0 to 6 have names; other numbers are printed as "type N". 4000000000 exceeds a signed
// 32-bit value, so it would come out negative if it were formatted as signed.
TEST(TbsFstatModes, TypeNames) {
    const std::pair<tbs_ftype_t, const char*> names[] = {
        {0, "null"},
        {1, "file"},
        {2, "directory"},
        {3, "block device"},
        {4, "character device"},
        {5, "symbolic link"},
        {6, "named pipe"},
        {9, "type 9"},
        {4000000000u, "type 4000000000"},
    };
    for (const auto& n : names) {
        // The caller supplies the buffer, which must hold the longest numbered form; "type
        // 4000000000" takes 15 characters and a terminator.
        char buf[TBS_FTYPE_STR_SIZE];
        EXPECT_STREQ(n.second, tbs_ftype_to_str(n.first, buf));
    }
}

// The dates are printed in local time, so the expected texts hold in one time zone alone. SetUp
// fixes it to UTC, and tzset makes the C library read the changed variable.
class TbsFstatPrint : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(TbsFstatPrint, ClassicForm) {
    tbs_fstat_t f = classic();
    f.atime = {0, 0};
    f.mtime = {86400, 0};
    f.ctime = {1000000000, 0};
    char buf[512];
    ASSERT_EQ(0, tbs_format_fstat(&f, sizeof buf, buf));
    EXPECT_STREQ(
        "ino: 77; type: 1; mode: 0644; uid: 1000; gid: 100\n"
        "nlink: 2; size: 1234; blsz: 4096; blks: 3 fsid: 9; rdev 7\n"
        "atime: Thu Jan  1 00:00:00 1970\n"
        "mtime: Fri Jan  2 00:00:00 1970\n"
        "ctime: Sun Sep  9 01:46:40 2001",
        buf);
    // Twenty bytes hold 19 characters and the terminator. The call reports 1 for the cut but still
    // leaves a terminated prefix in the buffer.
    char small[20];
    EXPECT_EQ(1, tbs_format_fstat(&f, sizeof small, small));
    EXPECT_STREQ("ino: 77; type: 1; m", small);
}

// Holds a size above 32 signed bits and microseconds of 7 and 123456, which the printing tests
// need to tell the plain form from the verbose one.
tbs_fstat_db_s sample_db() {
    tbs_fstat_db_s db{};
    db.type = 1;
    db.mode = 0640;
    db.nlink = 1;
    db.usid = CREDUTL_SID_NOBODY;
    db.gsid = CREDUTL_SID_DONTCARE;
    db.size = int64_t{3} << 30;
    db.ino = 12;
    db.xtime = {86400, 0};
    db.atime = {0, 7};
    db.mtime = {86400, 0};
    db.ctime = {60, 123456};
    return db;
}

TEST_F(TbsFstatPrint, DatabaseFormPlainAndVerbose) {
    const tbs_fstat_db_s db = sample_db();
    char usid[CREDUTL_SID_STR_SIZE], gsid[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&db.usid, usid);
    credutl_sid_to_str(&db.gsid, gsid);
    char buf[1024];
    ASSERT_EQ(0, tbs_format_fstat_db(&db, sizeof buf, buf));
    EXPECT_EQ(std::string("ino: 12; type: 1; mode: 0640\nusid: ") + usid + "\ngsid: " + gsid +
                  "\nnlink: 1; size: 3221225472\n"
                  "atime: Thu Jan  1 00:00:00 1970\n"
                  "mtime: Fri Jan  2 00:00:00 1970\n"
                  "ctime: Thu Jan  1 00:01:00 1970",
              buf);
    // The third argument 1 adds a line of seconds and microseconds below each date. The
    // microseconds are not padded: "(0.7)" means 0 seconds and 7 microseconds, not seven tenths of
    // a second.
    ASSERT_EQ(0, tbs_format_fstat_db_new(&db, sizeof buf, 1, buf));
    EXPECT_EQ(std::string("ino: 12; type: 1; mode: 0640\nusid: ") + usid + "\ngsid: " + gsid +
                  "\nnlink: 1; size: 3221225472\n"
                  "atime: Thu Jan  1 00:00:00 1970\n       (0.7)\n"
                  "mtime: Fri Jan  2 00:00:00 1970\n       (86400.0)\n"
                  "ctime: Thu Jan  1 00:01:00 1970\n       (60.123456)",
              buf);
    // "ino: 12" is 7 characters, so it fills the 8 bytes exactly with its terminator, and the cut
    // falls before the semicolon.
    char small[8];
    EXPECT_EQ(1, tbs_format_fstat_db(&db, sizeof small, small));
    EXPECT_STREQ("ino: 12", small);
}

TEST_F(TbsFstatPrint, FullForm) {
    tbs_fstat_full_t full;
    const tbs_fstat_db_s db = sample_db();
    tbs_fstat_cvt_to_full(&db, &full);
    // Set after the conversion, which writes 0 there. The printed form shows it in hexadecimal, 42
    // as 0x2a, and also adds the xtime line that the database form leaves out.
    full.rolemap_dbid = 0x2a;
    char usid[CREDUTL_SID_STR_SIZE], gsid[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&db.usid, usid);
    credutl_sid_to_str(&db.gsid, gsid);
    char buf[1024];
    ASSERT_EQ(0, tbs_format_fstat_full(&full, sizeof buf, buf));
    EXPECT_EQ(std::string("ino: 12; type: 1; mode: 0640; rolemap dbid: 0x2a\nusid: ") + usid + "\ngsid: " + gsid +
                  "\nnlink: 1; size: 3221225472\n"
                  "xtime: Fri Jan  2 00:00:00 1970\n"
                  "atime: Thu Jan  1 00:00:00 1970\n"
                  "mtime: Fri Jan  2 00:00:00 1970\n"
                  "ctime: Thu Jan  1 00:01:00 1970",
              buf);
    EXPECT_EQ(1, tbs_format_fstat_full(&full, 10, buf));
}

// Nine accepted names fall on four modes, so the way back gives one fixed name per mode: "pc" is
// read as msdos and printed as "msdos".
TEST(TbsTextMode, NamesBothWays) {
    const std::pair<const char*, tbs_text_mode_t> accepted[] = {
        {"unix", TBS_TEXT_MODE_UNIX},   {"normal", TBS_TEXT_MODE_UNIX},      {"transparent", TBS_TEXT_MODE_UNIX},
        {"msdos", TBS_TEXT_MODE_MSDOS}, {"pc", TBS_TEXT_MODE_MSDOS},         {"insert_cr", TBS_TEXT_MODE_MSDOS},
        {"mac", TBS_TEXT_MODE_MAC},     {"cvt_nl_to_cr", TBS_TEXT_MODE_MAC}, {"strip_cr", TBS_TEXT_MODE_STRIP_CR},
    };
    for (const auto& a : accepted) {
        // Starts outside the four modes, so a call that returned 0 without storing a result would
        // fail the comparison.
        tbs_text_mode_t m = static_cast<tbs_text_mode_t>(-1);
        EXPECT_EQ(0, tbs_str_to_text_mode(a.first, &m)) << a.first;
        EXPECT_EQ(a.second, m) << a.first;
    }
    // Matching is exact: another case, a trailing blank, the empty string and an unlisted name
    // give 1001. The variable keeps its earlier value, so callers can preset a default.
    for (const char* bad : {"PC", "Unix", "", "strip_cr ", "dos"}) {
        tbs_text_mode_t m = TBS_TEXT_MODE_MAC;
        EXPECT_EQ(1001, tbs_str_to_text_mode(bad, &m)) << bad;
        EXPECT_EQ(TBS_TEXT_MODE_MAC, m);
    }
    EXPECT_STREQ("unix", tbs_text_mode_to_str(TBS_TEXT_MODE_UNIX));
    EXPECT_STREQ("msdos", tbs_text_mode_to_str(TBS_TEXT_MODE_MSDOS));
    EXPECT_STREQ("mac", tbs_text_mode_to_str(TBS_TEXT_MODE_MAC));
    EXPECT_STREQ("strip_cr", tbs_text_mode_to_str(TBS_TEXT_MODE_STRIP_CR));
}

TEST(TbsTextModeDeathTest, AModeOutsideTheFourIsAnInternalContradiction) {
    // GoogleTest runs the call in a child process and looks for the assertion text on its standard
    // error, so the abort does not end the other tests. The value 4 is the first past the four
    // modes.
    EXPECT_DEATH(tbs_text_mode_to_str(static_cast<tbs_text_mode_t>(4)), "text_mode < sizeof");
}

}  // namespace
