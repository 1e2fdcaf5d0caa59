// The cache and HYP test program. QEMU's loader starts it like a kernel on one machine and processor; it
// calls the image's cache entries and HYP stub with chosen register values and checks what each keeps, the
// control registers they leave, and the page table they build; it reports through semihosting, one line a
// check, and ends QEMU with exit status 0 when every check passed.
//
// It uses no global data: everything lives on its stack, and the image's routines are reached by address.
#include <stdint.h>

#include "decompressor/arm_bits.h"
#include "decompressor/cache_methods.h"
#include "decompressor/hyp_stub.h"
#include "tests/caches/probe_inputs.h"

#pragma GCC visibility push(hidden)
extern "C" {
using routine = void();
void call_with_registers(routine* entry, uint32_t regs[15]);
uint32_t semihosting_call(uint32_t operation, const void* argument);
void read_hyp_registers(uint32_t out[11]);
void write_hyp_test_state(uint32_t hdcr, uint32_t hsctlr);
void leave_hyp_for_svc();
void raw_hypervisor_call(uint32_t operation, uint32_t argument, uint32_t out[2]);
uint32_t probe_hyp_call_jump();
routine test_hyp_vectors, row_landing;
extern const uint32_t probe_inputs[PROBE_INPUTS_WORDS];
void trace_marker(uint32_t number);

routine enable_caches, disable_caches, clean_invalidate_caches, run_cache_method, build_flat_page_table;
routine mmu_v4_on, mmu_v6_on, mmu_v4_on_invalidating, mmu_v7_on, mpu_v4_on, mpu_v3_on;
routine mmu_v4_off, mmu_v7_off, mpu_v4_off, mpu_v3_off;
routine v3_flush, mpu_v4_flush, v5tej_flush, mmu_v4_flush, v4_flush_whole, v6_flush, v7_flush;
routine prepare_hyp_mode, hyp_call_vectors, hyp_call_set_vector_base, hyp_call_jump;
extern const uint32_t cache_method_table[];

[[noreturn]] void cache_test_main(uint32_t entry_cpsr);
}
#pragma GCC visibility pop

namespace {

constexpr uint32_t kSentinel = 0xC0DE0000u;
constexpr uint32_t kSpBefore = 14, kSpAfter = 13;

uint32_t address_of(routine* r) { return reinterpret_cast<uintptr_t>(r); }

void put(const char* text) { semihosting_call(SEMIHOSTING_SYS_WRITE0, text); }

void put_hex(uint32_t value) {
  char text[11] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) {
    uint32_t digit = (value >> (28 - 4 * i)) & 0xF;
    text[2 + i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  text[10] = 0;
  put(text);
}

void put_number(uint32_t value) {
  char text[12];
  char* p = text + sizeof text;
  *--p = 0;
  do {
    uint32_t q = 0, r = value;  // divide by 10 by subtraction: no library routine
    while (r >= 10) {
      r -= 10;
      ++q;
    }
    *--p = static_cast<char>('0' + r);
    value = q;
  } while (value);
  put(p);
}

void put_labelled_hex(const char* label, uint32_t value) {
  put(label);
  put_hex(value);
  put("\n");
}

[[noreturn]] void finish(uint32_t failures) {
  if (failures == 0) {
    put("cache test passed\n");
  } else {
    put("cache test FAILED: ");
    put_number(failures);
    put(" failed checks\n");
  }
  uint32_t block[2] = {SEMIHOSTING_APPLICATION_EXIT, failures == 0 ? 0u : 1u};
  semihosting_call(SEMIHOSTING_SYS_EXIT_EXTENDED, block);
  for (;;) {}
}

struct Checker {
  uint32_t failures = 0;
  void expect(bool ok, const char* what) {
    put(ok ? "ok   " : "FAIL ");
    put(what);
    put("\n");
    if (!ok) ++failures;
  }
  void expect_equal(uint32_t actual, uint32_t expected, const char* what) {
    put(actual == expected ? "ok   " : "FAIL ");
    put(what);
    put(" = ");
    put_hex(actual);
    if (actual != expected) {
      put(", expected ");
      put_hex(expected);
      ++failures;
    }
    put("\n");
  }
};

uint32_t read_sctlr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
  return v;
}
uint32_t read_midr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
  return v;
}
uint32_t read_mpidr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(v));
  return v;
}
uint32_t read_cpsr() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

