// decompressor_heap: a bump allocator over [heap_start, heap_end) for the XZ decoder's state (heap_end 0: up to
// the top of the address space). Blocks start at multiples of 8 and carry no header; memory comes back only
// when every live block has been returned.
#include "decompressor/payload_runtime.h"
#include "decompressor/runtime_layout.h"

extern "C" void *heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t *next = link_address<uintptr_t>(LINK_HEAP_NEXT);
    const uintptr_t start = *link_address<uintptr_t>(LINK_HEAP_START);
    const uintptr_t end = *link_address<uintptr_t>(LINK_HEAP_END);

    const uintptr_t p = *next != 0 ? *next : start;
    // The block [aligned, aligned + size) must end below end. Compared as distances from start, so that nothing
    // wraps around the top of the address space and a heap may end there (end 0).
    const uintptr_t room = end - start;
    if (p - start > room)
        return nullptr;
    const uintptr_t padding = (0u - p) & 7u;
    const uintptr_t left = room - (p - start);
    if (padding >= left)
        return nullptr;
    const uintptr_t aligned = p + padding;
    if (static_cast<uintptr_t>(size) >= left - padding)
        return nullptr;

    *next = aligned + static_cast<uintptr_t>(size);
    *link_address<int32_t>(LINK_HEAP_LIVE_BLOCKS) += 1;
    return reinterpret_cast<void *>(aligned);
}

extern "C" void heap_release(void *)
{
    int32_t *live = link_address<int32_t>(LINK_HEAP_LIVE_BLOCKS);
    // A release with no block live is a caller's mistake; counting it would let a later release rewind the heap
    // under a block that is still in use, so it changes nothing.
    if (*live <= 0)
        return;
    *live -= 1;
    if (*live == 0)
        *link_address<uintptr_t>(LINK_HEAP_NEXT) = *link_address<uintptr_t>(LINK_HEAP_START);
}
