// The CRC-32 table, the message step, the halts and the decoder result messages.
#include "decompressor/host_runtime_layout.h"
#include "halt_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

TEST(Crc32Table, GivesTheStandardCheckValue)
{
    auto runtime = std::make_unique<host_runtime>();
    // Starts from zeros so that the entries checked below must come from this fill.
    std::fill(std::begin(runtime->zero.crc32_table), std::end(runtime->zero.crc32_table), 0u);
    crc32_table_fill();

    const uint32_t *table = crc32_table_address();
    // Checks that the address handed out is the table inside this runtime, the one just cleared,
    // before its entries are read.
    ASSERT_EQ(table, runtime->zero.crc32_table);
    EXPECT_EQ(table[0], 0u);
    // This is the reflected CRC-32 polynomial's entry for byte 1; a table built for the opposite
    // bit order would differ here.
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
    // The table covers only the step for one byte. Starting from all ones and inverting at the end
    // belong to the caller, and with both the digits 1 to 9 give the well-known check value
    // 0xCBF43926.
    uint32_t crc = 0xFFFFFFFFu;
    for (const char *p = "123456789"; *p; ++p)
        crc = table[(crc ^ static_cast<uint8_t>(*p)) & 0xFF] ^ (crc >> 8);
    EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
}

TEST(PutMessage, PassesEveryByteInOrderWithoutTheTerminator)
{
    output_transcript().clear();
    // Byte 0xFF is negative where char is signed, and 0x01 is a control byte; both must pass
    // unchanged. The empty message after it must add nothing.
    put_message("a\x01\xff z\n");
    put_message("");
    EXPECT_EQ(output_transcript(), "a\x01\xff z\n");
}

// Each halt shares one frame: two line feeds, the text, two line feeds and the closing line. An
// empty text therefore leaves four line feeds in a row, and the name given to buffer_overflow_halt
// does not appear.
TEST(Halt, TranscriptOfEachHalt)
{
    struct Case {
        const char *name;
        std::function<void()> halt;
        std::string transcript;
    };
    const Case cases[] = {
        {"message", [] { halt_with_message("something failed"); }, "\n\nsomething failed\n\n -- System halted"},
        {"empty message", [] { halt_with_message(""); }, "\n\n\n\n -- System halted"},
        {"division by zero", [] { division_by_zero_halt(); }, "\n\nAttempting division by 0!\n\n -- System halted"},
        {"buffer overflow", [] { buffer_overflow_halt("strnlen"); },
         "\n\ndetected buffer overflow\n\n -- System halted"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transcript_of_halt(c.halt), c.transcript) << c.name;
}

TEST(XzResultMessage, EveryResult)
{
    struct Case {
        // Kept as int so that the table can also hold 9 and 15, bare numbers which must give the
        // same text as XZ_OK rather than a null pointer that would read as success.
        int result;
        const char *message;  // nullptr: success
    };
    const Case cases[] = {
        {XZ_OK, "Bug in the XZ decompressor"},
        {XZ_STREAM_END, nullptr},
        {XZ_UNSUPPORTED_CHECK, "Bug in the XZ decompressor"},
        {XZ_MEM_ERROR, "XZ decompressor ran out of memory"},
        {XZ_MEMLIMIT_ERROR, "Bug in the XZ decompressor"},
        {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)"},
        {XZ_OPTIONS_ERROR, "Input was encoded with settings that are not supported by this XZ decoder"},
        {XZ_DATA_ERROR, "XZ-compressed data is corrupt"},
        {XZ_BUF_ERROR, "XZ-compressed data is corrupt"},
        {9, "Bug in the XZ decompressor"},
        {15, "Bug in the XZ decompressor"},
    };
    for (const Case &c : cases) {
        const char *message = xz_result_message(static_cast<xz_ret>(c.result));
        // Success is a null pointer, not an empty text, so it is compared as a pointer; the other
        // rows compare characters, not addresses.
        if (c.message == nullptr)
            EXPECT_EQ(message, nullptr) << c.result;
        else
            EXPECT_STREQ(message, c.message) << c.result;
    }
}

} // namespace
