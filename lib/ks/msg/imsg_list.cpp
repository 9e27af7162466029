// Message lists and display widths.
#include "lib/ks/msg/imsg_list.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl.h"
#include "lib/nt/ntutil.h"

namespace {

// Starting room for one formatted message. imsg_list_add_msg swaps the buffer for a larger one
// when a message needs more, and the larger one then stays until the list is destroyed.
constexpr size_t kOneMsgSize = 16384;
// Both the first size of list_buf and its growth step; imsg_list_add_str also falls back to it
// when a record's increment is 0.
constexpr size_t kIncrement = 512;

#define IMSG_LIST_ASSERT(cond, text) ((cond) ? (void)0 : pfm_assert_fail(text, __FILE__, __LINE__))

// MB_CUR_MAX follows the current locale, so it is read on each call and not kept.
bool multibyte() { return MB_CUR_MAX > 1; }

// Byte length of the character at p: at least 1 unless p is at the zero.
int char_len(const char* p) {
    if (*p == '\0') return 0;
    if (!multibyte()) return 1;
    const int n = strutl_mblen(p, MB_CUR_MAX);
    // An invalid or incomplete sequence counts as one byte, so loops that step by this length move
    // forward until they reach the zero.
    return n <= 0 ? 1 : n;
}

}  // namespace

// ---- Message lists ---------------------------------------------------------------

void imsg_list_create_taggable(imsg_list_t* imsg_list_p, int type) {
    // The old contents of the record are overwritten unread, so a list still in use must be
    // destroyed first or its buffers are lost.
    imsg_list_p->one_msg_buf_size = kOneMsgSize;
    imsg_list_p->one_msg_buf = static_cast<char*>(stg_malloc(kOneMsgSize));
    IMSG_LIST_ASSERT(imsg_list_p->one_msg_buf != nullptr, "imsg_list_p->one_msg_buf != NULL");
    imsg_list_p->increment = kIncrement;
    imsg_list_p->list_buf_size = kIncrement;
    imsg_list_p->list_buf = static_cast<char*>(stg_malloc(kIncrement));
    IMSG_LIST_ASSERT(imsg_list_p->list_buf != nullptr, "imsg_list_p->list_buf != NULL");
    imsg_list_p->list_buf[0] = '\0';
    imsg_list_p->list_len = 0;
    imsg_list_p->taggable_type = type >= 1 && type <= 3 ? type : 2;
}

void imsg_list_create(imsg_list_t* imsg_list_p) { imsg_list_create_taggable(imsg_list_p, 1); }

void imsg_list_add_str(imsg_list_t* imsg_list_p, const char* text) {
    // The text must not point into list_buf: growing may move that buffer before the copy below
    // reads from it.
    if (text == nullptr || text[0] == '\0') return;
    const size_t tlen = std::strlen(text);
    const size_t need = imsg_list_p->list_len + tlen + 1;
    if (imsg_list_p->list_buf == nullptr || need > imsg_list_p->list_buf_size) {
        // After imsg_list_destroy there is no buffer, so the size is counted from 0 and the list
        // starts afresh.
        size_t size = imsg_list_p->list_buf != nullptr ? imsg_list_p->list_buf_size : 0;
        const size_t inc = imsg_list_p->increment != 0 ? imsg_list_p->increment : kIncrement;
        // Rounds the shortfall up to whole increments. With 500 bytes held in 512 and 100 more to
        // add, need is 601, the shortfall 89 becomes 512 and the new size is 1024.
        size += (need - size + inc - 1) / inc * inc;
        char* grown = imsg_list_p->list_buf == nullptr ? static_cast<char*>(stg_malloc(size))
                                                       : static_cast<char*>(stg_realloc(imsg_list_p->list_buf, size));
        IMSG_LIST_ASSERT(grown != nullptr, "imsg_list_p->list_buf != NULL");
        if (imsg_list_p->list_buf == nullptr) {
            grown[0] = '\0';
            imsg_list_p->list_len = 0;
        }
        imsg_list_p->list_buf = grown;
        imsg_list_p->list_buf_size = size;
        imsg_list_p->increment = inc;
    }
    // The extra byte copies the terminator too, which keeps list_len the offset of the zero where
    // the next append starts.
    std::memcpy(imsg_list_p->list_buf + imsg_list_p->list_len, text, tlen + 1);
    imsg_list_p->list_len += tlen;
}

