// The response builder: what it writes, that the parser reads it back
// unchanged, and that a refused step leaves the document usable.
#include <climits>
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "lib/xml/test/tv_xml_util.h"
#include "lib/xml/tv_xml_doc.h"

namespace {

using tv_xml_test::describe;
using tv_xml_test::parse;

// Compared as an exact prefix, so the attribute order, the quoting and the space before the
// closing ?> all count.
const char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

// The string starts out non-empty, so the tests that expect "" also prove that to_string discards
// what the caller's string held instead of appending to it.
std::string serialise(TvXmlDoc& doc) {
    std::string out = "stale";
    doc.to_string(out);
    return out;
}

TEST(Builder, RootWithAttributesOnly) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("Checkin"), 0);
    EXPECT_EQ(doc.set_attr("tx-id", "12"), 0);
    // The literal 0 picks the int overload, an exact match, rather than becoming a null text
    // pointer; it reads back as "0".
    EXPECT_EQ(doc.set_attr("status-code", 0), 0);
    const std::string out = serialise(doc);
    EXPECT_EQ(out.rfind(k_declaration, 0), 0u) << out;
    auto back = parse(out);
    ASSERT_NE(back, nullptr) << out;
    TvXmlElem* root = back->get_root_elem();
    // describe shows names, texts and children but no attributes, so those are read one by one.
    EXPECT_EQ(describe(root), "Checkin\"\"");
    EXPECT_EQ(root->get_attr("tx-id"), "12");
    EXPECT_EQ(root->get_attr("status-code"), "0");
}

TEST(Builder, IntegerAttributes) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("R"), 0);
    EXPECT_EQ(doc.set_attr("neg", -5), 0);
    // INT_MIN has no positive counterpart in an int, so a conversion that negates first and then
    // writes the digits would go wrong here.
    EXPECT_EQ(doc.set_attr("min", INT_MIN), 0);
    EXPECT_EQ(doc.set_attr("max", INT_MAX), 0);
    EXPECT_EQ(doc.set_attr("same", 1), 0);
    EXPECT_EQ(doc.set_attr("same", 2), 0);
    auto back = parse(serialise(doc));
    ASSERT_NE(back, nullptr);
    TvXmlElem* root = back->get_root_elem();
    EXPECT_EQ(root->get_attr("neg"), "-5");
    EXPECT_EQ(root->get_attr("min"), "-2147483648");
    EXPECT_EQ(root->get_attr("max"), "2147483647");
    EXPECT_EQ(root->get_attr("same"), "2") << "the last value set wins";
}

// Markup characters, white space the parser would otherwise normalise, and
// text outside ASCII under the C locale: all come back exactly.
TEST(Builder, SpecialCharactersRoundTrip) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // A bare CR LF would be read back as one LF, and a bare tab or LF in an attribute as a space,
    // so these must go out as character references. The literal &amp; must return as five
    // characters, not as one ampersand. The bytes outside ASCII are UTF-8 sequences of two, three
    // and four bytes.
    const std::string text = "a<b & c>d \"q\" 'a' ]]> x\r\ny\tz\n \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80 &amp; <![CDATA[";
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("R\xC3\xA9sultat"), 0);
    EXPECT_EQ(doc.set_attr("v", text), 0);
    EXPECT_EQ(doc.set_attr("p\xC3\xA4th", "/vobs/\xC3\xB6"), 0);
    EXPECT_EQ(doc.add_text_elem("t", text), 0);
    EXPECT_EQ(doc.begin_elem("mixed"), 0);
    // Text on both sides of a child is joined when read back: "one<" and ">two" give "one<>two",
    // and the place of x between them is not kept.
    EXPECT_EQ(doc.add_text("one<"), 0);
    EXPECT_EQ(doc.add_text_elem("x", ""), 0);
    EXPECT_EQ(doc.add_text(">two"), 0);
    doc.end_elem();
    const std::string out = serialise(doc);
    auto back = parse(out);
    ASSERT_NE(back, nullptr) << out;
    TvXmlElem* root = back->get_root_elem();
    EXPECT_EQ(root->get_name(), "R\xC3\xA9sultat");
    EXPECT_EQ(root->get_attr("v"), text);
    EXPECT_EQ(root->get_attr("p\xC3\xA4th"), "/vobs/\xC3\xB6");
    EXPECT_EQ(tv_xml_get_child_text(root, "t"), text);
    TvXmlElem* mixed = root->take_child("mixed");
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(describe(mixed), "mixed\"one<>two\"(x\"\")");
    // The round trip alone would also pass with another way of quoting, so the raw output is
    // checked; the fragment stops before the > sign, whose written form is left open.
    EXPECT_NE(out.find("a&lt;b &amp; c"), std::string::npos) << "escaped by the serializer: " << out;
}

