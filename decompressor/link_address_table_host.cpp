// On the host there is no image data section: a program that links the decoding runtime gets this table (unless
// it defines its own) and fills it, for instance with host_runtime_layout.h.
#if defined(TOVAK_HOST)
#include "decompressor/runtime_layout.h"

extern "C" {
__attribute__((weak)) uintptr_t link_address_table[LINK_ADDRESS_WORDS];
}
#endif
