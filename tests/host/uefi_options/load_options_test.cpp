// The command line made from the UTF-16 load options.
#include "uefi_stub/load_options.h"

#include "fake_tcg2.h"
#include "uefi_fake/fake_firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds UTF-16 load options to convert_load_options_to_cmdline and checks what comes out: the
// UTF-8 line, the size reported through the pointer, the console message and the measurement of
// the raw bytes. Each test builds its own fake firmware, sets up the options, and a TCG2 protocol
// where a measurement matters, and then converts, since the conversion works from the loaded
// image. The returned line is pool memory that the test frees itself. Small helpers build the
// texts, so that lengths near the limit can be read as sums.
std::u16string letters(size_t n, char16_t letter = u'a') { return std::u16string(n, letter); }
std::string bytes(size_t n, char letter = 'a') { return std::string(n, letter); }

std::string truncated_to(int length)
{
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(length) + " bytes\r\n";
}

// The little-endian bytes of units, and one more byte when odd_byte is set, in a heap block of exactly that
// size, so that a read past the options is caught.
std::vector<uint8_t> raw_options(const std::u16string &units, bool odd_byte)
{
    std::vector<uint8_t> raw;
    for (char16_t unit : units) {
        // The low byte goes first and the cast drops the high one: U+20AC becomes AC 20.
        raw.push_back(static_cast<uint8_t>(unit));
        raw.push_back(static_cast<uint8_t>(unit >> 8));
    }
    // Half a unit at the end: ab then takes five bytes, of which the line must ignore the fifth
    // while the measurement must hold it.
    if (odd_byte) {
        raw.push_back(0x41);
    }
    raw.shrink_to_fit();
    return raw;
}

TEST(ConvertLoadOptions, MakesTheLineAndMeasuresEveryByte)
{
    struct Case {
        std::u16string units;
        bool odd_byte;
        std::string line;
        int32_t reported_size;
        std::string message;
    };
    const std::u16string spaced_at_10_and_900 = letters(10) + u" " + letters(889) + u" " + letters(300);
    const std::u16string quoted_across_limit =
        letters(500) + u" x=\"" + letters(300) + u" " + letters(300) + u" " + letters(300) + u"\" tail";
    // The quotes close again before the limit: the blank after them is a cut point once more.
    const std::u16string quoted_then_blank =
        letters(500) + u" x=\"" + letters(100) + u" " + letters(100) + u"\" " + letters(600);
    const Case cases[] = {
        {std::u16string(u"a b\0c", 5), false, "a b", 4, ""},
        {u"ab\r\ncd", false, "ab\r", 4, ""},
        {u"a=\"b c\"\t", false, "a=\"b c\"\t", 9, ""},
        {letters(1023), false, bytes(1023), 1024, ""},
        {letters(1024), false, "", 1, truncated_to(0)},
        {spaced_at_10_and_900, false, bytes(10) + " " + bytes(889), 901, truncated_to(900)},
        {letters(1022) + u" bc", false, bytes(1022), 1023, truncated_to(1022)},
        {letters(1022) + u"\n", false, bytes(1022), 1023, ""},
        {quoted_across_limit, false, bytes(500), 501, truncated_to(500)},
        {quoted_then_blank, false, bytes(500) + " x=\"" + bytes(100) + " " + bytes(100) + "\"", 707,
         truncated_to(706)},
        {u"ab", true, "ab", 3, ""},
        {u"", true, "", 1, ""},
        {u"", false, "", 1, ""},
        {u"\u00e9", false, "\xC3\xA9", 3, ""},
        {u"\u20ac", false, "\xE2\x82\xAC", 4, ""},
        {u"\U0001F600", false, "\xF0\x9F\x98\x80", 5, ""},
        {u"a\xDC00" u"b", false, "a\xEF\xBF\xBD" "b", 6, ""},
        {u"a\xD800" u"b", false, "a\xEF\xBF\xBD" "b", 6, ""},
        {u"ab\xD800", false, "ab", 3, ""},
        // A lone high surrogate that would end the line counts 3 bytes but is left out.
        {std::u16string(u"ab\xD800\0x", 5), false, "ab", 6, ""},
        {u"ab\xD800\n", false, "ab", 6, ""},
        {letters(1000) + u"\xD800 " + letters(100), false, bytes(1000), 1004, truncated_to(1003)},
        // A pair that would reach the limit is not split.
        {letters(10) + u" " + letters(1009) + u"\U0001F600", false, bytes(10), 11, truncated_to(10)},
        // Only units below U+0080 can be cut points.
        {letters(1000) + u"\u00a0" + letters(100), false, "", 1, truncated_to(0)},
        {letters(1000) + u" " + letters(100), false, bytes(1000), 1001, truncated_to(1000)},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        fake::FakeTcg2 tpm;
        firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        const std::vector<uint8_t> raw = raw_options(c.units, c.odd_byte);
        firmware.set_load_options_bytes(raw);
        const std::string shown = "units " + std::to_string(c.units.size()) + (c.odd_byte ? " + 1 byte" : "") +
                                  ", expecting [" + c.line.substr(0, 40) + "]";

        int32_t size = -7;
        char *line = convert_load_options_to_cmdline(&firmware.loaded_image(), &size);

        ASSERT_NE(line, nullptr) << shown;
        EXPECT_EQ(std::string(line), c.line) << shown;
        EXPECT_EQ(size, c.reported_size) << shown;
        EXPECT_EQ(firmware.console_utf8(), c.message) << shown;
        const auto blocks = firmware.pool_blocks();
        ASSERT_EQ(blocks.size(), 1u) << shown;
        EXPECT_EQ(blocks[0].address, line);
        EXPECT_EQ(blocks[0].size, static_cast<UINTN>(c.reported_size)) << shown;
        EXPECT_EQ(blocks[0].type, static_cast<UINT32>(EfiLoaderData));
        if (raw.empty()) {
            EXPECT_TRUE(tpm.measurements().empty()) << shown;
        } else {
            ASSERT_EQ(tpm.measurements().size(), 1u) << shown;
            EXPECT_EQ(tpm.measurements()[0].data, raw) << shown;
            EXPECT_EQ(tpm.measurements()[0].event.size(), 52u) << shown;
        }
        firmware.boot_services()->FreePool(line);
    }
}

