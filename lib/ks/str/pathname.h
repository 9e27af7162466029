// Path names as text: splitting into directory and leaf, base and suffix, host
// and rest, root and rest; recognising absolute, drive, UNC and root forms;
// comparing; making paths absolute and relative.
//
// Both "/" and "\" separate components; where a function inserts a separator
// it inserts the host separator "/". Trailing bytes of multibyte characters are
// never taken for separators, dots or colons. A drive prefix ("c:") is plain
// text. Results go into caller buffers of the given size (terminator
// included); a result that does not fit sets errno to ENAMETOOLONG and fails,
// unless noted. Only fileutl_abspn and fileutl_absobjpn look at the disk.
#pragma once

#include <cstddef>

struct list;
struct list_cell;

// ---- Forms (1 true, 0 false) ----------------------------------------------

// A leading separator, or any character, ":" and a separator; false for null and "".
int fileutl_is_abspn(const char* path);
// The first character is not NUL and the second is ":".
int fileutl_has_drive(const char* path);
// fileutl_has_drive and a third character follows.
int fileutl_is_drive_style(const char* path);
// \\server\share at least (two separators, a server, a separator, a share).
int fileutl_is_unc_pn(const char* path);
// "\", "c:\", "\\server" or "\\server\share" with at most one trailing separator.
int fileutl_is_root_pn(const char* path);
// The first separator of path, or null (also for a null path).
const char* fileutl_find_pname_sep_left(const char* path);
inline char* fileutl_find_pname_sep_left(char* path) {
    return const_cast<char*>(fileutl_find_pname_sep_left(static_cast<const char*>(path)));
}
// The last character when it is a separator, else null (also for null and "").
const char* fileutl_match_trailing_sep(const char* path);
inline char* fileutl_match_trailing_sep(char* path) {
    return const_cast<char*>(fileutl_match_trailing_sep(static_cast<const char*>(path)));
}
// True when the first length bytes (-1: all) are longer than 2 and end with a
// separator and "."; "/." itself is false.
int fileutl_ends_with_slash_dot(const char* path, int length);

// ---- Splitting --------------------------------------------------------------

// Directory part and last component: a\b\c and a\b\c\ give a\b and c; \c
// gives \ and c; c:\x gives c:\ and x. 0, or 1 with ENAMETOOLONG.
int fileutl_strip_leaf(const char* path, size_t dir_size, char* dir, size_t leaf_size, char* leaf);
// The last component split at its last "."; the suffix keeps the dot
// (dir\file.txt: dir\file and .txt). 0, or 1 with ENAMETOOLONG.
int fileutl_strip_suffix(const char* path, size_t base_size, char* base, size_t suffix_size, char* suffix);
// host:rest when a ":" that is not the first character comes before any
// separator (a drive letter counts as a host); else "" and the whole path.
// 0, or 1 with ENAMETOOLONG.
int fileutl_strip_hostname(const char* path, size_t host_size, char* host, size_t rest_size, char* rest);
// The root (\\server\share\, c:\ or a single separator; an inserted separator
// is "/") and the rest of an absolute path. A path without a root, or a
// buffer too small, is a fatal program error.
void fileutl_root_split(const char* path, size_t root_size, char* root, size_t rest_size, char* rest);
// Removes a final run of separators in place unless path is a root.
void fileutl_strip_pname_sep(char* path);
// The drive part ("c:" or "") in a process-wide buffer that the next call
// overwrites: copy it to keep it.
const char* fileutl_get_drive(const char* path);
// Case-blind collation of the drive parts: 0 when the drives are the same.
int fileutl_is_drive_equal(const char* path1, const char* path2);

// ---- Comparing ------------------------------------------------------------

// Equal byte for byte, any separator matching any separator; case matters.
int fileutl_pname_equal(const char* path1, const char* path2);
// path equals parent or continues it with a separator; a parent with a
// trailing separator matches only the same string.
int fileutl_pname_equal_or_parent(const char* parent, const char* path);
// Index of the first of count paths equal to or a parent of path, else -1.
int fileutl_pname_scoped_by_list(const char* const* paths, int count, const char* path);
// Matches name against a list of path patterns (texts, "prefix%suffix" or a
// plain path matched against the name's tail); *exact is 1 for a plain-path
// match. Null name or exact is a fatal program error.
int fileutl_patt_list_match(const list* patterns, const char* name, int* exact);
// As fileutl_patt_list_match; *cursor gets the matching cell. Null name,
// cursor or exact is a fatal program error.
int fileutl_patt_list_matched_cell(const list* patterns, const char* name, list_cell** cursor, int* exact);

// ---- Absolute and relative -------------------------------------------------

// The absolute path of path (from the current directory). 0, or -1 with errno.
int fileutl_abspn(const char* path, char* buffer, size_t size);
// The absolute path with "." and ".." resolved and symbolic links expanded.
// 0, or -1 with errno (ENAMETOOLONG when it does not fit; size 0 gives -1).
int fileutl_absobjpn(const char* path, char* buffer, size_t size);
// relative joined to base textually ("." skipped, ".." cut, never above the
// root of an absolute base); relative is copied when absolute. Returns buffer,
// or null when ".." finds no separator or the result does not fit.
char* fileutl_make_abs_pn(char* buffer, size_t size, const char* relative, const char* base);
// path relative to base, climbing with ".." at most max_up times; dot: "."
// for path == base (else the full path); slashes: write "/" only. Falls back
// to the full path. Returns out.
char* fileutl_make_rel_pn(char* out, size_t size, const char* path, const char* base, int dot, int slashes, int max_up);
// path without "." and resolvable ".." components; "" becomes "/". Returns
// out, or null when the result does not fit size.
char* fileutl_remove_embedded_dots(const char* path, char* out, size_t size);
