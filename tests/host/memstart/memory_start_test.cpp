// refine_memory_start over device trees built here with libfdt: one table of trees, guesses and results.
#include "decompressor/memory_start.h"

extern "C" {
#include <libfdt.h>
}

#include "runtime/case_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using cells = std::vector<uint32_t>;

// One node placed directly under the root. An optional without a value leaves the property out of
// the tree, which is not the same as a property with no bytes. Cell values are in host order here;
// set_cells converts them.
struct Node {
    const char *name;
    std::optional<std::string> device_type;  // the property's bytes; a std::string keeps its terminator off
    std::optional<cells> usable_memory;      // "tovak,usable-memory"
    std::optional<cells> reg;
};

// built: as libfdt packs it; unaligned: the same tree 2 bytes off a word boundary; unaligned_structure: the
// structure block alone 2 bytes off a word boundary (the strings block after it stays on one), the header's
// offsets and size moved with them.
// huge_property, wrapping_property: the first memory node's "reg" said to hold nearly 2 GiB, or 12 bytes less
// than 4 GiB (which takes libfdt's offset back to the property's own tag).
enum class Tree { built, none, bad_magic, bad_header, unaligned, unaligned_structure, huge_property, wrapping_property };

// One row: refine_memory_start(guess, tree) must return expected. The cell lists are raw, so their
// grouping depends on the row's own cell counts: with two address and two size cells, one entry
// takes four values.
struct MemoryStartCase {
    const char *name;
    uint32_t guess;
    uint32_t expected;
    std::vector<Node> nodes;
    std::optional<uint32_t> address_cells;  // root "#address-cells"; none: property absent
    std::optional<uint32_t> size_cells;
    std::optional<cells> usable_range = std::nullopt;  // /chosen "tovak,usable-memory-range"
    Tree tree = Tree::built;
};

// Google Test finds this by argument-dependent lookup, so it must stay in the namespace of the
// case type; without it a failure would print the raw bytes of the case.
void PrintTo(const MemoryStartCase &c, std::ostream *os)
{
    *os << c.name;
}

// "memory" with its terminator, as dtc writes it.
const std::string memory{"memory", 7};

Node memory_node(const char *name, cells reg)
{
    return {name, memory, std::nullopt, reg};
}

