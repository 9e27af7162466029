// Conversions of the string module: multibyte, wide and UTF texts, case and
// collation, classes and names, numbers, flag names, printf directives,
// C-style unescaping, path separators and the text scrambler.
#include "lib/ks/str/strutl_cvt.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_int.h"

using strutl_int::char_len;
using strutl_int::set_index;

namespace {

// Indexes of the module's table.
enum {
    // These values are positions in the table that _strutl_ks_msg_table_adr returns and go
    // straight to imsg_print, so the order of that table and these numbers must change together.
    MSG_NO_MEMORY = 2,
    MSG_NULL_STRING = 3,
    MSG_BAD_MB_CHAR = 4,
    MSG_TO_WIDE = 5,
    MSG_FROM_WIDE = 6,
};

// Room for the longest result of strutl_u32tostr: 32 binary digits of a uint32_t plus the NUL. The
// limit of 32 on the width there relies on it.
constexpr size_t kU32StrSize = 33;
constexpr size_t kFlagsStrSize = 1024;
// The character buffer holds any character the locale can produce, not only
// the 6 bytes of the longest UTF-8 form of old.
constexpr size_t kMbCharSize = MB_LEN_MAX + 1;

// Gives the calling thread's buffer for one field of its block, allocated from the block's area on
// first use and kept afterwards. The size counts only for that first call, so one field must be
// used with one size throughout. Null means the allocation failed; the field stays null, so the
// next call tries again. Callers hand this memory out as their result, which lasts until the next
// call that fills the same field in this thread.
char* tls_buffer(char* ks_tls_block::*field, size_t size) {
    ks_tls_block* blk = ks_tls_get();
    if (blk->*field == nullptr) {
        blk->*field = static_cast<char*>(stg_alloc(blk->area, size));
    }
    return blk->*field;
}

void print_msg(int index) { imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), index); }
void print_msg(int index, const char* arg) {
    imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), index, arg);
}

// A scratch text: on the stack when short, on the heap otherwise.
class scratch {
public:
    // Up to 256 bytes need no allocation. Above that the nothrow new can leave get() null, so the
    // user has to test it before writing.
    explicit scratch(size_t size) : size_(size) {
        if (size <= sizeof(local_)) {
            p_ = local_;
        } else {
            heap_.reset(new (std::nothrow) char[size]);
            p_ = heap_.get();
        }
    }
    char* get() const { return p_; }
    size_t size() const { return size_; }

private:
    // p_ may point at this array inside the object itself, so a scratch must stay where it was
    // constructed; after a move p_ would still refer to the old object.
    char local_[256];
    std::unique_ptr<char[]> heap_;
    char* p_;
    size_t size_;
};

}  // namespace

// ---- Multibyte and wide characters ----

int strutl_mblen(const char* str, size_t max) {
    // Zero is the end signal for loops that step through a text.
    if (str == nullptr || *str == '\0' || max == 0) {
        return 0;
    }
    if (MB_CUR_MAX <= 1) {
        return 1;
    }
    // Each call starts from a fresh state, so characters are measured independently and no shift
    // state is carried from one call to the next.
    std::mbstate_t st{};
    size_t n = std::mbrlen(str, max, &st);
    // An invalid or incomplete sequence counts as one byte, so a loop that advances by the result
    // still makes progress on bad text.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
        return 1;
    }
    return static_cast<int>(n);
}

// Copies one whole character into the thread's buffer and moves *tail behind it. At the end of the
// text, for a null str or when the buffer can't be allocated, the result is "" and *tail is not
// written, so the caller should set it beforehand.
char* strutl_mb_char_from_str(const char* str, const char** tail) {
    PFM_ASSERT(tail != nullptr);
    char* buf = tls_buffer(&ks_tls_block::strutl_mb_char, kMbCharSize);
    if (buf == nullptr) {
        return const_cast<char*>("");
    }
    buf[0] = '\0';
    if (str == nullptr || *str == '\0') {
        return buf;
    }
    int l = char_len(str);
    int i = 0;
    // The NUL test keeps a character cut off by the end of the string from pulling in bytes behind
    // the terminator; *tail then lands on the NUL.
    for (; i < l && str[i] != '\0' && static_cast<size_t>(i) < kMbCharSize - 1; ++i) {
        buf[i] = str[i];
    }
    buf[i] = '\0';
    *tail = str + i;
    return buf;
}

// Counts characters by stepping with char_len. strutl_cvt_str_to_wide_str sizes its block by this
// count and compares it with what the runtime converts, so the two ways of counting have to agree
// for valid text.
size_t strutl_mb_strlen(const char* s) {
    PFM_ASSERT(s != nullptr);
    if (MB_CUR_MAX <= 1) {
        return std::strlen(s);
    }
    size_t n = 0;
    for (const char* p = s; *p != '\0'; p += char_len(p)) {
        ++n;
    }
    return n;
}

// Zero stands both for the end of the text and for an undecodable character; the second case also
// prints a message. In neither case is *tail moved, so a loop must stop on 0 rather than wait for
// the pointer to advance.
wchar_t strutl_wide_char_from_str(const char* str, const char** tail) {
    if (str == nullptr || *str == '\0') {
        return 0;
    }
    std::mbstate_t st{};
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, str, MB_CUR_MAX, &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        print_msg(MSG_BAD_MB_CHAR, str);
        return 0;
    }
    if (tail != nullptr) {
        *tail = str + (n == 0 ? 1 : n);
    }
    return wc;
}

size_t strutl_wide_strlen(const wchar_t* ws) {
    PFM_ASSERT(ws != nullptr);
    return std::wcslen(ws);
}

