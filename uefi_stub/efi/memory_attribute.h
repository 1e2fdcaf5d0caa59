// The memory-attribute protocol: read, set and clear access attributes (EFI_MEMORY_RO, EFI_MEMORY_XP, ...)
// of a page-aligned region.
#ifndef TOVAK_UEFI_STUB_EFI_MEMORY_ATTRIBUTE_H
#define TOVAK_UEFI_STUB_EFI_MEMORY_ATTRIBUTE_H

#include "uefi_stub/efi/memory.h"
#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Declares the firmware calls that query and change the access rights of memory, addressed by
// 64-bit physical base and byte length. A change is made as a pair of steps, since one call only
// adds attribute bits and the other only removes them.
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID \
    EFI_GUID{0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}}

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

// One value is returned for the whole region, so the call fails when the pages in it do not share
// the same attributes.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 *Attributes);
// Adds the given bits and leaves the others alone. Making writable, non-executable pages read-only
// and executable thus takes a set of EFI_MEMORY_RO and a clear of EFI_MEMORY_XP.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                        UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
    EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
    EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};

EFI_ABI_CHECK(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 4);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8);

#endif
