// Path names as text. Every scan steps over whole multibyte characters, so a
// trailing byte that happens to equal "\" (Shift_JIS) is never a separator.
#include "lib/ks/str/pathname.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ks/str/list.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/ntutil.h"
#include "platform/winerror.h"

namespace {

// The functions take path text apart, compare it, match it against patterns and convert between
// absolute and relative forms, accepting both "/" and "\" as separators. Nearly all of them walk
// forward by path_char_len, since a byte can be classified only from the start of its character.
// Most work on views of the caller's text and copy the parts out at the end, reporting a lack of
// room through errno. Building an absolute path and building a relative one are the largest users
// of these helpers, and the latter falls back to the full path when no short form fits.
constexpr char kHostSep = '/';
// Counts the terminating NUL, so a work copy holds at most 1023 bytes of text.
constexpr size_t kWorkSize = 1024;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Bytes of the character at p: 0 at the end, 1 for a single byte or an
// invalid sequence.
size_t path_char_len(const char* p) {
    if (*p == '\0') return 0;
    if (MB_CUR_MAX == 1) return 1;
    // Limits mbrlen to the bytes before the NUL, so a lead byte at the very end of the text cannot
    // make it read on.
    size_t max = strnlen(p, MB_CUR_MAX);
    // A fresh state for each character, so an earlier invalid sequence has no effect on this one.
    std::mbstate_t state{};
    size_t len = std::mbrlen(p, max, &state);
    // An invalid or incomplete sequence counts as one byte, which keeps every scan moving forward.
    if (len == 0 || len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) return 1;
    return len;
}

// Calls f(offset, length) for each character of s in order.
template <typename F>
void for_each_char(std::string_view s, F f) {
    for (size_t i = 0; i < s.size();) {
        size_t len = path_char_len(s.data() + i);
        if (len == 0) len = 1;  // an embedded NUL in a view
        // A view may end inside a character that continues in the text behind it; the length is
        // cut so that f never gets bytes outside the view.
        if (i + len > s.size()) len = s.size() - i;
        f(i, len);
        i += len;
    }
}

// Offset of the last separator of s, or npos.
size_t last_sep(std::string_view s) {
    size_t found = std::string_view::npos;
    for_each_char(s, [&](size_t i, size_t) {
        if (is_sep(s[i])) found = i;
    });
    return found;
}

// Copies text into buf of size bytes; false (errno ENAMETOOLONG, text cut)
// when it does not fit.
bool copy_out(std::string_view text, char* buf, size_t size) {
    // A null buffer means that the caller does not want this part, which counts as success.
    if (buf == nullptr) return true;
    if (size == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The NUL needs a byte too: "abcd" with size 4 leaves "abc" and gives false.
    if (text.size() + 1 > size) {
        if (size > 1) std::memcpy(buf, text.data(), size - 1);
        buf[size - 1] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return true;
}

// The root and the rest of path by nt_split_root: "\\server\share" with
// a following separator, "X:" and its separator, or a single separator (an
// inserted or single separator is "/"). False when the path has none.
bool split_root(std::string_view path, std::string* root, std::string* rest) {
    std::string text(path);
    // One byte more than the rest needs: a separator may be inserted after the root, and the NUL
    // follows it.
    std::string root_buf(text.size() + 2, '\0');
    std::string rest_buf(text.size() + 1, '\0');
    if (nt_split_root(text.c_str(), root_buf.data(), root_buf.size(), rest_buf.data(), rest_buf.size()) != 0) {
        return false;
    }
    // Assigning from c_str drops the unused zero bytes of the buffer, so that size() is the length
    // of the text.
    root->assign(root_buf.c_str());
    rest->assign(rest_buf.c_str());
    return true;
}

// The drive part as _splitpath gives it: "X:" or "".
std::string_view drive_of(const char* path) {
    if (path == nullptr || path[0] == '\0' || path[1] != ':') return {};
    return std::string_view(path, 2);
}

// Characters compare byte for byte, any separator matching any separator.
// Advances i and j over one character each; false when they differ.
bool same_char(std::string_view a, size_t& i, std::string_view b, size_t& j) {
    // Both offsets must lie inside their views; the callers test this first. The minimum of 1
    // keeps an embedded NUL from stalling the comparison.
    size_t la = std::max<size_t>(1, path_char_len(a.data() + i));
    size_t lb = std::max<size_t>(1, path_char_len(b.data() + j));
    if (la == 1 && lb == 1 && is_sep(a[i]) && is_sep(b[j])) {
        ++i;
        ++j;
        return true;
    }
    // No case folding takes place, so "A" and "a" differ.
    if (la != lb || a.substr(i, la) != b.substr(j, lb)) return false;
    i += la;
    j += lb;
    return true;
}

// True when text begins with prefix, character by character, any separator
// matching any separator.
bool starts_with_pname(std::string_view text, std::string_view prefix) {
    size_t i = 0, j = 0;
    while (j < prefix.size()) {
        if (i >= text.size() || !same_char(text, i, prefix, j)) return false;
    }
    return true;
}

bool equal_pname(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (!same_char(a, i, b, j)) return false;
    }
    // Both texts must be used up, so "a" and "a/" are not equal.
    return i == a.size() && j == b.size();
}

size_t count_seps(std::string_view s) {
    size_t n = 0;
    for_each_char(s, [&](size_t i, size_t) {
        if (is_sep(s[i])) ++n;
    });
    return n;
}

// s without its trailing separators.
std::string_view trim_trailing_seps(std::string_view s) {
    size_t end = 0;
    for_each_char(s, [&](size_t i, size_t len) {
        // The end moves past each character that is not a separator, so separators inside the text
        // are kept and a text of separators alone gives an empty view.
        if (!is_sep(s[i])) end = i + len;
    });
    return s.substr(0, end);
}

}  // namespace

// ---- Forms ----------------------------------------------------------------------

int fileutl_is_abspn(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    if (is_sep(path[0])) return 1;
    // "C:/x" is absolute, but "C:x" is not, since it depends on the current directory of the
    // drive.
    return path[1] == ':' && is_sep(path[2]) ? 1 : 0;
}

int fileutl_has_drive(const char* path) { return path != nullptr && path[0] != '\0' && path[1] == ':'; }

// Something must follow the colon: "C:" alone gives 0, while "C:x" and "C:/" give 1.
int fileutl_is_drive_style(const char* path) { return fileutl_has_drive(path) && path[2] != '\0'; }

int fileutl_is_unc_pn(const char* path) {
    if (path == nullptr) return 0;
    std::string_view p(path);
    // The shortest form accepted has five bytes, two separators, a server, a separator and a
    // share, as in "//a/b".
    if (p.size() <= 4 || !is_sep(p[0]) || !is_sep(p[1])) return 0;
    size_t i = 2;
    while (i < p.size() && !is_sep(p[i])) i += path_char_len(path + i);
    if (i == 2 || i >= p.size()) return 0;
    while (i < p.size() && is_sep(p[i])) ++i;
    // A share name must have begun: "//srv/" gives 0 and "//srv/x" gives 1.
    return i < p.size() ? 1 : 0;
}

// Accepts a lone separator, a drive with its separator, a server alone and a server with its
// share. So "C:/" and "//srv/share/" are roots, while "C:" and "//srv/share/x" are not.
int fileutl_is_root_pn(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    std::string_view p(path);
    if (p.size() == 1) return is_sep(p[0]) ? 1 : 0;
    // The first character must be a single byte, so that the colon is a character of its own and
    // not part of a longer one.
    if (p.size() == 3 && p[1] == ':' && is_sep(p[2]) && path_char_len(path) == 1) return 1;
    if (!is_sep(p[0]) || !is_sep(p[1])) return 0;
    size_t i = 2;
    while (i < p.size() && !is_sep(p[i])) i += path_char_len(path + i);
    if (i == 2) return 0;
    if (i >= p.size()) return 1;  // \\server
    size_t share = ++i;
    while (i < p.size() && !is_sep(p[i])) i += path_char_len(path + i);
    if (i == share) return 0;
    // \\server\share, with at most one trailing separator.
    return i == p.size() || i + 1 == p.size() ? 1 : 0;
}

const char* fileutl_find_pname_sep_left(const char* path) {
    if (path == nullptr) return nullptr;
    for (const char* p = path; *p != '\0'; p += path_char_len(p)) {
        if (is_sep(*p)) return p;
    }
    return nullptr;
}

const char* fileutl_match_trailing_sep(const char* path) {
    if (path == nullptr) return nullptr;
    const char* last = nullptr;
    // The last character is found by walking from the front, because the final byte alone might be
    // the tail of a longer character.
    for (const char* p = path; *p != '\0'; p += path_char_len(p)) last = p;
    return last != nullptr && is_sep(*last) ? last : nullptr;
}

int fileutl_ends_with_slash_dot(const char* path, int length) {
    if (path == nullptr) return 0;
    std::string_view p(path);
    // A negative length, or one beyond the text, means the whole text.
    if (length >= 0 && static_cast<size_t>(length) < p.size()) p = p.substr(0, static_cast<size_t>(length));
    if (p.size() <= 2) return 0;
    size_t prev = std::string_view::npos, last = std::string_view::npos;
    for_each_char(p, [&](size_t i, size_t) {
        prev = last;
        last = i;
    });
    // The two characters must be adjacent bytes, so the one before the dot is a single byte. "a/."
    // gives 1 and "a/.." gives 0, since there a dot precedes the last dot.
    return p[last] == '.' && prev != std::string_view::npos && last == prev + 1 && is_sep(p[prev]) ? 1 : 0;
}

// ---- Splitting ------------------------------------------------------------------

int fileutl_strip_leaf(const char* path, size_t dir_size, char* dir, size_t leaf_size, char* leaf) {
    std::string_view p(path ? path : "");
    // Separator runs: [first, last] of the last one and of the one before it.
    struct run {
        size_t first, last;
    };
    run cur{std::string_view::npos, 0}, prev{std::string_view::npos, 0};
    bool in_run = false;
    for_each_char(p, [&](size_t i, size_t) {
        if (is_sep(p[i])) {
            if (!in_run) {
                prev = cur;
                cur = {i, i};
                in_run = true;
            } else {
                cur.last = i;
            }
        } else {
            in_run = false;
        }
    });

    std::string_view dir_part, leaf_part;
    std::string dir_text;
    if (cur.first == std::string_view::npos) {
        leaf_part = p;
    } else {
        size_t leaf_end = p.size();
        run last = cur;
        bool have_last = true;
        if (cur.last + 1 == p.size()) {  // ends with a separator run
            // The text is nothing but separators: the directory is the first of them and the leaf
            // is empty.
            if (cur.first == 0) {
                dir_part = p.substr(0, 1);
                have_last = false;
                leaf_end = 0;
            } else {
                leaf_end = cur.first;
                last = prev;
                have_last = prev.first != std::string_view::npos;
            }
        }
        if (have_last) {
            if (last.first == 0) {
                dir_part = p.substr(0, 1);
            } else if (last.first == 2 && p[1] == ':' && path_char_len(p.data()) == 1) {
                // The separator stays with the drive, since "C:" without it would no longer name
                // the root directory: "C:/x" gives "C:/" and "x".
                dir_part = p.substr(0, 3);
            } else {
                dir_part = p.substr(0, last.first);
            }
            // Starting behind the whole run keeps extra separators out of the leaf: "a//b" gives
            // "a" and "b".
            leaf_part = p.substr(last.last + 1, leaf_end - (last.last + 1));
        } else {
            leaf_part = p.substr(0, leaf_end);
        }
    }
    bool ok = copy_out(dir_part, dir, dir_size);
    // The call stands before "&& ok" so that the leaf is still written when the directory did not
    // fit.
    ok = copy_out(leaf_part, leaf, leaf_size) && ok;
    if (!ok) errno = ENAMETOOLONG;
    return ok ? 0 : 1;
}

int fileutl_strip_suffix(const char* path, size_t base_size, char* base, size_t suffix_size, char* suffix) {
    std::string_view p(path ? path : "");
    std::string_view trimmed = trim_trailing_seps(p);
    if (trimmed.empty() && !p.empty()) trimmed = p.substr(0, 1);  // only separators: keep the first
    size_t dot = std::string_view::npos, sep = std::string_view::npos;
    for_each_char(trimmed, [&](size_t i, size_t) {
        if (trimmed[i] == '.') dot = i;
        if (is_sep(trimmed[i])) sep = i;
    });
    std::string_view base_part = trimmed, suffix_part;
    // A dot counts only in the last component, so "a.b/c" has no suffix. The last dot decides:
    // "a/b.tar.gz" gives "a/b.tar" and ".gz", and ".rc" gives an empty base with ".rc" as the
    // suffix.
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
        base_part = trimmed.substr(0, dot);
        suffix_part = trimmed.substr(dot);
    }
    bool ok = copy_out(base_part, base, base_size);
    ok = copy_out(suffix_part, suffix, suffix_size) && ok;
    if (!ok) errno = ENAMETOOLONG;
    return ok ? 0 : 1;
}

