// Differential test: our XDR routines and the system's ONC RPC library encode
// the same seeded records to the same bytes, and each decodes the other's.
#define KS_RPC_NO_GLOBAL_NAMES
#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_ez.h"

#include <rpc/rpc.h>

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ks = ks_rpc;
using bytes = std::vector<uint8_t>;

// One record with a field of every kind the two libraries share.
struct record {
    int32_t i = 0;
    int32_t l = 0;
    uint32_t u = 0;
    int16_t sh = 0;
    uint16_t ush = 0;
    char c = 0;
    unsigned char uc = 0;
    int32_t b = 0;
    int64_t h = 0;
    uint64_t uh = 0;
    float f = 0;
    std::string str;
    bytes fixed;    // fixed-size opaque, length known to both sides
    bytes counted;  // xdr_bytes
    std::vector<int32_t> ints;
    std::vector<std::string> strs;
    int32_t tag = 0;  // 1 int, 2 string, 3 hyper, 4 default (void)
    int32_t arm_i = 0;
    std::string arm_s;
    int64_t arm_h = 0;
    std::vector<int32_t> chain;  // optional-pointer list
    bool operator==(const record&) const = default;
};

// Lengths run from 0 to 39, under the limit of 100 that both record routines pass for str. A zero
// byte is kept out because the text travels as a char pointer measured by strlen, so whatever
// followed it would be lost and the round trip would not compare equal.
std::string random_string(std::mt19937& rng) {
    std::string s(rng() % 40, ' ');
    for (char& ch : s) ch = static_cast<char>(1 + rng() % 255);  // no NUL inside
    return s;
}

record random_record(std::mt19937& rng) {
    record r;
    r.i = static_cast<int32_t>(rng());
    r.l = static_cast<int32_t>(rng());
    r.u = rng();
    r.sh = static_cast<int16_t>(rng());
    r.ush = static_cast<uint16_t>(rng());
    r.c = static_cast<char>(rng());
    r.uc = static_cast<unsigned char>(rng());
    // Kept to 0 or 1 because decoding turns any non-zero unit into 1; a value such as 2 would come
    // back changed.
    r.b = static_cast<int32_t>(rng() % 2);
    r.h = static_cast<int64_t>((uint64_t{rng()} << 32) | rng());
    r.uh = (uint64_t{rng()} << 32) | rng();
    // Dividing an integer gives a finite float. Random bit patterns would include NaN, which is
    // unequal to itself and would break the final comparison.
    r.f = static_cast<float>(static_cast<int32_t>(rng())) / 1024.0f;
    r.str = random_string(rng);
    // Seven bytes need one byte of padding, so the rounding to four is exercised. The length is
    // not sent, so both decoders must size this field to 7 beforehand.
    r.fixed.resize(7);
    for (auto& x : r.fixed) x = static_cast<uint8_t>(rng());
    r.counted.resize(rng() % 30);
    for (auto& x : r.counted) x = static_cast<uint8_t>(rng());
    r.ints.resize(rng() % 12);
    for (auto& x : r.ints) x = static_cast<int32_t>(rng());
    r.strs.resize(rng() % 5);
    for (auto& x : r.strs) x = random_string(rng);
    // Tags run from 1 to 4, and 4 matches no table entry, so it takes the default arm. Just the
    // chosen arm's field is filled; the others stay empty, as from_flat leaves them, so whole
    // records can be compared.
    r.tag = static_cast<int32_t>(1 + rng() % 4);
    if (r.tag == 1) r.arm_i = static_cast<int32_t>(rng());
    if (r.tag == 2) r.arm_s = random_string(rng);
    if (r.tag == 3) r.arm_h = static_cast<int64_t>((uint64_t{rng()} << 32) | rng());
    r.chain.resize(rng() % 6);
    for (auto& x : r.chain) x = static_cast<int32_t>(rng());
    return r;
}

// Flat forms of the record that both libraries' routines can walk.
struct node {
    int32_t v;
    node* next;
};
// Carries no mark of which member is live; the record's tag decides, so tag and body must be
// handled together.
union arm {
    int32_t i;
    char* s;
    int64_t h;
};

// Holds the variable-length parts as the pointer and count pairs the routines expect; scalars and
// the fixed opaque are walked in the record itself. After a decode the pointers own allocated
// memory, while in an encode_view they are borrowed.
struct flat {
    char* str;
    char* counted;
    uint32_t counted_len;
    int32_t* ints;
    uint32_t nints;
    char** strs;
    uint32_t nstrs;
    arm body;
    node* chain;
};

