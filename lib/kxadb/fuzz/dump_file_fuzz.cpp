// Fuzzes the loader's reading of a dump file: keywords and every record's
// fields. Whatever a record claims, what is read stays within its bounds.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/kxadb/kxa_dump_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr) {
        return 0;
    }
    kxa_dump_reader in(f);
    for (;;) {
        kxa_dump_kw kw{};
        std::string token;
        const int k = in.keyword(&kw, &token);
        if (k <= 0) {
            break;
        }
        kxa_dump_record rec;
        if (!kxa_dump_read_record(in, kw, &rec)) {
            break;
        }
        size_t texts = 0;
        for (const std::string& t : rec.t) {
            texts += t.size();
        }
        // Nothing read can be more than the input held.
        assert(texts <= size);
        assert(rec.dos.size() == rec.do_vobs.size());
        assert(rec.dos.size() + rec.subs.size() + rec.refs.size() + rec.u.size() <= size);
        if (kw == kxa_dump_kw::name || kw == kxa_dump_kw::vns_version) {
            assert(rec.t.size() == 1 && rec.t[0].size() < 256);
        }
    }
    std::fclose(f);
    return 0;
}
