// The levelled message printer and the console writers: see console.h.
#include "uefi_stub/console.h"

#include <stdarg.h>

#include "uefi_stub/firmware.h"
#include "uefi_stub/printf.h"

int32_t g_console_log_level = console_log_level_default;

namespace {

constexpr uint32_t message_buffer_size = 256;
// The UTF-16 chunk: a chunk is sent once more than 125 units wait, and one byte adds at most two units (a
// carriage return and a line feed, or a surrogate pair), so 127 units and the terminator fit.
constexpr uint32_t chunk_units = 130;
constexpr uint32_t chunk_flush_after = 125;

// The UTF-8 sequence at text, when it is a valid one of 2 to 4 bytes: its length, with its code point in
// *code_point. 0 for every other byte (ASCII, a stray continuation byte, a lead byte of 5 or more ones, or the
// lead byte of a sequence that is cut short, overlong, a surrogate or above U+10FFFF). A terminator fails the
// continuation test, so nothing past it is read.
uint32_t decode_utf8_sequence(const unsigned char *text, uint32_t *code_point)
{
    uint32_t lead = text[0];
    uint32_t length = 0;
    while (length < 8 && (lead & (0x80u >> length)))
        length++;
    if (length < 2 || length > 4)
        return 0;

    uint32_t value = lead & (0x7Fu >> length);
    for (uint32_t k = 1; k < length; k++) {
        uint32_t next = text[k];
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value * 64 + (next & 0x3F);
    }
    uint32_t needed = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF) || needed != length)
        return 0;
    *code_point = value;
    return length;
}

} // namespace

extern "C" uintptr_t console_write_utf16(const char16_t *text)
{
    // The firmware must offer a console output; a table without one gets no output rather than a fault.
    if (!g_system_table || !g_system_table->ConOut)
        return EFI_UNSUPPORTED;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = g_system_table->ConOut;
    return con_out->OutputString(con_out, const_cast<CHAR16 *>(text));
}

extern "C" void console_write_utf8(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    char16_t units[chunk_units];
    uint32_t count = 0;

    while (*p) {
        if (*p == '\n')
            units[count++] = u'\r';
        uint32_t code_point;
        uint32_t length = decode_utf8_sequence(p, &code_point);
        if (length == 0) {
            units[count++] = *p;
            p++;
        } else if (code_point < 0x10000) {
            units[count++] = static_cast<char16_t>(code_point);
            p += length;
        } else {
            units[count++] = static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
            units[count++] = static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
            p += length;
        }
        if (count > chunk_flush_after || *p == 0) {
            units[count] = 0;
            console_write_utf16(units);
            count = 0;
        }
    }
}

extern "C" int stub_log(const char *format, ...)
{
    const char *text = format;
    bool marked = text[0] == MESSAGE_LEVEL_MARK[0];
    int32_t level = -1;
    if (marked && text[1] >= '0' && text[1] <= '7')
        level = text[1] - '0';
    if (g_console_log_level <= level)
        return 0;

    if (level >= 0)
        console_write_utf8("EFI stub: ");
    if (marked && (level >= 0 || text[1] == 'c'))
        text += 2;

    char message[message_buffer_size];
    va_list args;
    va_start(args, format);
    int32_t count = buffer_vprintf(message, message_buffer_size, text, args);
    va_end(args);

    console_write_utf8(message);
    if (count < static_cast<int32_t>(message_buffer_size))
        return count;
    console_write_utf8("[Message truncated]\n");
    return -1;
}
