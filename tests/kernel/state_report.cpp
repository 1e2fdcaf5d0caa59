// What the test kernel reports of the machine state that QEMU would otherwise hide: the HYP registers the
// image's HYP stub must have reset (when entered in HYP mode), and whether memory that the image must have
// cleared still holds the pattern that the boot test's pre-loader stored there.
//
// The boot test names that memory on the semihosting command line: "pattern=XXXXXXXX cleared=SSSSSSSS-EEEEEEEE"
// (hexadecimal, the range [S, E) word-aligned).
#include "decompressor/arm_bits.h"
#include "tests/kernel/report.h"

namespace test_kernel {
namespace {

constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kCommandLineSize = 128;

// Reads the hexadecimal number at text[*at], stopping at the first other character.
uint32_t parse_hex(const char* text, uint32_t* at) {
  uint32_t value = 0;
  for (;; ++*at) {
    char c = text[*at];
    uint32_t digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
    if (digit == 16) return value;
    value = value << 4 | digit;
  }
}

// The position just after `word` when the text at `at` begins with it, otherwise 0.
uint32_t after_word(const char* text, uint32_t at, const char* word) {
  for (; *word; ++word, ++at)
    if (text[at] != *word) return 0;
  return at;
}

}  // namespace

void report_hyp_registers() {
  uint32_t hcr, hcptr, hstr, hdcr, vpidr, vmpidr, midr, mpidr, sctlr, id_pfr1;
  asm volatile("mrc p15, 4, %0, c1, c1, 0" : "=r"(hcr));
  asm volatile("mrc p15, 4, %0, c1, c1, 2" : "=r"(hcptr));
  asm volatile("mrc p15, 4, %0, c1, c1, 3" : "=r"(hstr));
  asm volatile("mrc p15, 4, %0, c1, c1, 1" : "=r"(hdcr));
  asm volatile("mrc p15, 4, %0, c0, c0, 0" : "=r"(vpidr));
  asm volatile("mrc p15, 4, %0, c0, c0, 5" : "=r"(vmpidr));
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
  asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(mpidr));
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
  asm volatile("mrc p15, 0, %0, c0, c1, 1" : "=r"(id_pfr1));
  report_hex("hcr", hcr);
  report_hex("hcptr", hcptr);
  report_hex("hstr", hstr);
  report_hex("hdcr", hdcr);
  report_hex("vpidr", vpidr);
  report_hex("vmpidr", vmpidr);
  report_hex("midr", midr);
  report_hex("mpidr", mpidr);
  report_hex("svc_sctlr", sctlr);
  if (id_pfr1 & ID_PFR1_GIC_MASK) {
    uint32_t icc_hsre, ich_hcr;
    asm volatile("mrc p15, 4, %0, c12, c9, 5" : "=r"(icc_hsre));
    asm volatile("mrc p15, 4, %0, c12, c11, 0" : "=r"(ich_hcr));
    report_hex("icc_hsre", icc_hsre);
    report_hex("ich_hcr", ich_hcr);
  }
}

void report_cleared_memory() {
  char text[kCommandLineSize];
  text[0] = text[kCommandLineSize - 1] = '\0';
  volatile uint32_t block[2] = {reinterpret_cast<uint32_t>(text), kCommandLineSize - 1};
  if (semihosting_call(kSysGetCmdline, const_cast<uint32_t*>(block)) != 0) return;
  uint32_t pattern = 0, start = 0, end = 0;
  bool have_pattern = false, have_range = false;
  for (uint32_t at = 0; text[at];) {
    if (uint32_t value = after_word(text, at, "pattern=")) {
      at = value;
      pattern = parse_hex(text, &at);
      have_pattern = true;
    } else if (uint32_t range = after_word(text, at, "cleared=")) {
      at = range;
      start = parse_hex(text, &at);
      if (text[at] == '-') ++at;
      end = parse_hex(text, &at);
      have_range = true;
    } else {
      ++at;
    }
  }
  if (!have_pattern || !have_range) return;
  uint32_t dirty = 0, first = 0;
  for (uint32_t address = start & ~3u; address < end; address += 4) {
    if (*reinterpret_cast<const volatile uint32_t*>(address) != pattern) continue;
    if (dirty++ == 0) first = address;
  }
  report_hex("cleared_start", start);
  report_hex("cleared_end", end);
  report_hex("cleared_dirty_words", dirty);
  if (dirty) report_hex("cleared_first_dirty", first);
}

}  // namespace test_kernel
