// A volume's file system: opening its root directory.
#ifndef TOVAK_UEFI_STUB_EFI_SIMPLE_FILE_SYSTEM_H
#define TOVAK_UEFI_STUB_EFI_SIMPLE_FILE_SYSTEM_H

#include "uefi_stub/efi/file.h"
#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Declares the entry to a volume's files: OpenVolume yields the root directory as an
// EFI_FILE_PROTOCOL, through which further files are opened.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
    EFI_GUID{0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000ull

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// The caller owns the handle returned in Root and has to close it.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                        EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    EFI_ALIGN64 UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// The pointer ends at byte 12, and the 8-byte alignment of Revision rounds the size up to 16.
EFI_ABI_CHECK(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
EFI_ABI_CHECK(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

#endif
