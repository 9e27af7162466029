// Fuzzes the country table: any bytes as "recdb.ctb", loaded as an open
// loads it, then the sort order it gives used on a few strings, so that what
// the reader accepts must also be safe to compare with.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

void quiet(int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbe_mem_io mem;
    dbe_io_install(&mem);
    d_errhook(quiet, nullptr);
    mem.put("recdb.ctb", std::vector<uint8_t>(data, data + size));
    db_task_ctx* ctx = dbe_task();
    if (dbe_load_country_table(ctx) == DB_OKAY) {
        static const char* const words[] = {"", "a", "A", "ss", "#", "abc", "ABD", "\xff\x80", "zz top"};
        for (const char* a : words) {
            for (const char* b : words) {
                const int ab = dbe_ctb_compare(ctx, a, b, 8);
                const int ba = dbe_ctb_compare(ctx, b, a, 8);
                if ((ab < 0 && ba < 0) || (ab > 0 && ba > 0)) {
                    __builtin_trap();  // an order that contradicts itself
                }
            }
        }
    }
    // The next input starts from no table, as a fresh open does.
    ctx->ctb.reset();
    ctx->options &= ~DB_OPT_IGNORECASE;
    dbe_io_install(nullptr);
    return 0;
}