const MemoryStartCase memory_start_cases[] = {
    {"no tree", 0x80000000, 0x80000000, {}, 1, 1, std::nullopt, Tree::none},
    {"not a device tree", 0x78000000, 0x78000000, {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1,
     std::nullopt, Tree::bad_magic},
    {"right magic, header that does not hold together", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, std::nullopt, Tree::bad_header},
    {"size cells 3", 0x78000000, 0x78000000, {memory_node("memory@80000000", {0x80000000, 0, 0, 0x40000000})}, 1,
     3},
    {"address cells 3", 0x78000000, 0x78000000, {memory_node("memory@80000000", {0, 0, 0x80000000, 0x40000000})},
     3, 1},
    {"address cells 0", 0x78000000, 0x78000000, {memory_node("memory@80000000", {0x40000000})}, 0, 1},
    {"size cells 0", 0x78000000, 0x78000000, {memory_node("memory@80000000", {0x80000000})}, 1, 0},
    {"no cell counts at the root: one cell each", 0x78000000, 0x80000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, std::nullopt, std::nullopt},
    {"guess inside a region", 0x80000000, 0x80000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000, 0x40000000, 0x1000000})}, 1, 1},
    {"guess below the region", 0x78000000, 0x80000000, {memory_node("memory@80000000", {0x80000000, 0x40000000})},
     1, 1},
    {"lowest base rounded up to 2 MiB, not checked against the region", 0x40000000, 0x80200000,
     {memory_node("memory@80100000", {0x80100000, 0x1000})}, 1, 1},
    {"lowest over every node and entry", 0x10000000, 0x60000000,
     {memory_node("memory@90000000", {0x90000000, 0x1000000, 0x70000000, 0x1000000}),
      memory_node("memory@60000000", {0x60000000, 0x1000000})},
     1, 1},
    {"usable memory counts instead of reg", 0x80000000, 0x90000000,
     {{"memory@80000000", memory, cells{0x90000000, 0x1000000}, cells{0x80000000, 0x40000000}}}, 1, 1},
    {"memory node with neither property is skipped", 0x78000000, 0xA0000000,
     {{"memory@80000000", memory, std::nullopt, std::nullopt}, memory_node("memory@a0000000", {0xA0000000, 0x1000})},
     1, 1},
    {"only such a node: the guess", 0x78000000, 0x78000000, {{"memory@80000000", memory, std::nullopt, std::nullopt}},
     1, 1},
    {"trailing part entry ignored", 0x78000000, 0xA0000000,
     {memory_node("memory@a0000000", {0xA0000000, 0x1000, 0x40000000})}, 1, 1},
    {"entries of size 0 ignored", 0x78000000, 0xA0000000,
     {memory_node("memory@40000000", {0x40000000, 0, 0xA0000000, 0x1000})}, 1, 1},
    {"other device types ignored", 0x78000000, 0xA0000000,
     {{"cpu@0", std::string{"cpu", 4}, std::nullopt, cells{0x40000000, 0x1000}},
      {"memory@40000000", std::string{"memoryX", 8}, std::nullopt, cells{0x40000000, 0x1000}},
      {"ram", std::nullopt, std::nullopt, cells{0x40000000, 0x1000}}, memory_node("dram", {0xA0000000, 0x1000})},
     1, 1},
    {"device type without its terminator still names memory", 0x78000000, 0xA0000000,
     {{"memory@a0000000", std::string{"memory"}, std::nullopt, cells{0xA0000000, 0x1000}}}, 1, 1},
    {"two cells: entries above 4 GiB ignored", 0x78000000, 0x90000000,
     {memory_node("memory@100000000", {1, 0, 0, 0x40000000, 0, 0x90000000, 0, 0x1000000})}, 2, 2},
    {"two cells: a region ending above 4 GiB holds the guess", 0xC0000000, 0xC0000000,
     {memory_node("memory@c0000000", {0, 0xC0000000, 0, 0x80000000})}, 2, 2},
    {"two size cells: a 4 GiB region", 0xF0000000, 0xF0000000, {memory_node("memory@80000000", {0x80000000, 1, 0})},
     1, 2},
    {"usable range of size 0: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, cells{0x90000000, 0}},
    {"usable range inside a region that holds the guess", 0x80000000, 0x90000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, cells{0x90000000, 0x10000000}},
    {"usable range over two regions: the lowest overlap", 0x40000000, 0x88000000,
     {memory_node("memory@90000000", {0x90000000, 0x10000000}), memory_node("memory@80000000", {0x80000000, 0x10000000})},
     1, 1, cells{0x88000000, 0x10000000}},
    {"usable range overlapping no region: the guess", 0x80000000, 0x80000000,
     {memory_node("memory@80000000", {0x80000000, 0x10000000})}, 1, 1, cells{0xA0000000, 0x10000000}},
    {"usable range touching a region's end only: the guess", 0x80000000, 0x80000000,
     {memory_node("memory@80000000", {0x80000000, 0x10000000})}, 1, 1, cells{0x90000000, 0x10000000}},
    {"usable range above 4 GiB: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0, 0x80000000, 0, 0x40000000})}, 2, 2, cells{1, 0, 0, 0x1000000}},
    {"two-cell usable range", 0x80000000, 0xA0000000, {memory_node("memory@80000000", {0, 0x80000000, 0, 0x40000000})},
     2, 2, cells{0, 0xA0000000, 0, 0x1000000}},
    {"usable range shorter than one entry is ignored", 0x78000000, 0x80000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, cells{0x90000000}},
    {"memory at address 0", 0x40000000, 0x0, {memory_node("memory@0", {0x0, 0x10000000})}, 1, 1},
    {"lowest base with no 2 MiB multiple below 4 GiB: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@fff00000", {0xFFF00000, 0x100000})}, 1, 1},
    {"lowest base just at the last 2 MiB multiple", 0x78000000, 0xFFE00000,
     {memory_node("memory@ffe00000", {0xFFE00000, 0x100000})}, 1, 1},
    {"no memory nodes: the guess", 0x78000000, 0x78000000, {}, 1, 1},
    // With the MMU off a real core faults on the word loads that libfdt would make.
    {"tree off a word boundary: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, std::nullopt, Tree::unaligned},
    {"structure block off a word boundary: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, std::nullopt, Tree::unaligned_structure},
    {"a property said to hold nearly 2 GiB ends the walk: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, std::nullopt, Tree::huge_property},
    {"a property whose length wraps the walk back to its own tag: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@80000000", {0x80000000, 0x40000000})}, 1, 1, std::nullopt, Tree::wrapping_property},
    // libfdt puts each new node and property in front of those added before it: the structure block holds
    // memory@80000000 with "reg" and then its 7-byte "device_type", and right after that memory@c0000000 with the
    // huge "reg". A check that lost its way after the 7 bytes would hand the tree to libfdt's walk, whose offset
    // overflows at that "reg".
    {"a property said to hold nearly 2 GiB after one of 7 bytes: the guess", 0x78000000, 0x78000000,
     {memory_node("memory@c0000000", {0xC0000000, 0x1000}), memory_node("memory@80000000", {0x80000000, 0x40000000})},
     1, 1, std::nullopt, Tree::huge_property},
};

