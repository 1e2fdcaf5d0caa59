// Conversion of device-path text ("\EFI\dtb.dtb", "VenMedia(...)") into device paths.
#ifndef TOVAK_UEFI_STUB_EFI_DEVICE_PATH_FROM_TEXT_H
#define TOVAK_UEFI_STUB_EFI_DEVICE_PATH_FROM_TEXT_H

#include "uefi_stub/efi/device_path.h"
#include "uefi_stub/efi/types.h"

#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID \
    EFI_GUID{0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}}

// Both conversions return a path allocated from the firmware's pool, or NULL on failure; the
// caller releases it with FreePool.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_NODE)(const CHAR16 *TextDeviceNode);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_PATH)(const CHAR16 *TextDevicePath);

// The firmware fills this table, so member order is binary interface. The checks below assume
// 4-byte function pointers, as on a 32-bit target.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
    EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};

EFI_ABI_CHECK(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8);
EFI_ABI_CHECK(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 4);

#endif