// The host is what stands before the first colon, provided no separator comes earlier: "srv:/a"
// gives "srv" and "/a", while "a/b:c" has no host. By the same rule "C:/x" gives "C" and "/x". The
// colon itself goes into neither part.
int fileutl_strip_hostname(const char* path, size_t host_size, char* host, size_t rest_size, char* rest) {
    std::string_view p(path ? path : "");
    size_t colon = std::string_view::npos;
    bool sep_first = false;
    for (size_t i = 0; i < p.size(); i += path_char_len(p.data() + i)) {
        if (is_sep(p[i])) {
            sep_first = true;
            break;
        }
        if (p[i] == ':') {
            colon = i;
            break;
        }
    }
    std::string_view host_part, rest_part = p;
    // A colon at the very start names no host, so the whole text becomes the rest.
    if (!sep_first && colon != std::string_view::npos && colon > 0) {
        host_part = p.substr(0, colon);
        rest_part = p.substr(colon + 1);
    }
    bool ok = copy_out(host_part, host, host_size);
    ok = copy_out(rest_part, rest, rest_size) && ok;
    if (!ok) errno = ENAMETOOLONG;
    return ok ? 0 : 1;
}

void fileutl_root_split(const char* path, size_t root_size, char* root, size_t rest_size, char* rest) {
    // Callers pass absolute paths only: anything else is a program error.
    if (nt_split_root(path, root, root_size, rest, rest_size) != 0) pfm_panic(__FILE__, __LINE__);
}

