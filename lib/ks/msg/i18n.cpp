// Character-set conversion over ICU.
#include "lib/ks/msg/i18n.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/ks/str/hash_str.h"
#include "lib/ks/msg/imsg.h"

namespace {

// The cache and the charsets in it. ICU converters keep conversion state, so
// the cached ones are only templates: every conversion clones its own.
std::mutex g_cache_mutex;
// Entries are added and never removed, so a charset pointer handed out stays valid for the rest of
// the process without a count or a lock.
hash_table* g_cache = nullptr;  // name given -> i18n_charset_t*
// Indexed by the kind; read without the mutex, hence atomic. Null means not opened yet or not
// openable so far.
std::atomic<i18n_charset_t*> g_special[4];
std::once_flag g_all_once;
// Written only inside the call_once of i18n_charset_open_all and read after it, which orders the
// two without a lock.
i18n_charset_t** g_all = nullptr;

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The template itself never converts, so each clone starts in the initial state and carries the
// stop callbacks and the fallback setting made in i18n_charset_open. Null when ICU cannot clone.
Converter clone(const i18n_charset_t* charset) {
    UErrorCode err = U_ZERO_ERROR;
    Converter c(ucnv_clone(charset->converter, &err));
    if (U_FAILURE(err)) c.reset();
    return c;
}

// Looks the given name up as an alias, so "latin1" yields "ISO-8859-1"; the converter is asked for
// its own name only when neither standard knows the alias. The status is set back before each try
// because ICU functions return at once when handed a failure.
const char* standard_name(UConverter* cnv, const char* given) {
    UErrorCode err = U_ZERO_ERROR;
    const char* name = ucnv_getStandardName(given, "MIME", &err);
    if (U_SUCCESS(err) && name != nullptr) return name;
    err = U_ZERO_ERROR;
    name = ucnv_getStandardName(given, "IANA", &err);
    if (U_SUCCESS(err) && name != nullptr) return name;
    err = U_ZERO_ERROR;
    name = ucnv_getName(cnv, &err);
    if (U_SUCCESS(err) && name != nullptr) return name;
    return nullptr;
}

// Memory comes from malloc because i18n_iconv_easy releases such a buffer to its caller, who frees
// it through i18n_iconv_free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
Buffer<T> allocate(size_t count) {
    // At least one element is requested, so null means that memory ran out and not that the count
    // was zero.
    return Buffer<T>(static_cast<T*>(std::malloc(std::max<size_t>(count, 1) * sizeof(T))));
}

// Bytes the converter may need for units UTF-16 units (ICU's bound, at least
// four per unit).
size_t output_bound(const UConverter* cnv, size_t units, size_t per_unit) {
    // With 100 units, at most 3 bytes per character and per_unit 4, ICU's macro gives (100 + 10) *
    // 3 = 330 and the other bound 400, so the result is 401.
    size_t icu = static_cast<size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(units, ucnv_getMaxCharSize(cnv)));
    return std::max(icu, per_unit * units) + 1;
}

}  // namespace

// The lock is held from the lookup to the store, so two threads asking for one new name cannot
// both create it. The key is the name as given: "latin1" and "ISO-8859-1" get separate objects, so
// unequal pointers do not prove different charsets.
i18n_charset_t* i18n_charset_open(const char* name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (g_cache == nullptr) {
        // Names are copied: a caller's name need not outlive the call.
        g_cache = hash_str_create(200, sizeof(i18n_charset_t*), 1);
        if (g_cache == nullptr) return nullptr;
    }
    void* data = nullptr;
    if (hash_str_lookup(g_cache, name, nullptr, &data) == 1) return *static_cast<i18n_charset_t**>(data);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name, &err);
    if (U_FAILURE(err) || cnv == nullptr) return nullptr;
    ucnv_setFallback(cnv, false);
    err = U_ZERO_ERROR;
    // ICU's default callbacks put a substitute in place of a bad character and go on. With the
    // stop callbacks the conversion ends with an error, which the status codes and error positions
    // below depend on.
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    auto* charset = new (std::nothrow) i18n_charset_t{cnv, nullptr};
    const char* key = nullptr;
    // The name is entered last, after everything else has succeeded, so this failure path has no
    // cache entry to take back.
    if (U_FAILURE(err) || charset == nullptr || hash_str_enter(g_cache, name, &key, &data) < 0) {
        ucnv_close(cnv);
        delete charset;
        return nullptr;
    }
    const char* std_name = standard_name(cnv, name);
    charset->name = std_name != nullptr ? std_name : key;  // ICU's names and the key live as long as the process
    *static_cast<i18n_charset_t**>(data) = charset;
    return charset;
}

