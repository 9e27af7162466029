// Environment references in a text: "$NAME" and "${NAME}" replaced by the
// variables' values.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/nt/ntutil.h"

namespace {

// Plain data only: a raise may leave this frame through the cleanup record.
struct growbuf {
    // Heap block owned by the buffer and freed in strutl_expand_evs_status.
    char* data;
    // Bytes in use, without the terminator.
    size_t len;
    size_t cap;
    // Once set, append does nothing more, so the callers need no check of their own and the
    // failure shows up at the end as a null result.
    bool failed;
    int found;  // here, not on the stack, so that the raise's jump cannot clobber it
};

// Keeps data terminated after each successful call. Capacity starts at 1024 and doubles until the
// new bytes and the terminator fit.
void append(growbuf* b, const char* s, size_t n) {
    if (b->failed) return;
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap == 0 ? 1024 : b->cap;
        while (b->len + n + 1 > cap) cap *= 2;
        // If realloc fails the old block is still valid and stays in b->data, to be freed with the
        // rest.
        char* p = static_cast<char*>(realloc(b->data, cap));
        if (p == nullptr) {
            b->failed = true;
            return;
        }
        b->data = p;
        b->cap = cap;
    }
    memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
}

// At least 1, so the scanning loops move on.
int expand_char_len(const char* p) {
    int k = strutl_mblen(p, MB_LEN_MAX);
    return k < 1 ? 1 : k;
}

// Digits count in any position, so "$1" is a reference as well. *len receives the character's
// length in bytes.
bool name_char(const char* p, int* len) {
    if (*p == '_') {
        *len = 1;
        return true;
    }
    return strutl_test_char(p, MB_LEN_MAX, STRUTL_CHAR_ALNUM, len) != 0;
}

// The value of the variable name (n bytes) appended; raises are deferred
// while the environment is read.
void append_variable(growbuf* b, const char* name, size_t n) {
    char* key = static_cast<char*>(malloc(n + 1));
    if (key == nullptr) {
        b->failed = true;
        return;
    }
    memcpy(key, name, n);
    key[n] = '\0';
    // Held until the copy has been freed, so that a raise cannot leave with the lock taken or the
    // heap strings lost.
    pfm_inhibit();
    nt_env_lock();
    const char* value = getenv(key);
    // Copied under the lock, because the text getenv points to may change once others can alter
    // the environment. An unset variable adds nothing.
    char* copy = value != nullptr ? strdup(value) : nullptr;
    bool lost = value != nullptr && copy == nullptr;
    nt_env_unlock();
    free(key);
    if (lost) b->failed = true;
    if (copy != nullptr) append(b, copy, strlen(copy));
    free(copy);
    pfm_enable();
}

void expand(growbuf* b, const char* text, int* expanded) {
    const char* p = text;
    while (*p != '\0') {
        // A backslash vanishes and protects the next character: \$HOME gives $HOME. At the end of
        // the text it is kept.
        if (*p == '\\') {
            if (p[1] == '\0') {
                append(b, p, 1);
                ++p;
                continue;
            }
            int k = expand_char_len(p + 1);
            append(b, p + 1, static_cast<size_t>(k));
            p += 1 + k;
            continue;
        }
        int len = 0;
        // A dollar sign without a brace or name character after it falls through and is copied as
        // plain text.
        if (*p == '$' && (p[1] == '{' || name_char(p + 1, &len))) {
            *expanded = 1;
            const char* name = p + 1;
            const char* end;
            if (*name == '{') {
                ++name;
                end = name;
                while (*end != '\0' && *end != '}') end += expand_char_len(end);
                // Without a closing brace the name runs to the end of the text.
                p = *end == '}' ? end + 1 : end;
            } else {
                end = name;
                while (*end != '\0' && name_char(end, &len)) end += len;
                p = end;
            }
            append_variable(b, name, static_cast<size_t>(end - name));
            continue;
        }
        int k = expand_char_len(p);
        append(b, p, static_cast<size_t>(k));
        p += k;
    }
}

}  // namespace

// Returns a new string from stg_strdup, or null for null text or lack of memory. *expanded reports
// that a reference was seen, even if its variable is unset.
char* strutl_expand_evs_status(const char* text, int* expanded) {
    if (expanded != nullptr) *expanded = 0;
    if (text == nullptr) return nullptr;
    // Set before the record is armed and never changed after: a raise frees
    // what was built so far.
    growbuf* const b = static_cast<growbuf*>(calloc(1, sizeof(growbuf)));
    if (b == nullptr) return nullptr;
    cl_rec rec{};
    // Nonzero means that a raise has arrived: free the partial result, then pass the raise on.
    if (const int status = PFM_CLEANUP_START(&rec, 0)) {
        free(b->data);
        free(b);
        pfm_raise(status);
        return nullptr;
    }
    // Gives data a block even for empty text, so stg_strdup gets a valid string.
    append(b, "", 0);
    expand(b, text, &b->found);
    // Released before b is freed, so the cleanup branch cannot free it a second time.
    pfm_cleanup_rls(&rec);
    char* result = b->failed ? nullptr : stg_strdup(b->data);
    const int found = b->found;
    free(b->data);
    free(b);
    if (expanded != nullptr) *expanded = found;
    return result;
}

char* strutl_expand_evs(const char* text) { return strutl_expand_evs_status(text, nullptr); }

// Expands repeatedly until a pass finds no reference. A variable whose value refers to itself does
// not settle and ends with EINVAL.
char* strutl_expand_evs_iterate(const char* text, int limit) {
    if (limit < 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (limit == 0) limit = 8;
    char* previous = nullptr;
    // One pass more than limit: with limit 1, the first pass may replace and the second has to
    // find nothing left.
    for (int pass = 0; pass <= limit; ++pass) {
        int found = 0;
        char* result = strutl_expand_evs_status(previous != nullptr ? previous : text, &found);
        stg_free(previous);
        if (result == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (!found) return result;
        previous = result;
    }
    stg_free(previous);
    errno = EINVAL;
    return nullptr;
}
