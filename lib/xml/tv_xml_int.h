// Inside the XML library: the once-per-process start of Xerces-C++ and the
// conversions between the agent's UTF-8 texts and the library's UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <xercesc/util/XercesDefs.hpp>

// Initialises the library on the first call in the process (later calls only
// wait for that one); never undone, since other threads may be using it.
// False when the library could not start.
bool tv_xml_initialize();

// UTF-8 of count UTF-16 units; unpaired surrogates become U+FFFD.
std::string tv_xml_utf16_to_utf8(const XMLCh* text, size_t count);

// The UTF-16 form of a UTF-8 text that XML 1.0 can carry. False, out
// unspecified, when the text is not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included) or holds a character that is
// not an XML character (controls other than tab, line feed and carriage
// return; U+FFFE, U+FFFF).
bool tv_xml_utf8_to_utf16(std::string_view text, std::u16string& out);