void imsg_list_add_msg(imsg_list_t* imsg_list_p, const void* table_or_format, int index, ...) {
    // A destroyed list has no message buffer; making one here lets it be filled again.
    if (imsg_list_p->one_msg_buf == nullptr) {
        imsg_list_p->one_msg_buf_size = kOneMsgSize;
        imsg_list_p->one_msg_buf = static_cast<char*>(stg_malloc(kOneMsgSize));
        IMSG_LIST_ASSERT(imsg_list_p->one_msg_buf != nullptr, "imsg_list_p->one_msg_buf != NULL");
    }
    va_list args;
    va_start(args, index);
    va_list again;
    // The first formatting uses up args, so a second pass needs its own copy, taken before that.
    va_copy(again, args);
    int result = imsg_vsnprintf_taggable(imsg_list_p->taggable_type, imsg_list_p->one_msg_buf,
                                         imsg_list_p->one_msg_buf_size, table_or_format, index, args);
    va_end(args);
    if (result < 0) {
        imsg_list_p->one_msg_buf[imsg_list_p->one_msg_buf_size - 1] = '\0';
        if (imsg_should_trace("ks/imsg", 1)) {
            std::fprintf(stderr, "error writing message to `one_msg_buf'. (sz: %d).\n",
                         static_cast<int>(imsg_list_p->one_msg_buf_size));
        }
    } else if (static_cast<size_t>(result) >= imsg_list_p->one_msg_buf_size) {
        // The cut text is written anew by the second pass, so the old buffer is freed first and
        // nothing is copied. A result of 20000 leads to 20001 bytes, the last for the terminator.
        stg_free(imsg_list_p->one_msg_buf);
        imsg_list_p->one_msg_buf_size = static_cast<size_t>(result) + 1;
        imsg_list_p->one_msg_buf = static_cast<char*>(stg_malloc(imsg_list_p->one_msg_buf_size));
        IMSG_LIST_ASSERT(imsg_list_p->one_msg_buf != nullptr, "imsg_list_p->one_msg_buf != NULL");
        result = imsg_vsnprintf_taggable(imsg_list_p->taggable_type, imsg_list_p->one_msg_buf,
                                         imsg_list_p->one_msg_buf_size, table_or_format, index, again);
        IMSG_LIST_ASSERT(result <= static_cast<long>(imsg_list_p->one_msg_buf_size),
                         "result <= imsg_list_p->one_msg_buf_size");
        // A catalog text that changed between the two passes must not leave
        // the buffer unterminated.
        imsg_list_p->one_msg_buf[imsg_list_p->one_msg_buf_size - 1] = '\0';
    }
    va_end(again);
    // The message sits in its own buffer, so growing list_buf cannot disturb it. An empty message
    // leaves the list as it was.
    imsg_list_add_str(imsg_list_p, imsg_list_p->one_msg_buf);
}

// The pointer holds only until the next add, reset or destroy, as each may move or free the
// buffer. It is null after a destroy until something is added.
char* imsg_list_get_buf(imsg_list_t* imsg_list_p, char** place) {
    if (place != nullptr) *place = imsg_list_p->list_buf;
    return imsg_list_p->list_buf;
}

void imsg_list_reset(imsg_list_t* imsg_list_p) {
    if (imsg_list_p->list_buf == nullptr) return;
    // The text is being dropped, so a grown buffer is replaced by a fresh one instead of being
    // reallocated with its contents. The buffer for single messages keeps its size.
    if (imsg_list_p->list_len > 0 && imsg_list_p->list_buf_size > imsg_list_p->increment) {
        stg_free(imsg_list_p->list_buf);
        imsg_list_p->list_buf = static_cast<char*>(stg_malloc(imsg_list_p->increment));
        IMSG_LIST_ASSERT(imsg_list_p->list_buf != nullptr, "imsg_list_p->list_buf != NULL");
        imsg_list_p->list_buf_size = imsg_list_p->increment;
    }
    imsg_list_p->list_buf[0] = '\0';
    imsg_list_p->list_len = 0;
}