wchar_t* strutl_cvt_str_to_wide_str(const char* str, stg_area_t area) {
    PFM_ASSERT(area != STG_AREA_NULL);
    if (str == nullptr) {
        print_msg(MSG_NULL_STRING);
        return nullptr;
    }
    // One wchar_t per character is enough here, as the wide type has 4 bytes and needs no
    // surrogate pairs. The extra element is for the terminator.
    size_t chars = strutl_mb_strlen(str);
    // Sized with our wchar_t, which is 4 bytes here.
    auto* out = static_cast<wchar_t*>(stg_alloc(area, (chars + 1) * sizeof(wchar_t)));
    if (out == nullptr) {
        print_msg(MSG_NO_MEMORY);
        return nullptr;
    }
    std::mbstate_t st{};
    const char* src = str;
    size_t n = std::mbsrtowcs(out, &src, chars + 1, &st);
    // A bad sequence makes mbsrtowcs return (size_t)-1, which differs from the count. The caller
    // then gets an empty string, not null; null is left for a null input or lack of memory.
    if (n != chars) {
        print_msg(MSG_TO_WIDE, str);
        out[0] = L'\0';
    }
    return out;
}

char* strutl_cvt_wide_str_to_str(const wchar_t* ws, stg_area_t area) {
    PFM_ASSERT(area != STG_AREA_NULL);
    if (ws == nullptr) {
        print_msg(MSG_NULL_STRING);
        return nullptr;
    }
    std::mbstate_t st{};
    const wchar_t* src = ws;
    // With a null destination this pass only measures. It returns the bytes without the NUL, or
    // (size_t)-1 when some character has no form in the locale.
    size_t len = std::wcsrtombs(nullptr, &src, 0, &st);
    // A text that can't be converted still gets a one-byte block, so that failure yields an empty
    // string and null keeps its meaning of null input or no memory.
    size_t alloc = (len == static_cast<size_t>(-1)) ? 1 : len + 1;
    auto* out = static_cast<char*>(stg_alloc(area, alloc));
    if (out == nullptr) {
        print_msg(MSG_NO_MEMORY);
        return nullptr;
    }
    if (len == static_cast<size_t>(-1)) {
        print_msg(MSG_FROM_WIDE);
        out[0] = '\0';
        return out;
    }
    // The second pass has to begin with the same initial state and source as the measuring pass,
    // or its length could differ from len.
    st = std::mbstate_t{};
    src = ws;
    size_t n = std::wcsrtombs(out, &src, len + 1, &st);
    if (n != len) {
        print_msg(MSG_FROM_WIDE);
        out[0] = '\0';
    }
    return out;
}

// Gives 1 for a single-byte locale and 0 for a multibyte one. It follows the current locale, so a
// later setlocale can change the answer.
int strutl_get_sys_char_type() { return MB_CUR_MAX < 2 ? 1 : 0; }

// Maps a two-byte Shift-JIS character to its EUC pair, returned as first * 256 + second; either
// output pointer may be null. The caller must pass a real lead and trail byte, as no range is
// checked. Example: 0x82 0xA0 gives e2 = 0xA0 - 0x7E = 0x22 and e1 = 0x104 - 0xE0 = 0x24, and with
// the high bits set the result is 0xA4A2.
int strutl_cvt_sjis_to_euc(unsigned char b1, unsigned char b2, unsigned char* out1,
                           unsigned char* out2) {
    int c1 = b1;
    int c2 = b2;
    int e2;
    // Trail bytes skip 0x7F, hence the two offsets: 0x7E becomes 0x5F and 0x80 becomes 0x60
    // without a gap. From 0x9F on, the second row of the lead byte begins again at 0x21.
    if (c2 <= 0x7E) {
        e2 = c2 - 0x1F;
    } else if (c2 < 0x9F) {
        e2 = c2 - 0x20;
    } else {
        e2 = c2 - 0x7E;
    }
    // One lead byte covers two rows, so it is doubled. Lead bytes come in two ranges with a hole
    // from 0xA0 to 0xDF; the larger offset closes it, so that 0x9F ends at row 0x5E and 0xE0
    // starts at 0x5F.
    int e1 = (c1 < 0xA0) ? 2 * c1 - 0xE0 : 2 * c1 - 0x160;
    // A trail byte below 0x9F belongs to the first of the two rows.
    if (c2 < 0x9F) {
        e1 -= 1;
    }
    e1 = (e1 | 0x80) & 0xFF;
    e2 = (e2 | 0x80) & 0xFF;
    if (out1 != nullptr) {
        *out1 = static_cast<unsigned char>(e1);
    }
    if (out2 != nullptr) {
        *out2 = static_cast<unsigned char>(e2);
    }
    return e1 * 256 + e2;
}

// Converts count units and returns 0, or 3 when the next character no longer fits. The size leaves
// out the terminator: w can reach size and the NUL goes to dst[w], so dst needs size + 1 bytes.
int strutl_utf16to8(char* dst, const char16_t* src, size_t count, size_t size) {
    size_t w = 0;
    size_t i = 0;
    while (i < count) {
        uint32_t cp = src[i];
        size_t used = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 &&
            src[i + 1] <= 0xDFFF) {
            // Ten bits come from each surrogate. Example: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, written below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(src[i + 1]) - 0xDC00);
            used = 2;
        }
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // Testing the whole character before writing keeps the output from ending in the middle of
        // a UTF-8 sequence.
        if (w + n > size) {
            dst[w] = '\0';
            return 3;
        }
        auto* out = reinterpret_cast<unsigned char*>(dst + w);
        switch (n) {
            case 1:
                out[0] = static_cast<unsigned char>(cp);
                break;
            case 2:
                out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
                out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            case 3:
                out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
                out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            default:
                out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
                out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
        }
        w += n;
        i += used;
    }
    dst[w] = '\0';
    return 0;
}

