/*
 * Manages the life of the display-info record and translates a graphics mode into it. Creation
 * yields a zeroed, installed record whose flags do not yet include the valid bit; the fill later
 * writes geometry, colour layout and, last of all, the flags. Removal undoes creation in reverse
 * order. The mask helpers derive positions and widths from pixel bit masks, and the fill uses
 * mask_position_and_width for the PixelBitMask format.
 */
#include "uefi_stub/display_info.h"

#include "support/string_routines.h"
#include "uefi_stub/firmware.h"

EFI_GUID display_info_config_table_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

display_info_record *create_display_info_table()
{
    display_info_record *record = nullptr;
    if (boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof(display_info_record),
                                      reinterpret_cast<VOID **>(&record)) != EFI_SUCCESS) {
        return nullptr;
    }
    // Pool memory arrives with arbitrary contents, and the fill never writes the zero_ fields, so
    // they are zero only because of this step. It comes before installation so that the published
    // record starts without the valid flag.
    SUPPORT_NAME(memset)(record, 0, sizeof(display_info_record));
    if (boot_services()->InstallConfigurationTable(&display_info_config_table_guid, record) != EFI_SUCCESS) {
        boot_services()->FreePool(record);
        return nullptr;
    }
    return record;
}

void remove_display_info_table(display_info_record *record)
{
    if (record == nullptr) {
        return;
    }
    // Uninstall first, so that the configuration table never refers to memory already returned to
    // the pool.
    boot_services()->InstallConfigurationTable(&display_info_config_table_guid, nullptr);
    boot_services()->FreePool(record);
}

UINT8 mask_position_and_width(UINT32 mask, UINT8 *position, UINT8 *size)
{
    // Handled apart because the count-zeros builtins are undefined for 0.
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return 0;
    }
    // For mask 0x00FF0000 the lowest bit is 16 and the highest 31 - 8 = 23, giving position 16 and
    // width 8.
    const int lowest = __builtin_ctz(mask);
    const int highest = 31 - __builtin_clz(mask);
    *position = static_cast<UINT8>(lowest);
    *size = static_cast<UINT8>(highest + 1 - lowest);
    return *size;
}

UINT8 pixel_depth_of_format(UINT32 format, UINT32 red_mask, UINT32 green_mask, UINT32 blue_mask,
                            UINT32 reserved_mask)
{
    if (format != PixelBitMask) {
        return 32;
    }
    const UINT32 all = red_mask | green_mask | blue_mask | reserved_mask;
    if (all == 0) {
        return 0;
    }
    // Masks 0x7C00, 0x03E0 and 0x001F with no reserved mask combine to 0x7FFF: 32 - 17 - 0 = 15
    // bits. A reserved mask of 0x8000 makes it 16.
    return static_cast<UINT8>(32 - __builtin_clz(all) - __builtin_ctz(all));
}

namespace {

// Both fixed formats have four 8-bit fields, with green at bit 8 and reserved at bit 24; only red
// and blue trade places between bits 0 and 16.
void set_fixed_fields(display_info_record *record, UINT8 red_position, UINT8 blue_position)
{
    record->red_size = 8;
    record->red_position = red_position;
    record->green_size = 8;
    record->green_position = 8;
    record->blue_size = 8;
    record->blue_position = blue_position;
    record->reserved_size = 8;
    record->reserved_position = 24;
    record->depth = 32;
}

}  // namespace

void fill_display_info_record(display_info_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    record->video_type = display_info_video_type;
    record->width = static_cast<UINT16>(info->HorizontalResolution);
    record->height = static_cast<UINT16>(info->VerticalResolution);

    const UINT64 base = mode->FrameBufferBase;
    record->base_low = static_cast<UINT32>(base);
    record->base_high = static_cast<UINT32>(base >> 32);
    UINT32 flags = 0;
    // A base of 0x180000000 splits into base_low 0x80000000 and base_high 1, which sets the flag.
    if (record->base_high != 0) {
        flags |= display_info_flag_base_high;
    }
    record->page_count = 1;

    switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
        set_fixed_fields(record, 0, 16);
        // Uses PixelsPerScanLine rather than the width, because a scan line may carry padding
        // pixels beyond the visible ones.
        record->line_length = static_cast<UINT16>(info->PixelsPerScanLine * 4);
        break;
    case PixelBitMask: {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        // The depth is the sum of the four widths, so bits between masks are not counted. Masks of
        // 5, 6 and 5 bits without a reserved mask give 16, and 800 pixels per scan line then take
        // 1600 bytes.
        UINT32 depth = mask_position_and_width(masks.RedMask, &record->red_position, &record->red_size);
        depth += mask_position_and_width(masks.GreenMask, &record->green_position, &record->green_size);
        depth += mask_position_and_width(masks.BlueMask, &record->blue_position, &record->blue_size);
        depth += mask_position_and_width(masks.ReservedMask, &record->reserved_position, &record->reserved_size);
        record->depth = static_cast<UINT16>(depth);
        // In 64 bits, so that the low 16 bits are those of the true quotient.
        record->line_length = static_cast<UINT16>(static_cast<UINT64>(info->PixelsPerScanLine) * depth / 8);
        break;
    }
    default:  // PixelBlueGreenRedReserved8BitPerColor, and any format the record has no other rule for
        set_fixed_fields(record, 16, 0);
        record->line_length = static_cast<UINT16>(info->PixelsPerScanLine * 4);
        break;
    }

    // Computed from the stored 16-bit values: 1920 pixels of 4 bytes by 1080 lines give 7680 *
    // 1080 = 8294400. The cast keeps the product unsigned; two UINT16 operands would be promoted
    // to int, which a large product overflows.
    record->size = static_cast<UINT32>(record->line_length) * record->height;
    record->flags = flags | display_info_flag_valid;
}
