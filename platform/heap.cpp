// Private heaps over the process heap: each block is linked into its heap so
// that destroying the heap frees everything allocated from it.
#include "platform/heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/winerror.h"

namespace {

// Sits directly in front of the bytes given to the caller; the alignment of data makes those bytes
// fit for any ordinary type.
struct block_header {
    block_header* prev;
    block_header* next;
    alignas(std::max_align_t) unsigned char data[];
};

struct heap {
    unsigned options;
    std::mutex mutex;
    block_header* first = nullptr;
};

// Locks for its scope unless the heap was created with HEAP_NO_SERIALIZE. The options must not
// change in between, since the destructor tests them again to decide on the unlock.
struct maybe_lock {
    explicit maybe_lock(heap* h) : h_(h) {
        if (!(h_->options & HEAP_NO_SERIALIZE)) h_->mutex.lock();
    }
    ~maybe_lock() {
        if (!(h_->options & HEAP_NO_SERIALIZE)) h_->mutex.unlock();
    }
    heap* h_;
};

}  // namespace

HANDLE HeapCreate(unsigned options, size_t, size_t) {
    heap* h = new (std::nothrow) heap;
    if (h == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->options = options;
    return h;
}

void* HeapAlloc(HANDLE handle, unsigned flags, size_t size) {
    auto* h = static_cast<heap*>(handle);
    if (h == nullptr) return nullptr;
    // Keeps the sum with the header from wrapping: with a 16-byte header, a size 8 below the
    // maximum would wrap to a request of 7 bytes.
    if (size > static_cast<size_t>(-1) - sizeof(block_header)) return nullptr;
    auto* b = static_cast<block_header*>(flags & HEAP_ZERO_MEMORY ? calloc(1, sizeof(block_header) + size)
                                                                  : malloc(sizeof(block_header) + size));
    if (b == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only the linking needs the lock; the new block goes in front of the list.
    maybe_lock lock(h);
    b->prev = nullptr;
    b->next = h->first;
    if (h->first) h->first->prev = b;
    h->first = b;
    return b->data;
}

int HeapFree(HANDLE handle, unsigned, void* block) {
    auto* h = static_cast<heap*>(handle);
    if (h == nullptr) return 0;
    if (block == nullptr) return 1;
    // Steps back from the caller's pointer to the header, so the block must have come from
    // HeapAlloc on this same heap.
    auto* b = reinterpret_cast<block_header*>(static_cast<unsigned char*>(block) - offsetof(block_header, data));
    {
        maybe_lock lock(h);
        if (b->prev)
            b->prev->next = b->next;
        else
            h->first = b->next;
        if (b->next) b->next->prev = b->prev;
    }
    free(b);
    return 1;
}

int HeapDestroy(HANDLE handle) {
    auto* h = static_cast<heap*>(handle);
    if (h == nullptr) return 0;
    // Takes no lock, so no other thread may still be using the heap.
    block_header* b = h->first;
    while (b) {
        // The link is read before the block that holds it is freed.
        block_header* next = b->next;
        free(b);
        b = next;
    }
    delete h;
    return 1;
}
