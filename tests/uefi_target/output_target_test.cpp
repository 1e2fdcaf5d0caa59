// The formatter and the console writers on the ARM target, booted by QEMU's loader. The host tests cover every
// rule; this program checks what only the target build can show: 64-bit arguments, which the ARM procedure-call
// standard places at 8-byte-aligned slots of the argument list, UTF-16 units written as UTF-8, and the message
// printer's path to a console output protocol, all in position-independent code at the address QEMU chose.
#include <stdarg.h>
#include <stdint.h>

#include "decompressor/arm_bits.h"
#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/printf.h"

// Runs formatter cases and then console cases, and reports through semihosting instead of the
// console code under test, so a broken printer can still be reported. Each mismatch prints its
// case name and adds to g_failures without stopping the cases after it. The console cases first
// point g_system_table at a recording output protocol, then compare the UTF-16 units it kept. The
// final count picks the closing message and the exit status handed to QEMU.
extern "C" uint32_t semihosting_call(uint32_t operation, const void *argument);

namespace {

uint32_t g_failures;

void write_text(const char *text)
{
    semihosting_call(SEMIHOSTING_SYS_WRITE0, text);
}

void fail(const char *name)
{
    g_failures++;
    write_text("FAIL: ");
    write_text(name);
    write_text("\n");
}

// Compares buffer_printf's stored bytes (expected_length of them, then the terminator) and its count.
void expect_output(const char *name, const char *buffer, int32_t count, const char *expected,
                   uint32_t expected_length, int32_t expected_count)
{
    if (count != expected_count || memcmp(buffer, expected, expected_length) != 0 || buffer[expected_length] != 0)
        fail(name);
}

// The expected text must be a string literal, since its length comes from sizeof less the
// terminator. The buffer has to hold the longest case: the three-base one needs 20 + 1 + 16 + 1 +
// 22 = 60 characters and a terminator.
#define EXPECT_FORMAT(name, expected, ...)                                                                        \
    do {                                                                                                          \
        char buffer[64];                                                                                          \
        int32_t count = buffer_printf(buffer, sizeof buffer, __VA_ARGS__);                                        \
        expect_output(name, buffer, count, expected, sizeof(expected) - 1, sizeof(expected) - 1);                 \
    } while (0)

int32_t forward(char *buffer, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t count = buffer_vprintf(buffer, size, format, args);
    va_end(args);
    return count;
}

void check_formatter()
{
    // Buffer, size and format fill r0 to r2, so 1 goes in r3 and the 64-bit value starts the stack
    // area, already aligned.
    EXPECT_FORMAT("int then long long", "1 -2 3", "%d %lld %d", 1, -2ll, 3);
    // The 64-bit value cannot start in r3, so that register is skipped. The lowest value is
    // written as a subtraction because 9223372036854775808 does not fit a signed long long.
    EXPECT_FORMAT("long long first", "-9223372036854775808|7", "%lld|%d", -0x7FFFFFFFFFFFFFFFll - 1, 7);
    // Here 2 takes the first stack word, so a word of padding precedes the 64-bit value. A reader
    // that does not round up to 8 bytes would take the padding as its low half.
    EXPECT_FORMAT("two ints then long long", "1 2 1099511627776", "%d %d %llu", 1, 2, 1ull << 40);
    EXPECT_FORMAT("largest in three bases", "18446744073709551615 ffffffffffffffff 1777777777777777777777",
                  "%llu %llx %llo", ~0ull, ~0ull, ~0ull);
    EXPECT_FORMAT("decimal carries", "10000000000000000000 4294967296 65536",
                  "%llu %llu %llu", 10000000000000000000ull, 1ull << 32, 1ull << 16);
    EXPECT_FORMAT("star width and precision", "  -005", "%*.*d", 6, 3, -5);
    EXPECT_FORMAT("negative star width", "42   |", "%*d|", -5, 42);
    // 511 is 0x1FF, whose low byte 0xFF reads as -1 or 255; the low half of 0x18000 is 0x8000,
    // read as -32768 or 32768.
    EXPECT_FORMAT("short lengths", "-1 255 -32768 32768", "%hhd %hhu %hd %hu", 511, 511, 0x18000, 0x18000);
    EXPECT_FORMAT("alternate and zero", "0x00001f 010 0X1F", "%#08x %#o %#X", 0x1F, 8, 0x1F);
    EXPECT_FORMAT("pointer", "00001234 0x00001234", "%p %#p", reinterpret_cast<void *>(0x1234),
                  reinterpret_cast<void *>(0x1234));
    // The six characters of (null) do not fit a precision of 5, and then nothing is printed, not a
    // cut-off part.
    EXPECT_FORMAT("null string", "(null)|", "%s|%.5s", static_cast<const char *>(nullptr),
                  static_cast<const char *>(nullptr));
    // Output ends at the unknown conversion, so the text after it is dropped as well and the count
    // is 2.
    EXPECT_FORMAT("unknown conversion", "ab", "ab%kcd", 1);

    const char16_t wide[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    EXPECT_FORMAT("utf16 string", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "%ls", wide);
    // Precision counts UTF-8 bytes, not units: A and the accented letter take 3, and the euro
    // sign's 3 more would pass 5, so it is left out whole.
    EXPECT_FORMAT("utf16 precision", "A\xC3\xA9", "%.5ls", wide);
    EXPECT_FORMAT("utf16 character", "\xEF\xBF\xBD|\xC3\xA9", "%lc|%lc", 0xD800, 0xE9);

    const char16_t options[] = u"console=ttyAMA0 \u00e9";
    char line[32];
    // The text is 17 units but 18 bytes in UTF-8, so a precision of 18 just lets the last
    // character through.
    int32_t count = buffer_printf(line, sizeof line, "%.*ls", 18, options);
    expect_output("load options", line, count, "console=ttyAMA0 \xC3\xA9", 18, 18);

    const char16_t ab_euro[] = {u'A', u'B', 0x20AC, 0};
    char small[8];
    memset(small, 0x55, sizeof small);
    count = buffer_printf(small, 5, "%ls", ab_euro);
    // The count is the full length, 1 + 1 + 3 = 5, though only AB fits. One terminator follows the
    // last whole character and another fills the buffer's last byte, index 4; the 0x55 at index 3
    // stays, and the one at index 5 shows that nothing is written past the size.
    if (count != 5 || memcmp(small, "AB\0\x55\0\x55", 6) != 0)
        fail("utf16 character not cut");

    count = forward(line, sizeof line, "%s=%lld,%c", "k", -3ll, 'z');
    expect_output("argument list passed on", line, count, "k=-3,z", 6, 6);
}

// A console output protocol that keeps what it receives.
char16_t g_console[512];
uint32_t g_console_length;
uint32_t g_chunks[8];
uint32_t g_chunk_count;

EFI_STATUS EFIAPI record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
{
    uint32_t length = 0;
    while (text[length] != 0) {
        if (g_console_length < sizeof g_console / sizeof g_console[0])
            g_console[g_console_length++] = text[length];
        length++;
    }
    if (g_chunk_count < sizeof g_chunks / sizeof g_chunks[0])
        g_chunks[g_chunk_count] = length;
    g_chunk_count++;
    return EFI_SUCCESS;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_con_out;
EFI_SYSTEM_TABLE g_test_system_table;

void clear_console()
{
    g_console_length = 0;
    g_chunk_count = 0;
}

void expect_console(const char *name, const char16_t *expected, uint32_t expected_length)
{
    if (g_console_length != expected_length ||
        memcmp(g_console, expected, expected_length * sizeof(char16_t)) != 0)
        fail(name);
}

void check_console()
{
    g_con_out.OutputString = record_output;
    g_test_system_table.ConOut = &g_con_out;
    g_system_table = &g_test_system_table;

    clear_console();
    // A carriage return is put before the newline, the four-byte sequence becomes a surrogate
    // pair, and the overlong pair C0 80 is not decoded: each of its bytes becomes a unit of its
    // own.
    console_write_utf8("a\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\x80");
    const char16_t decoded[] = {u'a', u'\r', u'\n', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0x00C0, 0x0080};
    expect_console("utf8 to utf16", decoded, 9);

    clear_console();
    char long_text[301];
    memset(long_text, 'x', 300);
    long_text[300] = 0;
    console_write_utf8(long_text);
    if (g_chunk_count != 3 || g_chunks[0] != 126 || g_chunks[1] != 126 || g_chunks[2] != 48 ||
        g_console_length != 300)
        fail("chunks of 126 units");

    clear_console();
    if (stub_log(LOG_DEBUG "DEBUG: hidden %lld\n", 1ll) != 0 || g_chunk_count != 0)
        fail("debug message dropped at level 7");
    int result = stub_log(LOG_INFO "Booting %s %llu\n", "Tovak", 1ull << 33);
    const char16_t booting[] = u"EFI stub: Booting Tovak 8589934592\r\n";
    expect_console("levelled message", booting, sizeof booting / sizeof booting[0] - 1);
    // The count covers the formatted text alone: 24 characters and the newline. The "EFI stub: "
    // prefix and the added carriage return are not in it.
    if (result != 25)
        fail("levelled message count");
}

} // namespace

// The division helpers halt through here on a zero divisor; no case divides by zero.
extern "C" void division_by_zero_halt()
{
    fail("division by zero");
    for (;;) {
    }
}

extern "C" void target_program_main()
{
    check_formatter();
    check_console();
    write_text(g_failures == 0 ? "output target test passed\n" : "output target test FAILED\n");
    // On 32-bit ARM the extended exit call takes a pointer to two words, the reason and the
    // status, which lets a failed run end with status 1.
    const uint32_t exit_block[2] = {SEMIHOSTING_APPLICATION_EXIT, g_failures == 0 ? 0u : 1u};
    semihosting_call(SEMIHOSTING_SYS_EXIT_EXTENDED, exit_block);
    for (;;) {
    }
}
