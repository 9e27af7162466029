// Wildcard patterns: compilation and matching.
#include "lib/ks/str/wild.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "lib/ks/str/strutl_cvt.h"

namespace {

bool wild_is_sep(char c) { return c == '/' || c == '\\'; }

// Bytes of the character at p (at least 1 unless p is at the end).
int wild_char_len(const char* p) {
    // Zero marks the end of the text. Bytes that strutl_mblen cannot measure count as one
    // character, so a scan that adds this length keeps moving.
    if (*p == '\0') return 0;
    int k = strutl_mblen(p, MB_LEN_MAX);
    return k < 1 ? 1 : k;
}

// "..." forming a whole component from p on.
bool dirs_at(const char* p) { return std::strncmp(p, "...", 3) == 0 && (p[3] == '\0' || wild_is_sep(p[3])); }

// Appends byte code to the caller's buffer and keeps pos_ at or below limit_, which is the size
// minus 4. Sizes below 4 give a limit of 0 instead of wrapping round as unsigned numbers.
class Compiler {
public:
    Compiler(char* out, size_t size) : out_(out), limit_(size >= 4 ? size - 4 : 0) {}
    bool emit(const char* bytes, size_t n) {
        if (pos_ + n > limit_) return false;
        std::memcpy(out_ + pos_, bytes, n);
        pos_ += n;
        return true;
    }
    bool op(char code) {
        const char b[2] = {static_cast<char>(WILD_OP), code};
        return emit(b, 2);
    }
    size_t pos() const { return pos_; }

private:
    char* out_;
    size_t limit_;
    size_t pos_ = 0;
};

// Compares one set member or range with the character ch (len bytes).
bool in_range(const char* lo, int lo_len, const char* hi, int hi_len, const char* ch, int len) {
    // In a multibyte locale the order is that of wcscoll, so a range follows the locale's
    // collation and not the byte values. The second element of each array stays 0 and ends the
    // string wcscoll reads.
    if (MB_CUR_MAX > 1) {
        wchar_t wl[2] = {0, 0}, wh[2] = {0, 0}, wc[2] = {0, 0};
        std::mbstate_t s1{}, s2{}, s3{};
        if (std::mbrtowc(&wl[0], lo, lo_len, &s1) == static_cast<size_t>(-1) ||
            std::mbrtowc(&wh[0], hi, hi_len, &s2) == static_cast<size_t>(-1) ||
            std::mbrtowc(&wc[0], ch, len, &s3) == static_cast<size_t>(-1))
            return false;
        return std::wcscoll(wl, wc) <= 0 && std::wcscoll(wc, wh) <= 0;
    }
    auto b = [](const char* p) { return static_cast<unsigned char>(*p); };
    return b(lo) <= b(ch) && b(ch) <= b(hi);
}

// Matches the set starting at *c (after its opening operator) with the
// character at n; leaves *c behind the set's end.
bool match_set(const char** c, const char* n) {
    const char* p = *c;
    int len = wild_char_len(n);
    bool hit = false;
    // The scan goes on after a hit, because the caller needs *c behind the closing operator byte.
    // That byte cannot be a member: the compiler refuses it inside a set.
    while (*p != '\0' && *p != WILD_OP) {
        int k = wild_char_len(p);
        const char* lo = p;
        p += k;
        // A "-" makes a range only with a member on both sides. In "[a-]" the byte after "-" is
        // the end of the set, so "a" and "-" are two members; in "[-a]" the "-" is read first, as
        // a member.
        if (*p == '-' && p[1] != '\0' && p[1] != WILD_OP) {
            const char* hi = p + 1;
            int hk = wild_char_len(hi);
            if (len > 0 && in_range(lo, k, hi, hk, n, len)) hit = true;
            p = hi + hk;
        } else if (len == k && std::memcmp(lo, n, k) == 0) {
            hit = true;
        }
    }
    if (*p == WILD_OP) ++p;
    *c = p;
    return hit;
}

// Positions already known not to match, so that "*" and "..." try each
// position of the rest once: without it "*a*a*a*b" against a long run of
// "a"s retries the same tails exponentially often.
class Misses {
public:
    // The + 1 gives the NUL of each text a position too, since a star also tries the rest at the
    // end of the name.
    Misses(const char* c, const char* n) : c0_(c), n0_(n), clen_(std::strlen(c) + 1), nlen_(std::strlen(n) + 1) {}
    bool known(const char* c, const char* n, bool after_sep) const {
        return !seen_.empty() && seen_[index(c, n, after_sep)];
    }
    void add(const char* c, const char* n, bool after_sep) {
        // The table is allocated at the first failure, so a match without one costs no memory.
        // "a*b" compiles to 4 bytes; against "axb" the table has 5 * 4 * 2 = 40 entries.
        if (seen_.empty()) seen_.assign(clen_ * nlen_ * 2, false);
        seen_[index(c, n, after_sep)] = true;
    }

private:
    size_t index(const char* c, const char* n, bool after_sep) const {
        // after_sep is part of the key because the same two positions can fail with it and match
        // without it. path is left out: it stays the same for the whole match.
        return ((static_cast<size_t>(c - c0_) * nlen_) + static_cast<size_t>(n - n0_)) * 2 + (after_sep ? 1 : 0);
    }
    const char* c0_;
    const char* n0_;
    size_t clen_;
    size_t nlen_;
    std::vector<bool> seen_;
};

int match_from(const char* c, const char* n, bool path, bool after_sep, Misses& misses);

// A try of the rest of the pattern at one position, remembered when it fails.
int try_at(const char* c, const char* n, bool path, bool after_sep, Misses& misses) {
    if (misses.known(c, n, after_sep)) return 0;
    if (match_from(c, n, path, after_sep, misses)) return 1;
    misses.add(c, n, after_sep);
    return 0;
}

int match_from(const char* c, const char* n, bool path, bool after_sep, Misses& misses) {
    // Walks both texts in step and recurses just for "*" and "...", through try_at. after_sep is
    // true while the name stands right behind separators that the pattern matched in path mode.
    for (;;) {
        if (*n == '\0') {
            // The rest of the pattern may only hold "*" and "..." (and in path
            // mode separators before a "...").
            for (; *c != '\0';) {
                if (*c == WILD_OP && c[1] == WILD_STAR) {
                    // A star behind a separator needs at least one character here: "a\*" does not
                    // match "a\".
                    if (after_sep) return 0;
                    c += 2;
                } else if (*c == WILD_OP && c[1] == WILD_DIRS) {
                    c += 2;
                } else if (path && wild_is_sep(*c)) {
                    const char* q = c;
                    while (wild_is_sep(*q)) ++q;
                    if (!(*q == WILD_OP && q[1] == WILD_DIRS)) return 0;
                    c = q;
                } else {
                    return 0;
                }
            }
            return 1;
        }
        if (*c == '\0') {
            if (!path) return 0;
            while (wild_is_sep(*n)) ++n;
            return *n == '\0';
        }
        if (*c == WILD_OP) {
            switch (c[1]) {
            case WILD_LITERAL_OP:
                if (*n != WILD_OP) return 0;
                c += 2;
                ++n;
                after_sep = false;
                continue;
            case WILD_STAR: {
                c += 2;
                for (const char* q = n;; q += wild_char_len(q)) {
                    // Tries the empty run first, then one character more each time. Once the star
                    // has taken a character, after_sep no longer holds. The separator itself is
                    // still tried before the break, so that the rest of the pattern can match it.
                    if (try_at(c, q, path, after_sep && q == n, misses)) return 1;
                    if (*q == '\0' || (path && wild_is_sep(*q))) break;
                }
                return 0;
            }
            case WILD_QUESTION:
                n += wild_char_len(n);
                c += 2;
                after_sep = false;
                continue;
            case WILD_SET: {
                c += 2;
                if (!match_set(&c, n)) return 0;
                n += wild_char_len(n);
                after_sep = false;
                continue;
            }
            case WILD_DIRS: {
                c += 2;
                while (wild_is_sep(*c)) ++c;
                // Here, and after every separator of the name.
                for (const char* q = n; *q != '\0';) {
                    // "...\x" against "d\e\x" tries "x" at "d\e\x", "e\x" and "x". The separators
                    // behind the operator were skipped above, so zero levels work as well and "x"
                    // alone matches.
                    if (try_at(c, q, path, false, misses)) return 1;
                    while (*q != '\0' && !wild_is_sep(*q)) q += wild_char_len(q);
                    while (wild_is_sep(*q)) ++q;
                }
                return 0;
            }
            default: return 0;
            }
        }
        if (path && wild_is_sep(*c)) {
            if (!wild_is_sep(*n)) return 0;
            while (wild_is_sep(*c)) ++c;
            while (wild_is_sep(*n)) ++n;
            after_sep = true;
            continue;
        }
        int k = wild_char_len(c);
        if (std::strncmp(c, n, k) != 0) return 0;
        c += k;
        n += k;
        after_sep = false;
    }
}

}  // namespace

