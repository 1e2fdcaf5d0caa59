// Reporting of the UEFI-stub target programs: each failed check prints "FAIL: <name>" through semihosting, and
// the run ends with "<program> target test passed" (or FAILED) and the matching exit status. Also a bump pool
// for test boot services, a console output routine for a test ConOut that keeps what it receives, and the
// program's division-by-zero halt.
#ifndef TOVAK_TESTS_UEFI_TARGET_TARGET_CHECK_H
#define TOVAK_TESTS_UEFI_TARGET_TARGET_CHECK_H

#include <stdint.h>

#include "decompressor/arm_bits.h"
#include "uefi_stub/efi/memory.h"
#include "uefi_stub/efi/simple_text_output.h"
#include "uefi_stub/efi/status.h"

extern "C" uint32_t semihosting_call(uint32_t operation, const void *argument);

namespace target_check {

// Everything here has internal linkage: a position-independent program reaches local symbols PC-relatively,
// while the address of an inline (vague-linkage) function or variable would come from a global offset table.
static uint32_t failures;

static inline void write_text(const char *text)
{
    semihosting_call(SEMIHOSTING_SYS_WRITE0, text);
}

static inline void expect(bool holds, const char *name)
{
    if (!holds) {
        failures++;
        write_text("FAIL: ");
        write_text(name);
        write_text("\n");
    }
}

[[noreturn]] static inline void finish(const char *program)
{
    write_text(program);
    write_text(failures == 0 ? " target test passed\n" : " target test FAILED\n");
    const uint32_t exit_block[2] = {SEMIHOSTING_APPLICATION_EXIT, failures == 0 ? 0u : 1u};
    semihosting_call(SEMIHOSTING_SYS_EXIT_EXTENDED, exit_block);
    for (;;) {
    }
}

// A pool for the test boot services: blocks are taken one after another from a static buffer, 8-byte aligned,
// and never reused; pool_blocks counts the blocks not given back yet.
alignas(8) static uint8_t pool[8192];
static uint32_t pool_used;
static int32_t pool_blocks;

static inline EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer)
{
    const uint32_t rounded = (size + 7) & ~7u;
    if (rounded < size || rounded > sizeof pool - pool_used)
        return EFI_OUT_OF_RESOURCES;
    *buffer = pool + pool_used;
    pool_used += rounded;
    pool_blocks++;
    return EFI_SUCCESS;
}

static inline EFI_STATUS EFIAPI free_pool(VOID *)
{
    pool_blocks--;
    return EFI_SUCCESS;
}

// What the test ConOut received (the first 320 units).
static char16_t console[320];
static uint32_t console_length;

static inline EFI_STATUS EFIAPI record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
{
    for (; *text != 0; ++text) {
        if (console_length < sizeof console / sizeof console[0])
            console[console_length++] = *text;
    }
    return EFI_SUCCESS;
}

// Whether the console holds exactly the ASCII text expected; when not, it prints what the console holds.
static inline bool console_reads(const char *expected)
{
    uint32_t i = 0;
    while (expected[i] != '\0' && i < console_length && console[i] == (uint8_t)expected[i])
        ++i;
    if (expected[i] == '\0' && i == console_length)
        return true;
    char shown[sizeof console / sizeof console[0] + 1];
    uint32_t n = 0;
    for (; n < console_length; ++n)
        shown[n] = console[n] < 0x80 ? static_cast<char>(console[n]) : '?';
    shown[n] = '\0';
    write_text("console: ");
    write_text(shown);
    write_text("\n");
    return false;
}

} // namespace target_check

// The division helpers halt through here on a zero divisor, and the device-tree library's string-length guard on
// a string past its object; no case does either. Each program is one source file beside start.S, so these are
// defined once per program.
extern "C" void division_by_zero_halt()
{
    target_check::expect(false, "division by zero");
    for (;;) {
    }
}

extern "C" void buffer_overflow_halt(const char *)
{
    target_check::expect(false, "buffer overflow");
    for (;;) {
    }
}

#endif