// The record itself stays the caller's. The increment and the taggable type are kept, and the null
// buffers make the add functions allocate again.
void imsg_list_destroy(imsg_list_t* imsg_list_p) {
    if (imsg_list_p == nullptr) return;
    stg_free(imsg_list_p->one_msg_buf);
    stg_free(imsg_list_p->list_buf);
    imsg_list_p->one_msg_buf = nullptr;
    imsg_list_p->list_buf = nullptr;
    imsg_list_p->one_msg_buf_size = 0;
    imsg_list_p->list_buf_size = 0;
    imsg_list_p->list_len = 0;
}

// The list is not emptied, so a second call writes the same text again.
void imsg_list_fprint(imsg_list_t* imsg_list_p, FILE* stream) {
    if (imsg_list_p->list_buf != nullptr) imsg_fputs(imsg_list_p->list_buf, stream);
    std::fflush(stream);
}

void imsg_list_print(imsg_list_t* imsg_list_p, int kind) {
    // The text goes in as an argument of "%s", so percent signs collected in it are not read as
    // conversions.
    imsg_print(kind, "%s", -1, imsg_list_p->list_buf != nullptr ? imsg_list_p->list_buf : "");
}

// ---- Display widths ----------------------------------------------------------------

int imsg_truncate(char* text, size_t limit) {
    if (text == nullptr) return 0;
    size_t pos = 0;
    while (text[pos] != '\0') {
        const size_t n = static_cast<size_t>(char_len(text + pos));
        // Tested before stepping, so a character that would cross the limit goes as a whole. For
        // characters of 1, 3 and 3 bytes and a limit of 5, the cut falls at byte 4. The limit
        // leaves out the terminator.
        if (pos + n > limit) {
            text[pos] = '\0';
            return 1;
        }
        pos += n;
    }
    return 0;
}

int imsg_disp_width(const char* text, int bytes) {
    if (text == nullptr || bytes <= 0 || text[0] == '\0') return 0;
    // In a single-byte locale a character takes one column, control characters included.
    if (!multibyte()) return 1;
    std::mbstate_t state{};
    // The second element stays zero and ends the one-character string measured below.
    wchar_t wide[2] = {0, 0};
    const size_t r = std::mbrtowc(&wide[0], text, static_cast<size_t>(bytes), &state);
    // Bytes that do not decode count one column each; char_len passes such a byte alone, so it
    // adds 1 to a text's width.
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return bytes;
    return static_cast<int>(strutl_wide_strlen(wide));
}

int imsg_strwidth(const char* text) {
    if (text == nullptr) return 0;
    int width = 0;
    for (const char* p = text; *p != '\0';) {
        const int n = char_len(p);
        width += imsg_disp_width(p, n);
        p += n;
    }
    return width;
}

int imsg_charcount(const char* text) {
    if (text == nullptr) return 0;
    int count = 0;
    // Counts steps of char_len, not columns, so a byte that does not decode counts as one
    // character.
    for (const char* p = text; *p != '\0'; p += char_len(p)) ++count;
    return count;
}

int imsg_make_width(const char* text, int field_width, int width_limit, int keep_end, int right_justify,
                    size_t buf_size, char* buf, int* width) {
    if (text == nullptr) text = "";
    const char* begin = text;
    const char* end = text + std::strlen(text);
    int cols = imsg_strwidth(text);
    if (width_limit >= 0 && cols > width_limit) {
        if (keep_end) {
            // Drops characters from the front until the rest fits: "abcdef" with a limit of 4
            // becomes "cdef". Dropping a wide character may leave fewer columns than the limit.
            while (begin < end && cols > width_limit) {
                const int n = char_len(begin);
                cols -= imsg_disp_width(begin, n);
                begin += n;
            }
        } else {
            // Keep the leading characters that fit.
            const char* p = text;
            int kept = 0;
            while (p < end) {
                const int n = char_len(p);
                const int w = imsg_disp_width(p, n);
                if (kept + w > width_limit) break;
                kept += w;
                p += n;
            }
            end = p;
            cols = kept;
        }
    }
    const size_t bytes = static_cast<size_t>(end - begin);
    // Worked out from the width after the cut, in columns, not bytes. A field no wider than the
    // text gets no padding.
    const size_t padding = field_width > cols ? static_cast<size_t>(field_width - cols) : 0;
    // Equality fails too, because the terminator needs a byte: 6 bytes of text and blanks take a
    // buffer of 7. The test stands before the first write, so buf and *width are untouched on
    // failure.
    if (padding + bytes >= buf_size) return 0;
    char* w = buf;
    if (right_justify) {
        std::memset(w, ' ', padding);
        w += padding;
    }
    // The buffer must not overlap the text.
    std::memcpy(w, begin, bytes);
    w += bytes;
    if (!right_justify) {
        std::memset(w, ' ', padding);
        w += padding;
    }
    *w = '\0';
    if (width != nullptr) *width = static_cast<int>(padding) + cols;
    return 1;
}

