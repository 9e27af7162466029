// The request parser and its element tree: what trees documents give, what
// is refused, and that nothing outside the request is ever opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "lib/xml/test/tv_xml_util.h"
#include "lib/xml/tv_xml_parser.h"

namespace {

using tv_xml_test::describe;
using tv_xml_test::parse;

// Test names from the cases' descriptions.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest accepts only ASCII letters, digits and underscores in the names of parameterised
    // tests, so "UTF-8 names" becomes UTF_8_names. The names must also be unique within a suite:
    // two descriptions that differ only in punctuation would clash.
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// One accepted document and the picture describe must give of its tree.
struct TreeCase {
    const char* what;
    std::string document;
    const char* tree;
};

// GoogleTest finds this by argument-dependent lookup; without it a case would be printed as the
// raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }

class ParserTrees : public ::testing::TestWithParam<TreeCase> {};

// The null check is fatal because the lines after it dereference the document. The expected tree
// is compared as one string, so names, texts, nesting and order are all checked together.
TEST_P(ParserTrees, GivesTheTree) {
    const TreeCase& c = GetParam();
    std::string error;
    auto doc = parse(c.document, &error);
    ASSERT_NE(doc, nullptr) << c.what << ": " << error;
    EXPECT_EQ(describe(doc->get_root_elem()), c.tree) << c.what;
    EXPECT_EQ(doc->get_current_elem(), nullptr) << "no current element after the root ends";
}

// An element's text is joined across its children, so in the first case "hello" and "world" become
// one text and the place of B between them is lost. In the white space case the parent gets a
// newline and two spaces from before b and a newline from after it, three pieces of layout kept as
// ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParserTrees,
    ::testing::Values(
        TreeCase{"mixed text", "<A>hello<B/>world</A>", "A\"helloworld\"(B\"\")"},
        TreeCase{"repeated children", "<R><path>a</path><x/><path>b</path></R>", "R\"\"(path\"a\" x\"\" path\"b\")"},
        TreeCase{"prefixed name kept whole", "<x:Update xmlns:x=\"urn:x\"><x:a/></x:Update>", "x:Update\"\"(x:a\"\")"},
        TreeCase{"white space between children is the parent's text", "<a>\n  <b/>\n</a>", "a\"\n  \n\"(b\"\")"},
        TreeCase{"predefined and character entities", "<a>&amp;&lt;&gt;&quot;&apos;&#233;&#x1F600;</a>",
                 "a\"&<>\"'\xC3\xA9\xF0\x9F\x98\x80\""},
        TreeCase{"CDATA", "<a><![CDATA[<x>&amp;]]></a>", "a\"<x>&amp;\""},
        TreeCase{"comments leave no trace", "<a>x<!-- c -->y</a>", "a\"xy\""},
        TreeCase{"processing instructions ignored", "<?xml version=\"1.0\"?><?pi data?><a><?x y?>t<b/></a><?end?>",
                 "a\"t\"(b\"\")"},
        TreeCase{"UTF-8 names and text whatever the locale",
                 "<\xC3\x9Cml p=\"1\">\xE6\x97\xA5\xE6\x9C\xAC</\xC3\x9Cml>", "\xC3\x9Cml\"\xE6\x97\xA5\xE6\x9C\xAC\""},
        TreeCase{"Latin-1 document delivered as UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>",
                 "a\"caf\xC3\xA9\""},
        TreeCase{"line ends normalised, a character reference keeps CR", "<a>x\r\ny&#13;</a>", "a\"x\ny\r\""},
        TreeCase{"a character reference to the ampersand", "<a>SYSTEM &#38; x</a>", "a\"SYSTEM & x\""},
        TreeCase{"deep but ordinary nesting", "<a><b><c><d>e</d></c></b></a>", "a\"\"(b\"\"(c\"\"(d\"e\")))"}),
    case_name<TreeCase>);

