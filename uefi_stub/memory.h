// Memory services of the UEFI boot stub: snapshots of the firmware's memory map, page blocks below a highest
// address, and the lowest fit in the map at an alignment. Everything comes from the boot services of
// g_system_table; the routines keep no state between calls. Sizes and addresses are 32-bit values: 64-bit
// physical addresses are passed with a zero high word, and only the low word of a returned one is used.
#ifndef TOVAK_UEFI_STUB_MEMORY_H
#define TOVAK_UEFI_STUB_MEMORY_H

#include <stdint.h>

#include "uefi_stub/efi/efi.h"

// A snapshot of the memory map: this header, then `capacity` bytes of descriptors, in one pool block. When it is
// installed as the boot-memory-map configuration table the kernel reads it, so the layout is a format.
struct memory_map_record {
    uint32_t map_size; // capacity before every fill; then the bytes of descriptors the firmware wrote
    uint32_t desc_size; // stride from one descriptor to the next, as the firmware reports it
    uint32_t desc_ver;
    uint32_t map_key; // ExitBootServices takes it
    uint32_t capacity; // bytes available for descriptors
    uint32_t reserved; // never written

    uint8_t *descriptors() { return reinterpret_cast<uint8_t *>(this) + sizeof *this; }
    const uint8_t *descriptors() const { return reinterpret_cast<const uint8_t *>(this) + sizeof *this; }
};

static_assert(sizeof(memory_map_record) == 24);
static_assert(offsetof(memory_map_record, desc_size) == 4);
static_assert(offsetof(memory_map_record, desc_ver) == 8);
static_assert(offsetof(memory_map_record, map_key) == 12);
static_assert(offsetof(memory_map_record, capacity) == 16);

// GUID of the configuration table under which the final memory map is handed to the kernel.
#define BOOT_MEMORY_MAP_CONFIG_TABLE_GUID \
    EFI_GUID{0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}}

// Room left in a new record for this many descriptors more than the map had when it was measured.
constexpr uint32_t memory_map_spare_descriptors = 32;

// Bytes to whole 4 KiB pages, rounding up (a size of 0 is 0 pages; no overflow near 4 GiB).
constexpr uint32_t pages_for_size(uint32_t size)
{
    return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0);
}

// Descriptor `index` of a filled record, copied out (descriptors lie at the firmware's stride, which need not
// keep them 8-byte aligned).
EFI_MEMORY_DESCRIPTOR memory_map_descriptor(const memory_map_record *map, uint32_t index);

// Takes a snapshot of the memory map into a new record from the pool: EfiACPIReclaimMemory when `install` is
// set, and then installed as the boot-memory-map configuration table before it is filled; EfiLoaderData
// otherwise. On success *out receives the record, which the caller owns (an installed one is removed from the
// table before it is freed). A size query that does not answer EFI_BUFFER_TOO_SMALL gives EFI_LOAD_ERROR; a
// filled map whose descriptor size is below sizeof(EFI_MEMORY_DESCRIPTOR) gives EFI_INVALID_PARAMETER; other
// failures are the firmware's. After a failure nothing stays allocated or installed and *out is untouched.
EFI_STATUS fetch_memory_map(memory_map_record **out, bool install);

// Fills a record again from the firmware (map_size is reset to capacity first); the firmware's status, or
// EFI_INVALID_PARAMETER for a descriptor size below sizeof(EFI_MEMORY_DESCRIPTOR). On a failure map_size
// becomes 0 and map_key, desc_size and desc_ver keep their values.
EFI_STATUS refill_memory_map(memory_map_record *map);

// Allocates ceil(size / 4096) pages of EfiLoaderData that end at or below max; on success *address receives
// their start. The status of AllocatePages (EFI_OUT_OF_RESOURCES without a call when not one page lies below
// max).
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max);

// Releases ceil(size / 4096) pages at address; a size of 0 makes no firmware call. The firmware's status is
// dropped.
void free_page_block(uint32_t size, uint32_t address);

// Claims size bytes (whole pages of EfiLoaderData) at the lowest suitable address of the first fitting free range
// in map order: conventional, not hot-pluggable, from the larger of its start and minimum rounded up to alignment
// (at least 4096; a power of two), ending inside the range and at or below 4 GiB, and accepted by AllocatePages. On
// success *address receives the start. EFI_NOT_FOUND when no range fits (also when the firmware refused every
// fit); a failure to read the map is passed through. The map snapshot is freed in every case.
EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum);

// Moves an image into a new block of alloc_size bytes: at preferred when the firmware grants that address,
// otherwise at the lowest fit (alignment, minimum). Copies image_size bytes there and writes the new address
// back through *image_address; the old block is kept. EFI_INVALID_PARAMETER, with nothing done, for a null
// pointer, an empty image or an image larger than alloc_size.
EFI_STATUS copy_image_to_new_region(uint32_t *image_address, uint32_t image_size, uint32_t alloc_size,
                                    uint32_t preferred, uint32_t alignment, uint32_t minimum);

#endif