void fileutl_strip_pname_sep(char* path) {
    if (path == nullptr) return;
    std::string_view p(path);
    size_t sep = last_sep(p);
    if (sep == std::string_view::npos || sep + 1 != p.size()) return;  // the last component is not empty
    // The drive is set aside first, so that "C:/" is seen as a root and keeps its separator.
    std::string_view dir = p.substr(drive_of(path).size());
    bool only_seps = true;
    for (char c : dir) {
        if (!is_sep(c)) only_seps = false;
    }
    if (only_seps) return;  // a root
    // The final run of separators, whole characters only. "/" is the host
    // separator here, so a trailing "/" goes like a trailing backslash.
    size_t run_start = p.size();
    bool in_run = false;
    for_each_char(p, [&](size_t i, size_t) {
        if (is_sep(p[i])) {
            if (!in_run) run_start = i;
            in_run = true;
        } else {
            in_run = false;
        }
    });
    if (!in_run) return;
    // Shortens the caller's text in place, at the start of the final run: "C:/a//" becomes "C:/a".
    path[run_start] = '\0';
}

namespace {
// Room for "X:" and the NUL. Each thread has its own copy, so the pointer returned by
// fileutl_get_drive is good only until the same thread calls it again.
thread_local char t_drive[3];
}

const char* fileutl_get_drive(const char* path) {
    std::string_view drive = drive_of(path);
    if (!drive.empty()) std::memcpy(t_drive, drive.data(), drive.size());
    t_drive[drive.size()] = '\0';
    return t_drive;
}

