// The registry stand-in's hive: the tree of keys and values of one hive file
// and its text form. The file is outside input: parsing never fails as a
// whole; what cannot be read is kept as opaque lines (written back as they
// were) and reported as problems.
//
// Text form, one item per line:
//   [Software\Orvel]                 a key (components joined by "\"; "[]" is the root)
//   @modified=133497000000000000     its last-write time (file time)
//   "Name"="text"                    REG_SZ (the text and one NUL)
//   "Name"=expand:"text"             REG_EXPAND_SZ
//   "Name"=dword:0000001f            REG_DWORD
//   "Name"=qword:000000000000001f    REG_QWORD
//   "Name"=multi:"a","b"             REG_MULTI_SZ ("a\0b\0\0"; multi: alone is "\0")
//   "Name"=hex(7):61,00              any type and bytes ("hex:" is REG_BINARY)
//   ; comment                        ignored, as are blank lines
// Quoted texts escape \\ \" \0 \n \r \t and \xHH; "" names the default value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace reg_hive {

// Bounds for what a hive file may hold.
constexpr size_t kMaxFileSize = 16u << 20;
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxData = 1u << 20;

struct value {
    std::string name;
    uint32_t type = 0;
    std::string data;  // the raw bytes
};

struct key {
    std::string name;
    uint64_t modified = 0;  // file time: 100 ns units since 1601
    std::vector<value> values;
    std::vector<std::unique_ptr<key>> subkeys;
    // Lines of the file that could not be read, kept in their order and
    // written back after this key's values (for the root: at the top).
    std::vector<std::string> opaque;

    key* find_subkey(std::string_view child);
    const key* find_subkey(std::string_view child) const;
    value* find_value(std::string_view value_name);
    const value* find_value(std::string_view value_name) const;
};

// ASCII case-insensitive equality, as the registry compares names.
bool name_equal(std::string_view a, std::string_view b);
// A key name component is 1..255 bytes with no backslash and no control
// character.
bool valid_key_name(std::string_view name);

// Reads text into root (which must be empty). Each problem met is appended
// to problems (may be null) as "line N: what".
void parse(std::string_view text, key& root, std::vector<std::string>* problems);
// The text form of the hive rooted at root.
std::string write(const key& root);

}  // namespace reg_hive
