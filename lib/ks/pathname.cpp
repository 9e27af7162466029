/*
 * Finds the leftmost slash or backslash, stepping over whole characters in multibyte locales.
 */
#include "lib/ks/pathname.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

const char* fileutl_find_pname_sep_left(const char* path) {
    if (path == nullptr) return nullptr;
    const bool multibyte = MB_CUR_MAX > 1;
    for (const char* p = path; *p != '\0';) {
        if (*p == '/' || *p == '\\') return p;
        size_t len = 1;
        if (multibyte) {
            std::mbstate_t state{};
            len = std::mbrlen(p, MB_CUR_MAX, &state);
            // Invalid or cut sequences count as one byte, so the scan moves on and stops at the
            // terminator.
            if (len == 0 || len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) len = 1;
        }
        p += len;
    }
    return nullptr;
}
