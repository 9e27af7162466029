// Character-set conversion over ICU's converters: charsets opened by name and
// cached for the life of the process, whole-buffer conversion through UTF-16,
// and conversion objects with converters of their own.
//
// Every converter stops on an unmappable or illegal character (no fallback
// mappings, no substitutes). All functions may be called from any thread: the
// cache takes a lock, and each conversion works on clones of the charsets'
// converters. No function prints a message.
#pragma once

#include <cstddef>

struct UConverter;

// A cached charset (owned by the cache, never freed).
struct i18n_charset_t {
    UConverter* converter;  // the template each conversion clones
    const char* name;       // the standard name: MIME, else IANA, else ICU's, else the name given
};

// A conversion object (owned by the caller: i18n_iconv_close).
struct i18n_iconv_t {
    UConverter* from;  // clone of the second charset's converter
    UConverter* to;    // clone of the first charset's converter
    char* buffer;
};

// Kinds of i18n_charset_open_special.
enum {
    I18N_CHARSET_DEFAULT = 0,  // the platform's default charset
    I18N_CHARSET_UTF8 = 1,
    I18N_CHARSET_UTF16 = 2,  // platform endian
    I18N_CHARSET_UTF32 = 3,  // platform endian
};

// Statuses of i18n_iconv_easy_ex.
enum {
    I18N_ICONV_OK = 0,
    I18N_ICONV_TRUNCATED = -1,   // a character cut at the end of the input
    I18N_ICONV_OVERFLOW = -2,    // the caller's output buffer is too small
    I18N_ICONV_BAD_INPUT = -3,   // an illegal input sequence, or another failure
    I18N_ICONV_UNMAPPABLE = -4,  // a character the target charset cannot represent
    I18N_ICONV_EMPTY = -5,       // the input gave no text
};

// The cached charset for name, else a new one from ICU (the name is copied);
// null when ICU knows no such charset (not cached: a later call tries again).
i18n_charset_t* i18n_charset_open(const char* name);
// The special charset of kind 0..3, opened once; null for another kind.
i18n_charset_t* i18n_charset_open_special(int kind);
// A null-terminated array of the charsets of every converter ICU lists, built
// once. A converter that cannot be opened is left out (a null element would
// end the array early and hide the charsets after it).
i18n_charset_t** i18n_charset_open_all();
// The charset's standard name.
const char* i18n_charset_get_name(const i18n_charset_t* charset);

// Converts length bytes of input from one charset to another. With out null a
// new buffer is returned (free with i18n_iconv_free); else the bytes go into
// out, whose capacity is *out_length (out_length must then be given). The
// bytes written are stored in *out_length when given; the output is
// NUL-terminated when there is room. Null on any failure.
char* i18n_iconv_easy(i18n_charset_t* from, const char* input, size_t length, i18n_charset_t* to, char* out,
                      size_t* out_length);
// Frees a buffer returned by i18n_iconv_easy or allocated by i18n_iconv_easy_ex.
void i18n_iconv_free(void* buffer);
// As i18n_iconv_easy with a status (I18N_ICONV_*). With *output null a new
// buffer is allocated, stored in *output and owned by the caller from then on
// (also after a failure); else *output is the caller's buffer of *output_length
// bytes. *output_length receives the bytes written. On a failure
// *error_position is the input offset of the character that stopped it.
int i18n_iconv_easy_ex(i18n_charset_t* from, const char* input, size_t length, size_t* error_position,
                       i18n_charset_t* to, char** output, size_t* output_length);

// A conversion object from the second charset to the first; null when a
// converter cannot be cloned.
i18n_iconv_t* i18n_iconv_open(i18n_charset_t* first, i18n_charset_t* second);
void i18n_iconv_reset(i18n_iconv_t* conversion);
// Closes both converters and frees the object; null is ignored.
void i18n_iconv_close(i18n_iconv_t* conversion);
// Streaming conversion is not available: 1, nothing converted.
int i18n_iconv(i18n_iconv_t* conversion, const char** input, size_t* input_left, char** output, size_t* output_left);
// No charset detection: null.
i18n_charset_t* i18n_iconv_detect_codeset(const char* text, size_t length);

// The library's version line (name, version and build date) as output kind 0,
// or into buf (at least 128 bytes).
void i18n_version_banner();
void i18n_version_string(char* buf);