// Converts len bytes into at most count units plus a terminating 0, so dst needs count + 1 units.
// The result is 0 when the input was used up, 1 when it ends inside a character and 3 when dst is
// full. In the last two cases *consumed is the offset of the first byte not converted, from which
// the caller can go on.
int strutl_utf8to16(char16_t* dst, const char* src, size_t len, size_t count, size_t* consumed) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t i = 0;
    size_t w = 0;
    int result = 0;
    while (i < len) {
        unsigned b = s[i];
        size_t more;
        uint32_t cp;
        if (b < 0x80) {
            more = 0;
            cp = b;
        } else if (b >= 0xC0 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF7) {
            more = 3;
            cp = b & 0x07;
        } else if (b >= 0xF8 && b <= 0xFB) {
            more = 4;
            cp = 0;
        } else if (b >= 0xFC && b <= 0xFD) {
            more = 5;
            cp = 0;
        } else {
            // A stray continuation byte or 0xFE/0xFF: one replacement character.
            more = 0;
            cp = 0xFFFD;
        }
        // Stopping before the incomplete character, with i on its lead byte, lets a caller that
        // reads in blocks put those bytes in front of the next block. The test also guards the
        // reads of s[i + k] below.
        if (i + 1 + more > len) {
            result = 1;
            break;
        }
        size_t step = 1 + more;
        if (more == 4 || more == 5) {
            cp = 0xFFFD;
        } else if (more > 0) {
            bool ok = true;
            for (size_t k = 1; k <= more; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            // Indexed by the number of continuation bytes: the smallest code point that needs that
            // many. Example: C0 AF decodes to 0x2F, which is below 0x80, so it becomes one U+FFFD
            // for both bytes.
            static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
            if (!ok) {
                // A broken sequence: replace its lead byte and look at the
                // next byte afresh, so no character is swallowed.
                cp = 0xFFFD;
                step = 1;
            } else if (cp < min_cp[more] || cp > 0x10FFFF) {
                // Overlong forms could smuggle "/" or NUL past a check.
                cp = 0xFFFD;
            }
        }
        // Code points above 0xFFFF need a surrogate pair, and both units are reserved together so
        // that a full buffer can't split it. Example: 0x1F600 less 0x10000 is 0xF600, giving
        // 0xD800 + 0x3D and 0xDC00 + 0x200.
        size_t units = cp > 0xFFFF ? 2 : 1;
        if (w + units > count) {
            result = 3;
            break;
        }
        if (units == 2) {
            cp -= 0x10000;
            dst[w++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            dst[w++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            dst[w++] = static_cast<char16_t>(cp);
        }
        i += step;
    }
    dst[w] = 0;
    if (consumed != nullptr) {
        *consumed = i;
    }
    return result;
}

// ---- Case, collation, classes, names ----

int strutl_cvt_case_char(const char* ch, int len, int upper, char* dst) {
    // Converts the single character of len bytes at ch and returns the bytes written, without a
    // NUL. The result may be longer than the input, so dst must have room for MB_LEN_MAX bytes as
    // well as for len.
    if (len <= 0) {
        return 0;
    }
    if (MB_CUR_MAX <= 1) {
        // The cast matters: toupper and tolower are undefined for a negative char other than EOF.
        auto c = static_cast<unsigned char>(ch[0]);
        dst[0] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
        return 1;
    }
    std::mbstate_t st{};
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, ch, static_cast<size_t>(len), &st);
    if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0) {
        wchar_t conv = static_cast<wchar_t>(upper ? std::towupper(static_cast<wint_t>(wc))
                                                  : std::towlower(static_cast<wint_t>(wc)));
        char tmp[MB_LEN_MAX];
        std::mbstate_t st2{};
        size_t m = std::wcrtomb(tmp, conv, &st2);
        if (m != static_cast<size_t>(-1)) {
            std::memcpy(dst, tmp, m);
            return static_cast<int>(m);
        }
    }
    // A character that can't be decoded, or whose converted form the locale can't encode, passes
    // through unchanged, so bad bytes survive a case conversion.
    std::memcpy(dst, ch, static_cast<size_t>(len));
    return len;
}

// Returns 1 when the whole text was converted and 0 when it was cut or size is 0, the reverse of
// what strutl_cpy_buf returns. Except for size 0, dst is terminated either way.
int strutl_cvt_case_string(const char* src, int upper, size_t size, char* dst) {
    if (size == 0) {
        return 0;
    }
    size_t w = 0;
    for (const char* p = src; *p != '\0';) {
        int l = char_len(p);
        int avail = 0;
        // Counts the bytes really present, so a last character cut off by the NUL is neither
        // decoded nor skipped beyond the end of src.
        while (avail < l && p[avail] != '\0') {
            ++avail;
        }
        char tmp[MB_LEN_MAX];
        int n = strutl_cvt_case_char(p, avail, upper, tmp);
        // One byte stays reserved for the NUL, and a character that doesn't fit is left out whole.
        // Since w is at most size - 1, dst[w] is inside the buffer.
        if (w + static_cast<size_t>(n) > size - 1) {
            dst[w] = '\0';
            return 0;
        }
        std::memcpy(dst + w, tmp, static_cast<size_t>(n));
        w += static_cast<size_t>(n);
        p += avail;
    }
    dst[w] = '\0';
    return 1;
}

