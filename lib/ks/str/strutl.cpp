// String utilities: bounded copies, multibyte-aware searches, whitespace,
// the per-thread tokenizer, bounded formatting and the 32-bit string hash.
#include "lib/ks/str/strutl.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "lib/ks/str/list.h"
#include "lib/ks/str/strutl_int.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/ks_tls.h"

namespace {

// Works on C strings in place, in caller buffers or in newly allocated memory, and reports
// truncation or a failed search through return values. Most scans step by whole characters of the
// current locale through char_len and compare with set_index, so a trailing byte is not mistaken
// for a searched character; positions are nevertheless byte offsets. The searches check their
// start offset first, and the replacing functions check room before they move anything. The
// tokenizer keeps its place in the thread's block between calls, and formatting rewrites "I64"
// directives before handing over to the C library.
const char* const strutl_texts[] = {
    "Bad format in control string at or near \"%s\".\n",
    "Supplied buffer too small.\n",
    "No memory available for storage allocation.\n",
    "The string to be converted is null.\n",
    "Invalid multibyte character: %s\n",
    "Error converting string to wide char string: %s\n",
    "Error converting wide char string to string.\n",
};
const int16_t strutl_numbers[] = {1, 2, 3, 4, 5, 6, 7};

}  // namespace

IMSG_DEFINE_TABLE(_strutl_ks_msg_table_adr, "ks_lib", "ks/strutl", 8, strutl_texts, strutl_numbers)

namespace strutl_int {

// Byte length of the character at p, at least 1 even for NUL, invalid or incomplete bytes, so that
// a loop adding it always advances. The conversion state is fresh on each call, which makes the
// answer depend only on the bytes at p.
int char_len(const char* p) {
    if (MB_CUR_MAX <= 1) {
        return 1;
    }
    std::mbstate_t st{};
    size_t n = std::mbrlen(p, MB_CUR_MAX, &st);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        return 1;
    }
    return static_cast<int>(n);
}

// Gives the byte offset in set of the character at p, or -1. Length and bytes must both match, so
// a single byte never matches part of a longer character. A null set contains nothing.
int set_index(const char* p, int len, const char* set) {
    if (set == nullptr) {
        return -1;
    }
    for (const char* s = set; *s != '\0';) {
        int sl = char_len(s);
        if (sl == len && std::memcmp(s, p, static_cast<size_t>(len)) == 0) {
            return static_cast<int>(s - set);
        }
        // A truncated character at the end of the set must not step past its NUL.
        size_t rest = std::strlen(s);
        s += (static_cast<size_t>(sl) > rest) ? rest : static_cast<size_t>(sl);
    }
    return -1;
}

// Turns a byte offset from set_index into a character number. In UTF-8, with a two-byte character
// between "a" and "b", "b" has byte offset 3 but character number 2.
int char_count_index(const char* set, int byte_index) {
    int n = 0;
    for (const char* s = set; s < set + byte_index && *s != '\0'; s += char_len(s)) {
        ++n;
    }
    return n;
}

}  // namespace strutl_int

using strutl_int::char_len;
using strutl_int::set_index;

