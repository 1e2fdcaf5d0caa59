// The ARM branch filter up to a block's last whole word: for every block size 8k + 0 ... 8k + 7 the last whole
// word is a BL, so that the last round of eight bytes, the lone word after the rounds and the bytes of no whole
// word are each the end in one case; with and without a filter start offset, with check none (only the output
// shows a word left unconverted) and CRC-32 (the check refuses it), in one block (its output starts at a multiple
// of 4) and in two (the second block's output starts at any offset).
#include <gtest/gtest.h>

#include <string>

#include "decoder_heap.h"
#include "xz_fixture.h"

namespace {

using namespace xz_test;

constexpr size_t words_k = 512;  // blocks of 4096 + r bytes

// One block's data: ARM code whose last whole word is a BL, then the bytes of no whole word, each 0xEB (the top
// byte of a BL).
bytes block_ending_in_bl(size_t size, uint32_t seed) {
    bytes b = arm_code_bytes(size, seed);
    size_t last_word = size / 4 * 4 - 4;
    const uint8_t bl[] = {0x34, 0x12, 0x00, 0xEB};  // BL with a forward target
    for (unsigned i = 0; i < 4; ++i) b[last_word + i] = bl[i];
    for (size_t i = last_word + 4; i < size; ++i) b[i] = 0xEB;
    return b;
}

TEST(arm_filter, the_last_whole_word_of_every_block_size) {
    const char *const checks[] = {"--check=none", "--check=crc32"};
    const char *const filters[] = {"--arm", "--arm=start=4096"};
    for (size_t r = 0; r < 8; ++r) {
        size_t block_size = 8 * words_k + r;
        for (unsigned blocks = 1; blocks <= 2; ++blocks) {
            bytes original;
            for (unsigned i = 0; i < blocks; ++i) {
                bytes b = block_ending_in_bl(block_size, 41 + i);
                original.insert(original.end(), b.begin(), b.end());
            }
            for (const char *check : checks) {
                for (const char *filter : filters) {
                    std::string options = std::string(check) + " " + filter + " --lzma2=preset=6 --block-size=" +
                                          std::to_string(block_size);
                    SCOPED_TRACE(options + ", blocks " + std::to_string(blocks));
                    bytes stream = xz_compress(original, options);
                    ASSERT_EQ(map_stream(stream).blocks.size(), blocks);
                    decoded d = decode(stream, original.size());
                    EXPECT_EQ(d.ret, XZ_STREAM_END);
                    EXPECT_EQ(d.in_pos, stream.size());
                    EXPECT_TRUE(d.out == original);
                    EXPECT_EQ(decoder_heap_live_blocks(), 0);
                }
            }
        }
    }
}

}  // namespace
