// The region that the boot decompressor decodes the kernel into on the UEFI road, reserved once before the boot
// sequence runs.
//
// The lowest 34 MiB fit in the memory map is claimed; kernel_base is the 2 MiB boundary at most 0x3000 bytes
// below its start, or else the next 2 MiB boundary above it. The 32 MiB from kernel_base + 0x3000 stay reserved,
// the rest of the 34 MiB is given back, and the kernel is decoded and entered at kernel_base + 0x8000:
//
//   kernel_base          + 0x3000               + 0x8000                      + 0x3000 + 32 MiB
//   |--------------------|======================|=============================|
//    (given back, or       reserve_addr           kernel_address
//     below the fit)
//
// The placement depends on nothing but the memory map.
#ifndef TOVAK_UEFI_STUB_KERNEL_REGION_H
#define TOVAK_UEFI_STUB_KERNEL_REGION_H

#include <stdint.h>

#include "uefi_stub/efi/efi.h"

constexpr uint32_t kernel_region_allocation = 0x2200000;  // the lowest-fit allocation (34 MiB)
constexpr uint32_t kernel_base_alignment = 0x200000;      // kernel_base is a multiple of 2 MiB
constexpr uint32_t kernel_reservation_offset = 0x3000;    // kernel_base to reserve_addr; the most an allocation
                                                          // may lie above a 2 MiB boundary and still round down
constexpr uint32_t kernel_region_reservation = 0x2000000; // the kept reservation (32 MiB)
constexpr uint32_t kernel_address_offset = 0x8000;        // kernel_base to kernel_address

// Reserves the kernel region. On success: *kernel_address = kernel_base + 0x8000, *image_size = 0 (the size of a
// block at kernel_address that a failed boot releases: none), *reserve_addr = kernel_base + 0x3000 and
// *reserve_size = 32 MiB, which the caller releases when the boot fails. On failure (EFI_NOT_FOUND when no 34 MiB
// fit exists, or the memory-map failure) it prints "ERROR: Unable to allocate memory for uncompressed kernel.\n",
// leaves the outputs unwritten and nothing allocated.
EFI_STATUS reserve_kernel_region(uint32_t *kernel_address, uint32_t *image_size, uint32_t *reserve_addr,
                                 uint32_t *reserve_size);

#endif
