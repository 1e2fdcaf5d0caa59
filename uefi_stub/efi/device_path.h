// Device paths: a byte stream of nodes, each starting with type, subtype and a 16-bit little-endian length
// (header included), ended by an end-of-path node. Nodes lie at any byte alignment, so every node structure
// here is packed.
#ifndef TOVAK_UEFI_STUB_EFI_DEVICE_PATH_H
#define TOVAK_UEFI_STUB_EFI_DEVICE_PATH_H

#include "uefi_stub/efi/types.h"

#define EFI_DEVICE_PATH_PROTOCOL_GUID \
    EFI_GUID{0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05

struct __attribute__((packed)) EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};

// A vendor-defined node (hardware, messaging or media type), here without vendor data.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};

// A media file-path node: the header, then a NUL-terminated UTF-16 path name.
struct __attribute__((packed)) FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    CHAR16 PathName[1];
};

constexpr UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node)
{
    return (UINT16)(node->Length[0] | (node->Length[1] << 8));
}

constexpr bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *node)
{
    return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

EFI_ABI_CHECK(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
EFI_ABI_CHECK(sizeof(VENDOR_DEVICE_PATH) == 20 && alignof(VENDOR_DEVICE_PATH) == 1);
EFI_ABI_CHECK(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
EFI_ABI_CHECK(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

#endif
