// The process framework: exit handlers, signals, raises with cleanup records,
// the raise-inhibit count and the fatal paths.
#pragma once

#include <cstdint>

struct tvthread_state;

// The framework's per-thread block.
struct pfm_tls_block {
    tvthread_state* state;     // cached state record of the thread
    struct cl_rec* cl_rec_root;  // innermost armed cleanup record
    int32_t pfm_inh_count;     // raises are delivered only while 0
    int32_t pfm_inh_susp;
};

// The calling thread's framework block, made on first use.
pfm_tls_block* pfm_get_tls();

void pfm_inhibit();
void pfm_enable();
int pfm_inhibit_count();
void pfm_test_raise(pfm_tls_block* block);

[[noreturn]] void pfm_assert_fail(const char* expression, const char* file, int line);
[[noreturn]] void pfm_panic(const char* file, int line);
[[noreturn]] void pfm_abort(const char* message, const char* file, int line);

#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, __FILE__, __LINE__))
