// Conversions of the string module: bit masks to and from the names of their bits.
#include "lib/ks/str/strutl_cvt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/stg.h"

namespace {

// Translates between a bit mask and the names a table gives to its bits, in three forms: one
// joined text, a list of separate strings, and back from text to mask. Both outward forms walk the
// table in order, strike each entry's bits from the mask and report what is left as UNKNOWN. The
// joined text lives in a ks_tls_buffer block of this size, while the list is heap memory that the
// caller releases with strutl_free_str_array.
constexpr size_t kFlagsStrSize = 1024;

}  // namespace

char* strutl_flags_to_str(uint32_t mask, const char* sep, const strutl_flag_item_t* table, int count) {
    char* buf = ks_tls_buffer(&ks_tls_block::strutl_flags_str, kFlagsStrSize);
    if (buf == nullptr) {
        return const_cast<char*>("");
    }
    if (sep == nullptr || *sep == '\0') {
        sep = " ";
    }
    buf[0] = '\0';
    bool first = true;
    for (int i = 0; i < count; ++i) {
        // One shared bit is enough here, whereas strutl_flags_to_str_list asks for all bits of the
        // entry.
        if ((table[i].flag & mask) != 0 && table[i].name != nullptr) {
            if (first) {
                // buf is the target and also the first part, so strutl_concat has to accept its
                // own target as a source.
                strutl_concat(buf, kFlagsStrSize, 2, buf, table[i].name);
            } else {
                strutl_concat(buf, kFlagsStrSize, 3, buf, sep, table[i].name);
            }
            first = false;
        }
        // Bits go even if the entry has no name, which keeps them out of the UNKNOWN text. Earlier
        // entries win over later ones that share bits.
        mask &= ~table[i].flag;
    }
    // With 0x1 named A, mask 0x5 gives "A UNKNOWN(0x4)"; the blank is part of the format, whatever
    // sep is.
    if (mask != 0) {
        char unknown[32];
        strutl_snprintf(unknown, sizeof(unknown), " UNKNOWN(0x%x)", mask);
        strutl_concat(buf, kFlagsStrSize, 2, buf, unknown);
    }
    return buf;
}

void strutl_free_str_array(char** array, int count) {
    if (array == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        stg_free(array[i]);
    }
    stg_free(array);
}

// Returns 0 with the list in *array_out, or 1 with both outputs left at null and 0. A mask of 0
// succeeds with a null array and count 0.
int strutl_flags_to_str_list(uint32_t mask, const strutl_flag_item_t* table, int count, char*** array_out,
                             int* count_out) {
    *array_out = nullptr;
    *count_out = 0;
    char** arr = nullptr;
    int cap = 0;
    int n = 0;
    // Takes ownership of text: it is stored, or freed when the array cannot grow. A null text
    // means the stg_strdup in the argument failed. Capacity runs 1, 2, 4, 8.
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

// Splits a copy of text at sep and ORs the flags of the pieces: with RD=1 and WR=2, "RD|WR" split
// at "|" gives 3. One unknown piece discards everything and returns 0, so bad is what tells that
// from a true 0. An empty piece, as between two separators, has to match a name too.
uint32_t strutl_flags_from_str(const char* text, int case_sensitive, const char* sep, const strutl_flag_item_t* table,
                               int count, const char** bad) {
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
            found =
                case_sensitive ? std::strcmp(piece, table[i].name) == 0 : strutl_stricoll(piece, table[i].name) == 0;
            if (found) {
                bits |= table[i].flag;
            }
        }
        if (!found) {
            // The copy keeps the offsets of the original, so the piece's place in buf is also its
            // place in text.
            if (bad != nullptr) {
                *bad = text + (piece - buf);
            }
            return 0;
        }
        if (next == nullptr) {
            break;
        }
        piece = next + sep_len;
    }
    return bits;
}
