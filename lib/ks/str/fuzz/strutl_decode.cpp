// Fuzzes the string module's decoders of outside text: UTF-8 and UTF-16
// conversion, C-style unescaping, the scrambler's inverse, printf directives
// of catalog formats, and the multibyte-aware copies and searches.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/str/strutl.h"

// Runs once before the inputs; without it the process would stay in the "C" locale, where
// multibyte sequences are not read as UTF-8.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte selects the case, so an empty input has nothing to run.
    if (size == 0) {
        return 0;
    }
    const unsigned op = data[0];
    // The whole text keeps its embedded NULs; the two conversion cases pass it with an explicit
    // length and so get past them, unlike the cases that use s.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* s = text.c_str();  // stops at the first NUL, as callers' texts do

    switch (op % 8) {
    case 0: {
        // The call is offered 64 units of a 65-unit vector, so one element stays free beyond the
        // stated limit.
        std::vector<char16_t> out(64 + 1);
        size_t consumed = 0;
        strutl_utf8to16(out.data(), text.data(), text.size(), out.size() - 1, &consumed);
        break;
    }
    case 1: {
        // Five bytes make three units: two are filled from four bytes, the odd byte is dropped and
        // the last unit stays zero. Copying also avoids reading 16-bit units from an unaligned
        // address.
        std::vector<char16_t> units(text.size() / 2 + 1);
        std::memcpy(units.data(), text.data(), (units.size() - 1) * sizeof(char16_t));
        std::vector<char> out(48 + 1);
        strutl_utf16to8(out.data(), units.data(), units.size() - 1, out.size() - 1);
        break;
    }
    case 2: {
        char* out = nullptr;
        // The case number uses the low three bits, so bit 7 is free to vary the flag. The result
        // is released only when the call reports success with 0.
        if (strutl_cstr_to_str(s, op & 0x80, &out) == 0) {
            stg_free(out);
        }
        break;
    }
    case 3: {
        char out[64];
        strutl_extract_tail(s, out, sizeof(out));
        break;
    }
    case 4: {
        char directive[16];
        int from = 0;
        int next = 0;
        strutl_printf_kind_t kind;
        int ws = 0;
        int ps = 0;
        // Each round resumes where the last directive ended, so the loop relies on next moving
        // forward.
        while (strutl_find_printf_directive(s, from, sizeof(directive), directive, &next, &kind, &ws, &ps)) {
            from = next;
        }
        break;
    }
    case 5: {
        char out[16];
        const char* end = nullptr;
        // The set mixes a one-byte and a two-byte character, so matching has to compare whole
        // characters and not single bytes.
        strutl_ccpy_buf(out, s, sizeof(out), ",\xC3\xA9", &end);
        int pos = 0;
        int index = 0;
        strutl_find_char_from(s, 0, "/\\\xE2\x82\xAC", &pos, &index);
        strutl_find_last_char(s, 0, -1, &pos);
        strutl_strrpbrk(s, "/\\");
        strutl_is_ok_name(s, "-", "_-.");
        strutl_mb_strlen(s);
        break;
    }
    case 6: {
        char out[24];
        strutl_cvt_case_string(s, op & 0x80, sizeof(out), out);
        strutl_stricoll(s, "Abc\xC3\x89");
        break;
    }
    default: {
        char buf[32];
        int changed = 0;
        strutl_xlate_pname_sep(s, "\\", '/', buf, sizeof(buf), &changed);
        char copy[64];
        strutl_cpy_buf(copy, s, sizeof(copy));
        // Tokenizing takes a writable buffer, hence the copy. The first call passes the text and
        // later ones pass null to continue in it.
        for (char* t = strutl_tokenize(copy, " ,"); t != nullptr; t = strutl_tokenize(nullptr, " ,")) {}
        static const strutl_flag_item_t table[] = {{"Read", 1}, {"Write", 2}, {"Exec", 4}};
        const char* bad = nullptr;
        // The count of 3 must match the entries in table.
        strutl_flags_from_str(s, 0, ",", table, 3, &bad);
        break;
    }
    }
    return 0;
}
