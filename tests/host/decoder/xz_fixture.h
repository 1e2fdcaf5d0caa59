// Test streams made by the real xz command at test time, and decoding them with our decoder.
#ifndef TOVAK_TESTS_HOST_DECODER_XZ_FIXTURE_H
#define TOVAK_TESTS_HOST_DECODER_XZ_FIXTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "xz/xz.h"

namespace xz_test {

using bytes = std::vector<uint8_t>;

// Compresses data with `xz --format=xz <options> -c`; fails the test when xz fails.
bytes xz_compress(const bytes &data, const std::string &options);

// Deterministic test data.
bytes random_bytes(size_t size, uint32_t seed);
bytes text_bytes(size_t size, uint32_t seed);
// 32-bit ARM-state code: a mix of common instructions and BL instructions (top byte 0xEB) with near targets.
bytes arm_code_bytes(size_t size, uint32_t seed);

struct decoded {
    xz_ret ret;
    size_t in_pos;
    bytes out;
};

// One single-call run of our decoder over the whole input with an output buffer of exactly out_capacity bytes.
decoded decode(const bytes &in, size_t out_capacity);

// The control byte of every LZMA2 chunk in every block of a stream made by xz (block headers without sizes).
std::vector<uint8_t> lzma2_chunk_controls(const bytes &stream);

// CRC-32 of the XZ format, computed by the test itself.
uint32_t reference_crc32(const uint8_t *p, size_t n);

}  // namespace xz_test

#endif
