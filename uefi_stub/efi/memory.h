// Memory types, allocation types, attribute bits and the memory descriptor of the firmware's memory map.
#ifndef TOVAK_UEFI_STUB_EFI_MEMORY_H
#define TOVAK_UEFI_STUB_EFI_MEMORY_H

#include "uefi_stub/efi/types.h"

enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
    MaxAllocateType = 3,
};

#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12

// Attribute bits of a memory descriptor (and of the memory-attribute protocol).
#define EFI_MEMORY_UC 0x0000000000000001ull
#define EFI_MEMORY_WC 0x0000000000000002ull
#define EFI_MEMORY_WT 0x0000000000000004ull
#define EFI_MEMORY_WB 0x0000000000000008ull
#define EFI_MEMORY_UCE 0x0000000000000010ull
#define EFI_MEMORY_WP 0x0000000000001000ull
#define EFI_MEMORY_RP 0x0000000000002000ull
#define EFI_MEMORY_XP 0x0000000000004000ull
#define EFI_MEMORY_NV 0x0000000000008000ull
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ull
#define EFI_MEMORY_RO 0x0000000000020000ull
#define EFI_MEMORY_SP 0x0000000000040000ull
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ull
#define EFI_MEMORY_HOT_PLUGGABLE 0x0000000000100000ull
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

#define EFI_MEMORY_DESCRIPTOR_VERSION 1u

// One entry of the memory map. Firmware may report a descriptor size larger than this structure: entries are
// always stepped by the reported size.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    EFI_ALIGN64 EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_ALIGN64 EFI_VIRTUAL_ADDRESS VirtualStart;
    EFI_ALIGN64 UINT64 NumberOfPages;
    EFI_ALIGN64 UINT64 Attribute;
};

EFI_ABI_CHECK(sizeof(EFI_MEMORY_TYPE) == 4);
EFI_ABI_CHECK(sizeof(EFI_ALLOCATE_TYPE) == 4);
EFI_ABI_CHECK(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
EFI_ABI_CHECK(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

#endif
