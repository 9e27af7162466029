// Identifiers: text forms, parser, hash, ordering, generation and time.
#include "lib/tbs/tbs_uuid.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"

const tbs_uuid_t TBS_UUID_NULL = {};
const tbs_oid_t TBS_OID_NULL = {};

namespace {

// Both record types share one layout; the OID functions work on a UUID copy.
tbs_uuid_t as_uuid(const tbs_oid_t* oid) {
    // Copied with memcpy and not read through a cast pointer, which the aliasing rules would not
    // allow for two distinct record types.
    tbs_uuid_t u;
    std::memcpy(&u, oid, sizeof u);
    return u;
}

// The bytes are in memory order, so callers use them just for the single-byte fields at offsets 8
// to 15; the wider time fields are read by name and do not depend on the machine's byte order.
const uint8_t* bytes_of(const tbs_uuid_t* u) { return reinterpret_cast<const uint8_t*>(u); }

constexpr char kNullText[] = "(NULL)";

// A scanner with the conventions of the runtime's formatted input for "%Nx":
// white space before a field is skipped, then one to N hexadecimal digits of
// either case are taken; literal characters must match exactly.
class hex_scanner {
public:
    // Keeps the pointer without copying, so the text must be null-terminated and outlive the
    // scanner.
    explicit hex_scanner(const char* text) : p_(text) {}

