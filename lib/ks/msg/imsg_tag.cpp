// Test tagging of messages: the tagged form names the message, shows its
// format with control characters made visible and lists each value apart, so
// that a test harness recognises messages whatever their language and layout.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"

namespace {

constexpr std::string_view kTagId = "TAG_ID:";
constexpr std::string_view kEndId = ":END_ID\n";
constexpr std::string_view kTagRaw = "TAG_RAW:";
constexpr std::string_view kEndRaw = ":END_RAW\n";
constexpr std::string_view kTagValues = "TAG_VALUES:";
constexpr std::string_view kValueSep = "!!";
constexpr std::string_view kEndValues = ":END_VALUES\n";
constexpr const char* kNullString = "<<<NULL STRING>>>";
constexpr const char* kNoSubsys = "no subsys";

// Work buffers for the identification line, one value and escaped texts.
constexpr size_t kWorkSize = 32768;
constexpr size_t kDirectiveSize = 256;

constexpr char kControlChars[] = "\f\n\r\t\v";
constexpr const char* kControlNames[] = {"\\f", "\\n", "\\r", "\\t", "\\v"};
// strutl_xlate_chars_to_strings writes at most two bytes per source byte, so
// a source piece of this length always fits the work buffer with its zero.
constexpr size_t kEscapeChunk = (kWorkSize - 1) / 2;

std::atomic<int> g_tagging{0};

// The output buffer: pieces are copied as far as room remains, always
// leaving room for the terminating zero.
class tag_writer {
public:
    tag_writer(char* buf, size_t size) : buf_(buf), limit_(size == 0 ? SIZE_MAX : size - 1) {}

    void put(std::string_view piece) {
        if (used_ >= limit_) return;
        size_t n = piece.size();
        if (n > limit_ - used_) n = limit_ - used_;
        std::memcpy(buf_ + used_, piece.data(), n);
        used_ += n;
    }

    // Copies text with its control characters escaped. The text goes through
    // the escaping in pieces that cannot overrun the work buffer.
    void put_escaped(const char* text, char* work) {
        size_t len = std::strlen(text);
        char piece[kEscapeChunk + 1];
        while (len > 0 && used_ < limit_) {
            const size_t n = len < kEscapeChunk ? len : kEscapeChunk;
            std::memcpy(piece, text, n);
            piece[n] = '\0';
            const int written = strutl_xlate_chars_to_strings(work, piece, kControlChars, kControlNames);
            put(std::string_view(work, written > 0 ? static_cast<size_t>(written) : 0));
            text += n;
            len -= n;
        }
    }

    size_t finish() {
        buf_[used_] = '\0';
        return used_;
    }

private:
    char* buf_;
    size_t limit_;
    size_t used_ = 0;
};

// Formats one value with its directive and the "*" width and precision.
template <typename T>
int format_value(char* work, const char* directive, int stars, int w, int p, T value) {
    switch (stars) {
    case 0: return strutl_snprintf(work, kWorkSize, directive, value);
    case 1: return strutl_snprintf(work, kWorkSize, directive, w, value);
    default: return strutl_snprintf(work, kWorkSize, directive, w, p, value);
    }
}

}  // namespace

void imsg_ate_enable_tagging() { g_tagging.store(1); }
void imsg_ate_disable_tagging() { g_tagging.store(0); }
int imsg_ate_tagging_is_enabled() { return g_tagging.load(); }

int imsg_format_tagged(char* buf, const imsg_msg_table_t* table, size_t size, int index, const char* format,
                       va_list args) {
    if (buf == nullptr || size == 1) {
        if (buf != nullptr) buf[0] = '\0';
        return 0;
    }
    tag_writer out(buf, size);
    // Per call: tagged formatting may run outside the message lock.
    char work[kWorkSize];

    const bool catalogued = table != nullptr && index >= 0 && index < table->count;
    const int n = strutl_snprintf(work, kWorkSize, "\n%s%s%s%d%s%d%s", kTagId.data(),
                                  catalogued ? table->module : kNoSubsys, kValueSep.data(), index, kValueSep.data(),
                                  catalogued ? int{table->numbers[index]} : -1, kEndId.data());
    out.put(std::string_view(work, n < 0 ? 0 : (static_cast<size_t>(n) < kWorkSize ? n : kWorkSize - 1)));

    out.put(kTagRaw);
    if (format != nullptr) out.put_escaped(format, work);
    out.put(kEndRaw);
    out.put(kTagValues);

    va_list ap;
    va_copy(ap, args);
    bool first = true;
    int from = 0;
    char directive[kDirectiveSize];
    while (format != nullptr) {
        int next = 0;
        strutl_printf_kind_t kind = strutl_printf_kind_null;
        int width_star = 0;
        int precision_star = 0;
        if (!strutl_find_printf_directive(format, from, sizeof directive, directive, &next, &kind, &width_star,
                                          &precision_star)) {
            break;
        }
        from = next;
        PFM_ASSERT(kind > strutl_printf_kind_null && kind < strutl_printf_kind_end_marker);
        if (kind == strutl_printf_kind_percent) continue;
        if (!first) out.put(kValueSep);
        first = false;

        // Arguments in the runtime's order: "*" width, "*" precision, value.
        int w = 0;
        int p = 0;
        int stars = 0;
        if (width_star) {
            w = va_arg(ap, int);
            ++stars;
        }
        if (precision_star) {
            (stars == 0 ? w : p) = va_arg(ap, int);
            ++stars;
        }
        int r = 0;
        switch (kind) {
        case strutl_printf_kind_pointer: r = format_value(work, directive, stars, w, p, va_arg(ap, void*)); break;
        case strutl_printf_kind_string: {
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) {
                out.put(kNullString);
                continue;
            }
            // After "%" and at most one flag: anything but the conversion
            // itself is a width, precision or length.
            const char* spec = directive + 1;
            if (*spec != '\0' && std::strchr("-+ #0'", *spec) != nullptr) ++spec;
            if (stars == 0 && *spec == 's') {
                out.put_escaped(s, work);
                continue;
            }
            // Shaped by width or precision: format alone, then escape.
            r = format_value(work, directive, stars, w, p, s);
            if (r > 0) {
                const std::string shaped(work, static_cast<size_t>(r) < kWorkSize ? r : kWorkSize - 1);
                out.put_escaped(shaped.c_str(), work);
            }
            continue;
        }
        case strutl_printf_kind_double: r = format_value(work, directive, stars, w, p, va_arg(ap, double)); break;
        case strutl_printf_kind_int: r = format_value(work, directive, stars, w, p, va_arg(ap, int)); break;
        case strutl_printf_kind_uint: r = format_value(work, directive, stars, w, p, va_arg(ap, unsigned)); break;
        case strutl_printf_kind_long: r = format_value(work, directive, stars, w, p, va_arg(ap, long)); break;
        case strutl_printf_kind_ulong: r = format_value(work, directive, stars, w, p, va_arg(ap, unsigned long)); break;
        case strutl_printf_kind_int64: r = format_value(work, directive, stars, w, p, va_arg(ap, int64_t)); break;
        case strutl_printf_kind_uint64: r = format_value(work, directive, stars, w, p, va_arg(ap, uint64_t)); break;
        default: va_end(ap); pfm_panic(__FILE__, __LINE__);
        }
        if (r > 0) out.put(std::string_view(work, static_cast<size_t>(r) < kWorkSize ? r : kWorkSize - 1));
    }
    va_end(ap);

    out.put(kEndValues);
    return static_cast<int>(out.finish());
}
