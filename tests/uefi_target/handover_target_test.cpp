// The hand-over device tree and the exit from boot services on the ARM target, booted by QEMU's loader. The
// host tests cover every rule; this program checks what the target build alone can show: libfdt building and
// patching the tree with big-endian cells on ARM, descriptors stepped at a stride that breaks their 8-byte
// alignment, the 64-bit arithmetic of the runtime window, the UINTN and 64-bit arguments of ExitBootServices and
// SetVirtualAddressMap in the ARM argument lists, and the hand-over call's three registers, in
// position-independent code at the address QEMU chose. The boot decompressor's entry is this program's own: it
// checks what it was handed and ends the run.
#include <stdint.h>

extern "C" {
#include <libfdt.h>
}

#include "decompressor/uefi_handover.h"
#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/efi/configuration_tables.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/memory.h"
#include "target_check.h"

namespace {

using target_check::console_reads;
using target_check::expect;

constexpr uint32_t descriptor_stride = 44;
constexpr uint32_t tree_pages_at = 0x44000000; // free RAM of QEMU's 256 MiB machine, below its device tree
constexpr uint32_t kernel_address = 0x40208000;

struct range {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

// A runtime region below 4 GiB and one above it, around the RAM the program runs in.
const range g_map[3] = {
    {EfiRuntimeServicesCode, 0x3FE03000, 0x20, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
    {EfiConventionalMemory, 0x40000000, 0x10000, EFI_MEMORY_WB},
    {EfiRuntimeServicesData, 0x100200000ull, 0x400, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
};
UINTN g_map_key = 0x1000;
uint32_t g_exits;
uint64_t g_tree_block;

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                                 UINT32 *desc_ver)
{
    const uint32_t needed = 3 * descriptor_stride;
    *desc_size = descriptor_stride;
    *desc_ver = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (uint32_t i = 0; i < 3; ++i) {
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = g_map[i].type;
        d.PhysicalStart = g_map[i].start;
        d.NumberOfPages = g_map[i].pages;
        d.Attribute = g_map[i].attribute;
        memcpy(out + i * descriptor_stride, &d, 40);
        memset(out + i * descriptor_stride + 40, 0xA5, descriptor_stride - 40);
    }
    *size = needed;
    *key = g_map_key;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory)
{
    if (type != AllocateMaxAddress || memory_type != EfiLoaderData || pages != 512 || *memory != 0xFFFFFFFFull ||
        g_tree_block != 0)
        return EFI_INVALID_PARAMETER;
    g_tree_block = tree_pages_at;
    *memory = tree_pages_at;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS, UINTN)
{
    expect(false, "nothing is released on the way to the kernel");
    return EFI_SUCCESS;
}

// The shared test pool; every block taken changes the memory map.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
    g_map_key++;
    return target_check::allocate_pool(type, size, buffer);
}

void *g_installed_map;

EFI_STATUS EFIAPI install_configuration_table(EFI_GUID *guid, VOID *table)
{
    EFI_GUID map_guid = BOOT_MEMORY_MAP_CONFIG_TABLE_GUID;
    if (memcmp(guid, &map_guid, sizeof map_guid) == 0)
        g_installed_map = table;
    return EFI_SUCCESS;
}

// The first exit finds the map changed since it was read; the second, with the refreshed key, succeeds.
EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key)
{
    ++g_exits;
    if (image != reinterpret_cast<EFI_HANDLE>(0x1234) || key != g_map_key)
        return EFI_INVALID_PARAMETER;
    if (g_exits == 1) {
        ++g_map_key;
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_variable(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *)
{
    return EFI_NOT_FOUND; // no "SecureBoot": Secure Boot is off
}

struct virtual_map_call {
    UINTN size;
    UINTN desc_size;
    UINT32 desc_ver;
    EFI_MEMORY_DESCRIPTOR first;
    EFI_MEMORY_DESCRIPTOR second;
} g_virtual_map;
uint32_t g_virtual_map_calls;

EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN desc_size, UINT32 desc_ver, EFI_MEMORY_DESCRIPTOR *map)
{
    ++g_virtual_map_calls;
    g_virtual_map.size = size;
    g_virtual_map.desc_size = desc_size;
    g_virtual_map.desc_ver = desc_ver;
    memcpy(&g_virtual_map.first, map, sizeof g_virtual_map.first);
    memcpy(&g_virtual_map.second, reinterpret_cast<uint8_t *>(map) + desc_size, sizeof g_virtual_map.second);
    return EFI_SUCCESS;
}

// The firmware's tree: a model, two memory reservations and no /chosen.
alignas(8) uint8_t g_firmware_tree[1024];

EFI_BOOT_SERVICES g_boot_services;
EFI_RUNTIME_SERVICES g_runtime_services;
EFI_LOADED_IMAGE_PROTOCOL g_loaded_image; // no load options: no "dtb=" file to load
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_con_out;
EFI_CONFIGURATION_TABLE g_tables[1];
EFI_SYSTEM_TABLE g_test_system_table;

bool property_is(const void *tree, const char *name, const uint8_t *value, int length)
{
    int chosen = fdt_path_offset(tree, "/chosen");
    int found = -1;
    const void *bytes = chosen < 0 ? nullptr : fdt_getprop(tree, chosen, name, &found);
    return bytes != nullptr && found == length && memcmp(bytes, value, length) == 0;
}

bool cell64_is(const void *tree, const char *name, uint32_t value)
{
    uint8_t expected[8] = {};
    store_be32(expected + 4, value);
    return property_is(tree, name, expected, 8);
}

bool cell32_is(const void *tree, const char *name, uint32_t value)
{
    uint8_t expected[4];
    store_be32(expected, value);
    return property_is(tree, name, expected, 4);
}

uint64_t virtual_start(const memory_map_record *map, uint32_t index)
{
    return memory_map_descriptor(map, index).VirtualStart;
}

}  // namespace

// The boot decompressor as the stub sees it: checks the tree it was handed and ends the run.
extern "C" void uefi_handover_entry(uint32_t address, const void *dtb, uint32_t dtb_size)
{
    expect(address == kernel_address, "kernel address in r0");
    expect(reinterpret_cast<uintptr_t>(dtb) == tree_pages_at, "tree in r1");
    expect(fdt_check_header(dtb) == 0 && dtb_size == fdt_totalsize(dtb) && dtb_size < handover_tree_buffer_size,
           "packed size in r2");
    expect(g_exits == 2, "exit retried once after a stale key");
    expect(console_reads("EFI stub: Using DTB from configuration table\r\nEFI stub: Exiting boot services...\r\n"),
           "messages");

    expect(fdt_num_mem_rsv(dtb) == 0, "reservations removed");
    int root_length = 0;
    const char *model = static_cast<const char *>(fdt_getprop(dtb, 0, "model", &root_length));
    expect(model != nullptr && strcmp(model, "firmware") == 0, "the firmware's tree rebuilt");
    const char bootargs[] = "console=ttyAMA0 efi=debug";
    expect(property_is(dtb, "bootargs", reinterpret_cast<const uint8_t *>(bootargs), sizeof bootargs), "bootargs");
    expect(cell64_is(dtb, "tovak,uefi-system-table", reinterpret_cast<uintptr_t>(&g_test_system_table)),
           "system table");

    const auto *map = static_cast<const memory_map_record *>(g_installed_map);
    expect(map != nullptr && cell64_is(dtb, "tovak,uefi-mmap-start", reinterpret_cast<uintptr_t>(map) + 24) &&
               cell32_is(dtb, "tovak,uefi-mmap-size", 3 * descriptor_stride) &&
               cell32_is(dtb, "tovak,uefi-mmap-desc-size", descriptor_stride) &&
               cell32_is(dtb, "tovak,uefi-mmap-desc-ver", EFI_MEMORY_DESCRIPTOR_VERSION),
           "final map in /chosen");
    // 0x3FE03000 (128 KiB) keeps its offset 0x3000 in its 64 KiB block; 0x100200000 (4 MiB, 2 MiB aligned) goes
    // to the next 2 MiB boundary after it.
    expect(map != nullptr && virtual_start(map, 0) == 0x20003000 && virtual_start(map, 1) == 0 &&
               virtual_start(map, 2) == 0x20200000,
           "runtime window");
    expect(g_virtual_map_calls == 1 && g_virtual_map.size == 2 * descriptor_stride &&
               g_virtual_map.desc_size == descriptor_stride &&
               g_virtual_map.desc_ver == EFI_MEMORY_DESCRIPTOR_VERSION &&
               g_virtual_map.first.PhysicalStart == 0x3FE03000 && g_virtual_map.first.VirtualStart == 0x20003000 &&
               g_virtual_map.second.PhysicalStart == 0x100200000ull &&
               g_virtual_map.second.VirtualStart == 0x20200000,
           "SetVirtualAddressMap arguments");
    // The runtime list and the final map stay for the kernel.
    expect(target_check::pool_blocks == 2, "nothing is returned to the pool on the way to the kernel");
    target_check::finish("handover");
}

extern "C" void target_program_main()
{
    g_boot_services.GetMemoryMap = get_memory_map;
    g_boot_services.AllocatePages = allocate_pages;
    g_boot_services.FreePages = free_pages;
    g_boot_services.AllocatePool = allocate_pool;
    g_boot_services.FreePool = target_check::free_pool;
    g_boot_services.InstallConfigurationTable = install_configuration_table;
    g_boot_services.ExitBootServices = exit_boot_services;
    g_runtime_services.GetVariable = get_variable;
    g_runtime_services.SetVirtualAddressMap = set_virtual_address_map;
    g_con_out.OutputString = target_check::record_output;

    void *tree = g_firmware_tree;
    fdt_create_empty_tree(tree, sizeof g_firmware_tree);
    fdt_setprop_string(tree, 0, "model", "firmware");
    fdt_add_mem_rsv(tree, 0x40000000, 0x1000);
    fdt_add_mem_rsv(tree, 0x48000000, 0x10000);
    fdt_pack(tree);
    g_tables[0].VendorGuid = EFI_DTB_TABLE_GUID;
    g_tables[0].VendorTable = tree;

    g_test_system_table.BootServices = &g_boot_services;
    g_test_system_table.RuntimeServices = &g_runtime_services;
    g_test_system_table.ConOut = &g_con_out;
    g_test_system_table.NumberOfTableEntries = 1;
    g_test_system_table.ConfigurationTable = g_tables;
    g_system_table = &g_test_system_table;

    EFI_STATUS status = build_handover_tree_and_exit(reinterpret_cast<EFI_HANDLE>(0x1234), &g_loaded_image, kernel_address,
                                                     "console=ttyAMA0 efi=debug");
    expect(false, "the hand-over returned");
    expect(status == 0, "(its status)");
    target_check::finish("handover");
}
