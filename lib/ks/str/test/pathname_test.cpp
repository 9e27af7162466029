// Path names as text: forms, splitting, comparing, making absolute and
// relative. Inserted separators are "/", the host separator.
#include "lib/ks/str/pathname.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/str/list.h"

namespace {

// Typed as const char* because fileutl_find_pname_sep_left has a const and a writable overload,
// and a bare nullptr would fit both.
const char* const kNull = nullptr;

// Each path is put to all five questions, since the answers are easy to mix up. "c:x" has a drive
// but is relative, and "c:" has a drive without being drive style. A UNC path needs both server
// and share, and it is a root with at most one separator after the share.
TEST(PathForms, AbsoluteDriveUncRoot) {
    const struct {
        const char* path;
        int abs, drive, drive_style, unc, root;
    } cases[] = {
        {"\\x", 1, 0, 0, 0, 0},
        {"/x", 1, 0, 0, 0, 0},
        {"c:\\x", 1, 1, 1, 0, 0},
        {"c:/x", 1, 1, 1, 0, 0},
        {"c:x", 0, 1, 1, 0, 0},
        {"c:", 0, 1, 0, 0, 0},
        {"x", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
        {"\\", 1, 0, 0, 0, 1},
        {"/", 1, 0, 0, 0, 1},
        {"c:\\", 1, 1, 1, 0, 1},
        {"c:/", 1, 1, 1, 0, 1},
        {"\\\\srv", 1, 0, 0, 0, 1},
        {"\\\\srv\\", 1, 0, 0, 0, 0},
        {"\\\\srv\\share", 1, 0, 0, 1, 1},
        {"\\\\srv\\share\\", 1, 0, 0, 1, 1},
        {"//srv/share/", 1, 0, 0, 1, 1},
        {"\\\\srv\\share\\x", 1, 0, 0, 1, 0},
        {"\\\\srv\\share\\\\", 1, 0, 0, 1, 0},
        {"\\\\srv\\\\share", 1, 0, 0, 1, 0},  // the share follows a run of separators
        {"\\\\\\srv\\share", 1, 0, 0, 0, 0},  // no server name
        {"\\\\s\\a", 1, 0, 0, 1, 1},
        {"\\\\s\\", 1, 0, 0, 0, 0},
        {"//", 1, 0, 0, 0, 0},
        {"/a", 1, 0, 0, 0, 0},
        {":x", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileutl_is_abspn(c.path), c.abs);
        EXPECT_EQ(fileutl_has_drive(c.path), c.drive);
        EXPECT_EQ(fileutl_is_drive_style(c.path), c.drive_style);
        EXPECT_EQ(fileutl_is_unc_pn(c.path), c.unc);
        EXPECT_EQ(fileutl_is_root_pn(c.path), c.root);
    }
    // A null path answers no to the questions asked here, so callers need not check for it first.
    EXPECT_EQ(fileutl_is_abspn(kNull), 0);
    EXPECT_EQ(fileutl_has_drive(kNull), 0);
    EXPECT_EQ(fileutl_is_unc_pn(kNull), 0);
    EXPECT_EQ(fileutl_is_root_pn(kNull), 0);
}

// Both kinds of slash count as separators, whatever the host uses. The left search returns the
// first one, and the trailing match returns the address of the last character if that is a
// separator.
TEST(PathForms, SeparatorsAndSlashDot) {
    const char* p = "ab/c\\d";
    EXPECT_EQ(fileutl_find_pname_sep_left(p), p + 2);
    EXPECT_EQ(fileutl_find_pname_sep_left("abc"), nullptr);
    EXPECT_EQ(fileutl_find_pname_sep_left(kNull), nullptr);
    char q[] = "x\\y";
    EXPECT_EQ(fileutl_find_pname_sep_left(q), q + 1);  // the writable overload

    const char* t = "a/b\\";
    EXPECT_EQ(fileutl_match_trailing_sep(t), t + 3);
    EXPECT_EQ(fileutl_match_trailing_sep("a"), nullptr);
    EXPECT_EQ(fileutl_match_trailing_sep(""), nullptr);
    EXPECT_EQ(fileutl_match_trailing_sep(kNull), nullptr);

    // A length of -1 means the whole string; otherwise only that many bytes count. "a/.x" cut to 3
    // is "a/." and matches, while "a/." cut to 2 is "a/" and does not. Something must come before
    // the slash, so "/." gives 0.
    const struct {
        const char* path;
        int length, expect;
    } dots[] = {
        {"a\\.", -1, 1}, {"a/.", -1, 1}, {"/.", -1, 0},  {"a.", -1, 0},   {"a/./", -1, 0},
        {"a/.x", 3, 1},  {"a/.", 2, 0},  {"ab/.", 4, 1}, {"a/..", -1, 0}, {"", -1, 0},
    };
    for (const auto& c : dots) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.length));
        EXPECT_EQ(fileutl_ends_with_slash_dot(c.path, c.length), c.expect);
    }
}