// The atomic slot spares later calls the mutex. The acquire load pairs with the release store, so
// a thread that sees the pointer also sees the charset's fields filled in. A failed open stores
// nothing and is tried again on the next call.
i18n_charset_t* i18n_charset_open_special(int kind) {
    if (kind < 0 || kind > 3) return nullptr;
    i18n_charset_t* charset = g_special[kind].load(std::memory_order_acquire);
    if (charset != nullptr) return charset;
    const char* name = nullptr;
    switch (kind) {
    // The default name is read until an open succeeds; a later change of ICU's default does not
    // alter the charset returned here.
    case I18N_CHARSET_DEFAULT: name = ucnv_getDefaultName(); break;
    case I18N_CHARSET_UTF8: name = "UTF-8"; break;
    case I18N_CHARSET_UTF16: name = "UTF16_PlatformEndian"; break;
    default: name = "UTF32_PlatformEndian"; break;
    }
    charset = i18n_charset_open(name);
    // The cache hands every caller the same charset for one name.
    if (charset != nullptr) g_special[kind].store(charset, std::memory_order_release);
    return charset;
}

i18n_charset_t** i18n_charset_open_all() {
    // The lambda takes the cache mutex through i18n_charset_open, so this must not be called with
    // that mutex held. The array is shared by all callers and must not be freed or changed.
    std::call_once(g_all_once, [] {
        int32_t count = ucnv_countAvailable();
        auto** all = static_cast<i18n_charset_t**>(
            std::calloc(static_cast<size_t>(std::max(count, 0)) + 1, sizeof(i18n_charset_t*)));
        // The once flag counts this as done, so later calls return null too.
        if (all == nullptr) return;
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            i18n_charset_t* c = i18n_charset_open(ucnv_getAvailableName(i));
            if (c != nullptr) all[n++] = c;
        }
        all[n] = nullptr;
        g_all = all;
    });
    return g_all;
}

const char* i18n_charset_get_name(const i18n_charset_t* charset) {
    return charset != nullptr ? charset->name : nullptr;
}

// Decodes the input to UTF-16 and encodes that into the target charset, each step in one ICU call.
// On failure *out_length keeps its old value, though a caller's buffer may already hold part of
// the output.
char* i18n_iconv_easy(i18n_charset_t* from, const char* input, size_t length, i18n_charset_t* to, char* out,
                      size_t* out_length) {
    if (from == nullptr || to == nullptr || (input == nullptr && length > 0)) return nullptr;
    if (out != nullptr && out_length == nullptr) return nullptr;
    // Keeps the unit capacity within ICU's int32_t: the largest length, 1073741823, gives 2 *
    // 1073741823 + 1 = 2147483647, exactly INT32_MAX.
    if (length > INT32_MAX / 2) return nullptr;
    Converter fc = clone(from);
    Converter tc = clone(to);
    if (!fc || !tc) return nullptr;
    // One input byte gives at most two UTF-16 units.
    size_t capacity = 2 * length + 1;
    Buffer<UChar> units = allocate<UChar>(capacity);
    if (!units) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    int32_t count =
        ucnv_toUChars(fc.get(), units.get(), static_cast<int32_t>(capacity), input, static_cast<int32_t>(length), &err);
    if (U_FAILURE(err)) return nullptr;
    Buffer<char> made;
    char* target = out;
    size_t target_capacity = 0;
    if (out != nullptr) {
        target_capacity = *out_length;
    } else {
        target_capacity = output_bound(tc.get(), static_cast<size_t>(count), 4);
        made = allocate<char>(target_capacity + 1);
        if (!made) return nullptr;
        target = made.get();
    }
    // ICU takes the capacity as int32_t; a larger value would turn negative in the cast.
    if (target_capacity > INT32_MAX) target_capacity = INT32_MAX;
    err = U_ZERO_ERROR;
    int32_t written =
        ucnv_fromUChars(tc.get(), target, static_cast<int32_t>(target_capacity), units.get(), count, &err);
    // A missing terminator is only a warning to ICU. Three ASCII bytes fit a 3-byte caller's
    // buffer without a NUL, a 4-byte one gets the NUL, and a 2-byte one overflows and gives null.
    if (U_FAILURE(err)) return nullptr;
    if (made) made[written] = '\0';
    if (out_length != nullptr) *out_length = static_cast<size_t>(written);
    return made ? made.release() : out;
}

