// Fuzzes the hand-over device tree with any firmware tree and any "dtb=" file: the tree the kernel receives is
// rebuilt from them (or made empty), its /chosen written, boot services exited and the boot decompressor entered
// (a stand-in that jumps back here). Input (little-endian):
//   byte 0    bit 0 Secure Boot is on; bit 1 the runtime services keep their physical addresses; bit 2 the load
//             options name "dtb=board.dtb"; bit 3 the firmware installed a tree; bit 4 the command line is
//             otherwise empty; bit 5 the memory map has runtime regions
//   u32       length of the firmware's tree, then its bytes (in a block of exactly the size its header names)
//   the rest  board.dtb, on the image's own volume
//
// Checks besides memory safety: a boot either enters the decompressor with a valid tree that lies in a 2 MiB
// page block below 4 GiB, whose packed size it is given, with no memory reservation, the /chosen properties
// written and the memory-map placeholders patched; or it returns EFI_LOAD_ERROR with everything it took given
// back. A "dtb=" file shorter than its header says never boots; the firmware's tree is never written. The tree
// handed over is built from the source that the input calls for (a "dtb=" file never under Secure Boot, else the
// firmware's tree, else none): the same nodes and properties but for those written in /chosen. /chosen
// describes the final memory map, which holds the firmware's map with the runtime regions' virtual addresses.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "decompressor/arm_bits.h"
#include "fuzz_checks.h"
#include "support/device_tree_check.h"
#include "uefi_fake/stub_globals.h"
#include "uefi_handover/handover_fakes.h"
#include "uefi_initrd/fake_files.h"
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/efi/configuration_tables.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/stub_options.h"

