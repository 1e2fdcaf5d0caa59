#include "uefi_stub/exit_boot.h"

extern "C" {
#include <libfdt.h>
}

#include "decompressor/uefi_handover.h"
#include "support/string_routines.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_options.h"

namespace {

constexpr uint64_t window_block = 0x10000;   // virtual addresses keep the offset within their 64 KiB block
constexpr uint64_t window_large = 0x200000;  // a 2 MiB aligned region of at least 2 MiB stays 2 MiB aligned

// The 64-bit fields of a descriptor, which lies at the firmware's stride and need not be 8-byte aligned.
uint64_t load_u64(const uint8_t *at)
{
    uint64_t value;
    SUPPORT_NAME(memcpy)(&value, at, sizeof value);
    return value;
}

void store_u64(uint8_t *at, uint64_t value)
{
    SUPPORT_NAME(memcpy)(at, &value, sizeof value);
}

constexpr uint32_t physical_start_at = offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart);
constexpr uint32_t virtual_start_at = offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart);
constexpr uint32_t pages_at = offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages);
constexpr uint32_t attribute_at = offsetof(EFI_MEMORY_DESCRIPTOR, Attribute);
// The descriptor starts with a 32-bit Type, so four bytes of padding precede PhysicalStart. The
// raw byte accesses below rely on these offsets, and a different structure layout stops the build
// here.
static_assert(physical_start_at == 8 && virtual_start_at == 16 && pages_at == 24 && attribute_at == 32);

bool is_runtime(const uint8_t *descriptor)
{
    return (load_u64(descriptor + attribute_at) & EFI_MEMORY_RUNTIME) != 0;
}

// True only when the property already exists with exactly four bytes: fdt_setprop_inplace refuses
// another length, so the tree never grows or shifts.
bool patch_be32(void *tree, int node, const char *name, uint32_t value)
{
    uint8_t cell[4];
    store_be32(cell, value);
    return fdt_setprop_inplace(tree, node, name, cell, sizeof cell) == 0;
}

} // namespace

EFI_STATUS alloc_runtime_list_buffer(uint8_t **list, uint32_t *size, uint32_t *desc_size, uint32_t *desc_ver)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN map_size = 0, key = 0, descriptor_size = 0;
    UINT32 descriptor_version = 0;
    // A query with no buffer is expected to fail with EFI_BUFFER_TOO_SMALL; that answer is what
    // fills in the map size and the descriptor size.
    if (bs->GetMemoryMap(&map_size, nullptr, &key, &descriptor_size, &descriptor_version) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    void *buffer = nullptr;
    // Sized for the whole map although only runtime descriptors are stored, so the space of all
    // other entries is slack if the final map has more runtime regions.
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, map_size, &buffer);
    if (efi_error(status))
        return status;
    *list = static_cast<uint8_t *>(buffer);
    *size = static_cast<uint32_t>(map_size);
    *desc_size = static_cast<uint32_t>(descriptor_size);
    *desc_ver = descriptor_version;
    return EFI_SUCCESS;
}

EFI_STATUS assign_runtime_virtual_addresses(uint8_t *descriptors, uint32_t map_size, uint32_t desc_size,
                                            uint8_t *list, uint32_t list_size, uint32_t *count)
{
    *count = 0;
    // This also rejects a stride of zero, with which the loop below would never advance.
    if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return EFI_INVALID_PARAMETER;
    uint64_t base = runtime_virtual_base;
    uint32_t used = 0;
    // The first test keeps the subtraction from wrapping; the second leaves out a partial
    // descriptor at the end of the map.
    for (uint32_t offset = 0; offset < map_size && map_size - offset >= desc_size; offset += desc_size) {
        uint8_t *descriptor = descriptors + offset;
        if (!is_runtime(descriptor))
            continue;
        uint64_t physical = load_u64(descriptor + physical_start_at);
        // With g_no_virtual_map set this identity address is the final one, and list, which may
        // then be NULL, is not touched.
        store_u64(descriptor + virtual_start_at, physical);
        if (g_no_virtual_map)
            continue;

        // The part of the 64 KiB block before the region counts as used too. Three pages at
        // physical 0x7F012000 have the offset 0x2000, so size is 0x3000 + 0x2000 = 0x5000.
        uint64_t size = load_u64(descriptor + pages_at) * EFI_PAGE_SIZE + physical % window_block;
        uint64_t alignment = (physical % window_large == 0 && size >= window_large) ? window_large : window_block;
        // Rounds base up to the alignment and leaves an aligned value alone. In the example the
        // region gets 0x20002000 and base moves to 0x20005000, which the next region with 64 KiB
        // alignment rounds up to 0x20010000.
        base = ((base - 1) | (alignment - 1)) + 1;
        store_u64(descriptor + virtual_start_at, base + physical % window_block);
        base += size;

        // The list was sized by the whole map at an earlier moment; a final map with more runtime descriptors
        // than that fails the exit rather than writing past it.
        if (list_size - used < desc_size)
            return EFI_BUFFER_TOO_SMALL;
        // Copied after VirtualStart was stored, so the list and the map carry the same address.
        SUPPORT_NAME(memcpy)(list + used, descriptor, desc_size);
        used += desc_size;
        ++*count;
    }
    return EFI_SUCCESS;
}

