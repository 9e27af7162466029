// The compression codec. The compressor's choices (hash, chains, probe limit,
// tie-break) are fixed so that its output is reproducible byte for byte.
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/rpc/compress.h"

namespace ks_rpc {

namespace {

constexpr uint32_t kHashSize = 8091;
constexpr uint32_t kWindow = 4096;  // farthest copy distance
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 34;
constexpr int kMaxProbes = 11;
constexpr size_t kHeader = 5;
constexpr int kMsgBadFormat = 13;  // "Bad format number for \"%s\"\n"
constexpr int kMsgNoStorage = 15;  // "Unable to allocate storage.\n"

struct chain_entry {
    uint32_t pos;
    chain_entry* next;
};

class bit_writer {
public:
    explicit bit_writer(unsigned char* out) : out_(out) {}
    void put(uint32_t value, int nbits) {
        acc_ = (acc_ << nbits) | (value & ((1u << nbits) - 1));
        count_ += nbits;
        while (count_ >= 8) {
            count_ -= 8;
            out_[pos_++] = static_cast<unsigned char>(acc_ >> count_);
        }
        acc_ &= (uint64_t{1} << count_) - 1;
    }
    // The 7 zero bits after the last token, of which only whole bytes are kept.
    size_t finish() {
        put(0, 7);
        return pos_;
    }

private:
    unsigned char* out_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;
    int count_ = 0;
};

uint32_t hash_at(const unsigned char* p) {
    const uint32_t b0 = p[0], b1 = p[1], b2 = p[2];
    return (b0 * (b0 + 8 * b1 + 64 * b2)) % kHashSize;
}

void put_literal(bit_writer& w, unsigned char byte) {
    if (byte < 0x80)
        w.put(byte, 8);
    else
        w.put(0x100u | byte, 9);
}

// Frees the partial output first: the message may deliver a raise.
char* bad_format(char* out) {
    stg_free(out);
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgBadFormat, "compressed data");
    return nullptr;
}

class bit_reader {
public:
    bit_reader(const unsigned char* data, uint64_t nbits) : data_(data), nbits_(nbits) {}
    bool has(uint32_t n) const { return nbits_ - pos_ >= n; }
    // Caller checks has(n) first; n is at most 19.
    uint32_t peek(uint32_t n) const {
        uint32_t v = 0;
        for (uint64_t i = pos_; i < pos_ + n; ++i) v = (v << 1) | ((data_[i >> 3] >> (7 - (i & 7))) & 1u);
        return v;
    }
    uint32_t read(uint32_t n) {
        const uint32_t v = peek(n);
        pos_ += n;
        return v;
    }

private:
    const unsigned char* data_;
    uint64_t nbits_;
    uint64_t pos_ = 0;
};

// The token stream of data into out (room for the worst case), chains in area.
// Only plain data lives here: a raise may unwind through this frame.
bool compress_tokens(stg_area_t area, uint32_t length, const unsigned char* in, unsigned char* out, size_t* written) {
    auto** heads = static_cast<chain_entry**>(stg_alloc(area, kHashSize * sizeof(chain_entry*)));
    if (heads == nullptr) return false;
    std::memset(heads, 0, kHashSize * sizeof(chain_entry*));
    bit_writer w(out);
    uint32_t p = 0;
    while (length - p >= kMinMatch) {
        const uint32_t cap = length - p < kMaxMatch ? length - p : kMaxMatch;
        const uint32_t h = hash_at(in + p);

        // Newest entries first; among equal lengths the newest wins.
        uint32_t best_len = 0, best_pos = 0;
        int probes = 0;
        for (chain_entry* e = heads[h]; e != nullptr && probes < kMaxProbes && best_len < cap; e = e->next) {
            if (p - e->pos > kWindow) break;
            ++probes;
            if (in[e->pos + best_len] != in[p + best_len]) continue;
            uint32_t n = 0;
            while (n < cap && in[e->pos + n] == in[p + n]) ++n;
            if (n > best_len) {
                best_len = n;
                best_pos = e->pos;
            }
        }

        chain_entry* head = heads[h];
        if (head != nullptr && p - head->pos > kWindow) {
            head->pos = p;  // a stale head is reused in place
        } else {
            auto* e = static_cast<chain_entry*>(stg_alloc(area, sizeof(chain_entry)));
            if (e == nullptr) return false;
            e->pos = p;
            e->next = head;
            heads[h] = e;
        }

        if (best_len >= kMinMatch) {
            w.put(2, 2);
            w.put(p - best_pos - 1, 12);
            w.put(best_len - kMinMatch, 5);
            p += best_len;
        } else {
            put_literal(w, in[p]);
            ++p;
        }
    }
    for (; p < length; ++p) put_literal(w, in[p]);
    *written = w.finish();
    return true;
}

void delete_area(stg_area_t volatile* area) {
    stg_area_t a = *area;
    *area = STG_AREA_NULL;
    if (a != STG_AREA_NULL) stg_delete_area(&a);
}

}  // namespace

