// The display-info record: its creation and removal through the firmware, and its bytes as the fill writes them.
#include "uefi_stub/display_info.h"

#include "uefi_fake/fake_firmware.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using fake::Service;
using record_bytes = std::array<uint8_t, 64>;

// Spelled out here so that the tests compare the header's GUID with an independent copy and not
// with itself.
constexpr EFI_GUID display_guid = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// Follows one successful creation and looks at the result from the firmware's side: the installed
// pointer, the pool block behind it and the bytes in it.
TEST(DisplayInfoTable, IsCreatedZeroedInstalledAndReclaimable)
{
    fake::FakeFirmware firmware;
    EXPECT_TRUE(efi_guid_equal(display_info_config_table_guid, display_guid));

    display_info_record *record = create_display_info_table();

    ASSERT_NE(record, nullptr);
    EXPECT_EQ(firmware.configuration_table(display_guid), record);
    const auto pool = firmware.pool_blocks();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].address, record);
    EXPECT_EQ(pool[0].size, 64u);
    // Memory of this type is left alone after boot services end until the operating system has
    // read the tables in it. Boot services memory could be reused before the record is read.
    EXPECT_EQ(pool[0].type, static_cast<UINT32>(EfiACPIReclaimMemory));
    // Pool memory comes with undefined contents, so the zeros have to be written by the creation
    // itself.
    EXPECT_EQ(std::memcmp(record, record_bytes{}.data(), 64), 0);
    EXPECT_EQ(firmware.console_utf8(), "");
}

TEST(DisplayInfoTable, ARefusedPoolOrInstallationGivesNullAndHoldsNothing)
{
    // Each refusal gets a firmware of its own, so no state carries over. A refused allocation
    // leaves nothing to undo, while a refused installation comes after the allocation and requires
    // the block to be given back.
    for (Service refused : {Service::AllocatePool, Service::InstallConfigurationTable}) {
        fake::FakeFirmware firmware;
        firmware.fail_call(refused, 1, EFI_OUT_OF_RESOURCES);

        EXPECT_EQ(create_display_info_table(), nullptr) << fake::service_name(refused);

        EXPECT_TRUE(firmware.pool_blocks().empty());
        EXPECT_EQ(firmware.configuration_table(display_guid), nullptr);
        EXPECT_EQ(firmware.console_utf8(), "");
    }
}