// Compares the lower-case forms by the collation of the locale. A null sorts before any string:
// (null, "a") gives 0 - 1 = -1, and two nulls are equal.
int strutl_stricoll(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    // Lower case can take more bytes than the original (U+023A is 2 bytes,
    // its lower case 3), hence the room.
    size_t factor = MB_CUR_MAX <= 1 ? 1 : 2;
    scratch la(std::strlen(a) * factor + 1);
    scratch lb(std::strlen(b) * factor + 1);
    if (la.get() != nullptr && lb.get() != nullptr &&
        strutl_cvt_case_string(a, 0, la.size(), la.get()) &&
        strutl_cvt_case_string(b, 0, lb.size(), lb.get())) {
        return std::strcoll(la.get(), lb.get());
    }
    // Reached when a scratch had no memory or a lower-case text didn't fit. The comparison then
    // still gives an order, but one that can depend on case.
    return std::strcoll(a, b);
}

namespace {

// The class bits combine as "and": a character must belong to every class named, so ALPHA | UPPER
// asks for both. With no bits set the answer is true.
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

// The same rule for one byte. The parameter is unsigned char because the ctype functions accept no
// negative values except EOF.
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
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        return false;
    }
    *len = static_cast<int>(n);
    // A NUL counts as decoded, with length 0. strutl_is_ok_name tests for that, and
    // strutl_test_char passes the 0 on, so a caller stepping by the length must check for the end
    // itself.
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
    // A byte that starts no valid character is classified alone, with length 1, which lets the
    // caller step over it and go on.
    if (len != nullptr) {
        *len = 1;
    }
    return classes_hold_byte(static_cast<unsigned char>(*str), classes) ? 1 : 0;
}

// Accepts a non-empty name whose characters are printable and not blank, control or ASCII
// punctuation, except that a character in allowed passes regardless. Example: "my_id" passes only
// with "_" in allowed, since that is punctuation. bad_first concerns the first character alone and
// wins over allowed.
int strutl_is_ok_name(const char* name, const char* bad_first, const char* allowed) {
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    if (set_index(name, char_len(name), bad_first) >= 0) {
        return 0;
    }
    const bool multibyte = MB_CUR_MAX > 1;
    for (const char* p = name; *p != '\0';) {
        int l = 1;
        bool bad;
        if (multibyte) {
            wchar_t wc = 0;
            // An undecodable sequence rejects the whole name, unlike in strutl_test_char, where it
            // is judged as a single byte.
            if (!decode_char(p, MB_CUR_MAX, &wc, &l) || l == 0) {
                return 0;
            }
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
            // Punctuation is refused only below 0x80. Other printable signs of the locale's
            // character set may appear in names.
            bad = std::iswcntrl(c) || (c < 0x80 && std::iswpunct(c)) || std::iswspace(c) ||
                  !std::iswprint(c);
        } else {
            if (set_index(p, 1, allowed) >= 0) {
                ++p;
                continue;
            }
            auto c = static_cast<unsigned char>(*p);
            bad = std::iscntrl(c) || (c < 0x80 && std::ispunct(c)) || std::isspace(c) ||
                  !std::isprint(c);
        }
        if (bad) {
            return 0;
        }
        p += l;
    }
    return 1;
}

// ---- Numbers ----

int strutl_strtol_extended(const char* str, int base, long* value, const char** end) {
    *value = 0;
    if (str == nullptr) {
        return 1;
    }
    char* e = nullptr;
    // strtol leaves errno alone on success, so an old value would look like a failure unless it is
    // cleared first.
    errno = 0;
    long v = std::strtol(str, &e, base);
    // Fails on overflow, on a bad base that sets errno, and when no digits were found. *value is
    // then 0 and *end is not written. Text behind the number is no error here; the caller judges
    // it by *end.
    if (errno != 0 || e == str) {
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = e;
    }
    return 0;
}

// Same contract as the signed form. As with strtoul itself, a leading minus sign is accepted and
// negates the value in unsigned arithmetic.
int strutl_strtoul_extended(const char* str, int base, unsigned long* value, const char** end) {
    *value = 0;
    if (str == nullptr) {
        return 1;
    }
    char* e = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(str, &e, base);
    if (errno != 0 || e == str) {
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = e;
    }
    return 0;
}

// Same contract again. The decimal point is that of the current locale, and a value out of range
// for a double fails through errno.
int strutl_strtod_extended(const char* str, double* value, const char** end) {
    *value = 0;
    if (str == nullptr) {
        return 1;
    }
    char* e = nullptr;
    errno = 0;
    double v = std::strtod(str, &e);
    if (errno != 0 || e == str) {
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = e;
    }
    return 0;
}

// Strict form: the number must reach the end of the string. The value is stored before that test,
// so "12x" returns 1 with *value already 12; check the result before using it.
int strutl_strtol(const char* str, int base, long* value) {
    const char* end = nullptr;
    if (strutl_strtol_extended(str, base, value, &end) != 0) {
        return 1;
    }
    return *end != '\0' ? 1 : 0;
}

int strutl_strtoul(const char* str, int base, unsigned long* value) {
    const char* end = nullptr;
    if (strutl_strtoul_extended(str, base, value, &end) != 0) {
        return 1;
    }
    return *end != '\0' ? 1 : 0;
}

int strutl_strtod(const char* str, double* value) {
    const char* end = nullptr;
    if (strutl_strtod_extended(str, value, &end) != 0) {
        return 1;
    }
    return *end != '\0' ? 1 : 0;
}

namespace {

// A number with an optional one-letter K, M or G suffix: the number and the
// power of 1024 the suffix stands for (0 without one).
bool parse_sized(const char* str, long* number, int* power) {
    long v = 0;
    const char* end = nullptr;
    if (strutl_strtol_extended(str, 10, &v, &end) != 0) {
        return false;
    }
    if (*end == '\0') {
        *power = 0;
    } else if (end[1] != '\0') {
        // The suffix must be the last character, so "4M" is accepted and "4MB" is not.
        return false;
    } else {
        switch (*end) {
            case 'K': case 'k': *power = 1; break;
            case 'M': case 'm': *power = 2; break;
            case 'G': case 'g': *power = 3; break;
            default: return false;
        }
    }
    *number = v;
    return true;
}

// v * 1024^power, false on overflow.
bool scale(long v, int power, long* out) {
    long r = v;
    for (int i = 0; i < power; ++i) {
        // Multiplying step by step catches the overflow at the step where it occurs. The product
        // stays in r until the loop is done, so *out is untouched on failure.
        if (__builtin_mul_overflow(r, 1024L, &r)) {
            return false;
        }
    }
    *out = r;
    return true;
}

}  // namespace

