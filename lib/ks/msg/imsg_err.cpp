// System error texts.
#include "lib/ks/msg/imsg_err.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_catalog.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/nt/ntutil.h"
#include "platform/winerror.h"

namespace {

// {Windows Sockets error number, index in the message layer's table}.
constexpr struct {
    long code;
    // Position in the table that _imsg_ks_msg_table_adr() gives. It has to be stored because the
    // numbers do not map to it by one formula: 10035 gives 26, but 10004 gives 20 and 6 gives 91.
    // The lookup takes the first entry with a matching code, so codes must stay unique.
    int index;
} kSocketCodes[] = {
    {10004, 20},
    {10009, 21},
    {10013, 22},
    {10014, 23},
    {10022, 24},
    {10024, 25},
    // 10035 to 10071: index = number - 10009
    {10035, 26},
    {10036, 27},
    {10037, 28},
    {10038, 29},
    {10039, 30},
    {10040, 31},
    {10041, 32},
    {10042, 33},
    {10043, 34},
    {10044, 35},
    {10045, 36},
    {10046, 37},
    {10047, 38},
    {10048, 39},
    {10049, 40},
    {10050, 41},
    {10051, 42},
    {10052, 43},
    {10053, 44},
    {10054, 45},
    {10055, 46},
    {10056, 47},
    {10057, 48},
    {10058, 49},
    {10059, 50},
    {10060, 51},
    {10061, 52},
    {10062, 53},
    {10063, 54},
    {10064, 55},
    {10065, 56},
    {10066, 57},
    {10067, 58},
    {10068, 59},
    {10069, 60},
    {10070, 61},
    {10071, 62},
    {10101, 63},
    {10091, 64},
    {10092, 65},
    {10093, 66},
    {11001, 67},
    {11002, 68},
    {11003, 69},
    {11004, 70},
    {10102, 78},
    {10103, 79},
    {10104, 80},
    {10105, 81},
    {10106, 82},
    {10107, 83},
    {10108, 84},
    {10109, 85},
    {10110, 86},
    {10111, 87},
    {10112, 88},
    {997, 89},
    {996, 90},
    {6, 91},
    {87, 92},
    {8, 93},
    {995, 94},
};
static_assert(sizeof(kSocketCodes) / sizeof(kSocketCodes[0]) == 68, "68 socket error texts");

// Both sizes come from the thread block's fields, so they must be arrays there; with a pointer,
// sizeof would give the pointer's size.
constexpr size_t kResultSize = sizeof(ks_tls_block::imsg_strerror_text);
constexpr size_t kPlatformSize = sizeof(ks_tls_block::imsg_platform_text);

// The Win32-status switch of the message layer's initialisation.
bool win32_status_switch() { return imsg_print_win32_status() != 0; }

unsigned platform_last_error() { return GetLastError(); }
// The runtime's last operating-system error code (_doserrno).
unsigned runtime_os_error() { return dos_errno(); }

// The size of the runtime's error list: one past the highest errno value
// the runtime names.
long errno_list_size() {
    // Computed on the first call only, as the scan makes 4095 name lookups.
    static const long size = [] {
        long last = 0;
        for (long n = 1; n < 4096; ++n) {
            if (::strerrorname_np(static_cast<int>(n)) != nullptr) last = n;
        }
        // If the highest named value were 133, the size would be 134 and 133 would still be
        // accepted. With no names at all it is 1, which rejects every n.
        return last + 1;
    }();
    return size;
}

// The catalogued entries, built once for imsg_catalog_text_by_key.
const imsg_catalog_key_entry_t* socket_entries() {
    static const auto* entries = [] {
        // Static, so the returned pointer stays valid after the lambda ends.
        static imsg_catalog_key_entry_t e[sizeof(kSocketCodes) / sizeof(kSocketCodes[0])];
        for (size_t i = 0; i < sizeof(kSocketCodes) / sizeof(kSocketCodes[0]); ++i) {
            e[i] = {kSocketCodes[i].code, _imsg_ks_msg_table_adr(), kSocketCodes[i].index};
        }
        return e;
    }();
    return entries;
}

// Formats into a per-thread buffer; a cut text keeps a terminating zero.
void bounded_format(char* buf, size_t size, const char* format, unsigned a, unsigned b, const char* text) {
    strutl_snprintf(buf, size, format, a, b, text);
    buf[size - 1] = '\0';
}

}  // namespace

const char* imsg_errno_text(long n) {
    // The range is checked while n is still a long, so the cast to int below cannot cut a large
    // number down to a valid one.
    if (n < 1 || n >= errno_list_size()) return nullptr;
    char work[kResultSize];
    const char* text = ::strerror_r(static_cast<int>(n), work, sizeof work);
    ks_tls_block* block = ks_tls_get();
    if (!win32_status_switch()) {
        // strerror_r may give the local work buffer: the text must outlive it.
        strutl_cpy_buf(block->imsg_platform_text, text, kPlatformSize);
        return block->imsg_platform_text;
    }
    bounded_format(block->imsg_platform_text, kPlatformSize, "[0x%08x, 0x%08x] %s", platform_last_error(),
                   runtime_os_error(), text);
    return block->imsg_platform_text;
}

// The result may lie in a buffer of the calling thread that a later lookup or format overwrites,
// so a caller that keeps it must copy it.
const char* imsg_socket_error_text(long n) {
    // Taken before the catalog lookup can change them. Sockets report their
    // errors through errno here.
    const unsigned socket_error = static_cast<unsigned>(errno);
    const unsigned platform_error = platform_last_error();
    const char* text = imsg_catalog_text_by_key(n, socket_entries(), sizeof(kSocketCodes) / sizeof(kSocketCodes[0]));
    // Null goes back without a prefix, so that imsg_layer_strerror can tell an unknown number and
    // print it instead.
    if (text == nullptr || !win32_status_switch()) return text;
    ks_tls_block* block = ks_tls_get();
    bounded_format(block->imsg_platform_text, kPlatformSize, "[0x%08x, 0x%08x] %s", socket_error, platform_error, text);
    return block->imsg_platform_text;
}

// Errno texts are tried first, so a number known to both sources, such as 6, gets the errno text.
// 10035 lies beyond the errno list and falls through to table index 26. The caller's errno is the
// same on return as on entry.
const char* imsg_layer_strerror(long n) {
    const int saved_errno = errno;
    imsg_init_env();
    errno = saved_errno;
    ks_tls_block* block = ks_tls_get();
    const char* text = imsg_errno_text(n);
    if (text == nullptr) {
        // The errno lookup may have changed errno, and imsg_socket_error_text prints its current
        // value in the prefix.
        errno = saved_errno;
        text = imsg_socket_error_text(n);
    }
    if (text != nullptr) {
        // Copied to a separate buffer, so later direct calls of the two functions above, which
        // write imsg_platform_text, leave this result intact.
        strutl_cpy_buf(block->imsg_strerror_text, text, kResultSize);
    } else if (win32_status_switch()) {
        strutl_snprintf(block->imsg_strerror_text, kResultSize, "[0x%08x, 0x%08x] %ld", platform_last_error(),
                        runtime_os_error(), n);
    } else {
        // An unknown number still gives a text: 99999 becomes "99999".
        strutl_snprintf(block->imsg_strerror_text, kResultSize, "%ld", n);
    }
    block->imsg_strerror_text[kResultSize - 1] = '\0';
    errno = saved_errno;
    return block->imsg_strerror_text;
}
