// The memory layer: checked heap wrappers and memory areas that hand out
// 8-byte-aligned blocks released all at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"

struct stg_area;
typedef stg_area* stg_area_t;

#define STG_AREA_NULL (static_cast<stg_area_t>(nullptr))
// Handle 1 stands for the plain heap in stg_alloc and stg_area_strdup.
#define STG_AREA_HEAP (reinterpret_cast<stg_area_t>(static_cast<uintptr_t>(1)))

// On failure each prints "No more memory available.", sets ENOMEM and
// returns null. A size of 0 is taken as 1.
void* stg_malloc(size_t size);
void* stg_realloc(void* ptr, size_t size);  // failure leaves ptr valid
void stg_free(void* ptr);                   // null does nothing
char* stg_strdup(const char* str);          // str must not be null

stg_area_t stg_create_area(size_t size);
void stg_set_incr(stg_area_t area, size_t incr);
void stg_set_growth(stg_area_t area, double factor);  // ignored unless above 1.0
void stg_set_zero(stg_area_t area);
void* stg_alloc(stg_area_t area, size_t size);
char* stg_area_strdup(stg_area_t area, const char* str);  // null str gives null
void stg_free_area(stg_area_t area, int keep);
void stg_delete_area(stg_area_t* area);  // sets *area to null
void stg_dump_area(stg_area_t area);
void stg_dump();

// As the plain forms, but outside checking mode and without traces; used by
// the thread library for thread-local blocks.
stg_area_t stg_create_area_quiet(size_t size);
void* stg_alloc_quiet(stg_area_t area, size_t size);
void stg_free_area_quiet(stg_area_t area, int keep);
void stg_delete_area_quiet(stg_area_t* area);

// Hooks for an outside memory checker; none runs here.
int SievexIsRunning();
void SievexMarkAsInitialized(const void* ptr, size_t size);
void SievexMarkAsUninitialized(const void* ptr, size_t size);

// Message table of the module (catalog "ks_lib", module "ks/stg", set 6).
const imsg_msg_table_t* _stg_ks_msg_table_adr();
