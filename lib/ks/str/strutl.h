// The string module: bounded copies and concatenation into fixed buffers,
// searches that step over whole multibyte characters, whitespace handling, a
// per-thread tokenizer, bounded formatted printing and the 32-bit string hash.
// The conversions (numbers, flags, case, wide, UTF) are in strutl_cvt.h, which
// this header includes.
//
// Sizes of caller buffers include the terminating NUL; offsets are byte
// offsets from the start of the string. Bounded copies always terminate the
// buffer (except for size 0, which writes nothing) and return 1 when the text
// was cut, else 0.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "lib/ks/thread/stg.h"

struct list;

// The module's message table (catalog "ks_lib", module "ks/strutl", set 8).
const imsg_msg_table_t* _strutl_ks_msg_table_adr();

// ---- Copies and concatenation ----

// Copies src, at most size-1 bytes; 1 when src had more. Size 0 writes nothing and gives 1.
int strutl_cpy_buf(char* dst, const char* src, size_t size);
// Copies exactly n bytes (NULs included) and terminates when n < size (result 0);
// otherwise copies size-1 bytes, terminates and gives 1.
int strutl_ncpy_buf(char* dst, const char* src, size_t n, size_t size);
// Copies exactly n bytes and writes a NUL after them; no bound. Returns dst.
char* strutl_ncpy(char* dst, const char* src, size_t n);
// Copies src up to (not including) the first character of `stop`; 1 when size-1
// bytes were reached first. `end` (may be null) receives the address in src of
// the first byte not copied; size 0 gives 1 and leaves `end` alone.
int strutl_ccpy_buf(char* dst, const char* src, size_t size, const char* stop, const char** end);
// Appends `count` strings into buf (the first may be buf itself, which is then
// kept in place); 1 when anything was cut. size must be at least 1.
int strutl_concat(char* buf, size_t size, int count, ...);
// The concatenation of `count` (at most 32) strings in a new heap block
// (free with stg_free), or null.
char* strutl_concat_heap(int count, ...);
// As strutl_concat_heap, allocated from `area`.
char* strutl_concat_area(stg_area_t area, int count, ...);
// Writes str so that it ends just before offset pos of buf; returns the new
// start (pos - strlen(str)). A negative start writes nothing and is returned.
int strutl_prepend(char* buf, int pos, const char* str);
// strncpy of n bytes at *wp, then *wp += n.
void strutl_cpy_and_advance(char** wp, const char* src, size_t n);
// Moves the text from offset pos to the end (NUL included) by delta bytes.
void strutl_slide_tail(char* str, int pos, int delta);
// Replaces old_len bytes at pos by `repl` in a buffer of size bytes; when the
// result would not fit it prints "Supplied buffer too small." and gives 1.
int strutl_replace_substr(char* str, int pos, size_t size, int old_len, const char* repl);
// Replaces the first occurrence of `old` by `repl`; 1 when replaced, 0 when not
// found or the buffer is too small.
int strutl_find_replace_substr(char* str, size_t size, const char* old, const char* repl);
// Copies src to dst, replacing each character found in `chars` by the string at
// the same index of `repl`; returns the length written. dst is not bounded: the
// caller sizes it for the longest replacement of every byte.
int strutl_xlate_chars_to_strings(char* dst, const char* src, const char* chars, const char* const* repl);

// ---- Searches: 1 when found, 0 when not ----

// First character at or after `from` whose first byte is ch; not found: *pos = strlen.
int strutl_find_char(const char* str, int from, char ch, int* pos);
// First character at or after `from` equal to a whole character of `set`;
// *index gets its offset within set. Not found: *pos = strlen.
int strutl_find_char_from(const char* str, int from, const char* set, int* pos, int* index);
// First offset >= from (and < limit when limit != 0) where `sub` begins; an
// empty sub matches at from. Not found: *pos = where the search stopped.
int strutl_find_str_range(const char* str, int from, int limit, const char* sub, int* pos);
int strutl_find_str(const char* str, int from, const char* sub, int* pos);
// Last character whose first byte is ch within the first len bytes.
int strutl_right_char(const char* str, int len, char ch, int* pos);
// The `close` that balances from `from` (opens met raise the depth). Not found: *pos = strlen.
int strutl_find_end_delim(const char* str, int from, char open, char close, int* pos);
// Offset of the last character starting at or before `to` (-1: the end),
// searching from `from`; 0 when to < from or str has no character at from.
int strutl_find_last_char(const char* str, int from, int to, int* pos);
// True when the last character of str is ch; false for "".
int strutl_match_last_char(const char* str, char ch);
// Address of the last character of str that is a character of set, or null.
char* strutl_strrpbrk(const char* str, const char* set);
// 0 when s1 and s2 are equal, else 1; *pos = length of the common prefix (whole characters).
int strutl_match_prefix(const char* s1, const char* s2, int* pos);
// True when str equals an element of the string list; false for a null list.
int strutl_str_in_list(const list* l, const char* str);

// ---- Whitespace, comparison, tokens ----

// Blanks and tabs only. trim cuts the trailing run; move shifts the text to str.
// Returns the first non-blank character (meaningful only without move).
char* strutl_strip_whitespace(char* str, int move, int trim);
// 0 when equal with outer white space ignored and inner runs taken as one blank, else 1.
int strutl_cmp_ignore_whitespace(const char* a, const char* b);
// strtok with one continuation point per thread; null str continues.
char* strutl_tokenize(char* str, const char* separators);

// ---- Formatting, hashing, lists ----

// printf into buf, always terminated (size 0 writes nothing); returns the length
// of the full text, negative on an encoding error. "%I64d", "%I64i", "%I64u",
// "%I64x", "%I64X" and "%I64o" take 64-bit arguments.
int strutl_snprintf(char* buf, size_t size, const char* format, ...);
int strutl_vsnprintf(char* buf, size_t size, const char* format, va_list args);
// h = seed; for each byte b: h = rotl(h, 5) + b (32-bit). Stored on disk by others: do not change.
uint32_t strutl_str_to_hash32(uint32_t seed, const char* str);
// Print each element with "%s\n", then "\n": kind 1, or kind 9 for the trace form.
void strutl_list_print(const list* l);
void strutl_list_trace_print(const list* l);

#include "lib/ks/str/strutl_cvt.h"

// ---- Environment references ----
// A new heap text (stg_free) in which "$NAME" and "${NAME}" (to the next "}",
// or the end) are replaced by the variables' values (nothing when unset);
// a backslash takes the next character literally. *expanded (may be null)
// is 1 when a reference was found. Null when memory runs out.
char* strutl_expand_evs_status(const char* text, int* expanded);
char* strutl_expand_evs(const char* text);
// Expands again until a pass finds no reference, at most limit + 1 passes
// (limit 0: 8): null with EINVAL when the last still found one or limit is
// negative, ENOMEM when memory runs out.
char* strutl_expand_evs_iterate(const char* text, int limit);
