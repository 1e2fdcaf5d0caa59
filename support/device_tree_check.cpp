#include "support/device_tree_check.h"

#include <stdint.h>

#include "support/libfdt/libfdt_env.h"

namespace {

// The flattened device tree's header words and structure-block tags that the walk needs.
constexpr uint32_t header_totalsize = 4;
constexpr uint32_t header_off_dt_struct = 8;
constexpr uint32_t header_version = 20;
constexpr uint32_t header_size_dt_struct = 36;  // from version 17 on
constexpr uint32_t tag_begin_node = 1, tag_end_node = 2, tag_prop = 3, tag_nop = 4;
constexpr uint64_t tag_size = 4;

// Tags begin on 4-byte boundaries of the block.
uint64_t tag_aligned(uint64_t offset)
{
    return (offset + tag_size - 1) & ~(tag_size - 1);
}

}  // namespace

extern "C" bool device_tree_property_lengths_fit(const void *tree)
{
    const auto *header = static_cast<const uint8_t *>(tree);
    const uint32_t start = fdt_env_be32(header + header_off_dt_struct);
    const uint64_t size = fdt_env_be32(header + header_version) >= 17
                              ? fdt_env_be32(header + header_size_dt_struct)
                              : fdt_env_be32(header + header_totalsize) - start;
    const uint8_t *block = header + start;
    uint64_t at = 0;
    while (at + tag_size <= size) {
        const uint32_t tag = fdt_env_be32(block + at);
        at += tag_size;
        if (tag == tag_begin_node) {
            while (at < size && block[at] != '\0')
                ++at;
            if (at == size)
                return true;
            at = tag_aligned(at + 1);
        } else if (tag == tag_prop) {
            // The length word and the name offset, then the value.
            if (at + 8 > size)
                return true;
            const uint64_t length = fdt_env_be32(block + at);
            if (length > size - at - 8)
                return false;
            at = tag_aligned(at + 8 + length);
        } else if (tag != tag_end_node && tag != tag_nop) {
            return true;  // the end tag, or one libfdt does not know
        }
    }
    return true;
}
