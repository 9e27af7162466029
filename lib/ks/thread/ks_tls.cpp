// The base library's per-thread result block: one zeroed block per thread,
// carved from the thread's own memory area and freed with it when the
// thread ends.
#include "lib/ks/thread/ks_tls.h"

#include <atomic>

#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/thread/tvthread.h"

namespace {

tvthread_key_t g_key;
tvthread_once_t g_once = TVTHREAD_ONCE_INIT;
std::atomic<bool> g_key_made{false};
std::atomic<int> g_in_use{0};

// The line the failure names, whatever line of this file stops the process.
constexpr int kPanicLine = 140;

void ks_tls_key_create() {
    if (g_key_made.load(std::memory_order_acquire)) return;
    if (tvthread_key_create(&g_key, ks_tls_destroy) == 0) g_key_made.store(true, std::memory_order_release);
}

void free_field(char** field) {
    stg_free(*field);
    *field = nullptr;
}

void default_date(ks_tls_block* b) {
    free_field(&b->date_token_date_time);
    free_field(&b->date_token_date);
    free_field(&b->date_token_date_time_pname);
    free_field(&b->date_token_utc);
    free_field(&b->date_token_short_date_time);
}

void default_imsg_catalog(ks_tls_block* b) { free_field(&b->imsg_catalog_text); }

void default_imsg_app(ks_tls_block* b) { free_field(&b->imsg_app_name); }

void default_fileutl(ks_tls_block* b) {
    stg_free(b->fileutl_sd);
    b->fileutl_sd = nullptr;
    b->fileutl_sd_size = 0;
}

void default_sysutl(ks_tls_block* b) {
    free_field(&b->sysutl_full_name_login);
    free_field(&b->sysutl_full_name);
    free_field(&b->sysutl_group_name);
    free_field(&b->sysutl_login_name);
}

constexpr ks_tls_cleanup_t kDefaults[KS_TLS_CLEANUP_COUNT] = {
    default_date, default_imsg_catalog, default_imsg_app, default_fileutl, default_sysutl,
};

std::atomic<ks_tls_cleanup_t> g_cleanups[KS_TLS_CLEANUP_COUNT] = {};

}  // namespace

ks_tls_block* ks_tls_get() {
    tvthread_once(&g_once, ks_tls_key_create);
    if (!g_key_made.load(std::memory_order_acquire)) pfm_panic(__FILE__, kPanicLine);
    if (void* v = tvthread_get_tls(g_key)) return static_cast<ks_tls_block*>(v);

    auto* block = static_cast<ks_tls_block*>(tvthread_alloc_tls(sizeof(ks_tls_block)));
    if (!block) pfm_panic(__FILE__, kPanicLine);
    if (tvthread_set_tls(g_key, block) != 0) {
        tvthread_free_tls(block);
        pfm_panic(__FILE__, kPanicLine);
    }
    g_in_use.store(1, std::memory_order_release);
    return block;
}

int ks_tls_in_use() { return g_in_use.load(std::memory_order_acquire); }

char* ks_tls_buffer(char* ks_tls_block::*field, size_t size) {
    ks_tls_block* block = ks_tls_get();
    if (block->*field == nullptr) block->*field = static_cast<char*>(stg_alloc(block->area, size));
    return block->*field;
}

void ks_tls_set_cleanup(int stage, ks_tls_cleanup_t proc) {
    if (stage < 0 || stage >= KS_TLS_CLEANUP_COUNT) return;
    g_cleanups[stage].store(proc, std::memory_order_release);
}

void ks_tls_destroy(void* block) {
    if (!block) return;
    auto* b = static_cast<ks_tls_block*>(block);
    // While the clean-ups run (they may trace), the thread's block is still
    // this one: a fresh block made now would outlive the thread.
    void* prev = g_key_made.load(std::memory_order_acquire) ? tvthread_get_tls(g_key) : nullptr;
    if (g_key_made.load(std::memory_order_acquire)) tvthread_set_tls(g_key, b);
    for (int stage = 0; stage < KS_TLS_CLEANUP_COUNT; ++stage) {
        ks_tls_cleanup_t proc = g_cleanups[stage].load(std::memory_order_acquire);
        (proc ? proc : kDefaults[stage])(b);
    }
    if (g_key_made.load(std::memory_order_acquire)) tvthread_set_tls(g_key, prev == b ? nullptr : prev);
    // The block lives in its own area: freeing the area frees the block and
    // every buffer carved from it.
    tvthread_free_tls(b);
}
