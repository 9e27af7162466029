// The values every field of a file that the agent writes and reads back at a
// later start is given, through the door that brings the field in: blanks
// and tabs at either end and inside, "=", line ends, a NUL byte, non-ASCII
// text (UTF-8, and a lone byte above 127 that is no UTF-8), 4 KiB and the
// empty text. Each is made from the field's usual text, split where a byte
// goes inside ("/oth" and "er" for "/other"). A field's door refuses a value,
// with its status and nothing stored, or the next start reads the value back
// as it was written.
#pragma once

#include <string>
#include <string_view>

namespace orvel_testing {

struct Record_Value {
    const char* label;
    std::string (*make)(std::string_view head, std::string_view tail);
};

inline std::string record_text(std::string_view head, std::string_view mid, std::string_view tail) {
    return std::string(head) + std::string(mid) + std::string(tail);
}

inline constexpr size_t k_record_long = 4096;

inline const Record_Value k_record_values[] = {
    {"as usual", [](std::string_view h, std::string_view t) { return record_text(h, "", t); }},
    {"a blank at the start", [](std::string_view h, std::string_view t) { return " " + record_text(h, "", t); }},
    {"a blank at the end", [](std::string_view h, std::string_view t) { return record_text(h, "", t) + " "; }},
    {"a tab at the start", [](std::string_view h, std::string_view t) { return "\t" + record_text(h, "", t); }},
    {"a tab at the end", [](std::string_view h, std::string_view t) { return record_text(h, "", t) + "\t"; }},
    {"a blank inside", [](std::string_view h, std::string_view t) { return record_text(h, " ", t); }},
    {"a tab inside", [](std::string_view h, std::string_view t) { return record_text(h, "\t", t); }},
    {"an equals sign", [](std::string_view h, std::string_view t) { return record_text(h, "=", t); }},
    {"a carriage return", [](std::string_view h, std::string_view t) { return record_text(h, "\r", t); }},
    {"a line feed", [](std::string_view h, std::string_view t) { return record_text(h, "\n", t); }},
    {"a line feed at the end", [](std::string_view h, std::string_view t) { return record_text(h, "", t) + "\n"; }},
    {"a NUL byte", [](std::string_view h, std::string_view t) { return record_text(h, std::string_view("\0", 1), t); }},
    {"UTF-8", [](std::string_view h, std::string_view t) { return record_text(h, "\xc3\xa9", t); }},
    {"a lone high byte", [](std::string_view h, std::string_view t) { return record_text(h, "\xff", t); }},
    {"4 KiB",
     [](std::string_view h, std::string_view t) {
         return record_text(h, std::string(k_record_long - h.size() - t.size(), 'k'), t);
     }},
    {"empty", [](std::string_view, std::string_view) { return std::string(); }},
};

}  // namespace orvel_testing
