// Helpers shared by the string module's sources; not for other modules.
#pragma once

namespace strutl_int {

// Bytes of the character at p: 1 in single-byte locales, and for an invalid
// or NUL character.
int char_len(const char* p);
// Byte offset within `set` of the whole character equal to the len bytes at p,
// or -1 (also for a null set).
int set_index(const char* p, int len, const char* set);
// Number of characters of set before byte offset byte_index.
int char_count_index(const char* set, int byte_index);

}  // namespace strutl_int
