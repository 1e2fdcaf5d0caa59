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

// A /chosen address of one cell, or of two whose first (high) cell is 0; false for any other value.
bool chosen_address(const void *tree, int chosen, const char *name, uint32_t &address)
{
    int length = 0;
    const auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, name, &length));
    if (value == nullptr || (length != 4 && (length != 8 || fdt_env_be32(value) != 0)))
        return false;
    address = fdt_env_be32(value + length - 4);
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
        const int chosen = fdt_path_offset(tree, "/chosen");
        uint32_t start, end;
        if (chosen >= 0 && chosen_address(tree, chosen, "linux,initrd-start", start) &&
            chosen_address(tree, chosen, "linux,initrd-end", end) && start < end)
            ranges[count++] = {start, end - 1, "initrd"};
    }

    // The first of the two, the tree before the initial RAM disk, that [start, last] covers; nullptr for none.
    const loader_range *covered(uint32_t start, uint32_t last) const
    {
        for (uint32_t i = 0; i < count; ++i)
            if (overlap(start, last, ranges[i]))
                return &ranges[i];
        return nullptr;
    }
};

// Copies text up to its terminator; '#' takes the next of the values as %08x, '@' the name.
void format_message(char *out, const char *text, const uint32_t *values, const char *name)
{
    for (; *text != '\0'; ++text) {
        if (*text == '@') {
            for (const char *n = name; *n != '\0'; ++n)
                *out++ = *n;
        } else if (*text == '#') {
            for (uint32_t value = *values++, i = 0; i < 8; ++i, value <<= 4)
                *out++ = "0123456789abcdef"[value >> 28];
        } else {
            *out++ = *text;
        }
    }
    *out = '\0';
}

// Halts with text ('#' and '@' as for format_message) for [start, end) and the range found.
[[noreturn]] void halt_overlap(const char *text, uint32_t start, uint32_t end, const loader_range &found)
{
    const uint32_t values[4] = {start, end, found.start, found.last + 1};
    char message[96];
    format_message(message, text, values, found.name);
    halt_with_message(message);
}

}  // namespace

extern "C" void check_kernel_room(uint32_t kernel, uint32_t size, const void *tree)
{
    kernel &= ~uint32_t{1};
    const uint32_t start = kernel - page_table_size;
    if (const loader_range *found = loader_data(tree).covered(start, kernel + size - 1))
        halt_overlap("Kernel and page table 0x#-0x# overlap @ 0x#-0x#", start, kernel + size, *found);
}

extern "C" bool work_area_covers_loader_data(uint32_t start, uint32_t stack_top, const void *tree)
{
    const uint32_t stack = stack_top - BOOT_STACK_SIZE;
    const loader_data data(tree);
    if (const loader_range *found = data.covered(stack, stack_top - 1))
        halt_overlap("Boot stack 0x#-0x# overlaps @ 0x#-0x#", stack, stack_top, *found);
    return data.covered(start, stack_top + DECOMPRESSOR_HEAP_SIZE - 1) != nullptr;
}

extern "C" uint32_t relocation_destination(uint32_t destination, uint32_t length, const void *tree)
{
    // Each step moves past one of the two ranges for good.
    const loader_data data(tree);
    while (const loader_range *found = data.covered(destination, destination + length - 1))
        destination = (found->last + copy_alignment) & ~(copy_alignment - 1);
    return destination;
}
