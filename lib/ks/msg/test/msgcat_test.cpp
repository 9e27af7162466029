// Message catalogs: the search through NLSPATH, the "*riviro*" reader, the
// cache of open catalogs, and the fall-back to built-in texts for missing,
// foreign, truncated or lying files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_catalog.h"
#include "lib/ks/msg/test/msgcat_util.h"

using namespace msgcat_testing;

namespace {

// A module table of its own catalog, so that each test starts from an entry
// the cache has never seen.
struct test_table {
    // Backs table.catalog: the record keeps the c_str() of this string, so the string must not
    // change or die while the table is in use.
    std::string catalog;
    // Backs table.texts; the texts themselves are not copied, so the pointers given must outlive
    // the object.
    std::vector<const char*> texts;
    // Message number of each text, by the same index; it must be as long as texts, because the
    // record has just one count, taken from texts.
    std::vector<int16_t> numbers;
    imsg_msg_table_t table{};

    // Takes its arguments by value and moves them into the members first; the body then fills the
    // record from the members, not from the emptied parameters.
    test_table(std::string cat, int16_t set, std::vector<const char*> t, std::vector<int16_t> n)
        : catalog(std::move(cat)), texts(std::move(t)), numbers(std::move(n)) {
        table = {catalog.c_str(), "test/mod", set, static_cast<int16_t>(texts.size()), texts.data(), numbers.data()};
    }
    // The record points into the members: a copy points into its own.
    test_table(const test_table& o) : test_table(o.catalog, o.table.set, o.texts, o.numbers) {}
    // A member-wise assignment would leave the record pointing into the other object. As the copy
    // constructor is declared by hand, there is no implicit move either, so a growing vector goes
    // through that constructor and gets correct pointers.
    test_table& operator=(const test_table&) = delete;
};

// The three built-in texts take two strings, no argument and two ints, so the tests can tell apart
// translations that fit the arguments from ones that do not. Some checks compare the addresses of
// these constants as well as their contents.
const char* const kOpenText = "Unable to open %s: %s\n";
const char* const kPlainText = "Unexpected error.\n";
const char* const kCountText = "%d of %d\n";

// Index and message number differ on purpose: indices 0, 1 and 2 carry numbers 6, 8 and 10 of set
// 9. A lookup that used the index as the number would find nothing.
test_table make_table(const std::string& catalog) {
    return test_table(catalog, 9, {kOpenText, kPlainText, kCountText}, {6, 8, 10});
}

// Set 9 with translations of the three texts of make_table.
std::vector<catalog_set> translated_set() {
    // The conversions match the built-in ones in kind and order, which a translation needs to be
    // accepted as a format.
    return {{9, {{6, "Impossible d'ouvrir %s : %s\n"}, {8, "Erreur inattendue.\n"}, {10, "%d sur %d\n"}}}};
}

// Gives each case an empty search path and its own directory. The cache of catalogs is not reset
// here, which is why the cases use catalog names or paths of their own.
class MsgcatTest : public ::testing::Test {
protected:
    // A value inherited from the caller's environment could lead a lookup to real catalogs.
    void SetUp() override { ::unsetenv("NLSPATH"); }
    void TearDown() override { ::unsetenv("NLSPATH"); }

    // Call this before the first lookup of a catalog: a failed search is remembered under the
    // catalog's name, so a path set later would not help.
    void point_nlspath(const std::string& value) { ::setenv("NLSPATH", value.c_str(), 1); }

