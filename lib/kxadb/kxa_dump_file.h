// The dump file "kesto_db.dump_file" and its continuation parts, as the dump
// tool writes them and the loader reads them: the part names, the keywords,
// and the reader of the loader, which takes one record's fields at a time
// from a part and checks each against the bounds of its buffer.
//
// A record is a keyword followed by its fields, separated by white space;
// numbers are hexadecimal unless named decimal; identifiers are one token in
// their text form; a text is counted (a decimal length, ":" and exactly that
// many raw bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

inline constexpr char KXA_DUMP_FILE[] = "kesto_db.dump_file";
inline constexpr int KXA_DUMP_FORMAT = 1;
// A part is closed once it holds this many bytes or more.
inline constexpr int64_t KXA_DUMP_PART_BOUND = 1073741824;

// The name of part n: the file name, then "." and n for n of 1 or more.
std::string kxa_dump_part_name(int part);

// The record keywords, in the loader's search order.
enum class kxa_dump_kw {
    ver,
    vob,
    inode,
    name,
    cr,
    setwork,
    vns_view,
    lr_scope,
    vns_element,
    vns_root_dir,
    vns_version,
    vns_slink,
    eof,
};
// The keyword's text.
const char* kxa_dump_kw_text(kxa_dump_kw kw);

// The eleven file-status values of the name-space lines: type, mode, inode
// number, atime, mtime, ctime and xtime (seconds, microseconds); the rest of
// the file status is zero.
struct kxa_dump_fstat11 {
    uint32_t v[11];
    void to_fstat(tbs_fstat_db_s* out) const;
    static kxa_dump_fstat11 of(const tbs_fstat_db_s& f);
};

// The fields of one record after its keyword, by kind, in the order the
// record holds them: identifiers into u (uuids) and o (oids), 32-bit numbers
// into x, the size into q, decimal numbers into d, SIDs into s, the eleven
// file-status values into f, counted texts into t. A configuration record's
// lists go into its own vectors, a set-work record's uuids into u.
struct kxa_dump_record {
    std::vector<tbs_uuid_t> u;
    std::vector<tbs_oid_t> o;
    std::vector<uint32_t> x;
    uint64_t q = 0;
    std::vector<int> d;
    std::vector<credutl_sid_t> s;
    kxa_dump_fstat11 f{};
    std::vector<std::string> t;
    std::vector<tbs_uuid_t> do_vobs;  // "Cr": each derived object's VOB
    std::vector<tbs_oid_t> dos;       // ... and oid
    std::vector<tbs_oid_t> subs;      // ... the derived objects it used
    std::vector<tbs_uuid_t> refs;     // ... the VOBs that refer to it
};

class kxa_dump_reader;
// Reads the fields of a record of the kind: false when one is missing or
// does not parse. Names are below 256 bytes, other texts below 1024, a
// configuration record's bytes no longer than what the part has left; the
// lists of a record grow only by the fields actually read.
bool kxa_dump_read_record(kxa_dump_reader& in, kxa_dump_kw kw, kxa_dump_record* rec);

// Reads the fields of one part. Every read skips the white space before its
// field and gives false, without reading further, when the field is missing
// or does not parse (a number too large for its width, an identifier of more
// than 50 characters, a length at or above its bound, fewer bytes than
// counted).
class kxa_dump_reader {
public:
    explicit kxa_dump_reader(FILE* stream);

    // The next keyword: 1 with *kw, 0 when no token is left, -1 when the next
    // token is no keyword (its text in *token).
    int keyword(kxa_dump_kw* kw, std::string* token);
    bool dec(int* out);
    bool hex32(uint32_t* out);
    bool hex64(uint64_t* out);
    bool uuid(tbs_uuid_t* out);
    bool oid(tbs_oid_t* out);
    bool sid(credutl_sid_t* out);
    bool fstat11(kxa_dump_fstat11* out);
    // A counted text whose length must be below bound.
    bool counted(size_t bound, std::string* out);
    // A counted text no longer than the bytes the stream has left.
    bool counted_rest(std::string* out);
    // True when the stream failed (not merely ended).
    bool failed() const;

private:
    bool token(size_t max, std::string* out);
    int skip_white();

    FILE* stream_;
};
