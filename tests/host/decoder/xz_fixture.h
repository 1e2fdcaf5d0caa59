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

// Where the parts of one stream made by xz lie (check none or CRC-32). Offsets into the stream.
struct chunk_at {
    size_t at;  // the control byte
    uint8_t control;
};
struct block_at {
    size_t header;    // the block header
    size_t data;      // its LZMA2 data
    size_t data_end;  // just past the end-of-data marker: the block padding
    size_t check;     // just past the padding: the check (none: the next block)
    size_t end;
    std::vector<chunk_at> chunks;
};
struct stream_at {
    std::vector<block_at> blocks;
    size_t index;
    size_t footer;
};
stream_at map_stream(const bytes &stream);

// The control byte of every LZMA2 chunk in every block of a stream made by xz.
std::vector<uint8_t> lzma2_chunk_controls(const bytes &stream);

// CRC-32 of the XZ format, computed by the test itself.
uint32_t reference_crc32(const uint8_t *p, size_t n);

void put_le32(bytes &b, size_t at, uint32_t v);
// Appends v as a variable-length integer of the XZ format: 7 bits a byte, low bits first, no needless byte.
void put_vli(bytes &b, uint64_t v);
// Makes the CRC-32 of the block header at `at`, or of the stream footer, right again after a change.
void reseal_block_header(bytes &stream, size_t at);
void reseal_footer(bytes &stream);
// Replaces the old_size bytes at h + at in the block header at h with `field`; what follows the field moves over
// the header's zero padding, so that the header keeps its size, and its CRC-32 is made right again.
void replace_in_block_header(bytes &stream, size_t h, size_t at, size_t old_size, const bytes &field);

// One index record.
struct index_record {
    uint64_t unpadded;
    uint64_t uncompressed;
};
std::vector<index_record> index_records(const bytes &stream);
// Replaces the index with one of these records, and makes the footer's backward size and CRC-32 match it.
void rewrite_index(bytes &stream, const std::vector<index_record> &records);
// The same with the index's fields as given: the indicator, the count and the records, without padding and CRC-32.
void rewrite_index_fields(bytes &stream, const bytes &fields);
// Replaces the LZMA2 data of the stream's block number `block` (up to and with its end marker) with `data`, pads
// it, keeps the block's check and makes its index record right again.
void replace_block_data(bytes &stream, size_t block, const bytes &data);

// What the real xz (liblzma) says of a stream when it tests it: "" when it takes it, else its message, e.g.
// "Compressed data is corrupt".
std::string xz_verdict(const bytes &stream);

// Our decoder refuses the stream with `expected` and the boot's message for it, decoding into an output buffer
// of exactly out_capacity bytes, and leaves no block on the heap.
void expect_refused(const bytes &in, xz_ret expected, const char *message, size_t out_capacity);

extern const char not_xz[];
extern const char unsupported[];
extern const char corrupt[];

}  // namespace xz_test

#endif