// Shared by the splitting tests: the input and the two parts it is expected to fall into.
struct split_case {
    const char* path;
    const char* first;
    const char* second;
};

// Trailing separators are dropped before the last component is taken, and the whole run of
// separators in front of it goes as well, so "a//b" gives "a" and "b". A leading separator is kept
// as the directory. A drive gets no special care when nothing follows it: "c:\" loses its
// separator and "c:" becomes the leaf.
TEST(PathSplit, StripLeaf) {
    const split_case cases[] = {
        {"a\\b\\c", "a\\b", "c"}, {"a\\b\\c\\", "a\\b", "c"},
        {"\\c", "\\", "c"},       {"/c", "/", "c"},
        {"c:\\x", "c:\\", "x"},   {"c:/x/y", "c:/x", "y"},
        {"c:\\", "", "c:"},       {"\\\\server", "\\", "server"},
        {"a//b", "a", "b"},       {"a/b//", "a", "b"},
        {"/a/b/", "/a", "b"},     {"abc", "", "abc"},
        {"a/", "", "a"},          {"/", "/", ""},
        {"\\//", "\\", ""},       {"", "", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.path);
        char dir[64], leaf[64];
        ASSERT_EQ(fileutl_strip_leaf(c.path, sizeof(dir), dir, sizeof(leaf), leaf), 0);
        EXPECT_STREQ(dir, c.first);
        EXPECT_STREQ(leaf, c.second);
    }
}

