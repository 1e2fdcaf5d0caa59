// The device tree that the kernel receives on the UEFI road, and the last step of the boot sequence that builds
// it and leaves the firmware.
//
// build_handover_tree_and_exit chooses a source tree (files named by "dtb=" while Secure Boot is disabled, else
// the firmware's configuration-table tree, else none), rebuilds it into a fresh 2 MiB page block below 4 GiB
// (an empty tree when there is no source), removes every memory reservation, writes the /chosen properties below
// with placeholders for the final memory map, packs the tree, exits boot services (exit_boot.h) and hands the
// tree to the boot decompressor. The placeholders are overwritten in place while boot services are exited, so
// the tree neither grows nor moves after it was packed.
#ifndef TOVAK_UEFI_STUB_HANDOVER_TREE_H
#define TOVAK_UEFI_STUB_HANDOVER_TREE_H

#include <stdint.h>

#include "uefi_stub/efi/efi.h"

// The properties of /chosen that the stub writes, in the order in which they are written: these two, then the
// four memory-map placeholders (exit_boot.h). Each is set with fdt_setprop, so a property of the same name in
// the source tree is replaced.
namespace uefi_chosen_properties {
// The command line with its NUL; written only when the command line is not empty (a "bootargs" of the source
// tree then stays).
constexpr const char bootargs[] = "bootargs";
// 8 bytes: the address of the system table, big-endian 64-bit (upper half zero).
constexpr const char system_table[] = "tovak,uefi-system-table";
} // namespace uefi_chosen_properties

// Size of the page block that the new tree is built in (it is opened with this totalsize, then packed).
constexpr uint32_t handover_tree_buffer_size = 0x200000;

// Loads the files that the "dtb=" options of the load options name, concatenated in one page block below 4 GiB
// (load_files_named_by_option, cmdline_files.h). EFI_SUCCESS with *address and *size set; EFI_NOT_READY when
// nothing was loaded (no file named, or only empty files), *address and *size then 0; any other status is a
// failed load, its message printed, with the outputs untouched and nothing left allocated. The caller owns the
// pages (free_page_block(*size, *address)).
EFI_STATUS load_device_tree_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *address, uint32_t *size);

// Builds the hand-over tree, exits boot services, maps the runtime services and enters the boot decompressor
// with (kernel_address, tree, packed size). On success it never returns: every return is a failed boot, with
// EFI_LOAD_ERROR or the status of the runtime-list allocation, its messages printed and everything it took
// released (a tree that the firmware installed is never released). A failure after ExitBootServices was called
// is the exception: EFI_LOAD_ERROR in silence, with everything kept and no further firmware call. command_line
// is the NUL-terminated 8-bit command line (NULL counts as empty); it is also searched for "dtb=" when Secure
// Boot forbids such files.
EFI_STATUS build_handover_tree_and_exit(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        uint32_t kernel_address, const char *command_line);

// The firmware's device tree (the EFI_DTB_TABLE_GUID configuration table) when its header is valid; *size then
// receives its totalsize. NULL, with *size untouched, when there is no such table or its header is invalid (the
// latter with the message "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...").
const void *find_firmware_device_tree(uint32_t *size);

#endif
