// What the boot loader left in RAM for the kernel on the classic road: the device tree at r2 and the initial RAM
// disk that the tree's /chosen node names. The start code keeps its own writes off both: the relocated copy goes
// past them, and a decoded kernel (or boot_page_table below it) that would cover one halts the boot.
//
// Both routines run before the link-address fix-up, like refine_memory_start: nothing but their arguments, the
// stack and constants reached relative to the code. Ordinary ARM procedure calls (r4 to r11 and sp kept). The
// tree counts only when it is a usable device tree (magic and a header that holds together): then it covers its
// header's totalsize bytes, and the initial RAM disk covers [/chosen "linux,initrd-start", "linux,initrd-end"),
// each value one cell or two, its end at most 4 GiB; a missing, odd-sized or empty pair, or one that reaches
// past 4 GiB, names no initial RAM disk.
#ifndef TOVAK_DECOMPRESSOR_LOADER_DATA_H
#define TOVAK_DECOMPRESSOR_LOADER_DATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Halts when [kernel - 16 KiB, kernel + size) covers a byte of the tree or of the initial RAM disk, with
// "Kernel and page table 0x%08x-0x%08x overlap device tree 0x%08x-0x%08x" (or "... overlap initrd ..."); the
// ranges are half-open, lower-case hex. kernel is the kernel-address word: bit 0 (caches_deferred) is ignored.
// A kernel that would run past 4 GiB halts the boot first, tree or none, with "Kernel 0x%08x-0x%09x runs past
// 4 GiB".
void check_kernel_room(uint32_t kernel, uint32_t size, const void *tree);

// Whether the start code's work area after the loaded image, [start, stack_top + DECOMPRESSOR_HEAP_SIZE)
// (zero_area, boot_stack, decompressor_heap), covers a byte of the tree or of the initial RAM disk, so that the
// image must move past them; also true when the work area would run past 4 GiB (relocation_destination then
// halts, finding no room for the copy). Halts when boot_stack, [stack_top - BOOT_STACK_SIZE, stack_top), covers
// one, with "Boot stack 0x%08x-0x%08x overlaps device tree 0x%08x-0x%08x" (or "... overlaps initrd ..."): the
// start code has run on that stack since before it could read the tree, so a move can no longer hand them over
// intact.
bool work_area_covers_loader_data(uint32_t start, uint32_t stack_top, const void *tree);

// The lowest multiple of 256 at or above destination (a multiple of 256) from which length bytes cover neither
// the tree nor the initial RAM disk: destination itself when it covers neither. destination may lie at or past
// 4 GiB (the start code's sum of the kernel's end and the gap carried). A copy never runs past 4 GiB: where it
// would, the boot halts with "No room below 4 GiB for the image copy 0x%08x-0x%08x" (destination as given) or,
// past a range, "No room below 4 GiB for the image copy of 0x%08x bytes past device tree 0x%08x-0x%08x" (or
// "... past initrd ..."); an address at or past 4 GiB is written with nine digits.
uint32_t relocation_destination(uint64_t destination, uint32_t length, const void *tree);

#ifdef __cplusplus
}
#endif

#endif
