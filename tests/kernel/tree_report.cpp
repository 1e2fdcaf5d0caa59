// What the test kernel reports of the device tree at r2: the root's cell counts, the memory nodes' "reg" and
// "tovak,usable-memory", and /chosen's "tovak,usable-memory-range", as raw big-endian cells; and the initial RAM
// disk that /chosen names, with the checksum of its bytes. A small walk of
// the structure block that reads nothing outside the tree's own bounds, so that a foreign r2 does no harm.
#include "tests/kernel/report.h"

namespace test_kernel {
namespace {

constexpr uint32_t kBeginNode = 1, kEndNode = 2, kProperty = 3, kNop = 4, kEnd = 9;
constexpr uint32_t kLargestTree = 64u << 20;
constexpr uint32_t kReportedBytes = 48;  // at most three two-cell (address, size) entries

uint8_t byte_at(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

uint32_t big_endian_at(uint32_t address) {
  return (uint32_t{byte_at(address)} << 24) | (uint32_t{byte_at(address + 1)} << 16) |
         (uint32_t{byte_at(address + 2)} << 8) | byte_at(address + 3);
}

// The NUL-terminated string at [address, limit) equals text.
bool string_is(uint32_t address, uint32_t limit, const char* text) {
  for (;; ++address, ++text) {
    if (address >= limit) return false;
    if (byte_at(address) != static_cast<uint8_t>(*text)) return false;
    if (*text == '\0') return true;
  }
}

void report_value(const char* key, uint32_t value, uint32_t length) {
  report_bytes(key, reinterpret_cast<const uint8_t*>(value), length < kReportedBytes ? length : kReportedBytes);
}

// Keys memory0_reg, memory0_usable, memory1_reg, ...: one pair for each of the first four memory nodes, in the
// tree's order; later ones share memory3_...
const char* memory_key(uint32_t index, bool usable) {
  switch (index) {
    case 0: return usable ? "memory0_usable" : "memory0_reg";
    case 1: return usable ? "memory1_usable" : "memory1_reg";
    case 2: return usable ? "memory2_usable" : "memory2_reg";
    default: return usable ? "memory3_usable" : "memory3_reg";
  }
}

// A /chosen address of one cell, or of two below 4 GiB; false for any other value.
bool chosen_address(uint32_t value, uint32_t length, uint32_t& address) {
  if (length == 8 && big_endian_at(value) == 0) value += 4, length = 4;
  if (length != 4) return false;
  address = big_endian_at(value);
  return true;
}

// One child of the root as the walk sees it; reported when the node ends.
struct child_node {
  bool chosen = false;
  bool memory = false;
  uint32_t reg = 0, reg_length = 0;
  uint32_t usable = 0, usable_length = 0;
};

}  // namespace

void report_tree_memory(uint32_t tree) {
  uint32_t total = big_endian_at(tree + 4);
  uint32_t structure = big_endian_at(tree + 8);
  uint32_t strings = big_endian_at(tree + 12);
  uint32_t structure_size = big_endian_at(tree + 36);
  if (total > kLargestTree || structure >= total || structure_size > total - structure || strings >= total) {
    report_text("tree", "bad header");
    return;
  }
  uint32_t p = tree + structure;
  uint32_t end = p + structure_size;
  uint32_t strings_start = tree + strings;
  uint32_t strings_end = tree + total;
  uint32_t depth = 0;
  uint32_t memory_nodes = 0;
  uint32_t initrd_start = 0, initrd_end = 0;
  bool have_initrd_start = false, have_initrd_end = false;
  child_node node;
  while (end - p >= 4) {
    uint32_t token = big_endian_at(p);
    p += 4;
    if (token == kBeginNode) {
      ++depth;
      if (depth == 2) {
        node = child_node{};
        node.chosen = string_is(p, end, "chosen");
      }
      while (p < end && byte_at(p) != 0) ++p;
      p = (p + 4) & ~uint32_t{3};
    } else if (token == kEndNode) {
      if (depth == 2 && node.memory) {
        if (node.reg) report_value(memory_key(memory_nodes, false), node.reg, node.reg_length);
        if (node.usable) report_value(memory_key(memory_nodes, true), node.usable, node.usable_length);
        ++memory_nodes;
      }
      if (depth == 0) break;
      --depth;
    } else if (token == kProperty) {
      if (end - p < 8) break;
      uint32_t length = big_endian_at(p);
      uint32_t name = strings_start + big_endian_at(p + 4);
      uint32_t value = p + 8;
      if (length > end - value) break;
      p = (value + length + 3) & ~uint32_t{3};
      if (name < strings_start || name >= strings_end) continue;
      if (depth == 1 && string_is(name, strings_end, "#address-cells") && length >= 4) {
        report_hex("tree_address_cells", big_endian_at(value));
      } else if (depth == 1 && string_is(name, strings_end, "#size-cells") && length >= 4) {
        report_hex("tree_size_cells", big_endian_at(value));
      } else if (depth == 2 && string_is(name, strings_end, "device_type")) {
        node.memory = string_is(value, value + length, "memory");
      } else if (depth == 2 && string_is(name, strings_end, "reg")) {
        node.reg = value;
        node.reg_length = length;
      } else if (depth == 2 && string_is(name, strings_end, "tovak,usable-memory")) {
        node.usable = value;
        node.usable_length = length;
      } else if (depth == 2 && node.chosen && string_is(name, strings_end, "tovak,usable-memory-range")) {
        report_value("chosen_usable_range", value, length);
      } else if (depth == 2 && node.chosen && string_is(name, strings_end, "linux,initrd-start")) {
        have_initrd_start = chosen_address(value, length, initrd_start);
      } else if (depth == 2 && node.chosen && string_is(name, strings_end, "linux,initrd-end")) {
        have_initrd_end = chosen_address(value, length, initrd_end);
      }
    } else if (token == kEnd) {
      break;
    } else if (token != kNop) {
      report_text("tree", "bad token");
      return;
    }
  }
  if (have_initrd_start && have_initrd_end) {
    report_hex("initrd_start", initrd_start);
    report_hex("initrd_end", initrd_end);
    if (initrd_start <= initrd_end && initrd_end - initrd_start <= kLargestChecksummed)
      report_hex("initrd_checksum", memory_checksum(initrd_start, initrd_end - initrd_start, kNoZeroedWord));
  }
  report_hex("tree_memory_nodes", memory_nodes);
}

}  // namespace test_kernel
