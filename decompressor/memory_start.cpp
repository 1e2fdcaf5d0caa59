// refine_memory_start: the start of RAM from the device tree's memory nodes and /chosen usable range.
//
// Runs before the link-address fix-up: no globals, no link_address_table, nothing but the arguments, the stack
// and string constants reached relative to the code. The tree is only read, through libfdt, and every value is
// read within the length that libfdt gives for it.
#include "decompressor/memory_start.h"

#include "support/device_tree_check.h"
#include "support/string_routines.h"

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr uint32_t device_tree_magic = 0xD00DFEEDu;
constexpr uint64_t kernel_base_alignment = 0x200000u;  // 2 MiB
constexpr uint64_t none_found = ~uint64_t{0};

// A big-endian cell, read a byte at a time: the tree may sit at any address.
uint32_t cell_at(const void *p)
{
    return fdt_env_be32(p);
}

// The value of a cell-count property of the root: its first cell when it holds at least one cell, else 1.
uint32_t root_cell_count(const void *tree, const char *property)
{
    const int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int length = 0;
    const void *value = fdt_getprop(tree, root, property, &length);
    if (value == nullptr || length < 4)
        return 1;
    return cell_at(value);
}

// libfdt reads the header and the structure block with word loads, which fault with the MMU off when they are
// not 4-byte aligned.
bool word_aligned(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

// One cell, or two cells with the first as the high half.
uint64_t cells_to_u64(const uint8_t *cells, uint32_t count)
{
    const uint64_t first = cell_at(cells);
    if (count < 2)
        return first;
    return (first << 32) | cell_at(cells + 4);
}

// The property's string, read no further than its length, is "memory".
bool is_memory_node(const void *tree, int node)
{
    int length = 0;
    const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &length));
    if (type == nullptr || length <= 0)
        return false;
    static constexpr char memory[] = "memory";
    const size_t size = sizeof memory - 1;
    return SUPPORT_NAME(strnlen)(type, static_cast<size_t>(length)) == size &&
           SUPPORT_NAME(memcmp)(type, memory, size) == 0;
}

struct address_range {
    uint64_t base;
    uint64_t end;  // exclusive, may lie above 4 GiB
};

// Reads the entry's (address, size) pair; false for an entry of no size or one based above 4 GiB.
bool read_entry(const uint8_t *entry, uint32_t address_cells, uint32_t size_cells, address_range &range)
{
    const uint64_t size = cells_to_u64(entry + 4 * address_cells, size_cells);
    if (size == 0)
        return false;
    if (address_cells == 2 && cell_at(entry) != 0)
        return false;
    range.base = cell_at(entry + 4 * (address_cells - 1));
    range.end = range.base + size;
    return true;
}

}  // namespace

extern "C" bool usable_device_tree(const void *tree)
{
    // A header whose offsets and sizes do not fit together would send a walk outside the tree; a tree or a
    // structure block off a word boundary cannot be read with the MMU off at all; a property whose length runs
    // past the structure block would send libfdt's walks round for ever.
    return tree != nullptr && cell_at(tree) == device_tree_magic && word_aligned(tree) &&
           fdt_check_header(tree) == 0 && word_aligned(static_cast<const uint8_t *>(tree) + fdt_off_dt_struct(tree)) &&
           device_tree_property_lengths_fit(tree);
}

extern "C" uint32_t refine_memory_start(uint32_t guess, const void *tree)
{
    if (!usable_device_tree(tree))
        return guess;

    const uint32_t na = root_cell_count(tree, "#address-cells");
    const uint32_t ns = root_cell_count(tree, "#size-cells");
    // 1 and 2 cells are understood. Above 2 is foreign; 0 would give entries without an address or a size.
    if (na == 0 || ns == 0 || na > 2 || ns > 2)
        return guess;
    const uint32_t entry_bytes = 4 * (na + ns);

    bool have_range = false;
    address_range usable = {};
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const void *value = fdt_getprop(tree, chosen, "tovak,usable-memory-range", &length);
        if (value != nullptr && length >= static_cast<int>(entry_bytes)) {
            // A range of size 0 or above 4 GiB keeps the guess.
            if (!read_entry(static_cast<const uint8_t *>(value), na, ns, usable))
                return guess;
            have_range = true;
        }
    }

    uint64_t lowest = none_found;
    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int length = 0;
        const void *value = fdt_getprop(tree, node, "tovak,usable-memory", &length);
        if (value == nullptr)
            value = fdt_getprop(tree, node, "reg", &length);
        if (value == nullptr || length <= 0)
            continue;
        // Whole entries only: a trailing part entry is ignored.
        const auto *bytes = static_cast<const uint8_t *>(value);
        for (uint32_t at = 0; static_cast<uint32_t>(length) - at >= entry_bytes; at += entry_bytes) {
            address_range region;
            if (!read_entry(bytes + at, na, ns, region))
                continue;
            if (have_range) {
                const uint64_t start = region.base > usable.base ? region.base : usable.base;
                const uint64_t stop = region.end < usable.end ? region.end : usable.end;
                if (start < stop && start < lowest)
                    lowest = start;
            } else {
                if (region.base <= guess && guess < region.end)
                    return guess;
                if (region.base < lowest)
                    lowest = region.base;
            }
        }
    }

    if (lowest == none_found)
        return guess;
    // Round up to 2 MiB; a base with no multiple of 2 MiB at or above it below 4 GiB keeps the guess.
    const uint64_t rounded = (lowest + kernel_base_alignment - 1) & ~(kernel_base_alignment - 1);
    if (rounded > 0xFFFFFFFFu)
        return guess;
    return static_cast<uint32_t>(rounded);
}
