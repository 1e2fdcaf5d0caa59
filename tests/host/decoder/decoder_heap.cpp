// A stand-in for the boot decompressor's heap: blocks from malloc, so the sanitizer sees every overrun.
#include "decoder_heap.h"

#include <stdlib.h>

#include "xz/xz_env.h"

namespace {
int live_blocks;
int grants_left = -1;
uint32_t table[256];
}  // namespace

int decoder_heap_live_blocks() { return live_blocks; }
void decoder_heap_refuse_after(int granted) { grants_left = granted; }

extern "C" void *heap_alloc(int32_t size) {
    if (size < 0 || grants_left == 0) return nullptr;
    if (grants_left > 0) --grants_left;
    ++live_blocks;
    return aligned_alloc(8, (size_t(size) + 7) / 8 * 8 + 8);
}

extern "C" void heap_release(void *block) {
    --live_blocks;
    free(block);
}

extern "C" const uint32_t *crc32_table_address(void) {
    if (table[1] != 0) return table;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}
