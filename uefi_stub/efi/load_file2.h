// Loading a file from a device path (the firmware serves the initial RAM disk this way).
#ifndef TOVAK_UEFI_STUB_EFI_LOAD_FILE2_H
#define TOVAK_UEFI_STUB_EFI_LOAD_FILE2_H

#include "uefi_stub/efi/device_path.h"
#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

#define EFI_LOAD_FILE2_PROTOCOL_GUID \
    EFI_GUID{0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}}

struct EFI_LOAD_FILE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};

EFI_ABI_CHECK(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

#endif