const char* method_name(uint32_t target) {
  // Compared one by one (no table of pointers: the program has no relocations).
  if (target == address_of(mmu_v4_on)) return "mmu_v4_on";
  if (target == address_of(mmu_v6_on)) return "mmu_v6_on";
  if (target == address_of(mmu_v4_on_invalidating)) return "mmu_v4_on_invalidating";
  if (target == address_of(mmu_v7_on)) return "mmu_v7_on";
  if (target == address_of(mpu_v4_on)) return "mpu_v4_on";
  if (target == address_of(mpu_v3_on)) return "mpu_v3_on";
  if (target == address_of(mmu_v4_off)) return "mmu_v4_off";
  if (target == address_of(mmu_v7_off)) return "mmu_v7_off";
  if (target == address_of(mpu_v4_off)) return "mpu_v4_off";
  if (target == address_of(mpu_v3_off)) return "mpu_v3_off";
  if (target == address_of(v3_flush)) return "v3_flush";
  if (target == address_of(mpu_v4_flush)) return "mpu_v4_flush";
  if (target == address_of(v5tej_flush)) return "v5tej_flush";
  if (target == address_of(mmu_v4_flush)) return "mmu_v4_flush";
  if (target == address_of(v4_flush_whole)) return "v4_flush_whole";
  if (target == address_of(v6_flush)) return "v6_flush";
  if (target == address_of(v7_flush)) return "v7_flush";
  return "unknown";
}

constexpr uint32_t kReturnInstruction = 0xE1A0F00Eu;  // mov pc, lr

// The method a slot runs: 0 for a plain return, else the branch target.
uint32_t slot_target(const uint32_t* row, uint32_t slot_offset) {
  const uint32_t* slot = row + slot_offset / 4;
  uint32_t insn = *slot;
  if (insn == kReturnInstruction) return 0;
  int32_t offset = static_cast<int32_t>(insn << 8) >> 6;
  return reinterpret_cast<uintptr_t>(slot) + 8 + static_cast<uint32_t>(offset);
}

// Calls entry with r0, r1 and r4 as given and recognisable values in the other registers; checks that every
// register named in kept (bit n for rn) and sp are the same afterwards. Returns the registers afterwards.
void call_and_check_kept(Checker& check, routine* entry, uint32_t r0, uint32_t r1, uint32_t r4,
                         uint32_t r6, uint32_t kept, const char* what, uint32_t out[15],
                         uint32_t r9 = kSentinel | 9u) {
  uint32_t in[15];
  for (uint32_t n = 0; n < 13; ++n) in[n] = kSentinel | n;
  in[0] = r0;
  in[1] = r1;
  in[4] = r4;
  in[6] = r6;
  in[9] = r9;
  in[12] = address_of(entry);  // call_with_registers calls through r12
  for (uint32_t n = 0; n < 15; ++n) out[n] = in[n];
  call_with_registers(entry, out);
  bool ok = out[kSpAfter] == out[kSpBefore];
  for (uint32_t n = 0; n < 13; ++n) {
    if ((kept & (1u << n)) && out[n] != in[n]) {
      put("  r");
      put_number(n);
      put(" changed to ");
      put_hex(out[n]);
      put("\n");
      ok = false;
    }
  }
  check.expect(ok, what);
}

constexpr uint32_t regs(uint32_t from, uint32_t to) {
  uint32_t mask = 0;
  for (uint32_t n = from; n <= to; ++n) mask |= 1u << n;
  return mask;
}
constexpr uint32_t kEnableKeeps = regs(4, 5) | regs(7, 8);
constexpr uint32_t kDisableKeeps = regs(4, 8) | regs(10, 11);
constexpr uint32_t kFlushKeeps = regs(4, 8);
constexpr uint32_t kBuildTableKeeps = regs(4, 8) | regs(11, 12);