// An attribute that is present but empty and one that is absent both read as "", so get_attr alone
// cannot tell them apart. The esc value shows that a tab written as a character reference
// survives, while the literal tab in the tab attribute turns into a space.
TEST(ParserTree, AttributesFirstOfANameAndMissingOnesEmpty) {
    auto doc = parse(
        "<Req tx-id=\"12\" empty=\"\" xmlns:x=\"urn:x\" x:k=\"v\" "
        "esc=\"&lt;&amp;&quot;&#9;\" tab=\"a\tb\"/>");
    ASSERT_NE(doc, nullptr);
    TvXmlElem* root = doc->get_root_elem();
    EXPECT_EQ(root->get_attr("tx-id"), "12");
    EXPECT_EQ(root->get_attr("empty"), "");
    EXPECT_EQ(root->get_attr("absent"), "");
    EXPECT_EQ(root->get_attr("x:k"), "v");
    EXPECT_EQ(root->get_attr("k"), "") << "the prefix is part of the name";
    EXPECT_EQ(root->get_attr("xmlns:x"), "urn:x") << "namespaces are off: a plain attribute";
    EXPECT_EQ(root->get_attr("esc"), "<&\"\t");
    EXPECT_EQ(root->get_attr("tab"), "a b") << "the reader normalises literal white space";
    EXPECT_EQ(root->get_attr("TX-ID"), "") << "names compare exactly";
}

TEST(ParserTree, TakeChildWalksRepeatedChildrenInOrder) {
    auto doc = parse("<Load><path>a</path><other/><path>b</path></Load>");
    ASSERT_NE(doc, nullptr);
    TvXmlElem* root = doc->get_root_elem();
    // Each call takes the first path still in the children list and moves it to the taken list,
    // which is why the same call gives "a", then "b", then null. The element between them is
    // skipped and stays where it is.
    TvXmlElem* first = root->take_child("path");
    TvXmlElem* second = root->take_child("path");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->get_text(), "a");
    EXPECT_EQ(second->get_text(), "b");
    EXPECT_EQ(root->take_child("path"), nullptr);
    ASSERT_EQ(root->get_children().size(), 1u);
    EXPECT_EQ(root->get_children()[0]->get_name(), "other");
    EXPECT_EQ(root->take_child("Path"), nullptr);
    // A taken child still belongs to its parent: deleting the document frees it
    // (the leak checker sees to that).
}

// Reading a child's text uses the child up: the two name elements give v1 and v2, and the third
// call finds nothing. The final picture therefore shows only server, whose own nested username was
// never reachable from the root.
TEST(ParserTree, ChildTextTakesTheChild) {
    auto doc = parse(
        "<StartView><server>s<username>me</username></server><name>v1</name>"
        "<name>v2</name></StartView>");
    ASSERT_NE(doc, nullptr);
    TvXmlElem* root = doc->get_root_elem();
    EXPECT_EQ(tv_xml_get_child_text(root, "name"), "v1");
    EXPECT_EQ(tv_xml_get_child_text(root, "name"), "v2");
    EXPECT_EQ(tv_xml_get_child_text(root, "name"), "");
    EXPECT_EQ(tv_xml_get_child_text(root, "username"), "") << "only direct children";
    EXPECT_EQ(tv_xml_get_child_text(nullptr, "name"), "");
    EXPECT_EQ(describe(root), "StartView\"\"(server\"s\"(username\"me\"))");
}

// The two deleted elements sit in different lists of the root, a among the children and b among
// the taken. Each must leave its list when deleted, or the root would delete it a second time when
// the document goes.
TEST(ParserTree, DeletingAChildUnlinksIt) {
    auto doc = parse("<r><a/><b/><c/></r>");
    ASSERT_NE(doc, nullptr);
    TvXmlElem* root = doc->get_root_elem();
    TvXmlElem* b = root->take_child("b");
    // Index 0 is still a, since taking b removed only b from the list.
    delete root->get_children()[0];  // a
    delete b;
    EXPECT_EQ(describe(root), "r\"\"(c\"\")");
    EXPECT_EQ(root->take_child("b"), nullptr);
}

TEST(ParserTree, BuiltByHandKeepsTheSameRules) {
    TvXmlDoc doc;
    // Without a parser the test makes the calls itself: new_child_elem goes one level down,
    // to_parent_elem one level up. The first element made becomes the root.
    TvXmlElem* r = doc.new_child_elem("r");
    EXPECT_EQ(doc.get_root_elem(), r);
    r->append_text("x");
    doc.new_child_elem("c");
    doc.to_parent_elem();
    // Text goes to the element it is called on, not to the current one, and joins the "x" added
    // before c to give "xy".
    r->append_text("y");
    doc.to_parent_elem();
    EXPECT_EQ(doc.get_current_elem(), nullptr);
    EXPECT_EQ(doc.new_child_elem("second-root"), nullptr) << "a second top-level element has no place";
    EXPECT_EQ(describe(doc.get_root_elem()), "r\"xy\"(c\"\")");
}

