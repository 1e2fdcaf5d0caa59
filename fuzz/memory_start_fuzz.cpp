// Fuzzes the classic road's memory-start check with any device tree: nothing vouches for the tree the loader
// passes. Input: a 32-bit little-endian word from which the start code's guess is made (AND 0xF8000000, as the
// start code masks its run address), then the tree.
//
// Checks besides memory safety: the result is the one that a model of the check gives (below): the guess, or
// the lowest usable base of the tree rounded up to 2 MiB (the start code derives the kernel address and the
// boot page table from it); the tree is left as it was.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "decompressor/memory_start.h"
#include "fuzz_checks.h"

namespace {

// The model first gathers every memory region that a walk over the tree reaches and only then decides, where
// the check decides region by region.
struct Region {
    uint64_t base;
    uint64_t end;
};

uint32_t be32_at(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A cell-count property of the root: its first cell, or 1 when it holds less than a cell.
uint32_t root_count(const void *tree, const char *name)
{
    int length = 0;
    const auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, 0, name, &length));
    return value != nullptr && length >= 4 ? be32_at(value) : 1;
}

// The regions that the whole (address, size) entries of a value describe; an entry of size 0, or one whose high
// address cell is set (above 4 GiB), describes none.
std::vector<Region> regions_of(const uint8_t *value, int length, uint32_t na, uint32_t ns)
{
    std::vector<Region> out;
    const size_t entry = 4 * (na + ns);
    for (size_t at = 0; value != nullptr && length > 0 && at + entry <= static_cast<size_t>(length); at += entry) {
        const uint8_t *e = value + at;
        const uint64_t size = ns == 2 ? uint64_t{be32_at(e + 4 * na)} << 32 | be32_at(e + 4 * na + 4)
                                      : be32_at(e + 4 * na);
        if (size == 0 || (na == 2 && be32_at(e) != 0))
            continue;
        const uint64_t base = be32_at(e + 4 * (na - 1));
        out.push_back({base, base + size});
    }
    return out;
}

bool is_memory(const void *tree, int node)
{
    int length = 0;
    const auto *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &length));
    return type != nullptr && length > 0 && std::string(type, strnlen(type, static_cast<size_t>(length))) == "memory";
}

uint32_t model(uint32_t guess, const void *tree)
{
    // Which trees may be walked at all is usable_device_tree's to say (it has tests of its own).
    if (!usable_device_tree(tree))
        return guess;
    const uint32_t na = root_count(tree, "#address-cells");
    const uint32_t ns = root_count(tree, "#size-cells");
    if (na < 1 || na > 2 || ns < 1 || ns > 2)
        return guess;

    std::optional<Region> range;
    const int chosen = fdt_path_offset(tree, "/chosen");
    int length = 0;
    const auto *value = chosen < 0 ? nullptr
                                   : static_cast<const uint8_t *>(
                                         fdt_getprop(tree, chosen, "tovak,usable-memory-range", &length));
    if (value != nullptr && length >= static_cast<int>(4 * (na + ns))) {
        std::vector<Region> first = regions_of(value, static_cast<int>(4 * (na + ns)), na, ns);
        if (first.empty())
            return guess;
        range = first[0];
    }

    std::vector<Region> memory;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory(tree, node))
            continue;
        value = static_cast<const uint8_t *>(fdt_getprop(tree, node, "tovak,usable-memory", &length));
        if (value == nullptr)
            value = static_cast<const uint8_t *>(fdt_getprop(tree, node, "reg", &length));
        for (const Region &r : regions_of(value, length, na, ns))
            memory.push_back(r);
    }

    // Without a usable range a guess inside any region stands; the usable bases are the regions' own, or those
    // of their overlaps with the range.
    std::vector<uint64_t> bases;
    for (const Region &r : memory) {
        if (!range) {
            if (r.base <= guess && guess < r.end)
                return guess;
            bases.push_back(r.base);
        } else if (std::max(r.base, range->base) < std::min(r.end, range->end)) {
            bases.push_back(std::max(r.base, range->base));
        }
    }
    if (bases.empty())
        return guess;
    const uint64_t lowest = *std::min_element(bases.begin(), bases.end());
    const uint64_t rounded = (lowest + 0x1FFFFF) / 0x200000 * 0x200000;
    return rounded > 0xFFFFFFFFu ? guess : static_cast<uint32_t>(rounded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t word;
    memcpy(&word, data, 4);
    const uint32_t guess = word & 0xF8000000u;
    size_t tree_size = 0;
    std::unique_ptr<uint8_t[]> tree = fuzz::tree_block(data + 4, size - 4, &tree_size);
    if (!tree)
        return 0;
    std::unique_ptr<uint8_t[]> before = fuzz::exact_copy(tree.get(), tree_size);

    const uint32_t start = refine_memory_start(guess, tree.get());
    FUZZ_CHECK(start == guess || start % 0x200000u == 0);
    FUZZ_CHECK(start == model(guess, tree.get()));
    FUZZ_CHECK(memcmp(before.get(), tree.get(), tree_size) == 0);
    FUZZ_CHECK(refine_memory_start(guess, nullptr) == guess);
    return 0;
}