// Checks the 4096 entries of a flat page table against the rules of build_flat_page_table.
void check_page_table(Checker& check, uint32_t kernel_address, uint32_t flags, const char* what) {
  uint32_t table = (kernel_address - 0x4000u) & ~0x3FFFu;
  const uint32_t* entry = reinterpret_cast<const uint32_t*>(table);
  uint32_t window_start = table & ~0x3FFFFu;
  uint32_t window_end = window_start + 0x10000000u;
  uint32_t code_section = address_of(build_flat_page_table) >> SECTION_SHIFT;
  uint32_t bad = 0, first_bad = 0, first_value = 0, first_expected = 0;
  for (uint32_t i = 0; i < SECTION_COUNT; ++i) {
    uint32_t base = i << SECTION_SHIFT;
    bool cached = (window_start <= base && base < window_end) || i == code_section || i == code_section + 1;
    uint32_t expected = cached ? (base | SECTION_AP_RW | flags) : (base | 0xC12u);
    if (entry[i] != expected) {
      if (bad++ == 0) {
        first_bad = i;
        first_value = entry[i];
        first_expected = expected;
      }
    }
  }
  if (bad) {
    put("  entry ");
    put_hex(first_bad);
    put(" = ");
    put_hex(first_value);
    put(", expected ");
    put_hex(first_expected);
    put("; wrong entries: ");
    put_number(bad);
    put("\n");
  }
  check.expect(bad == 0, what);
}

// One call of a cache entry or method between two trace markers, for run_cache_test.py: it logs every
// cache, TLB, barrier and control-register operation of the methods with its registers, and compares them with
// what the method announced in this line must do: "probe=<number> <method> <start> <end> <caches deferred>
// <SCTLR bit 5 before the call> <r9>" (r9 is the MIDR a method called directly is given; a method reached
// through its entry gets the real one).
void traced_call(Checker& check, uint32_t number, routine* entry, uint32_t method, uint32_t start, uint32_t end,
                 uint32_t r4, uint32_t kept, const char* what, uint32_t r9 = kSentinel | 9u) {
  put("probe=");
  put_number(number);
  put(" ");
  put(method ? method_name(method) : "return");
  put(" ");
  put_hex(start);
  put(" ");
  put_hex(end);
  put(" ");
  put_number(r4 & CACHES_DEFERRED);
  put(" ");
  put_number((read_sctlr() & SCTLR_CP15BEN) ? 1 : 0);
  put(" ");
  put_hex(r9 == (kSentinel | 9u) ? read_midr() : r9);
  put("\n");
  trace_marker(number);
  uint32_t out[15];
  call_and_check_kept(check, entry, start, end, r4, 6, kept, what, out, r9);
  trace_marker(0);
}

// Clears SCTLR.CP15BEN where the processor lets it (ARMv7), so that the next v7 method is seen to set it
// again, with its instruction barrier.
void clear_cp15ben() {
  uint32_t sctlr = read_sctlr() & ~SCTLR_CP15BEN;
  asm volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(sctlr));
}

