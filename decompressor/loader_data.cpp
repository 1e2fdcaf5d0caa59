// The boot loader's device tree and initial RAM disk, kept out of what the start code writes.
//
// Runs before the link-address fix-up: no globals, no link_address_table. The tree is only read, through libfdt,
// and a halt message is put together on the stack. Ranges are kept by their last byte, so that one ending at
// 4 GiB needs no 33rd bit.
#include "decompressor/loader_data.h"

#include "decompressor/memory_start.h"
#include "decompressor/payload_runtime.h"
#include "decompressor/runtime_layout.h"
#include "image/boot_image_format.h"

extern "C" {
#include <libfdt.h>
}

// Marks a member function whose result points into its object. Neither compiler's AddressSanitizer sees such a
// pointer kept past the end of a temporary object; clang's lifetime analysis does (the native build, where
// warnings are errors, refuses it).
#if defined(__clang__)
#define POINTS_INTO_OBJECT [[clang::lifetimebound]]
#else
#define POINTS_INTO_OBJECT
#endif

namespace {

constexpr uint32_t page_table_size = 0x4000;  // boot_page_table, directly below the kernel
constexpr uint32_t copy_alignment = 0x100;

struct loader_range {
    uint32_t start;
    uint32_t last;
    const char *name;
};

bool overlap(uint32_t start, uint32_t last, const loader_range &range)
{
    return start <= range.last && range.start <= last;
}

constexpr uint64_t address_space_end = uint64_t{1} << 32;

// A /chosen value of one cell, or of two (high cell first); false for any other length.
bool chosen_value(const void *tree, int chosen, const char *name, uint64_t &value)
{
    int length = 0;
    const auto *cells = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, name, &length));
    if (cells == nullptr || (length != 4 && length != 8))
        return false;
    value = fdt_env_be32(cells + length - 4);
    if (length == 8)
        value |= uint64_t{fdt_env_be32(cells)} << 32;
    return true;
}

// The tree and the initial RAM disk that it names, read once per call: reading them walks the tree.
struct loader_data {
    loader_range ranges[2];
    uint32_t count;

    explicit loader_data(const void *tree) : count(0)
    {
        if (!usable_device_tree(tree))
            return;
        const auto at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
        ranges[count++] = {at, at + fdt_totalsize(tree) - 1, "device tree"};
        // The initial RAM disk lies below 4 GiB; its end (exclusive) may be 4 GiB itself.
        const int chosen = fdt_path_offset(tree, "/chosen");
        uint64_t start, end;
        if (chosen >= 0 && chosen_value(tree, chosen, "linux,initrd-start", start) &&
            chosen_value(tree, chosen, "linux,initrd-end", end) && start < end && end <= address_space_end)
            ranges[count++] = {static_cast<uint32_t>(start), static_cast<uint32_t>(end - 1), "initrd"};
    }

    // The first of the two, the tree before the initial RAM disk, that [start, last] covers; nullptr for none.
    const loader_range *covered(uint32_t start, uint32_t last) const POINTS_INTO_OBJECT
    {
        for (uint32_t i = 0; i < count; ++i)
            if (overlap(start, last, ranges[i]))
                return &ranges[i];
        return nullptr;
    }
};

// Copies text up to its terminator; '#' takes the next of the values as lower-case hex of 8 digits (9 from 4 GiB
// on: the end of a range that ends at 4 GiB, or of a copy that would run past it), '@' the name.
void format_message(char *out, const char *text, const uint64_t *values, const char *name)
{
    for (; *text != '\0'; ++text) {
        if (*text == '@') {
            for (const char *n = name; *n != '\0'; ++n)
                *out++ = *n;
        } else if (*text == '#') {
            const uint64_t value = *values++;
            for (int shift = value >= address_space_end ? 32 : 28; shift >= 0; shift -= 4)
                *out++ = "0123456789abcdef"[(value >> shift) & 0xF];
        } else {
            *out++ = *text;
        }
    }
    *out = '\0';
}

// Halts with text, its '#' and '@' filled as format_message fills them.
[[noreturn]] void halt_formatted(const char *text, const uint64_t *values, const char *name)
{
    char message[112];
    format_message(message, text, values, name);
    halt_with_message(message);
}

uint64_t end_of(const loader_range &range)
{
    return uint64_t{range.last} + 1;
}

// Halts with text for [start, end) and the range found.
[[noreturn]] void halt_overlap(const char *text, uint64_t start, uint64_t end, const loader_range &found)
{
    const uint64_t values[4] = {start, end, found.start, end_of(found)};
    halt_formatted(text, values, found.name);
}

}  // namespace

extern "C" void check_kernel_room(uint32_t kernel, uint32_t size, const void *tree)
{
    kernel &= ~uint32_t{1};
    const uint32_t start = kernel - page_table_size;
    // Decoded past 4 GiB, the kernel would run on from address 0 over whatever lies there.
    const uint64_t end = uint64_t{kernel} + size;
    if (end > address_space_end) {
        const uint64_t bounds[2] = {kernel, end};
        halt_formatted("Kernel 0x#-0x# runs past 4 GiB", bounds, "");
    }
    const loader_data data(tree);
    if (const loader_range *found = data.covered(start, static_cast<uint32_t>(end - 1)))
        halt_overlap("Kernel and page table 0x#-0x# overlap @ 0x#-0x#", start, end, *found);
}

extern "C" bool work_area_covers_loader_data(uint32_t start, uint32_t stack_top, const void *tree)
{
    const uint32_t stack = stack_top - BOOT_STACK_SIZE;
    const loader_data data(tree);
    if (const loader_range *found = data.covered(stack, stack_top - 1))
        halt_overlap("Boot stack 0x#-0x# overlaps @ 0x#-0x#", stack, stack_top, *found);
    // Measured from start, so that a stack top at 4 GiB (0) counts as 4 GiB. A heap that would run past 4 GiB
    // cannot stay: the image must move, and its copy, which only goes higher, finds no room and halts.
    const uint64_t end = uint64_t{start} + (stack_top - start) + DECOMPRESSOR_HEAP_SIZE;
    if (end > address_space_end)
        return true;
    return data.covered(start, static_cast<uint32_t>(end - 1)) != nullptr;
}

extern "C" uint32_t relocation_destination(uint64_t destination, uint32_t length, const void *tree)
{
    // Each step moves past one of the two ranges for good. A copy is never placed where it would run past
    // 4 GiB into address 0.
    if (destination + length > address_space_end) {
        const uint64_t bounds[2] = {destination, destination + length};
        halt_formatted("No room below 4 GiB for the image copy 0x#-0x#", bounds, "");
    }
    auto start = static_cast<uint32_t>(destination);
    const loader_data data(tree);
    while (const loader_range *found = data.covered(start, start + length - 1)) {
        const uint64_t next = (uint64_t{found->last} + copy_alignment) & ~uint64_t{copy_alignment - 1};
        if (next + length > address_space_end) {
            const uint64_t values[3] = {length, found->start, end_of(*found)};
            halt_formatted("No room below 4 GiB for the image copy of 0x# bytes past @ 0x#-0x#", values, found->name);
        }
        start = static_cast<uint32_t>(next);
    }
    return start;
}
