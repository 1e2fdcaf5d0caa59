// GUIDs of configuration tables that the firmware (or an earlier boot component) publishes and the system
// reads. The system's own table GUIDs are constants of the code that installs them.
#ifndef TOVAK_UEFI_STUB_EFI_CONFIGURATION_TABLES_H
#define TOVAK_UEFI_STUB_EFI_CONFIGURATION_TABLES_H

#include "uefi_stub/efi/runtime_services.h"
#include "uefi_stub/efi/types.h"

// The firmware's flattened device tree.
#define EFI_DTB_TABLE_GUID \
    EFI_GUID{0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}}

#define ACPI_20_TABLE_GUID \
    EFI_GUID{0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}}

#define SMBIOS_TABLE_GUID \
    EFI_GUID{0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}

#define SMBIOS3_TABLE_GUID \
    EFI_GUID{0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}}

// EFI_RT_PROPERTIES_TABLE_GUID: see runtime_services.h. EFI_TCG2_FINAL_EVENTS_TABLE_GUID: see tcg2.h.

#endif