// Views of a record for encoding (the strings stay the record's).
struct encode_view {
    flat f{};
    std::vector<char*> strs;
    std::vector<node> nodes;
    // The pointers lead into r and into this object's own vectors, so r must outlive the view and
    // must not have its strings or vectors resized meanwhile.
    explicit encode_view(record& r) {
        f.str = r.str.data();
        f.counted = reinterpret_cast<char*>(r.counted.data());
        f.counted_len = static_cast<uint32_t>(r.counted.size());
        f.ints = r.ints.data();
        f.nints = static_cast<uint32_t>(r.ints.size());
        // The loop has to finish before strs.data() is taken, since a push_back may move the
        // array.
        for (auto& s : r.strs) strs.push_back(s.data());
        f.strs = strs.data();
        f.nstrs = static_cast<uint32_t>(strs.size());
        if (r.tag == 1) f.body.i = r.arm_i;
        if (r.tag == 2) f.body.s = r.arm_s.data();
        if (r.tag == 3) f.body.h = r.arm_h;
        // Sized once before any linking, because each node stores the address of its neighbour and
        // later growth would leave those links dangling.
        nodes.resize(r.chain.size());
        for (size_t k = 0; k < nodes.size(); ++k)
            nodes[k] = node{r.chain[k], k + 1 < nodes.size() ? &nodes[k + 1] : nullptr};
        f.chain = nodes.empty() ? nullptr : nodes.data();
    }
};

// Expects a completed decode, with r.tag already set, as the tag selects the union member to read.
// Everything is copied, so the caller still has to release what f points to.
void from_flat(record& r, const flat& f) {
    r.str = f.str;
    r.counted.assign(f.counted, f.counted + f.counted_len);
    r.ints.assign(f.ints, f.ints + f.nints);
    r.strs.clear();
    for (uint32_t k = 0; k < f.nstrs; ++k) r.strs.emplace_back(f.strs[k]);
    if (r.tag == 1) r.arm_i = f.body.i;
    if (r.tag == 2) r.arm_s = f.body.s;
    if (r.tag == 3) r.arm_h = f.body.h;
    r.chain.clear();
    for (node* n = f.chain; n != nullptr; n = n->next) r.chain.push_back(n->v);
}

// ---- ours ----

ks::bool_t ks_node(ks::xdr_stream* x, node* n) {
    // The optional pointer names this same function as its element routine, so a list is walked by
    // recursion. A chain of 7 and 9, entered through the pointer in ks_record, travels as the
    // units 1, 7, 1, 9, 0.
    return ks::xdr_int(x, &n->v) &&
           ks::xdr_pointer(x, reinterpret_cast<void**>(&n->next), sizeof(node), ks::xdr_proc<ks_node>);
}

// The entry with a null procedure ends the table; its value 0 is not compared. Tag 4 therefore
// reaches the default procedure given to xdr_union.
const ks::xdr_discrim ks_arms[] = {{1, ks::xdr_proc<ks::xdr_int>},
                                   {2, ks::xdr_proc<ks::xdr_wrapstring>},
                                   {3, ks::xdr_proc<ks::xdr_hyper>},
                                   {0, nullptr}};

// The order of the calls is the wire layout and must match ti_record field for field. The same
// walk encodes, decodes or frees according to the stream's op, and the && chain stops at the first
// failure.
ks::bool_t ks_record(ks::xdr_stream* x, record* r, flat* f) {
    return ks::xdr_int(x, &r->i) && ks::xdr_long(x, &r->l) && ks::xdr_u_int(x, &r->u) && ks::xdr_short(x, &r->sh) &&
           ks::xdr_u_short(x, &r->ush) && ks::xdr_char(x, &r->c) && ks::xdr_u_char(x, &r->uc) &&
           ks::xdr_bool(x, &r->b) && ks::xdr_hyper(x, &r->h) && ks::xdr_u_hyper(x, &r->uh) && ks::xdr_float(x, &r->f) &&
           ks::xdr_string(x, &f->str, 100) &&
           ks::xdr_opaque(x, r->fixed.data(), static_cast<uint32_t>(r->fixed.size())) &&
           ks::xdr_bytes(x, &f->counted, &f->counted_len, 100) &&
           ks::xdr_array(x, reinterpret_cast<void**>(&f->ints), &f->nints, 100, sizeof(int32_t),
                         ks::xdr_proc<ks::xdr_int>) &&
           ks::xdr_array(x, reinterpret_cast<void**>(&f->strs), &f->nstrs, 100, sizeof(char*),
                         ks::xdr_proc<ks::xdr_wrapstring>) &&
           ks::xdr_union(x, &r->tag, &f->body, ks_arms, ks::xdr_proc<ks::xdr_void>) &&
           ks::xdr_pointer(x, reinterpret_cast<void**>(&f->chain), sizeof(node), ks::xdr_proc<ks_node>);
}

