/*
 * Checks how names are turned into full paths: through search lists split at semicolons, by
 * wildcard pattern, through PATH for programs, as stored on disk, and as network names built from
 * registry shares. The cases create real files in a temporary directory, call the resolver and
 * compare both the result code and the output buffer. The search-list and pattern functions return
 * 0 for a find, 2 when nothing matches and 1 for an error with errno set, while the UNC functions
 * return -1 on failure. PATH and the registry directory are set through the environment, which
 * belongs to the whole process, so a case that depends on one sets it before its first call.
 */
#include "lib/ks/sys/fileutl_resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/file/test/fileutl_util.h"
#include "lib/nt/ntregy.h"

using fileutl_testing::make_dir;
using fileutl_testing::TempDir;
using fileutl_testing::write_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The mode is set apart from the writing because the program search passes over a bare name
// without execute permission. A failed assertion here ends only this helper, not the calling case.
void make_exec(const std::string& path) {
    write_file(path, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Copies a null-terminated list, so the result stays valid after the list or its area is freed. A
// null list gives an empty vector.
std::vector<std::string> strings(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

// Builds the server part the UNC cases expect: the host name up to its first dot, in capitals, so
// "build01.lan" becomes "BUILD01". Without a dot, find returns npos and substr keeps the whole
// name.
std::string host() {
    std::string name = sysutl_myhostname();
    name = name.substr(0, name.find('.'));
    // toupper is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

// ---- Search lists ---------------------------------------------------------------

TEST(FileutlResolveByExt, FirstAccessibleCandidate) {
    TempDir dir;
    std::string prog = dir / "prog";
    char out[1024];
    // Neither prog, prog.exe nor prog.bat exists yet, which is the plain not-found result 2 rather
    // than an error.
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), 0, ".exe;.bat", sizeof(out), out), 2);
    write_file(prog + ".bat", "");
    ASSERT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), 0, ".exe;.bat", sizeof(out), out), 0);
    EXPECT_EQ(std::string(out), prog + ".bat");
    write_file(prog, "");  // the name itself comes first
    ASSERT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), 0, ".exe;.bat", sizeof(out), out), 0);
    EXPECT_EQ(std::string(out), prog);
    errno = 0;
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), 0, nullptr, 4, out), 1);  // found, but too long
    EXPECT_EQ(errno, ENAMETOOLONG);
    // 2000 bytes cannot fit the 1024-byte buffer, so the result is 1 and not the 2 of an absent
    // file.
    std::string huge(2000, 'x');
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(huge.c_str(), 0, nullptr, sizeof(out), out), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileutlResolveByExt, AccessModeIsTested) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes every access test";
    TempDir dir;
    std::string f = dir / "ro";
    write_file(f, "");
    ASSERT_EQ(chmod(f.c_str(), 0444), 0);
    char out[1024];
    // Mode 4 asks for read access and mode 2 for write access. The 0444 file passes the first; for
    // the second it exists but counts as not found.
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(f.c_str(), 4, nullptr, sizeof(out), out), 0);
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(f.c_str(), 2, nullptr, sizeof(out), out), 2);
}