// The result is in units of 1024 bytes. A bare number counts bytes and a suffix gives the unit,
// with one power less to apply: "2048" gives 2, "3M" gives 3 * 1024 = 3072 and "5K" gives 5.
int strutl_kstr_to_long(const char* str, long* value) {
    long v = 0;
    int power = 0;
    if (!parse_sized(str, &v, &power)) {
        return 1;
    }
    long k;
    if (power == 0) {
        k = v / 1024;
        // A non-zero amount below one unit becomes 1 rather than 0: "500" divides to 0 and is
        // raised to 1. Larger amounts are truncated, so "1500" also gives 1.
        if (k == 0 && v != 0) {
            k = 1;
        }
    } else if (!scale(v, power - 1, &k)) {
        return 1;
    }
    *value = k;
    return 0;
}

// The result is in bytes: "500" stays 500 and "3M" gives 3 * 1024 * 1024 = 3145728. *value is
// written only on success.
int strutl_kstr_or_str_to_long(const char* str, long* value) {
    long v = 0;
    int power = 0;
    long b;
    if (!parse_sized(str, &v, &power) || !scale(v, power, &b)) {
        return 1;
    }
    *value = b;
    return 0;
}

// Width -1, or anything below it, gives as many digits as needed; otherwise exactly width digits
// are made, with leading zeros or with the high digits dropped. Example: 0x1234 in base 16 gives
// "1234" for -1, "001234" for 6 and "34" for 2, while width 0 gives "". The text is in the
// thread's buffer, so the next call replaces it.
char* strutl_u32tostr(uint32_t value, int base, int width) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36) {
        return nullptr;
    }
    char* buf = tls_buffer(&ks_tls_block::strutl_u32_str, kU32StrSize);
    if (buf == nullptr) {
        return nullptr;
    }
    if (width < -1) {
        width = -1;
    } else if (width > 32) {
        width = 32;
    }
    char tmp[kU32StrSize];
    int n = 0;
    uint32_t v = value;
    if (width == -1) {
        // The test comes after the first digit so that the value 0 gives "0" and not an empty
        // text.
        do {
            tmp[n++] = digits[v % static_cast<uint32_t>(base)];
            v /= static_cast<uint32_t>(base);
        } while (v != 0);
    } else {
        for (; n < width; ++n) {
            tmp[n] = digits[v % static_cast<uint32_t>(base)];
            v /= static_cast<uint32_t>(base);
        }
    }
    // The digits were produced lowest first, so they are copied in reverse.
    for (int i = 0; i < n; ++i) {
        buf[i] = tmp[n - 1 - i];
    }
    buf[n] = '\0';
    return buf;
}

// A parameter that is missing, malformed or too large for a long gives def, which is returned as
// it is and not forced into min..max. Only a parsed number is moved to the nearer limit.
long strutl_process_long_param(const char* text, long def, long min, long max) {
    long v = 0;
    if (text == nullptr || strutl_strtol(text, 10, &v) != 0) {
        return def;
    }
    if (v < min) {
        return min;
    }
    if (v > max) {
        return max;
    }
    return v;
}

// ---- Bit masks and names ----

char* strutl_flags_to_str(uint32_t mask, const char* sep, const strutl_flag_item_t* table,
                          int count) {
    char* buf = tls_buffer(&ks_tls_block::strutl_flags_str, kFlagsStrSize);
    if (buf == nullptr) {
        return const_cast<char*>("");
    }
    if (sep == nullptr || *sep == '\0') {
        sep = " ";
    }
    buf[0] = '\0';
    bool first = true;
    for (int i = 0; i < count; ++i) {
        // One common bit is enough for an entry to be named, whereas strutl_flags_to_str_list asks
        // for all bits of the entry.
        if ((table[i].flag & mask) != 0 && table[i].name != nullptr) {
            if (first) {
                // buf is passed as its own first part, which strutl_concat keeps in place; a list
                // longer than the buffer is cut there.
                strutl_concat(buf, kFlagsStrSize, 2, buf, table[i].name);
            } else {
                strutl_concat(buf, kFlagsStrSize, 3, buf, sep, table[i].name);
            }
            first = false;
        }
        // Bits are taken out once their entry has been seen, so table order matters: a later entry
        // with the same bits is not named again. An entry without a name hides its bits from the
        // UNKNOWN part. Example: mask 7 with A = 1 and B = 2 gives "A B UNKNOWN(0x4)".
        mask &= ~table[i].flag;
    }
    if (mask != 0) {
        char unknown[32];
        strutl_snprintf(unknown, sizeof(unknown), " UNKNOWN(0x%x)", mask);
        strutl_concat(buf, kFlagsStrSize, 2, buf, unknown);
    }
    return buf;
}

// Releases what strutl_flags_to_str_list returned: the strings first, then the array that holds
// them. A null array is accepted, which is what that method gives for an empty list.
void strutl_free_str_array(char** array, int count) {
    if (array == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        stg_free(array[i]);
    }
    stg_free(array);
}

