// The test kernel's report: one "key=value" line per fact, through semihosting, so that the boot tests on the
// host can compare what the kernel was handed with what the loader passed.
#ifndef TOVAK_TESTS_KERNEL_REPORT_H
#define TOVAK_TESTS_KERNEL_REPORT_H

#include <stdint.h>

namespace test_kernel {

// Registers and state recorded by the entry code before anything else ran (field order fixed by entry.S).
struct entry_record {
  uint32_t r0;
  uint32_t r1;
  uint32_t r2;
  uint32_t cpsr;
  uint32_t control;  // SCTLR, or HSCTLR when entered in HYP mode
  uint32_t entry;    // run-time address of the kernel's first byte
};
static_assert(sizeof(entry_record) == 24);

// Writes "key=0x%08x\n".
void report_hex(const char* key, uint32_t value);
// Writes "key=text\n".
void report_text(const char* key, const char* text);
// Writes "key=" and the bytes as pairs of hex digits, then "\n".
void report_bytes(const char* key, const uint8_t* bytes, uint32_t count);

// The kernel's checksum (kernel_header.h) over the size bytes at address, the word at zeroed_offset counted as
// zero (kNoZeroedWord: none); for the kernel itself, the device tree and the initial RAM disk.
constexpr uint32_t kNoZeroedWord = 0xFFFFFFFF;
constexpr uint32_t kLargestChecksummed = 64u << 20;
uint32_t memory_checksum(uint32_t address, uint32_t size, uint32_t zeroed_offset);

// Reports the root's cell counts, every memory node's "reg" and "tovak,usable-memory" and /chosen's
// "tovak,usable-memory-range" of the device tree at `tree` (its magic already checked), and the initial RAM disk
// that /chosen "linux,initrd-start" and "linux,initrd-end" name, with the checksum of its bytes.
void report_tree_memory(uint32_t tree);

// On the UEFI road (a /chosen "tovak,uefi-system-table" in the tree at `tree`, magic checked): the tree as
// "dtb_bytes" lines when it is at most 64 KiB, and a "config_table" line per configuration table.
void report_uefi_handover(uint32_t tree);

// In HYP mode: HCR, HCPTR, HSTR, HDCR, VPIDR, VMPIDR, MIDR, MPIDR, the SVC-mode SCTLR and, with the GIC
// system-register interface, ICC_HSRE and ICH_HCR.
void report_hyp_registers();

// When the semihosting command line names a pattern and a range that the image must have cleared: how many
// words of the range still hold the pattern ("cleared_dirty_words") and the first of them.
void report_cleared_memory();

// Ends the run: QEMU exits with this status (semihosting SYS_EXIT_EXTENDED). Does not return.
[[noreturn]] void exit_with_status(uint32_t status);

}  // namespace test_kernel

extern "C" uint32_t semihosting_call(uint32_t operation, const void* parameter);

#endif  // TOVAK_TESTS_KERNEL_REPORT_H
