// Hive text: parsing (bounded, never failing as a whole) and writing.
#include "platform/registry_hive.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

namespace reg_hive {

namespace {

// The same numbers as REG_SZ to REG_QWORD in registry.h. Data that doesn't fit a readable form has
// its number written into the hive as "hex(N):", so changing one here changes the meaning of hives
// already on disk.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

// At most this many problems are described one by one per parse.
constexpr size_t kMaxProblemLines = 20;

// ASCII letters only, with no locale: bytes from 0x80 up pass unchanged, so names compare the same
// in every process.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Makes the keys for the hash maps. It must fold exactly as name_equal does, or parsing would
// merge different names than the find methods match.
std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor over one line.
struct cursor {
    // A view, not a copy, so the line must outlive the cursor. pos never passes s.size(), because
    // the substr in eat would throw beyond it.
    std::string_view s;
    size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    char peek() const { return at_end() ? '\0' : s[pos]; }
    bool eat(char c) {
        if (at_end() || s[pos] != c) return false;
        ++pos;
        return true;
    }
    // A mismatch leaves pos where it was, so read_data can try one prefix after another. Near the
    // end substr is cut short and simply doesn't match.
    bool eat(std::string_view word) {
        if (s.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }
    void skip_blanks() {
        while (!at_end() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    }
};

// A quoted text with escapes; false when malformed or longer than limit.
bool read_quoted(cursor& c, std::string& out, size_t limit) {
    out.clear();
    if (!c.eat('"')) return false;
    while (!c.at_end()) {
        char ch = c.s[c.pos++];
        // Tested on the raw character, before escapes are decoded, so an escaped quote becomes
        // part of the text and doesn't end it.
        if (ch == '"') return true;
        if (ch == '\\') {
            if (c.at_end()) return false;
            char e = c.s[c.pos++];
            switch (e) {
            case '\\': ch = '\\'; break;
            case '"': ch = '"'; break;
            case '0': ch = '\0'; break;
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            case 't': ch = '\t'; break;
            case 'x': {
                if (c.pos + 2 > c.s.size()) return false;
                int hi = hex_digit(c.s[c.pos]);
                int lo = hex_digit(c.s[c.pos + 1]);
                if (hi < 0 || lo < 0) return false;
                ch = static_cast<char>(hi * 16 + lo);
                c.pos += 2;
                break;
            }
            // An unknown escape refuses the whole text; parse then keeps the line as it stands
            // instead of guessing a meaning and writing back something else.
            default: return false;
            }
        }
        // The limit counts decoded bytes: \x41 is one, not four. The closing quote is looked at
        // first, so a text of exactly limit bytes is still accepted.
        if (out.size() >= limit) return false;
        out += ch;
    }
    return false;
}

// Up to max_digits hex digits as a number.
bool read_hex_number(cursor& c, size_t max_digits, uint64_t& out) {
    out = 0;
    size_t n = 0;
    while (!c.at_end() && hex_digit(c.peek()) >= 0) {
        // Leading zeros count too, so "dword:000000001" with nine digits is refused. With at most
        // 16 digits the shift below can't overflow 64 bits.
        if (++n > max_digits) return false;
        out = out * 16 + static_cast<uint64_t>(hex_digit(c.s[c.pos++]));
    }
    return n > 0;
}

bool read_decimal(cursor& c, uint64_t max, uint64_t& out) {
    out = 0;
    size_t n = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
        uint64_t d = static_cast<uint64_t>(c.s[c.pos++] - '0');
        // Checks before multiplying, so out * 10 + d neither wraps nor passes max. With max
        // 4294967295 and out 429496729, digit 5 gives (max - 5) / 10 = 429496729 and passes; digit
        // 6 gives 429496728 and is refused.
        if (out > (max - d) / 10) return false;
        out = out * 10 + d;
        ++n;
    }
    return n > 0;
}

// What follows the data must be blank.
bool rest_blank(cursor& c) {
    c.skip_blanks();
    return c.at_end();
}

// The data of a value line after "=": its type and bytes.
bool read_data(cursor& c, uint32_t& type, std::string& data) {
    // On false, type and data may be half filled, and the caller must drop them.
    data.clear();
    if (c.peek() == '"') {
        type = kRegSz;
        // One byte less than the limit leaves room for the final NUL, which the file doesn't show
        // but the stored data includes.
        if (!read_quoted(c, data, kMaxData - 1)) return false;
        data += '\0';
        return rest_blank(c);
    }
    if (c.eat("expand:")) {
        type = kRegExpandSz;
        if (!read_quoted(c, data, kMaxData - 1)) return false;
        data += '\0';
        return rest_blank(c);
    }
    if (c.eat("dword:")) {
        type = kRegDword;
        uint64_t v;
        if (!read_hex_number(c, 8, v)) return false;
        // Lowest byte first whatever the host's byte order: dword:12345678 becomes 78 56 34 12.
        // append_value reverses this.
        for (int i = 0; i < 4; ++i) data += static_cast<char>((v >> (8 * i)) & 0xff);
        return rest_blank(c);
    }
    if (c.eat("qword:")) {
        type = kRegQword;
        uint64_t v;
        if (!read_hex_number(c, 16, v)) return false;
        for (int i = 0; i < 8; ++i) data += static_cast<char>((v >> (8 * i)) & 0xff);
        return rest_blank(c);
    }
    if (c.eat("multi:")) {
        type = kRegMultiSz;
        c.skip_blanks();
        std::string item;
        bool first = true;
        // "a","b" becomes a NUL b NUL NUL, five bytes. Nothing after "multi:" gives a single NUL,
        // the empty list. A trailing comma is refused, since a quoted item must follow it.
        while (!c.at_end()) {
            if (!first && !c.eat(',')) return false;
            c.skip_blanks();
            if (!read_quoted(c, item, kMaxData)) return false;
            // An empty item or an embedded NUL would end the list early: such
            // data is written in hex, never in this form.
            if (item.empty() || item.find('\0') != std::string::npos) return false;
            // The 2 stands for this item's NUL and the one that closes the list.
            if (data.size() + item.size() + 2 > kMaxData) return false;
            data += item;
            data += '\0';
            first = false;
            c.skip_blanks();
        }
        data += '\0';
        return true;
    }
    if (c.eat("hex")) {
        type = kRegBinary;
        if (c.eat('(')) {
            uint64_t t;
            if (!read_decimal(c, 0xffffffffu, t) || !c.eat(')')) return false;
            // Without parentheses the type stays binary; "hex(7):" sets 7. The bound given to
            // read_decimal keeps this cast from losing bits.
            type = static_cast<uint32_t>(t);
        }
        if (!c.eat(':')) return false;
        c.skip_blanks();
        bool first = true;
        // Bytes are pairs joined by commas without blanks: "hex:01,02" is read, "hex:01, 02" is
        // refused. "hex:" alone gives zero bytes, which is how empty data is stored.
        while (!c.at_end() && c.peek() != ' ' && c.peek() != '\t') {
            if (!first && !c.eat(',')) return false;
            if (c.pos + 2 > c.s.size()) return false;
            int hi = hex_digit(c.s[c.pos]);
            int lo = hex_digit(c.s[c.pos + 1]);
            if (hi < 0 || lo < 0 || data.size() >= kMaxData) return false;
            data += static_cast<char>(hi * 16 + lo);
            c.pos += 2;
            first = false;
        }
        return rest_blank(c);
    }
    return false;
}

// "[a\b\c]" into its components; false when malformed.
bool read_header(std::string_view line, std::vector<std::string_view>& parts) {
    parts.clear();
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
    std::string_view path = line.substr(1, line.size() - 2);
    if (path.empty()) return true;  // the root
    size_t i = 0;
    for (;;) {
        size_t j = path.find('\\', i);
        std::string_view part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        // An empty component is not a valid name, so a leading, trailing or doubled backslash
        // makes the header malformed. The depth limit also bounds the recursion of append_key over
        // a parsed tree.
        if (!valid_key_name(part) || parts.size() >= kMaxDepth) return false;
        parts.push_back(part);
        if (j == std::string_view::npos) return true;
        i = j + 1;
    }
}

// The inverse of read_quoted. Line breaks must be escaped because parse splits the text at each
// newline before it looks at quotes. Bytes from 0x80 up are written as they are.
void append_quoted(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto u = static_cast<unsigned char>(ch);
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// A text and exactly one final NUL.
bool plain_text(const std::string& data) {
    // The first NUL must also be the last byte. A lone NUL passes as the empty text; empty data or
    // a NUL in the middle fails and is written in hex.
    return !data.empty() && data.back() == '\0' && data.find('\0') == data.size() - 1;
}

// Non-empty items, each with its NUL, then one more NUL.
bool plain_multi(const std::string& data, std::vector<std::string_view>& items) {
    items.clear();
    if (data.empty() || data.back() != '\0') return false;
    // Without the closing NUL, each item must still end in its own. The bytes a NUL lack the
    // second NUL, so body is "a", the search finds nothing and the data goes to hex. A lone NUL
    // leaves body empty: a valid list of no items.
    std::string_view body(data.data(), data.size() - 1);
    size_t i = 0;
    while (i < body.size()) {
        size_t j = body.find('\0', i);
        if (j == std::string_view::npos || j == i) return false;
        items.push_back(body.substr(i, j - i));
        i = j + 1;
    }
    return true;
}

// A readable form is used only if read_data would rebuild the same bytes from it; everything else
// falls through to hex with its type. A REG_SZ without its NUL becomes "hex(1):", a three-byte
// REG_DWORD "hex(4):".
void append_value(std::string& out, const value& v) {
    char num[32];
    append_quoted(out, v.name);
    out += '=';
    std::vector<std::string_view> items;
    if (v.type == kRegSz && plain_text(v.data)) {
        append_quoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
    } else if (v.type == kRegExpandSz && plain_text(v.data)) {
        out += "expand:";
        append_quoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
    } else if (v.type == kRegDword && v.data.size() == 4) {
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
        snprintf(num, sizeof(num), "dword:%08x", n);
        out += num;
    } else if (v.type == kRegQword && v.data.size() == 8) {
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
        snprintf(num, sizeof(num), "qword:%016llx", static_cast<unsigned long long>(n));
        out += num;
    } else if (v.type == kRegMultiSz && plain_multi(v.data, items)) {
        out += "multi:";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            append_quoted(out, items[i]);
        }
    } else {
        if (v.type == kRegBinary) {
            out += "hex:";
        } else {
            snprintf(num, sizeof(num), "hex(%u):", v.type);
            out += num;
        }
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < v.data.size(); ++i) {
            auto u = static_cast<unsigned char>(v.data[i]);
            if (i > 0) out += ',';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    out += '\n';
}

// path holds k's full path on entry and is the same again on return; one buffer serves the whole
// walk.
void append_key(std::string& out, const key& k, std::string& path, bool is_root) {
    if (!is_root) {
        out += '[';
        out += path;
        out += "]\n";
        char num[48];
        snprintf(num, sizeof(num), "@modified=%llu\n", static_cast<unsigned long long>(k.modified));
        out += num;
        for (const value& v : k.values) append_value(out, v);
        // These go after the values on purpose. One of them may be a malformed header, and on the
        // next parse values below it would belong to no key.
        for (const std::string& line : k.opaque) {
            out += line;
            out += '\n';
        }
    } else if (!k.values.empty() || k.modified != 0) {
        char num[48];
        // The root needs its own "[]" header, or its values would be read as lines outside any
        // key. Its unreadable lines are already written by write.
        snprintf(num, sizeof(num), "[]\n@modified=%llu\n", static_cast<unsigned long long>(k.modified));
        out += num;
        for (const value& v : k.values) append_value(out, v);
    }
    for (const auto& child : k.subkeys) {
        size_t mark = path.size();
        if (!path.empty()) path += '\\';
        path += child->name;
        append_key(out, *child, path, false);
        // Cuts off the child's name and the backslash before it: "a\b" returns to "a" for the next
        // sibling.
        path.resize(mark);
    }
}

// Keeps the last data of values with the same name, under the first
// spelling and at the place of the first, as a later write would.
void dedupe_values(key& k, std::vector<std::string>* problems, size_t& count) {
    if (k.values.size() < 2) return;
    std::unordered_map<std::string, size_t> seen;
    std::vector<value> kept;
    kept.reserve(k.values.size());
    for (value& v : k.values) {
        // Maps the folded name to its index in kept. "Port" = 1 followed by "port" = 2 leaves one
        // value, "Port" = 2.
        auto [it, fresh] = seen.emplace(folded(v.name), kept.size());
        if (fresh) {
            kept.push_back(std::move(v));
        } else {
            // count goes on rising past the limit, so parse can report how many problems were left
            // out.
            if (problems != nullptr && count++ < kMaxProblemLines)
                problems->push_back("a value name given twice in one key; the last is kept");
            kept[it->second].type = v.type;
            kept[it->second].data = std::move(v.data);
        }
    }
    k.values = std::move(kept);
}

void dedupe_tree(key& k, std::vector<std::string>* problems, size_t& count) {
    // Iterative: a hive may nest deeply.
    std::vector<key*> todo{&k};
    while (!todo.empty()) {
        key* cur = todo.back();
        todo.pop_back();
        dedupe_values(*cur, problems, count);
        for (auto& child : cur->subkeys) todo.push_back(child.get());
    }
}

}  // namespace

bool name_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Headers have no escapes, so a backslash would split the name and a newline the line. Brackets
// are allowed, because read_header strips only the outermost pair: "[a]b]" names the key "a]b".
bool valid_key_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxKeyName) return false;
    for (char ch : name) {
        auto u = static_cast<unsigned char>(ch);
        if (ch == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

key* key::find_subkey(std::string_view child) {
    for (auto& k : subkeys)
        if (name_equal(k->name, child)) return k.get();
    return nullptr;
}

// Casts const away only to share the search, which changes nothing.
const key* key::find_subkey(std::string_view child) const { return const_cast<key*>(this)->find_subkey(child); }

// The pointer refers into values, so adding or removing a value can invalidate it.
value* key::find_value(std::string_view value_name) {
    for (auto& v : values)
        if (name_equal(v.name, value_name)) return &v;
    return nullptr;
}

const value* key::find_value(std::string_view value_name) const {
    return const_cast<key*>(this)->find_value(value_name);
}

// Expects a root without subkeys: only keys created here enter the children map, so a subkey
// already present would get a twin.
void parse(std::string_view text, key& root, std::vector<std::string>* problems) {
    size_t count = 0;
    auto problem = [&](size_t line_no, const char* what) {
        if (problems != nullptr && count++ < kMaxProblemLines)
            problems->push_back("line " + std::to_string(line_no) + ": " + what);
    };
    // Children by parent and folded name, so that a hive with many keys
    // parses in linear time.
    std::unordered_map<std::string, key*> children;
    auto child_key = [](const key* parent, std::string_view part) {
        // The pointer's bytes have a fixed length, so parent and name can't run together. Keys
        // live on the heap and keep their address while the subkeys lists grow.
        std::string id(reinterpret_cast<const char*>(&parent), sizeof(parent));
        id += folded(part);
        return id;
    };
    // Null before the first header and after a malformed one: such lines
    // belong to no key and are kept as they are.
    key* current = nullptr;
    key* attach = &root;  // where unreadable lines are kept
    std::vector<std::string_view> parts;
    std::string name;
    std::string data;
    size_t line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        std::string_view line = raw;
        // Dropping the carriage return lets files with CRLF line ends parse. Blanks inside a
        // quoted text are protected by its closing quote.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        line.remove_prefix(lead);
        // Comments and blank lines are not kept, so they vanish at the next write. This also stops
        // the first line that write adds from piling up.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;

        auto keep = [&](const char* what) {
            problem(line_no, what);
            attach->opaque.emplace_back(line);
        };

        if (line[0] == '[') {
            if (!read_header(line, parts)) {
                // attach stays at the last readable key, so the bad header and the lines below it
                // are kept together there, in order.
                current = nullptr;
                keep("malformed key name; its values cannot be read");
                continue;
            }
            // Creates missing parents on the way: "[a\b]" alone makes both a and b. A header met
            // again, in any case, continues the same key under its first spelling.
            key* k = &root;
            for (std::string_view part : parts) {
                std::string id = child_key(k, part);
                auto it = children.find(id);
                if (it != children.end()) {
                    k = it->second;
                    continue;
                }
                auto child = std::make_unique<key>();
                child->name.assign(part);
                // Taken before the move below, which leaves child null.
                key* raw_child = child.get();
                k->subkeys.push_back(std::move(child));
                children.emplace(std::move(id), raw_child);
                k = raw_child;
            }
            current = k;
            attach = k;
            continue;
        }
        if (current == nullptr) {
            keep("line outside any readable key");
            continue;
        }
        cursor c{line};
        if (c.eat("@modified=")) {
            uint64_t t;
            if (!read_decimal(c, UINT64_MAX, t) || !rest_blank(c)) {
                keep("malformed time");
                continue;
            }
            current->modified = t;
            continue;
        }
        if (line[0] != '"') {
            keep("not a key, time or value line");
            continue;
        }
        uint32_t type = 0;
        // Each reader starts where the one before stopped, so the order matters. No blank may
        // stand on either side of "=". An empty name is accepted and is the default value.
        if (!read_quoted(c, name, kMaxValueName) || !c.eat('=') || !read_data(c, type, data)) {
            keep("malformed value");
            continue;
        }
        value v;
        v.name = std::move(name);
        v.type = type;
        v.data = std::move(data);
        current->values.push_back(std::move(v));
        // A moved-from string has an unspecified content; clearing puts both buffers back in a
        // known state for reuse.
        name.clear();
        data.clear();
    }
    // Done once at the end because a key's section may appear several times, and searching for
    // each name on arrival would make big keys slow.
    dedupe_tree(root, problems, count);
    // With 23 problems, 20 are described and the closing line says 3 more.
    if (problems != nullptr && count > kMaxProblemLines)
        problems->push_back(std::to_string(count - kMaxProblemLines) + " more problems");
}

std::string write(const key& root) {
    std::string out = "; Orvel registry hive: one [key] per section, then its values.\n";
    // Written before any header, so the next parse attaches them to the root again.
    for (const std::string& line : root.opaque) {
        out += line;
        out += '\n';
    }
    std::string path;
    append_key(out, root, path, true);
    return out;
}

}  // namespace reg_hive
