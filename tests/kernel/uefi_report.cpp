// What the test kernel reports of a UEFI hand-over: the device tree itself, for the boot tests to read its
// /chosen properties on the host, the firmware's configuration tables, found through the system table that
// /chosen "tovak,uefi-system-table" names, and the firmware's "SecureBoot" and "SetupMode" variables.
#include "tests/kernel/report.h"

// firmware_call.S: a call of an ARM or Thumb firmware function with five arguments.
extern "C" uint32_t firmware_call5(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                   uint32_t a5);

namespace test_kernel {
namespace {

constexpr uint32_t kBeginNode = 1, kEndNode = 2, kProperty = 3, kNop = 4;
constexpr uint32_t kLargestDump = 64u << 10;
constexpr uint32_t kDumpLine = 64;          // bytes per "dtb_bytes" line
constexpr uint32_t kRamStart = 0x40000000;  // QEMU virt: below it lie flash, devices and PCI windows
constexpr uint32_t kSystemTableEntries = 0x40, kSystemTableTables = 0x44;  // 32-bit binding
constexpr uint32_t kSystemTableRuntimeServices = 0x38;
constexpr uint32_t kRuntimeGetVariable = 0x30;  // in the runtime-services table
constexpr uint32_t kVariableBytes = 8;
constexpr uint32_t kConfigurationEntrySize = 20;  // GUID, then the table's address
constexpr uint32_t kMostTables = 16;
constexpr uint32_t kTableBytes = 32;  // shown of each table (a shorter table is followed by other RAM)
constexpr uint32_t kDisplayInfoSize = 64;
// EFI_GLOBAL_VARIABLE in firmware byte order.
constexpr uint8_t kGlobalVariableGuid[16] = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                             0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
// The display-info record's GUID in firmware byte order: reported whole, as the kernel reads it.
constexpr uint8_t kDisplayInfoGuid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                          0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};

uint8_t byte_at(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

uint32_t big_endian_at(uint32_t address) {
  return (uint32_t{byte_at(address)} << 24) | (uint32_t{byte_at(address + 1)} << 16) |
         (uint32_t{byte_at(address + 2)} << 8) | byte_at(address + 3);
}

uint32_t little_endian_at(uint32_t address) {
  return byte_at(address) | (uint32_t{byte_at(address + 1)} << 8) | (uint32_t{byte_at(address + 2)} << 16) |
         (uint32_t{byte_at(address + 3)} << 24);
}

bool string_is(uint32_t address, uint32_t limit, const char* text) {
  for (;; ++address, ++text) {
    if (address >= limit || byte_at(address) != static_cast<uint8_t>(*text)) return false;
    if (*text == '\0') return true;
  }
}

// The value of the property `name` of a child of the root named `node`, or 0; *length receives its length.
uint32_t find_property(uint32_t tree, const char* node, const char* name, uint32_t* length) {
  uint32_t total = big_endian_at(tree + 4);
  uint32_t p = tree + big_endian_at(tree + 8);
  uint32_t end = p + big_endian_at(tree + 36);
  uint32_t strings = tree + big_endian_at(tree + 12);
  uint32_t depth = 0;
  bool in_node = false;
  while (end - p >= 4 && end <= tree + total) {
    uint32_t token = big_endian_at(p);
    p += 4;
    if (token == kBeginNode) {
      ++depth;
      if (depth == 2) in_node = string_is(p, end, node);
      while (p < end && byte_at(p) != 0) ++p;
      p = (p + 4) & ~uint32_t{3};
    } else if (token == kEndNode) {
      if (depth-- <= 1) return 0;
    } else if (token == kProperty) {
      if (end - p < 8) return 0;
      uint32_t value_length = big_endian_at(p);
      uint32_t value = p + 8;
      if (value_length > end - value) return 0;
      if (depth == 2 && in_node && string_is(strings + big_endian_at(p + 4), tree + total, name)) {
        *length = value_length;
        return value;
      }
      p = (value + value_length + 3) & ~uint32_t{3};
    } else if (token != kNop) {
      return 0;
    }
  }
  return 0;
}

// "dtb_bytes" lines of 64 bytes each, in order, for a tree of at most 64 KiB.
void dump_tree(uint32_t tree) {
  uint32_t total = big_endian_at(tree + 4);
  if (total > kLargestDump) return;
  for (uint32_t offset = 0; offset < total; offset += kDumpLine)
    report_bytes("dtb_bytes", reinterpret_cast<const uint8_t*>(tree + offset),
                 total - offset < kDumpLine ? total - offset : kDumpLine);
}

// One of Secure Boot's global variables as the firmware's runtime GetVariable gives it: "variable_<name>" with
// the status, the attributes and the size (32-bit little-endian each), then the value's bytes when the read
// succeeded (into 8 bytes). The call is made with the MMU off, as the kernel runs; the firmwares under QEMU
// answer so, though the UEFI binding asks for the boot-time mapping.
void report_variable(uint32_t get_variable, const char* key, const char16_t* name) {
  alignas(4) uint8_t guid[16];
  for (uint32_t i = 0; i < 16; ++i) guid[i] = kGlobalVariableGuid[i];
  uint32_t attributes = 0, size = kVariableBytes;
  uint8_t data[kVariableBytes] = {};
  uint32_t status = firmware_call5(get_variable, reinterpret_cast<uint32_t>(name), reinterpret_cast<uint32_t>(guid),
                                   reinterpret_cast<uint32_t>(&attributes), reinterpret_cast<uint32_t>(&size),
                                   reinterpret_cast<uint32_t>(data));
  const uint32_t words[3] = {status, attributes, size};
  uint8_t line[sizeof words + kVariableBytes];
  for (uint32_t i = 0; i < sizeof words; ++i) line[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  const uint32_t shown = status == 0 && size <= kVariableBytes ? size : 0;
  for (uint32_t i = 0; i < shown; ++i) line[sizeof words + i] = data[i];
  report_bytes(key, line, sizeof words + shown);
}

// From the value of "tovak,uefi-system-table": one "config_table" line per configuration table, its GUID's 16
// bytes, then the table's first 32 bytes when its address lies in RAM, and for the display-info table its whole
// 64-byte record as "display_info". Nothing when the system table's array address is not a RAM address (the
// runtime services were given virtual addresses, and the array with them).
void report_configuration_tables(uint32_t value) {
  uint32_t system_table = big_endian_at(value + 4);
  report_hex("uefi_system_table", system_table);
  if (system_table < kRamStart || little_endian_at(system_table) != 0x20494249u ||
      little_endian_at(system_table + 4) != 0x54535953u) {
    report_text("config_tables", "unreadable");
    return;
  }
  uint32_t count = little_endian_at(system_table + kSystemTableEntries);
  uint32_t tables = little_endian_at(system_table + kSystemTableTables);
  report_hex("config_table_count", count);
  if (tables < kRamStart) {
    report_text("config_tables", "virtual");
    return;
  }
  // The array stayed in RAM, so the runtime services kept their physical addresses too.
  uint32_t runtime = little_endian_at(system_table + kSystemTableRuntimeServices);
  if (runtime >= kRamStart) {
    uint32_t get_variable = little_endian_at(runtime + kRuntimeGetVariable);
    report_variable(get_variable, "variable_SecureBoot", u"SecureBoot");
    report_variable(get_variable, "variable_SetupMode", u"SetupMode");
  }
  for (uint32_t i = 0; i < count && i < kMostTables; ++i) {
    uint32_t entry = tables + i * kConfigurationEntrySize;
    uint8_t line[16 + kTableBytes];
    for (uint32_t b = 0; b < 16; ++b) line[b] = byte_at(entry + b);
    uint32_t table = little_endian_at(entry + 16);
    uint32_t shown = table >= kRamStart ? sizeof line : 16;
    for (uint32_t b = 16; b < shown; ++b) line[b] = byte_at(table + b - 16);
    report_bytes("config_table", line, shown);
    bool display = table >= kRamStart;
    for (uint32_t b = 0; b < 16; ++b) display = display && line[b] == kDisplayInfoGuid[b];
    if (display) report_bytes("display_info", reinterpret_cast<const uint8_t*>(table), kDisplayInfoSize);
  }
}

}  // namespace

void report_uefi_handover(uint32_t tree) {
  uint32_t length = 0;
  uint32_t system_table = find_property(tree, "chosen", "tovak,uefi-system-table", &length);
  if (system_table == 0 || length != 8) return;
  dump_tree(tree);
  report_configuration_tables(system_table);
}

}  // namespace test_kernel
