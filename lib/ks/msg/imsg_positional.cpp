// The positional formatter. Messages whose inserts name their argument by
// number ("%1!s!", "%2!I64d!", or printf's "%1$s") are formatted here rather
// than by the runtime: the argument list is read only after every insert has
// been checked against it, so that an insert can never read an argument as a
// type it was not passed as, and "%n" can never write through an argument.
//
// The "!" form keeps the shape of the platform message formatter it stands in
// for: insert numbers count 32-bit argument slots, in which a 64-bit argument
// takes two (imsg_renumber_inserts maps argument numbers to slots).
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/str/strutl.h"

namespace {

const int k_max_insert = 9;
// The platform formatter's limit on one text.
const size_t k_max_text = 65535;
// The error code the platform formatter gives for a format it refuses.
const int k_error_invalid_parameter = 87;

enum insert_class { INS_NONE, INS_INT, INS_LONG, INS_LLONG, INS_PTR, INS_DOUBLE, INS_TAIL };

struct insert {
    int number;      // argument number, or slot number in the "!" form
    bool two_slots;  // a 64-bit argument of the "!" form
    insert_class cls;
    char conv;
    std::string spec;  // the directive for the runtime, with a standard length
};

struct piece {
    std::string text;  // literal text, when insert_index < 0
    int insert_index;
};

struct parsed {
    std::vector<piece> pieces;
    std::vector<insert> inserts;
};

// Parses a conversion: flags, width, precision, length and conversion
// character, from p up to (not including) end. Fills spec, cls and conv.
bool parse_conversion(const char* p, const char* end, bool bang, insert& out) {
    std::string spec = "%";
    while (p < end && strchr("-+ #0", *p)) spec += *p++;
    int digits = 0;
    while (p < end && isdigit(static_cast<unsigned char>(*p))) {
        spec += *p++;
        if (++digits > 5) return false;
    }
    if (p < end && *p == '.') {
        spec += *p++;
        digits = 0;
        while (p < end && isdigit(static_cast<unsigned char>(*p))) {
            spec += *p++;
            if (++digits > 5) return false;
        }
    }
    enum { LEN_NONE, LEN_H, LEN_HH, LEN_L, LEN_LL, LEN_I64 } len = LEN_NONE;
    if (end - p >= 3 && strncmp(p, "I64", 3) == 0) {
        len = LEN_I64;
        p += 3;
    } else if (end - p >= 2 && strncmp(p, "ll", 2) == 0) {
        len = LEN_LL;
        p += 2;
    } else if (end - p >= 2 && strncmp(p, "hh", 2) == 0) {
        len = LEN_HH;
        p += 2;
    } else if (p < end && *p == 'l') {
        len = LEN_L;
        ++p;
    } else if (p < end && *p == 'h') {
        len = LEN_H;
        ++p;
    }
    if (p >= end || p + 1 != end) return false;
    char conv = *p;
    out.conv = conv;
    out.two_slots = false;
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (len == LEN_I64 || len == LEN_LL) {
            out.cls = INS_LLONG;
            out.two_slots = bang && len == LEN_I64;
            spec += "ll";
        } else if (len == LEN_L) {
            out.cls = INS_LONG;
            spec += "l";
        } else {
            out.cls = INS_INT;
            if (len == LEN_H) spec += "h";
            if (len == LEN_HH) spec += "hh";
        }
        break;
    case 'c':
        if (len != LEN_NONE) return false;
        out.cls = INS_INT;
        break;
    case 's':
    case 'p':
        if (len != LEN_NONE) return false;
        out.cls = INS_PTR;
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        // The platform formatter has no floating conversions.
        if (bang || len != LEN_NONE) return false;
        out.cls = INS_DOUBLE;
        break;
    default: return false;
    }
    spec += conv;
    out.spec = spec;
    return true;
}