namespace {

// Offset arguments are checked against the text so that a bad offset gives
// "not found" instead of a read outside the string.
bool offset_ok(const char* str, int from, int* len_out) {
    if (str == nullptr) {
        return false;
    }
    size_t len = std::strlen(str);
    *len_out = static_cast<int>(len);
    // An offset equal to the length is valid and searches an empty rest. For a null text len_out
    // is not written, which is why callers start it at 0.
    return from >= 0 && static_cast<size_t>(from) <= len;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---- Copies and concatenation ----

int strutl_cpy_buf(char* dst, const char* src, size_t size) {
    if (size == 0) {
        return 1;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    // Reads at most size bytes of src. With size 4, "abc" gives 3 and is copied with its NUL;
    // "abcd" gives 4, so "abc" is stored and 1 returned.
    size_t len = strnlen(src, size);
    if (len < size) {
        std::memcpy(dst, src, len + 1);
        return 0;
    }
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}

int strutl_ncpy_buf(char* dst, const char* src, size_t n, size_t size) {
    if (size == 0) {
        return 1;
    }
    // strncpy stops reading at the source's NUL and pads the rest, so a short
    // source is never read beyond its end.
    if (n < size) {
        std::strncpy(dst, src, n);
        dst[n] = '\0';
        return 0;
    }
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}

// dst needs n + 1 bytes: the terminator goes to dst[n] whatever the length of src.
char* strutl_ncpy(char* dst, const char* src, size_t n) {
    std::strncpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// Copies up to the first character that is in stop; a null stop copies the whole text. *end
// receives the place in src where copying ended, whether at a stop character, at the NUL or where
// the buffer filled up.
int strutl_ccpy_buf(char* dst, const char* src, size_t size, const char* stop, const char** end) {
    if (size == 0) {
        return 1;
    }
    size_t w = 0;
    const char* p = src;
    int cut = 0;
    while (*p != '\0') {
        int l = char_len(p);
        if (set_index(p, l, stop) >= 0) {
            break;
        }
        int i = 0;
        for (; i < l && p[i] != '\0'; ++i) {
            // Room is checked per byte, so a cut can fall inside a multibyte character; the bytes
            // already copied stay in dst.
            if (w == size - 1) {
                cut = 1;
                break;
            }
            dst[w++] = p[i];
        }
        p += i;
        if (cut || i < l) {
            break;
        }
    }
    dst[w] = '\0';
    if (end != nullptr) {
        *end = p;
    }
    return cut;
}

int strutl_concat(char* buf, size_t size, int count, ...) {
    if (size == 0) {
        return 1;
    }
    char* wp = buf;
    // The last byte is held back for the terminator, so the final write through wp always has
    // room.
    char* const limit = buf + size - 1;
    int cut = 0;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count && !cut; ++i) {
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) {
            continue;
        }
        // Passing buf itself as the first text appends to what it already holds instead of copying
        // it onto itself.
        if (i == 0 && s == buf) {
            size_t len = strnlen(buf, size);
            if (len >= size) {
                // The buffer held no terminated text: keep what fits.
                wp = limit;
                cut = 1;
            } else {
                wp = buf + len;
            }
            continue;
        }
        while (*s != '\0') {
            // Checked only when another byte is waiting, so an exact fit is no cut: with size 4,
            // "ab" and "c" return 0, while "ab" and "cd" store "abc" and return 1.
            if (wp == limit) {
                cut = 1;
                break;
            }
            *wp++ = *s++;
        }
    }
    va_end(ap);
    *wp = '\0';
    return cut;
}

namespace {

constexpr int kConcatMax = 32;

// Measures all parts first, then allocates once and copies. Null parts count as empty. A null
// result means either a count outside 0 to kConcatMax or a failed allocation; the caller keeps the
// duty to call va_end.
char* concat_into(stg_area_t area, int count, va_list ap) {
    if (count < 0 || count > kConcatMax) {
        return nullptr;
    }
    const char* parts[kConcatMax];
    size_t lens[kConcatMax];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        parts[i] = va_arg(ap, const char*);
        lens[i] = parts[i] != nullptr ? std::strlen(parts[i]) : 0;
        total += lens[i];
    }
    char* out = static_cast<char*>(stg_alloc(area, total + 1));
    if (out == nullptr) {
        return nullptr;
    }
    char* wp = out;
    for (int i = 0; i < count; ++i) {
        if (lens[i] != 0) {
            std::memcpy(wp, parts[i], lens[i]);
            wp += lens[i];
        }
    }
    *wp = '\0';
    return out;
}

}  // namespace

char* strutl_concat_heap(int count, ...) {
    va_list ap;
    va_start(ap, count);
    char* out = concat_into(STG_AREA_HEAP, count, ap);
    va_end(ap);
    return out;
}

char* strutl_concat_area(stg_area_t area, int count, ...) {
    va_list ap;
    va_start(ap, count);
    char* out = concat_into(area, count, ap);
    va_end(ap);
    return out;
}

// Writes str so that it ends just before pos, for filling a buffer from the back; no terminator is
// added. With pos 10, "abc" lands at 7 to 9 and 7 is returned. With pos 2, "hello" is not written
// and -3 tells how many bytes were lacking.
int strutl_prepend(char* buf, int pos, const char* str) {
    int len = static_cast<int>(std::strlen(str));
    int start = pos - len;
    if (start < 0) {
        return start;
    }
    std::memcpy(buf + start, str, static_cast<size_t>(len));
    return start;
}

// The pointer moves by n even when src is shorter; strncpy then fills the gap with NULs. If src
// has n or more characters, no terminator is written.
void strutl_cpy_and_advance(char** wp, const char* src, size_t n) {
    std::strncpy(*wp, src, n);
    *wp += n;
}

void strutl_slide_tail(char* str, int pos, int delta) {
    // The count includes the NUL, so the moved text stays terminated. The caller must have room
    // for delta more bytes, and pos + delta must not be negative.
    size_t n = std::strlen(str + pos) + 1;
    std::memmove(str + pos + delta, str + pos, n);
}

namespace {

// The replaced range must lie inside the text, and growth must leave room for the NUL. Replacing 1
// byte of "abcdef" by 3 needs 6 + 2 + 1 = 9 bytes. Shrinking or equal replacements skip the size
// test because the text already fits.
bool replace_fits(const char* str, int pos, size_t size, int old_len, size_t new_len) {
    size_t cur = std::strlen(str);
    if (pos < 0 || old_len < 0 || static_cast<size_t>(pos) + static_cast<size_t>(old_len) > cur) {
        return false;
    }
    if (new_len > static_cast<size_t>(old_len)) {
        size_t growth = new_len - static_cast<size_t>(old_len);
        if (size < cur + growth + 1) {
            return false;
        }
    }
    return true;
}

void replace_at(char* str, int pos, int old_len, const char* repl, size_t new_len) {
    int delta = static_cast<int>(new_len) - old_len;
    if (delta != 0) {
        // The tail moves before the new text is written, since a longer replacement would
        // overwrite its start. repl must not point into str, because this move could change it.
        strutl_slide_tail(str, pos + old_len, delta);
    }
    std::memcpy(str + pos, repl, new_len);
}

}  // namespace

int strutl_replace_substr(char* str, int pos, size_t size, int old_len, const char* repl) {
    size_t new_len = std::strlen(repl);
    if (!replace_fits(str, pos, size, old_len, new_len)) {
        imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), 1);
        return 1;
    }
    replace_at(str, pos, old_len, repl, new_len);
    return 0;
}

