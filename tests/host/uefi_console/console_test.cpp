// The console writers and the levelled message printer, seen from the firmware's console output.
#include "uefi_stub/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi_stub/printf.h"

namespace {

class console_test : public testing::Test {
protected:
    // The log level is a global that the level table changes. Restoring it in TearDown also keeps
    // console_log_level.is_7_at_load true whatever the order of the tests.
    void SetUp() override { saved_level = g_console_log_level; }
    void TearDown() override { g_console_log_level = saved_level; }

    // Gives the length of each OutputString call in UTF-16 units, not bytes, so it shows how a
    // text was split.
    std::vector<size_t> chunk_sizes() const
    {
        std::vector<size_t> sizes;
        for (const std::u16string &call : firmware.output_string_calls())
            sizes.push_back(call.size());
        return sizes;
    }

    fake::FakeFirmware firmware;
    int32_t saved_level = 0;
};

// Widens each char directly, so it is for ASCII only, and unlike on_console it adds no carriage
// returns.
std::u16string units_of(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// The console's form of an ASCII text: a carriage return before every line feed.
std::u16string on_console(const std::string &ascii)
{
    std::u16string units;
    for (char c : ascii) {
        if (c == '\n')
            units.push_back(u'\r');
        // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended into
        // 0xFF80 and up.
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return units;
}

struct utf8_case {
    const char *name;
    std::string bytes;
    std::u16string units;
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of a
// dump of the struct.
void PrintTo(const utf8_case &c, std::ostream *os) { *os << c.name; }

class utf8_table : public console_test, public testing::WithParamInterface<utf8_case> {};

TEST_P(utf8_table, converts_bytes_to_units)
{
    console_write_utf8(GetParam().bytes.c_str());
    EXPECT_EQ(firmware.console(), GetParam().units);
}

// Valid sequences become one unit or a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// ten bits give D83D and lower ten DE00. In a malformed sequence each byte passes through as a
// unit of its own value, so nothing is dropped. A carriage return already present is not merged
// with the added one, hence 0D 0D 0A.
INSTANTIATE_TEST_SUITE_P(
    console_write_utf8, utf8_table,
    testing::Values(
        utf8_case{"line_feed", "a\nb", {u'a', 0x0D, 0x0A, u'b'}},
        utf8_case{"carriage_return_line_feed", "\r\n", {0x0D, 0x0D, 0x0A}},
        utf8_case{"two_bytes", "\xC3\xA9", {0x00E9}},
        utf8_case{"four_bytes", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        utf8_case{"three_bytes", "\xE2\x82\xAC", {0x20AC}},
        utf8_case{"largest_code_point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        utf8_case{"overlong_pair", "\xC0\x80", {0x00C0, 0x0080}},
        utf8_case{"overlong_three", "\xE0\x81\x81", {0x00E0, 0x0081, 0x0081}},
        utf8_case{"encoded_surrogate", "\xED\xA0\x80", {0x00ED, 0x00A0, 0x0080}},
        utf8_case{"above_10FFFF", "\xF4\x90\x80\x80", {0x00F4, 0x0090, 0x0080, 0x0080}},
        utf8_case{"stray_continuation", "\x80", {0x0080}},
        utf8_case{"lead_then_ascii", "\xC3" "A", {0x00C3, u'A'}},
        utf8_case{"five_leading_ones", "\xF8\x88\x80\x80\x80", {0x00F8, 0x0088, 0x0080, 0x0080, 0x0080}},
        utf8_case{"all_ones", "\xFF", {0x00FF}},
        utf8_case{"cut_by_the_terminator", "x\xE2\x82", {u'x', 0x00E2, 0x0082}},
        utf8_case{"control_byte_passes", "\x01" "8", {0x0001, u'8'}}),
    [](const testing::TestParamInfo<utf8_case> &info) { return std::string(info.param.name); });

TEST_F(console_test, empty_text_makes_no_firmware_call)
{
    console_write_utf8("");
    EXPECT_TRUE(firmware.output_string_calls().empty());
}

TEST_F(console_test, long_text_goes_out_in_chunks_of_126)
{
    std::string text(300, 'x');
    console_write_utf8(text.c_str());
    // 300 units leave as 126 + 126 + 48, so a buffer is sent once it holds 126 units and the rest
    // goes out at the end.
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{126, 126, 48}));
    EXPECT_EQ(firmware.console(), units_of(text));
}

TEST_F(console_test, a_chunk_holds_at_most_127_units)
{
    // A line feed or a four-byte character arriving with 125 units waiting adds two units at once.
    std::string before_line_feed = std::string(125, 'x') + "\nyz";
    console_write_utf8(before_line_feed.c_str());
    // With 125 units waiting, the carriage return and line feed bring the count to 127 before the
    // buffer is sent; y and z follow in a second call.
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{127, 2}));
    EXPECT_EQ(firmware.console(), on_console(before_line_feed));

    firmware.clear_console();
    std::string before_pair = std::string(125, 'x') + "\xF0\x9F\x98\x80" + "y";
    console_write_utf8(before_pair.c_str());
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{127, 1}));
    // Both halves of the pair must be in the same call, since a split would hand the firmware an
    // unpaired surrogate at the end of one string.
    EXPECT_EQ(firmware.output_string_calls()[0].substr(125), (std::u16string{0xD83D, 0xDE00}));
}