EFI_STATUS patch_chosen_memory_map(void *tree, const memory_map_record *map)
{
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;
    namespace props = uefi_chosen_properties;
    // The start property is a 64-bit big-endian number; the address fits in 32 bits, so the upper
    // four bytes stay zero.
    uint8_t start[8] = {};
    store_be32(start + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map->descriptors())));
    if (fdt_setprop_inplace(tree, chosen, props::mmap_start, start, sizeof start) != 0 ||
        !patch_be32(tree, chosen, props::mmap_size, map->map_size) ||
        !patch_be32(tree, chosen, props::mmap_desc_size, map->desc_size) ||
        !patch_be32(tree, chosen, props::mmap_desc_ver, map->desc_ver))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS on_final_memory_map(memory_map_record *map, exit_boot_context *context)
{
    // Stored before anything can fail, since hand_over_to_decompressor later walks this record if
    // the virtual mapping is refused.
    context->memory_map = map;
    EFI_STATUS status = assign_runtime_virtual_addresses(map->descriptors(), map->map_size, map->desc_size,
                                                         context->runtime_list, context->runtime_list_size,
                                                         &context->runtime_count);
    if (efi_error(status))
        return status;
    return patch_chosen_memory_map(context->tree, map);
}

EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image_handle, exit_boot_context *context,
                                       final_memory_map_callback callback)
{
    if (g_quiesce_pci_before_exit)
        quiesce_pci_bridges();

    EFI_BOOT_SERVICES *bs = boot_services();
    memory_map_record *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, true);
    if (efi_error(status))
        return status;

    status = callback(map, context);
    if (efi_error(status)) {
        EFI_GUID guid = BOOT_MEMORY_MAP_CONFIG_TABLE_GUID;
        // Installing NULL removes the table entry. This comes before FreePool so that the
        // firmware's list never points to released memory.
        bs->InstallConfigurationTable(&guid, nullptr);
        bs->FreePool(map);
        context->memory_map = nullptr;
        return status;
    }

    // From here on only GetMemoryMap and ExitBootServices are called, and nothing is released: after a failed
    // exit the record stays allocated and installed.
    g_exit_boot_services_called = 1;
    status = bs->ExitBootServices(image_handle, map->map_key);
    // Success leaves here as well; only the stale-key status goes on to the second attempt.
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was read: refill the same record (nothing may be allocated now) and try once more.
    status = refill_memory_map(map);
    if (efi_error(status))
        return status;
    // The refill overwrote the descriptors, so their virtual addresses, the runtime list and the
    // values in /chosen must all be produced again from the new map.
    status = callback(map, context);
    if (efi_error(status))
        return status;
    return bs->ExitBootServices(image_handle, map->map_key);
}

void hand_over_to_decompressor(const exit_boot_context *context, uint32_t desc_size, uint32_t desc_ver,
                               uint32_t kernel_address)
{
    if (!g_no_virtual_map) {
        // The list was packed at the final map's descriptor stride, so desc_size must equal it.
        // Three descriptors of 48 bytes, for example, are passed as 144 bytes.
        EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
            context->runtime_count * desc_size, desc_size, desc_ver,
            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(context->runtime_list));
        if (efi_error(status)) {
            // The runtime services keep their physical addresses: tell the kernel that none was mapped.
            memory_map_record *map = context->memory_map;
            for (uint32_t offset = 0; offset < map->map_size && map->map_size - offset >= map->desc_size;
                 offset += map->desc_size) {
                uint8_t *descriptor = map->descriptors() + offset;
                if (is_runtime(descriptor))
                    store_u64(descriptor + virtual_start_at, ~0ull);
            }
        }
    }
    record_processor_exit_state();
    const void *tree = context->tree;
    // The word at byte 4 of a flattened device tree header, after the magic number, is the total
    // size, stored big-endian.
    uefi_handover_entry(kernel_address, tree, load_be32(static_cast<const uint8_t *>(tree) + 4));
}