// Builds a heap array of heap strings which the caller releases with strutl_free_str_array.
// Returns 1 when memory runs out, with everything freed and the outputs left at null and 0. A mask
// of 0 gives 0 with a null array, so null alone is no sign of failure.
int strutl_flags_to_str_list(uint32_t mask, const strutl_flag_item_t* table, int count,
                             char*** array_out, int* count_out) {
    *array_out = nullptr;
    *count_out = 0;
    char** arr = nullptr;
    int cap = 0;
    int n = 0;
    // Takes ownership of text: it ends up in the array or is freed. A null text counts as a
    // failure, so the result of stg_strdup can be passed without a test of its own. The capacity
    // grows 1, 2, 4, 8 and so on.
    auto push = [&](char* text) -> bool {
        if (text == nullptr) {
            return false;
        }
        if (n == cap) {
            int new_cap = cap == 0 ? 1 : 2 * cap;
            auto* grown = static_cast<char**>(stg_realloc(arr, sizeof(char*) * static_cast<size_t>(new_cap)));
            if (grown == nullptr) {
                stg_free(text);
                return false;
            }
            arr = grown;
            cap = new_cap;
        }
        arr[n++] = text;
        return true;
    };
    for (int i = 0; i < count; ++i) {
        uint32_t bits = table[i].flag;
        // An entry without bits names nothing in any mask.
        if (bits != 0 && (bits & mask) == bits && table[i].name != nullptr) {
            if (!push(stg_strdup(table[i].name))) {
                strutl_free_str_array(arr, n);
                return 1;
            }
        }
        mask &= ~bits;
    }
    if (mask != 0) {
        char unknown[1024];
        strutl_snprintf(unknown, sizeof(unknown), " UNKNOWN(0x%x)", mask);
        if (!push(stg_strdup(unknown))) {
            strutl_free_str_array(arr, n);
            return 1;
        }
    }
    *array_out = arr;
    *count_out = n;
    return 0;
}

// Splits text at sep and combines the flags of the names. One unknown name makes the whole result
// 0 and sets *bad to it; since 0 can also be a valid result, the caller needs bad to tell the two
// apart.
uint32_t strutl_flags_from_str(const char* text, int case_sensitive, const char* sep,
                               const strutl_flag_item_t* table, int count, const char** bad) {
    if (bad != nullptr) {
        *bad = nullptr;
    }
    if (text == nullptr) {
        return 0;
    }
    if (sep == nullptr || *sep == '\0') {
        sep = " ";
    }
    char buf[1023];
    // The loop puts NULs over the separators, so it works on a copy and leaves the caller's text
    // alone.
    strutl_cpy_buf(buf, text, sizeof(buf));
    size_t sep_len = std::strlen(sep);
    uint32_t bits = 0;
    char* piece = buf;
    for (;;) {
        char* next = std::strstr(piece, sep);
        if (next != nullptr) {
            *next = '\0';
        }
        bool found = false;
        for (int i = 0; i < count && !found; ++i) {
            if (table[i].name == nullptr) {
                continue;
            }
            found = case_sensitive ? std::strcmp(piece, table[i].name) == 0
                                   : strutl_stricoll(piece, table[i].name) == 0;
            if (found) {
                bits |= table[i].flag;
            }
        }
        if (!found) {
            // The copy keeps the offsets, so the position in buf is also the position in text, and
            // *bad can point into the caller's own string.
            if (bad != nullptr) {
                *bad = text + (piece - buf);
            }
            return 0;
        }
        if (next == nullptr) {
            break;
        }
        // Two separators in a row, or one at the end, leave an empty piece, which is looked up
        // like a name and fails unless the table has an empty name.
        piece = next + sep_len;
    }
    return bits;
}

// ---- printf directives ----

int strutl_find_printf_directive(const char* format, int from, size_t size, char* out, int* next,
                                 strutl_printf_kind_t* kind, int* width_star, int* precision_star) {
    // The star outputs are cleared before anything can fail, so they are defined for every result;
    // *kind and out are written only when a directive is found. Example: "ab%5dcd" from 0 gives
    // out "%5d", kind int and *next = 5.
    if (width_star != nullptr) {
        *width_star = 0;
    }
    if (precision_star != nullptr) {
        *precision_star = 0;
    }
    int flen = static_cast<int>(std::strlen(format));
    if (from < 0 || from > flen) {
        *next = flen;
        return 0;
    }
    const char* start = std::strchr(format + from, '%');
    if (start == nullptr) {
        *next = flen;
        return 0;
    }
    const char* p = start + 1;
    strutl_printf_kind_t k = strutl_printf_kind_unknown;
    // Leaves *next on the "%" itself, while a format without further directives sets it to the
    // end. That is how a caller tells the two 0 results apart.
    auto malformed = [&]() {
        *next = static_cast<int>(start - format);
        return 0;
    };
    // "%%" is reported as a directive of its own kind, so that the caller can skip it without
    // taking an argument.
    if (*p == '%') {
        k = strutl_printf_kind_percent;
        ++p;
    } else {
        // At most one flag is accepted: "%-5d" passes and "%+-5d" is malformed. The test for NUL
        // is needed because strchr also finds the terminator of its string.
        if (*p != '\0' && std::strchr(" #'+-0", *p) != nullptr) {
            ++p;
        }
        if (*p == '*') {
            if (width_star != nullptr) {
                *width_star = 1;
            }
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                ++p;
            }
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (precision_star != nullptr) {
                    *precision_star = 1;
                }
                ++p;
            } else if (std::isdigit(static_cast<unsigned char>(*p))) {
                while (std::isdigit(static_cast<unsigned char>(*p))) {
                    ++p;
                }
            } else {
                return malformed();
            }
        }
        char length = 0;
        // The comparisons stop at the first mismatch, so a format ending after "I" is not read
        // past its NUL.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = 'I';
            p += 3;
        } else if (*p == 'h' || *p == 'l') {
            // One length letter is taken, so "%lld" meets the second "l" in the switch and is
            // malformed. An "h" has no effect on the kind, as such arguments are promoted to int.
            length = *p++;
        }
        switch (*p) {
            case 'p':
                k = strutl_printf_kind_pointer;
                break;
            case 's':
                k = strutl_printf_kind_string;
                break;
            case 'e': case 'E': case 'f': case 'g': case 'G':
                k = strutl_printf_kind_double;
                break;
            case 'd': case 'i':
                k = length == 'I' ? strutl_printf_kind_int64
                    : length == 'l' ? strutl_printf_kind_long : strutl_printf_kind_int;
                break;
            case 'u': case 'o': case 'x': case 'X': case 'c':
                k = length == 'I' ? strutl_printf_kind_uint64
                    : length == 'l' ? strutl_printf_kind_ulong : strutl_printf_kind_uint;
                break;
            default:
                return malformed();
        }
        ++p;
    }
    if (size > 0) {
        size_t n = static_cast<size_t>(p - start);
        // A small out buffer cuts the copied text, but *next still passes the whole directive, so
        // scanning stays in step.
        if (n > size - 1) {
            n = size - 1;
        }
        std::memcpy(out, start, n);
        out[n] = '\0';
    }
    *next = static_cast<int>(p - format);
    if (kind != nullptr) {
        *kind = k;
    }
    return 1;
}

