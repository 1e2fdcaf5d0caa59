// The display-info table: a 64-byte record that tells the kernel where the firmware's framebuffer lies and how
// its pixels are laid out. The stub installs it as a configuration table under its own GUID, empty, before the
// graphics output is chosen; the choice fills it from the mode that is current at its end. The kernel reads the
// record in place, so its layout is a fixed format.
#ifndef TOVAK_UEFI_STUB_DISPLAY_INFO_H
#define TOVAK_UEFI_STUB_DISPLAY_INFO_H

#include "uefi_stub/efi/graphics_output.h"
#include "uefi_stub/efi/types.h"

// The GUID the record is installed under. Writable data: its address is what InstallConfigurationTable
// receives, both to install and to remove the table.
extern EFI_GUID display_info_config_table_guid __attribute__((visibility("hidden")));

// What the kernel reads: little-endian, every field at its byte offset, zero everywhere else. flags and
// base_high lie off a 4-byte boundary; the record is packed, so the compiler stores them in a way that allows
// any alignment.
struct __attribute__((packed)) display_info_record {
    UINT8 zero_0[15];
    UINT8 video_type;          // display_info_video_type
    UINT8 zero_10[2];
    UINT16 width;              // HorizontalResolution, low 16 bits
    UINT16 height;             // VerticalResolution, low 16 bits
    UINT16 depth;              // bits per pixel
    UINT32 base_low;           // FrameBufferBase, bits 0 to 31
    UINT32 size;               // line_length * height
    UINT8 zero_20[4];
    UINT16 line_length;        // bytes per scan line
    UINT8 red_size;
    UINT8 red_position;
    UINT8 green_size;
    UINT8 green_position;
    UINT8 blue_size;
    UINT8 blue_position;
    UINT8 reserved_size;
    UINT8 reserved_position;
    UINT8 zero_2e[4];
    UINT16 page_count;         // 1
    UINT8 zero_34[2];
    UINT32 flags;              // display_info_flag_*
    UINT32 base_high;          // FrameBufferBase, bits 32 to 63
    UINT8 zero_3e[2];
};
EFI_ABI_CHECK(sizeof(display_info_record) == 64);
EFI_ABI_CHECK(offsetof(display_info_record, video_type) == 0x0f);
EFI_ABI_CHECK(offsetof(display_info_record, width) == 0x12);
EFI_ABI_CHECK(offsetof(display_info_record, height) == 0x14);
EFI_ABI_CHECK(offsetof(display_info_record, depth) == 0x16);
EFI_ABI_CHECK(offsetof(display_info_record, base_low) == 0x18);
EFI_ABI_CHECK(offsetof(display_info_record, size) == 0x1c);
EFI_ABI_CHECK(offsetof(display_info_record, line_length) == 0x24);
EFI_ABI_CHECK(offsetof(display_info_record, red_size) == 0x26);
EFI_ABI_CHECK(offsetof(display_info_record, reserved_position) == 0x2d);
EFI_ABI_CHECK(offsetof(display_info_record, page_count) == 0x32);
EFI_ABI_CHECK(offsetof(display_info_record, flags) == 0x36);
EFI_ABI_CHECK(offsetof(display_info_record, base_high) == 0x3a);

constexpr UINT8 display_info_video_type = 0x70;
constexpr UINT32 display_info_flag_valid = 1u << 0;     // always set by the fill
constexpr UINT32 display_info_flag_base_high = 1u << 1; // base_high is not 0

// A new record from the pool (EfiACPIReclaimMemory), zeroed and installed, or NULL when the pool or the
// installation refuses (then nothing is held and nothing printed).
display_info_record *create_display_info_table();

// Uninstalls the table and returns record to the pool; nothing for NULL.
void remove_display_info_table(display_info_record *record);

// Describes the mode of a graphics output in record: resolution, framebuffer base and size, colour fields,
// depth and line length by the mode's pixel format. Writes only the record's named fields.
void fill_display_info_record(display_info_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode);

// The bits per pixel of a pixel format: 32 for every format but PixelBitMask; for PixelBitMask the span of the
// four masks taken together, from their lowest to their highest set bit (0 when all four are 0).
UINT8 pixel_depth_of_format(UINT32 format, UINT32 red_mask, UINT32 green_mask, UINT32 blue_mask,
                            UINT32 reserved_mask);

// The lowest set bit of mask and the width from it to the highest set bit (clear bits between them count);
// both 0 for a zero mask. Returns the width as well.
UINT8 mask_position_and_width(UINT32 mask, UINT8 *position, UINT8 *size);

#endif