TEST(Builder, TextElementsAreSiblingsAndNestingFollowsBeginAndEnd) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("R"), 0);
    EXPECT_EQ(doc.add_text_elem("a", "1"), 0);
    EXPECT_EQ(doc.add_text_elem("b", std::string("2")), 0);
    EXPECT_EQ(doc.add_text_elem("n", nullptr), 0);
    EXPECT_EQ(doc.set_attr("on", "root"), 0) << "the current element stayed the root";
    EXPECT_EQ(doc.begin_elem("list"), 0);
    EXPECT_EQ(doc.begin_elem("item"), 0);
    EXPECT_EQ(doc.set_attr("k", 1), 0);
    doc.end_elem();
    EXPECT_EQ(doc.begin_elem("item"), 0);
    EXPECT_EQ(doc.set_attr("k", 2), 0);
    doc.end_elem();
    // The second end closes list, which makes c a sibling of list and not its child.
    doc.end_elem();
    EXPECT_EQ(doc.add_text_elem("c", "3"), 0);
    auto back = parse(serialise(doc));
    ASSERT_NE(back, nullptr);
    TvXmlElem* root = back->get_root_elem();
    EXPECT_EQ(describe(root), "R\"\"(a\"1\" b\"2\" n\"\" list\"\"(item\"\" item\"\") c\"3\")");
    EXPECT_EQ(root->get_attr("on"), "root");
    TvXmlElem* list = root->take_child("list");
    // take_child removes the first match from the list, so the same call made again yields the
    // second item.
    EXPECT_EQ(list->take_child("item")->get_attr("k"), "1");
    EXPECT_EQ(list->take_child("item")->get_attr("k"), "2");
}

// More ends than begins stay at the root instead of leaving the document
// node, which is no element, as the current one.
TEST(Builder, AnEndTooManyStaysAtTheRoot) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("R"), 0);
    // The root is current once created and needs no end of its own, so already this first call is
    // one too many.
    doc.end_elem();
    doc.end_elem();
    EXPECT_EQ(doc.set_attr("x", "1"), 0);
    EXPECT_EQ(doc.add_text_elem("c", "t"), 0);
    auto back = parse(serialise(doc));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(back->get_root_elem()), "R\"\"(c\"t\")");
    EXPECT_EQ(back->get_root_elem()->get_attr("x"), "1");
}

// After a failed root every call returns the failure and touches nothing.
TEST(Builder, AFailedRootMakesEveryLaterCallASafeNoOp) {
    // A colon is legal in a plain XML name, yet the builder refuses it for a root; the byte FF can
    // never occur in UTF-8.
    for (const char* bad : {"x:Update", "1abc", "", "a b", "\xFF"}) {
        TvXmlDoc doc;
        const int status = doc.create_root_elem(bad);
        EXPECT_EQ(status, 1001) << bad;
        EXPECT_EQ(doc.begin_elem("a"), status);
        doc.end_elem();
        EXPECT_EQ(doc.set_attr("tx-id", "12"), status);
        EXPECT_EQ(doc.set_attr("status-code", 0), status);
        EXPECT_EQ(doc.add_text("t"), status);
        EXPECT_EQ(doc.add_text_elem("e", "t"), status);
        EXPECT_EQ(doc.add_text_elem("e", static_cast<const char*>(nullptr)), status);
        EXPECT_EQ(serialise(doc), "") << bad;
        EXPECT_EQ(doc.get_root_elem(), nullptr);
    }
}

TEST(Builder, NothingBeforeTheRoot) {
    TvXmlDoc doc;
    EXPECT_EQ(doc.begin_elem("a"), 1001);
    EXPECT_EQ(doc.set_attr("a", "b"), 1001);
    EXPECT_EQ(serialise(doc), "");
}