// ---- Other conversions ----

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Turns the inside of a C string literal into its bytes, in a new stg_malloc block stored in *out.
// On any error it returns 1 and *out is not written. An escape such as "\0" can put a NUL inside
// the result, and the length is not reported.
int strutl_cstr_to_str(const char* str, int quoted, char** out) {
    if (str == nullptr || out == nullptr) {
        return 1;
    }
    size_t len = std::strlen(str);
    const char* p = str;
    const char* end = str + len;
    if (quoted) {
        if (len < 2 || str[0] != '"' || str[len - 1] != '"') {
            return 1;
        }
        ++p;
        --end;
    }
    // An escape is at least two bytes long and yields one, and other characters keep their length,
    // so the source length plus a NUL is enough.
    char* res = static_cast<char*>(stg_malloc(static_cast<size_t>(end - p) + 1));
    if (res == nullptr) {
        return 1;
    }
    size_t w = 0;
    auto fail = [&]() {
        stg_free(res);
        return 1;
    };
    while (p < end) {
        char c = *p;
        if (c == '"') {
            // A closing quote directly followed by an opening one joins two literals and adds
            // nothing: "ab""cd" gives abcd. A single bare quote is an error.
            if (p + 1 < end && p[1] == '"') {
                p += 2;
                continue;
            }
            return fail();
        }
        if (c != '\\') {
            // Copying whole characters matters in encodings such as Shift-JIS, where a second byte
            // can equal the backslash and would otherwise be read as an escape.
            int l = char_len(p);
            if (p + l > end) {
                return fail();
            }
            std::memcpy(res + w, p, static_cast<size_t>(l));
            w += static_cast<size_t>(l);
            p += l;
            continue;
        }
        // Catches a backslash with nothing behind it. In quoted form this includes a backslash
        // before the final quote, as end already excludes that quote.
        if (p + 1 >= end) {
            return fail();
        }
        char e = p[1];
        p += 2;
        switch (e) {
            case '"': case '\'': case '?': case '\\': res[w++] = e; break;
            case 'a': res[w++] = '\a'; break;
            case 'b': res[w++] = '\b'; break;
            case 'f': res[w++] = '\f'; break;
            case 'n': res[w++] = '\n'; break;
            case 'r': res[w++] = '\r'; break;
            case 't': res[w++] = '\t'; break;
            case 'v': res[w++] = '\v'; break;
            case 'x': {
                int v = 0;
                int digits = 0;
                // Takes at most two digits, unlike a C compiler, which reads on: "\x414" gives "A"
                // followed by "4".
                while (digits < 2 && p < end && hex_value(*p) >= 0) {
                    v = v * 16 + hex_value(*p);
                    ++p;
                    ++digits;
                }
                if (digits == 0) {
                    return fail();
                }
                res[w++] = static_cast<char>(v);
                break;
            }
            default: {
                if (!is_digit(e)) {
                    return fail();
                }
                // Up to three digits, read as octal: each must be an octal
                // digit and the value must fit a byte. "\0" alone is a NUL.
                int v = e - '0';
                // Decimal digits are collected first and judged afterwards, so "\18" is an error
                // and not "\1" followed by "8". "\101" gives 65, and "\400" is 256 and refused.
                bool ok = e < '8';
                int digits = 1;
                while (digits < 3 && p < end && is_digit(*p)) {
                    ok = ok && *p < '8';
                    v = v * 8 + (*p - '0');
                    ++p;
                    ++digits;
                }
                if (!ok || v > 255) {
                    return fail();
                }
                res[w++] = static_cast<char>(v);
                break;
            }
        }
    }
    res[w] = '\0';
    *out = res;
    return 0;
}

// Replaces the characters of seps by new_sep and copies the path only when the first replacement
// is due. When nothing changes and path is not buf, buf is not written at all, so the caller must
// look at *changed before using it. Returns 1 when the path doesn't fit into buf.
int strutl_xlate_pname_sep(const char* path, const char* seps, char new_sep, char* buf, size_t size,
                           int* changed) {
    if (changed != nullptr) {
        *changed = 0;
    }
    const char* cur = path;
    char* work = (path == buf) ? buf : nullptr;
    for (int off = 0; cur[off] != '\0';) {
        int l = char_len(cur + off);
        // A separator that already equals new_sep is passed over, so *changed reports real changes
        // only and avoids a needless copy.
        if (set_index(cur + off, l, seps) < 0 || (l == 1 && cur[off] == new_sep)) {
            off += l;
            continue;
        }
        if (work == nullptr) {
            if (strutl_cpy_buf(buf, path, size) != 0) {
                return 1;
            }
            work = buf;
            // From here on the loop has to read buf, since the slide below shifts the text and
            // offsets into path would no longer match.
            cur = buf;
        }
        work[off] = new_sep;
        if (l > 1) {
            // The replacement is one byte, so the rest closes the gap: for a 3-byte separator the
            // text from off + 3 moves back by 2.
            strutl_slide_tail(work, off + l, -(l - 1));
        }
        if (changed != nullptr) {
            *changed = 1;
        }
        off += 1;
    }
    return 0;
}