int wild_compile_pattern(const char* pattern, size_t size, char* compiled, int* wild) {
    if (wild != nullptr) *wild = 0;
    if (pattern == nullptr || compiled == nullptr) return -1;
    Compiler out(compiled, size);
    bool any = false;
    bool in_set = false;
    const char* p = pattern;
    // Checked here for the start of the pattern and below after a separator, so "..." within a
    // component stays plain text.
    if (dirs_at(p)) {
        if (!out.op(WILD_DIRS)) return -3;
        any = true;
        p += 3;
    }
    for (;;) {
        char c = *p;
        if (c == '\0') {
            if (in_set) return -1;
            break;
        }
        bool ok = true;
        if (c == WILD_OP) {
            if (in_set) return -1;  // a set cannot hold the operator byte
            ok = out.op(WILD_LITERAL_OP);
            ++p;
        } else if (!in_set && (c == '*' || c == '?')) {
            ok = out.op(c == '*' ? WILD_STAR : WILD_QUESTION);
            any = true;
            ++p;
        } else if (c == '[') {
            if (in_set) return -1;
            ok = out.op(WILD_SET);
            in_set = true;
            any = true;
            ++p;
        } else if (c == ']') {
            if (!in_set) return -1;
            const char end = static_cast<char>(WILD_OP);
            ok = out.emit(&end, 1);
            in_set = false;
            ++p;
        } else if (c == '^' && p[1] != '\0') {
            ++p;
            if (*p == WILD_OP) {
                if (in_set) return -1;
                ok = out.op(WILD_LITERAL_OP);
                ++p;
            } else {
                // The escaped character goes out as plain bytes and leaves any alone, so "a^*"
                // compiles to "a*" with *wild at 0.
                int k = wild_char_len(p);
                ok = out.emit(p, k);
                p += k;
            }
        } else if (!in_set && wild_is_sep(c)) {
            ok = out.emit(p, 1);
            ++p;
            if (ok && dirs_at(p)) {
                ok = out.op(WILD_DIRS);
                any = true;
                p += 3;
            }
        } else {
            int k = wild_char_len(p);
            ok = out.emit(p, k);
            p += k;
        }
        if (!ok) return -3;
    }
    // emit did not count the NUL: "abc" with size 7 fills the limit of 3 bytes and fails here,
    // while size 8 leaves room for 4.
    if (out.pos() + 1 > (size >= 4 ? size - 4 : 0)) return -3;  // the NUL too
    compiled[out.pos()] = '\0';
    if (wild != nullptr) *wild = any ? 1 : 0;
    return static_cast<int>(out.pos() + 1);
}

int wild_match(const char* compiled, const char* name, int path_mode) {
    if (compiled == nullptr || name == nullptr) return 0;
    Misses misses(compiled, name);
    return match_from(compiled, name, path_mode != 0, false, misses);
}

int wild_is_any_pat(const char* compiled) {
    // The && order keeps each read within the text: byte 1 is read only after byte 0 proved not to
    // be the NUL.
    return compiled != nullptr && compiled[0] == WILD_OP && compiled[1] == WILD_STAR && compiled[2] == '\0';
}

int wild_contains_wildcard_symbols(const char* text) {
    if (text == nullptr) return 0;
    return std::strpbrk(text, "[?*~") != nullptr || std::strstr(text, "...") != nullptr;
}