// Replaces the first occurrence only. It returns 0 both when old is absent and when the result
// would not fit, without printing a message in either case. An empty old matches at offset 0, so
// repl is inserted at the front.
int strutl_find_replace_substr(char* str, size_t size, const char* old, const char* repl) {
    int pos = 0;
    if (!strutl_find_str(str, 0, old, &pos)) {
        return 0;
    }
    int old_len = static_cast<int>(std::strlen(old));
    size_t new_len = std::strlen(repl);
    if (!replace_fits(str, pos, size, old_len, new_len)) {
        return 0;
    }
    replace_at(str, pos, old_len, repl, new_len);
    return 1;
}

// Replaces each character of src found in chars by the text at the same character number in repl.
// dst has no size argument, so the caller must provide for the longest expansion plus the NUL.
// Returns the length written without the NUL.
int strutl_xlate_chars_to_strings(char* dst, const char* src, const char* chars, const char* const* repl) {
    char* wp = dst;
    for (const char* p = src; *p != '\0';) {
        int l = char_len(p);
        int idx = set_index(p, l, chars);
        if (idx >= 0) {
            const char* r = repl[strutl_int::char_count_index(chars, idx)];
            size_t rl = std::strlen(r);
            std::memcpy(wp, r, rl);
            wp += rl;
            p += l;
        } else {
            for (int i = 0; i < l && *p != '\0'; ++i) {
                *wp++ = *p++;
            }
        }
    }
    *wp = '\0';
    return static_cast<int>(wp - dst);
}

