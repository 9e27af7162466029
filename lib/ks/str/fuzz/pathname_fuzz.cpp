// Fuzzes the path-name functions with outside paths (client and driver
// paths, catalog names): splitting, comparing, dot removal, making absolute
// and relative, pattern lists. Every result must be terminated within its
// buffer.
#include <cassert>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ks/str/list.h"
#include "lib/ks/str/pathname.h"

// A process starts in the "C" locale, so UTF-8 is selected here, before the first input, for code
// that depends on the locale's multibyte rules.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

namespace {

// strnlen reads at most size bytes, so a missing terminator yields size and trips the assert
// without a read past the buffer.
void check(const char* buf, size_t size) { assert(strnlen(buf, size) < size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned op = data[0];
    // Gives 1 to 64, so the size is never zero and never exceeds x or y: a byte of 63 gives 64,
    // and 64 gives 1 again.
    const size_t small = 1 + data[1] % 64;  // a caller buffer that may be too small
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    // Two paths: the text split at its first NUL.
    std::string first(text.c_str());
    // A later NUL ends the second path too: "a\0b\0c" gives "a" and "b". With no NUL in the text
    // the second path is empty.
    std::string second = first.size() < text.size() ? std::string(text.c_str() + first.size() + 1) : "";
    const char* a = first.c_str();
    const char* b = second.c_str();

    char x[64], y[64];
    switch (op % 10) {
    case 0:
        fileutl_strip_leaf(a, small, x, sizeof(y), y);
        check(x, small);
        check(y, sizeof(y));
        break;
    case 1:
        fileutl_strip_suffix(a, sizeof(x), x, small, y);
        check(x, sizeof(x));
        check(y, small);
        break;
    case 2:
        fileutl_strip_hostname(a, small, x, small, y);
        check(x, small);
        check(y, small);
        break;
    case 3:
        // A null result means there is no path to check, so x is not examined.
        if (fileutl_remove_embedded_dots(a, x, small) != nullptr) check(x, small);
        break;
    case 4:
        if (fileutl_make_abs_pn(x, small, a, b) != nullptr) check(x, small);
        break;
    case 5:
        // The flags reuse the selector's upper bits: 85 picks this case (85 % 10 is 5), sets bit
        // 16, clears bit 32 and passes 1 as the last argument.
        fileutl_make_rel_pn(x, small, a, b, op & 16, op & 32, (op >> 6) & 3);
        check(x, small);
        break;
    case 6: {
        // The call gets a writable pointer, so it works on a copy and leaves first unchanged.
        std::string copy = first;
        fileutl_strip_pname_sep(copy.data());
        assert(copy.size() == first.size());
        break;
    }
    case 7:
        fileutl_is_abspn(a);
        fileutl_is_unc_pn(a);
        fileutl_is_root_pn(a);
        fileutl_is_drive_style(a);
        fileutl_match_trailing_sep(a);
        // The second argument runs from -1 to 254, so it may be negative or larger than the text.
        fileutl_ends_with_slash_dot(a, static_cast<int>(data[1]) - 1);
        fileutl_get_drive(a);
        break;
    case 8:
        fileutl_pname_equal(a, b);
        fileutl_pname_equal_or_parent(a, b);
        fileutl_is_drive_equal(a, b);
        break;
    default: {
        list* patterns = list_create(STG_AREA_HEAP, 0);
        // The pattern is the buffer of second, which outlives the list.
        list_append(patterns, const_cast<char*>(b));
        int exact = 0;
        list_cell* cell = nullptr;
        fileutl_patt_list_matched_cell(patterns, a, &cell, &exact);
        list_destroy(patterns);
        break;
    }
    }
    return 0;
}
