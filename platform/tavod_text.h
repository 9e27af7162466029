// The text forms of tavod's control socket, shared by tavod, its client and
// the tests: a command is one line of words separated by blanks; a word is
// written with every byte that is "%", a blank, a control character or not
// ASCII as "%XX", and an empty text as a lone "%" (a "%" that ends a word
// stands for nothing); a reply is "ok" or "error <text>" on its first line, then
// the body. Byte strings travel as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavod_text {

// Bytes of a file that cat and write carry through the control socket, at
// most; a command line holds them in hexadecimal.
constexpr size_t MAX_FILE = 16u << 20;
constexpr size_t MAX_COMMAND = 2 * MAX_FILE + (64u << 10);

inline std::string quote(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    if (text.empty()) return "%";
    std::string out;
    for (unsigned char c : text) {
        if (c == '%' || c <= ' ' || c >= 0x7f) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// false for a "%" not followed by two hexadecimal digits.
inline bool unquote(std::string_view word, std::string* out) {
    out->clear();
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            *out += word[i];
            continue;
        }
        if (i + 1 == word.size()) break;  // an empty text
        if (i + 2 >= word.size()) return false;
        int hi = hex_value(word[i + 1]);
        int lo = hex_value(word[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

// The words of a line, unquoted; false when a word is malformed.
inline bool split(std::string_view line, std::vector<std::string>* words) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\n' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\n' && line[i] != '\r') ++i;
        if (i == start) break;
        std::string word;
        if (!unquote(line.substr(start, i - start), &word)) return false;
        words->push_back(word);
    }
    return true;
}

inline std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += quote(w);
    }
    return line;
}

inline std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t>& data) { return hex(data.data(), data.size()); }

// false for an odd length or a character that is not a hexadecimal digit.
inline bool unhex(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// The names of a path; "/" and "\\" both separate, empty names drop out.
inline std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The value of "key=value" among words, unquoted; empty when absent.
inline std::string field(const std::vector<std::string>& words, std::string_view key) {
    for (const std::string& w : words)
        if (w.size() > key.size() && w.compare(0, key.size(), key) == 0 && w[key.size()] == '=')
            return w.substr(key.size() + 1);
    return {};
}

}  // namespace tavod_text
