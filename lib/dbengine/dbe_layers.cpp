// What the engine does while an upper layer is absent, and the engine's own
// layers that replace it.
#include "lib/dbengine/dbe_layers.h"

#include <atomic>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

int dbe_layers::o_setfile() { return DB_OKAY; }

int dbe_layers::o_fileinit(int) { return DB_OKAY; }

int dbe_layers::o_find(int, int32_t, int32_t* location) {
    *location = 0;
    return DB_OKAY;
}

int dbe_layers::o_write(int, bool*) {
    // Without the overflow log a logged transaction has nowhere to put a
    // page; writing it to its file would break the transaction.
    return db_err(DB_E_NO_WORK_FILE, 43, "no overflow log");
}

int dbe_layers::o_pzwrite(int) { return db_err(DB_E_NO_WORK_FILE, 62, "no overflow log"); }

int dbe_layers::o_reset(int) { return DB_OKAY; }

int dbe_layers::taf_open() { return DB_OKAY; }

int dbe_layers::taf_close() { return DB_OKAY; }

int dbe_layers::taf_recover() { return DB_OKAY; }

int dbe_layers::tjf_add_change(int, int64_t, const void*, int, int) { return DB_OKAY; }

int dbe_layers::tjf_close() { return DB_OKAY; }

int dbe_layers::trabort() {
    db_task_ctx* ctx = dbe_task();
    ctx->trans_id[0] = '\0';
    dio_clear_task();
    dio_pzclr();
    dio_g.ov_in_use = false;
    // The key files go back to what they were: every scan searches again.
    dbe_key_mark_all();
    return DB_OKAY;
}

int dbe_layers::keys_open() { return dbe_keys_open(); }

void dbe_layers::keys_close() { dbe_keys_close(); }

int dbe_layers::lm_open(int) { return db_err(DB_E_NO_LOCKMGR, 504); }

int dbe_layers::lm_close() { return DB_OKAY; }

namespace {

// The engine's own layers: the overflow log, the activity file, the journal
// and the lock manager.
class engine_layers final : public dbe_layers {
public:
    int o_setfile() override { return ::o_setfile(); }
    int o_fileinit(int file) override { return ::o_fileinit(file); }
    int o_find(int file, int32_t page, int32_t* location) override { return ::o_find(file, page, location); }
    int o_write(int entry, bool* to_file) override { return ::o_write(entry, to_file); }
    int o_pzwrite(int file) override { return ::o_pzwrite(file); }
    int o_reset(int db) override { return ::o_reset(db); }
    int taf_open() override { return ::taf_open(); }
    int taf_close() override { return ::taf_close(); }
    int taf_recover() override { return ::taf_recover(); }
    int tjf_add_change(int file, int64_t offset, const void* bytes, int length, int kind) override {
        return ::tjf_add_change(file, offset, bytes, length, kind);
    }
    int tjf_close() override { return ::tjf_close(); }
    int trabort() override { return dbe_trans_abort(); }
    int lm_open(int first_db) override { return dbe_lock_open(first_db); }
    int lm_close() override { return dbe_lock_close(); }
};

engine_layers g_engine;
std::atomic<dbe_layers*> g_layers{&g_engine};

}  // namespace

dbe_layers* dbe_layers_current() { return g_layers.load(std::memory_order_acquire); }

dbe_layers* dbe_layers_install(dbe_layers* layers) {
    return g_layers.exchange(layers != nullptr ? layers : &g_engine, std::memory_order_acq_rel);
}
