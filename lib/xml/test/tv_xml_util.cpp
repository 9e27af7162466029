/*
 * Turns parsed trees into one-line strings and parse exceptions into a message with a null result,
 * so tests can compare plain text.
 */
#include "lib/xml/test/tv_xml_util.h"

#include <vector>

namespace tv_xml_test {

std::string describe(const TvXmlElem* elem) {
    if (elem == nullptr) return "(null)";
    std::string out = elem->get_name();
    // Attributes are not listed by the element; the tests name what they check.
    out += "\"" + elem->get_text() + "\"";
    if (!elem->get_children().empty()) {
        out += "(";
        bool first = true;
        for (const TvXmlElem* child : elem->get_children()) {
            if (!first) out += " ";
            first = false;
            // One stack frame per nesting level, unlike the element's destructor, so very deep
            // trees do not belong here.
            out += describe(child);
        }
        out += ")";
    }
    return out;
}

std::unique_ptr<TvXmlDoc> parse(const std::string& text, std::string* error) {
    if (error != nullptr) error->clear();
    TvXmlParser parser;
    try {
        return parser.parse_string(text);
    } catch (const xercesc::SAXParseException& e) {
        if (error != nullptr) {
            *error = tv_xml_transcode(e.getMessage());
            // An empty *error means success, so a failure without a message needs a text.
            if (error->empty()) *error = "(no message)";
        }
    }
    return nullptr;
}

}  // namespace tv_xml_test