// The "!" form: "%n" or "%n!conversion!", and the formatter's escapes.
bool parse_bang(const char* format, parsed& out) {
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) out.pieces.push_back({lit, -1});
        lit.clear();
    };
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            lit += *p++;
            continue;
        }
        char c = p[1];
        if (c == '\0') {
            lit += '%';
            ++p;
            continue;
        }
        if (c == '0') break;  // ends the text
        if (c >= '1' && c <= '9') {
            if (isdigit(static_cast<unsigned char>(p[2]))) return false;  // beyond 9 arguments
            insert ins{};
            ins.number = c - '0';
            p += 2;
            if (*p == '!') {
                const char* close = strchr(p + 1, '!');
                if (!close || !parse_conversion(p + 1, close, true, ins)) return false;
                p = close + 1;
            } else {
                static const char k_plain[] = "s";  // an insert without a conversion is a text
                parse_conversion(k_plain, k_plain + 1, true, ins);
            }
            flush();
            out.pieces.push_back({"", static_cast<int>(out.inserts.size())});
            out.inserts.push_back(ins);
            continue;
        }
        switch (c) {
        case 'n': lit += '\n'; break;
        case 'r': lit += '\r'; break;
        case 't': lit += '\t'; break;
        case 'b': lit += ' '; break;
        default: lit += c; break;  // "%%", "%.", "%!" and the like
        }
        p += 2;
    }
    flush();
    return true;
}

// printf's positional form: every directive must name its argument.
bool parse_dollar(const char* format, parsed& out) {
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) out.pieces.push_back({lit, -1});
        lit.clear();
    };
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            lit += *p++;
            continue;
        }
        if (p[1] == '%') {
            lit += '%';
            p += 2;
            continue;
        }
        const char* q = p + 1;
        int number = 0;
        while (isdigit(static_cast<unsigned char>(*q))) {
            number = number * 10 + (*q - '0');
            if (number > k_max_insert) return false;
            ++q;
        }
        if (q == p + 1 || *q != '$' || number < 1) return false;
        const char* start = q + 1;
        const char* e = start;
        while (*e != '\0' && strchr("-+ #0123456789.", *e)) ++e;
        while (*e != '\0' && strchr("Ihl64", *e) && e - start < 16) ++e;
        if (*e == '\0') return false;
        insert ins{};
        ins.number = number;
        if (!parse_conversion(start, e + 1, false, ins)) return false;
        flush();
        out.pieces.push_back({"", static_cast<int>(out.inserts.size())});
        out.inserts.push_back(ins);
        p = e + 1;
    }
    flush();
    return true;
}

union arg_value {
    long long i;
    long l;
    int n;
    const void* p;
    double d;
};

// Checks every insert against the argument list: one type per argument, no
// argument left out before the last one used.
bool check_arguments(const parsed& in, insert_class (&slots)[k_max_insert + 2], int& count) {
    for (auto& s : slots) s = INS_NONE;
    count = 0;
    for (const insert& ins : in.inserts) {
        int n = ins.number;
        if (n < 1 || n > k_max_insert) return false;
        if (slots[n] != INS_NONE && slots[n] != ins.cls) return false;
        slots[n] = ins.cls;
        if (ins.two_slots) {
            if (n + 1 > k_max_insert) return false;
            if (slots[n + 1] != INS_NONE && slots[n + 1] != INS_TAIL) return false;
            slots[n + 1] = INS_TAIL;
        }
        int last = ins.two_slots ? n + 1 : n;
        if (last > count) count = last;
    }
    for (int i = 1; i <= count; ++i) {
        if (slots[i] == INS_NONE) return false;
        if (slots[i] == INS_TAIL && (i == 1 || slots[i - 1] != INS_LLONG)) return false;
    }
    return true;
}

// One insert formatted alone with its directive.
void append_insert(std::string& out, const insert& ins, const arg_value& v) {
    char small[128];
    auto emit = [&](int n, auto&& redo) {
        if (n < 0) return;
        if (static_cast<size_t>(n) < sizeof(small)) {
            out.append(small, static_cast<size_t>(n));
            return;
        }
        std::string big(static_cast<size_t>(n) + 1, '\0');
        redo(big.data(), big.size());
        out.append(big.data(), static_cast<size_t>(n));
    };
    const char* f = ins.spec.c_str();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (ins.cls) {
    case INS_INT:
        emit(snprintf(small, sizeof(small), f, v.n), [&](char* b, size_t s) { snprintf(b, s, f, v.n); });
        break;
    case INS_LONG:
        emit(snprintf(small, sizeof(small), f, v.l), [&](char* b, size_t s) { snprintf(b, s, f, v.l); });
        break;
    case INS_LLONG:
        emit(snprintf(small, sizeof(small), f, v.i), [&](char* b, size_t s) { snprintf(b, s, f, v.i); });
        break;
    case INS_PTR: {
        const void* p = v.p;
        if (ins.conv == 's') {
            const char* s = p ? static_cast<const char*>(p) : "(null)";
            emit(snprintf(small, sizeof(small), f, s), [&](char* b, size_t n) { snprintf(b, n, f, s); });
        } else {
            emit(snprintf(small, sizeof(small), f, p), [&](char* b, size_t n) { snprintf(b, n, f, p); });
        }
        break;
    }
    case INS_DOUBLE:
        emit(snprintf(small, sizeof(small), f, v.d), [&](char* b, size_t s) { snprintf(b, s, f, v.d); });
        break;
    default: break;
    }
#pragma GCC diagnostic pop
}

}  // namespace