// libfdt returns a negative number for an error and otherwise zero or a node offset, so one check
// serves both kinds of call. ASSERT_GE needs a void function, and on failure it returns from this
// one only.
void check(int fdt_result)
{
    ASSERT_GE(fdt_result, 0) << fdt_strerror(fdt_result);
}

// Device trees store cells big-endian, whatever the host's order. The property's length follows
// the list, which lets a row write a reg that ends in a partial entry.
void set_cells(void *tree, int node, const char *name, const cells &values)
{
    std::vector<fdt32_t> big_endian;
    for (uint32_t v : values)
        big_endian.push_back(cpu_to_fdt32(v));
    check(fdt_setprop(tree, node, name, big_endian.data(), static_cast<int>(big_endian.size() * 4)));
}

// The case's tree in storage, 8-byte aligned as a boot loader passes it.
std::vector<uint64_t> build_tree(const MemoryStartCase &c)
{
    std::vector<uint64_t> storage(1024);
    void *tree = storage.data();
    check(fdt_create_empty_tree(tree, static_cast<int>(storage.size() * 8)));
    if (c.address_cells)
        set_cells(tree, 0, "#address-cells", {*c.address_cells});
    if (c.size_cells)
        set_cells(tree, 0, "#size-cells", {*c.size_cells});
    if (c.usable_range) {
        const int chosen = fdt_add_subnode(tree, 0, "chosen");
        check(chosen);
        set_cells(tree, chosen, "tovak,usable-memory-range", *c.usable_range);
    }
    for (const Node &n : c.nodes) {
        const int node = fdt_add_subnode(tree, 0, n.name);
        check(node);
        if (n.device_type)
            check(fdt_setprop(tree, node, "device_type", n.device_type->data(),
                              static_cast<int>(n.device_type->size())));
        if (n.usable_memory)
            set_cells(tree, node, "tovak,usable-memory", *n.usable_memory);
        if (n.reg)
            set_cells(tree, node, "reg", *n.reg);
    }
    check(fdt_pack(tree));
    if (c.tree == Tree::bad_magic)
        std::memset(tree, 0, 4);
    if (c.tree == Tree::bad_header)
        static_cast<fdt32_t *>(tree)[2] = cpu_to_fdt32(0x7FFFFFF0);  // off_dt_struct far beyond the tree
    if (c.tree == Tree::huge_property || c.tree == Tree::wrapping_property) {
        const int node = fdt_path_offset(tree, (std::string("/") + c.nodes.front().name).c_str());
        int length = 0;
        auto *reg = static_cast<fdt32_t *>(fdt_getprop_w(tree, node, "reg", &length));
        EXPECT_NE(reg, nullptr);
        // The length word, before the name offset.
        reg[-2] = cpu_to_fdt32(c.tree == Tree::huge_property ? 0x7FFFFFF0 : 0xFFFFFFF4);
    }
    auto *bytes = static_cast<uint8_t *>(tree);
    const uint32_t size = fdt_totalsize(tree);
    if (c.tree == Tree::unaligned)
        std::memmove(bytes + 2, bytes, size);
    if (c.tree == Tree::unaligned_structure) {
        const uint32_t structure = fdt_off_dt_struct(tree);
        const uint32_t strings = fdt_off_dt_strings(tree);
        std::memmove(bytes + strings + 4, bytes + strings, size - strings);
        std::memmove(bytes + structure + 2, bytes + structure, strings - structure);
        fdt_set_off_dt_struct(tree, structure + 2);
        fdt_set_off_dt_strings(tree, strings + 4);
        fdt_set_totalsize(tree, size + 4);
    }
    return storage;
}

class MemoryStart : public ::testing::TestWithParam<MemoryStartCase> {};

TEST_P(MemoryStart, Result)
{
    const MemoryStartCase &c = GetParam();
    std::vector<uint64_t> storage = build_tree(c);
    const std::vector<uint64_t> before = storage;
    const void *tree = c.tree == Tree::none        ? nullptr
                       : c.tree == Tree::unaligned ? reinterpret_cast<uint8_t *>(storage.data()) + 2
                                                   : static_cast<const void *>(storage.data());
    EXPECT_EQ(refine_memory_start(c.guess, tree), c.expected)
        << std::hex << "guess 0x" << c.guess << ", expected 0x" << c.expected;
    EXPECT_EQ(storage, before) << "the tree was written";
}

// Google Test accepts only letters, digits and underscores in a parameter's name, and each must be
// unique. The rows' names hold spaces and colons, so the test names come from case_name instead of
// being the plain strings.
INSTANTIATE_TEST_SUITE_P(Trees, MemoryStart, ::testing::ValuesIn(memory_start_cases), case_name{});

} // namespace
