// Tightens the firmware's page attributes over an image region through the memory-attribute protocol: the code
// part read-only and executable, the data part non-executable.
#ifndef TOVAK_UEFI_STUB_MEMORY_PROTECTION_H
#define TOVAK_UEFI_STUB_MEMORY_PROTECTION_H

#include "uefi_stub/efi/types.h"

// The region is [base, base + size), its code part [base, base + code_size) and its data part the rest;
// code_size must not exceed size. An empty part gets no attribute call (firmware refuses a zero length). Best
// effort: firmware without the protocol is left alone in silence, every failed call is a warning that ends the
// operation, and nothing done before a failure is undone.
void protect_image_memory(UINT32 base, UINT32 size, UINT32 code_size);

#endif
