// Conversions of the string module: path-name separators.
#include "lib/ks/str/strutl_cvt.h"

#include <cstddef>

#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_int.h"

using strutl_int::char_len;
using strutl_int::set_index;

// Replaces each character of path found in seps with new_sep, in place when path is buf. Otherwise
// buf is filled at the first replacement; if there is none, it stays untouched and *changed, if
// given, is 0.
int strutl_xlate_pname_sep(const char* path, const char* seps, char new_sep, char* buf, size_t size, int* changed) {
    if (changed != nullptr) {
        *changed = 0;
    }
    const char* cur = path;
    char* work = (path == buf) ? buf : nullptr;
    for (int off = 0; cur[off] != '\0';) {
        int l = char_len(cur + off);
        if (set_index(cur + off, l, seps) < 0 || (l == 1 && cur[off] == new_sep)) {
            off += l;
            continue;
        }
        if (work == nullptr) {
            if (strutl_cpy_buf(buf, path, size) != 0) {
                return 1;
            }
            work = buf;
            cur = buf;
        }
        work[off] = new_sep;
        // A multibyte separator shrinks to one byte, so the tail moves left by l - 1.
        if (l > 1) {
            strutl_slide_tail(work, off + l, -(l - 1));
        }
        if (changed != nullptr) {
            *changed = 1;
        }
        off += 1;
    }
    return 0;
}