// ---- Searches ----

int strutl_find_char(const char* str, int from, char ch, int* pos) {
    int len = 0;
    if (!offset_ok(str, from, &len)) {
        *pos = len;
        return 0;
    }
    for (int off = from; str[off] != '\0'; off += char_len(str + off)) {
        if (str[off] == ch) {
            *pos = off;
            return 1;
        }
    }
    *pos = len;
    return 0;
}

// *index is the byte offset within set, not a character number, and is left alone when nothing is
// found; *pos then gets the text length.
int strutl_find_char_from(const char* str, int from, const char* set, int* pos, int* index) {
    int len = 0;
    if (!offset_ok(str, from, &len)) {
        *pos = len;
        return 0;
    }
    for (int off = from; str[off] != '\0';) {
        int l = char_len(str + off);
        int idx = set_index(str + off, l, set);
        if (idx >= 0) {
            *pos = off;
            if (index != nullptr) {
                *index = idx;
            }
            return 1;
        }
        off += l;
    }
    *pos = len;
    return 0;
}

// limit bounds where a match may start, not where it ends; 0 means no bound. An empty sub matches
// at from. On failure *pos is where the scan stopped, which is the text's end if no limit stopped
// it earlier.
int strutl_find_str_range(const char* str, int from, int limit, const char* sub, int* pos) {
    int len = 0;
    if (!offset_ok(str, from, &len)) {
        *pos = len;
        return 0;
    }
    if (*sub == '\0') {
        *pos = from;
        return 1;
    }
    size_t sub_len = std::strlen(sub);
    int off = from;
    while (str[off] != '\0' && (limit == 0 || off < limit)) {
        if (std::strncmp(str + off, sub, sub_len) == 0) {
            *pos = off;
            return 1;
        }
        off += char_len(str + off);
    }
    *pos = off;
    return 0;
}

int strutl_find_str(const char* str, int from, const char* sub, int* pos) {
    return strutl_find_str_range(str, from, 0, sub, pos);
}

// Scans forward and keeps the latest hit, because character boundaries can only be told from the
// start of the text. *pos is untouched when ch does not occur.
int strutl_right_char(const char* str, int len, char ch, int* pos) {
    int found = 0;
    for (int off = 0; off < len && str[off] != '\0'; off += char_len(str + off)) {
        if (str[off] == ch) {
            *pos = off;
            found = 1;
        }
    }
    return found;
}

// Finds the close that matches an open lying before from, skipping nested pairs. In "a(b)c)" from
// 0, the pair at 1 and 3 cancels out and *pos becomes 5. open and close must differ, since an
// equal pair would only ever count as open.
int strutl_find_end_delim(const char* str, int from, char open, char close, int* pos) {
    int len = 0;
    if (!offset_ok(str, from, &len)) {
        *pos = len;
        return 0;
    }
    int depth = 0;
    for (int off = from; str[off] != '\0'; off += char_len(str + off)) {
        if (str[off] == open) {
            ++depth;
        } else if (str[off] == close) {
            if (depth == 0) {
                *pos = off;
                return 1;
            }
            --depth;
        }
    }
    *pos = len;
    return 0;
}

