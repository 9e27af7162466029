// Wildcards: compiling file-name patterns into a compact byte code and
// matching names against them (the glob over directories is
// lib/ks/sys/wild_glob.h).
//
// Pattern syntax: "*" any run of characters (never across a separator in path
// mode), "?" one character, "[...]" one of a set of characters and ranges
// ("-" right after "[" is a plain member; no negation), "..." as a whole
// component any number of directory levels, "^" takes the next character
// literally. "\" and "/" are separators. Matching is case-sensitive.
#pragma once

#include <cstddef>

// Compiled-pattern operators: byte 0x01 followed by one of these; a single
// 0x01 inside a set ends it.
enum {
    WILD_OP = 0x01,
    WILD_LITERAL_OP = 0x01,
    WILD_STAR = 0x02,
    WILD_QUESTION = 0x03,
    WILD_SET = 0x04,
    WILD_DIRS = 0x05,
};

// Compiles pattern into compiled (size bytes). The length of the compiled
// pattern including its NUL; -1 for a syntax error; -3 when it would reach
// beyond size minus 4 bytes. *wild (may be null) is true when the pattern
// holds any operator.
int wild_compile_pattern(const char* pattern, size_t size, char* compiled, int* wild);
// 1 when name matches the compiled pattern, else 0. In path mode either
// separator matches either, runs of separators count as one, "*" stays within
// one component and trailing separators of the name are ignored.
int wild_match(const char* compiled, const char* name, int path_mode);
// True when the compiled pattern is exactly "*".
int wild_is_any_pat(const char* compiled);
// True when text contains "[", "?", "*", "~" or "..."; false for null.
int wild_contains_wildcard_symbols(const char* text);
