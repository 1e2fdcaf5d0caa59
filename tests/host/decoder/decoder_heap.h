// The heap the decoder takes its state from in these tests, with a count of live blocks and injected refusals.
#ifndef TOVAK_TESTS_HOST_DECODER_DECODER_HEAP_H
#define TOVAK_TESTS_HOST_DECODER_DECODER_HEAP_H

#include <stdint.h>

// Blocks handed out and not yet returned.
int decoder_heap_live_blocks();
// The next `granted` requests succeed, every later one is refused; -1 grants all.
void decoder_heap_refuse_after(int granted);

#endif