namespace {

std::once_flag g_tab_once;
int g_tab_size = 8;

int env_tab_size() {
    // The environment is read at the first call that needs it; later changes to the variable have
    // no effect, and threads arriving meanwhile wait for the result.
    std::call_once(g_tab_once, [] {
        char buf[256];
        size_t len = 0;
        if (nt_getenv("TORVANE_TAB_SIZE", buf, sizeof buf, &len) != nullptr) {
            // A size that is not positive would make no tab stops: keep the default.
            g_tab_size = strutl_atoi_range(buf, 1, INT_MAX, g_tab_size);
        }
    });
    return g_tab_size;
}

}  // namespace

int imsg_detabify_general(int tab_size, int start_col, const char* text, int width_limit, size_t buf_size, char* buf,
                          int* width, int* len) {
    // Must be positive, since the tab branch divides by it.
    const int ts = tab_size > 0 ? tab_size : env_tab_size();
    const int start = start_col > 0 ? start_col : 0;
    size_t used = 0;
    int cols = 0;
    int complete = 0;
    // The returns below go through here, so the terminator and both outputs match what was
    // written. The loop keeps used below buf_size, which leaves room for the zero.
    auto done = [&](int result) {
        if (buf_size > 0) buf[used] = '\0';
        if (width != nullptr) *width = cols;
        if (len != nullptr) *len = static_cast<int>(used);
        return result;
    };
    // A null text counts as a finished empty line, even with no buffer; otherwise a buffer of size
    // 0 gives 0.
    if (buf_size == 0 || text == nullptr) return done(text == nullptr ? 1 : 0);
    const char* p = text;
    while (true) {
        // The carriage return itself is not copied.
        if (*p == '\0' || *p == '\r') {
            complete = 1;
            break;
        }
        if (*p == '\n') {
            // The newline ends the line; it takes no column but needs room.
            if (used + 1 >= buf_size) break;
            // The newline is counted in *len but not in *width.
            buf[used++] = '\n';
            complete = 1;
            break;
        }
        if (*p == '\t') {
            // Blanks up to the next tab stop, counted from the start column: with tab size 8 and 3
            // columns written, 5 blanks from column 0 but 3 from column 2. On a stop it gives a
            // full 8.
            const int blanks = ts - ((cols + start) % ts);
            // A tab is expanded whole or not at all, so no part of it is written when the line
            // stops here.
            if (width_limit >= 0 && cols + blanks > width_limit) break;
            if (used + static_cast<size_t>(blanks) >= buf_size) break;
            std::memset(buf + used, ' ', static_cast<size_t>(blanks));
            used += static_cast<size_t>(blanks);
            cols += blanks;
            ++p;
            continue;
        }
        const int n = char_len(p);
        const int w = imsg_disp_width(p, n);
        if (width_limit >= 0 && cols + w > width_limit) break;
        // Keeps a byte free for the terminator and never writes part of a character.
        if (used + static_cast<size_t>(n) >= buf_size) break;
        std::memcpy(buf + used, p, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        cols += w;
        p += n;
    }
    return done(complete);
}

// Tab size 0 selects the size from the environment, and the line starts at column 0.
int imsg_detabify(const char* text, int width_limit, size_t buf_size, char* buf, int* width, int* len) {
    return imsg_detabify_general(0, 0, text, width_limit, buf_size, buf, width, len);
}

// The file's own macros end with it: the build may compile it with others.
#undef IMSG_LIST_ASSERT
