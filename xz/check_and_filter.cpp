// CRC-32 with the caller's table, and the ARM branch filter's decoding direction fused with the block check.
#include "xz/xz_env.h"
#include "xz/xz_private.h"

namespace xz {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read and written in the machine's order");

// A little-endian word at p; when Aligned, p is a multiple of 4 and the word is one access (the image makes no
// unaligned ones).
template <bool Aligned>
inline uint32_t load_le32(const uint8_t *p) {
    if (Aligned) {
        uint32_t w;
        __builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
        return w;
    }
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

template <bool Aligned>
inline void store_le32(uint8_t *p, uint32_t w) {
    if (Aligned) {
        __builtin_memcpy(__builtin_assume_aligned(p, 4), &w, 4);
        return;
    }
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// The ARM filter rewrote the target of every BL instruction (a word whose top byte is 0xEB, at a multiple of 4
// from the filter's start) from PC-relative to absolute; this turns the 24-bit field of the word w at p back
// and returns the word. position is the word's filter position, modulo 2^32.
template <bool Aligned>
inline uint32_t unconvert_bl(uint8_t *p, uint32_t w, uint32_t position) {
    if ((w >> 24) != 0xEB) return w;
    uint32_t offset = (((w & 0xFFFFFFu) << 2) - (position + 8)) >> 2;
    w = 0xEB000000u | (offset & 0xFFFFFFu);
    store_le32<Aligned>(p, w);
    return w;
}

// Eight bytes a round from buf + i while eight are left: the BL conversion undone (when convert) and the CRC-32
// register crc taken on; i ends at the first byte not done.
template <bool Aligned>
uint32_t filter_and_crc32_rounds(uint8_t *buf, size_t size, size_t &i, uint32_t start_offset, bool convert,
                                 uint32_t crc, const uint32_t *t0, const uint32_t (&slices)[7][256]) {
    for (; size - i >= 8; i += 8) {
        uint8_t *p = buf + i;
        uint32_t a = load_le32<Aligned>(p);
        uint32_t b = load_le32<Aligned>(p + 4);
        if (convert) {
            a = unconvert_bl<Aligned>(p, a, start_offset + uint32_t(i));
            b = unconvert_bl<Aligned>(p + 4, b, start_offset + uint32_t(i) + 4);
        }
        a ^= crc;
        crc = slices[6][a & 0xFF] ^ slices[5][(a >> 8) & 0xFF] ^ slices[4][(a >> 16) & 0xFF] ^ slices[3][a >> 24] ^
              slices[2][b & 0xFF] ^ slices[1][(b >> 8) & 0xFF] ^ slices[0][(b >> 16) & 0xFF] ^ t0[b >> 24];
    }
    return crc;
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
            for (size_t i = 0; size - i >= 4; i += 4)
                unconvert_bl<false>(buf + i, load_le32<false>(buf + i), start_offset + uint32_t(i));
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

    // Whole words when the block's output starts at a multiple of 4, as the kernel's does.
    uint32_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    if ((reinterpret_cast<uintptr_t>(buf) & 3) == 0)
        crc = filter_and_crc32_rounds<true>(buf, size, i, start_offset, convert, crc, t0, slices);
    else
        crc = filter_and_crc32_rounds<false>(buf, size, i, start_offset, convert, crc, t0, slices);
    if (convert && size - i >= 4) unconvert_bl<false>(buf + i, load_le32<false>(buf + i), start_offset + uint32_t(i));
    for (; i < size; ++i) crc = t0[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace xz
