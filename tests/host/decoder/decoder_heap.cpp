/*
 * Keeps one static runtime for the decoder tests, reinstalled with a chosen heap limit and then
 * queried for leftover blocks.
 */
#include "decoder_heap.h"

#include "decompressor/host_runtime_layout.h"

namespace {
host_runtime runtime;
}

void decoder_heap_install(size_t heap_size) {
    runtime.install();
    // Larger requests are cut to the array's size.
    size_t size = heap_size < sizeof runtime.heap ? heap_size : sizeof runtime.heap;
    runtime.zero.heap_end = runtime.zero.heap_start + size;
}

int decoder_heap_live_blocks() { return runtime.zero.heap_live_blocks; }

bool decoder_heap_back_at_start() {
    return runtime.zero.heap_next == 0 || runtime.zero.heap_next == runtime.zero.heap_start;
}
