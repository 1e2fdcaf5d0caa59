#include "uefi_stub/memory.h"

#include "support/string_routines.h"
#include "support/udiv.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"

namespace {

constexpr uint64_t four_gib = 0x100000000ull;

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

} // namespace

EFI_MEMORY_DESCRIPTOR memory_map_descriptor(const memory_map_record *map, uint32_t index)
{
    EFI_MEMORY_DESCRIPTOR descriptor;
    // The offset uses the firmware's stride, not the struct size: with a desc_size of 48, index 2
    // is read at byte 96. The index is not checked, so callers must stay below map_size /
    // desc_size.
    SUPPORT_NAME(memcpy)(&descriptor, map->descriptors() + index * map->desc_size, sizeof descriptor);
    return descriptor;
}

EFI_STATUS refill_memory_map(memory_map_record *map)
{
    map->map_size = map->capacity;
    UINTN size = map->capacity, key = 0, desc_size = 0;
    UINT32 desc_ver = 0;
    EFI_STATUS status = boot_services()->GetMemoryMap(
        &size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors()), &key, &desc_size, &desc_ver);
    if (efi_error(status)) {
        // The size reported then (EFI_BUFFER_TOO_SMALL gives the larger size needed) is no size of what the
        // record holds, which may stay installed: the record describes an empty map instead.
        map->map_size = 0;
        return status;
    }
    // Descriptors are stepped and counted by this size: one smaller than a descriptor (0 among them) makes a
    // map that cannot be read, refused here as the runtime map refuses it.
    if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
        map->map_size = 0;
        return EFI_INVALID_PARAMETER;
    }
    map->map_size = static_cast<uint32_t>(size);
    map->map_key = static_cast<uint32_t>(key);
    map->desc_size = static_cast<uint32_t>(desc_size);
    map->desc_ver = desc_ver;
    return status;
}

EFI_STATUS fetch_memory_map(memory_map_record **out, bool install)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 desc_ver = 0;
    // With a size of zero no map can fit, so EFI_BUFFER_TOO_SMALL is the one useful answer; it
    // brings the needed size and the descriptor stride.
    if (bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // Room for the map as it is now and for 32 more descriptors; a report too large for 32-bit sizes is as
    // unusable as a failed query.
    uint64_t capacity = (uint64_t)size + (uint64_t)memory_map_spare_descriptors * desc_size;
    if (capacity + sizeof(memory_map_record) > 0xFFFFFFFFull)
        return EFI_LOAD_ERROR;

    void *block = nullptr;
    EFI_STATUS status = bs->AllocatePool(pool_type, static_cast<UINTN>(capacity) + sizeof(memory_map_record), &block);
    if (efi_error(status))
        return status;
    auto *map = static_cast<memory_map_record *>(block);

    EFI_GUID guid = BOOT_MEMORY_MAP_CONFIG_TABLE_GUID;
    if (install) {
        // Installing may itself allocate memory and so change the map; doing it before the fill
        // lets the snapshot include that change.
        status = bs->InstallConfigurationTable(&guid, map);
        if (efi_error(status)) {
            bs->FreePool(map);
            return status;
        }
    }

    // refill_memory_map offers the firmware exactly this many bytes, so capacity must be set
    // before the call.
    map->capacity = static_cast<uint32_t>(capacity);
    status = refill_memory_map(map);
    if (efi_error(status)) {
        // The table entry goes before the block is freed, or it would point at released memory.
        if (install)
            bs->InstallConfigurationTable(&guid, nullptr);
        bs->FreePool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max)
{
    // The last byte of the highest whole page that ends at or below max (max 0xFFFFFFFF stays as it is).
    uint32_t limit = (max + 1) & ~(EFI_PAGE_SIZE - 1);
    if (limit == 0 && max != 0xFFFFFFFFu)
        return EFI_OUT_OF_RESOURCES;
    // For max 0x12345 limit is 0x12000 and the request is 0x11FFF. For max 0xFFFFFFFF limit wraps
    // to 0, and the 32-bit subtraction gives 0xFFFFFFFF again.
    EFI_PHYSICAL_ADDRESS block = limit - 1;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for_size(size), &block);
    if (!efi_error(status))
        *address = static_cast<uint32_t>(block);
    return status;
}

// The page count is derived again from size, so pass the size used for the allocation.
void free_page_block(uint32_t size, uint32_t address)
{
    if (size == 0)
        return;
    boot_services()->FreePages(address, pages_for_size(size));
}

EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum)
{
    memory_map_record *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (efi_error(status))
        return status;

    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    uint32_t pages = pages_for_size(size);
    // 64 bits are needed: a size of 0xFFFFF001 takes 0x100000 pages, which is exactly 4 GiB.
    uint64_t rounded = (uint64_t)pages * EFI_PAGE_SIZE;

    EFI_BOOT_SERVICES *bs = boot_services();
    status = EFI_NOT_FOUND;
    for (uint32_t i = 0; i < udiv32(map->map_size, map->desc_size).quotient; ++i) {
        EFI_MEMORY_DESCRIPTOR d = memory_map_descriptor(map, i);
        if (d.Type != EfiConventionalMemory)
            continue;
        if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE)
            continue;
        if (d.NumberOfPages < pages)
            continue;
        uint64_t start = d.PhysicalStart > minimum ? d.PhysicalStart : (uint64_t)minimum;
        // Rounds up, leaving aligned values alone: 0x100001 at alignment 0x200000 becomes
        // 0x200000. A start of 0 wraps to all ones and back to 0.
        start = ((start - 1) | (uint64_t)(alignment - 1)) + 1;
        if (start + rounded > d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE)
            continue;
        // Every address here is 32 bits wide: a fit must end at or below 4 GiB.
        if (start + rounded > four_gib)
            continue;
        EFI_PHYSICAL_ADDRESS block = start;
        // A refusal moves on to the next descriptor; higher addresses in the same range are not
        // tried.
        if (efi_error(bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &block)))
            continue;
        *address = static_cast<uint32_t>(start);
        status = EFI_SUCCESS;
        break;
    }
    bs->FreePool(map);
    return status;
}

EFI_STATUS copy_image_to_new_region(uint32_t *image_address, uint32_t image_size, uint32_t alloc_size,
                                    uint32_t preferred, uint32_t alignment, uint32_t minimum)
{
    if (image_address == nullptr || image_size == 0 || image_size > alloc_size)
        return EFI_INVALID_PARAMETER;

    // Already right if the firmware grants the preferred address; the fallback overwrites it only
    // on success.
    uint32_t new_address = preferred;
    EFI_PHYSICAL_ADDRESS block = preferred;
    if (efi_error(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for_size(alloc_size), &block))) {
        EFI_STATUS status = allocate_lowest_fit(alloc_size, alignment, &new_address, minimum);
        if (efi_error(status)) {
            stub_log(LOG_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    // Just image_size bytes are written; the rest of the new block is not cleared.
    SUPPORT_NAME(memcpy)(as_pointer(new_address), as_pointer(*image_address), image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}
