// The memory services and the kernel-region reservation on the ARM target, booted by QEMU's loader. The host
// tests cover every rule; this program checks what the target build alone can show: descriptors read at a
// stride that breaks their 8-byte alignment, 64-bit range arithmetic without library helpers, the 64-bit
// addresses and page counts in the ARM argument lists of AllocatePages and FreePages, and the region's messages
// with unsigned long arguments, in position-independent code at the address QEMU chose.
#include <stdint.h>

#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/kernel_region.h"
#include "uefi_stub/memory.h"
#include "target_check.h"

namespace {

using target_check::console_reads;
using target_check::expect;

// Firmware with a fixed map, reported at a 44-byte stride, that records the page calls it receives.
constexpr uint32_t descriptor_stride = 44;

struct range {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

range g_map[4];
uint32_t g_map_count;

struct page_call {
    uint64_t address;
    uint32_t pages;
};
page_call g_allocated[4];
uint32_t g_allocations;
page_call g_freed[4];
uint32_t g_frees;

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                                 UINT32 *desc_ver)
{
    const uint32_t needed = g_map_count * descriptor_stride;
    *desc_size = descriptor_stride;
    *desc_ver = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (uint32_t i = 0; i < g_map_count; ++i) {
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = g_map[i].type;
        d.PhysicalStart = g_map[i].start;
        d.NumberOfPages = g_map[i].pages;
        d.Attribute = g_map[i].attribute;
        memcpy(out + i * descriptor_stride, &d, 40);
    }
    *size = needed;
    *key = 0x4B4559;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory)
{
    if (type != AllocateAddress || memory_type != EfiLoaderData || g_allocations == 4)
        return EFI_INVALID_PARAMETER;
    g_allocated[g_allocations++] = page_call{*memory, pages};
    for (uint32_t i = 0; i < g_map_count; ++i) {
        if (g_map[i].type == EfiConventionalMemory && *memory >= g_map[i].start &&
            *memory + (uint64_t)pages * 4096 <= g_map[i].start + g_map[i].pages * 4096)
            return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if (g_frees < 4)
        g_freed[g_frees++] = page_call{memory, pages};
    return EFI_SUCCESS;
}

alignas(8) uint8_t g_pool[2048];
uint32_t g_pool_blocks;

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer)
{
    if (size > sizeof g_pool || g_pool_blocks != 0)
        return EFI_OUT_OF_RESOURCES;
    *buffer = g_pool;
    g_pool_blocks++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer)
{
    if (buffer == g_pool)
        g_pool_blocks--;
    return EFI_SUCCESS;
}

EFI_BOOT_SERVICES g_boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_con_out;
EFI_SYSTEM_TABLE g_test_system_table;

void reset(const range *map, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        g_map[i] = map[i];
    g_map_count = count;
    g_allocations = g_frees = 0;
    target_check::console_length = 0;
}

void check_memory_map_and_lowest_fit()
{
    // In map order: a fit that would cross 4 GiB and one above it (both skipped), a hot-pluggable range
    // (skipped), and the range in which the minimum, rounded up to 2 MiB, leaves exactly the size.
    const range map[4] = {
        {EfiConventionalMemory, 0xFFF00000, 0x400, EFI_MEMORY_WB},
        {EfiConventionalMemory, 0x100000000ull, 0x10000, EFI_MEMORY_WB},
        {EfiConventionalMemory, 0x80000000, 0x200, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
        {EfiConventionalMemory, 0x40000000, 0x400, EFI_MEMORY_WB},
    };
    reset(map, 4);
    memory_map_record *record = nullptr;
    expect(fetch_memory_map(&record, false) == EFI_SUCCESS && record != nullptr, "map fetched");
    if (record != nullptr) {
        expect(record->map_size == 4 * descriptor_stride && record->desc_size == descriptor_stride &&
                   record->capacity == (4 + 32) * descriptor_stride && record->map_key == 0x4B4559,
               "record header");
        EFI_MEMORY_DESCRIPTOR second = memory_map_descriptor(record, 1);
        expect(second.PhysicalStart == 0x100000000ull && second.NumberOfPages == 0x10000,
               "descriptor at an odd stride");
        g_boot_services.FreePool(record);
    }

    uint32_t address = 0;
    expect(allocate_lowest_fit(0x200000, 0x200000, &address, 0x40001234) == EFI_SUCCESS && address == 0x40200000,
           "lowest fit below 4 GiB at the rounded minimum");
    expect(g_allocations == 1 && g_allocated[0].address == 0x40200000 && g_allocated[0].pages == 0x200,
           "AllocatePages received the 64-bit address and the page count");
    expect(g_pool_blocks == 0, "map snapshot freed");
}

void check_kernel_region()
{
    const range map[1] = {{EfiConventionalMemory, 0x80100000, 0x4000, EFI_MEMORY_WB}};
    reset(map, 1);
    uint32_t kernel_address = 0, image_size = 1, reserve_addr = 0, reserve_size = 0;
    expect(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size) == EFI_SUCCESS,
           "region reserved");
    expect(kernel_address == 0x80208000 && image_size == 0 && reserve_addr == 0x80203000 &&
               reserve_size == 0x2000000,
           "region placed at the next 2 MiB boundary");
    expect(g_frees == 2 && g_freed[0].address == 0x80100000 && g_freed[0].pages == 259 &&
               g_freed[1].address == 0x82203000 && g_freed[1].pages == 253,
           "head and tail released with 64-bit addresses");
    expect(console_reads("EFI stub: Free memory starts at 0x80100000, setting kernel_base to 0x80200000\r\n"),
           "rounding message");

    const range none[1] = {{EfiConventionalMemory, 0x40000000, 0x21FF, EFI_MEMORY_WB}};
    reset(none, 1);
    expect(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size) == EFI_NOT_FOUND &&
               console_reads("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n") &&
               g_pool_blocks == 0,
           "no fit");
}

}  // namespace

extern "C" void target_program_main()
{
    g_boot_services.GetMemoryMap = get_memory_map;
    g_boot_services.AllocatePages = allocate_pages;
    g_boot_services.FreePages = free_pages;
    g_boot_services.AllocatePool = allocate_pool;
    g_boot_services.FreePool = free_pool;
    g_con_out.OutputString = target_check::record_output;
    g_test_system_table.BootServices = &g_boot_services;
    g_test_system_table.ConOut = &g_con_out;
    g_system_table = &g_test_system_table;

    check_memory_map_and_lowest_fit();
    check_kernel_region();
    target_check::finish("memory");
}
