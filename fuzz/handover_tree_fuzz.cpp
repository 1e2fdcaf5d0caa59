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
// back. A "dtb=" file shorter than its header says never boots; the firmware's tree is never written.
#include <cstring>
#include <string>

extern "C" {
#include <libfdt.h>
}

#include "decompressor/arm_bits.h"
#include "fuzz_checks.h"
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

void check_handed_tree(const fake::FakeFirmware &fw, const handover_fake::Entry &entry, const std::string &line)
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
            check_handed_tree(fw, *handover_fake::record().entry, line);
        } else {
            FUZZ_CHECK(status == EFI_LOAD_ERROR);
            if (!g_exit_boot_services_called)
                FUZZ_CHECK(fuzz::holdings(fw) == start);
        }
    }
    FUZZ_CHECK(memcmp(firmware_tree_before.data(), firmware_tree.get(), firmware_tree_size) == 0);
    // A file shorter than the tree its header describes is refused.
    const bool file_used = !(flags & 1) && (flags & 4) && !file.empty();
    if (entered && file_used)
        FUZZ_CHECK(file.size() >= 8 && load_be32(file.data() + 4) <= file.size());

    fake::reset_stub_globals();
    handover_fake::reset();
    return 0;
}
