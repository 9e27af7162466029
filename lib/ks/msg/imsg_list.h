// Message lists, which collect formatted messages into one growing text, and
// the display-width functions that measure and fit texts in columns.
#pragma once

#include <cstddef>
#include <cstdio>

// A caller-owned list; not locked.
struct imsg_list_t {
    size_t one_msg_buf_size;  // room for one formatted message
    char* one_msg_buf;
    size_t increment;  // growth step of list_buf
    size_t list_buf_size;
    size_t list_len;    // bytes collected, without the zero
    char* list_buf;     // the collected text, always terminated
    int taggable_type;  // 1, 2 or 3, as imsg_vsnprintf_taggable takes it
};

// Initialises the record with taggable type 1 (no tags).
void imsg_list_create(imsg_list_t* imsg_list_p);
// The same with a taggable type; a type outside 1 to 3 is taken as 2.
void imsg_list_create_taggable(imsg_list_t* imsg_list_p, int type);
// Formats message `index` of the table (index -1: a format) and appends it.
void imsg_list_add_msg(imsg_list_t* imsg_list_p, const void* table_or_format, int index, ...);
// Appends text; null or "" changes nothing.
void imsg_list_add_str(imsg_list_t* imsg_list_p, const char* text);
// The collected text, owned by the list; also stored in *place when given.
char* imsg_list_get_buf(imsg_list_t* imsg_list_p, char** place);
// Empties the list; a grown buffer shrinks back to one increment.
void imsg_list_reset(imsg_list_t* imsg_list_p);
// Frees both buffers and clears the sizes; null is ignored.
void imsg_list_destroy(imsg_list_t* imsg_list_p);
// Writes the text with imsg_fputs and flushes the stream.
void imsg_list_fprint(imsg_list_t* imsg_list_p, FILE* stream);
// Prints the text as one message of the output kind.
void imsg_list_print(imsg_list_t* imsg_list_p, int kind);

// Cuts text in place to at most `limit` bytes without splitting a character;
// 1 when it cut, 0 when text was null or short enough.
int imsg_truncate(char* text, size_t limit);
// Display columns of the one character of `bytes` bytes at the start of text.
int imsg_disp_width(const char* text, int bytes);
// Display columns of a text.
int imsg_strwidth(const char* text);
// Characters of a text.
int imsg_charcount(const char* text);
// Fits text to a field of field_width columns: cut to width_limit columns
// (-1: no limit) from the end, or from the start with keep_end, then padded
// with blanks after it, or before it with right_justify. 1 with the text in
// buf and its columns in *width (may be null); 0, writing nothing, when it
// does not fit buf_size.
int imsg_make_width(const char* text, int field_width, int width_limit, int keep_end, int right_justify,
                    size_t buf_size, char* buf, int* width);
// Copies one line of text into buf with tabs expanded (tab size 0: from
// TORVANE_TAB_SIZE, else 8) as if it started at start_col. Stops after a
// newline, at a carriage return or the end (result 1), or before a unit that
// would pass width_limit (-1: none) or the buffer (result 0). *width and *len
// (may be null) receive the columns and bytes written; buf is terminated
// whenever buf_size > 0.
int imsg_detabify_general(int tab_size, int start_col, const char* text, int width_limit, size_t buf_size, char* buf,
                          int* width, int* len);
int imsg_detabify(const char* text, int width_limit, size_t buf_size, char* buf, int* width, int* len);
