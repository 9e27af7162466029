// Helpers shared by the XML library's tests.
#pragma once

#include <memory>
#include <string>

#include "lib/xml/tv_xml_parser.h"

namespace tv_xml_test {

// A one-line picture of an element and the children it has not given away:
// name, text in quotes, children in parentheses, e.g. A"hello"(B"" C"").
std::string describe(const TvXmlElem* elem);

// Parses text with a fresh parser; the SAXParseException message (UTF-8) in
// *error, or "" on success. Null when the parse failed.
std::unique_ptr<TvXmlDoc> parse(const std::string& text, std::string* error = nullptr);

}  // namespace tv_xml_test
