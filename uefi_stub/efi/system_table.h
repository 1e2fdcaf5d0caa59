// The system table that the firmware hands to the image's entry point, and its configuration-table array.
#ifndef TOVAK_UEFI_STUB_EFI_SYSTEM_TABLE_H
#define TOVAK_UEFI_STUB_EFI_SYSTEM_TABLE_H

#include "uefi_stub/efi/boot_services.h"
#include "uefi_stub/efi/runtime_services.h"
#include "uefi_stub/efi/types.h"

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// "IBI SYST" as a little-endian 64-bit value; its two 32-bit halves are 0x20494249 and 0x54535953.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull
#define EFI_SYSTEM_TABLE_SIGNATURE_LOW 0x20494249u
#define EFI_SYSTEM_TABLE_SIGNATURE_HIGH 0x54535953u

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// The image's entry point as the firmware calls it.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_ABI_CHECK(sizeof(EFI_CONFIGURATION_TABLE) == 20);
EFI_ABI_CHECK(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
EFI_ABI_CHECK(sizeof(EFI_SYSTEM_TABLE) == 72);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
EFI_ABI_CHECK(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

#endif