char* compress_compress(uint32_t length, const char* data, uint32_t* out_length) {
    if (length >= 0x80000000u) return nullptr;  // out of the format's reach
    // A raise while the chains exist deletes them (and the output) and is then
    // passed on; nothing here may need a destructor (the raise is a longjmp).
    char* volatile out = nullptr;
    stg_area_t volatile area = STG_AREA_NULL;
    cl_rec rec{};
    if (const int status = PFM_CLEANUP_START(&rec, 0)) {
        delete_area(&area);
        stg_free(out);
        pfm_raise(status);
        return nullptr;
    }
    out = static_cast<char*>(stg_malloc(static_cast<size_t>(length * 1.25) + 32));
    if (out != nullptr) area = stg_create_area(32000);
    size_t written = 0;
    bool ok = false;
    if (area != STG_AREA_NULL) {
        auto* obuf = reinterpret_cast<unsigned char*>(out);
        obuf[0] = 1;
        obuf[1] = static_cast<unsigned char>(length >> 24);
        obuf[2] = static_cast<unsigned char>(length >> 16);
        obuf[3] = static_cast<unsigned char>(length >> 8);
        obuf[4] = static_cast<unsigned char>(length);
        ok = compress_tokens(area, length, reinterpret_cast<const unsigned char*>(data), obuf + kHeader, &written);
    }
    delete_area(&area);
    pfm_cleanup_rls(&rec);
    char* result = out;
    if (!ok) {
        stg_free(result);
        return nullptr;
    }
    *out_length = static_cast<uint32_t>(kHeader + written);
    return result;
}

char* compress_uncompress(uint32_t length, const char* data, uint32_t* out_length) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    if (length < kHeader || in[0] != 1) return bad_format(nullptr);
    const uint32_t total = (uint32_t{in[1]} << 24) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 8) | in[4];
    const uint64_t nbits = uint64_t{length - kHeader} * 8;
    // The header is not trusted with the allocation: no stream of nbits can
    // expand past one longest copy per 19 bits and two literals in the rest.
    if (total > nbits / 19 * kMaxMatch + 2) return bad_format(nullptr);
    auto* out = static_cast<unsigned char*>(stg_malloc(total));
    if (out == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgNoStorage);
        return nullptr;
    }
    char* const result = reinterpret_cast<char*>(out);
    bit_reader r(in + kHeader, nbits);
    uint32_t produced = 0;
    while (produced < total) {
        if (!r.has(8)) return bad_format(result);
        const uint32_t kind = r.peek(2);
        if (kind < 2) {
            out[produced++] = static_cast<unsigned char>(r.read(8));
        } else if (kind == 3) {
            if (!r.has(9)) return bad_format(result);
            out[produced++] = static_cast<unsigned char>(r.read(9));
        } else {
            if (!r.has(19)) return bad_format(result);
            const uint32_t distance = (r.read(14) & 0xFFFu) + 1;
            const uint32_t len = r.read(5) + kMinMatch;
            if (distance > produced || len > total - produced) return bad_format(result);
            // One byte at a time: a copy may overlap what it produces.
            for (uint32_t i = 0; i < len; ++i, ++produced) out[produced] = out[produced - distance];
        }
    }
    *out_length = total;
    return result;
}

}  // namespace ks_rpc
