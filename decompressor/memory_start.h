// The memory-start check of the classic road: confirm or replace the start code's guess of the start of RAM
// from the device tree that the boot loader passed.
//
// It runs with the MMU and the caches off, before the link-address fix-up and before zero_area is cleared: it
// uses only its arguments, its stack and constants reached relative to its own code, keeps no state and writes
// nothing. An ordinary ARM procedure call: guess in r0, tree in r1, the result in r0; r4 to r11 and sp kept.
#ifndef TOVAK_DECOMPRESSOR_MEMORY_START_H
#define TOVAK_DECOMPRESSOR_MEMORY_START_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The start of RAM: guess (the start code's run address AND 0xF8000000) when tree is NULL or not a usable
// device tree, when a count of address or size cells at the root is not 1 or 2, or when guess lies inside one
// of the tree's memory regions and the tree names no "tovak,usable-memory-range" in /chosen; otherwise the
// lowest usable base below 4 GiB that the tree describes (within the usable range when there is one), rounded
// up to a multiple of 2 MiB. When no such base exists, or none has a multiple of 2 MiB at or above it below
// 4 GiB, the guess. The result is therefore the guess or a multiple of 2 MiB.
uint32_t refine_memory_start(uint32_t guess, const void *tree);

// tree is not NULL, begins with the device-tree magic, has a header that holds together (fdt_check_header), and
// it and its structure block are word aligned (libfdt reads them with word loads, which fault with the MMU off
// on a real core), and every property's length keeps it inside the structure block
// (device_tree_property_lengths_fit): a tree whose structure libfdt may walk.
bool usable_device_tree(const void *tree);

#ifdef __cplusplus
}
#endif

#endif
