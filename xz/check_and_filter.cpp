// CRC-32 with the caller's table, and the ARM branch filter's decoding direction fused with the block check.
#include "xz/xz_env.h"
#include "xz/xz_private.h"

namespace xz {

namespace {

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The ARM filter rewrote the target of every BL instruction (a word whose top byte is 0xEB, at a multiple of 4
// from the filter's start) from PC-relative to absolute; this turns the 24-bit field at p back. position is
// the word's filter position, modulo 2^32.
inline void unconvert_bl(uint8_t *p, uint32_t position) {
    if (p[3] != 0xEB) return;
    uint32_t target = (uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]) << 2;
    uint32_t offset = (target - (position + 8)) >> 2;
    p[0] = static_cast<uint8_t>(offset);
    p[1] = static_cast<uint8_t>(offset >> 8);
    p[2] = static_cast<uint8_t>(offset >> 16);
}

}  // namespace

uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc) {
    const uint32_t *table = crc32_table_address();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t arm_filter_and_crc32(uint8_t *buf, size_t size, uint32_t start_offset, bool convert, bool want_crc,
                              uint32_t (&slices)[7][256]) {
    if (!want_crc) {
        if (convert)
            for (size_t i = 0; size - i >= 4; i += 4) unconvert_bl(buf + i, start_offset + uint32_t(i));
        return 0;
    }

    // slices[k][b]: the CRC-32 register after byte b and k + 1 zero bytes, so that eight bytes take one round.
    const uint32_t *t0 = crc32_table_address();
    for (unsigned b = 0; b < 256; ++b) {
        uint32_t v = t0[b];
        for (unsigned k = 0; k < 7; ++k) {
            v = (v >> 8) ^ t0[v & 0xFF];
            slices[k][b] = v;
        }
    }

    uint32_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    for (; size - i >= 8; i += 8) {
        uint8_t *p = buf + i;
        if (convert) {
            unconvert_bl(p, start_offset + uint32_t(i));
            unconvert_bl(p + 4, start_offset + uint32_t(i) + 4);
        }
        uint32_t a = crc ^ load_le32(p);
        uint32_t b = load_le32(p + 4);
        crc = slices[6][a & 0xFF] ^ slices[5][(a >> 8) & 0xFF] ^ slices[4][(a >> 16) & 0xFF] ^ slices[3][a >> 24] ^
              slices[2][b & 0xFF] ^ slices[1][(b >> 8) & 0xFF] ^ slices[0][(b >> 16) & 0xFF] ^ t0[b >> 24];
    }
    if (convert && size - i >= 4) unconvert_bl(buf + i, start_offset + uint32_t(i));
    for (; i < size; ++i) crc = t0[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace xz
