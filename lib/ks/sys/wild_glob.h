// Expanding command-line words with wildcards into the names of existing
// files (the pattern syntax of lib/ks/str/wild.h). The result is one heap
// text (stg_free) of the words separated by single blanks; a file name with
// white space is put between double quotes, a double quote in it preceded
// by a backslash.
#pragma once

// Statuses (the result is then null).
enum {
    WILD_GLOB_SYNTAX = -1,    // a pattern syntax error
    WILD_GLOB_LIMIT = -3,     // a buffer or memory limit
    WILD_GLOB_NO_HOME = -4,   // a user's home directory not found
    WILD_GLOB_NO_START = -5,  // the start directory cannot be read
    WILD_GLOB_NO_MATCH = -6,  // a pattern with wildcards matched nothing
};

// Expands the blank-separated words of text (quotes group blanks into a
// word; "^" protects the next character). Relative words are expanded from
// directory (null: "."). 0 with *result (an empty text when nothing was
// produced), or a status.
int wild_glob(const char* text, const char* directory, char** result);
// The whole text as one word.
int wild_glob_single(const char* text, const char* directory, char** result);
// root: where absolute words are expanded from (null: their own root);
// split_words: split text at blanks.
int wild_glob_ext(const char* text, const char* directory, const char* root, int split_words, char** result);