int fileutl_is_drive_equal(const char* path1, const char* path2) {
    std::string d1(drive_of(path1)), d2(drive_of(path2));
    // The comparison result is passed on as strutl_stricoll gives it. A null path or one without a
    // drive takes part as an empty string.
    return strutl_stricoll(d1.c_str(), d2.c_str());
}

// ---- Comparing --------------------------------------------------------------------

int fileutl_pname_equal(const char* path1, const char* path2) {
    if (path1 == nullptr || path2 == nullptr) return 0;
    // Runs of separators are not merged, so "a//b" and "a/b" differ.
    return equal_pname(path1, path2) ? 1 : 0;
}

int fileutl_pname_equal_or_parent(const char* parent, const char* path) {
    if (parent == nullptr || path == nullptr) return 0;
    std::string_view a(parent), b(path);
    size_t i = 0, j = 0;
    while (i < a.size()) {
        if (j >= b.size() || !same_char(a, i, b, j)) return 0;
    }
    if (j == b.size()) return 1;
    // A parent written with a trailing separator matches only the equal path, so "a/" against
    // "a/b" gives 0; without the separator "a" matches.
    if (fileutl_match_trailing_sep(parent) != nullptr) return 0;
    // The parent must end at a component boundary: "a" covers "a/b" but not "ab".
    return is_sep(b[j]) ? 1 : 0;
}

