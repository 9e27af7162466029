// Conversions of the string module: multibyte and wide characters, and
// Shift_JIS to EUC-JP.
#include "lib/ks/str/strutl_cvt.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_int.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"

using strutl_int::char_len;

namespace {

// Indexes of the module's table.
enum {
    MSG_NO_MEMORY = 2,
    MSG_NULL_STRING = 3,
    MSG_BAD_MB_CHAR = 4,
    MSG_TO_WIDE = 5,
    MSG_FROM_WIDE = 6,
};

// The character buffer holds any character the locale can produce, not only
// the 6 bytes of the longest UTF-8 form of old.
constexpr size_t kMbCharSize = MB_LEN_MAX + 1;

void print_msg(int index) { imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), index); }
void print_msg(int index, const char* arg) { imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), index, arg); }

}  // namespace

// Returns 0 for null or empty text or a zero max, otherwise at least 1. An invalid or incomplete
// sequence counts as one byte, so a loop that steps by the result keeps moving.
int strutl_mblen(const char* str, size_t max) {
    if (str == nullptr || *str == '\0' || max == 0) {
        return 0;
    }
    if (MB_CUR_MAX <= 1) {
        return 1;
    }
    std::mbstate_t st{};
    size_t n = std::mbrlen(str, max, &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
        return 1;
    }
    return static_cast<int>(n);
}

// Copies the first character of str into the ks_tls_buffer block and points *tail behind it. For
// null or empty text the result is empty and *tail keeps its old value.
char* strutl_mb_char_from_str(const char* str, const char** tail) {
    PFM_ASSERT(tail != nullptr);
    char* buf = ks_tls_buffer(&ks_tls_block::strutl_mb_char, kMbCharSize);
    if (buf == nullptr) {
        return const_cast<char*>("");
    }
    buf[0] = '\0';
    if (str == nullptr || *str == '\0') {
        return buf;
    }
    int l = char_len(str);
    int i = 0;
    // Stops at a NUL as well as at the length, so a character cut short by the end of the text
    // does not carry the copy past it.
    for (; i < l && str[i] != '\0' && static_cast<size_t>(i) < kMbCharSize - 1; ++i) {
        buf[i] = str[i];
    }
    buf[i] = '\0';
    *tail = str + i;
    return buf;
}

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

// Returns 0 both for null or empty text and for a bad character; the bad one also prints a
// message. In these cases *tail is not written.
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

// Null means null input or no memory. A failed conversion yields an allocated empty string
// instead, after a message.
wchar_t* strutl_cvt_str_to_wide_str(const char* str, stg_area_t area) {
    PFM_ASSERT(area != STG_AREA_NULL);
    if (str == nullptr) {
        print_msg(MSG_NULL_STRING);
        return nullptr;
    }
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
    // The limit leaves one element beyond the count, so n equal to chars proves that the
    // terminator was written as well. An invalid sequence gives -1 and ends up here too.
    if (n != chars) {
        print_msg(MSG_TO_WIDE, str);
        out[0] = L'\0';
    }
    return out;
}

// Works in two passes: the first has no target and measures the bytes, the second converts into a
// block of that size. Failures are reported as in strutl_cvt_str_to_wide_str.
char* strutl_cvt_wide_str_to_str(const wchar_t* ws, stg_area_t area) {
    PFM_ASSERT(area != STG_AREA_NULL);
    if (ws == nullptr) {
        print_msg(MSG_NULL_STRING);
        return nullptr;
    }
    std::mbstate_t st{};
    const wchar_t* src = ws;
    size_t len = std::wcsrtombs(nullptr, &src, 0, &st);
    // If the measuring pass failed, one byte is still allocated to hold the empty string that is
    // returned.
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
    // The second pass has to start from the initial shift state and the first character, just as
    // the measuring pass did.
    st = std::mbstate_t{};
    src = ws;
    size_t n = std::wcsrtombs(out, &src, len + 1, &st);
    if (n != len) {
        print_msg(MSG_FROM_WIDE);
        out[0] = '\0';
    }
    return out;
}

// 1 for a locale with single-byte characters, 0 for a multibyte one.
int strutl_get_sys_char_type() { return MB_CUR_MAX < 2 ? 1 : 0; }

// Pure arithmetic without a range check; the bytes are expected to form a two-byte Shift_JIS
// character. 0x82 0xA0 becomes 0xA4 0xA2, returned as 0xA4A2.
int strutl_cvt_sjis_to_euc(unsigned char b1, unsigned char b2, unsigned char* out1, unsigned char* out2) {
    int c1 = b1;
    int c2 = b2;
    int e2;
    // Trail bytes skip 0x7F, so the offset changes there to keep the result gapless: 0x7E gives
    // 0x5F and 0x80 gives 0x60.
    if (c2 <= 0x7E) {
        e2 = c2 - 0x1F;
    } else if (c2 < 0x9F) {
        e2 = c2 - 0x20;
    } else {
        e2 = c2 - 0x7E;
    }
    int e1 = (c1 < 0xA0) ? 2 * c1 - 0xE0 : 2 * c1 - 0x160;
    // One lead byte covers two EUC rows, and trail bytes below 0x9F belong to the lower: 0x83 0x41
    // gives 0x26, then 0x25, and finally 0xA5 0xA2.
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