TEST(FileutlResolveIndex, StartSkipsEntriesAndTheIndexNamesTheDirectory) {
    TempDir dir;
    for (const char* d : {"d0", "d1", "d2"}) make_dir(dir / d);
    write_file(dir / "d0/tool", "");
    write_file(dir / "d2/tool", "");
    // The list has four entries: d0 is 0, d1 is 1, the empty one between the two semicolons is 2,
    // and d2 is 3. The slash after d1 must not be doubled in a result.
    std::string list = dir / "d0" + ";" + (dir / "d1/") + ";;" + (dir / "d2");
    char out[1024];
    int index = -1;
    ASSERT_EQ(fileutl_resolve_pathname_index(list.c_str(), "tool", 0, 0, sizeof(out), out, &index), 0);
    EXPECT_EQ(std::string(out), dir / "d0/tool");
    EXPECT_EQ(index, 0);
    // Starting at 1 passes over the match in d0. d1 holds no tool yet, and the empty entry still
    // takes up a number, so d2 is reported as 3 and not 2.
    ASSERT_EQ(fileutl_resolve_pathname_index(list.c_str(), "tool", 1, 0, sizeof(out), out, &index), 0);
    EXPECT_EQ(std::string(out), dir / "d2/tool");
    EXPECT_EQ(index, 3);
    // A start beyond the last entry, a null list and a null name all give 2, the same as a name
    // that is nowhere.
    EXPECT_EQ(fileutl_resolve_pathname_index(list.c_str(), "tool", 9, 0, sizeof(out), out, &index), 2);
    EXPECT_EQ(fileutl_resolve_pathname_index(nullptr, "tool", 0, 0, sizeof(out), out, &index), 2);
    EXPECT_EQ(fileutl_resolve_pathname(list.c_str(), nullptr, 0, sizeof(out), out), 2);
    EXPECT_EQ(fileutl_resolve_pathname(list.c_str(), "none", 0, sizeof(out), out), 2);

    // Both d1/tool.cmd and d2/tool could now match. The directory comes before the extension in
    // the search order: all of d1 is tried, extensions included, before d2 is reached.
    write_file(dir / "d1/tool.cmd", "");
    ASSERT_EQ(
        fileutl_resolve_pathname_index_with_ext(list.c_str(), "tool", 1, 0, ".exe;.cmd", sizeof(out), out, &index), 0);
    EXPECT_EQ(std::string(out), dir / "d1/tool.cmd");
    EXPECT_EQ(index, 1);
}

// ---- Pattern search ---------------------------------------------------------------

TEST(FileutlResolvePattern, FirstEntryWithMatchesOnly) {
    TempDir dir;
    make_dir(dir / "a");
    make_dir(dir / "b");
    write_file(dir / "a/readme", "");
    for (const char* f : {"b/z.txt", "b/m.txt", "b/a.txt", "b/other"}) write_file(dir / f, "");
    // Directory a is listed twice, as entries 0 and 2, so that a start of 1 can still find readme
    // and shows which of the two was used.
    std::string list = dir / "a" + ";" + (dir / "b") + ";" + (dir / "a");
    stg_area_t area = stg_create_area(1024);
    char** found = nullptr;
    int index = -1;
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "*.txt", 0, 0, area, 1, &found, &index), 0);
    // The files were written in the order z, m, a, so this order can come only from sorting, which
    // the 1 after the area asks for. Entry a has no .txt file and is passed over, making the index
    // 1.
    EXPECT_THAT(strings(found), ElementsAre(dir / "b/a.txt", dir / "b/m.txt", dir / "b/z.txt"));
    EXPECT_EQ(index, 1);
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "*.txt", 0, -8, area, 0, &found, &index), 0);
    // With 0 after the area no order is promised, so only the set of names is compared.
    EXPECT_THAT(strings(found), UnorderedElementsAre(dir / "b/a.txt", dir / "b/m.txt", dir / "b/z.txt"));
    // Without wildcards names compare exactly.
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "readme", 1, 0, area, 0, &found, &index), 0);
    EXPECT_THAT(strings(found), ElementsAre(dir / "a/readme"));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(fileutl_resolve_pattern_index(list.c_str(), "*.none", 0, 0, area, 0, &found, &index), 2);
    // The list has three entries, so a start of 5 leaves nothing to search, even for a pattern
    // that matches everything.
    EXPECT_EQ(fileutl_resolve_pattern_index(list.c_str(), "*", 5, 0, area, 0, &found, &index), 2);
    errno = 0;
    // The bracket is never closed, so the pattern itself is invalid: an error with EINVAL, kept
    // apart from the 2 of a pattern without matches.
    EXPECT_EQ(fileutl_resolve_pattern_index(list.c_str(), "[a", 0, 0, area, 0, &found, &index), 1);
    EXPECT_EQ(errno, EINVAL);
    stg_delete_area(&area);
}