// The sizes include the terminator, so dir has room for three characters. On failure both outputs
// are still written, the long one cut, and the call returns 1 with errno set.
TEST(PathSplit, StripLeafTooLong) {
    char dir[4], leaf[64];
    errno = 0;
    EXPECT_EQ(fileutl_strip_leaf("abcd/e", sizeof(dir), dir, sizeof(leaf), leaf), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(dir, "abc");  // cut, but terminated
    EXPECT_STREQ(leaf, "e");
    char small_leaf[2];
    // Cleared again so that the check below cannot be satisfied by the earlier failure.
    errno = 0;
    EXPECT_EQ(fileutl_strip_leaf("a/bc", sizeof(leaf), leaf, sizeof(small_leaf), small_leaf), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Exactly fitting is fine.
    EXPECT_EQ(fileutl_strip_leaf("abc/e", sizeof(dir), dir, sizeof(small_leaf), small_leaf), 0);
}

// The suffix starts at the last dot of the last component and includes the dot, so joining both
// parts gives the name back, apart from trailing separators. A dot in a directory does not count,
// and a name such as ".profile" is all suffix.
TEST(PathSplit, StripSuffix) {
    const split_case cases[] = {
        {"dir\\file.txt", "dir\\file", ".txt"},
        {"dir.d\\file", "dir.d\\file", ""},
        {".profile", "", ".profile"},
        {"dir/.profile", "dir/", ".profile"},
        {"a.tar.gz", "a.tar", ".gz"},
        {"file.", "file", "."},
        {"noext", "noext", ""},
        {"dir/file.txt/", "dir/file", ".txt"},  // trailing separators dropped
        {"dir.d/", "dir", ".d"},
        {"/", "/", ""},
        {"\\\\", "\\", ""},
        {"", "", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.path);
        char base[64], suffix[64];
        ASSERT_EQ(fileutl_strip_suffix(c.path, sizeof(base), base, sizeof(suffix), suffix), 0);
        EXPECT_STREQ(base, c.first);
        EXPECT_STREQ(suffix, c.second);
    }
    // ".long" needs six bytes with its terminator, and suffix has four.
    char base[64], suffix[4];
    errno = 0;
    EXPECT_EQ(fileutl_strip_suffix("a.long", sizeof(base), base, sizeof(suffix), suffix), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// The text before a colon is a host only if it is not empty and no separator comes before the
// colon, which is why "/a:b" and "a/b:c" stay whole. Drive letters are not told apart from hosts:
// "c:\x" gives the host "c".
TEST(PathSplit, StripHostname) {
    const split_case cases[] = {
        {"host:/a/b", "host", "/a/b"}, {"c:\\x", "c", "\\x"},  {"/a:b", "", "/a:b"}, {":x", "", ":x"},
        {"plain", "", "plain"},        {"a/b:c", "", "a/b:c"}, {"h:", "h", ""},      {"", "", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.path);
        char host[64], rest[64];
        ASSERT_EQ(fileutl_strip_hostname(c.path, sizeof(host), host, sizeof(rest), rest), 0);
        EXPECT_STREQ(host, c.first);
        EXPECT_STREQ(rest, c.second);
    }
    // "host" needs five bytes with its terminator, so the call fails on the host part although the
    // rest would fit.
    char host[3], rest[64];
    EXPECT_EQ(fileutl_strip_hostname("host:x", sizeof(host), host, sizeof(rest), rest), 1);
}

// The root comes back with a separator at its end, and the rest starts without one. An added
// separator is "/", even after backslashes, as in "\\srv\share/". A path that is just "c:\"
// already ends in one and keeps it.
TEST(PathSplit, RootSplit) {
    const split_case cases[] = {
        {"\\\\srv\\share\\dir\\f", "\\\\srv\\share/", "dir\\f"},
        {"//srv/share", "//srv/share/", ""},
        {"C:/x", "C:/", "x"},
        {"c:\\", "c:\\", ""},
        {"\\x", "/", "x"},
        {"/a/b", "/", "a/b"},
        {"/", "/", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.path);
        char root[64], rest[64];
        fileutl_root_split(c.path, sizeof(root), root, sizeof(rest), rest);
        EXPECT_STREQ(root, c.first);
        EXPECT_STREQ(rest, c.second);
    }
}

// The function returns no status, so callers must make sure that the path has a root and that both
// buffers are large enough. The empty pattern accepts whatever message comes with the exit.
TEST(PathSplitDeathTest, RootSplitWithoutRootIsFatal) {
    char root[64], rest[64];
    EXPECT_DEATH(fileutl_root_split("relative\\x", sizeof(root), root, sizeof(rest), rest), "");
}

TEST(PathSplitDeathTest, RootSplitBufferTooSmallIsFatal) {
    // Room for one character, while the rest "ab" needs three bytes.
    char root[64], rest[2];
    EXPECT_DEATH(fileutl_root_split("/ab", sizeof(root), root, sizeof(rest), rest), "");
}

// Removes all trailing separators, but never so many that a root changes its meaning: "c:\" would
// become the relative "c:", and "\" would become empty. A path made only of separators is left as
// it is. A UNC share may lose its last one, since "\\srv\share" is a root without it.
TEST(PathSplit, StripPnameSep) {
    const struct {
        const char* path;
        const char* expect;
    } cases[] = {
        {"c:\\", "c:\\"},
        {"\\", "\\"},
        {"\\\\", "\\\\"},
        {"c:\\dir\\\\", "c:\\dir"},
        {"c:\\dir\\", "c:\\dir"},
        {"c:\\dir/", "c:\\dir"},  // "/" is the host separator
        {"/a/b/", "/a/b"},
        {"/tmp//", "/tmp"},
        {"/", "/"},
        {"//", "//"},
        {"a\\", "a"},
        {"\\\\srv\\share\\", "\\\\srv\\share"},
        {"abc", "abc"},
        {"a\\b", "a\\b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The function edits its argument in place, so it cannot be given the literal.
        char buf[64];
        std::strcpy(buf, c.path);
        fileutl_strip_pname_sep(buf);
        EXPECT_STREQ(buf, c.expect);
    }
}

// A path without a drive gives an empty string, not null, so the result can be compared directly.
TEST(PathSplit, Drives) {
    EXPECT_STREQ(fileutl_get_drive("c:\\x"), "c:");
    EXPECT_STREQ(fileutl_get_drive("C:"), "C:");
    EXPECT_STREQ(fileutl_get_drive("/x"), "");
    EXPECT_STREQ(fileutl_get_drive(""), "");
    EXPECT_STREQ(fileutl_get_drive(kNull), "");
    // Despite its name, the function returns 0 when the drives are equal, in the manner of strcmp.
    // Case is ignored, and two paths without a drive count as equal.
    EXPECT_EQ(fileutl_is_drive_equal("C:\\a", "c:/b"), 0);
    EXPECT_NE(fileutl_is_drive_equal("c:\\a", "d:\\a"), 0);
    EXPECT_NE(fileutl_is_drive_equal("c:\\a", "/a"), 0);
    EXPECT_EQ(fileutl_is_drive_equal("/a", "b"), 0);
}

// The comparison treats both slashes alike but does not tidy the paths: a doubled or trailing
// separator makes them differ. A null argument equals nothing.
TEST(PathCompare, Equal) {
    EXPECT_EQ(fileutl_pname_equal("a\\b", "a/b"), 1);
    EXPECT_EQ(fileutl_pname_equal("/a/b", "\\a\\b"), 1);
    EXPECT_EQ(fileutl_pname_equal("A/b", "a/b"), 0);  // case matters
    EXPECT_EQ(fileutl_pname_equal("a/b", "a/b/"), 0);
    EXPECT_EQ(fileutl_pname_equal("a//b", "a/b"), 0);
    EXPECT_EQ(fileutl_pname_equal("", ""), 1);
    EXPECT_EQ(fileutl_pname_equal(kNull, "a"), 0);
}

// A parent must end where a component ends, so "a\b" does not cover "a\bc". The separator is
// looked for right after the parent text. A parent that already ends in one therefore matches only
// an equal path: "a\b\" does not cover "a\b\c", and "/" does not cover "/x".
TEST(PathCompare, EqualOrParent) {
    const struct {
        const char* parent;
        const char* path;
        int expect;
    } cases[] = {
        {"a\\b", "a/b/c", 1}, {"a\\b", "a\\bc", 0}, {"a\\b\\", "a\\b\\c", 0}, {"a\\b\\", "a/b/", 1}, {"a/b", "a/b", 1},
        {"a/b/c", "a/b", 0},  {"a/b", "a/b//c", 1}, {"/", "/x", 0},           {"a/b", "A/b/c", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " " + c.path);
        EXPECT_EQ(fileutl_pname_equal_or_parent(c.parent, c.path), c.expect);
    }
    // The result is the index of the first entry that covers the path, or -1. "/a/b/c" lies under
    // both "/a/b" and "/a" and gives 1, the earlier one. The count limits the search: with 1, only
    // "/x" is looked at.
    const char* scopes[] = {"/x", "/a/b", "/a"};
    EXPECT_EQ(fileutl_pname_scoped_by_list(scopes, 3, "/a/b/c"), 1);
    EXPECT_EQ(fileutl_pname_scoped_by_list(scopes, 3, "\\a\\c"), 2);
    EXPECT_EQ(fileutl_pname_scoped_by_list(scopes, 3, "/ab"), -1);
    EXPECT_EQ(fileutl_pname_scoped_by_list(scopes, 1, "/a"), -1);
}

class PathPatterns : public ::testing::Test {
protected:
    // The cells are kept in the order of the patterns, so the tests can name an expected cell by
    // its index. The order matters, since the first pattern that matches wins.
    void SetUp() override {
        patterns_ = list_create(STG_AREA_HEAP, 0);
        for (const char* p : {"lib%.dll", "x\\y", "%.txt", "abc", "a%b/c", "lib%lib"}) {
            cells_.push_back(list_append(patterns_, const_cast<char*>(p)));
        }
    }
    void TearDown() override { list_destroy(patterns_); }

    list* patterns_ = nullptr;
    std::vector<list_cell*> cells_;
};

// A pattern is held against the last components of the name, as many as the pattern has, so "x\y"
// matches "a/x/y" but not "x\y\z". "%" stands for any text, even none. exact is 1 when the
// matching pattern has no "%". "lib%lib" needs at least six characters, so "lib" cannot serve as
// both ends.
TEST_F(PathPatterns, MatchTable) {
    const struct {
        const char* name;
        int match, cell, exact;
    } cases[] = {
        {"c:\\x\\libfoo.dll", 1, 0, 0},
        {"lib.dll", 1, 0, 0},  // empty middle
        {"a\\x\\y", 1, 1, 1},
        {"a/x/y", 1, 1, 1},
        {"x/y", 1, 1, 1},
        {"notes.txt", 1, 2, 0},
        {"d/notes.txt", 1, 2, 0},
        {"dir/abc", 1, 3, 1},
        {"abc", 1, 3, 1},
        {"libfoo.so", 0, -1, 0},
        {"x\\y\\z", 0, -1, 0},
        {"aXb/c", 0, -1, 0},  // a separator after "%" never matches
        {"lib", 0, -1, 0},    // the two ends may not overlap
        {"ab", 0, -1, 0},
        {"", 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no call would produce, so that a failed match has to write null and 0 itself
        // to pass the checks below.
        list_cell* cell = reinterpret_cast<list_cell*>(1);
        int exact = 7;
        EXPECT_EQ(fileutl_patt_list_matched_cell(patterns_, c.name, &cell, &exact), c.match);
        EXPECT_EQ(exact, c.exact);
        // An expected index of -1 stands for no match, which must give a null cell.
        EXPECT_EQ(cell, c.cell < 0 ? nullptr : cells_[static_cast<size_t>(c.cell)]);
        exact = 7;
        EXPECT_EQ(fileutl_patt_list_match(patterns_, c.name, &exact), c.match);
        EXPECT_EQ(exact, c.exact);
    }
    // A null list counts as a list without patterns, whereas a null name is fatal.
    int exact = 7;
    EXPECT_EQ(fileutl_patt_list_match(nullptr, "abc", &exact), 0);
}

// One call for each required pointer, with the others valid, so that the message shows which check
// ended the process.
TEST_F(PathPatterns, NullArgumentsAreFatal) {
    int exact = 0;
    list_cell* cell = nullptr;
    EXPECT_DEATH(fileutl_patt_list_match(patterns_, nullptr, &exact), "name != NULL");
    EXPECT_DEATH(fileutl_patt_list_matched_cell(patterns_, "a", nullptr, &exact), "match_cursor_p != NULL");
    EXPECT_DEATH(fileutl_patt_list_matched_cell(patterns_, "a", &cell, nullptr), "exact != NULL");
}

// Above a root, ".." stays at the root, so "../../.." on "/a/b" is "/". A relative base has no
// such floor: "..\..\x" on "a\b" would climb past its start and fails. If the first argument is
// already absolute, the base is not used. Added separators are "/", but those already in the base
// stay as they are.
TEST(PathAbsolute, MakeAbsTable) {
    const struct {
        const char* relative;
        const char* base;
        const char* expect;  // null: fails
    } cases[] = {
        {"..\\x", "c:\\", "c:\\x"},
        {"..\\..\\x", "a\\b", nullptr},
        {"..", "a\\b", "a"},
        {"x", "/a/b", "/a/b/x"},
        {"../x", "/a/b", "/a/x"},
        {"../../..", "/a/b", "/"},
        {"./x/./y", "/a", "/a/x/y"},
        {"x//y/", "/a", "/a/x/y"},
        {"/abs/p", "/a", "/abs/p"},
        {"c:\\abs", "/a", "c:\\abs"},
        {"x", "a", "a/x"},
        {"x", "", "x"},
        {"..\\x", "\\\\srv\\share\\d", "\\\\srv\\share/x"},
        {"..", "\\\\srv\\share", "\\\\srv\\share/"},
        {"x", "/a/b/", "/a/b/x"},
        {"..", "/a/b/", "/a"},
        {"", "/a", "/a"},
        {"x", "\\\\srv", nullptr},  // an absolute base without a root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.relative) + " on " + c.base);
        char buf[64];
        char* r = fileutl_make_abs_pn(buf, sizeof(buf), c.relative, c.base);
        if (c.expect == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(buf, c.expect);
        }
    }
}

// "/a/abc" has six characters and needs seven bytes with its terminator. A stated size of 6 fails
// and 7 just fits.
TEST(PathAbsolute, MakeAbsTooLong) {
    char buf[7];
    errno = 0;
    EXPECT_EQ(fileutl_make_abs_pn(buf, 6, "abc", "/a"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fileutl_make_abs_pn(buf, 7, "abc", "/a"), buf);
    EXPECT_STREQ(buf, "/a/abc");
    // Only the final length counts, not a longer path on the way.
    EXPECT_EQ(fileutl_make_abs_pn(buf, 7, "longer/../../x", "/a"), buf);
    // "/a/longer" does not fit the seven bytes, but the two ".." steps lead back to "/" before the
    // result is measured.
    EXPECT_STREQ(buf, "/x");
}

// Works on the text alone, without asking the file system. A ".." removes the component before it;
// where none is left, it stays, so "a/../../b" becomes "../b" and "/../a" is unchanged. A leading
// "./" and doubled separators are kept as well.
TEST(PathAbsolute, RemoveEmbeddedDots) {
    const struct {
        const char* path;
        const char* expect;
    } cases[] = {
        {"/a/./b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"c:\\x\\..\\y", "c:\\y"},
        {"a\\.\\b", "a\\b"},
        {"/a/..", "/"},
        {"a/..", "/"},  // an empty result is the root
        {"", "/"},
        {"a/b/..", "a"},
        {"../a", "../a"},
        {"..", ".."},
        {"a/../../b", "../b"},
        {"/../a", "/../a"},
        {"a/b/../../..", ".."},
        {"../../x", "../../x"},
        {"a//b/./c", "a//b/c"},
        {"/a/./", "/a/"},
        {"./a", "./a"},
        {"a/.b/..c", "a/.b/..c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char out[64];
        ASSERT_EQ(fileutl_remove_embedded_dots(c.path, out, sizeof(out)), out);
        EXPECT_STREQ(out, c.expect);
    }
    // "/abc" needs five bytes and fails. "/abc/.." is longer as input but shrinks to "/", so it is
    // the result that must fit.
    char small[4];
    EXPECT_EQ(fileutl_remove_embedded_dots("/abc", small, sizeof(small)), nullptr);
    EXPECT_EQ(fileutl_remove_embedded_dots("/abc/..", small, sizeof(small)), small);
    EXPECT_STREQ(small, "/");
}

// dot allows "." as the answer for equal paths, slashes asks for "/" in the result, and max_up
// limits the number of leading "..". From "/a/b/c" to "/a/x/y" takes two steps up, so a limit of 1
// gives the full path back and 2 gives "../../x/y". Having no short form is not an error: the call
// still returns the buffer.
TEST(PathRelative, MakeRelTable) {
    const struct {
        const char* path;
        const char* base;
        int dot, slashes, max_up;
        const char* expect;
    } cases[] = {
        {"/a/b/c", "/a/b", 0, 0, 0, "c"},
        {"/a/b/c", "/a/b/", 0, 0, 0, "c"},
        {"/a/b/c/", "/a/b", 0, 0, 0, "c"},
        {"/a/b//c", "/a//b", 0, 0, 0, "c"},
        {"/a/b/c", "/a/./b", 0, 0, 0, "c"},
        {"/a/b/c", "/a/x/../b", 0, 0, 0, "c"},
        {"/a/b", "/a/b", 1, 0, 0, "."},
        {"/a/b", "/a/b", 0, 0, 0, "/a/b"},
        {"/a/x/y", "/a/b", 0, 0, 1, "../x/y"},
        {"/a/x/y", "/a/b/c", 0, 0, 1, "/a/x/y"},
        {"/a/x/y", "/a/b/c", 0, 0, 2, "../../x/y"},
        {"/a", "/a/b", 0, 0, 1, ".."},
        {"/x/y", "/a/b", 0, 0, 5, "../../x/y"},
        {"/a/b", "/", 0, 0, 0, "a/b"},
        {"c:\\a\\b\\c", "c:\\a", 0, 0, 0, "b\\c"},
        {"c:\\a\\b\\c", "c:\\a", 0, 1, 0, "b/c"},
        {"c:\\x\\y\\", "c:\\a", 0, 1, 0, "c:/x/y"},
        {"c:\\x\\y\\", "c:\\a", 0, 0, 0, "c:\\x\\y\\"},
        {"\\a\\bc", "\\a\\b", 0, 0, 0, "\\a\\bc"},  // not at a component boundary
        {"\\a\\bc", "\\a\\b", 0, 0, 1, "../bc"},
        {"a/b/c", "a/b", 0, 0, 0, "c"},
        {"a/b", "a/c", 0, 0, 1, "../b"},
        {"A/b", "a", 0, 0, 0, "A/b"},  // case matters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + c.base + " up " + std::to_string(c.max_up));
        char out[64];
        EXPECT_EQ(fileutl_make_rel_pn(out, sizeof(out), c.path, c.base, c.dot, c.slashes, c.max_up), out);
        EXPECT_STREQ(out, c.expect);
    }
}

// "longname" needs nine bytes and out has five, so the answer is the full path, which is cut in
// turn. The "/a/b" seen here is the start of that path and not the base. The call gives no sign of
// the cut.
TEST(PathRelative, AnswerThatDoesNotFitGivesTheFullPathCut) {
    char out[5];
    EXPECT_EQ(fileutl_make_rel_pn(out, sizeof(out), "/a/b/longname", "/a/b", 0, 0, 0), out);
    EXPECT_STREQ(out, "/a/b");  // the full path, cut to the buffer
    EXPECT_EQ(fileutl_make_rel_pn(out, sizeof(out), "/a/b/xy", "/a/b", 0, 0, 0), out);
    EXPECT_STREQ(out, "xy");
    // Paths beyond the work buffers fall back to the full path too.
    std::string longpath = "/a/" + std::string(1100, 'x');
    // Large enough for the whole path, so the output buffer is not what forces the fallback here.
    char big[2048];
    EXPECT_EQ(fileutl_make_rel_pn(big, sizeof(big), longpath.c_str(), "/a", 0, 0, 0), big);
    EXPECT_EQ(std::string(big), longpath);
}

class PathOnDisk : public ::testing::Test {
protected:
    // Builds a directory with a subdirectory and a symbolic link to it, which the tests use to
    // tell the two absolute forms apart.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/pathname_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The temporary directory may itself be reached through a link. The resolved name is what
        // results based on the current directory start with.
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
        real_ = real;
        ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
        // The target is relative and is resolved from the directory that holds the link, not from
        // the current one.
        ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
    }
    // The order matters: rmdir removes only empty directories, so the link and the subdirectory go
    // before the parent.
    void TearDown() override {
        unlink((dir_ + "/link").c_str());
        rmdir((dir_ + "/real").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, real_;
};

TEST_F(PathOnDisk, AbsoluteFromTheCurrentDirectory) {
    // The current directory belongs to the whole process, so this cannot run beside a thread that
    // depends on it.
    ASSERT_EQ(chdir(real_.c_str()), 0);
    char buf[PATH_MAX];
    // None of these names exist on disk. The dots are worked out from the text: y is cancelled by
    // "..", which leaves x/z.
    ASSERT_EQ(fileutl_abspn("x/./y/../z", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), real_ + "/x/z");
    ASSERT_EQ(fileutl_abspn("/a/../b", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/b");
    // The link stays a link.
    ASSERT_EQ(fileutl_abspn("link", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), real_ + "/link");
    char small[4];
    errno = 0;
    // The buffer would have to hold the current directory as well as the name, so four bytes
    // cannot be enough. Failure is -1 here, not the 1 used by the splitting functions.
    EXPECT_EQ(fileutl_abspn("abcdef", small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// In contrast to fileutl_abspn, this form follows links, including those in the leading
// directories, so the result begins with real_ and ends in the target's name.
TEST_F(PathOnDisk, ObjectPathExpandsLinks) {
    char buf[PATH_MAX];
    ASSERT_EQ(fileutl_absobjpn((dir_ + "/link").c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), real_ + "/real");
    errno = 0;
    EXPECT_EQ(fileutl_absobjpn((dir_ + "/link").c_str(), buf, 0), -1);
    char small[4];
    errno = 0;
    EXPECT_EQ(fileutl_absobjpn((dir_ + "/link").c_str(), small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// Splitting goes by whole characters of the current locale. The accented letters take two bytes
// each in UTF-8, and neither byte may be taken for a separator or a dot, or be split from the
// other.
TEST(PathMultibyte, Utf8NamesStayWhole) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    char dir[64], leaf[64];
    ASSERT_EQ(fileutl_strip_leaf("/d\xc3\xa9/na\xc3\xafve.\xc3\xa9", sizeof(dir), dir, sizeof(leaf), leaf), 0);
    EXPECT_STREQ(dir, "/d\xc3\xa9");
    EXPECT_STREQ(leaf, "na\xc3\xafve.\xc3\xa9");
    // leaf is both the input and the buffer for the suffix, so the function has to read the name
    // before it writes there.
    ASSERT_EQ(fileutl_strip_suffix(leaf, sizeof(dir), dir, sizeof(leaf), leaf), 0);
    EXPECT_STREQ(dir, "na\xc3\xafve");
    EXPECT_STREQ(leaf, ".\xc3\xa9");
    EXPECT_EQ(fileutl_pname_equal("\xc3\xa9/x", "\xc3\xa9\\x"), 1);
    // The two letters share their first byte and differ only in the second, so a comparison of
    // first bytes alone would call them equal.
    EXPECT_EQ(fileutl_pname_equal("\xc3\xa9/x", "\xc3\xa8/x"), 0);
    // The locale is shared by the whole process, so it is set back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

// fileutl_get_drive returns a pointer to a buffer that the next call in the same thread may
// overwrite. The threads ask for different drives many times over, so a buffer shared between them
// would be likely to show a wrong letter.
TEST(PathThreads, EachThreadHasItsOwnDriveBuffer) {
    const char* seen[4] = {};
    std::string kept[4];
    std::thread threads[4];
    const char* paths[4] = {"a:\\x", "b:/y", "/z", "d:"};
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop changes it while the threads run. Each
        // thread writes only its own array elements, so no lock is needed.
        threads[i] = std::thread([i, &seen, &kept, &paths] {
            for (int k = 0; k < 200; ++k) seen[i] = fileutl_get_drive(paths[i]);
            // Copied inside the thread, since the buffer of a thread ends with it. After the join
            // the pointers in seen must not be read.
            kept[i] = seen[i];
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(kept[0], "a:");
    EXPECT_EQ(kept[1], "b:");
    EXPECT_EQ(kept[2], "");
    EXPECT_EQ(kept[3], "d:");
}

}  // namespace
