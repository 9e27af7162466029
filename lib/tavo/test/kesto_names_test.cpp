// The checks of names and paths: what names one entry of its directory, what
// names places inside the view, what names a place from its root (in its one
// spelling), and the bounds the driver and the view database hold.
#include "lib/tavo/kesto_names.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/tavo/test/kesto_no_place.h"
#include "lib/tbs/tbs_types.h"

namespace {

using namespace std::string_literals;

struct Case {
    std::string text;
    tbs_status_t name;      // as one name
    tbs_status_t path;      // as a path
    tbs_status_t absolute;  // as a path from its root
    tbs_status_t place;     // as a place in its one spelling
};

const std::string k_longest(KESTO_NAME_MAX, 'n');

const Case k_cases[] = {
    {"a.c", 0, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"..x", 0, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"x..", 0, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {".hidden", 0, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {k_longest, 0, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {k_longest + "n", TBS_ST_ENAMETOOLONG, TBS_ST_ENAMETOOLONG, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"", TBS_ST_EINVAL, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {".", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"..", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"a/b", TBS_ST_EINVAL, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"a\\b", TBS_ST_EINVAL, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"/proj/src/a.c", TBS_ST_EINVAL, 0, 0, 0},
    {"\\proj\\src", TBS_ST_EINVAL, 0, 0, TBS_ST_EINVAL},
    {"/proj//src/", TBS_ST_EINVAL, 0, 0, TBS_ST_EINVAL},
    {"x/../../y", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"..\\..\\z", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"lib\\..", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"/proj/./a.c", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"a\0b"s, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"a.c\0"s, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"\0"s, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    // What is no name is said before what is too long.
    {k_longest + "n\0"s, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"/proj/" + k_longest + "n/..", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"/proj/" + k_longest + "/" + k_longest, TBS_ST_EINVAL, 0, 0, 0},
    {"/proj/" + k_longest + "n/a.c", TBS_ST_EINVAL, TBS_ST_ENAMETOOLONG, TBS_ST_ENAMETOOLONG, TBS_ST_ENAMETOOLONG},
    // From the root: a separator first, and a name after it.
    {"/", TBS_ST_EINVAL, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"\\\\", TBS_ST_EINVAL, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"/proj", TBS_ST_EINVAL, 0, 0, 0},
    {"\\vobs\\..\\..\\y", TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL, TBS_ST_EINVAL},
    {"proj/src", TBS_ST_EINVAL, 0, TBS_ST_EINVAL, TBS_ST_EINVAL},
    // A place in its one spelling: a slash between names, none doubled or
    // at the end, and what is no spelling said before what is too long.
    {"/proj/", TBS_ST_EINVAL, 0, 0, TBS_ST_EINVAL},
    {"//proj", TBS_ST_EINVAL, 0, 0, TBS_ST_EINVAL},
    {"/proj\\src", TBS_ST_EINVAL, 0, 0, TBS_ST_EINVAL},
    {"//proj/" + k_longest + "n", TBS_ST_EINVAL, TBS_ST_ENAMETOOLONG, TBS_ST_ENAMETOOLONG, TBS_ST_EINVAL},
};

TEST(KestoNames, EachTextAsANameAPathAPathFromTheRootAndAPlace) {
    for (const Case& c : k_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(c.name, kesto_check_name(c.text));
        EXPECT_EQ(c.path, kesto_check_path(c.text));
        EXPECT_EQ(c.absolute, kesto_check_absolute_path(c.text));
        EXPECT_EQ(c.place, kesto_check_place(c.text));
    }
}

// What the doors of scopes and tags are given names no place.
TEST(KestoNames, NoTextOfTheSharedListNamesAPlace) {
    for (std::string_view text : kesto_testing::k_no_place) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(TBS_ST_EINVAL, kesto_check_place(text));
    }
}

// A path names at most TBS_MAX_PNAME - 1 bytes, the bound of the records
// that carry it, whatever its names.
TEST(KestoNames, APathFitsItsRecordWithItsTerminator) {
    std::string path;
    while (path.size() < TBS_MAX_PNAME - 1) path += "/d";
    path.resize(TBS_MAX_PNAME - 1);
    if (path.back() == '/') path.back() = 'd';
    EXPECT_EQ(0, kesto_check_path(path));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, kesto_check_path(path + "d"));
    EXPECT_EQ(TBS_ST_EINVAL, kesto_check_path(path + "/.."));
}

TEST(KestoNames, TheWholeTextOfAZeroedFieldKeepsItsNulBytes) {
    char field[16] = {};
    EXPECT_EQ("", kesto_whole_text(field, sizeof field));
    memcpy(field, "a\0b.c", 5);
    EXPECT_EQ("a\0b.c"s, kesto_whole_text(field, sizeof field));
    memset(field, 'x', sizeof field);
    EXPECT_EQ(std::string(sizeof field, 'x'), kesto_whole_text(field, sizeof field));
}

}  // namespace
