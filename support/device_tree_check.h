// A check of a device tree's structure block that the device-tree library leaves out, shared by both
// subsystems: whether every property's length keeps the property inside the block.
//
// libfdt adds a property's length to an int offset. A length near 4 GiB wraps the offset back to the property
// itself or before it, and every walk over the nodes or properties then goes round for ever; a length near
// 2 GiB overflows it. The check reads the block a byte at a time, keeps no state and writes nothing, so it also
// runs with the MMU off.
#ifndef TOVAK_SUPPORT_DEVICE_TREE_CHECK_H
#define TOVAK_SUPPORT_DEVICE_TREE_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

// For a tree whose header fdt_check_header accepted: false when a property of the structure block says a
// length that runs past the block's end. The walk follows the tags as libfdt does and stops, with true, where
// libfdt's own walk would stop (the end tag, an unknown tag, a node name or tag cut off by the block's end).
bool device_tree_property_lengths_fit(const void *tree);

#ifdef __cplusplus
}
#endif

#endif
