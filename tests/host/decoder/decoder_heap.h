// The boot decompressor's real heap and CRC-32 table serve the decoder in these tests, installed over a heap of
// the test's own (see decompressor/host_runtime_layout.h).
#ifndef TOVAK_TESTS_HOST_DECODER_DECODER_HEAP_H
#define TOVAK_TESTS_HOST_DECODER_DECODER_HEAP_H

#include <stddef.h>

// Installs the runtime afresh with a heap of heap_size bytes (at most the boot's 64 KiB): no block carved, CRC-32
// table filled.
void decoder_heap_install(size_t heap_size = 0x10000);
// Blocks handed out and not yet returned.
int decoder_heap_live_blocks();
// True when the next block would start at the heap's start again.
bool decoder_heap_back_at_start();

#endif