// Gives the start offset of the last character beginning at or before to, with -1 for the end of
// the text. *pos is not written on failure, including for an empty range.
int strutl_find_last_char(const char* str, int from, int to, int* pos) {
    int len = 0;
    if (!offset_ok(str, from, &len) || (to != -1 && to < from)) {
        return 0;
    }
    int last = -1;
    for (int off = from; str[off] != '\0' && (to == -1 || off <= to); off += char_len(str + off)) {
        last = off;
    }
    if (last < 0) {
        return 0;
    }
    *pos = last;
    return 1;
}

int strutl_match_last_char(const char* str, char ch) {
    int pos = 0;
    // Looking at the last byte alone could take the trailing byte of a multibyte character for ch.
    if (!strutl_find_last_char(str, 0, -1, &pos)) {
        return 0;
    }
    return str[pos] == ch ? 1 : 0;
}

char* strutl_strrpbrk(const char* str, const char* set) {
    const char* last = nullptr;
    if (str == nullptr || set == nullptr) {
        return nullptr;
    }
    for (const char* p = str; *p != '\0';) {
        int l = char_len(p);
        if (set_index(p, l, set) >= 0) {
            last = p;
        }
        p += l;
    }
    return const_cast<char*>(last);
}

// Returns 0 when the texts are equal, else 1, with *pos at the first differing character: "abc"
// and "abd" give 2. If one text ends first, its NUL differs from the other's character, so the
// scan stops there and reads no further.
int strutl_match_prefix(const char* s1, const char* s2, int* pos) {
    int off = 0;
    for (;;) {
        if (s1[off] == '\0' && s2[off] == '\0') {
            *pos = off;
            return 0;
        }
        int l1 = char_len(s1 + off);
        int l2 = char_len(s2 + off);
        if (l1 != l2 || std::memcmp(s1 + off, s2 + off, static_cast<size_t>(l1)) != 0) {
            *pos = off;
            return 1;
        }
        off += l1;
    }
}

int strutl_str_in_list(const list* l, const char* str) {
    if (l == nullptr || str == nullptr) {
        return 0;
    }
    void* data = nullptr;
    for (list_cell* c = list_next(l, nullptr, &data); c != nullptr; c = list_next(l, c, &data)) {
        if (data != nullptr && std::strcmp(static_cast<const char*>(data), str) == 0) {
            return 1;
        }
    }
    return 0;
}

// ---- Whitespace, comparison, tokens ----

char* strutl_strip_whitespace(char* str, int move, int trim) {
    char* p = str;
    while (is_blank(*p)) {
        ++p;
    }
    if (trim) {
        size_t end = std::strlen(str);
        while (end > 0 && is_blank(str[end - 1])) {
            --end;
        }
        str[end] = '\0';
        // In a text of blanks only, the first loop has run past the new end; p is brought back to
        // the terminator just written.
        if (p > str + end) {
            p = str + end;
        }
    }
    if (move && p != str) {
        std::memmove(str, p, std::strlen(p) + 1);
        return str;
    }
    return p;
}

namespace {

// The text with outer white space removed and every inner run made one blank.
std::string squeeze_space(const char* s) {
    std::string out;
    bool pending = false;
    for (; *s != '\0'; ++s) {
        if (std::isspace(static_cast<unsigned char>(*s))) {
            // White space is only noted here and written before the next visible character.
            // Leading space is dropped because out is still empty, and trailing space because
            // nothing follows: " a \t b " becomes "a b".
            pending = !out.empty();
        } else {
            if (pending) {
                out.push_back(' ');
                pending = false;
            }
            out.push_back(*s);
        }
    }
    return out;
}

}  // namespace

int strutl_cmp_ignore_whitespace(const char* a, const char* b) { return squeeze_space(a) == squeeze_space(b) ? 0 : 1; }