// ---- Text scrambler ----

namespace {

// The position of a character is its 6-bit value, in both directions. It must hold 64 different
// characters, and a new order would make texts scrambled earlier unreadable.
const char kAlphabet[] = "Kq7Zb2XmTfR9wLcN0sHyD4jVgP1uEaBo8Y3rSkGtC6nJxW5hMiFzQe-lU_vIApdO";
// Both directions pick the entry at (start + position) % 64, so they must share one table.
const unsigned char kKey[64] = {
    0x2b, 0x11, 0x3e, 0x05, 0x27, 0x19, 0x0c, 0x33, 0x08, 0x1f, 0x2d, 0x36, 0x02, 0x14, 0x39, 0x21,
    0x0f, 0x2a, 0x17, 0x3c, 0x06, 0x31, 0x1b, 0x24, 0x0a, 0x3f, 0x12, 0x29, 0x01, 0x35, 0x1d, 0x0e,
    0x26, 0x3a, 0x09, 0x15, 0x30, 0x22, 0x07, 0x1c, 0x38, 0x0d, 0x2f, 0x13, 0x3b, 0x04, 0x28, 0x1a,
    0x34, 0x10, 0x23, 0x0b, 0x3d, 0x18, 0x2e, 0x03, 0x25, 0x16, 0x32, 0x00, 0x1e, 0x2c, 0x37, 0x20,
};

// Without the test, strchr would find the terminator for a NUL and return 64, outside the 6-bit
// range.
int symbol_value(char c) {
    const char* p = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

// Writes the text as 6-bit symbols, each combined with a key entry, followed by one symbol that
// encodes the start position. strutl_extract_tail reverses it. Returns 1 and writes nothing when
// size is too small; an empty text stays empty.
int strutl_extract_head(const char* text, char* buf, size_t size) {
    size_t len = std::strlen(text);
    if (len == 0) {
        if (size == 0) {
            return 1;
        }
        buf[0] = '\0';
        return 0;
    }
    // The bits divided by 6, rounded up: 1 byte needs 2 symbols, 2 bytes need 3 and 3 bytes need
    // 4. The check below adds the final symbol and the NUL.
    size_t symbols = (len * 8 + 5) / 6;
    if (size < symbols + 2) {
        return 1;
    }
    // The start position depends on the time, so the same text can scramble to different results;
    // compare the unscrambled texts instead.
    unsigned s = static_cast<unsigned>(std::time(nullptr) % 64);
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned acc = 0;
    int bits = 0;
    size_t w = 0;
    unsigned all = 0;
    auto emit = [&](unsigned v) {
        // w is the output position, so the reader must apply the key by symbol index and not by
        // byte index.
        unsigned x = (v ^ kKey[(s + w) % 64]) & 0x3F;
        buf[w++] = kAlphabet[x];
        all ^= x;
    };
    for (size_t i = 0; i < len; ++i) {
        // Old bits fall off the top of acc without harm, as fewer than 14 low bits are in use.
        acc = (acc << 8) | in[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            emit((acc >> bits) & 0x3F);
        }
    }
    if (bits > 0) {
        // The last group is filled with zero bits on the right: one byte leaves 2 bits, which move
        // up by 4.
        emit((acc << (6 - bits)) & 0x3F);
    }
    // Chosen so that the XOR of all symbol values, this one included, is s again: all ^ (s ^ all)
    // = s.
    buf[w++] = kAlphabet[(s ^ all) & 0x3F];
    buf[w] = '\0';
    return 0;
}

// Reverses strutl_extract_head. It returns 1 for a character outside the alphabet, for a length
// that scrambling can't produce and for a buffer that is too small.
int strutl_extract_tail(const char* text, char* buf, size_t size) {
    size_t len = std::strlen(text);
    if (len == 0) {
        if (size == 0) {
            return 1;
        }
        buf[0] = '\0';
        return 0;
    }
    unsigned s = 0;
    for (size_t i = 0; i < len; ++i) {
        int v = symbol_value(text[i]);
        if (v < 0) {
            return 1;
        }
        // The XOR over the whole text, last symbol included, recovers the start position. This
        // pass also checks the characters, so the second loop needs no test for -1.
        s ^= static_cast<unsigned>(v);
    }
    size_t data = len - 1;
    // A 6-bit value alone cannot carry a byte: no text scrambles to this length.
    if (data % 4 == 1) {
        return 1;
    }
    // Rounds down, which drops the filler bits: 2 symbols give 1 byte, 3 give 2 and 4 give 3.
    size_t out_len = data * 6 / 8;
    if (size < out_len + 1) {
        return 1;
    }
    unsigned acc = 0;
    int bits = 0;
    size_t w = 0;
    for (size_t i = 0; i < data; ++i) {
        unsigned v = (static_cast<unsigned>(symbol_value(text[i])) ^ kKey[(s + i) % 64]) & 0x3F;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (w < out_len) {
                buf[w++] = static_cast<char>((acc >> bits) & 0xFF);
            }
        }
    }
    buf[w] = '\0';
    return 0;
}
