// Conversions between UTF-8 texts and the library's UTF-16 strings. The
// library's own transcode goes through the process code page: under the C
// locale it degrades every name outside ASCII, and a degraded path can name
// another file. These conversions do not depend on the locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ks/str/strutl_cvt.h"
#include "lib/xml/tv_xml_int.h"
#include "lib/xml/tv_xml_parser.h"

namespace {

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool is_xml_char(uint32_t cp) {
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

}  // namespace

std::string tv_xml_utf16_to_utf8(const XMLCh* text, size_t count) {
    if (text == nullptr || count == 0) return {};
    std::u16string fixed;
    const char16_t* src = text;
    for (size_t i = 0; i < count; ++i) {
        const bool paired = (is_high(text[i]) && i + 1 < count && is_low(text[i + 1])) ||
                            (is_low(text[i]) && i > 0 && is_high(text[i - 1]));
        if ((is_high(text[i]) || is_low(text[i])) && !paired) {
            // An unpaired surrogate has no UTF-8 form.
            if (fixed.empty()) fixed.assign(text, count);
            fixed[i] = u'\uFFFD';
        }
    }
    if (!fixed.empty()) src = fixed.data();
    // At most three bytes per unit: a pair (two units) takes four.
    std::string out(count * 3 + 1, '\0');
    strutl_utf16to8(out.data(), src, count, count * 3);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

bool tv_xml_utf8_to_utf16(std::string_view text, std::u16string& out) {
    out.clear();
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned b = s[i];
        size_t more;
        uint32_t cp;
        if (b < 0x80) {
            more = 0;
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            cp = b & 0x07;
        } else {
            return false;  // a continuation byte, an overlong lead or past U+10FFFF
        }
        if (more > n - i - 1) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[more] || !is_xml_char(cp)) return false;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += 1 + more;
    }
    return true;
}

std::string tv_xml_transcode(const XMLCh* text) {
    if (text == nullptr) return {};
    return tv_xml_utf16_to_utf8(text, std::char_traits<char16_t>::length(text));
}