// Pass the text on the first call and null to continue. The text is cut in place, so it must be
// writable and outlive the scan, and a thread can run only one scan at a time. ",a,,b" split at
// "," gives "a", "b", then null: runs of separators produce no empty tokens.
char* strutl_tokenize(char* str, const char* separators) {
    ks_tls_block* blk = ks_tls_get();
    char* p = str != nullptr ? str : blk->strutl_tok_pos;
    if (p == nullptr) {
        return nullptr;
    }
    // The NUL test comes first because strchr also finds the terminator of separators.
    while (*p != '\0' && std::strchr(separators, *p) != nullptr) {
        ++p;
    }
    if (*p == '\0') {
        blk->strutl_tok_pos = nullptr;
        return nullptr;
    }
    char* token = p;
    while (*p != '\0' && std::strchr(separators, *p) == nullptr) {
        int l = char_len(p);
        for (int i = 0; i < l && *p != '\0'; ++i) {
            ++p;
        }
    }
    if (*p != '\0') {
        *p = '\0';
        blk->strutl_tok_pos = p + 1;
    } else {
        // Left on the NUL, so the next call finds no token, clears the position and returns null.
        blk->strutl_tok_pos = p;
    }
    return token;
}

// ---- Formatting ----

namespace {

// glibc has no "I64" length: the 64-bit directives become "ll" ones, the form
// the runtime takes for 64-bit arguments here. Only directives are rewritten,
// so an "I64" in plain text stays as it is.
std::string rewrite_i64(const char* format) {
    std::string out;
    out.reserve(std::strlen(format) + 8);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        out.push_back(*p++);
        // "%%" is consumed as a pair, so its second "%" cannot start a directive and "%%I64" stays
        // unchanged.
        if (*p == '%') {
            out.push_back(*p++);
            continue;
        }
        // Skips flags, width and precision to reach the length: "%-10I64d" becomes "%-10lld".
        while (*p != '\0' && std::strchr("-+ #0'*.$123456789", *p) != nullptr) {
            out.push_back(*p++);
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out.append("ll");
            p += 3;
        }
    }
    return out;
}

}  // namespace

// Returns what vsnprintf returns: the full length needed, even when the output was cut, or a
// negative value on error, in which case the buffer is made empty. Size 0 only measures, and buf
// may then be null. args is used up by the call.
int strutl_vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (std::strstr(format, "I64") != nullptr) {
        std::string fixed = rewrite_i64(format);
        n = std::vsnprintf(size != 0 ? buf : nullptr, size, fixed.c_str(), args);
    } else {
        n = std::vsnprintf(size != 0 ? buf : nullptr, size, format, args);
    }
#pragma GCC diagnostic pop
    if (n < 0 && size != 0) {
        buf[0] = '\0';
    }
    return n;
}

int strutl_snprintf(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = strutl_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

// Rotates the hash left by 5 bits and adds the next byte, wrapping at 32 bits. From seed 0, "ab"
// gives 97, then 97 * 32 + 98 = 3202. Feeding one result in as the next seed hashes the texts as
// if joined. Bytes are taken unsigned, so the result does not depend on the sign of char.
uint32_t strutl_str_to_hash32(uint32_t seed, const char* str) {
    uint32_t h = seed;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p != 0; ++p) {
        h = ((h << 5) | (h >> 27)) + *p;
    }
    return h;
}

namespace {

// Prints one message per cell, with null data shown as empty text, and then a closing message. An
// empty list still gets the closing message; a null list prints nothing.
void list_print_kind(const list* l, int kind) {
    if (l == nullptr) {
        return;
    }
    const imsg_msg_table_t* ks = _ks_ks_msg_table_adr();
    void* data = nullptr;
    for (list_cell* c = list_next(l, nullptr, &data); c != nullptr; c = list_next(l, c, &data)) {
        imsg_print(kind, ks, 0, data != nullptr ? static_cast<const char*>(data) : "");
    }
    imsg_print(kind, ks, 1);
}

}  // namespace

void strutl_list_print(const list* l) { list_print_kind(l, IMSG_KIND_INFO_NOPREFIX); }

void strutl_list_trace_print(const list* l) { list_print_kind(l, IMSG_KIND_TRACE_NOPREFIX); }