// Far deeper than a recursive delete could follow on a thread's stack.
TEST(ParserTree, DeepTreesAreDeletedWithoutRecursion) {
    {
        TvXmlDoc doc;
        // Each new element becomes the current one, so the loop nests a million elements rather
        // than making a million siblings. The document is deleted at the end of this block.
        for (int i = 0; i < 1000000; ++i) doc.new_child_elem("d");
        // Take some children on the way down so both lists are walked.
        TvXmlElem* e = doc.get_root_elem();
        // This leaves the top 1000 links in taken lists and the rest in children lists, so the
        // deletion has to cross from one kind to the other.
        for (int i = 0; i < 1000; ++i) e = e->take_child("d");
    }
    std::string text;
    // The same check on a tree that came through the parser, which has to follow the nesting as
    // well.
    const int depth = 100000;
    for (int i = 0; i < depth; ++i) text += "<d>";
    for (int i = 0; i < depth; ++i) text += "</d>";
    std::string error;
    auto doc = parse(text, &error);
    ASSERT_NE(doc, nullptr) << error;
    doc.reset();
}

// The reader hands over text in chunks; a character outside the BMP must not
// be cut in two at a chunk boundary.
TEST(ParserTree, LongTextsArriveWhole) {
    std::string body;
    // Either piece is two UTF-16 units long, the first as a surrogate pair, so one body is 100000
    // units and 157143 bytes of UTF-8. Every seventh piece is a pair, which spreads them over the
    // whole text.
    for (int i = 0; i < 50000; ++i) body += (i % 7 == 0) ? "\xF0\x9F\x98\x80" : "a\xC3\xA9";
    auto doc = parse("<a>" + body + "<b/>" + body + "</a>");
    ASSERT_NE(doc, nullptr);
    // The text before b and the text after it must join with nothing lost or doubled.
    EXPECT_EQ(doc->get_root_elem()->get_text(), body + body);
}

// ---- Refusals -----------------------------------------------------------------