// Taken by value because the routines want non-const pointers, and the view then points into this
// copy. The longest record random_record can make is 460 bytes, so the buffer has ample room.
bytes encode_ours(record r) {
    encode_view v(r);
    std::vector<uint8_t> buf(16384);
    ks::xdr_stream x;
    ks::xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), ks::XDR_OP_ENCODE);
    EXPECT_TRUE(ks_record(&x, &r, &v.f));
    buf.resize(ks::xdrs_getpos(&x));
    return buf;
}

// Succeeds when the record decodes and the input is used up exactly, so trailing bytes count as
// failure. On failure *out is left alone.
bool decode_ours(bytes in, record* out) {
    ks::xdr_stream x;
    ks::xdrmem_create(&x, in.data(), static_cast<uint32_t>(in.size()), ks::XDR_OP_DECODE);
    record r;
    r.fixed.resize(7);
    // Null pointers tell the routines to allocate the storage themselves.
    flat f{};
    const bool ok = ks_record(&x, &r, &f) && ks::xdrs_getpos(&x) == in.size();
    if (ok) {
        from_flat(r, f);
        *out = r;
    }
    // The free pass runs after failures too, since a decode that stops midway may already have
    // allocated some parts. Parts it did not reach are still null and are skipped. No operation
    // table is set because the routines return before using one in free mode.
    ks::xdr_stream fr{};
    fr.op = ks::XDR_OP_FREE;
    ks_record(&fr, &r, &f);
    return ok;
}

// ---- the system's library ----

bool_t ti_node(XDR* x, node* n) {
    return ::xdr_int(x, &n->v) &&
           ::xdr_pointer(x, reinterpret_cast<char**>(&n->next), sizeof(node), reinterpret_cast<xdrproc_t>(ti_node));
}

bool_t ti_void(XDR*, void*) { return 1; }

// Must pair the same tags with the same wire types as ks_arms, or the two encodings would differ
// for that arm.
const struct ::xdr_discrim ti_arms[] = {{1, reinterpret_cast<xdrproc_t>(::xdr_int)},
                                        {2, reinterpret_cast<xdrproc_t>(::xdr_wrapstring)},
                                        {3, reinterpret_cast<xdrproc_t>(::xdr_int64_t)},
                                        {0, nullptr}};

bool_t ti_record(XDR* x, record* r, flat* f) {
    // This library's xdr_long works on a long, which can be wider than the record's 32-bit field,
    // so the value goes through a local. The other locals below likewise give each call the exact
    // type it expects.
    long l = r->l;
    if (!(::xdr_int(x, &r->i) && ::xdr_long(x, &l))) return 0;
    r->l = static_cast<int32_t>(l);
    u_int u = r->u;
    short sh = r->sh;
    u_short ush = r->ush;
    u_char uc = r->uc;
    bool_t b = r->b;
    if (!(::xdr_u_int(x, &u) && ::xdr_short(x, &sh) && ::xdr_u_short(x, &ush) && ::xdr_char(x, &r->c) &&
          ::xdr_u_char(x, &uc) && ::xdr_bool(x, &b)))
        return 0;
    r->u = u;
    r->sh = sh;
    r->ush = ush;
    r->uc = uc;
    r->b = b;
    enum_t tag = r->tag;
    const bool_t ok =
        ::xdr_int64_t(x, &r->h) && ::xdr_u_int64_t(x, &r->uh) && ::xdr_float(x, &r->f) &&
        ::xdr_string(x, &f->str, 100) &&
        ::xdr_opaque(x, reinterpret_cast<char*>(r->fixed.data()), static_cast<u_int>(r->fixed.size())) &&
        ::xdr_bytes(x, &f->counted, &f->counted_len, 100) &&
        ::xdr_array(x, reinterpret_cast<char**>(&f->ints), &f->nints, 100, sizeof(int32_t),
                    reinterpret_cast<xdrproc_t>(::xdr_int)) &&
        ::xdr_array(x, reinterpret_cast<char**>(&f->strs), &f->nstrs, 100, sizeof(char*),
                    reinterpret_cast<xdrproc_t>(::xdr_wrapstring)) &&
        ::xdr_union(x, &tag, reinterpret_cast<char*>(&f->body), ti_arms, reinterpret_cast<xdrproc_t>(ti_void)) &&
        ::xdr_pointer(x, reinterpret_cast<char**>(&f->chain), sizeof(node), reinterpret_cast<xdrproc_t>(ti_node));
    // Stored even if a later field failed, because the free pass in decode_tirpc reads the tag
    // from the record to find which arm may hold an allocation.
    r->tag = tag;
    return ok;
}

