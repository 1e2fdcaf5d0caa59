// The command-line routines, the stub options and the TPM measurement on the ARM target, booted by QEMU's
// loader. The host tests cover every rule; this program checks what the target build alone can show: bytes
// above 0x7F where char is unsigned, 64-bit arithmetic without a library, the packed event record written with
// byte stores, and the 64-bit arguments of HashLogExtendEvent in the ARM argument list, all in
// position-independent code at the address QEMU chose.
#include <stdint.h>

#include "decompressor/arm_bits.h"
#include "support/string_routines.h"
#include "uefi_stub/cmdline_tokenizer.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_request.h"
#include "uefi_stub/load_options.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tpm_measure.h"
#include "target_check.h"

// The meaning of `argument` depends on the operation: SYS_WRITE0 takes the text pointer itself,
// SYS_EXIT_EXTENDED the address of a two-word block.
extern "C" uint32_t semihosting_call(uint32_t operation, const void *argument);

namespace {

// Failed checks so far; being non-zero at the end turns both the closing message and the exit code
// into a failure.
uint32_t g_failures;

void write_text(const char *text)
{
    semihosting_call(SEMIHOSTING_SYS_WRITE0, text);
}

// A failed check is printed and counted but does not stop the run, so one boot reports each
// failure it reaches.
void expect(bool holds, const char *name)
{
    if (!holds) {
        g_failures++;
        write_text("FAIL: ");
        write_text(name);
        write_text("\n");
    }
}

void check_tokenizer()
{
    // The literal is split after \xA0 because 'b' is a hex digit and would otherwise be read as
    // part of the escape. The \xC3\xA0 pair needs no split, since 'k' is not one.
    char line[] = "a\xA0" "b \xC3\xA0k=\"x y\" \xFF";
    char *name;
    char *value;
    char *p = skip_whitespace(line);
    p = split_next_param(p, &name, &value);
    expect(strcmp(name, "a") == 0 && value == nullptr, "0xA0 separates");
    p = split_next_param(p, &name, &value);
    expect(strcmp(name, "b") == 0 && value == nullptr, "second parameter");
    p = split_next_param(p, &name, &value);
    // Separators are judged byte by byte, not by character: C3 A0 is one letter in UTF-8, yet its
    // second byte ends the name, leaving "\xC3" here and k="x y" for the next call.
    expect(strcmp(name, "\xC3") == 0 && value == nullptr, "0xA0 inside a UTF-8 character");
    p = split_next_param(p, &name, &value);
    expect(strcmp(name, "k") == 0 && value != nullptr && strcmp(value, "x y") == 0, "quoted value");
    p = split_next_param(p, &name, &value);
    expect(strcmp(name, "\xFF") == 0 && *p == '\0', "byte 0xFF is a letter");
    expect(char_class_table[0xA0] == 0xA0 && char_class_table[0xD7] == 0x10, "class table upper half");

    const char *end;
    expect(parse_u64_auto_base("18446744073709551615", &end, 0) == ~0ull && *end == '\0', "largest u64");
    // 2^64 is one more than the largest value, and the result is 0 with no error reported: a
    // caller cannot tell it from a real 0.
    expect(parse_u64_auto_base("18446744073709551616", &end, 0) == 0, "u64 wraps");
    expect(parse_u64_auto_base("0xFfFfFfFfFfFfFfFf", &end, 0) == ~0ull, "hex u64");
    // 0xE1 is no hex digit, so "0x" does not count as a prefix: the "0" alone is parsed and the
    // end pointer stays on the 'x'.
    expect(parse_u64_auto_base("0x\xE1", &end, 0) == 0 && end[0] == 'x', "hex prefix before 0xE1");
    expect(parse_s32_auto_base("-2147483648", &end, 0) == INT32_MIN, "smallest s32");
    expect(parse_memory_size("1E", &end) == 1ull << 60 && parse_memory_size("3t", &end) == 3ull << 40,
           "size suffixes");
    // Slot 0 receives the count, so six slots hold at most five integers. "-2-1" expands to -2,
    // -1, 0, 1 and 0x10 adds 16, which fills the array exactly.
    int32_t values[6];
    end = scan_int_list("-2-1,0x10", 6, values);
    expect(values[0] == 5 && values[1] == -2 && values[2] == -1 && values[3] == 0 && values[4] == 1 &&
               values[5] == 16 && *end == 0,
           "integer list with a range from a negative start");

    // Cleared first so that the fields checked below can only come from this parse. The unknown
    // word "bogus" must be passed over, not end the parsing.
    g_graphics_request = graphics_request{};
    parse_efifb_video_option("bogus,1024x768-24");
    expect(g_graphics_request.kind == GRAPHICS_REQUEST_BY_RESOLUTION && g_graphics_request.width == 1024 &&
               g_graphics_request.height == 768 && g_graphics_request.format == GRAPHICS_FORMAT_ANY &&
               g_graphics_request.depth == 24,
           "video resolution with depth");
}

// Boot services with the shared test pool, a TCG2 protocol and a console that keeps what it receives.
struct {
    UINT64 flags;
    UINT64 address;
    UINT64 length;
    uint8_t record[64];
    // Each call overwrites the fields above, so they describe the latest measurement; the count
    // shows whether there was more than one.
    uint32_t calls;
} g_measured;

EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
                                        UINT64 length, EFI_TCG2_EVENT *event)
{
    g_measured.flags = flags;
    g_measured.address = address;
    g_measured.length = length;
    // Copied during the call, because the event need not outlive it: the later pool check expects
    // only the command line to be left.
    memcpy(g_measured.record, event, sizeof g_measured.record);
    g_measured.calls++;
    return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL g_tcg2;

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *guid, VOID *, VOID **interface)
{
    // Only the TCG2 protocol exists here; a request for another gets a null interface and
    // EFI_NOT_FOUND.
    const EFI_GUID tcg2 = EFI_TCG2_PROTOCOL_GUID;
    *interface = efi_guid_equal(*guid, tcg2) ? &g_tcg2 : nullptr;
    return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

char16_t g_console[160];
uint32_t g_console_length;

EFI_STATUS EFIAPI record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
{
    for (; *text != 0; ++text) {
        // Units beyond the 160th are dropped, and no terminator is stored, so comparisons must go
        // by g_console_length.
        if (g_console_length < sizeof g_console / sizeof g_console[0])
            g_console[g_console_length++] = *text;
    }
    return EFI_SUCCESS;
}

EFI_BOOT_SERVICES g_boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_con_out;
EFI_SYSTEM_TABLE g_test_system_table;

void check_options_and_measurement()
{
    g_boot_services.AllocatePool = target_check::allocate_pool;
    g_boot_services.FreePool = target_check::free_pool;
    g_boot_services.LocateProtocol = locate_protocol;
    g_tcg2.HashLogExtendEvent = hash_log_extend_event;
    g_con_out.OutputString = record_output;
    g_test_system_table.BootServices = &g_boot_services;
    g_test_system_table.ConOut = &g_con_out;
    g_system_table = &g_test_system_table;

    static const char16_t options[] = u"efi=novamap,debug video=efifb:mode=0x10 \u00e9\0tail";
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    loaded_image.LoadOptions = const_cast<char16_t *>(options);
    loaded_image.LoadOptionsSize = sizeof options - 1;  // an odd size: the last byte belongs to no unit
    int32_t size = 0;
    char *line = convert_load_options_to_cmdline(&loaded_image, &size);
    expect(line != nullptr && strcmp(line, "efi=novamap,debug video=efifb:mode=0x10 \xC3\xA9") == 0 && size == 43,
           "load options converted");
    // The leading 52 is the length of the whole record; the 26 ahead of the text counts its 25
    // characters and the NUL.
    const uint8_t record[52] = {52, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xED, 0x22, 0x3B, 0x8F,
                                26, 0, 0, 0, 'L', 'O', 'A', 'D', 'E', 'D', '_', 'I', 'M', 'A', 'G', 'E', ':', ':',
                                'L', 'o', 'a', 'd', 'O', 'p', 't', 'i', 'o', 'n', 's', 0};
    // The measurement covers the caller's UTF-16 buffer, not the converted line: all 93 bytes
    // given, including those after the embedded NUL.
    expect(g_measured.calls == 1 && g_measured.flags == 0 &&
               g_measured.address == reinterpret_cast<uintptr_t>(options) &&
               g_measured.length == sizeof options - 1 && memcmp(g_measured.record, record, sizeof record) == 0,
           "load options measured with their event record");
    expect(target_check::pool_blocks == 1 && g_console_length == 0, "only the line left, nothing printed");

    expect(parse_stub_options(line) == EFI_SUCCESS, "options parsed");
    // The request still holds the resolution parsed in check_tokenizer, so mode=0x10 has to
    // replace its kind as well as set mode 16. An unchanged block count shows that parsing keeps
    // no pool memory.
    expect(g_no_virtual_map == 1 && g_console_log_level == 10 && g_no_address_randomisation == 1 &&
               g_no_chunk == 0 && g_graphics_request.kind == GRAPHICS_REQUEST_BY_NUMBER &&
               g_graphics_request.mode == 16 && target_check::pool_blocks == 1,
           "option flags");

    // The "debug" option raised the level to 10; the default is restored so that the console check
    // below runs at the normal level.
    g_console_log_level = console_log_level_default;
    // 1100 units without a space or a terminator: only LoadOptionsSize bounds the text, and there
    // is no word boundary to cut at.
    char16_t long_options[1100];
    for (char16_t &unit : long_options)
        unit = u'x';
    loaded_image.LoadOptions = long_options;
    loaded_image.LoadOptionsSize = sizeof long_options;
    line = convert_load_options_to_cmdline(&loaded_image, &size);
    const char16_t message[] = u"EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n";
    // The line comes back empty, with size 1 for its terminator, yet all 2200 bytes are still
    // measured. The console is never cleared, so the exact length also proves that nothing was
    // printed earlier. The subtractions leave out the message's terminator, which is not recorded.
    expect(line != nullptr && line[0] == '\0' && size == 1 && g_measured.length == sizeof long_options &&
               g_console_length == sizeof message / 2 - 1 &&
               memcmp(g_console, message, sizeof message - 2) == 0,
           "too long a line");
}

}  // namespace

extern "C" void target_program_main()
{
    // Runs first because it needs no firmware tables; g_system_table is set only in the second
    // check.
    check_tokenizer();
    check_options_and_measurement();
    write_text(g_failures == 0 ? "options target test passed\n" : "options target test FAILED\n");
    // The extended exit call is used because the plain one on 32-bit ARM carries only a reason,
    // while the second word here becomes the exit code: 0 for a pass, 1 for a failure.
    const uint32_t exit_block[2] = {SEMIHOSTING_APPLICATION_EXIT, g_failures == 0 ? 0u : 1u};
    semihosting_call(SEMIHOSTING_SYS_EXIT_EXTENDED, exit_block);
    // Keeps the program from running on past its end should the exit call return.
    for (;;) {
    }
}
