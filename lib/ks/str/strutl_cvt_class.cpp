// Conversions of the string module: character classes and name checks.
#include "lib/ks/str/strutl_cvt.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "lib/ks/str/strutl_int.h"

using strutl_int::char_len;
using strutl_int::set_index;

namespace {

// Each requested class can only veto, so ALPHA | UPPER accepts 'A' but not 'a', and a mask of 0
// accepts every character.
bool classes_hold_wide(wint_t c, unsigned classes) {
    if ((classes & STRUTL_CHAR_ALPHA) && !std::iswalpha(c)) return false;
    if ((classes & STRUTL_CHAR_UPPER) && !std::iswupper(c)) return false;
    if ((classes & STRUTL_CHAR_LOWER) && !std::iswlower(c)) return false;
    if ((classes & STRUTL_CHAR_DIGIT) && !std::iswdigit(c)) return false;
    if ((classes & STRUTL_CHAR_XDIGIT) && !std::iswxdigit(c)) return false;
    if ((classes & STRUTL_CHAR_ALNUM) && !std::iswalnum(c)) return false;
    if ((classes & STRUTL_CHAR_SPACE) && !std::iswspace(c)) return false;
    if ((classes & STRUTL_CHAR_PUNCT) && !std::iswpunct(c)) return false;
    if ((classes & STRUTL_CHAR_PRINT) && !std::iswprint(c)) return false;
    if ((classes & STRUTL_CHAR_GRAPH) && !std::iswgraph(c)) return false;
    return true;
}

// The same veto scheme for a single byte. The parameter is unsigned char because the <cctype>
// functions are undefined for negative values other than EOF, which a plain char above 0x7F could
// become.
bool classes_hold_byte(unsigned char c, unsigned classes) {
    if ((classes & STRUTL_CHAR_ALPHA) && !std::isalpha(c)) return false;
    if ((classes & STRUTL_CHAR_UPPER) && !std::isupper(c)) return false;
    if ((classes & STRUTL_CHAR_LOWER) && !std::islower(c)) return false;
    if ((classes & STRUTL_CHAR_DIGIT) && !std::isdigit(c)) return false;
    if ((classes & STRUTL_CHAR_XDIGIT) && !std::isxdigit(c)) return false;
    if ((classes & STRUTL_CHAR_ALNUM) && !std::isalnum(c)) return false;
    if ((classes & STRUTL_CHAR_SPACE) && !std::isspace(c)) return false;
    if ((classes & STRUTL_CHAR_PUNCT) && !std::ispunct(c)) return false;
    if ((classes & STRUTL_CHAR_PRINT) && !std::isprint(c)) return false;
    if ((classes & STRUTL_CHAR_GRAPH) && !std::isgraph(c)) return false;
    return true;
}

// Decodes the character at p; false when it is not a valid character.
bool decode_char(const char* p, size_t max, wchar_t* wc, int* len) {
    std::mbstate_t st{};
    size_t n = std::mbrtowc(wc, p, max, &st);
    // -1 marks an invalid sequence and -2 one still incomplete after max bytes; in both cases *len
    // is left alone. A NUL is valid and gives length 0, so a caller that advances by *len must
    // handle it.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        return false;
    }
    *len = static_cast<int>(n);
    return true;
}

}  // namespace

int strutl_test_char(const char* str, size_t max, unsigned classes, int* len) {
    wchar_t wc = 0;
    int l = 0;
    if (max > 0 && decode_char(str, max, &wc, &l)) {
        if (len != nullptr) {
            *len = l;
        }
        return classes_hold_wide(static_cast<wint_t>(wc), classes) ? 1 : 0;
    }
    if (len != nullptr) {
        *len = 1;
    }
    // A byte that doesn't start a valid character is classified on its own by the single-byte
    // tests, which matches the length of 1 reported for it.
    return classes_hold_byte(static_cast<unsigned char>(*str), classes) ? 1 : 0;
}

int strutl_is_ok_name(const char* name, const char* bad_first, const char* allowed) {
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    // Only the first character is checked against bad_first, and before the loop, so listing it in
    // allowed as well doesn't let it through.
    if (set_index(name, char_len(name), bad_first) >= 0) {
        return 0;
    }
    const bool multibyte = MB_CUR_MAX > 1;
    for (const char* p = name; *p != '\0';) {
        int l = 1;
        bool bad;
        if (multibyte) {
            wchar_t wc = 0;
            // One bad sequence rejects the whole name. The test for l == 0 also makes sure that p
            // moves forward on every pass.
            if (!decode_char(p, MB_CUR_MAX, &wc, &l) || l == 0) {
                return 0;
            }
            // The allowed set is consulted before the classes, so it overrides all of them: "a_b"
            // passes with "_" in allowed and fails without it, since '_' is ASCII punctuation.
            if (set_index(p, l, allowed) >= 0) {
                p += l;
                continue;
            }
            // Katakana-Hiragana prolonged sound marks and the half-width
            // voicing marks are valid in names even where the runtime does
            // not call them printable.
            if (wc == 0x30FC || wc == 0xFF70 || wc == 0xFF9E || wc == 0xFF9F) {
                p += l;
                continue;
            }
            auto c = static_cast<wint_t>(wc);
            // Punctuation counts as bad only below 0x80; a printable mark beyond ASCII, such as
            // the ideographic comma U+3001, is accepted where the locale calls it printable and
            // not white space.
            bad = std::iswcntrl(c) || (c < 0x80 && std::iswpunct(c)) || std::iswspace(c) || !std::iswprint(c);
        } else {
            if (set_index(p, 1, allowed) >= 0) {
                ++p;
                continue;
            }
            auto c = static_cast<unsigned char>(*p);
            // The single-byte counterpart, with the same limit of 0x80 for punctuation. Here l
            // keeps its initial 1, so the shared step after the test moves on by one byte.
            bad = std::iscntrl(c) || (c < 0x80 && std::ispunct(c)) || std::isspace(c) || !std::isprint(c);
        }
        if (bad) {
            return 0;
        }
        p += l;
    }
    return 1;
}