bytes encode_tirpc(record r) {
    encode_view v(r);
    std::vector<uint8_t> buf(16384);
    XDR x;
    ::xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(ti_record(&x, &r, &v.f));
    buf.resize(xdr_getpos(&x));
    return buf;
}

bool decode_tirpc(bytes in, record* out) {
    XDR x;
    ::xdrmem_create(&x, reinterpret_cast<char*>(in.data()), static_cast<u_int>(in.size()), XDR_DECODE);
    record r;
    r.fixed.resize(7);
    flat f{};
    const bool ok = ti_record(&x, &r, &f) && xdr_getpos(&x) == in.size();
    if (ok) {
        from_flat(r, f);
        *out = r;
    }
    XDR fr;
    fr.x_op = XDR_FREE;
    ti_record(&fr, &r, &f);
    return ok;
}

// Equal bytes are demanded first, then each library decodes what the other wrote. The fixed seed
// and the record number in the messages let a failing case be found again.
TEST(XdrVersusTirpc, SeededRecordsEncodeAlikeAndCrossDecode) {
    std::mt19937 rng(0x5EED);
    for (int n = 0; n < 400; ++n) {
        const record r = random_record(rng);
        const bytes ours = encode_ours(r);
        const bytes theirs = encode_tirpc(r);
        ASSERT_EQ(ours, theirs) << "record " << n;
        record a, b;
        ASSERT_TRUE(decode_ours(theirs, &a)) << "record " << n;
        ASSERT_TRUE(decode_tirpc(ours, &b)) << "record " << n;
        EXPECT_EQ(a, r) << "record " << n;
        EXPECT_EQ(b, r) << "record " << n;
    }
}

TEST(XdrVersusTirpc, CutEncodingsFailInBoth) {
    std::mt19937 rng(77);
    for (int n = 0; n < 40; ++n) {
        const bytes full = encode_ours(random_record(rng));
        // Steps of 1 to 7 bytes put cuts both on and inside units. Each cut is shorter than the
        // full encoding, whose last unit closes the chain, so no prefix can be a complete record.
        // The many partial decodes also exercise the free passes.
        for (size_t cut = 0; cut < full.size(); cut += 1 + rng() % 7) {
            const bytes part(full.begin(), full.begin() + static_cast<long>(cut));
            record a;
            EXPECT_FALSE(decode_ours(part, &a));
            EXPECT_FALSE(decode_tirpc(part, &a));
        }
    }
}

// The ez string8 form of a non-null string is the RFC string form.
TEST(XdrVersusTirpc, Ez8StringOfTextIsTheStandardString) {
    std::mt19937 rng(3);
    for (int n = 0; n < 50; ++n) {
        // At most 39 characters, so 4 bytes of length and 40 of padded text fit the 128-byte
        // buffers.
        std::string s = random_string(rng);
        char* p = s.data();
        uint8_t a[128], b[128];
        ks::xdr_stream x;
        ks::xdrmem_create(&x, a, sizeof a, ks::XDR_OP_ENCODE);
        ASSERT_TRUE(ks::xdr_ez_string8_nolimit(&x, &p));
        XDR t;
        ::xdrmem_create(&t, reinterpret_cast<char*>(b), sizeof b, XDR_ENCODE);
        ASSERT_TRUE(::xdr_wrapstring(&t, &p));
        ASSERT_EQ(ks::xdrs_getpos(&x), xdr_getpos(&t));
        EXPECT_EQ(std::memcmp(a, b, ks::xdrs_getpos(&x)), 0);
    }
}

// The one deliberate difference: doubles travel low-order word first.
TEST(XdrVersusTirpc, DoubleWordsAreSwapped) {
    for (double d : {1.0, -2.5, 3.141592653589793, 1e300}) {
        uint8_t a[8], b[8];
        ks::xdr_stream x;
        ks::xdrmem_create(&x, a, 8, ks::XDR_OP_ENCODE);
        ASSERT_TRUE(ks::xdr_double(&x, &d));
        XDR t;
        ::xdrmem_create(&t, reinterpret_cast<char*>(b), 8, XDR_ENCODE);
        ASSERT_TRUE(::xdr_double(&t, &d));
        // For 1.0 the standard bytes are 3F F0 00 00 00 00 00 00 and ours are 00 00 00 00 3F F0 00
        // 00. Byte order inside each word is the same, which the two half comparisons check. The
        // test values need halves that differ, or the swap would not show.
        EXPECT_NE(std::memcmp(a, b, 8), 0);
        EXPECT_EQ(std::memcmp(a, b + 4, 4), 0);
        EXPECT_EQ(std::memcmp(a + 4, b, 4), 0);
    }
}

}  // namespace