int fileutl_pname_scoped_by_list(const char* const* paths, int count, const char* path) {
    if (paths == nullptr) return -1;
    for (int k = 0; k < count; ++k) {
        // The first covering entry wins, even if a later one is longer, so the order of paths
        // matters.
        if (fileutl_pname_equal_or_parent(paths[k], path)) return k;
    }
    return -1;
}

// Tries the patterns in list order and stops at the first match, so an earlier "%" pattern wins
// over a later exact one. Each pattern is compared with as many trailing components of the name as
// it has itself. Cursor and exact are reset before the search, so they are null and 0 when nothing
// matches.
int fileutl_patt_list_matched_cell(const list* patterns, const char* name, list_cell** cursor, int* exact) {
    if (name == nullptr) pfm_assert_fail("name != NULL", __FILE__, __LINE__);
    if (cursor == nullptr) pfm_assert_fail("match_cursor_p != NULL", __FILE__, __LINE__);
    if (exact == nullptr) pfm_assert_fail("exact != NULL", __FILE__, __LINE__);
    *cursor = nullptr;
    *exact = 0;
    if (patterns == nullptr) return 0;
    std::string_view n(name);
    size_t name_seps = count_seps(n);
    void* data = nullptr;
    for (list_cell* cell = list_next(patterns, nullptr, &data); cell != nullptr;
         cell = list_next(patterns, cell, &data)) {
        if (data == nullptr) continue;
        std::string_view patt(static_cast<const char*>(data));
        size_t patt_seps = count_seps(patt);
        // A pattern with more components than the name cannot match its tail.
        if (patt_seps > name_seps) continue;
        // The tail of the name with as many separators as the pattern.
        size_t skip = name_seps - patt_seps;
        size_t tail_start = 0;
        for (size_t i = 0; skip > 0 && i < n.size(); i += path_char_len(n.data() + i)) {
            // For the name "x/y/z.c" and the pattern "y/%.c", skip is 1, so the tail starts behind
            // the first separator and is "y/z.c". With skip 0 the loop does not run and the tail
            // is the whole name.
            if (is_sep(n[i]) && --skip == 0) tail_start = i + 1;
        }
        std::string_view tail = n.substr(tail_start);

        size_t percent = std::string_view::npos;
        for_each_char(patt, [&](size_t i, size_t) {
            // Only the first "%" is a wildcard; a later one is compared as an ordinary character.
            if (percent == std::string_view::npos && patt[i] == '%') percent = i;
        });
        if (percent != std::string_view::npos) {
            std::string_view head = patt.substr(0, percent);
            std::string_view end = patt.substr(percent + 1);
            // All separators must stand before the "%". The tail has the same number of them, so
            // once the prefix matches, the wildcard can cover only text within the last component.
            if (count_seps(end) != 0) continue;
            // prefix%suffix: the two ends may not overlap in the tail.
            if (head.size() + end.size() > tail.size()) continue;
            if (!starts_with_pname(tail, head)) continue;
            if (tail.substr(tail.size() - end.size()) != end) continue;
            *cursor = cell;
            *exact = 0;
            return 1;
        }
        if (equal_pname(tail, patt)) {
            *cursor = cell;
            *exact = 1;
            return 1;
        }
    }
    return 0;
}

int fileutl_patt_list_match(const list* patterns, const char* name, int* exact) {
    if (name == nullptr) pfm_assert_fail("name != NULL", __FILE__, __LINE__);
    if (exact == nullptr) pfm_assert_fail("exact != NULL", __FILE__, __LINE__);
    list_cell* cell = nullptr;
    return fileutl_patt_list_matched_cell(patterns, name, &cell, exact);
}

// ---- Absolute and relative -----------------------------------------------------------

int fileutl_abspn(const char* path, char* buffer, size_t size) {
    return nt_get_full_path(path, buffer, size) == 0 ? 0 : -1;
}

int fileutl_absobjpn(const char* path, char* buffer, size_t size) {
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (nt_get_object_pname(path, 1, buffer, size) == 0) return 0;
    // Taken at once, before another call can replace the thread's last error.
    DWORD code = GetLastError();
    dos_errno() = code;
    // A full buffer is reported with the same errno as in the other functions here, without going
    // through the general mapping.
    errno = code == ERROR_BUFFER_OVERFLOW ? ENAMETOOLONG : nt_dos_to_errno(code);
    return -1;
}