    temp_dir dir_;
};

// Nothing is set and no file exists, so each lookup has to end at the text compiled into the
// table.
TEST_F(MsgcatTest, WithoutCatalogEveryLookupGivesTheBuiltInText) {
    test_table t = make_table("none_lib");
    for (int i = 0; i < t.table.count; ++i) {
        EXPECT_STREQ(t.texts[i], imsg_catalog_text(&t.table, i));
    }
    // The real tables as well.
    EXPECT_STREQ("Unable to open %s: %s\n", imsg_catalog_text(_ks_ks_msg_table_adr(), 4));
    // Lookups take the index in the table, not the message number: index 52 here, although the
    // message is number 60 in the catalog.
    EXPECT_STREQ("[WINSOCK] Connection refused", imsg_catalog_text(_imsg_ks_msg_table_adr(), 52));
}

TEST_F(MsgcatTest, NlspathTemplateFindsTheCatalogAndReplacesBuiltInTexts) {
    // The file name is what the template below must expand to: %N becomes the catalog name
    // "tr_lib" and %L becomes "ENU".
    write_file(dir_ / "tr_lib_ENU.cat", build_catalog(translated_set()));
    point_nlspath(dir_.path() + "/%N_%L.cat");
    test_table t = make_table("tr_lib");

    EXPECT_STREQ("Impossible d'ouvrir %s : %s\n", imsg_catalog_text(&t.table, 0));
    EXPECT_STREQ("Erreur inattendue.\n", imsg_catalog_text(&t.table, 1));
    EXPECT_STREQ("%d sur %d\n", imsg_catalog_text(&t.table, 2));

    // The formatter of the message layer prints the translation.
    char buf[256];
    // The caller passes only table and index; the formatter has to go through the catalog by
    // itself to arrive at the French text.
    ASSERT_GT(imsg_sprintf(buf, &t.table, 0, "a.txt", "denied"), 0);
    EXPECT_STREQ("Impossible d'ouvrir a.txt : denied\n", buf);
}

TEST_F(MsgcatTest, RealTablesAreTranslatedThroughTheKsLibCatalog) {
    // One file serves both tables because both name the catalog "ks_lib"; the set number, 9 or 10,
    // keeps their messages apart.
    write_file(dir_ / "ks_lib_ENU.cat", build_catalog({{9, {{6, "Ouverture de %s impossible : %s\n"}}},
                                                       {10, {{60, "[WINSOCK] Connexion refusee"}}}}));
    point_nlspath(dir_.path() + "/%N_%L.cat");
    // Index 4 of this table carries message number 6, the one translated in set 9 above.
    EXPECT_STREQ("Ouverture de %s impossible : %s\n", imsg_catalog_text(_ks_ks_msg_table_adr(), 4));
    // Index 52 carries message number 60.
    EXPECT_STREQ("[WINSOCK] Connexion refusee", imsg_catalog_text(_imsg_ks_msg_table_adr(), 52));
    // A message the catalog lacks keeps its built-in text.
    EXPECT_STREQ("Unexpected error.\n", imsg_catalog_text(_ks_ks_msg_table_adr(), 6));
}

TEST_F(MsgcatTest, TemplatesAreTriedInOrderAndUnknownEscapesStayAsTheyAre) {
    // The first element names no file, the empty ones are skipped, the
    // third keeps its "%X".
    write_file(dir_ / "%Xord_lib.cat", build_catalog(translated_set()));
    // For "ord_lib" the elements give ".../missing/ord_lib.cat", nothing, ".../%Xord_lib.cat" and,
    // after the last ";", nothing again. Only the known escape %N is replaced, so the file on disk
    // has a literal "%X" in its name.
    point_nlspath(dir_.path() + "/missing/%N.cat;;" + dir_.path() + "/%X%N.cat;");
    test_table t = make_table("ord_lib");
    EXPECT_STREQ("Erreur inattendue.\n", imsg_catalog_text(&t.table, 1));
}

TEST_F(MsgcatTest, TemplateLongerThanItsBufferIsSkipped) {
    write_file(dir_ / "long_lib.cat", build_catalog(translated_set()));
    // The expanded name is over 2000 characters. It has to be passed over as a whole and the
    // search has to go on with the next element, which does name the file.
    const std::string too_long = "/" + std::string(2000, 'x') + "/%N.cat";
    point_nlspath(too_long + ";" + dir_.path() + "/%N.cat");
    test_table t = make_table("long_lib");
    EXPECT_STREQ("Erreur inattendue.\n", imsg_catalog_text(&t.table, 1));
}

TEST_F(MsgcatTest, CatalogNameWithSeparatorIsOpenedDirectly) {
    // The name contains a "/", so it is taken as a path. NLSPATH points to a directory without the
    // file, so a hit can only come from opening the path itself.
    const std::string path = dir_ / "my.cat";
    write_file(path, build_catalog(translated_set()));
    point_nlspath("/nowhere/%N.cat");
    test_table t = make_table(path);
    EXPECT_STREQ("Erreur inattendue.\n", imsg_catalog_text(&t.table, 1));

    // With a path there is no search to fall back on: a missing file leads straight to the
    // built-in text.
    test_table missing = make_table(dir_ / "absent.cat");
    EXPECT_STREQ(kPlainText, imsg_catalog_text(&missing.table, 1));
}

TEST_F(MsgcatTest, ForeignVersionIsReportedAndBuiltInTextsServe) {
    const std::string path = dir_ / "v2.cat";
    // The null layout means the record offsets are not wanted; the last argument is the version
    // written into the header.
    write_file(path, build_catalog(translated_set(), nullptr, 2));
    test_table t = make_table(path);
    ::testing::internal::CaptureStderr();
    // The report comes while the file is being opened, so the capture has to be around the first
    // lookup of this catalog.
    const char* text = imsg_catalog_text(&t.table, 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(kPlainText, text);
    // Compares the whole of stderr, so a second or additional message would fail the test too.
    EXPECT_EQ("Message Catalog System: " + path + " is version 2, we need 1.\n", err);
}

TEST_F(MsgcatTest, HeaderErrorsPrintTheirMessages) {
    // The damage functions are lambdas without captures, which convert to plain function pointers;
    // a capture would not compile here.
    struct header_case {
        const char* name;
        void (*damage)(std::string&);
        const char* expected;  // after "Message Catalog System: "
    };
    // The set count is a little-endian 32-bit value at offset 20. Cutting the file to 20 bytes
    // therefore ends it just before the count, while the last two cases keep a full header and
    // change only the count.
    const header_case cases[] = {
        {"magic", [](std::string& b) { b[0] = '#'; }, "corrupt file.\n"},
        {"short", [](std::string& b) { b.resize(20); }, "corrupt file.\n"},
        {"no sets", [](std::string& b) { put_le32(b, 20, 0); }, "%s has 0 sets!\n"},
        {"negative sets", [](std::string& b) { put_le32(b, 20, -3); }, "%s has -3 sets!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / (std::string(c.name) + ".cat");
        std::string bytes = build_catalog(translated_set());
        c.damage(bytes);
        write_file(path, bytes);
        ::testing::internal::CaptureStderr();
        // Opens the file directly, past the cache and the built-in texts, so that the result of
        // the reader itself can be checked.
        EXPECT_EQ(MSGCAT_ABSENT, msgcat_open_file(path.c_str(), 1));
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::string expected = std::string("Message Catalog System: ") + c.expected;
        // The path is known only at run time, so "%s" in the expected text stands for it; the
        // "corrupt file" texts have none and stay as they are.
        if (const auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(expected, err);
    }
}

TEST_F(MsgcatTest, DeletedSetAndMessageRecordsAreSkipped) {
    // A trailing true marks a set or message as deleted. Live entries stand on both sides of the
    // deleted ones, so the reader has to step over a record and carry on, not stop there.
    const std::vector<catalog_set> sets = {
        {3, {{1, "three-one"}}},
        {5, {{1, "deleted set"}}, true},
        {9, {{2, "two"}, {4, "deleted message", true}, {6, "six"}, {7, "also deleted", true}, {8, "eight"}}},
    };
    const std::string path = dir_ / "deleted.cat";
    write_file(path, build_catalog(sets));
    // Both open modes must give the same answers, although they differ in what they leave open.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        msgcat_t cat = msgcat_open_file(path.c_str(), mode);
        ASSERT_NE(MSGCAT_ABSENT, cat);
        ASSERT_NE(MSGCAT_UNUSABLE, cat);
        // Three sets are in the file, but only 3 and 9 are live, and only those are counted.
        EXPECT_EQ(2, cat->set_count);
        // Mode 1 must leave fd at -1; for mode 0 any value passes.
        EXPECT_EQ(mode == 1 ? -1 : cat->fd, cat->fd);
        EXPECT_STREQ("three-one", msgcat_get(cat, 3, 1, "dflt"));
        EXPECT_STREQ("dflt", msgcat_get(cat, 5, 1, "dflt"));
        EXPECT_STREQ("two", msgcat_get(cat, 9, 2, "dflt"));
        EXPECT_STREQ("dflt", msgcat_get(cat, 9, 4, "dflt"));
        EXPECT_STREQ("six", msgcat_get(cat, 9, 6, "dflt"));
        EXPECT_STREQ("eight", msgcat_get(cat, 9, 8, "dflt"));
        // Number 7 lies between the live 6 and 8, so a search that settles for a neighbour would
        // show up here.
        EXPECT_STREQ("dflt", msgcat_get(cat, 9, 7, "dflt"));
        msgcat_close(cat);
    }
}

TEST_F(MsgcatTest, GuidedSearchFindsEveryNumberOfDenseAndSparseSets) {
    // Dense from 1, sparse with gaps, and one far beyond the record count.
    std::vector<catalog_msg> dense;
    // Number and position agree throughout, the case where a first guess from the number hits at
    // once.
    for (int n = 1; n <= 40; ++n) dense.push_back({n, "d" + std::to_string(n)});
    std::vector<catalog_msg> sparse;
    // Twelve records with numbers up to 32000: a guess taken from the number alone would land far
    // outside the records, so it has to be kept within them.
    const int numbers[] = {2, 3, 5, 9, 10, 11, 17, 30, 31, 99, 500, 32000};
    for (int n : numbers) sparse.push_back({n, "s" + std::to_string(n)});
    std::vector<catalog_set> sets;
    // Sets 3, 6, 9 and so on up to 36, then 40 and 41. The gaps make the search for the set as
    // uneven as the one for the message.
    for (int s = 1; s <= 12; s += 1) sets.push_back({s * 3, {{1, "set" + std::to_string(s * 3)}}});
    sets.push_back({40, dense});
    sets.push_back({41, sparse});
    const std::string path = dir_ / "search.cat";
    write_file(path, build_catalog(sets));
    msgcat_t cat = msgcat_open_file(path.c_str(), 0);
    ASSERT_NE(MSGCAT_ABSENT, cat);

    for (int s = 1; s <= 12; ++s) {
        EXPECT_STREQ(("set" + std::to_string(s * 3)).c_str(), msgcat_get(cat, s * 3, 1, "-"));
        // Asks for 4, 7 and so on up to 37, each just after an existing set and itself absent.
        EXPECT_STREQ("-", msgcat_get(cat, s * 3 + 1, 1, "-"));
    }
    for (int n = 1; n <= 40; ++n) EXPECT_STREQ(("d" + std::to_string(n)).c_str(), msgcat_get(cat, 40, n, "-"));
    // One past the last number of the dense set.
    EXPECT_STREQ("-", msgcat_get(cat, 40, 41, "-"));
    // Starts below zero and runs past 500, so numbers before the first record, in each gap and
    // after a listed one are all asked for. The expected answer comes from a plain scan of the
    // list.
    for (int n = -2; n <= 600; ++n) {
        bool listed = false;
        for (int k : numbers) listed = listed || k == n;
        EXPECT_STREQ(listed ? ("s" + std::to_string(n)).c_str() : "-", msgcat_get(cat, 41, n, "-")) << n;
    }
    EXPECT_STREQ("s32000", msgcat_get(cat, 41, 32000, "-"));
    EXPECT_STREQ("-", msgcat_get(cat, 0, 1, "-"));
    // Both special handles are valid arguments and give the default, so a caller need not test the
    // result of an open before asking for a text.
    EXPECT_STREQ("-", msgcat_get(MSGCAT_UNUSABLE, 41, 2, "-"));
    EXPECT_STREQ("-", msgcat_get(MSGCAT_ABSENT, 41, 2, "-"));
    msgcat_close(cat);
}

// A damaged or lying catalog: the built-in text, and nothing read or written
// outside the file's data (the sanitizers watch).
TEST_F(MsgcatTest, TruncatedCatalogFallsBackToBuiltInTexts) {
    catalog_layout layout;
    const std::string whole = build_catalog(translated_set(), &layout);
    // Starts at 0, an empty file, and stops one byte short of the whole, so every possible
    // truncation is tried.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Each cut has its own path and thus its own catalog name; with a shared one the cache
        // could answer from the first failure and the other cuts would never be read.
        const std::string path = dir_ / ("cut" + std::to_string(cut) + ".cat");
        write_file(path, whole.substr(0, cut));
        test_table t = make_table(path);
        ::testing::internal::CaptureStderr();
        const char* open_text = imsg_catalog_text(&t.table, 0);
        const char* count_text = imsg_catalog_text(&t.table, 2);
        ::testing::internal::GetCapturedStderr();
        // Only the last message's text may survive a cut inside it: the
        // reader reads the area whole, so it fails instead.
        EXPECT_STREQ(kOpenText, open_text);
        EXPECT_STREQ(kCountText, count_text);
    }
}

TEST_F(MsgcatTest, LyingCatalogFallsBackToBuiltInTexts) {
    // Each damage function gets the layout filled in by build_catalog, so it can patch a record
    // without knowing where the builder placed it.
    struct lie {
        const char* name;
        void (*damage)(std::string&, const catalog_layout&);
    };
    // Offsets patched here. Header: set count at 20, offset of the first set at 24. Set record:
    // number at 0, next set at 8, message records at 16, text area at 24, text size at 32, message
    // count at 36, deleted flag at 40. Message records are 24 bytes long, with the number at 0,
    // the text offset at 8 and the deleted flag at 16. These must follow any change of the file
    // format.
    const lie lies[] = {
        {"more sets than the file holds", [](std::string& b, const catalog_layout&) { put_le32(b, 20, 1000000); }},
        {"chain runs past the end",
         [](std::string& b, const catalog_layout& l) {
             // The file holds one set, so the count is raised to 2 to make the reader follow the
             // chain. The next record then starts 10 bytes before the end, too few for a record
             // whose flag alone lies at offset 40.
             put_le32(b, 20, 2);
             put_le64(b, l.set_record[0] + 8, static_cast<int64_t>(b.size()) - 10);
         }},
        {"first set beyond the end", [](std::string& b, const catalog_layout&) { put_le64(b, 24, 1LL << 40); }},
        {"first set at a negative offset", [](std::string& b, const catalog_layout&) { put_le64(b, 24, -48); }},
        {"deleted set chained to itself",
         [](std::string& b, const catalog_layout& l) {
             // Skipping deleted sets by following the chain would go round here for ever, so the
             // reader needs a bound on its steps.
             put_le32(b, l.set_record[0] + 40, 1);
             put_le64(b, l.set_record[0] + 8, l.set_record[0]);
         }},
        {"text area beyond the end",
         [](std::string& b, const catalog_layout& l) { put_le64(b, l.set_record[0] + 24, 1LL << 50); }},
        {"huge text area",
         [](std::string& b, const catalog_layout& l) { put_le32(b, l.set_record[0] + 32, 0x7fffffff); }},
        {"negative text size", [](std::string& b, const catalog_layout& l) { put_le32(b, l.set_record[0] + 32, -5); }},
        {"huge message count",
         [](std::string& b, const catalog_layout& l) { put_le32(b, l.set_record[0] + 36, 0x7fffffff); }},
        {"negative message count",
         [](std::string& b, const catalog_layout& l) { put_le32(b, l.set_record[0] + 36, -1); }},
        {"message records beyond the end",
         [](std::string& b, const catalog_layout& l) { put_le64(b, l.set_record[0] + 16, (1LL << 62) + 3); }},
        {"message records at a negative offset",
         [](std::string& b, const catalog_layout& l) { put_le64(b, l.set_record[0] + 16, -1); }},
        {"text offset past the area",
         [](std::string& b, const catalog_layout& l) { put_le32(b, l.msg_records[0] + 8, 1 << 30); }},
        {"negative text offset",
         [](std::string& b, const catalog_layout& l) { put_le32(b, l.msg_records[0] + 8, -100); }},
        {"message numbers descend",
         [](std::string& b, const catalog_layout& l) { put_le32(b, l.msg_records[0] + 24, 1); }},
        {"all message records deleted",
         [](std::string& b, const catalog_layout& l) {
             // Sets the flags at 16, 40 and 64 from the first record. The value 7 has to count as
             // deleted just as the 1 above does.
             for (int k = 0; k < 3; ++k) put_le32(b, l.msg_records[0] + 24 * k + 16, 7);
         }},
        {"set number zero", [](std::string& b, const catalog_layout& l) { put_le32(b, l.set_record[0], 0); }},
    };
    for (const auto& c : lies) {
        SCOPED_TRACE(c.name);
        catalog_layout layout;
        std::string bytes = build_catalog(translated_set(), &layout);
        c.damage(bytes, layout);
        // The position in the array names the file. This works only because c is a reference into
        // lies; a copy would make the subtraction meaningless.
        const std::string path = dir_ / (std::string("lie") + std::to_string(&c - lies) + ".cat");
        write_file(path, bytes);
        // The damage may be noticed at open or only at the lookup, depending on the mode; the test
        // accepts either, as long as the default comes back.
        for (int mode : {0, 1}) {
            ::testing::internal::CaptureStderr();
            msgcat_t cat = msgcat_open_file(path.c_str(), mode);
            const char* text = msgcat_get(cat, 9, 6, kOpenText);
            const char* other = msgcat_get(cat, 9, 10, kCountText);
            ::testing::internal::GetCapturedStderr();
            // Compares addresses, not contents: the very pointer passed as default must come back.
            EXPECT_EQ(kOpenText, text) << "mode " << mode;
            EXPECT_EQ(kCountText, other) << "mode " << mode;
            // Closed without looking at the handle, so msgcat_close has to accept whatever
            // msgcat_open_file returned, the special values included.
            msgcat_close(cat);
        }
        // The same file once more, now through the cache and the message layer.
        test_table t = make_table(path);
        ::testing::internal::CaptureStderr();
        EXPECT_STREQ(kOpenText, imsg_catalog_text(&t.table, 0));
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(MsgcatTest, CatalogTextWithOtherConversionsIsNotUsedAsFormat) {
    write_file(dir_ / "conv_lib.cat",
               build_catalog({{9,
                               {{6, "Impossible d'ouvrir %d : %n\n"},  // would read an int, write memory
                                {8, "Erreur %s inattendue.\n"},        // asks for an argument
                                {10, "%2$d sur %1$d\n"}}}}));          // the same arguments, reordered
    point_nlspath(dir_.path() + "/%N.cat");
    test_table t = make_table("conv_lib");
    // The check works message by message: two translations of this catalog are refused and the
    // third is still used.
    EXPECT_STREQ(kOpenText, imsg_catalog_text(&t.table, 0));
    EXPECT_STREQ(kPlainText, imsg_catalog_text(&t.table, 1));
    EXPECT_STREQ("%2$d sur %1$d\n", imsg_catalog_text(&t.table, 2));
    char buf[64];
    // No argument is passed, as the built-in text needs none. With the refused translation, "%s"
    // would fetch an argument that does not exist.
    imsg_sprintf(buf, &t.table, 1);
    EXPECT_STREQ(kPlainText, buf);
}

// The caller's arguments are fixed by the built-in text, so a translation is judged by what it
// would fetch from them. Literal text, precision and number base may differ; kind, width and
// number of arguments may not.
TEST(MsgcatFormats, ConversionsMustMatchArgumentByArgument) {
    struct format_case {
        const char* builtin;
        const char* candidate;
        bool compatible;
    };
    // For "%s sur %d" the arguments are a text and an int. "%2$d / %1$s" fetches the same two by
    // number and passes; "%2$s / %1$d" would read the int as a pointer and fails. "%ld" and
    // "%I64d" stay different even where long has 64 bits. In the refused "%3!s%1!s!" the first
    // insert lacks its closing "!".
    const format_case cases[] = {
        {"%s: %s\n", "%s : %s\n", true},
        {"%s: %s\n", "%s\n", false},                   // fewer arguments
        {"%s\n", "%s %s\n", false},                    // more arguments
        {"%s: %d\n", "%d: %s\n", false},               // swapped kinds
        {"%-*s %s (%s)\n", "%-*s %s [%s]\n", true},    // "*" width kept
        {"%-*s %s (%s)\n", "%-20s %s [%s]\n", false},  // "*" width dropped
        {"%d%%\n", "%d %%\n", true},                   // literal percent
        {"%d\n", "%x\n", true},                        // same argument, other base
        {"%d\n", "%ld\n", false},                      // wider argument
        {"%ld\n", "%I64d\n", false},
        {"%I64d\n", "%lld\n", true},
        {"%5.2f\n", "%g\n", true},
        {"%p\n", "%s\n", false},
        {"%s\n", "%s%n\n", false},  // writes memory
        {"%s\n", "%q\n", false},    // unknown conversion
        {"%s\n", "%s %", false},    // malformed
        {"abc", "def", true},
        {"abc", "%s", false},
        {"Ok: ", "D'accord : ", true},
        // Positional formats of the message formatter, insert by insert.
        {"%1!s! is %2!d! bytes\n", "%2!d! octets pour %1!s!\n", true},
        {"%1!s! is %2!d! bytes\n", "%2!s! octets pour %1!d!\n", false},
        {"%1!s! is %2!I64d! bytes, %3!s!\n", "%3!s%1!s! %2!I64d!\n", false},
        {"%1!s! is %2!I64d! bytes, %3!s!\n", "%3!s! / %1!s! %2!I64d!\n", true},
        {"%1!s! is %2!d! bytes\n", "%1!s! is big\n", false},    // an insert dropped
        {"%1!s! is %2!d! bytes\n", "%s is %d bytes\n", false},  // other style
        {"%1!s! and %2\n", "%2 et %1!s!\n", true},              // a bare insert is a text
        {"Error %1!d!: none%n", "Erreur %1!d! : aucune%n", true},
        // POSIX positional inserts.
        {"%s sur %d\n", "%2$d / %1$s\n", true},  // numbered, same arguments
        {"%s sur %d\n", "%2$s / %1$d\n", false},
        {"%s sur %d\n", "%2$d\n", false},  // argument 1 unnamed
        {"%1$s sur %2$d\n", "%2$d / %1$s\n", true},
        {"%1$s sur %2$d\n", "%2$s / %1$d\n", false},
        {"%1$s sur %2$d\n", "%2$d / %s\n", false},  // mixed styles
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.compatible, imsg_formats_compatible(c.builtin, c.candidate))
            << '"' << c.builtin << "\" vs \"" << c.candidate << '"';
    }
}

TEST_F(MsgcatTest, SixthCatalogReplacesTheLeastRecentlyUsed) {
    std::vector<test_table> tables;
    for (int i = 1; i <= 6; ++i) {
        const std::string name = "lru" + std::to_string(i);
        // The name is part of the text, so a result shows which catalog it came from; both "%s"
        // stay, or the text would be refused as a format.
        write_file(dir_ / (name + ".cat"), build_catalog({{9, {{6, "%s " + name + " %s\n"}}}}));
        tables.push_back(make_table(name));
    }
    point_nlspath(dir_.path() + "/%N.cat");
    // Expects the first five catalogs in slots 0 to 4 in order of use, as an empty cache gives
    // them; entries left by earlier lookups in the same process could shift this.
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(("%s lru" + std::to_string(i + 1) + " %s\n").c_str(), imsg_catalog_text(&tables[i].table, 0));
        EXPECT_EQ(i, imsg_catalog_cache_slot(tables[i].catalog.c_str()));
    }
    // Use the first again: the second is now the least recently used.
    imsg_catalog_text(&tables[0].table, 0);
    // The order of use is now lru2, lru3, lru4, lru5, lru1, so lru6 takes slot 1 from lru2.
    EXPECT_STREQ("%s lru6 %s\n", imsg_catalog_text(&tables[5].table, 0));
    EXPECT_EQ(1, imsg_catalog_cache_slot("lru6"));
    EXPECT_EQ(-1, imsg_catalog_cache_slot("lru2"));
    // Asking for a slot must not count as use. If it did, these calls would refresh lru3 and the
    // next catalog would not replace it in slot 2, as is expected below.
    for (int i : {0, 2, 3, 4}) EXPECT_EQ(i, imsg_catalog_cache_slot(tables[i].catalog.c_str()));
    // The second comes back in the place of the third, now the oldest.
    EXPECT_STREQ("%s lru2 %s\n", imsg_catalog_text(&tables[1].table, 0));
    EXPECT_EQ(2, imsg_catalog_cache_slot("lru2"));
}

TEST_F(MsgcatTest, FailedCatalogIsNotTriedAgainWhileItsEntryStays) {
    point_nlspath(dir_.path() + "/%N.cat");
    test_table t = make_table("late_lib");
    // This lookup fails, and the failure itself is stored under the catalog's name.
    EXPECT_STREQ(kPlainText, imsg_catalog_text(&t.table, 1));
    write_file(dir_ / "late_lib.cat", build_catalog(translated_set()));
    // The file now exists and would be found, but the stored failure answers first.
    EXPECT_STREQ(kPlainText, imsg_catalog_text(&t.table, 1));
}

TEST_F(MsgcatTest, ThreadsLookingUpDifferentCatalogsEachKeepTheirOwnCopy) {
    // Each text contains its catalog's name, so a thread that is given the other one's text
    // notices it.
    for (const char* name : {"th_a", "th_b"}) {
        write_file(dir_ / (std::string(name) + ".cat"),
                   build_catalog({{9, {{6, std::string("%s ") + name + " %s\n"}, {8, std::string(name) + "\n"}}}}));
    }
    point_nlspath(dir_.path() + "/%N.cat");
    test_table a = make_table("th_a");
    test_table b = make_table("th_b");
    // Each thread gets its own counter, so a plain int is enough. Failures are counted rather than
    // reported from inside the threads.
    auto worker = [](const imsg_msg_table_t* table, std::string expected0, std::string expected1, int* bad) {
        for (int i = 0; i < 2000; ++i) {
            // The pointer is kept across the yield, which gives the other thread a chance to load
            // its own catalog. Comparing it with the copy shows whether the text was overwritten
            // in between.
            const char* t0 = imsg_catalog_text(table, 0);
            const std::string copy0 = t0;
            std::this_thread::yield();
            // Still intact after other threads' lookups.
            if (copy0 != t0 || copy0 != expected0) ++*bad;
            // t0 is not used after this call: the test does not ask that a text outlive the next
            // lookup of the same thread.
            const char* t1 = imsg_catalog_text(table, 1);
            if (expected1 != t1) ++*bad;
        }
    };
    int bad_a = 0;
    int bad_b = 0;
    std::thread ta(worker, &a.table, "%s th_a %s\n", "th_a\n", &bad_a);
    std::thread tb(worker, &b.table, "%s th_b %s\n", "th_b\n", &bad_b);
    // Both joins must come before the counters are read; they make the threads' writes visible
    // here.
    ta.join();
    tb.join();
    EXPECT_EQ(0, bad_a);
    EXPECT_EQ(0, bad_b);
}

TEST(MsgcatLists, JoinPutsOneSeparatorBetweenNonEmptyParts) {
    struct join_case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // A separator is added only if both parts are non-empty and neither brings one at the joint.
    // Existing ones are never removed: "a;" and ";b" give "a;;b".
    const join_case cases[] = {
        {"a", "b", "a;b"}, {"a;", "b", "a;b"}, {"a", ";b", "a;b"},   {"", "b", "b"},
        {"a", "", "a"},    {"", "", ""},       {"a;", ";b", "a;;b"}, {"a", ";", "a;"},
    };
    for (const auto& c : cases) {
        char* joined = msgcat_join_list(c.a, c.b);
        ASSERT_NE(nullptr, joined);
        EXPECT_STREQ(c.joined, joined) << c.a << " + " << c.b;
        // The joined list belongs to the caller and is released with free, not delete.
        std::free(joined);
    }
}

TEST(MsgcatLookup, ByKeyFindsTheFirstEntryWithTheKey) {
    // Each entry maps a key to a table and an index in it. Key 10061 occurs twice with different
    // indices, so the result shows which entry won.
    const imsg_catalog_key_entry_t entries[] = {
        {7, _ks_ks_msg_table_adr(), 6},
        {10061, _imsg_ks_msg_table_adr(), 52},
        {10061, _imsg_ks_msg_table_adr(), 20},
    };
    EXPECT_STREQ("[WINSOCK] Connection refused", imsg_catalog_text_by_key(10061, entries, 3));
    EXPECT_STREQ("Unexpected error.\n", imsg_catalog_text_by_key(7, entries, 3));
    // An unknown key gives null rather than a default text, so callers have to test for it.
    EXPECT_EQ(nullptr, imsg_catalog_text_by_key(8, entries, 3));
    // The key is in the array, but a count of 0 says there are no entries.
    EXPECT_EQ(nullptr, imsg_catalog_text_by_key(7, entries, 0));
}

TEST(MsgcatTables, TablesHaveTheirCountsAndAscendingNumbers) {
    struct table_case {
        const imsg_msg_table_t* table;
        const char* module;
        int set;
        int count;
    };
    const table_case cases[] = {
        {_ks_ks_msg_table_adr(), "ks", 9, 44},
        {_imsg_ks_msg_table_adr(), "ks/imsg", 10, 104},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ("ks_lib", c.table->catalog);
        EXPECT_STREQ(c.module, c.table->module);
        EXPECT_EQ(c.set, c.table->set);
        // Has to stop the test on a mismatch, because the loop below reads numbers up to the
        // expected count.
        ASSERT_EQ(c.count, c.table->count);
        // Strictly ascending, so duplicates fail as well; gaps are allowed.
        for (int i = 1; i < c.count; ++i) EXPECT_LT(c.table->numbers[i - 1], c.table->numbers[i]);
    }
    const imsg_msg_table_t* ks = _ks_ks_msg_table_adr();
    // Fixed pairs of index and number: an entry added or removed in the middle shifts those after
    // it, which the ascending order alone would not reveal.
    EXPECT_EQ(2, ks->numbers[0]);
    EXPECT_EQ(26, ks->numbers[23]);
    EXPECT_EQ(52, ks->numbers[43]);
    // The literal is split after "\x01" because a hex escape takes in every hex digit that
    // follows: joined, "\x011B" would be read as one character.
    EXPECT_STREQ(
        "\x01\x01"
        "1BThis product is not installed correctly.\x01\x01"
        "0B\n",
        ks->texts[8]);
    const imsg_msg_table_t* im = _imsg_ks_msg_table_adr();
    EXPECT_EQ(6, im->numbers[3]);
    EXPECT_EQ(79, im->numbers[71]);
    EXPECT_EQ(111, im->numbers[103]);
    EXPECT_STREQ("String buffer too small.\n", im->texts[103]);
    EXPECT_STREQ("Non-authoritative host not found", im->texts[98]);
}

}  // namespace
