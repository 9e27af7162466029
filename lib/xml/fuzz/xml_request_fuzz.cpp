// Fuzzes the request parser with client documents. A document either gives
// a tree or a SAXParseException, never anything else; a tree rebuilt as a
// response must serialise and read back as the same tree.
#include <cassert>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/xml/tv_xml_doc.h"
#include "lib/xml/tv_xml_parser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Names outside ASCII must not depend on the locale.
    std::setlocale(LC_ALL, "C");
    return 0;
}

namespace {

std::string describe(const TvXmlElem* e) {
    std::string out = e->get_name() + "\"" + e->get_text() + "\"(";
    for (const TvXmlElem* c : e->get_children()) out += describe(c) + " ";
    return out + ")";
}

// Rebuilds e under the builder's current element; false when the builder
// refused a step (names valid only in XML 1.1, texts XML 1.0 cannot carry).
bool mirror(const TvXmlElem* e, TvXmlDoc& out) {
    if (out.add_text(e->get_text()) != 0) return false;
    for (const TvXmlElem* c : e->get_children()) {
        if (out.begin_elem(c->get_name()) != 0) return false;
        const bool ok = mirror(c, out);
        out.end_elem();
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<TvXmlDoc> parse(const std::string& text) {
    TvXmlParser parser;
    try {
        return parser.parse_string(text);
    } catch (const xercesc::SAXParseException&) {
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<TvXmlDoc> doc = parse(text);
    if (doc == nullptr) return 0;
    TvXmlElem* root = doc->get_root_elem();
    assert(root != nullptr);
    const std::string want = describe(root);

    TvXmlDoc response;
    if (response.create_root_elem(root->get_name()) == 0 && mirror(root, response)) {
        std::string out;
        response.to_string(out);
        assert(!out.empty());
        std::unique_ptr<TvXmlDoc> back = parse(out);
        assert(back != nullptr);
        assert(describe(back->get_root_elem()) == want);
    }

    // The request parsers' walk: attributes, children taken by name.
    root->get_attr("tx-id");
    while (!root->get_children().empty()) {
        TvXmlElem* first = root->get_children().front();
        const std::string name = first->get_name();
        assert(root->take_child(name) == first);
        tv_xml_get_child_text(first, name);
    }
    return 0;
}
