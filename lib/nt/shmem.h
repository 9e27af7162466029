// The shared memory area: a file-backed area that the processes of the product
// on one machine map together, divided into at most 24 sub-areas found by
// uuid. A named mutex serialises every change to an area across processes.
//
// Two areas per process at most: the global area (used when the process runs
// as the local system, or when a caller asks for it) and the private area of
// the process user. With ORVEL_DEBUG_SHMEM_FILE set to a path, that file is
// the only area, opened read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/guid.h"

struct shmem_area_t;     // one static record per area; never freed
struct shmem_subarea_t;  // a sub-area handle, made by shmem_create_subarea

enum {
    SHMEM_HEADER_SIZE = 616,
    SHMEM_MAX_SUBAREAS = 24,
    SHMEM_DEFAULT_AREA_SIZE = 0x300000,
};

// Opens the area (the first argument is not used). The first call of the
// process chooses it: the debug file, else the global area when `global` is
// non-zero or the process is the local system, else the private area. Later
// calls give the first call's state (a failed opening is not retried). 1, or
// 0; *area is the record either way (shmem_free_area on it makes the next
// call try again).
int shmem_create_area(void* ignored, int global, shmem_area_t** area);
// Unmaps and closes everything; the next shmem_create_area starts again.
// 1 when the area was open.
int shmem_free_area(shmem_area_t* area);
// Writable open area with a valid header: stamps the update time and writes
// the whole area back to its file. 1 when done.
int shmem_commit_area(shmem_area_t* area);
// 1 for a read-only, null or closed area.
int shmem_is_area_readonly(shmem_area_t* area);
// Wait for (at most 30 s) / release the area mutex; recursive for its owning
// thread. 1, or 0 on failure, time-out or a closed area. A read-only area has
// no mutex: locking succeeds at once.
int shmem_lock_area_mutex(shmem_area_t* area);
int shmem_unlock_area_mutex(shmem_area_t* area);

// Finds or makes the sub-area of uuid (size rounded up to 8; an existing one
// must have that size). A null area opens the private area first. 1 with a
// new handle in *handle (free with shmem_free_subarea), or 0.
int shmem_create_subarea(shmem_area_t* area, size_t size, const GUID* uuid, shmem_subarea_t** handle);
// The sub-area's first byte; null when the area is closed, its header is not
// valid or the entry does not lie inside the area.
void* shmem_get_subarea_addr(shmem_subarea_t* handle);
// The sub-area's size; 0 on the same failures.
size_t shmem_get_subarea_size(shmem_subarea_t* handle);
// Writable open area with a valid header: stamps the update time (no write
// back). 1 when done.
int shmem_commit_subarea(shmem_subarea_t* handle);
// Frees the handle (the sub-area stays). 0 when the area is not open; the
// handle is then kept.
int shmem_free_subarea(shmem_subarea_t* handle);
// The area mutex through a sub-area handle; as shmem_lock_area_mutex.
int shmem_lock_mutex(shmem_subarea_t* handle);
int shmem_unlock_mutex(shmem_subarea_t* handle);
// The area of a sub-area handle.
shmem_area_t* shmem_subarea_area(shmem_subarea_t* handle);

// For *cursor from 0 to the count of sub-areas minus one: 1 with the
// sub-area's address and size, and the cursor advanced. Past the end, or for
// a negative cursor: *cursor = -1 and 0.
int shmem_walk_subarea_info(shmem_area_t* area, int* cursor, void** address, size_t* size);

// The area report on standard output (problems on standard error).
void shmem_print_stats(shmem_area_t* area);