struct level_case {
    const char *name;
    int32_t log_level;
    const char *format;
    std::string console;   // what reaches the console, before the carriage returns are added
    // The count of message bytes, without the level mark and without the added EFI stub: text. For
    // example, ERROR: failed 42 and its line feed make 17.
    int result;
};

void PrintTo(const level_case &c, std::ostream *os) { *os << c.name; }

class level_table : public console_test, public testing::WithParamInterface<level_case> {};

TEST_P(level_table, prints_or_drops)
{
    const level_case &c = GetParam();
    g_console_log_level = c.log_level;
    // Every row gets the argument 42; formats without a conversion do not use it.
    EXPECT_EQ(stub_log(c.format, 42), c.result);
    EXPECT_EQ(firmware.console(), on_console(c.console));
    // A dropped message must not reach the firmware at all; an empty console alone would also fit
    // a call with an empty string.
    if (c.console.empty()) {
        EXPECT_TRUE(firmware.output_string_calls().empty());
    }
}

// A message with a level prints when the level is below the log level, so level 0 is dropped at
// log level 0. Texts without a level, and LOG_CONT, get no EFI stub: in front and still print at
// 0, but a plain text is dropped at -1. The mark counts as a level only before a valid digit: with
// 8 after it, both bytes are printed and counted, giving 6.
INSTANTIATE_TEST_SUITE_P(
    stub_log, level_table,
    testing::Values(
        level_case{"default_error", 7, LOG_ERR "ERROR: failed %d\n", "EFI stub: ERROR: failed 42\n", 17},
        level_case{"default_warning", 7, LOG_WARNING "WARNING: odd %d\n", "EFI stub: WARNING: odd 42\n", 16},
        level_case{"default_info", 7, LOG_INFO "Booting %d\n", "EFI stub: Booting 42\n", 11},
        level_case{"default_drops_debug", 7, LOG_DEBUG "DEBUG: at %d\n", "", 0},
        level_case{"default_level_0", 7, message_level_prefix("0") "zero\n", "EFI stub: zero\n", 5},
        level_case{"quiet_error", 4, LOG_ERR "ERROR: failed %d\n", "EFI stub: ERROR: failed 42\n", 17},
        level_case{"quiet_drops_warning", 4, LOG_WARNING "WARNING: odd %d\n", "", 0},
        level_case{"quiet_drops_info", 4, LOG_INFO "Booting %d\n", "", 0},
        level_case{"quiet_drops_debug", 4, LOG_DEBUG "DEBUG: at %d\n", "", 0},
        level_case{"debug_info", 10, LOG_INFO "Booting %d\n", "EFI stub: Booting 42\n", 11},
        level_case{"debug_debug", 10, LOG_DEBUG "DEBUG: at %d\n", "EFI stub: DEBUG: at 42\n", 13},
        level_case{"plain_at_0", 0, "Mode %3u\n", "Mode  42\n", 9},
        level_case{"plain_quiet", 4, "Mode %3u\n", "Mode  42\n", 9},
        level_case{"plain_debug", 10, "Mode %3u\n", "Mode  42\n", 9},
        level_case{"level_0_at_0", 0, message_level_prefix("0") "zero\n", "", 0},
        level_case{"continuation_quiet", 4, LOG_CONT "more %d\n", "more 42\n", 8},
        level_case{"continuation_at_0", 0, LOG_CONT "more %d\n", "more 42\n", 8},
        level_case{"digit_8_is_no_level", 7, "\001" "8x%d\n", "\001" "8x42\n", 6},
        level_case{"mark_alone", 7, "\001", "\001", 1},
        level_case{"negative_log_level_drops_all", -1, "plain %d\n", "", 0}),
    [](const testing::TestParamInfo<level_case> &info) { return std::string(info.param.name); });

TEST_F(console_test, dropped_message_reads_no_argument)
{
    // Reading the argument would touch an address that is no string.
    EXPECT_EQ(stub_log(LOG_DEBUG "DEBUG: %s\n", reinterpret_cast<const char *>(1)), 0);
    EXPECT_TRUE(firmware.output_string_calls().empty());
}

// 254 letters and the line feed make 255 bytes, the longest message that fits. The EFI stub: text
// in front does not use up any of that room.
TEST_F(console_test, message_of_255_bytes_prints_whole)
{
    std::string text(254, 'm');
    text += '\n';
    EXPECT_EQ(stub_log(LOG_INFO "%s", text.c_str()), 255);
    EXPECT_EQ(firmware.console(), on_console("EFI stub: " + text));
}