void i18n_iconv_free(void* buffer) { std::free(buffer); }

// Uses ICU's streaming calls because they can record offsets: unit_offsets maps each UTF-16 unit
// to its input byte, byte_offsets each output byte to its unit. Chained backwards, they turn a
// failure while encoding into an input position.
int i18n_iconv_easy_ex(i18n_charset_t* from, const char* input, size_t length, size_t* error_position,
                       i18n_charset_t* to, char** output, size_t* output_length) {
    if (from == nullptr || to == nullptr || output == nullptr || (input == nullptr && length > 0) ||
        length > INT32_MAX / 2)
        return I18N_ICONV_BAD_INPUT;
    // The capacity of a caller's buffer comes in through the length, which
    // then carries the bytes written.
    size_t given_capacity = (*output != nullptr && output_length != nullptr) ? *output_length : 0;
    // Cleared only after the capacity has been read from it, so the returns below that write
    // nothing report 0 bytes.
    if (output_length != nullptr) *output_length = 0;
    size_t dummy_position = 0;
    if (error_position == nullptr) error_position = &dummy_position;
    Converter fc = clone(from);
    Converter tc = clone(to);
    if (!fc || !tc) return I18N_ICONV_BAD_INPUT;

    size_t capacity = 2 * length + 1;
    Buffer<UChar> units = allocate<UChar>(capacity);
    Buffer<int32_t> unit_offsets = allocate<int32_t>(capacity);
    if (!units || !unit_offsets) return I18N_ICONV_BAD_INPUT;
    UChar* u = units.get();
    const char* src = input;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(fc.get(), &u, units.get() + capacity, &src, input + length, unit_offsets.get(), true, &err);
    if (U_FAILURE(err)) {
        // ICU has already read past the offending bytes, so their number is taken off again. For
        // UTF-8 input "ab" followed by the byte FF, 3 bytes are consumed and 1 is held, which
        // gives position 2.
        char bad[32];
        int8_t bad_len = sizeof(bad);
        UErrorCode e2 = U_ZERO_ERROR;
        ucnv_getInvalidChars(fc.get(), bad, &bad_len, &e2);
        size_t consumed = static_cast<size_t>(src - input);
        size_t held = U_SUCCESS(e2) && bad_len > 0 ? static_cast<size_t>(bad_len) : 0;
        *error_position = consumed >= held ? consumed - held : 0;
        return (err == U_TRUNCATED_CHAR_FOUND || err == U_INDEX_OUTOFBOUNDS_ERROR) ? I18N_ICONV_TRUNCATED
                                                                                   : I18N_ICONV_BAD_INPUT;
    }
    size_t count = static_cast<size_t>(u - units.get());
    // Returns before any allocation, so a null *output stays null.
    if (count == 0) return I18N_ICONV_EMPTY;

    char* target = *output;
    // A caller's buffer passed without a length has capacity 0, so nothing is written to it, not
    // even a terminator.
    size_t target_capacity = given_capacity;
    bool made = false;
    if (target == nullptr) {
        target_capacity = output_bound(tc.get(), count, 7);
        target = static_cast<char*>(std::malloc(target_capacity + 1));
        if (target == nullptr) return I18N_ICONV_BAD_INPUT;
        *output = target;  // the caller's from here on
        made = true;
    }
    // ICU stores one offset per output byte, so this array must be as long as the output capacity.
    Buffer<int32_t> byte_offsets = allocate<int32_t>(target_capacity);
    if (!byte_offsets) return I18N_ICONV_BAD_INPUT;
    char* t = target;
    const UChar* us = units.get();
    err = U_ZERO_ERROR;
    ucnv_fromUnicode(tc.get(), &t, target + target_capacity, &us, units.get() + count, byte_offsets.get(), true, &err);
    // Taken before the status is looked at: after a failure the caller still learns how many bytes
    // were written.
    size_t written = static_cast<size_t>(t - target);
    if (output_length != nullptr) *output_length = written;
    // An allocated buffer has one byte beyond target_capacity for this; a caller's buffer that is
    // exactly full stays unterminated.
    if (made || written < target_capacity) target[written] = '\0';
    if (U_SUCCESS(err)) return I18N_ICONV_OK;

    // The character behind the last byte written.
    size_t position = 0;
    int32_t last = -1;
    // Bytes without a source character, such as escape sequences, have offset -1 and are skipped
    // backwards. With nothing written the position stays 0.
    for (size_t i = written; i > 0 && last < 0; --i) last = byte_offsets[i - 1];
    if (last >= 0) {
        size_t next = static_cast<size_t>(last) + 1;
        // A surrogate pair is one character, so its second unit is stepped over. Example: UTF-8
        // "aé€" to ISO-8859-1 writes 2 bytes, the last from unit 1; next is 2, and unit_offsets[2]
        // is 3, the first byte of "€".
        if (U16_IS_LEAD(units[last]) && next < count && U16_IS_TRAIL(units[next])) ++next;
        position = next < count ? static_cast<size_t>(unit_offsets[next]) : length;
    }
    *error_position = position;
    if (err == U_INVALID_CHAR_FOUND) return I18N_ICONV_UNMAPPABLE;
    if (err == U_BUFFER_OVERFLOW_ERROR) return I18N_ICONV_OVERFLOW;
    // Any other failure is a failure, never 0.
    return I18N_ICONV_BAD_INPUT;
}