void test_hyp_stub(Checker& check, uint32_t midr) {
  uint32_t out[15];
  uint32_t hyp[11];
  uint32_t hdcr_before;
  read_hyp_registers(hyp);
  hdcr_before = hyp[5];
  // Recognisable state that prepare_hyp_mode must reset: more HDCR bits than HPMN, HYP I-cache on, traps on,
  // other IDs for the non-HYP modes.
  uint32_t mpidr = read_mpidr();
  write_hyp_test_state(hdcr_before | 0x00000F00u, HSCTLR_I);
  read_hyp_registers(hyp);
  check.expect((hyp[1] & HSCTLR_I) && (!(hyp[8] & ID_PFR1_GIC_MASK) || hyp[10] == 1),
               "HSCTLR.I and ICH_HCR.En set before prepare_hyp_mode");
  check.expect(hyp[2] && hyp[3] && hyp[4] && hyp[6] != midr && hyp[7] != mpidr,
               "HCR, HCPTR, HSTR, VPIDR and VMPIDR seeded before prepare_hyp_mode");
  call_and_check_kept(check, prepare_hyp_mode, 1, 2, 0, 6, regs(0, 3) | regs(5, 12),
                      "prepare_hyp_mode in HYP mode keeps every register but r4", out);
  read_hyp_registers(hyp);
  check.expect_equal(hyp[0], address_of(hyp_call_vectors), "HVBAR after prepare_hyp_mode");
  check.expect_equal(hyp[1] & (HSCTLR_M | HSCTLR_C | HSCTLR_I), 0, "HSCTLR M, C, I after prepare_hyp_mode");
  check.expect_equal(hyp[2], 0, "HCR after prepare_hyp_mode");
  check.expect_equal(hyp[4], 0, "HSTR after prepare_hyp_mode");
  check.expect_equal(hyp[5], hdcr_before & HDCR_HPMN_MASK, "HDCR after prepare_hyp_mode (HPMN only)");
  check.expect_equal(hyp[3], 0, "HCPTR after prepare_hyp_mode");
  check.expect_equal(hyp[6], midr, "VPIDR after prepare_hyp_mode");
  check.expect_equal(hyp[7], mpidr, "VMPIDR after prepare_hyp_mode");
  put_labelled_hex("id_pfr1=", hyp[8]);
  if (hyp[8] & ID_PFR1_GIC_MASK) {
    check.expect_equal(hyp[9] & (ICC_HSRE_SRE | ICC_HSRE_ENABLE), ICC_HSRE_SRE | ICC_HSRE_ENABLE,
                       "ICC_HSRE SRE and Enable after prepare_hyp_mode");
    check.expect_equal(hyp[10], 0, "ICH_HCR after prepare_hyp_mode");
  }
  uint32_t sctlr = read_sctlr();
  check.expect((sctlr & SCTLR_CP15BEN) && !(sctlr & (SCTLR_WXN | SCTLR_UWXN)),
               "SCTLR CP15BEN set, WXN and UWXN clear after prepare_hyp_mode");

  leave_hyp_for_svc();
  check.expect_equal(read_cpsr() & PSR_MODE_MASK, PSR_MODE_SVC, "mode after leaving HYP mode");
  call_and_check_kept(check, prepare_hyp_mode, 1, 2, 0, 6, regs(0, 3) | regs(5, 12),
                      "prepare_hyp_mode in SVC mode keeps every register but r4", out);

  uint32_t result[2];
  raw_hypervisor_call(HYP_OP_SET_VECTOR_BASE, address_of(test_hyp_vectors), result);
  check.expect_equal(result[0], 0, "set-vector-base operation result");
  raw_hypervisor_call(HYP_OP_SET_VECTOR_BASE, address_of(hyp_call_vectors), result);
  check.expect_equal(result[1], 0x5A, "the next hypervisor call went through the new table");
  call_and_check_kept(check, hyp_call_set_vector_base, address_of(hyp_call_vectors), 0, 4, 6, regs(2, 12),
                      "hyp_call_set_vector_base keeps r2 to r12", out);
  check.expect_equal(out[0], 0, "hyp_call_set_vector_base result");
  check.expect_equal(out[1], address_of(hyp_call_vectors), "hyp_call_set_vector_base leaves the table in r1");
  raw_hypervisor_call(7, 0, result);
  check.expect_equal(result[0], HYP_BAD_OP_RESULT, "unknown hypervisor-call operation result");
  check.expect_equal(probe_hyp_call_jump() & PSR_MODE_MASK, PSR_MODE_HYP, "mode at the target of hyp_call_jump");
}

// The dispatcher with chosen MIDR values (from probe_inputs), in SVC mode with HYP mode behind it: VPIDR, which
// SVC mode reads as its MIDR, is set to each value through test_hyp_vectors, and run_cache_method is entered with
// a slot offset that leads into row_landing, which returns at once. Each value's row is reported as
// "midr_probe=<value> row=<n>" for run_cache_test.py to compare with the design's table; the registers a
// method is entered with (r9 = MIDR, r1 = id XOR MIDR, r2 = mask) are checked here.
void test_dispatcher_probes(Checker& check, uint32_t midr) {
  uint32_t count = probe_inputs[PROBE_MIDR_COUNT];
  check.expect(count <= PROBE_MIDR_MAX, "MIDR probe count within the room for it");
  if (count > PROBE_MIDR_MAX) return;
  uint32_t result[2];
  raw_hypervisor_call(HYP_OP_SET_VECTOR_BASE, address_of(test_hyp_vectors), result);
  uint32_t table = reinterpret_cast<uintptr_t>(cache_method_table);
  uint32_t wrong_registers = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = probe_inputs[PROBE_MIDR_VALUES + i];
    raw_hypervisor_call(PROBE_OP_SET_VPIDR, value, result);
    uint32_t r[15];
    for (uint32_t n = 0; n < 15; ++n) r[n] = kSentinel | n;
    r[3] = address_of(row_landing) - table;
    call_with_registers(run_cache_method, r);
    uint32_t number = 1;  // the row whose address the dispatcher left in r12; 0: none
    while (number <= CACHE_ROW_COUNT && table + (number - 1) * CACHE_ROW_SIZE != r[12]) ++number;
    if (number > CACHE_ROW_COUNT) number = 0;
    const uint32_t* row = cache_method_table + (number - 1) * CACHE_ROW_SIZE / 4;
    put("midr_probe=");
    put_hex(value);
    put(" row=");
    put_number(number);
    if (number == 0 || r[9] != value || r[1] != (row[0] ^ value) || r[2] != row[1]) {
      put(" wrong registers");
      ++wrong_registers;
    }
    put("\n");
  }
  raw_hypervisor_call(PROBE_OP_SET_VPIDR, midr, result);
  raw_hypervisor_call(HYP_OP_SET_VECTOR_BASE, address_of(hyp_call_vectors), result);
  check.expect_equal(wrong_registers, 0, "probes entered their slot with r9 = MIDR, r1 = id ^ MIDR, r2 = mask");
  check.expect_equal(read_midr(), midr, "MIDR after the probes");
}

