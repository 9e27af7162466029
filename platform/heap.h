// Private heaps: a heap hands out blocks and frees every block it still
// holds when it is destroyed.
#pragma once

#include <cstddef>

typedef void* HANDLE;

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_ZERO_MEMORY 0x00000008u

// A growable heap (maximum 0); null when out of memory. Without
// HEAP_NO_SERIALIZE the heap may be used by several threads.
HANDLE HeapCreate(unsigned options, size_t initial_size, size_t maximum_size);
void* HeapAlloc(HANDLE heap, unsigned flags, size_t size);  // null when out of memory
int HeapFree(HANDLE heap, unsigned flags, void* block);     // nonzero on success
int HeapDestroy(HANDLE heap);                               // frees every block