namespace {

constexpr uint32_t kernel_address = 0x40208000;

uint64_t be64_at(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | b[i];
    return v;
}

// The property's value, when it exists with exactly length bytes.
const void *property(const void *tree, int node, const char *name, int length)
{
    int found = -1;
    const void *value = fdt_getprop(tree, node, name, &found);
    return value != nullptr && found == length ? value : nullptr;
}

// The firmware's tree is taken when its header holds, its header, reservation and structure blocks lie on word
// boundaries (libfdt reads them with word loads) and its properties stay within the structure block.
bool firmware_tree_usable(const void *tree)
{
    return fdt_check_header(tree) == 0 && fdt_off_mem_rsvmap(tree) % 4 == 0 && fdt_off_dt_struct(tree) % 4 == 0 &&
           device_tree_property_lengths_fit(tree);
}

// The name, NUL included, lies within the strings block (libfdt reads older trees' names up to the end of the
// whole tree, where a rebuilt tree has the names added behind the block).
bool name_in_strings_block(const void *tree, const char *name)
{
    const char *block = static_cast<const char *>(tree) + fdt_off_dt_strings(tree);
    const size_t size = fdt_size_dt_strings(tree);
    return name >= block && name < block + size && strnlen(name, block + size - name) < size_t(block + size - name);
}

// A tree as a list of its nodes under the root, in order, each with its depth, its name and its properties
// sorted (a property that the hand-over adds goes in front of the others). In the node that the hand-over writes
// ("chosen" under the root) the properties it writes are left out, and with drop_chosen that node is left out
// altogether: the source had none, and the hand-over made it. Nothing, when libfdt cannot walk the tree.
std::optional<std::vector<std::string>> listing(const void *tree, const std::vector<std::string> &written,
                                                bool drop_chosen)
{
    const int chosen = fdt_subnode_offset(tree, 0, "chosen");
    std::vector<std::string> out;
    int depth = 0;
    int node = 0;
    for (; node >= 0 && depth >= 0; node = fdt_next_node(tree, node, &depth)) {
        if (drop_chosen && node == chosen)
            continue;
        int length = 0;
        const char *name = fdt_get_name(tree, node, &length);
        if (name == nullptr)
            return std::nullopt;
        out.push_back("node " + std::to_string(depth) + " " + std::string(name, static_cast<size_t>(length)));
        std::vector<std::string> properties;
        int property = fdt_first_property_offset(tree, node);
        for (; property >= 0; property = fdt_next_property_offset(tree, property)) {
            const char *property_name = nullptr;
            const auto *value = static_cast<const char *>(fdt_getprop_by_offset(tree, property, &property_name, &length));
            if (value == nullptr || property_name == nullptr || !name_in_strings_block(tree, property_name))
                return std::nullopt;
            if (node == chosen && std::find(written.begin(), written.end(), property_name) != written.end())
                continue;
            properties.push_back(std::string(property_name) + "=" + std::string(value, static_cast<size_t>(length)));
        }
        if (property != -FDT_ERR_NOTFOUND)
            return std::nullopt;
        std::sort(properties.begin(), properties.end());
        out.insert(out.end(), properties.begin(), properties.end());
    }
    if (node < 0 && node != -FDT_ERR_NOTFOUND)
        return std::nullopt;
    return out;
}

// The tree handed over is the source rebuilt: the same nodes and properties but for what the hand-over writes in
// /chosen, and the boot CPU of the source's header. Without a source, an empty tree of two-cell addresses.
void check_source(const void *tree, const void *source, const std::string &line)
{
    std::vector<std::string> written = {"tovak,uefi-system-table", "tovak,uefi-mmap-start", "tovak,uefi-mmap-size",
                                        "tovak,uefi-mmap-desc-size", "tovak,uefi-mmap-desc-ver"};
    if (!line.empty())
        written.push_back("bootargs");
    const bool source_has_chosen = source != nullptr && fdt_subnode_offset(source, 0, "chosen") >= 0;
    const std::optional<std::vector<std::string>> handed = listing(tree, written, !source_has_chosen);
    if (source == nullptr) {
        const std::string two("\0\0\0\2", 4);
        FUZZ_CHECK(handed && *handed == (std::vector<std::string>{"node 0 ", "#address-cells=" + two,
                                                                  "#size-cells=" + two}));
        FUZZ_CHECK(fdt_boot_cpuid_phys(tree) == 0);
        return;
    }
    // A source that libfdt cannot walk whole (a property name past its strings block, which the names added
    // behind that block may make readable in the new tree) is told only by its header.
    const std::optional<std::vector<std::string>> expected = listing(source, written, false);
    if (expected)
        FUZZ_CHECK(handed && *handed == *expected);
    FUZZ_CHECK(fdt_boot_cpuid_phys(tree) == fdt_boot_cpuid_phys(source));
}

// /chosen describes the final memory map, which is installed for the kernel and holds the firmware's map as it
// stands at the exit: each region in order, the runtime ones with their virtual addresses, which the firmware
// received too (unless they keep their physical addresses).
void check_memory_map(const fake::FakeFirmware &fw, const void *tree, int chosen)
{
    const auto *map = static_cast<const memory_map_record *>(fw.configuration_table(BOOT_MEMORY_MAP_CONFIG_TABLE_GUID));
    FUZZ_CHECK(map != nullptr);
    const std::vector<fake::MemoryRange> ranges = fw.memory_map();
    FUZZ_CHECK(be64_at(property(tree, chosen, "tovak,uefi-mmap-start", 8)) ==
               reinterpret_cast<uintptr_t>(map->descriptors()));
    FUZZ_CHECK(load_be32(property(tree, chosen, "tovak,uefi-mmap-size", 4)) == map->map_size);
    FUZZ_CHECK(load_be32(property(tree, chosen, "tovak,uefi-mmap-desc-size", 4)) == map->desc_size);
    FUZZ_CHECK(load_be32(property(tree, chosen, "tovak,uefi-mmap-desc-ver", 4)) == map->desc_ver);
    FUZZ_CHECK(map->desc_size == fake::FakeFirmware::default_descriptor_size &&
               map->desc_ver == EFI_MEMORY_DESCRIPTOR_VERSION);
    FUZZ_CHECK(map->map_size == ranges.size() * map->desc_size && map->map_size <= map->capacity);
    UINT64 window = runtime_virtual_base;
    size_t runtime = 0;
    for (uint32_t i = 0; i < ranges.size(); ++i) {
        const EFI_MEMORY_DESCRIPTOR d = memory_map_descriptor(map, i);
        FUZZ_CHECK(d.Type == ranges[i].type && d.PhysicalStart == ranges[i].start &&
                   d.NumberOfPages == ranges[i].pages && d.Attribute == ranges[i].attribute);
        if (!(d.Attribute & EFI_MEMORY_RUNTIME)) {
            FUZZ_CHECK(d.VirtualStart == 0);
            continue;
        }
        if (g_no_virtual_map) {
            FUZZ_CHECK(d.VirtualStart == d.PhysicalStart);
            continue;
        }
        // The harness's runtime regions start on 64 KiB boundaries and none is a 2 MiB one.
        window = (window + 0xFFFF) & ~UINT64{0xFFFF};
        FUZZ_CHECK(d.VirtualStart == window);
        window += d.NumberOfPages * EFI_PAGE_SIZE;
        FUZZ_CHECK(runtime < fw.virtual_map().size() && fw.virtual_map()[runtime].PhysicalStart == d.PhysicalStart &&
                   fw.virtual_map()[runtime].VirtualStart == d.VirtualStart);
        ++runtime;
    }
    FUZZ_CHECK(fw.virtual_map().size() == runtime);
}

void check_handed_tree(const fake::FakeFirmware &fw, const handover_fake::Entry &entry, const std::string &line,
                       const void *source)
{
    const void *tree = entry.dtb;
    FUZZ_CHECK(entry.kernel_address == kernel_address);
    FUZZ_CHECK(fdt_check_header(tree) == 0);
    FUZZ_CHECK(fdt_totalsize(tree) == entry.dtb_size && entry.dtb_size <= handover_tree_buffer_size);
    const auto at = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tree));
    bool in_block = false;
    for (const fake::PageBlock &block : fw.page_blocks())
        in_block |= block.start <= at && at + handover_tree_buffer_size <= block.start + block.pages * EFI_PAGE_SIZE;
    FUZZ_CHECK(in_block && at + handover_tree_buffer_size <= 0x100000000ull);
    FUZZ_CHECK(fdt_num_mem_rsv(tree) == 0);
    const int chosen = fdt_path_offset(tree, "/chosen");
    FUZZ_CHECK(chosen >= 0);
    if (!line.empty()) {
        const void *bootargs = property(tree, chosen, "bootargs", static_cast<int>(line.size() + 1));
        FUZZ_CHECK(bootargs != nullptr && memcmp(bootargs, line.c_str(), line.size() + 1) == 0);
    }
    const void *system_table = property(tree, chosen, "tovak,uefi-system-table", 8);
    FUZZ_CHECK(system_table != nullptr &&
               be64_at(system_table) == reinterpret_cast<uintptr_t>(fake::FakeFirmware::current()->system_table()));
    const void *start = property(tree, chosen, "tovak,uefi-mmap-start", 8);
    FUZZ_CHECK(start != nullptr && be64_at(start) != ~uint64_t{0});
    for (const char *name : {"tovak,uefi-mmap-size", "tovak,uefi-mmap-desc-size", "tovak,uefi-mmap-desc-ver"}) {
        const void *value = property(tree, chosen, name, 4);
        FUZZ_CHECK(value != nullptr && load_be32(value) != 0xFFFFFFFFu);
    }
    check_memory_map(fw, tree, chosen);
    check_source(tree, source, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t flags = data[0];
    uint32_t tree_length;
    memcpy(&tree_length, data + 1, 4);
    data += 5;
    size -= 5;
    if (tree_length > size)
        tree_length = static_cast<uint32_t>(size);
    size_t firmware_tree_size = 0;
    std::unique_ptr<uint8_t[]> firmware_tree = fuzz::tree_block(data, tree_length, &firmware_tree_size);
    if (!firmware_tree)
        return 0;
    const std::vector<uint8_t> firmware_tree_before(firmware_tree.get(), firmware_tree.get() + firmware_tree_size);
    const std::vector<uint8_t> file(data + tree_length, data + size);

    handover_fake::reset();
    fake::reset_stub_globals();
    g_no_virtual_map = flags & 2 ? 1 : 0;
    fake_processor.cpsr = PSR_I | PSR_F | PSR_MODE_SVC;
    processor_state_record processor_record = {PSR_A | PSR_I | PSR_F | PSR_MODE_SVC, SCTLR_M | SCTLR_C | SCTLR_I, 0, 0};
    g_processor_state_record = &processor_record;

    std::string line = flags & 16 ? "" : "console=ttyAMA0";
    if (flags & 4)
        line += line.empty() ? "dtb=board.dtb" : " dtb=board.dtb";
    bool entered = false;
    EFI_STATUS status = EFI_SUCCESS;
    {
        fake::FakeFirmware fw;
        if (flags & 32) {
            const UINT64 ram = fw.host_ram_base();
            fw.set_memory_map({{EfiRuntimeServicesCode, 0x00100000, 256, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
                               {EfiConventionalMemory, ram, fake::FakeFirmware::default_ram_size / EFI_PAGE_SIZE},
                               {EfiRuntimeServicesData, 0x00400000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
        }
        fake::FakeVolume volume(fw, 1);
        volume.add_file(u"board.dtb", file);
        fw.loaded_image().DeviceHandle = volume.handle();
        fw.set_load_options(std::u16string(line.begin(), line.end()));
        if (flags & 1) {
            constexpr UINT32 access = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, access, {1});
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, access, {0});
        }
        if (flags & 8)
            fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.get());
        const fuzz::Holdings start = fuzz::holdings(fw);

        entered = handover_fake::entered([&] {
            status = build_handover_tree_and_exit(fw.image_handle(), &fw.loaded_image(), kernel_address, line.c_str());
        });
        FUZZ_CHECK(volume.open_handles() == 0);
        if (entered) {
            // The source that must have been used: a "dtb=" file only while Secure Boot is off (an empty file
            // names none), else the firmware's tree when its header holds, else none.
            const bool file_used = !(flags & 1) && (flags & 4) && !file.empty();
            const void *source = nullptr;
            if (file_used) {
                // A file shorter than the tree its header describes is refused.
                FUZZ_CHECK(file.size() >= 8 && load_be32(file.data() + 4) <= file.size());
                FUZZ_CHECK(fdt_check_header(file.data()) == 0);
                source = file.data();
            }
            else if ((flags & 8) && firmware_tree_usable(firmware_tree.get()))
                source = firmware_tree.get();
            check_handed_tree(fw, *handover_fake::record().entry, line, source);
        } else {
            FUZZ_CHECK(status == EFI_LOAD_ERROR);
            if (!g_exit_boot_services_called)
                FUZZ_CHECK(fuzz::holdings(fw) == start);
        }
    }
    FUZZ_CHECK(memcmp(firmware_tree_before.data(), firmware_tree.get(), firmware_tree_size) == 0);

    fake::reset_stub_globals();
    handover_fake::reset();
    return 0;
}