struct RefusedCase {
    const char* what;
    // A std::string rather than a C string, because one of the cases contains a NUL byte.
    std::string document;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class ParserRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Uses the parser directly and not the parse helper, so that the type of the exception is checked:
// anything other than a SAXParseException escapes the handler and fails the test. The message must
// also survive conversion to UTF-8 as a non-empty text.
TEST_P(ParserRefuses, WithAParseException) {
    const RefusedCase& c = GetParam();
    TvXmlParser parser;
    try {
        auto doc = parser.parse_string(c.document);
        ADD_FAILURE() << c.what << ": accepted, root " << describe(doc->get_root_elem());
    } catch (const xercesc::SAXParseException& e) {
        EXPECT_FALSE(tv_xml_transcode(e.getMessage()).empty()) << c.what;
    }
}

// The NUL byte case passes its length, 3 + 1 + 4 = 8, because a string built from the literal
// alone would end after the first tag and test an unclosed element instead. In the overlong case
// the bytes C0 AF would decode to 2F, a slash, if the reader did not insist on the shortest form.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParserRefuses,
    ::testing::Values(
        RefusedCase{"empty", ""}, RefusedCase{"only a declaration", "<?xml version=\"1.0\"?>"},
        RefusedCase{"text", "hello"}, RefusedCase{"unclosed", "<a><b></b>"}, RefusedCase{"mismatched end", "<a></b>"},
        RefusedCase{"two roots", "<a/><b/>"}, RefusedCase{"repeated attribute", "<a x=\"1\" x=\"2\"/>"},
        RefusedCase{"undeclared entity", "<a>x&foo;y</a>"},
        RefusedCase{"undeclared entity in an attribute", "<a v=\"&foo;\"/>"},
        RefusedCase{"DOCTYPE", "<!DOCTYPE a><a/>"},
        RefusedCase{"entity declaration", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"},
        RefusedCase{"entity expansion bomb",
                    "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;\">]>"
                    "<a>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</a>"},
        RefusedCase{"external DTD", "<!DOCTYPE a SYSTEM \"/etc/passwd\"><a/>"},
        RefusedCase{"notation", "<!DOCTYPE a [<!NOTATION n SYSTEM \"x\">]><a/>"},
        RefusedCase{"control character", "<a>\x01</a>"}, RefusedCase{"character reference to NUL", "<a>&#0;</a>"},
        RefusedCase{"reference to a surrogate", "<a>&#xD800;</a>"},
        RefusedCase{"NUL byte", std::string("<a>\0</a>", 8)}, RefusedCase{"broken UTF-8", "<a>\xFF\xFE</a>"},
        RefusedCase{"overlong UTF-8 slash", "<a>\xC0\xAF</a>"},
        RefusedCase{"unknown encoding", "<?xml version=\"1.0\" encoding=\"no-such-code\"?><a/>"},
        RefusedCase{"cut in a name", "<abc"}),
    case_name<RefusedCase>);

// ---- Nothing outside the request is opened -------------------------------------

class NoOutsideAccess : public ::testing::Test {
protected:
    // Sets two traps: an inotify watch on a directory with files for documents to name, and a
    // listening socket on the loopback address. The tests then only need to ask whether either was
    // triggered.
    void SetUp() override {
        // A writable array, since mkdtemp puts the generated name in place of the X characters.
        char tmpl[] = "/tmp/tv_xml_parser_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        secret_ = dir_ + "/secret.txt";
        // Both files are written and closed before the watch is added; otherwise the fixture's own
        // opens would be reported as accesses.
        std::ofstream(secret_) << "SECRET";
        std::ofstream(dir_ + "/x.dtd") << "<!ENTITY e \"SECRET\">";
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify_, 0);
        ASSERT_GE(inotify_add_watch(inotify_, dir_.c_str(), IN_OPEN | IN_ACCESS), 0);

        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still zero, so the kernel picks a free one; getsockname reads it
        // back for the URL.
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listener_, 8), 0);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.dtd";
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so either descriptor may still be
    // -1.
    void TearDown() override {
        if (inotify_ >= 0) close(inotify_);
        if (listener_ >= 0) close(listener_);
        std::filesystem::remove_all(dir_);
    }
    // The descriptor is non-blocking, so with no event waiting the read fails at once and the
    // answer is false. Reading consumes the events, so a second call reports only newer ones.
    bool file_touched() {
        char buf[4096];
        return read(inotify_, buf, sizeof(buf)) > 0;
    }
    // The kernel completes connections to a listening socket by itself, so an attempt makes it
    // readable although nothing here calls accept. The zero timeout keeps the check from waiting.
    bool connection_tried() {
        pollfd p{listener_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    std::string dir_, secret_, url_;
    int inotify_ = -1;
    int listener_ = -1;
};

TEST_F(NoOutsideAccess, DeclarationsAreRefusedUnread) {
    const std::string file_url = "file://" + secret_;
    // The targets appear as a plain path, a file URL and an HTTP URL, and are named by a document
    // type, a general entity or a parameter entity. The last document has no declaration at all
    // and fails because its entity is unknown.
    const std::vector<std::string> refused = {
        "<!DOCTYPE a SYSTEM \"" + dir_ + "/x.dtd\"><a>&e;</a>",
        "<!DOCTYPE a SYSTEM \"" + url_ + "\"><a/>",
        "<!DOCTYPE a PUBLIC \"-//x//y\" \"" + url_ + "\"><a/>",
        "<!DOCTYPE a [<!ENTITY s SYSTEM \"" + secret_ + "\">]><a>&s;</a>",
        "<!DOCTYPE a [<!ENTITY s SYSTEM \"" + file_url + "\">]><a>&s;</a>",
        "<!DOCTYPE a [<!ENTITY s SYSTEM \"" + url_ + "\">]><a>&s;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + secret_ + "\"> %p;]><a/>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + url_ + "\"> %p;]><a/>",
        "<a>&s;</a>",
    };
    for (const std::string& text : refused) {
        std::string error;
        EXPECT_EQ(parse(text, &error), nullptr) << text;
        // The fixed text shows that the document type itself was refused, rather than a later
        // failure to load what it names. The document without one gets the library's own message,
        // so only its presence is checked.
        if (text.rfind("<!DOCTYPE", 0) == 0)
            EXPECT_EQ(error, "DTDs not supported") << text;
        else
            EXPECT_FALSE(error.empty()) << text;
    }
    // Hints that a validating reader would follow are plain attributes here.
    const std::vector<std::string> accepted = {
        "<a xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:x " + url_ +
            "\" xsi:noNamespaceSchemaLocation=\"" + secret_ + "\"/>",
        "<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + secret_ + "\" parse=\"text\"/></a>",
    };
    for (const std::string& text : accepted) {
        std::string error;
        auto doc = parse(text, &error);
        ASSERT_NE(doc, nullptr) << text << ": " << error;
        EXPECT_EQ(doc->get_root_elem()->get_text().find("SECRET"), std::string::npos);
    }
    // One look at the end covers both lists, since events and pending connections stay queued
    // until they are read or accepted.
    EXPECT_FALSE(file_touched()) << "a file named by a document was opened";
    EXPECT_FALSE(connection_tried()) << "a document made the parser connect";
}

// ---- Library failures become parse failures -----------------------------------

// Allocates through the heap until its budget is spent, then fails as the
// library's own manager does. The library does not give back everything it
// held when an allocation failed; what is left is freed with the manager, so
// the leak checker still watches everything else.
class FailingMemory : public xercesc::MemoryManager {
public:
    // The budget counts allocations, not bytes: with 2, two calls succeed and the third throws, as
    // does every later one.
    explicit FailingMemory(long budget) : budget_(budget) {}
    ~FailingMemory() override {
        for (void* p : live_) ::operator delete(p);
    }
    // Memory for exceptions comes from the library's global manager, so an error can still be
    // built once the budget is spent and does not depend on this object's lifetime.
    xercesc::MemoryManager* getExceptionMemoryManager() override { return xercesc::XMLPlatformUtils::fgMemoryManager; }
    void* allocate(XMLSize_t size) override {
        if (budget_-- <= 0) throw xercesc::OutOfMemoryException();
        void* p = ::operator new(size);
        live_.insert(p);
        return p;
    }
    void deallocate(void* p) override {
        if (p == nullptr) return;
        // The block has to leave the set, or the destructor would free it again.
        live_.erase(p);
        ::operator delete(p);
    }

private:
    long budget_;
    std::unordered_set<void*> live_;
};

TEST(ParserFailures, OutOfMemoryAnywhereIsAParseFailure) {
    const std::string text =
        "<?xml version=\"1.0\"?><Checkin tx-id=\"7\"><path>/vobs/a/\xC3\xA9</path>"
        "<comment>&lt;x&gt;</comment><path>b</path></Checkin>";
    // Parsed with the default memory first, to have a reference tree for the run that finally
    // succeeds.
    auto good = parse(text);
    ASSERT_NE(good, nullptr);
    const std::string want = describe(good->get_root_elem());

    int failures = 0;
    bool parsed = false;
    // Each round allows one more allocation than the last, so the failure moves through the parse
    // one allocation at a time until a round has enough. The upper bound only stops the loop if
    // that never happens.
    for (long budget = 0; budget < 100000 && !parsed; ++budget) {
        // Declared before the parser and so destroyed after it: the parser's destructor still
        // returns blocks to this manager.
        FailingMemory memory(budget);
        TvXmlParser parser(&memory);
        try {
            auto doc = parser.parse_string(text);
            ASSERT_NE(doc, nullptr);
            EXPECT_EQ(describe(doc->get_root_elem()), want);
            parsed = true;
        } catch (const xercesc::SAXParseException&) {
            ++failures;
        }
    }
    EXPECT_TRUE(parsed);
    // If the parser ignored the manager it was given, the first round would succeed and there
    // would be no failures at all.
    EXPECT_GT(failures, 10);
}

TEST(ParserFailures, AParserSurvivesItsFailures) {
    // One parser serves all three calls. The first stops with an element open and the second at
    // the declaration, and the last tree must hold nothing left over from either.
    TvXmlParser parser;
    EXPECT_THROW(parser.parse_string("<a>"), xercesc::SAXParseException);
    EXPECT_THROW(parser.parse_string("<!DOCTYPE a><a/>"), xercesc::SAXParseException);
    auto doc = parser.parse_string("<b>x</b>");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(describe(doc->get_root_elem()), "b\"x\"");
}

TEST(ParserTranscode, NullEmptyAndUnpairedSurrogates) {
    EXPECT_EQ(tv_xml_transcode(nullptr), "");
    EXPECT_EQ(tv_xml_transcode(u""), "");
    EXPECT_EQ(tv_xml_transcode(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // Spelled as an array because universal character names cannot denote surrogates. The closing
    // zero is needed, as only a pointer is passed. Each lone half becomes U+FFFD, the bytes EF BF
    // BD, and its neighbours are kept.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(tv_xml_transcode(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

// The process code page plays no part: under the C locale a name outside
// ASCII still arrives exactly.
TEST(ParserTranscode, IndependentOfTheLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    auto doc = parse("<a n=\"\xE2\x82\xAC\">\xC3\xA9t\xC3\xA9</a>");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->get_root_elem()->get_text(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(doc->get_root_elem()->get_attr("n"), "\xE2\x82\xAC");
}

}  // namespace