// The methods of rows that no QEMU processor model selects (FA526; ARM740T), run directly on a processor that
// has every operation they use: an ARMv5TEJ core with an MMU, and the ARM946 with its protection unit.
void test_stand_in_methods(Checker& check, uint32_t on, uint32_t flush, uint32_t kernel_address) {
  if (on == address_of(mmu_v4_on) && flush == address_of(v5tej_flush)) {
    put("stand-in: the FA526 row's methods\n");
    // Wipe the table the row's own method built, so that this one is seen to build it anew.
    volatile uint32_t* table = reinterpret_cast<volatile uint32_t*>((kernel_address - 0x4000u) & ~0x3FFFu);
    for (uint32_t i = 0; i < SECTION_COUNT; ++i) table[i] = 0;
    traced_call(check, 20, mmu_v4_on_invalidating, address_of(mmu_v4_on_invalidating), 0, 1, kernel_address,
                kEnableKeeps, "mmu_v4_on_invalidating keeps r4, r5, r7, r8 and sp");
    uint32_t sctlr = read_sctlr();
    constexpr uint32_t kOn = SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I;
    check.expect((sctlr & kOn) == kOn, "mmu_v4_on_invalidating: MMU, caches and write buffer on");
    check_page_table(check, kernel_address, 0x1Eu, "boot_page_table entries (mmu_v4_on_invalidating)");
    traced_call(check, 21, v4_flush_whole, address_of(v4_flush_whole), 0, 0x100, kernel_address, kFlushKeeps,
                "v4_flush_whole keeps r4 to r8 and sp");
    traced_call(check, 22, v4_flush_whole, address_of(v4_flush_whole), 0, 0x100, kernel_address | CACHES_DEFERRED,
                kFlushKeeps, "v4_flush_whole with caches deferred keeps r4 to r8 and sp");
    traced_call(check, 23, mmu_v4_off, address_of(mmu_v4_off), 0, 1, kernel_address, kDisableKeeps,
                "mmu_v4_off keeps r4 to r8, r10, r11 and sp");
    check.expect_equal(read_sctlr() & (SCTLR_M | SCTLR_C | SCTLR_W), 0, "MMU, data cache and write buffer off");
  }
  if (on == address_of(mpu_v4_on)) {
    put("stand-in: the ARM740T row's methods\n");
    uint32_t zero = 0;
    asm volatile("mcr p15, 0, %0, c6, c7, 0" : : "r"(zero));  // region 7 off, so that mpu_v3_on is seen to open it
    traced_call(check, 30, mpu_v3_on, address_of(mpu_v3_on), 0, 1, kernel_address, kEnableKeeps,
                "mpu_v3_on keeps r4, r5, r7, r8 and sp");
    uint32_t region7, sctlr = read_sctlr();
    asm volatile("mrc p15, 0, %0, c6, c7, 0" : "=r"(region7));
    check.expect_equal(region7, MPU_REGION_SIZE_4G | MPU_REGION_ENABLE, "mpu_v3_on: protection region 7");
    check.expect((sctlr & (SCTLR_C | SCTLR_W)) == (SCTLR_C | SCTLR_W), "mpu_v3_on: cache and write buffer on");
    traced_call(check, 31, v3_flush, address_of(v3_flush), 0, 0x100, kernel_address, kFlushKeeps,
                "v3_flush keeps r4 to r8 and sp");
    traced_call(check, 32, v3_flush, address_of(v3_flush), 0, 0x100, kernel_address | CACHES_DEFERRED, kFlushKeeps,
                "v3_flush with caches deferred keeps r4 to r8 and sp");
    traced_call(check, 33, mpu_v3_off, address_of(mpu_v3_off), 0, 1, kernel_address, kDisableKeeps,
                "mpu_v3_off keeps r4 to r8, r10, r11 and sp");
    check.expect_equal(read_sctlr() & (SCTLR_M | SCTLR_C | SCTLR_W), 0, "cache and write buffer off");
  }
}

}  // namespace

