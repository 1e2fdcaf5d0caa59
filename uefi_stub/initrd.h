// The kernel's initial RAM disk on the UEFI road: taken from the firmware through LoadFile2 on a fixed vendor
// media device path, or else from the files that the "initrd=" options name, and published as a configuration
// table that gives its place and size.
#ifndef TOVAK_UEFI_STUB_INITRD_H
#define TOVAK_UEFI_STUB_INITRD_H

#include <stddef.h>
#include <stdint.h>

#include "uefi_stub/efi/efi.h"

// The vendor GUID of the media node through which the firmware offers the initial RAM disk, and the GUID of the
// configuration table under which it is handed to the kernel.
#define TOVAK_EFI_INITRD_MEDIA_GUID \
    EFI_GUID{0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}}

// The device path on which a handle with the LoadFile2 protocol serves the initial RAM disk: one vendor media
// node and the end node, 24 bytes.
struct __attribute__((packed)) initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
EFI_ABI_CHECK(sizeof(initrd_device_path) == 24 && alignof(initrd_device_path) == 1);
EFI_ABI_CHECK(offsetof(initrd_device_path, end) == 20);

extern const initrd_device_path initrd_media_device_path __attribute__((visibility("hidden")));

// The configuration table for the kernel, 8 bytes from the pool: where the initial RAM disk starts and how many
// bytes it holds, both little-endian.
struct initrd_table {
    uint32_t base;
    uint32_t size;
};
static_assert(sizeof(initrd_table) == 8);
static_assert(offsetof(initrd_table, base) == 0);
static_assert(offsetof(initrd_table, size) == 4);

// Loads the initial RAM disk into EfiLoaderData pages and installs its initrd_table; the pages and the table
// then stay for the kernel. Nothing is done when "noinitrd" was given. The LoadFile2 road puts the pages below
// hard_limit and measures the disk into the TPM; only when it finds nothing (EFI_NOT_FOUND) are the "initrd="
// files loaded below the limits (not measured). loaded_image NULL rules the files out. table_out, when not NULL,
// receives the installed table.
//   EFI_SUCCESS  a disk was installed, or "noinitrd" was given, or neither road offers one.
//   otherwise    the failing step's status, after "ERROR: Failed to load initrd: 0x%lx\n"; nothing stays
//                allocated or installed.
EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t soft_limit, uint32_t hard_limit,
                                initrd_table **table_out);

#endif
