// The spine of the UEFI road: the EFI application's entry and the fixed order in which the boot sequence
// prepares the firmware tables for the kernel before the device-tree hand-over leaves the firmware.
//
// Every return from these functions is a failed boot: a successful one ends inside the boot decompressor.
#ifndef TOVAK_UEFI_STUB_BOOT_SEQUENCE_H
#define TOVAK_UEFI_STUB_BOOT_SEQUENCE_H

#include <stddef.h>
#include <stdint.h>

#include "uefi_stub/efi/efi.h"

// The empty memory-reservation list that the kernel finds as a configuration table (the stub never adds an
// entry). Little-endian, 16 bytes from the pool.
struct memreserve_entry {
    uint32_t word0;
    uint32_t word1;
    EFI_ALIGN64 uint64_t word2;
};
static_assert(sizeof(memreserve_entry) == 16);
static_assert(offsetof(memreserve_entry, word0) == 0);
static_assert(offsetof(memreserve_entry, word1) == 4);
static_assert(offsetof(memreserve_entry, word2) == 8);

#define MEMRESERVE_CONFIG_TABLE_GUID \
    EFI_GUID{0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}}

extern "C" {
// The entry point that the PE/COFF header names. Keeps the system table in g_system_table, checks its
// signature (EFI_INVALID_PARAMETER, silently), finds the loaded-image protocol, reads and parses the command
// line, prints "Booting Tovak Kernel...\n", reserves the kernel region and runs stub_boot_sequence. Returns
// only a failure status, after the kernel region and the command line have been given back (unless
// g_exit_boot_services_called is set: then nothing is).
EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
}

// The command line from the load options, parsed for the stub options (the built-in empty line first when
// it is empty). On success *out holds the pool string, which stays allocated for the rest of the boot. Failures:
// "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n" and EFI_OUT_OF_RESOURCES; "ERROR: Failed to parse
// options\n" and the parse status, with the line returned to the pool.
EFI_STATUS read_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **out);

// In order: the CPU-state record and LPAE check (a failure is returned at once), the graphics output, the TPM
// event log, the initial RAM disk, the random seed (best effort, each), the runtime-properties table (sets
// g_no_virtual_map when the firmware cannot map its runtime services), the empty memory-reservation table (a
// failure only prints), and build_handover_tree_and_exit, whose failure status is returned after the
// display-info table, if one was made, has been removed (kept when g_exit_boot_services_called is set).
EFI_STATUS stub_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                              uint32_t kernel_address, const char *command_line);

#endif