TEST_F(console_test, message_of_256_bytes_is_cut_and_marked)
{
    std::string text(255, 'm');
    text += '\n';
    // The result is -1 and not a byte count, although the first 255 bytes are printed. The
    // message's own line feed is the byte that is lost, so the marker brings one.
    EXPECT_EQ(stub_log(LOG_INFO "%s", text.c_str()), -1);
    EXPECT_EQ(firmware.console(), on_console("EFI stub: " + text.substr(0, 255) + "[Message truncated]\n"));
}

TEST_F(console_test, cut_message_keeps_utf16_characters_whole)
{
    // 253 bytes, then a euro sign that would take bytes 253 to 255: the buffer keeps the first 253.
    std::string head(253, 'm');
    const char16_t euro[] = {0x20AC, 0};
    // The format has no level, so no EFI stub: comes first. The marker must directly follow the
    // 253 letters, with no stray byte of the euro sign between them.
    EXPECT_EQ(stub_log("%s%ls", head.c_str(), euro), -1);
    EXPECT_EQ(firmware.console(), on_console(head + "[Message truncated]\n"));
}

TEST_F(console_test, console_write_utf16_returns_the_firmware_status)
{
    // The second OutputString call is set to fail: the first write succeeds, the second returns
    // the firmware's error unchanged and leaves no y on the console.
    firmware.fail_call(fake::Service::OutputString, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_utf16(u"x"), EFI_SUCCESS);
    EXPECT_EQ(console_write_utf16(u"y"), EFI_DEVICE_ERROR);
    EXPECT_EQ(firmware.console(), u"x");
}

TEST_F(console_test, table_without_console_output_prints_nothing)
{
    firmware.system_table()->ConOut = nullptr;
    EXPECT_EQ(console_write_utf16(u"x"), EFI_UNSUPPORTED);
    // stub_log does not pass on the missing console: it still returns the 21 bytes of the
    // formatted message.
    EXPECT_EQ(stub_log(LOG_ERR "ERROR: nowhere to go\n"), 21);
}

// UTF-16 text formatted with "%ls" and written back through the console comes out as it went in, with each
// unpaired surrogate replaced by U+FFFD; and a precision keeps a whole-character prefix of the full form.
TEST_F(console_test, utf16_round_trip_through_formatter_and_console)
{
    // A fixed seed makes each run produce the same texts, so a reported round number can be
    // reproduced. The shift drops the generator's low bits, which repeat after short periods.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Holds values on both sides of the points where UTF-8 grows by a byte (7F and 80, 7FF and
    // 800) and six surrogates, so that both pairs and lone halves turn up often. There is no zero,
    // which would end the text early, and no line feed, which would gain a carriage return.
    const char16_t samples[] = {u'a', u'Z', 0x7F, 0x80, 0x7FF, 0x800, 0xE9, 0x20AC, 0xFFFD, 0xFFFF,
                                0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00};
    for (int round = 0; round < 2000; round++) {
        std::u16string text;
        size_t length = next() % 12;
        for (size_t k = 0; k < length; k++)
            text.push_back(samples[next() % (sizeof samples / sizeof samples[0])]);

        std::u16string expected;
        for (size_t k = 0; k < text.size(); k++) {
            char16_t unit = text[k];
            bool high = unit >= 0xD800 && unit <= 0xDBFF;
            // The length test comes first, so a high surrogate at the end of the text counts as
            // unpaired.
            bool low_next = k + 1 < text.size() && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF;
            if (high && low_next) {
                expected += unit;
                // The increment consumes the low half too; otherwise the next turn of the loop
                // would take it for an unpaired surrogate.
                expected += text[++k];
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                expected += u'\uFFFD';
            } else {
                expected += unit;
            }
        }

        // Large enough for the longest text: 11 units of at most 3 bytes each are 33 bytes, plus
        // the terminator. The count can therefore be compared with strlen without any cut.
        char whole[64];
        int32_t count = buffer_printf(whole, sizeof whole, "%ls", text.c_str());
        ASSERT_EQ(count, static_cast<int32_t>(strlen(whole)));
        firmware.clear_console();
        console_write_utf8(whole);
        ASSERT_EQ(firmware.console(), expected) << "round " << round;

        // Ranges from 0 to 15 and limits bytes, not characters, so it often falls inside a
        // character.
        int precision = static_cast<int>(next() % 16);
        char part[64];
        int32_t part_count = buffer_printf(part, sizeof part, "%.*ls", precision, text.c_str());
        ASSERT_LE(part_count, precision);
        ASSERT_EQ(std::string(whole).compare(0, part_count, part), 0) << "round " << round;
        // A cut is at a character boundary if the next byte of the full form is not a continuation
        // byte, 10xxxxxx. For two euro signs with precision 4, a part of 3 bytes passes, while 4
        // would stop inside the second sign.
        ASSERT_TRUE(part_count == count || (static_cast<unsigned char>(whole[part_count]) & 0xC0) != 0x80);
    }
}

// Reads the global without the fixture, so it sees the initial value as long as the tests before
// it put theirs back.
TEST(console_log_level, is_7_at_load)
{
    EXPECT_EQ(g_console_log_level, 7);
}

} // namespace
