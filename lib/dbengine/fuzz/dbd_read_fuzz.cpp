// Fuzzes the dictionary reader: any bytes as a dictionary image. An image
// that the reader accepts is then opened, initialised and used through the
// page cache on in-memory files, so that whatever the checks let through
// must also be safe to use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_dict.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

void quiet(int, const char*) {}

void exercise(const dbe_dictionary& d) {
    db_task_ctx* ctx = dbe_task();
    if (d_init(nullptr, CURR_DB) != DB_OKAY) {
        return;
    }
    const dbe_db_entry& db = ctx->seldb();
    for (int f = 0; f < db.files; ++f) {
        const int file = db.file_base + f;
        int32_t slot = 0;
        if (ctx->files[size_t(file)].type == 'k') {
            dio_set_key_file(file);
            uint8_t* node = nullptr;
            dio_get(1, &node, false);
            if (dio_pzalloc(file, &slot) == DB_OKAY) {
                dio_pzdel(file, slot);
            }
        } else if (dio_pzalloc(file, &slot) == DB_OKAY) {
            std::vector<uint8_t> rec(size_t(ctx->files[size_t(file)].slot_size), 0x5A);
            rec[0] = 1;
            rec[1] = 0;
            dio_write(db_addr_make(unsigned(f), uint32_t(slot)), rec.data(), false);
            dio_pzdel(file, slot);
        }
    }
    dio_flush();
    (void)d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbe_dictionary d;
    std::string why;
    const int rc = dbd_read_image(data, size, &d, &why);
    if (rc == DB_OKAY) {
        // What was accepted writes back to the same tables.
        const std::vector<uint8_t> again = dbd_image(d);
        dbe_dictionary back;
        if (dbd_read_image(again.data(), again.size(), &back, &why) != DB_OKAY || back.records != d.records ||
            back.fields != d.fields) {
            __builtin_trap();
        }
    }
    dbe_mem_io mem;
    dbe_io_install(&mem);
    d_errhook(quiet, nullptr);
    mem.put("fz.dbd", std::vector<uint8_t>(data, data + size));
    if (d_open("fz", "o", nullptr) == DB_OKAY) {
        if (rc != DB_OKAY) {
            __builtin_trap();  // the engine accepted what the reader refused
        }
        // Keep each run small: a few files of moderate pages.
        if (d.files.size() <= 16) {
            exercise(d);
        }
        d_close(nullptr);
    }
    dbe_io_install(nullptr);
    return 0;
}
