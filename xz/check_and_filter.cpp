// CRC-32 with the caller's table, and the ARM branch filter's decoding direction.
#include "xz/xz_env.h"
#include "xz/xz_private.h"

namespace xz {

uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc) {
    const uint32_t *table = crc32_table_address();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The ARM filter rewrote the target of every BL instruction (a word whose top byte is 0xEB, at a multiple of 4
// from the filter's start) from PC-relative to absolute; this turns the 24-bit field back. Positions count
// from start_offset, modulo 2^32.
uint32_t arm_filter_and_crc32(uint8_t *buf, size_t size, uint32_t start_offset, bool convert, bool want_crc,
                              uint32_t crc) {
    if (convert) {
        for (size_t i = 0; size - i >= 4; i += 4) {
            if (buf[i + 3] != 0xEB) continue;
            uint32_t target = (uint32_t(buf[i + 2]) << 16 | uint32_t(buf[i + 1]) << 8 | buf[i]) << 2;
            uint32_t offset = (target - (start_offset + uint32_t(i) + 8)) >> 2;
            buf[i] = static_cast<uint8_t>(offset);
            buf[i + 1] = static_cast<uint8_t>(offset >> 8);
            buf[i + 2] = static_cast<uint8_t>(offset >> 16);
        }
    }
    return want_crc ? crc32(buf, size, crc) : crc;
}

}  // namespace xz
