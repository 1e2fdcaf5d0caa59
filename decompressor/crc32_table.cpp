// crc32_table: the CRC-32 lookup table of the XZ format, computed at run time into zero_area rather than stored
// in the image.
#include "decompressor/payload_runtime.h"
#include "decompressor/runtime_layout.h"

extern "C" void crc32_table_fill(void)
{
    uint32_t *table = link_address<uint32_t>(LINK_CRC32_TABLE);
    for (uint32_t i = 0; i < CRC32_TABLE_ENTRIES; ++i) {
        uint32_t value = i;
        for (int round = 0; round < 8; ++round)
            value = (value & 1u) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
}

extern "C" const uint32_t *crc32_table_address(void)
{
    return link_address<const uint32_t>(LINK_CRC32_TABLE);
}
