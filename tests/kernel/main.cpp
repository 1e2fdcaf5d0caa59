// The test kernel: reports what the boot image handed it, checks that it was decoded intact, and ends the run
// with status 0 when it was, 1 when it was not.
//
// Each fact is one "key=value" line (tests/qemu/boot_test.py reads them). To check something more, add a
// report_... step to test_kernel_main; a step that finds a fault sets the exit status through `healthy`.
#include "decompressor/arm_bits.h"
#include "tests/kernel/kernel_header.h"
#include "tests/kernel/report.h"
#if defined(TEST_KERNEL_COUNTER)
#include "bench/decode_marks.h"
#endif

namespace test_kernel {
namespace {

const char* mode_name(uint32_t cpsr) {
  switch (cpsr & PSR_MODE_MASK) {
    case PSR_MODE_USR: return "usr";
    case PSR_MODE_FIQ: return "fiq";
    case PSR_MODE_IRQ: return "irq";
    case PSR_MODE_SVC: return "svc";
    case PSR_MODE_MON: return "mon";
    case PSR_MODE_ABT: return "abt";
    case PSR_MODE_HYP: return "hyp";
    case PSR_MODE_UND: return "und";
    case PSR_MODE_SYS: return "sys";
    default: return "unknown";
  }
}

uint32_t load_word(uint32_t address) { return *reinterpret_cast<const volatile uint32_t*>(address); }

// Byte-wise big-endian read: r2 need not be aligned, nor point at a device tree.
uint32_t load_big_endian(uint32_t address) {
  const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(address);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A last partial word counts as if zero-padded; nothing past the end is read.
uint32_t load_partial_word(uint32_t address, uint32_t count) {
  const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(address);
  uint32_t w = 0;
  for (uint32_t i = 0; i < count; ++i) w |= uint32_t{p[i]} << (8 * i);
  return w;
}

}  // namespace

uint32_t memory_checksum(uint32_t address, uint32_t size, uint32_t zeroed_offset) {
  uint32_t h = TEST_KERNEL_CHECKSUM_SEED;
  for (uint32_t offset = 0; offset < size; offset += 4) {
    uint32_t w = offset == zeroed_offset ? 0
                 : size - offset >= 4     ? load_word(address + offset)
                                          : load_partial_word(address + offset, size - offset);
    h ^= w;
    h = (h << 5) | (h >> 27);
    h *= TEST_KERNEL_CHECKSUM_MULTIPLIER;
  }
  return h;
}

namespace {

void report_registers(const entry_record& record) {
  report_hex("r0", record.r0);
  report_hex("r1", record.r1);
  report_hex("r2", record.r2);
  report_hex("cpsr", record.cpsr);
  report_text("mode", mode_name(record.cpsr));
  uint32_t mode = record.cpsr & PSR_MODE_MASK;
  if (mode == PSR_MODE_USR)
    report_text("sctlr", "unreadable");
  else
    report_hex(mode == PSR_MODE_HYP ? "hsctlr" : "sctlr", record.control);
  if (mode == PSR_MODE_HYP) {
    // The HYP vector table the kernel was entered through.
    uint32_t hvbar;
    asm volatile("mrc p15, 4, %0, c12, c0, 0" : "=r"(hvbar));
    report_hex("hvbar", hvbar);
    report_hyp_registers();
  }
  report_hex("entry", record.entry);
}

bool report_checksum(const entry_record& record) {
  uint32_t size = load_word(record.entry + TEST_KERNEL_SIZE_OFFSET);
  uint32_t stored = load_word(record.entry + TEST_KERNEL_CHECKSUM_OFFSET);
  report_hex("size", size);
  bool ok = load_word(record.entry + TEST_KERNEL_MAGIC_OFFSET) == TEST_KERNEL_MAGIC &&
            size >= TEST_KERNEL_HEADER_END &&
            memory_checksum(record.entry, size, TEST_KERNEL_CHECKSUM_OFFSET) == stored;
  report_text("checksum", ok ? "ok" : "bad");
  return ok;
}

// The device tree: its magic as the first big-endian word at r2 and, when that is the magic, its total size and
// the checksum of that many bytes (the boot tests compare it with the tree the loader wrote).
void report_device_tree(const entry_record& record) {
  uint32_t magic = load_big_endian(record.r2);
  report_hex("dtb_magic", magic);
  if (magic != 0xD00DFEED) return;
  uint32_t size = load_big_endian(record.r2 + 4);
  report_hex("dtb_size", size);
  if (size <= kLargestChecksummed) report_hex("dtb_checksum", memory_checksum(record.r2, size, kNoZeroedWord));
  report_tree_memory(record.r2);
  report_uefi_handover(record.r2);
}

// The 32 bytes where a boot image that moved itself out of the decoded kernel's way puts the start of its copy:
// 0x900 past the kernel's end, rounded down to 256; and the 32 bytes 256 above, where the copy starts when the
// image counted its deferred-caches flag as one byte more of kernel. The boot tests compare them with the image.
void report_copy_probe(const entry_record& record) {
  uint32_t size = load_word(record.entry + TEST_KERNEL_SIZE_OFFSET);
  uint32_t probe = (record.entry + size + 0x900) & ~uint32_t{0xFF};
  report_hex("copy_probe_address", probe);
  report_bytes("copy_probe", reinterpret_cast<const uint8_t*>(probe), 32);
  report_bytes("copy_probe_next", reinterpret_cast<const uint8_t*>(probe + 0x100), 32);
}

// boot_page_table, the flat identity mapping that the boot image builds 16 KiB below the kernel when it turns
// the caches on itself. Every entry must be the section descriptor of its own megabyte: cacheable with the
// flags of the image's on method inside the 256 MiB window that starts at the table rounded down to 256 KiB,
// uncached (0xC12) outside it, except for the two sections where the image's code ran, which are cacheable
// wherever they lie. Reports "none" when the memory there holds no such table (the processor's row turns on
// no MMU), otherwise "ok" or the first wrong entry, the flags, and the first cached section outside the window.
void report_page_table(const entry_record& record) {
  constexpr uint32_t kCachedV4 = SECTION_AP_RW | SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE;  // 0xC1E
  constexpr uint32_t kCachedV7 = SECTION_AP_RW | SECTION_C | SECTION_B | SECTION_TYPE;                 // 0xC0E
  constexpr uint32_t kUncached = SECTION_AP_RW | SECTION_BIT4 | SECTION_TYPE;                           // 0xC12
  uint32_t table = (record.entry - 0x4000u) & ~uint32_t{0x3FFF};
  const volatile uint32_t* entry = reinterpret_cast<const volatile uint32_t*>(table);
  uint32_t window_start = table & ~uint32_t{0x3FFFF};
  uint32_t window_end = window_start + 0x10000000u;  // modulo 4 GiB: an empty window when it wraps
  report_hex("page_table_address", table);

  uint32_t first = window_start >> SECTION_SHIFT;
  uint32_t attributes = entry[first] & 0xFFFu;
  if ((entry[first] >> SECTION_SHIFT) != first || (attributes != kCachedV4 && attributes != kCachedV7)) {
    report_text("page_table", "none");
    return;
  }
  uint32_t cached = attributes;
  uint32_t outside_first = 0, outside_count = 0, bad_count = 0, bad_index = 0;
  for (uint32_t i = 0; i < SECTION_COUNT; ++i) {
    uint32_t base = i << SECTION_SHIFT;
    uint32_t value = entry[i];
    bool in_window = window_start <= base && base < window_end;
    bool ok = (value & ~uint32_t{0xFFF}) == base;
    if (in_window) {
      ok = ok && (value & 0xFFFu) == cached;
    } else if ((value & 0xFFFu) == cached) {
      // A cached section outside the window: one of the two where the image's code ran, side by side.
      if (outside_count == 0) outside_first = i;
      ok = ok && i == outside_first + outside_count && outside_count < 2;
      ++outside_count;
    } else {
      ok = ok && (value & 0xFFFu) == kUncached;
    }
    if (!ok && bad_count++ == 0) bad_index = i;
  }
  report_hex("page_table_flags", cached & 0x1Eu);
  if (outside_count) report_hex("page_table_code_section", outside_first);
  if (bad_count) {
    report_hex("page_table_bad_index", bad_index);
    report_hex("page_table_bad_entry", entry[bad_index]);
  }
  report_text("page_table", bad_count ? "bad" : "ok");
}

#if defined(TEST_KERNEL_COUNTER)
// The benchmark's kernel: the generic timer's count at entry, and the decode marks that the benchmark build of
// the image left below the kernel address, when it left them.
void report_counts(const entry_record& record, uint32_t entry_count) {
  report_hex("entry_count", entry_count);
  uint32_t marks = record.entry - DECODE_MARKS_DISTANCE;
  if (load_word(marks + DECODE_MARKS_MAGIC_OFFSET) != DECODE_MARKS_MAGIC) return;
  report_hex("decode_start_count", load_word(marks + DECODE_MARKS_DECODE_START_OFFSET));
  report_hex("decode_end_count", load_word(marks + DECODE_MARKS_DECODE_END_OFFSET));
}
#endif

}  // namespace
}  // namespace test_kernel

extern "C" [[noreturn]] void test_kernel_main(const test_kernel::entry_record* record, uint32_t entry_count) {
  using namespace test_kernel;
  report_text("kernel", "tovak-test-kernel");
  report_registers(*record);
#if defined(TEST_KERNEL_COUNTER)
  report_counts(*record, entry_count);
#else
  (void)entry_count;
#endif
  bool healthy = report_checksum(*record);
  report_device_tree(*record);
  report_copy_probe(*record);
  report_page_table(*record);
  report_cleared_memory();
  report_text("end", healthy ? "ok" : "fault");
  exit_with_status(healthy ? 0 : 1);
}