TEST(FileutlResolvePattern, FileEntryIsMatchedByItsLeafAndHeapListsAreFreed) {
    TempDir dir;
    write_file(dir / "single.log", "");
    make_dir(dir / "d");
    write_file(dir / "d/x.log", "");
    std::string list = dir / "single.log" + ";" + (dir / "d");
    char** found = nullptr;
    int index = -1;
    // The first entry is a file, not a directory. Its leaf single.log matches the pattern, so the
    // search ends there and d/x.log is not added.
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "*.log", 0, 0, STG_AREA_HEAP, 1, &found, &index), 0);
    EXPECT_THAT(strings(found), ElementsAre(dir / "single.log"));
    EXPECT_EQ(index, 0);
    fileutl_resolve_pattern_free(STG_AREA_HEAP, found);
    // single.log does not fit x.*, so the file entry is passed over like a directory without
    // matches and the search goes on to entry 1.
    ASSERT_EQ(fileutl_resolve_pattern_index(list.c_str(), "x.*", 0, 0, STG_AREA_HEAP, 1, &found, &index), 0);
    EXPECT_THAT(strings(found), ElementsAre(dir / "d/x.log"));
    EXPECT_EQ(index, 1);
    fileutl_resolve_pattern_free(STG_AREA_HEAP, found);
    // A null list is accepted, so a caller may free without testing first.
    fileutl_resolve_pattern_free(STG_AREA_HEAP, nullptr);
}

// ---- Program names ------------------------------------------------------------------

TEST(FileutlExpandProg, BareExecutableOnThePathComesFirst) {
    TempDir dir;
    make_dir(dir / "p1");
    make_dir(dir / "p2");
    // This file comes first on PATH but cannot be executed, so the search has to go on to p2.
    // There the bare name wins over mytool.exe.
    write_file(dir / "p1/mytool", "not executable");
    make_exec(dir / "p2/mytool");
    make_exec(dir / "p2/mytool.exe");
    make_exec(dir / "p2/script.sh");
    setenv("PATH", (dir / "p1" + ":" + (dir / "p2")).c_str(), 1);
    char out[1024];
    int not_found = -1;
    ASSERT_EQ(fileutl_expand_prog_pn("mytool", &not_found, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), dir / "p2/mytool");
    EXPECT_EQ(not_found, 0);
    ASSERT_EQ(fileutl_expand_prog_pn("script.sh", &not_found, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), dir / "p2/script.sh");
    // A failed search still fills the buffer with the name as given, so the caller has something
    // to run or to show.
    EXPECT_EQ(fileutl_expand_prog_pn("absent", &not_found, out, sizeof(out)), 1);
    EXPECT_STREQ(out, "absent");
    EXPECT_EQ(not_found, 1);
}

TEST(FileutlExpandProg, ExtensionsAfterTheBareName) {
    TempDir dir;
    make_dir(dir / "tools");
    make_dir(dir / "bin");
    // Neither this file nor y.bat is made executable, yet both are found below: a candidate with
    // an added extension does not need the execute permission that a bare name does.
    write_file(dir / "tools/x.cmd", "");
    write_file(dir / "bin/y.bat", "");
    setenv("PATH", (dir / "bin").c_str(), 1);
    char out[1024];
    int not_found = -1;
    std::string x = dir / "tools/x";
    ASSERT_EQ(fileutl_expand_prog_pn(x.c_str(), &not_found, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), x + ".cmd");
    // From here both x and x.cmd exist, and the same call changes its answer to the bare name.
    make_exec(x);
    ASSERT_EQ(fileutl_expand_prog_pn(x.c_str(), &not_found, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), x);
    ASSERT_EQ(fileutl_expand_prog_pn("y", &not_found, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), dir / "bin/y.bat");
    // A name with a directory and a "." is taken as it is.
    std::string dotted = dir / "tools/x.cmd";
    // The file exists, yet the result is 1 and not_found is set, so these do not prove that a file
    // is absent. The buffer holds the name unchanged.
    EXPECT_EQ(fileutl_expand_prog_pn(dotted.c_str(), &not_found, out, sizeof(out)), 1);
    EXPECT_EQ(std::string(out), dotted);
    EXPECT_EQ(not_found, 1);
}

