/*
 * Reads the text form of a dump part from a stdio stream: white-space separated fields, each
 * record led by a keyword. A caller takes the keyword with keyword(), then passes it to
 * kxa_dump_read_record, which clears the record and fills it either from a string of field letters
 * or, for "Cr" and "Setwork", through counted lists. The stream position is the state that the
 * reader's methods share, so fields must be taken in the order they were written. A failed read
 * does not rewind, and the record may then be partly filled.
 */
#include "lib/kxadb/kxa_dump_file.h"

#include <cctype>
#include <cstring>

namespace {

// An identifier's token is at most 50 characters, a SID's 100, a keyword's 19.
constexpr size_t kIdToken = 50;
constexpr size_t kSidToken = 100;
constexpr size_t kKeywordToken = 19;
// Decimal lengths and numbers: more digits than this cannot be a bound we take.
constexpr int kDecDigits = 18;

// Indexed by the value of kxa_dump_kw in both directions, so the order here must match the
// enumerators; a new keyword needs its place in both and, unless it has its own code, a case in
// field_list.
constexpr const char* kKeywords[] = {"Ver",         "Vob",       "Inode",    "Name",        "Cr",
                                     "Setwork",     "Vns-View",  "Lr-Scope", "Vns-Element", "Vns-Root-Dir",
                                     "Vns-Version", "Vns-Slink", "Eof"};

// The -1 for anything else, EOF included, is what ends the digit loop in hex64.
int hex_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Part 0 has the bare name; part 2, for example, is that name followed by ".2".
std::string kxa_dump_part_name(int part) {
    return part == 0 ? std::string(KXA_DUMP_FILE) : std::string(KXA_DUMP_FILE) + "." + std::to_string(part);
}

const char* kxa_dump_kw_text(kxa_dump_kw kw) { return kKeywords[static_cast<int>(kw)]; }

// The positions must mirror of(): 0 type, 1 mode, 2 ino, then pairs of seconds and microseconds
// for atime, mtime, ctime and xtime. Whatever else the structure holds comes out zero.
void kxa_dump_fstat11::to_fstat(tbs_fstat_db_s* out) const {
    *out = tbs_fstat_db_s{};
    out->type = static_cast<tbs_ftype_t>(v[0]);
    out->mode = v[1];
    out->ino = v[2];
    // The words are kept as they were written; a time before 1970 comes back
    // as it went.
    auto time = [this](int at) {
        // Going through int32_t restores the sign: ffffffff becomes -1, one second before 1970,
        // instead of a large positive time.
        tbs_timeval_t t{};
        t.tv_sec = static_cast<int32_t>(v[at]);
        t.tv_usec = static_cast<int32_t>(v[at + 1]);
        return t;
    };
    out->atime = time(3);
    out->mtime = time(5);
    out->ctime = time(7);
    out->xtime = time(9);
}

kxa_dump_fstat11 kxa_dump_fstat11::of(const tbs_fstat_db_s& f) {
    return {{static_cast<uint32_t>(f.type), static_cast<uint32_t>(f.mode), f.ino, static_cast<uint32_t>(f.atime.tv_sec),
             static_cast<uint32_t>(f.atime.tv_usec), static_cast<uint32_t>(f.mtime.tv_sec),
             static_cast<uint32_t>(f.mtime.tv_usec), static_cast<uint32_t>(f.ctime.tv_sec),
             static_cast<uint32_t>(f.ctime.tv_usec), static_cast<uint32_t>(f.xtime.tv_sec),
             static_cast<uint32_t>(f.xtime.tv_usec)}};
}

kxa_dump_reader::kxa_dump_reader(FILE* stream) : stream_(stream) {}

// A read error and the end of the file both look like EOF to the other methods; this tells them
// apart.
bool kxa_dump_reader::failed() const { return std::ferror(stream_) != 0; }

// The character returned is already consumed, so the caller has to use it or push it back.
int kxa_dump_reader::skip_white() {
    int c = std::fgetc(stream_);
    while (c != EOF && std::isspace(c)) {
        c = std::fgetc(stream_);
    }
    return c;
}

// Up to max characters that are not white space; a longer token fails.
bool kxa_dump_reader::token(size_t max, std::string* out) {
    out->clear();
    int c = skip_white();
    while (c != EOF && !std::isspace(c)) {
        // Checked before appending, so a token of exactly max characters passes. On failure out
        // keeps the first max characters, which keyword() hands back as the text of an unknown
        // word.
        if (out->size() == max) {
            return false;
        }
        out->push_back(static_cast<char>(c));
        c = std::fgetc(stream_);
    }
    if (c != EOF) {
        // The delimiter goes back so that the next read starts right behind the token; ungetc
        // guarantees one character, and no method here pushes back more.
        std::ungetc(c, stream_);
    }
    return !out->empty();
}

// Returns 1 with *kw set, 0 when nothing but white space is left, and -1 with the word in *text,
// cut to 19 characters if it was longer.
int kxa_dump_reader::keyword(kxa_dump_kw* kw, std::string* text) {
    std::string t;
    const bool fits = token(kKeywordToken, &t);
    if (t.empty()) {
        return 0;
    }
    if (fits) {
        for (size_t i = 0; i < std::size(kKeywords); ++i) {
            if (t == kKeywords[i]) {
                *kw = static_cast<kxa_dump_kw>(i);
                return 1;
            }
        }
    }
    *text = t;
    return -1;
}

bool kxa_dump_reader::dec(int* out) {
    int c = skip_white();
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = std::fgetc(stream_);
    }
    long long value = 0;
    int digits = 0;
    while (c != EOF && std::isdigit(c)) {
        // Ten digits are enough for any 32-bit value and cannot overflow long long; leading zeros
        // count towards the ten.
        if (++digits > 10) {
            return false;
        }
        value = value * 10 + (c - '0');
        c = std::fgetc(stream_);
    }
    if (c != EOF) {
        std::ungetc(c, stream_);
    }
    if (digits == 0) {
        return false;
    }
    // Negating in 64 bits lets -2147483648 through the range check, though its positive
    // counterpart does not fit an int.
    value = negative ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool kxa_dump_reader::hex64(uint64_t* out) {
    int c = skip_white();
    uint64_t value = 0;
    int digits = 0;
    for (int d = hex_value(c); d >= 0; d = hex_value(c)) {
        // Tests the top four bits before they would be shifted out, so leading zeros are harmless:
        // a 1 followed by sixteen zeros fails at its seventeenth digit, while 0 followed by
        // sixteen digits is accepted.
        if (value >> 60 != 0) {
            return false;
        }
        value = value << 4 | static_cast<uint64_t>(d);
        ++digits;
        c = std::fgetc(stream_);
    }
    if (c != EOF) {
        std::ungetc(c, stream_);
    }
    if (digits == 0) {
        return false;
    }
    *out = value;
    return true;
}

bool kxa_dump_reader::hex32(uint32_t* out) {
    uint64_t value = 0;
    if (!hex64(&value) || value > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool kxa_dump_reader::uuid(tbs_uuid_t* out) {
    std::string t;
    return token(kIdToken, &t) && tbs_str_to_uuid(t.c_str(), out) == 0;
}

bool kxa_dump_reader::oid(tbs_oid_t* out) {
    std::string t;
    return token(kIdToken, &t) && tbs_str_to_oid(t.c_str(), out) == 0;
}

bool kxa_dump_reader::sid(credutl_sid_t* out) {
    std::string t;
    // Parsed into a local so that *out stays untouched on failure.
    credutl_sid_t sid{};
    if (!token(kSidToken, &t) || credutl_str_to_sid(t.c_str(), &sid) != 0) {
        return false;
    }
    *out = sid;
    return true;
}

bool kxa_dump_reader::fstat11(kxa_dump_fstat11* out) {
    for (uint32_t& v : out->v) {
        if (!hex32(&v)) {
            return false;
        }
    }
    return true;
}

// Reads "5:hello" as a decimal length, a colon and that many raw bytes, which may therefore
// contain white space or newlines. The bound is exclusive, and it is checked before the buffer is
// allocated.
bool kxa_dump_reader::counted(size_t bound, std::string* out) {
    int c = skip_white();
    size_t len = 0;
    int digits = 0;
    while (c != EOF && std::isdigit(c)) {
        if (++digits > kDecDigits) {
            return false;
        }
        len = len * 10 + static_cast<size_t>(c - '0');
        c = std::fgetc(stream_);
    }
    if (digits == 0 || c != ':' || len >= bound) {
        return false;
    }
    out->assign(len, '\0');
    return len == 0 || std::fread(out->data(), 1, len, stream_) == len;
}

bool kxa_dump_reader::counted_rest(std::string* out) {
    // Whatever the length claims, the bytes must be in the file: the rest of
    // the part bounds the buffer.
    const long at = std::ftell(stream_);
    if (at < 0 || std::fseek(stream_, 0, SEEK_END) != 0) {
        return false;
    }
    const long end = std::ftell(stream_);
    if (end < at || std::fseek(stream_, at, SEEK_SET) != 0) {
        return false;
    }
    // The + 1 makes up for the exclusive bound: at offset 100 of a 130-byte part the bound is 31,
    // so a length of up to 30 gets as far as the read. The stream must be seekable.
    return counted(static_cast<size_t>(end - at) + 1, out);
}

namespace {

// The fields of each kind after its keyword: u uuid, o oid, x 32-bit number,
// q 64-bit number, d decimal, s SID, f the eleven file-status values, n a
// name (below 256 bytes), t a text (below 1024). "Cr" and "Setwork" carry
// counted lists and are read by their own code.
const char* field_list(kxa_dump_kw kw) {
    switch (kw) {
    case kxa_dump_kw::ver: return "ddx";
    case kxa_dump_kw::vob: return "utxx";
    case kxa_dump_kw::inode: return "uoxxxssqxxxxxxxxt";
    case kxa_dump_kw::name: return "uonoxxxoo";
    case kxa_dump_kw::vns_view: return "uxx";
    case kxa_dump_kw::lr_scope: return "oxxxxt";
    case kxa_dump_kw::vns_element: return "uooxxxxf";
    case kxa_dump_kw::vns_root_dir: return "uoooxxxxxxxf";
    case kxa_dump_kw::vns_version: return "uooooxxxxxxxxqfn";
    case kxa_dump_kw::vns_slink: return "uoooxxxxfnt";
    case kxa_dump_kw::eof: return "";
    case kxa_dump_kw::cr:
    case kxa_dump_kw::setwork: break;
    }
    // Null means the kind has no fixed layout; the empty string of eof is a valid layout that
    // reads nothing and succeeds.
    return nullptr;
}

constexpr size_t kNameBound = 256;
constexpr size_t kTextBound = 1024;

// Fields of one letter pile up in their vector in file order, and n and t share rec->t: for
// "Vns-Slink" t[0] is the name and t[1] the text. q and f have a single slot each, so a layout may
// use them once.
bool read_fields(kxa_dump_reader& in, const char* fields, kxa_dump_record* rec) {
    for (const char* f = fields; *f != '\0'; ++f) {
        bool ok = false;
        switch (*f) {
        case 'u': ok = in.uuid(&rec->u.emplace_back()); break;
        case 'o': ok = in.oid(&rec->o.emplace_back()); break;
        case 'x': ok = in.hex32(&rec->x.emplace_back()); break;
        case 'q': ok = in.hex64(&rec->q); break;
        case 'd': ok = in.dec(&rec->d.emplace_back()); break;
        case 's': ok = in.sid(&rec->s.emplace_back()); break;
        case 'f': ok = in.fstat11(&rec->f); break;
        case 'n': ok = in.counted(kNameBound, &rec->t.emplace_back()); break;
        case 't': ok = in.counted(kTextBound, &rec->t.emplace_back()); break;
        default: break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool kxa_dump_read_record(kxa_dump_reader& in, kxa_dump_kw kw, kxa_dump_record* rec) {
    *rec = kxa_dump_record{};
    if (const char* fields = field_list(kw); fields != nullptr) {
        return read_fields(in, fields, rec);
    }
    uint32_t count = 0;
    if (kw == kxa_dump_kw::setwork) {
        if (!in.hex32(&count)) {
            return false;
        }
        // Nothing is reserved from the count; the vector grows with the entries actually read, so
        // an inflated count fails at the first missing one.
        for (uint32_t i = 0; i < count; ++i) {
            if (!in.uuid(&rec->u.emplace_back())) {
                return false;
            }
        }
        return true;
    }
    // "Cr": the format word and the bytes, then three counted lists.
    if (!in.hex32(&rec->x.emplace_back()) || !in.counted_rest(&rec->t.emplace_back()) || !in.hex32(&count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The two vectors run in parallel: dos[i] belongs to do_vobs[i].
        if (!in.uuid(&rec->do_vobs.emplace_back()) || !in.oid(&rec->dos.emplace_back())) {
            return false;
        }
    }
    if (!in.hex32(&count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!in.oid(&rec->subs.emplace_back())) {
            return false;
        }
    }
    if (!in.hex32(&count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!in.uuid(&rec->refs.emplace_back())) {
            return false;
        }
    }
    return true;
}