TEST(Builder, TheRootIsMadeOnce) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("First"), 0);
    // The refusal must also leave the first root in place, which the serialised document shows.
    EXPECT_EQ(doc.create_root_elem("Second"), 1001);
    auto back = parse(serialise(doc));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(back->get_root_elem()), "First\"\"");
}

// A refused step leaves the document as it was and still serialisable: text
// that XML cannot carry would otherwise make the serializer fail the whole
// response.
TEST(Builder, RefusedStepsLeaveTheDocumentUsable) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("R"), 0);
    // A refused begin_elem opens nothing, so no end_elem follows it.
    EXPECT_EQ(doc.begin_elem("1bad"), 1001);
    EXPECT_EQ(doc.begin_elem(""), 1001);
    EXPECT_EQ(doc.set_attr("bad name", "v"), 1001);
    // The literal is split because a hexadecimal escape takes every hex digit after it: unsplit,
    // the b would become part of the escape.
    EXPECT_EQ(doc.set_attr("ok", std::string("a\x01"
                                             "b")),
              1001);
    EXPECT_EQ(doc.set_attr("ok", "\x1f"), 1001);
    EXPECT_EQ(doc.set_attr("ok", "\xEF\xBF\xBE"), 1001) << "U+FFFE";
    // C0 AF would decode to 2F, a slash that has to be written as one byte; ED A0 80 would decode
    // to D800, half of a UTF-16 pair.
    EXPECT_EQ(doc.set_attr("ok", "\xC0\xAF"), 1001) << "overlong";
    EXPECT_EQ(doc.set_attr("ok", "\xED\xA0\x80"), 1001) << "a surrogate";
    EXPECT_EQ(doc.set_attr("ok", "\xE6\x97"), 1001) << "cut short";
    EXPECT_EQ(doc.add_text("x\x02"), 1001);
    // 7F is allowed in XML 1.0, so FF is what gets this text refused. The names of this call and
    // the next are good, so a bad text must not leave an empty t behind.
    EXPECT_EQ(doc.add_text_elem("t", "\x7f\xff"), 1001);
    EXPECT_EQ(doc.add_text_elem("t", "\x0b"), 1001);
    EXPECT_EQ(doc.add_text_elem("bad name", "fine"), 1001);
    EXPECT_EQ(doc.set_attr("after", "yes"), 0) << "still at the root";
    const std::string out = serialise(doc);
    auto back = parse(out);
    ASSERT_NE(back, nullptr) << out;
    EXPECT_EQ(describe(back->get_root_elem()), "R\"\"") << "no empty element left behind";
    EXPECT_EQ(back->get_root_elem()->get_attr("after"), "yes");
    // An attribute that is absent reads as an empty string, so none of the refused values was
    // stored.
    EXPECT_EQ(back->get_root_elem()->get_attr("ok"), "");
}

// Texts are C strings to the builder: they end at a NUL byte.
TEST(Builder, TextsEndAtANul) {
    TvXmlDoc doc;
    ASSERT_EQ(doc.create_root_elem("R"), 0);
    // The explicit length keeps all five bytes in the string; built from the literal alone it
    // would already end at the NUL and the builder would not be tested.
    EXPECT_EQ(doc.add_text(std::string("ab\0cd", 5)), 0);
    auto back = parse(serialise(doc));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->get_root_elem()->get_text(), "ab");
}

TEST(Builder, BothSidesInOneDocument) {
    auto doc = parse("<Checkin><path>a</path></Checkin>");
    ASSERT_NE(doc, nullptr);
    // A parsed request does not count as the root that may be made only once: get_root_elem keeps
    // giving the request tree, while to_string writes the response built beside it.
    ASSERT_EQ(doc->create_root_elem("CheckinResponse"), 0);
    EXPECT_EQ(doc->add_text_elem("path", tv_xml_get_child_text(doc->get_root_elem(), "path")), 0);
    auto back = parse(serialise(*doc));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(back->get_root_elem()), "CheckinResponse\"\"(path\"a\")");
    // path no longer shows because tv_xml_get_child_text took it out of the request; building the
    // response changed neither the root's name nor its text.
    EXPECT_EQ(describe(doc->get_root_elem()), "Checkin\"\"") << "the request tree is untouched";
}

}  // namespace