TEST(FileutlExpandProg, CurrentDirectoryOnlyThroughThePath) {
    TempDir dir;
    make_exec(dir / "here");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The program now lies in the current directory, but the first lookup must still fail because
    // PATH does not name that directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("PATH", "/nonexistent", 1);
    char out[1024];
    int not_found = 0;
    EXPECT_EQ(fileutl_expand_prog_pn("here", &not_found, out, sizeof(out)), 1);
    setenv("PATH", "/nonexistent::", 1);  // an empty entry names the current directory
    EXPECT_EQ(fileutl_expand_prog_pn("here", &not_found, out, sizeof(out)), 0);
    // The empty entry is filled in with the directory's full path, so the result stays usable
    // after a change of directory.
    EXPECT_EQ(std::string(out), dir / "here");
    // Goes back before dir is removed, so that later cases do not run in a directory that is gone.
    ASSERT_EQ(chdir(cwd), 0);
}

// ---- True names -------------------------------------------------------------------------

TEST(FileutlTrueName, NamesAsStored) {
    TempDir dir;
    make_dir(dir / "Sub");
    write_file(dir / "Sub/File.txt", "");
    char out[1024];
    ASSERT_EQ(fileutl_get_true_leaf((dir / "Sub/File.txt").c_str(), sizeof(out), out), 0);
    EXPECT_STREQ(out, "File.txt");
    errno = 0;
    EXPECT_EQ(fileutl_get_true_leaf((dir / "Sub/none").c_str(), sizeof(out), out), 1);
    EXPECT_EQ(errno, ENOENT);
    // "File.txt" needs 9 bytes with its terminator, so a size of 4 is refused instead of cutting
    // the name short.
    EXPECT_EQ(fileutl_get_true_leaf((dir / "Sub/File.txt").c_str(), 4, out), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The "." component stays in the result: names are looked up as stored, but the path is not
    // shortened.
    std::string p = dir / "Sub/./File.txt";
    ASSERT_EQ(fileutl_get_true_pname(p.c_str(), sizeof(out), out), 0);
    EXPECT_EQ(std::string(out), p);
    EXPECT_EQ(fileutl_get_true_pname((dir / "Sub/none/x").c_str(), sizeof(out), out), 1);
    // fileutl_get_true_pn writes its result over its argument and takes no size, so it needs a
    // writable array and not the string's own c_str().
    char inplace[1024];
    snprintf(inplace, sizeof(inplace), "%s", p.c_str());
    EXPECT_EQ(fileutl_get_true_pn(inplace), 0);
    EXPECT_EQ(std::string(inplace), p);
}

// ---- UNC forms ----------------------------------------------------------------------------

namespace {

// A new registry directory for each case keeps shares from leaking between them;
// NoSharesKeyIsAnError depends on starting without any.
class FileutlUnc : public ::testing::Test {
protected:
    void SetUp() override {
        make_dir(dir_ / "registry");
        setenv("ORVEL_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    }
    // Registers one share as a REG_MULTI_SZ value: each string ends in a zero byte and one more
    // zero ends the list. For /srv/data that is 12 bytes of remark, 15 of path and the last zero,
    // 28 in all. The zeros are pushed one by one because appending a literal would stop at them.
    // Path comes second, so a reader has to look past the first string.
    static void share(const char* name, const std::string& path) {
        std::string data = "Remark=test";
        data.push_back('\0');
        data += "Path=" + path;
        data.push_back('\0');
        data.push_back('\0');
        HKEY key = nullptr;
        ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "\\System\\CurrentControlSet\\Services\\LanmanServer\\Shares",
                                      name, data.data(), static_cast<uint32_t>(data.size()), REG_MULTI_SZ, &key),
                  0);
        ntregy_close_key(key);
    }
    TempDir dir_;
};

}  // namespace

TEST_F(FileutlUnc, SharedAndAdministrativeForms) {
    share("data", "c:\\data\\");
    share("srv", "/srv/data");
    char out[1024];
    // The share's path ends in a backslash and the rest of the name still keeps its own: c:\data
    // is replaced by the share name and \f follows it unchanged.
    ASSERT_EQ(fileutl_unc_pn("c:\\data\\f", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), "//" + host() + "/data\\f");
    ASSERT_EQ(fileutl_unc_pn("C:\\DATA", out, sizeof(out)), 0);  // compared without regard to case
    EXPECT_EQ(std::string(out), "//" + host() + "/data");
    // No share covers this directory, so the drive letter supplies the administrative share c$.
    // The non-administrative call below refuses the same path.
    ASSERT_EQ(fileutl_unc_pn("c:\\other\\f", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), "//" + host() + "/c$\\other\\f");
    EXPECT_EQ(fileutl_non_admin_unc_pn("c:\\other\\f", out, sizeof(out)), -1);
    ASSERT_EQ(fileutl_non_admin_unc_pn("/srv/data/f", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), "//" + host() + "/srv/f");
    // A longer directory name is not under the share; a path without a drive
    // letter has no administrative share.
    EXPECT_EQ(fileutl_unc_pn("/srv/dataX/f", out, sizeof(out)), -1);
    // A name already in UNC form is copied as it is; the server is neither looked up nor replaced
    // by this host.
    ASSERT_EQ(fileutl_unc_pn("//server/share/x", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "//server/share/x");
    EXPECT_EQ(fileutl_unc_pn("c:\\data\\f", out, 8), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A registry without the Shares key gives -1 with EINVAL, so a caller can tell it from a result
// that is too long, which sets ENAMETOOLONG.
TEST_F(FileutlUnc, NoSharesKeyIsAnError) {
    char out[1024];
    errno = 0;
    EXPECT_EQ(fileutl_non_admin_unc_pn("/srv/data/f", out, sizeof(out)), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---- Driver paths ----------------------------------------------------------------------------

TEST_F(FileutlUnc, DriverNetNames) {
    // kind is 1 for the view name, 2 for kesto and 0 for neither, and tavo is 1 for both drivers.
    // The first component must match as a whole, so viewer is not view; case and the direction of
    // the slashes do not matter.
    struct Case {
        const char* path;
        int tavo;
        int kind;
    };
    const Case cases[] = {
        {"\\\\view\\tag\\x", 1, 1}, {"//VIEW/tag", 1, 1}, {"\\\\kesto\\tag\\x", 1, 2},
        {"\\\\viewer\\x", 0, 0},    {"/local/x", 0, 0},   {"c:\\x", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileutl_is_tavo_pn(c.path), c.tavo) << c.path;
        EXPECT_EQ(fileutl_tavo_vwtype_pn(c.path), c.kind) << c.path;
    }
}

TEST_F(FileutlUnc, DriverNetNamesFromTheRegistry) {
    // The registry value replaces the default view name instead of adding to it, so //view is no
    // longer recognised. The other driver's name was not set and keeps its default.
    ASSERT_EQ(ntregy_set_tavo_param(NTREGY_TAVO_VIEW_NETNAME, "vw", nullptr), 0);
    EXPECT_EQ(fileutl_tavo_vwtype_pn("//vw/tag/x"), 1);
    EXPECT_EQ(fileutl_tavo_vwtype_pn("//view/tag/x"), 0);
    EXPECT_EQ(fileutl_tavo_vwtype_pn("//kesto/tag/x"), 2);
}

TEST(FileutlDriverDeathTest, RelativePathIsAProgramError) {
    // The threadsafe style starts the test program afresh for each death check instead of going on
    // in a forked copy, and it must be chosen before the first EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression matched against what the child writes to standard
    // error, so the parentheses of the failed condition are escaped.
    EXPECT_DEATH(fileutl_is_tavo_pn("relative\\x"), "FILEUTL_IS_ABSPN\\(pname\\)");
    EXPECT_DEATH(fileutl_tavo_vwtype_pn("x"), "FILEUTL_IS_ABSPN\\(pname\\)");
}
