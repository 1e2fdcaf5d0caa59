#include "uefi_stub/handover_tree.h"

extern "C" {
#include <libfdt.h>
}

#include "support/device_tree_check.h"
#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/secure_boot.h"
#include "uefi_stub/stub_options.h"

namespace {

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// The tree that the new one is built from: loaded from "dtb=" files (then the stub owns its pages), the
// firmware's (never released), or none. A tree from files may lie at physical address 0: present, not the
// pointer, tells whether there is one.
struct source_tree {
    const void *tree = nullptr;
    bool present = false;
    uint32_t size = 0; // bytes loaded, or the firmware tree's totalsize
    bool from_files = false;
};

// A header that fdt_check_header accepts, on a tree whose header, reservation block and structure block are
// word aligned: libfdt reads them with word and double-word loads, which fault off a word boundary.
bool header_valid(const void *tree)
{
    const auto at = reinterpret_cast<uintptr_t>(tree);
    return (at & 3) == 0 && fdt_check_header(tree) == 0 && ((at + fdt_off_mem_rsvmap(tree)) & 3) == 0 &&
           ((at + fdt_off_dt_struct(tree)) & 3) == 0;
}

// Opens the source into the new buffer, or makes an empty tree with two-cell addresses and sizes there.
bool open_tree(void *tree, const source_tree &source)
{
    if (!source.present) {
        if (fdt_create_empty_tree(tree, handover_tree_buffer_size) != 0)
            return false;
        uint8_t two[4];
        store_be32(two, 2);
        int root = fdt_path_offset(tree, "/");
        fdt_setprop(tree, root, "#address-cells", two, sizeof two);
        fdt_setprop(tree, root, "#size-cells", two, sizeof two);
        return true;
    }
    if (!header_valid(source.tree)) {
        stub_log(LOG_ERR "ERROR: Device Tree header not valid!\n");
        return false;
    }
    if (source.size != 0 && source.size < load_be32(static_cast<const uint8_t *>(source.tree) + 4)) {
        stub_log(LOG_ERR "ERROR: Truncated device tree! foo!\n");
        return false;
    }
    // fdt_open_into takes the reservation block's entry count on trust: a block that runs to the end of the tree
    // without its terminating entry would make it move a negative number of bytes. A property that runs past
    // the structure block would send libfdt's walks of the new tree round for ever. (Both read no further than
    // the header's totalsize, which a tree from files has just been checked to hold.)
    if (fdt_num_mem_rsv(source.tree) < 0 || !device_tree_property_lengths_fit(source.tree))
        return false;
    return fdt_open_into(source.tree, tree, handover_tree_buffer_size) == 0;
}

// Everything of the new tree but the exit: source opened, reservations removed, /chosen written, packed.
bool construct_tree(void *tree, const source_tree &source, const char *command_line)
{
    if (!open_tree(tree, source))
        return false;

    for (int n = fdt_num_mem_rsv(tree); n > 0; --n)
        fdt_del_mem_rsv(tree, n - 1);

    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return false;

    namespace props = uefi_chosen_properties;
    if (command_line != nullptr && command_line[0] != '\0' &&
        fdt_setprop(tree, chosen, props::bootargs, command_line, SUPPORT_NAME(strlen)(command_line) + 1) != 0)
        return false;

    uint8_t system_table[8] = {};
    store_be32(system_table + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_system_table)));
    uint8_t unset[8];
    SUPPORT_NAME(memset)(unset, 0xFF, sizeof unset);
    if (fdt_setprop(tree, chosen, props::system_table, system_table, 8) != 0 ||
        fdt_setprop(tree, chosen, props::mmap_start, unset, 8) != 0 ||
        fdt_setprop(tree, chosen, props::mmap_size, unset, 4) != 0 ||
        fdt_setprop(tree, chosen, props::mmap_desc_size, unset, 4) != 0 ||
        fdt_setprop(tree, chosen, props::mmap_desc_ver, unset, 4) != 0)
        return false;

    fdt_pack(tree);
    return true;
}

// The end of every failed road after the runtime list was taken: the "dtb=" pages and the runtime list go back.
EFI_STATUS fail_hand_over(const source_tree &source, const exit_boot_context &context)
{
    if (source.from_files)
        free_page_block(source.size, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source.tree)));
    if (context.runtime_list != nullptr)
        boot_services()->FreePool(context.runtime_list);
    stub_log(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}

} // namespace

const void *find_firmware_device_tree(uint32_t *size)
{
    const void *tree = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (!header_valid(tree) || !device_tree_property_lengths_fit(tree)) {
        stub_log(LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = load_be32(static_cast<const uint8_t *>(tree) + 4);
    return tree;
}

EFI_STATUS build_handover_tree_and_exit(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        uint32_t kernel_address, const char *command_line)
{
    exit_boot_context context{};
    uint32_t desc_size = 0, desc_ver = 0;
    if (!g_no_virtual_map) {
        EFI_STATUS status =
            alloc_runtime_list_buffer(&context.runtime_list, &context.runtime_list_size, &desc_size, &desc_ver);
        if (efi_error(status)) {
            stub_log(LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
            stub_log(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    source_tree source;
    if (query_secure_boot_state() == secure_boot_disabled) {
        uint32_t address = 0, size = 0;
        EFI_STATUS status = load_device_tree_files(loaded_image, &address, &size);
        // Success means bytes were loaded (and pages are held), wherever they are.
        if (status == EFI_SUCCESS && size != 0) {
            source = source_tree{as_pointer(address), true, size, true};
        } else if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            stub_log(LOG_ERR "ERROR: Failed to load device tree!\n");
            return fail_hand_over(source, context);
        }
    } else if (command_line != nullptr && SUPPORT_NAME(strstr)(command_line, "dtb=") != nullptr) {
        stub_log(LOG_ERR "ERROR: Ignoring DTB from command line.\n");
    }

    if (source.from_files) {
        stub_log(LOG_INFO "Using DTB from command line\n");
    } else {
        source.tree = find_firmware_device_tree(&source.size);
        source.present = source.tree != nullptr;
        if (source.present)
            stub_log(LOG_INFO "Using DTB from configuration table\n");
    }
    if (!source.present)
        stub_log(LOG_INFO "Generating empty DTB\n");

    stub_log(LOG_INFO "Exiting boot services...\n");

    uint32_t tree_address = 0;
    if (efi_error(alloc_pages_below(handover_tree_buffer_size, &tree_address, 0xFFFFFFFFu))) {
        stub_log(LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
        return fail_hand_over(source, context);
    }
    void *tree = as_pointer(tree_address);

    if (!construct_tree(tree, source, command_line)) {
        stub_log(LOG_ERR "ERROR: Unable to construct new device tree.\n");
        free_page_block(handover_tree_buffer_size, tree_address);
        return fail_hand_over(source, context);
    }

    context.tree = tree;
    if (exit_boot_services_with_map(image_handle, &context, on_final_memory_map) != EFI_SUCCESS) {
        // Once ExitBootServices has been called the firmware may have shut its boot services down in part:
        // nothing is printed or released, and everything taken stays taken.
        if (g_exit_boot_services_called)
            return EFI_LOAD_ERROR;
        stub_log(LOG_ERR "ERROR: Exit boot services failed.\n");
        free_page_block(handover_tree_buffer_size, tree_address);
        return fail_hand_over(source, context);
    }

    hand_over_to_decompressor(&context, desc_size, desc_ver, kernel_address);
}
