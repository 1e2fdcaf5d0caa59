// Layout of the cache method table and the slot offsets through which the three cache entries reach their
// method, shared by the assembly that builds the table and the tests that read it back out of the image.
#ifndef TOVAK_DECOMPRESSOR_CACHE_METHODS_H
#define TOVAK_DECOMPRESSOR_CACHE_METHODS_H

#define CACHE_ROW_ID 0          // word: the MIDR value to match
#define CACHE_ROW_MASK 4        // word: the MIDR bits that must equal the id's
#define CACHE_SLOT_ON 8         // one instruction: branch to the on method, or return
#define CACHE_SLOT_OFF 12       // one instruction: the off method
#define CACHE_SLOT_FLUSH 16     // one instruction: the flush method
#define CACHE_ROW_SIZE 20
#define CACHE_ROW_COUNT 19

// Bit 0 of the kernel-address word (r4): the caches have not been turned on yet, or the MMU was off at the
// UEFI hand-over, so the data cache holds nothing that must be written back.
#define CACHES_DEFERRED 1

#endif  // TOVAK_DECOMPRESSOR_CACHE_METHODS_H
