// Console output of the UEFI boot stub and its levelled message printer.
//
// A message text may begin with a two-byte level prefix: the byte 0x01 and a digit '0' to '7' (the level), or
// 0x01 and 'c' (no level, and the two bytes are not printed). Texts carry their own words after the prefix:
//
//   stub_log(LOG_ERR "ERROR: Failed to relocate kernel\n");
//   stub_log(LOG_WARNING "WARNING: Ignoring %s\n", name);
//   stub_log(LOG_INFO "Booting Tovak Kernel...\n");
//   stub_log(LOG_DEBUG "DEBUG: kernel at 0x%08x\n", base);
//
// stub_log drops a levelled message whose level is not below g_console_log_level (7 at load: everything but
// debug prints; 4 with "quiet"; 10 with "debug" in the efi option), and writes "EFI stub: " before every levelled
// message it prints. A text without a level prefix always prints (at any log level of 0 or more) and gets no
// "EFI stub: ". The output goes to the firmware console (ConOut of g_system_table), so the printer may be used
// only while boot services are available.
#ifndef TOVAK_UEFI_STUB_CONSOLE_H
#define TOVAK_UEFI_STUB_CONSOLE_H

#include <stdint.h>

// The first byte of a level prefix; the byte after it is the level digit, or 'c'.
#define MESSAGE_LEVEL_MARK "\001"

// message_level_prefix(digit): the prefix of a message of that level, a string literal to paste before the text.
#define message_level_prefix(level_char) MESSAGE_LEVEL_MARK level_char

#define LOG_ERR message_level_prefix("3")
#define LOG_WARNING message_level_prefix("4")
#define LOG_INFO message_level_prefix("6")
#define LOG_DEBUG message_level_prefix("7")
// No level: prints at every log level, without "EFI stub: ".
#define LOG_CONT message_level_prefix("c")

// The levels as numbers, for g_console_log_level.
constexpr int32_t console_level_error = 3;
constexpr int32_t console_level_warning = 4;
constexpr int32_t console_level_info = 6;
constexpr int32_t console_level_debug = 7;
constexpr int32_t console_log_level_default = 7;
constexpr int32_t console_log_level_quiet = 4;
constexpr int32_t console_log_level_all = 10;

extern "C" {

// The log level: levelled messages print only when their level is below it. 7 at load; set by the stub options.
extern int32_t g_console_log_level __attribute__((visibility("hidden")));

// Prints a message (see above). Returns the number of bytes that the formatted message took without its prefix,
// 0 to 255; 0 when the level test dropped it (its arguments are then not read); -1 when it needed 256 bytes or
// more, in which case its first 255 bytes are printed, followed by "[Message truncated]\n".
int stub_log(const char *format, ...);

// Writes a NUL-terminated UTF-8 text to the console: a carriage return goes before every line feed, each invalid
// byte of a sequence shows as the character of its own value, and the firmware receives chunks of at most 127
// UTF-16 units. An empty text makes no firmware call.
void console_write_utf8(const char *text);

// Hands a NUL-terminated UTF-16 text to OutputString of the system table's ConOut and returns its EFI status.
uintptr_t console_write_utf16(const char16_t *text);

}

#endif
