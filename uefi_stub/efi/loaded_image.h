// The loaded-image protocol that the firmware installs on the image handle.
#ifndef TOVAK_UEFI_STUB_EFI_LOADED_IMAGE_H
#define TOVAK_UEFI_STUB_EFI_LOADED_IMAGE_H

#include "uefi_stub/efi/device_path.h"
#include "uefi_stub/efi/memory.h"
#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

struct EFI_SYSTEM_TABLE;

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
    EFI_GUID{0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000u

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD_HOOK)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;

    // Where the image was loaded from
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    VOID *Reserved;

    // The image's load options (UTF-16 text when started with a command line)
    UINT32 LoadOptionsSize;
    VOID *LoadOptions;

    // Where the image was loaded to
    VOID *ImageBase;
    EFI_ALIGN64 UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD_HOOK Unload;
};

EFI_ABI_CHECK(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 8);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
EFI_ABI_CHECK(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);

#endif