TEST(DisplayInfoTable, RemovalUninstallsBeforeFreeingAndIgnoresNull)
{
    fake::FakeFirmware firmware;
    remove_display_info_table(nullptr);
    // An empty log shows that null is turned away before a single firmware service is called.
    EXPECT_TRUE(firmware.call_log().empty());

    display_info_record *record = create_display_info_table();
    ASSERT_NE(record, nullptr);
    // Marks where the creation's calls end, so that the comparison below sees the removal's calls
    // alone.
    const size_t before = firmware.call_log().size();
    remove_display_info_table(record);

    const std::vector<Service> calls(firmware.call_log().begin() + before, firmware.call_log().end());
    // Installing is also how a table is removed. It has to come first: with the order turned
    // round, the configuration table would for a moment point at freed memory.
    EXPECT_EQ(calls, (std::vector<Service>{Service::InstallConfigurationTable, Service::FreePool}));
    EXPECT_EQ(firmware.configuration_table(display_guid), nullptr);
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

// The fields of a filled record, placed at their byte offsets by hand.
struct Expected {
    uint16_t width, height, depth;
    // The framebuffer address is split in two: 0x1234567890 gives 0x34567890 here and 0x12 in the
    // high word.
    uint32_t base_low, size;
    uint16_t line_length;
    uint8_t colours[8]; // red size, position, green size, position, blue ..., reserved ...
    uint32_t flags, base_high;
};

// Builds the expected record without using the record type, so a field moved in that type makes
// the comparison fail instead of moving along with it.
record_bytes bytes_of(const Expected &e)
{
    // Starts at zero, so bytes that are not set below are expected to be zero in the filled record
    // too.
    record_bytes b{};
    // Stores the low byte first whatever the host's byte order. A line length of 4096 is 0x1000
    // and becomes 00 10.
    auto put = [&](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i)
            b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // This byte and the 1 at offset 0x32 are the same for each mode.
    b[0x0f] = 0x70;
    put(0x12, e.width, 2);
    put(0x14, e.height, 2);
    put(0x16, e.depth, 2);
    put(0x18, e.base_low, 4);
    put(0x1c, e.size, 4);
    put(0x24, e.line_length, 2);
    std::memcpy(&b[0x26], e.colours, 8);
    put(0x32, 1, 2);
    put(0x36, e.flags, 4);
    put(0x3a, e.base_high, 4);
    return b;
}

TEST(DisplayInfoFill, WritesTheModeAsTheKernelReadsIt)
{
    struct Case {
        const char *name;
        UINT32 width, height, format;
        EFI_PIXEL_BITMASK masks;
        UINT32 pixels_per_line;
        UINT64 base;
        Expected expected;
    };
    constexpr UINT64 two_gib = 0x80000000u;
    const Case cases[] = {
        {"RGB 1024x768 at 2 GiB", 1024, 768, PixelRedGreenBlueReserved8BitPerColor, {}, 1024, two_gib,
         {1024, 768, 32, 0x80000000u, 3145728, 4096, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        {"BGR 1024x768", 1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 1024, two_gib,
         {1024, 768, 32, 0x80000000u, 3145728, 4096, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"unknown format reads as BGR", 640, 480, 7, {0xFF, 0xFF00, 0, 0}, 640, 0x40000000u,
         {640, 480, 32, 0x40000000u, 640 * 4 * 480, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"framebuffer above 4 GiB", 800, 600, PixelRedGreenBlueReserved8BitPerColor, {}, 800, 0x1234567890ull,
         {800, 600, 32, 0x34567890u, 3200 * 600, 3200, {8, 0, 8, 8, 8, 16, 8, 24}, 3, 0x12}},
        {"bit mask 5:6:5", 320, 200, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 336, 0x10000000u,
         {320, 200, 16, 0x10000000u, 672 * 200, 672, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        {"bit mask 8:8:8:8", 320, 200, PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, 320, 0x10000000u,
         {320, 200, 32, 0x10000000u, 1280 * 200, 1280, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"bit mask 8:8:8 without reserved", 320, 200, PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0}, 321, 0x10000000u,
         {320, 200, 24, 0x10000000u, 963 * 200, 963, {8, 16, 8, 8, 8, 0, 0, 0}, 1, 0}},
        {"line length keeps its low 16 bits", 20000, 100, PixelRedGreenBlueReserved8BitPerColor, {}, 20000,
         two_gib, {20000, 100, 32, 0x80000000u, 14464u * 100, 14464, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        // 0x12345678 pixels of 15 bits: 0x111111108 bits, more than 32 bits hold, in 0x22222221 bytes.
        {"bit mask line length of a product beyond 32 bits", 64, 2, PixelBitMask, {0x7C00, 0x03E0, 0x001F, 0},
         0x12345678, 0, {64, 2, 15, 0, 0x2221 * 2, 0x2221, {5, 10, 5, 5, 5, 0, 0, 0}, 1, 0}},
        {"resolution keeps its low 16 bits", 0x10005, 0x20003, PixelRedGreenBlueReserved8BitPerColor, {}, 8, 0,
         {5, 3, 32, 0, 32 * 3, 32, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
    };
    for (const Case &c : cases) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        info.HorizontalResolution = c.width;
        info.VerticalResolution = c.height;
        info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(c.format);
        info.PixelInformation = c.masks;
        info.PixelsPerScanLine = c.pixels_per_line;
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        mode.Info = &info;
        mode.FrameBufferBase = c.base;
        mode.FrameBufferSize = 1; // never read

        display_info_record record{};
        fill_display_info_record(&record, &mode);

        record_bytes got;
        std::memcpy(got.data(), &record, 64);
        EXPECT_EQ(got, bytes_of(c.expected)) << c.name;
    }
}

// The width runs from the lowest set bit to the highest, gaps included. 0x9 has bits 0 and 3 set
// and gives position 0 and width 4, though just two bits are set.
TEST(DisplayInfoFill, MaskPositionAndWidth)
{
    struct Case {
        UINT32 mask;
        UINT8 position, size;
    };
    const Case cases[] = {
        {0, 0, 0}, {0x9, 0, 4}, {0xF800, 11, 5}, {0x07E0, 5, 6}, {0x80000000u, 31, 1}, {0xFFFFFFFFu, 0, 32},
        {0x80000001u, 0, 32},
    };
    for (const Case &c : cases) {
        // Both start at a value no row expects, which proves that they are written even for an
        // empty mask, where the answer is 0 and 0.
        UINT8 position = 0xAA, size = 0xAA;
        EXPECT_EQ(mask_position_and_width(c.mask, &position, &size), c.size) << std::hex << c.mask;
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

// The masks count for the bit mask format alone; the other formats in the table give 32 whatever
// the masks hold. For 0xF0000 and 0xF the span is bits 0 to 19, hence 20, where the widths would
// add up to 8.
TEST(DisplayInfoFill, PixelDepthOfFormat)
{
    struct Case {
        UINT32 format;
        EFI_PIXEL_BITMASK masks;
        UINT8 depth;
    };
    const Case cases[] = {
        {PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 16},
        {PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, 32},
        {PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0}, 24},
        {PixelBitMask, {0, 0, 0, 0}, 0},
        // The span of the masks together, gaps included: not the sum of their widths.
        {PixelBitMask, {0xF0000, 0, 0xF, 0}, 20},
        {PixelRedGreenBlueReserved8BitPerColor, {0, 0, 0, 0}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, {0xF800, 0x07E0, 0x001F, 0}, 32},
        {PixelBltOnly, {0, 0, 0, 0}, 32},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pixel_depth_of_format(c.format, c.masks.RedMask, c.masks.GreenMask, c.masks.BlueMask,
                                        c.masks.ReservedMask),
                  c.depth)
            << "format " << c.format << " masks " << std::hex << c.masks.RedMask << " " << c.masks.BlueMask;
    }
}

}  // namespace