extern "C" [[noreturn]] void cache_test_main(uint32_t entry_cpsr) {
  Checker check;
  uint32_t midr = read_midr();
  uint32_t mode = entry_cpsr & PSR_MODE_MASK;
  put("cache test: midr=");
  put_hex(midr);
  put(" entry cpsr=");
  put_hex(entry_cpsr);
  put(" sctlr=");
  put_hex(read_sctlr());
  put("\n");

  if (mode == PSR_MODE_HYP) {
    test_hyp_stub(check, midr);
    test_dispatcher_probes(check, midr);
  }

  // The row this processor selects, the way run_cache_method searches.
  const uint32_t* row = cache_method_table;
  uint32_t row_number = 1;
  while (((row[0] ^ midr) & row[1]) != 0) {
    row += CACHE_ROW_SIZE / 4;
    ++row_number;
  }
  uint32_t on = slot_target(row, CACHE_SLOT_ON);
  put("row=");
  put_number(row_number);
  put(" on=");
  put(on ? method_name(on) : "return");
  uint32_t off = slot_target(row, CACHE_SLOT_OFF);
  put(" off=");
  put(off ? method_name(off) : "return");
  uint32_t flush = slot_target(row, CACHE_SLOT_FLUSH);
  put(" flush=");
  put(flush ? method_name(flush) : "return");
  put("\n");

  uint32_t here = reinterpret_cast<uintptr_t>(&check);
  uint32_t kernel_address = (here & 0xF8000000u) + 0x8000u;
  uint32_t out[15];
  uint32_t program = address_of(enable_caches);

  uint32_t mmfr0 = 0, ctr;
  asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));
  put_labelled_hex("ctr=", ctr);
  if (((midr >> MIDR_ARCHITECTURE_SHIFT) & 0xF) == MIDR_ARCHITECTURE_CPUID) {
    uint32_t mmfr1;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(mmfr0));
    asm volatile("mrc p15, 0, %0, c0, c1, 5" : "=r"(mmfr1));
    put_labelled_hex("id_mmfr0=", mmfr0);
    put_labelled_hex("id_mmfr1=", mmfr1);
  }
  call_and_check_kept(check, clean_invalidate_caches, program, program + 0x1000, kernel_address | CACHES_DEFERRED,
                      6, kFlushKeeps, "clean_invalidate_caches with caches deferred keeps r4 to r8 and sp", out);

  // A translation control that mmu_v7_on must reset: TTBR0 split off, walks through it disabled, and long
  // descriptors where the processor has them.
  if (on == address_of(mmu_v7_on) && (mmfr0 & ID_MMFR0_VMSA_MASK) != 0) {
    uint32_t ttbcr = TTBCR_N_MASK | TTBCR_PD0;
    if ((mmfr0 & ID_MMFR0_VMSA_MASK) == ID_MMFR0_VMSA_LPAE) ttbcr |= TTBCR_EAE;
    asm volatile("mcr p15, 0, %0, c2, c0, 2" : : "r"(ttbcr));
    asm volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(ttbcr));
    put_labelled_hex("ttbcr before enable_caches=", ttbcr);
  }
  if (on == address_of(mmu_v7_on)) clear_cp15ben();
  uint32_t sctlr_before = read_sctlr();
  traced_call(check, 10, enable_caches, on, 0, 1, kernel_address, kEnableKeeps,
              "enable_caches keeps r4, r5, r7, r8 and sp");
  uint32_t sctlr_on = read_sctlr();
  put_labelled_hex("sctlr after enable_caches=", sctlr_on);
  bool mmu_method = on == address_of(mmu_v4_on) || on == address_of(mmu_v6_on) ||
                    on == address_of(mmu_v4_on_invalidating) ||
                    (on == address_of(mmu_v7_on) && (mmfr0 & ID_MMFR0_VMSA_MASK) != 0);
  bool mpu_method = on == address_of(mpu_v4_on) || on == address_of(mpu_v3_on);
  if (mmu_method) {
    check.expect((sctlr_on & (SCTLR_M | SCTLR_C)) == (SCTLR_M | SCTLR_C), "MMU and data cache on");
    check.expect(on == address_of(mmu_v4_on_invalidating) || (sctlr_on & SCTLR_I), "instruction cache on");
    uint32_t flags = on == address_of(mmu_v7_on) ? 0x0Eu : 0x1Eu;
    check_page_table(check, kernel_address, flags, "boot_page_table entries");
    uint32_t ttbr0, dacr;
    asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(ttbr0));
    asm volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(dacr));
    check.expect_equal(ttbr0, (kernel_address - 0x4000u) & ~0x3FFFu, "TTBR0: the table, no walk attributes");
    if (on == address_of(mmu_v7_on)) {
      uint32_t ttbcr;
      asm volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(ttbcr));
      check.expect_equal(dacr, DACR_D0_CLIENT_REST_MANAGER, "DACR: domain 0 client, the others manager");
      check.expect_equal(ttbcr & (TTBCR_EAE | TTBCR_PD0 | TTBCR_N_MASK), 0,
                         "TTBCR: short descriptors, TTBR0 alone");
    } else {
      check.expect_equal(dacr, DACR_ALL_MANAGER, "DACR: every domain manager");
    }
    if (on == address_of(mmu_v6_on) || on == address_of(mmu_v7_on))
      check.expect(!(sctlr_on & SCTLR_A) && (sctlr_on & SCTLR_U), "alignment checking off, U on");
  } else if (mpu_method) {
    // QEMU's models of these cores have no protection regions of their own and read SCTLR.M as zero, so the
    // unit's enable is not checked; the region, cacheable, bufferable and access registers are.
    check.expect((sctlr_on & (SCTLR_C | SCTLR_W)) == (SCTLR_C | SCTLR_W), "cache and write buffer on");
    if (on == address_of(mpu_v4_on)) check.expect(sctlr_on & SCTLR_I, "instruction cache on");
    uint32_t region7, cacheable, bufferable, access;
    asm volatile("mrc p15, 0, %0, c6, c7, 0" : "=r"(region7));
    asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(cacheable));
    asm volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(bufferable));
    asm volatile("mrc p15, 0, %0, c5, c0, 0" : "=r"(access));
    check.expect_equal(region7, MPU_REGION_SIZE_4G | MPU_REGION_ENABLE, "protection region 7");
    check.expect_equal(cacheable & MPU_REGION7_BIT, MPU_REGION7_BIT, "region 7 cacheable");
    check.expect_equal(bufferable & MPU_REGION7_BIT, MPU_REGION7_BIT, "region 7 bufferable");
    check.expect_equal(access & 0xC000u, MPU_REGION7_FULL_ACCESS, "region 7 full access");
  } else if (on == address_of(mmu_v7_on)) {
    check.expect(!(sctlr_on & SCTLR_M) && (sctlr_on & SCTLR_C) && (sctlr_on & SCTLR_I),
                 "no VMSA: caches on, MMU off");
  } else {
    check.expect_equal(sctlr_on, sctlr_before, "SCTLR unchanged by a row without methods");
  }

  // Dirty some data through the cache, then clean it over a range and turn the caches off.
  volatile uint32_t scratch[64];
  for (uint32_t i = 0; i < 64; ++i) scratch[i] = i * 0x01010101u;
  uint32_t start = reinterpret_cast<uintptr_t>(&scratch[3]) + 1;
  call_and_check_kept(check, clean_invalidate_caches, start, start + 200, kernel_address, 6, kFlushKeeps,
                      "clean_invalidate_caches keeps r4 to r8 and sp", out);
  call_and_check_kept(check, clean_invalidate_caches, start, start, kernel_address, 6, kFlushKeeps,
                      "clean_invalidate_caches over an empty range keeps r4 to r8 and sp", out);
  // Ranges for the flush-trace test: unaligned at both ends, empty, reversed, at the top and the bottom of the
  // address space, line-aligned, and with caches deferred; one more up to 4 GiB below.
  uint32_t scratch_start = reinterpret_cast<uintptr_t>(&scratch[0]);
  struct {
    uint32_t start, end, r4;
  } const ranges[] = {
      {scratch_start + 1, scratch_start + 201, kernel_address},
      {scratch_start + 8, scratch_start + 8, kernel_address},
      {scratch_start + 64, scratch_start, kernel_address},
      {0xFFFFFF81u, 0xFFFFFFFFu, kernel_address},
      {0, 1, kernel_address},
      {0x40000000u, 0x40000080u, kernel_address},
      {scratch_start, scratch_start + 256, kernel_address | CACHES_DEFERRED},
  };
  for (uint32_t n = 0; n < sizeof ranges / sizeof ranges[0]; ++n) {
    if (n == 6 && flush == address_of(v7_flush)) clear_cp15ben();
    traced_call(check, n + 1, clean_invalidate_caches, flush, ranges[n].start, ranges[n].end, ranges[n].r4,
                kFlushKeeps, "clean_invalidate_caches keeps r4 to r8 and sp");
  }
  // A range that ends at 4 GiB, its end 0: a kernel that ends at the top of the address space.
  traced_call(check, 9, clean_invalidate_caches, flush, 0xFFFFFF81u, 0, kernel_address, kFlushKeeps,
              "clean_invalidate_caches up to 4 GiB keeps r4 to r8 and sp");
  // mmu_v4_flush's other size: given a MIDR equal to the cache type register, as on a processor without one
  // (QEMU's SA-11x0 models read it as 0, their MIDR is not), it reads 64 KiB in 32-byte steps.
  if (flush == address_of(mmu_v4_flush))
    traced_call(check, 8, mmu_v4_flush, flush, 0, 0x100, kernel_address, kFlushKeeps,
                "mmu_v4_flush with CTR = MIDR keeps r4 to r8 and sp", ctr);

  traced_call(check, 11, disable_caches, off, 0, 1, kernel_address, kDisableKeeps,
              "disable_caches keeps r4 to r8, r10, r11 and sp");
  uint32_t sctlr_off = read_sctlr();
  put_labelled_hex("sctlr after disable_caches=", sctlr_off);
  check.expect_equal(sctlr_off & (SCTLR_M | SCTLR_C), 0, "MMU and data cache off after disable_caches");
  check.expect_equal(sctlr_off & SCTLR_I, sctlr_on & SCTLR_I, "instruction cache as it was");
  bool data_ok = true;
  for (uint32_t i = 0; i < 64; ++i) data_ok = data_ok && scratch[i] == i * 0x01010101u;
  check.expect(data_ok, "data written with the caches on reads back with them off");

  test_stand_in_methods(check, on, flush, kernel_address);

  // The table at chosen kernel addresses (probe_inputs: where the machine has RAM for it), among them one whose
  // cacheable window wraps past 4 GiB and so holds no section.
  for (uint32_t n = 0; n < probe_inputs[PROBE_TABLE_COUNT] && n < PROBE_TABLE_MAX; ++n) {
    uint32_t at = probe_inputs[PROBE_TABLE_ADDRESSES + n];
    uint32_t table = (at - 0x4000u) & ~0x3FFFu;
    uint32_t first = (table & ~0x3FFFFu) >> SECTION_SHIFT;  // the window's first section
    bool wraps = first + 0x100u >= SECTION_COUNT;  // the window's end, modulo 4 GiB, is 0 or below it
    put_labelled_hex("table at kernel address ", at);
    for (uint32_t flags = 0x0Eu; flags <= 0x1Eu; flags += 0x10u) {
      call_and_check_kept(check, build_flat_page_table, 0, 0, at, flags, kBuildTableKeeps,
                          "build_flat_page_table keeps r4 to r8, r11, r12 and sp", out);
      check.expect_equal(out[3], table, "build_flat_page_table result");
      check_page_table(check, at, flags, "entries of the table");
      const uint32_t* entry = reinterpret_cast<const uint32_t*>(table);
      uint32_t last = wraps ? SECTION_COUNT - 1 : first + 0xFFu;
      uint32_t cached = wraps ? 0xC12u : (0xC00u | flags);
      check.expect_equal(entry[first - 1], ((first - 1) << SECTION_SHIFT) | 0xC12u, "the section below the window");
      check.expect_equal(entry[first], (first << SECTION_SHIFT) | cached, "the window's first section");
      check.expect_equal(entry[last], (last << SECTION_SHIFT) | cached, "the window's last section");
    }
  }
  finish(check.failures);
}