TEST(ConvertLoadOptions, NoOptionsPointerGivesAnEmptyLineAndNoMeasurement)
{
    fake::FakeFirmware firmware;
    fake::FakeTcg2 tpm;
    firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
    firmware.loaded_image().LoadOptions = nullptr;
    // A non-zero size beside the null pointer, so that the pointer alone must make the options
    // count as empty.
    firmware.loaded_image().LoadOptionsSize = 8;

    int32_t size = 0;
    char *line = convert_load_options_to_cmdline(&firmware.loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(size, 1);
    EXPECT_TRUE(tpm.measurements().empty());
    firmware.boot_services()->FreePool(line);
}

TEST(ConvertLoadOptions, WithoutATpmStillConvertsSilently)
{
    fake::FakeFirmware firmware;
    firmware.set_load_options_bytes(raw_options(u"quiet", false));
    int32_t size = 0;
    char *line = convert_load_options_to_cmdline(&firmware.loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "quiet");
    EXPECT_EQ(size, 6);
    EXPECT_EQ(firmware.console_utf8(), "");
    firmware.boot_services()->FreePool(line);
}

// The TPM's error shows up on the console and nowhere else: the caller still gets the whole line,
// and one pool block remains, as after a good measurement.
TEST(ConvertLoadOptions, FailedMeasurementWarnsAndTheConversionGoesOn)
{
    fake::FakeFirmware firmware;
    fake::FakeTcg2 tpm;
    tpm.answer(EFI_DEVICE_ERROR);
    firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
    firmware.set_load_options_bytes(raw_options(u"quiet", false));
    int32_t size = 0;
    char *line = convert_load_options_to_cmdline(&firmware.loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "quiet");
    EXPECT_EQ(firmware.console_utf8(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
    EXPECT_EQ(firmware.pool_blocks().size(), 1u);
    firmware.boot_services()->FreePool(line);
}

TEST(ConvertLoadOptions, FailedPoolAllocationReturnsNullAndPrintsNothing)
{
    fake::FakeFirmware firmware;
    firmware.set_load_options_bytes(raw_options(u"a b", false));
    firmware.fail_call(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    int32_t size = -7;
    EXPECT_EQ(convert_load_options_to_cmdline(&firmware.loaded_image(), &size), nullptr);
    // A failed conversion leaves the caller's size as it was, so the null return is the sign of
    // failure.
    EXPECT_EQ(size, -7);
    EXPECT_EQ(firmware.console_utf8(), "");
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

}  // namespace
