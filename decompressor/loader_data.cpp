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

// Fills found with the first of the tree's bytes and the initial RAM disk's that [start, last] covers.
bool covers_loader_data(uint32_t start, uint32_t last, const void *tree, loader_range &found)
{
    if (!usable_device_tree(tree))
        return false;
    found.start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
    found.last = found.start + fdt_totalsize(tree) - 1;
    found.name = "device tree";
    if (overlap(start, last, found))
        return true;
    const int chosen = fdt_path_offset(tree, "/chosen");
    uint32_t end;
    if (chosen < 0 || !chosen_address(tree, chosen, "linux,initrd-start", found.start) ||
        !chosen_address(tree, chosen, "linux,initrd-end", end) || found.start >= end)
        return false;
    found.last = end - 1;
    found.name = "initrd";
    return overlap(start, last, found);
}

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
    loader_range found;
    if (covers_loader_data(start, kernel + size - 1, tree, found))
        halt_overlap("Kernel and page table 0x#-0x# overlap @ 0x#-0x#", start, kernel + size, found);
}

extern "C" bool work_area_covers_loader_data(uint32_t start, uint32_t stack_top, const void *tree)
{
    const uint32_t stack = stack_top - BOOT_STACK_SIZE;
    loader_range found;
    if (covers_loader_data(stack, stack_top - 1, tree, found))
        halt_overlap("Boot stack 0x#-0x# overlaps @ 0x#-0x#", stack, stack_top, found);
    return covers_loader_data(start, stack_top + DECOMPRESSOR_HEAP_SIZE - 1, tree, found);
}

extern "C" uint32_t relocation_destination(uint32_t destination, uint32_t length, const void *tree)
{
    // Each step moves past one of the two ranges for good.
    loader_range found;
    while (covers_loader_data(destination, destination + length - 1, tree, found))
        destination = (found.last + copy_alignment) & ~(copy_alignment - 1);
    return destination;
}