// The target comes first, as in POSIX iconv_open. Until the object exists the two smart pointers
// own the clones, so each early return closes them; release hands them to the object.
i18n_iconv_t* i18n_iconv_open(i18n_charset_t* first, i18n_charset_t* second) {
    if (first == nullptr || second == nullptr) return nullptr;
    Converter from = clone(second);
    if (!from) return nullptr;
    Converter to = clone(first);
    if (!to) return nullptr;
    auto* conversion = new (std::nothrow) i18n_iconv_t{from.get(), to.get(), nullptr};
    if (conversion == nullptr) return nullptr;
    from.release();
    to.release();
    return conversion;
}

// Puts both converters back into their initial state, so that one object can serve a new,
// unrelated text.
void i18n_iconv_reset(i18n_iconv_t* conversion) {
    if (conversion == nullptr) return;
    ucnv_reset(conversion->from);
    ucnv_reset(conversion->to);
}

void i18n_iconv_close(i18n_iconv_t* conversion) {
    if (conversion == nullptr) return;
    ucnv_close(conversion->from);
    ucnv_close(conversion->to);
    std::free(conversion->buffer);
    delete conversion;
}

// The pointers and counts are left as they were, so a caller looping until the input is used up
// must test the result.
int i18n_iconv(i18n_iconv_t*, const char**, size_t*, char**, size_t*) { return 1; }

// The null may be passed on: the conversion functions above reject a null charset instead of using
// it.
i18n_charset_t* i18n_iconv_detect_codeset(const char*, size_t) { return nullptr; }

namespace {
// Both version functions pass these same strings, so the printed line and the one written to a
// buffer carry the same data.
const char k_i18n_lib_name[] = "vevaruzid18a";
const char k_i18n_lib_version[] = "8.0.1.8";
const char k_i18n_lib_date[] = "Tue Sep 19 02:00:36 2017";
}  // namespace

void i18n_version_banner() { imsg_print_version_line(k_i18n_lib_name, k_i18n_lib_version, k_i18n_lib_date); }

// No size is passed along, so the room in buf is the caller's responsibility.
void i18n_version_string(char* buf) {
    imsg_sprint_version_line(buf, k_i18n_lib_name, k_i18n_lib_version, k_i18n_lib_date);
}