int imsg_positional_form(const char* format) {
    bool dollar = false;
    for (const char* p = strchr(format, '%'); p; p = strchr(p + 1, '%')) {
        if (p[1] == '%') {
            ++p;
            continue;
        }
        if (p[1] >= '1' && p[1] <= '9' && p[2] == '!') return IMSG_FORM_BANG;
        const char* q = p + 1;
        while (isdigit(static_cast<unsigned char>(*q))) ++q;
        if (q > p + 1 && *q == '$') dollar = true;
    }
    return dollar ? IMSG_FORM_DOLLAR : IMSG_FORM_PLAIN;
}

char* imsg_renumber_inserts(const char* format) {
    size_t len = strlen(format);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) return nullptr;
    memcpy(copy, format, len + 1);
    int slot = 1;
    for (int n = 1; n <= k_max_insert; ++n) {
        bool found = false;
        bool wide = false;
        // Every insert of argument n moves to the same slot, so that an
        // argument used twice is read the same way both times.
        for (size_t i = 0; i + 1 < len; ++i) {
            if (format[i] != '%') continue;
            if (format[i + 1] == '%') {
                ++i;
                continue;
            }
            if (format[i + 1] != '0' + n || isdigit(static_cast<unsigned char>(format[i + 2]))) continue;
            if (!found) wide = format[i + 2] == '!' && strncmp(format + i + 3, "I64", 3) == 0;
            found = true;
            if (slot > k_max_insert) {
                free(copy);
                imsg_print(IMSG_KIND_ERROR, "Internal Error, too many directives.\n", -1);
                return nullptr;
            }
            copy[i + 1] = static_cast<char>('0' + slot);
        }
        if (!found) break;
        slot += wide ? 2 : 1;
    }
    return copy;
}

int imsg_format_message(const char* format, char* buf, size_t size, va_list args) {
    size_t cap = (size == 0 || size > k_max_text) ? k_max_text : size;
    auto fail = [&](bool report) {
        if (report) imsg_print(IMSG_KIND_ERROR, "IMSG Internal Error(FM): %d\n", -1, k_error_invalid_parameter);
        buf[0] = '\0';
        return 0;
    };
    if (!format) return fail(true);

    bool bang = imsg_positional_form(format) == IMSG_FORM_BANG;
    std::unique_ptr<char, decltype(&free)> renumbered(nullptr, free);
    const char* fmt = format;
    if (bang && strstr(format, "I64")) {
        renumbered.reset(imsg_renumber_inserts(format));
        if (!renumbered) return fail(false);
        fmt = renumbered.get();
    }

    parsed p;
    if (!(bang ? parse_bang(fmt, p) : parse_dollar(fmt, p))) return fail(true);
    insert_class slots[k_max_insert + 2];
    int count = 0;
    if (!check_arguments(p, slots, count)) return fail(true);

    arg_value values[k_max_insert + 2] = {};
    for (int i = 1; i <= count; ++i) {
        switch (slots[i]) {
        case INS_INT: values[i].n = va_arg(args, int); break;
        case INS_LONG: values[i].l = va_arg(args, long); break;
        case INS_LLONG: values[i].i = va_arg(args, long long); break;
        case INS_PTR: values[i].p = va_arg(args, const void*); break;
        case INS_DOUBLE: values[i].d = va_arg(args, double); break;
        default: break;
        }
    }

    std::string text;
    for (const piece& pc : p.pieces) {
        if (pc.insert_index < 0) {
            text += pc.text;
        } else {
            const insert& ins = p.inserts[static_cast<size_t>(pc.insert_index)];
            append_insert(text, ins, values[ins.number]);
        }
    }
    // As the bounded formatter: what fits, terminated; the length of the whole text.
    size_t n = text.size() < cap ? text.size() : cap - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return static_cast<int>(text.size());
}
