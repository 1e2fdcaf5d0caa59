// What the XZ decoder takes from the program it is linked into. In the boot image these are the boot
// decompressor's bump heap and its CRC-32 table (filled before each decoding run); host tools, tests, benchmarks
// and fuzzers link the same routines.
#ifndef TOVAK_XZ_XZ_ENV_H
#define TOVAK_XZ_XZ_ENV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A block of size bytes aligned to 8, or NULL. size is taken as signed.
void *heap_alloc(int32_t size);
// Returns one block; the address is not examined.
void heap_release(void *block);
// The 256-entry CRC-32 table (reflected polynomial 0xEDB88320), already filled by the caller of the decoder.
const uint32_t *crc32_table_address(void);

#ifdef __cplusplus
}
#endif

#endif