    // On failure *out is untouched, though white space before the field has already been passed
    // over.
    bool field(int width, uint32_t* out) {
        while (std::isspace(static_cast<unsigned char>(*p_))) ++p_;
        uint32_t v = 0;
        int n = 0;
        // The width limit splits digits that run together: width 4 on "12ab34" takes 12ab and
        // leaves 34 for the next field. The terminator is not a digit, so the loop stops there at
        // the latest. Widths up to 8 fit the 32-bit value.
        for (; n < width; ++n) {
            const int d = digit(p_[n]);
            if (d < 0) break;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        if (n == 0) return false;
        p_ += n;
        *out = v;
        return true;
    }

    // Unlike field, this skips no white space, so a blank before a separator ends the scan.
    bool literal(char c) {
        if (*p_ != c) return false;
        ++p_;
        return true;
    }

private:
    static int digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    const char* p_;
};

// The fields of either text form: time_low, time_mid and time_hi_and_version
// go straight into the output; the clock value and the six node values are
// held aside. Returns the number of fields converted, as the runtime's
// scanner counts them.
int scan_fields(const char* text, bool dotted, tbs_uuid_t* out, uint32_t* clock, uint32_t node[6]) {
    hex_scanner s(text);
    uint32_t v;
    int count = 0;
    // The scan stops at the first mismatch, and time fields converted by then stay written in
    // *out.
    if (!s.field(8, &v)) return count;
    out->time_low = v;
    ++count;
    if (dotted && !s.literal('.')) return count;
    // Even the dotted form has no separator between time_mid and time_hi_and_version; the widths
    // alone divide the eight digits.
    if (!s.field(4, &v)) return count;
    out->time_mid = static_cast<uint16_t>(v);
    ++count;
    if (!s.field(4, &v)) return count;
    out->time_hi_and_version = static_cast<uint16_t>(v);
    ++count;
    if (dotted && !s.literal('.')) return count;
    if (!s.field(4, clock)) return count;
    ++count;
    if (dotted && !s.literal('.')) return count;
    for (int i = 0; i < 6; ++i) {
        if (dotted && i > 0 && !s.literal(':')) return count;
        if (!s.field(2, &node[i])) return count;
        ++count;
    }
    return count;
}

// Three time fields, the clock value and six node values; a lower count means the text did not
// match the form.
constexpr int kFields = 10;

}  // namespace

// A full text has 40 characters and a terminator. Zero padding keeps the width fixed: a time_low
// of 0x1a prints as 0000001a. A null uuid gives the text "(NULL)", which tbs_str_to_uuid rejects.
char* tbs_uuid_to_str(const tbs_uuid_t* uuid, char* buf) {
    if (uuid == nullptr) {
        std::memcpy(buf, kNullText, sizeof kNullText);
        return buf;
    }
    const uint8_t* b = bytes_of(uuid);
    std::snprintf(buf, TBS_UUID_STR_SIZE, "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x", uuid->time_low,
                  uuid->time_mid, uuid->time_hi_and_version, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

char* tbs_oid_to_str(const tbs_oid_t* oid, char* buf) {
    // Null must be caught before as_uuid, which reads through the pointer.
    if (oid == nullptr) return tbs_uuid_to_str(nullptr, buf);
    const tbs_uuid_t u = as_uuid(oid);
    return tbs_uuid_to_str(&u, buf);
}

std::string tbs_uuid_text(const tbs_uuid_t& uuid) {
    char buf[TBS_UUID_STR_SIZE];
    // The returned pointer is turned into a std::string, which copies the text before the local
    // buffer goes away.
    return tbs_uuid_to_str(&uuid, buf);
}

std::string tbs_oid_text(const tbs_oid_t& oid) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, buf);
}

char* tbs_uuid_to_dstr(const tbs_uuid_t* uuid, char* buf) {
    if (uuid == nullptr) {
        std::memcpy(buf, kNullText, sizeof kNullText);
        return buf;
    }
    const uint8_t* b = bytes_of(uuid);
    std::snprintf(buf, TBS_UUID_DSTR_SIZE, "%08x%04hx%04hx%02x%02x%02x%02x%02x%02x%02x%02x", uuid->time_low,
                  uuid->time_mid, uuid->time_hi_and_version, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

char* tbs_oid_to_dstr(const tbs_oid_t* oid, char* buf) {
    char local[TBS_UUID_DSTR_SIZE];
    if (oid == nullptr) {
        tbs_uuid_to_dstr(nullptr, local);
    } else {
        const tbs_uuid_t u = as_uuid(oid);
        tbs_uuid_to_dstr(&u, local);
    }
    // Copies the text and its terminator and nothing beyond: 33 bytes for an identifier, 7 for
    // null.
    std::memcpy(buf, local, std::strlen(local) + 1);
    return buf;
}

tbs_status_t tbs_str_to_uuid(const char* text, tbs_uuid_t* out) {
    uint32_t clock = 0;
    uint32_t node[6] = {};
    // The dotted form is tried first; compact text fails it at the first missing dot and is then
    // scanned again from the start. Text after the tenth field is ignored, so use
    // tbs_str_to_uuid_whole to reject it. When both scans fail, the time fields of *out may
    // already have changed.
    if (scan_fields(text, true, out, &clock, node) < kFields && scan_fields(text, false, out, &clock, node) < kFields)
        return TBS_ST_ERR;
    // The clock was read as one four-digit number: 0x9abc splits into 0x9a and 0xbc.
    out->clock_seq_hi_and_reserved = static_cast<uint8_t>(clock >> 8);
    out->clock_seq_low = static_cast<uint8_t>(clock);
    for (int i = 0; i < 6; ++i) out->node[i] = static_cast<uint8_t>(node[i]);
    return TBS_ST_OK;
}

tbs_status_t tbs_str_to_uuid_whole(std::string_view text, tbs_uuid_t* out) {
    // "x" for a hexadecimal digit of the dotted form; the compact one is 32 of them.
    static constexpr std::string_view kDotted = "xxxxxxxx.xxxxxxxx.xxxx.xx:xx:xx:xx:xx:xx";
    // 16 bytes give 32 digits, against 40 characters for the dotted form, so the length alone
    // decides which form is checked.
    const bool compact = text.size() == 2 * sizeof(tbs_uuid_t);
    if (!compact && text.size() != kDotted.size()) return TBS_ST_ERR;
    // Checking each character shuts out the blanks, short fields and trailing text that the
    // scanner accepts. *out is not touched until the whole text has passed.
    for (size_t i = 0; i < text.size(); ++i) {
        const char want = compact ? 'x' : kDotted[i];
        const bool ok = want == 'x' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == want;
        if (!ok) return TBS_ST_ERR;
    }
    // A string_view need not be null-terminated, so the scanner gets a terminated copy.
    return tbs_str_to_uuid(std::string(text).c_str(), out);
}

tbs_status_t tbs_str_to_oid(const char* text, tbs_oid_t* out) {
    // Starts from the current contents of *out, so fields that a failed scan does not reach are
    // written back unchanged.
    tbs_uuid_t u = as_uuid(out);
    const tbs_status_t st = tbs_str_to_uuid(text, &u);
    std::memcpy(out, &u, sizeof *out);
    return st;
}

// The scanner recognizes both forms, so the compact-text functions also take dotted text.
tbs_status_t tbs_dstr_to_uuid(const char* text, tbs_uuid_t* out) { return tbs_str_to_uuid(text, out); }
tbs_status_t tbs_dstr_to_oid(const char* text, tbs_oid_t* out) { return tbs_str_to_oid(text, out); }

int tbs_uuid_eq(const tbs_uuid_t* a, const tbs_uuid_t* b) { return std::memcmp(a, b, sizeof *a) == 0; }
int tbs_oid_eq(const tbs_oid_t* a, const tbs_oid_t* b) { return std::memcmp(a, b, sizeof *a) == 0; }

// Orders by the 60-bit time value, most significant part first. The version digit is masked off:
// 0x1001 sorts after 0x4000, because 1 is compared with 0.
int tbs_uuid_cmp(const tbs_uuid_t* a, const tbs_uuid_t* b) {
    const auto order = [](uint32_t x, uint32_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    int r = order(a->time_hi_and_version & 0xFFFu, b->time_hi_and_version & 0xFFFu);
    if (r == 0) r = order(a->time_mid, b->time_mid);
    if (r == 0) r = order(a->time_low, b->time_low);
    if (r == 0) {
        // Equal times are settled by the raw bytes, so the result is 0 just when tbs_uuid_eq
        // holds.
        const int m = std::memcmp(a, b, sizeof *a);
        r = m < 0 ? -1 : (m > 0 ? 1 : 0);
    }
    return r;
}

int tbs_oid_cmp(const tbs_oid_t* a, const tbs_oid_t* b) {
    const tbs_uuid_t ua = as_uuid(a);
    const tbs_uuid_t ub = as_uuid(b);
    return tbs_uuid_cmp(&ua, &ub);
}

uint32_t tbs_uuid_to_hash32(const tbs_uuid_t* uuid) {
    const uint8_t* b = bytes_of(uuid);
    // Sums, not ors: the terms overlap, and the hash values are fixed by it.
    const uint32_t x = (uint32_t{b[8]} << 22) + (uint32_t{b[15]} << 16) + (uint32_t{b[14]} << 12) +
                       (uint32_t{b[13]} << 8) + (uint32_t{b[12]} << 4) + uint32_t{b[11]};
    const uint32_t s = uint32_t{b[9]} + uint32_t{b[10]} + uuid->time_hi_and_version + uuid->time_mid;
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on. The two lowest bits of
    // time_low are shifted out, so identifiers that differ only there share a hash: 4 to 7 each
    // add 1.
    return s * 0x1FFFFFFDu - 48u * x + (uuid->time_low >> 22) + (uuid->time_low >> 2);
}

uint32_t tbs_oid_to_hash32(const tbs_oid_t* oid) {
    const tbs_uuid_t u = as_uuid(oid);
    return tbs_uuid_to_hash32(&u);
}

void tbs_uuid_to_oid(const tbs_uuid_t* src, tbs_oid_t* dst) { std::memcpy(dst, src, sizeof *dst); }
void tbs_oid_to_uuid(const tbs_oid_t* src, tbs_uuid_t* dst) { std::memcpy(dst, src, sizeof *dst); }

tbs_status_t tbs_uuid_gen(tbs_uuid_t* out) {
    uint8_t random[sizeof(tbs_uuid_t)];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the array is full. *out is written after that, and a failure leaves it alone.
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            imsg_print(IMSG_KIND_ERROR, _tbs_tbs_msg_table_adr(), TBS_MSG_UUID_CREATE, errno);
            return TBS_ST_ERR;
        }
        got += static_cast<size_t>(n);
    }
    std::memcpy(out, random, sizeof *out);
    // RFC 4122 version 4 (random), variant 10.
    out->time_hi_and_version = static_cast<uint16_t>((out->time_hi_and_version & 0x0FFFu) | 0x4000u);
    // With the version digit also fixed, 122 of the 128 bits stay random; a byte of 0xFF becomes
    // 0xBF here.
    out->clock_seq_hi_and_reserved = static_cast<uint8_t>((out->clock_seq_hi_and_reserved & 0x3Fu) | 0x80u);
    return TBS_ST_OK;
}

tbs_status_t tbs_uuid_to_time(const tbs_uuid_t* uuid, time_t* out) {
    // Only time-based identifiers (version 1, variant 10) carry a time. Those made by tbs_uuid_gen
    // are version 4 and give TBS_ST_NOT_FOUND, with *out untouched.
    if ((uuid->clock_seq_hi_and_reserved & 0xC0u) != 0x80u || (uuid->time_hi_and_version >> 12) != 1)
        return TBS_ST_NOT_FOUND;
    // 100-nanosecond intervals since 1582-10-15.
    const uint64_t t =
        (uint64_t{uuid->time_hi_and_version & 0xFFFu} << 48) | (uint64_t{uuid->time_mid} << 32) | uuid->time_low;
    // Moves the count to the 1970 epoch and divides by the 10,000,000 intervals in a second. The
    // subtraction is signed, since a time before 1970 gives a negative difference.
    const int64_t seconds = (static_cast<int64_t>(t) - 0x01B21DD213814000LL) / 10000000;
    *out = static_cast<time_t>(static_cast<uint32_t>(seconds));
    return TBS_ST_OK;
}

int tbs_fscanf_uuid(FILE* stream, size_t size, int skip_white, char* buf) {
    buf[0] = '\0';
    // "%50s" stores up to 50 characters and a terminator, so 51 bytes are needed. With less,
    // nothing is read from the stream and the result is 0, as for no match.
    if (size <= 50) return 0;
    // The "\n" in the format skips any run of white space after the word, blank lines included.
    // The word is not checked to be an identifier; tbs_str_to_uuid does that.
    return std::fscanf(stream, skip_white ? "%50s\n" : "%50s", buf);
}

int tbs_fscanf_oid(FILE* stream, size_t size, int skip_white, char* buf) {
    return tbs_fscanf_uuid(stream, size, skip_white, buf);
}

tbs_status_t tbs_format_do_idstr(char* buf, tbs_do_id_t id) {
    const char* when = date_fmt_token_short_date_time(static_cast<time_t>(id.create_time));
    if (when == nullptr) return TBS_ST_ERR;
    const int n = std::snprintf(buf, TBS_DO_IDSTR_SIZE, "%s.%lu", when, static_cast<unsigned long>(id.serial));
    // snprintf returns the full length without the terminator, so a result equal to the buffer
    // size already means the text was cut.
    return n < 0 || static_cast<size_t>(n) >= TBS_DO_IDSTR_SIZE ? TBS_ST_ERR : TBS_ST_OK;
}