// Appends the components of relative to base one at a time, resolving "." and ".." on the way. An
// absolute relative path is copied unchanged, dots included, and the base is then not looked at.
char* fileutl_make_abs_pn(char* buffer, size_t size, const char* relative, const char* base) {
    if (buffer == nullptr || relative == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string result;
    if (fileutl_is_abspn(relative)) {
        result = relative;
    } else {
        std::string_view b(base ? base : "");
        size_t floor = 0;
        if (fileutl_is_abspn(base)) {
            std::string root, rest;
            // A base such as "\\server" has no root to stay within: refuse it
            // rather than stop the process.
            if (!split_root(b, &root, &rest)) {
                errno = EINVAL;
                return nullptr;
            }
            // The length of the root, below which ".." cannot cut. From "C:/a", "../../b" goes to
            // "C:/", stays at "C:/" and ends as "C:/b".
            floor = root.size();
            result = root;
            result += rest;
        } else {
            result = b;
        }
        // "a\b\" climbs to "a" like "a\b".
        while (result.size() > floor && fileutl_match_trailing_sep(result.c_str()) != nullptr) result.pop_back();

        std::string_view r(relative);
        size_t i = 0;
        // The bound includes r.size() so that the step over a separator can also pass the end; an
        // empty last component is simply skipped.
        while (i <= r.size()) {
            size_t start = i;
            while (i < r.size() && !is_sep(r[i])) i += path_char_len(r.data() + i);
            std::string_view comp = r.substr(start, i - start);
            ++i;  // over the separator (or past the end)
            if (comp.empty() || comp == ".") continue;
            if (comp == "..") {
                size_t sep = last_sep(result);
                // A relative base has run out of separators: climbing from "a" fails, while
                // climbing from "a/b" gives "a".
                if (sep == std::string::npos) {
                    errno = EINVAL;
                    return nullptr;
                }
                // If the separator found belongs to the root, it is kept; otherwise it goes
                // together with the component.
                result.resize(sep < floor ? sep + 1 : sep);
                continue;
            }
            // A relative base that is empty stays relative.
            if (!result.empty() && fileutl_match_trailing_sep(result.c_str()) == nullptr) result += kHostSep;
            result += comp;
        }
    }
    if (result.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return buffer;
}

// Keeps a stack of component offsets, so that ".." can cut the result back to where the previous
// component began. In "a/./b/../c" the "." is skipped, "/b" is added at offset 1, ".." cuts back
// to length 1, and "/c" makes "a/c".
char* fileutl_remove_embedded_dots(const char* path, char* out, size_t size) {
    std::string_view p(path ? path : "");
    std::string result;
    // Start offsets in result of the components kept, each with the
    // separators before it, and whether the component is "..".
    struct comp {
        size_t start;
        bool dotdot;
    };
    std::vector<comp> kept;
    size_t i = 0;
    // The first component has no separator before it and is copied as it is.
    while (i < p.size() && !is_sep(p[i])) i += path_char_len(p.data() + i);
    if (i > 0) {
        result.assign(p.substr(0, i));
        kept.push_back({0, p.substr(0, i) == ".."});
    }
    while (i < p.size()) {
        size_t seps = i;
        while (i < p.size() && is_sep(p[i])) ++i;
        size_t start = i;
        while (i < p.size() && !is_sep(p[i])) i += path_char_len(p.data() + i);
        std::string_view name = p.substr(start, i - start);
        if (name == ".") continue;
        if (name == "..") {
            // A kept ".." cannot be cancelled by another one, so "../.." stays as it is.
            if (!kept.empty() && !kept.back().dotdot) {
                // The offset lies before the separators of the component, so these are removed
                // with it.
                result.resize(kept.back().start);
                kept.pop_back();
            } else {
                // Nothing to climb out of: ".." stays. A relative path stays
                // relative (no separator in front of a leading "..").
                kept.push_back({result.size(), true});
                if (!result.empty() || is_sep(p[0])) result += kHostSep;
                result += "..";
            }
            continue;
        }
        // An empty name occurs only for separators at the end of the path. They are copied, but no
        // component is recorded for them.
        if (!name.empty()) kept.push_back({result.size(), false});
        result += p.substr(seps, i - seps);
    }
    if (result.empty()) result.assign(1, kHostSep);
    if (out == nullptr || result.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return out;
}

namespace {

// The work copy of make_rel_pn: trailing separators dropped, every separator
// "/" when slashes is set; false when it does not fit the work size.
bool rel_work_copy(const char* text, bool slashes, std::string* out) {
    // A text made only of separators becomes empty here.
    std::string_view t = trim_trailing_seps(text);
    if (t.size() + 1 > kWorkSize) return false;
    out->assign(t);
    if (slashes) {
        for_each_char(*out, [&](size_t i, size_t) {
            if (is_sep((*out)[i])) (*out)[i] = '/';
        });
    }
    return true;
}

// When base is a prefix of path ending at a component boundary of path, the
// offset in path of the rest after its separators (path.size() when both end
// together); else npos.
size_t prefix_rest(std::string_view path, std::string_view base) {
    size_t i = 0, j = 0;
    while (j < base.size()) {
        if (i >= path.size()) return std::string_view::npos;
        if (is_sep(path[i]) && is_sep(base[j])) {
            while (i < path.size() && is_sep(path[i])) ++i;
            while (j < base.size() && is_sep(base[j])) ++j;
            continue;
        }
        size_t lp = path_char_len(path.data() + i), lb = path_char_len(base.data() + j);
        if (lp != lb || path.substr(i, lp) != base.substr(j, lb)) return std::string_view::npos;
        i += lp;
        j += lb;
    }
    if (i == path.size()) return i;
    // The base ended inside a component, as "a" does in "ab".
    if (!is_sep(path[i])) return std::string_view::npos;
    while (i < path.size() && is_sep(path[i])) ++i;
    return i;
}

}  // namespace

// Looks for the base, or one of its ancestors up to max_up levels above, as a prefix of the path.
// If none is found, or the answer does not fit, the full path is given instead. Dots are removed
// from the base only, so the path is compared with its dots in place.
char* fileutl_make_rel_pn(char* out, size_t size, const char* path, const char* base, int dot, int slashes,
                          int max_up) {
    if (out == nullptr || size == 0) return out;
    const char* full = path ? path : "";
    std::string p, b;
    auto give_full = [&]() {
        // p is empty when the path was too long for the work copy; the caller's text is then used,
        // with its separators unchanged.
        if (slashes && !p.empty()) {
            strutl_cpy_buf(out, p.c_str(), size);
        } else {
            strutl_cpy_buf(out, full, size);
        }
        return out;
    };
    if (!rel_work_copy(full, slashes != 0, &p)) return give_full();
    if (!rel_work_copy(base ? base : "", slashes != 0, &b)) return give_full();
    char cleaned[kWorkSize];
    if (fileutl_remove_embedded_dots(b.c_str(), cleaned, sizeof(cleaned)) == nullptr) return give_full();
    // A root is held as an empty string so that the comparison starts at the path's leading
    // separator: base "/" and path "/x/y" give "x/y".
    b = fileutl_is_root_pn(cleaned) ? std::string() : std::string(cleaned);

    std::string answer;
    size_t rest = prefix_rest(p, b);
    if (rest == p.size()) {  // the path is the base
        if (!dot) return give_full();
        answer = ".";
    } else if (rest != std::string_view::npos) {
        answer = p.substr(rest);
    } else {
        std::string chain;
        // For path "/a/x/f" and base "/a/b/c", the first step tries "/a/b" and fails, and the
        // second tries "/a" and finds the rest "x/f", giving "../../x/f". With max_up 1 the search
        // ends after the first step and the full path is given.
        for (int up = 0; up < max_up && !b.empty(); ++up) {
            size_t sep = last_sep(b);
            // With no separator left the base becomes empty, which is tried once more before the
            // loop condition ends the climb.
            b.resize(sep == std::string::npos ? 0 : sep);
            if (!chain.empty()) chain += kHostSep;
            chain += "..";
            rest = prefix_rest(p, b);
            if (rest != std::string_view::npos) {
                answer = chain;
                // When the path is itself the ancestor reached, nothing follows the chain, so "/a"
                // seen from "/a/b" is just "..".
                if (rest < p.size()) {
                    answer += kHostSep;
                    answer += p.substr(rest);
                }
                break;
            }
        }
        if (answer.empty()) return give_full();
    }
    // A relative path that does not fit is replaced rather than cut, since a cut one would name
    // something else.
    if (answer.size() + 1 > size) return give_full();
    std::memcpy(out, answer.c_str(), answer.size() + 1);
    return out;
}
