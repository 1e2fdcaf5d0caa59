// Streams that are wrong in one field only: every CRC-32 that covers the field is made right again, so that the
// decoder's own check of the field is what refuses them. The real xz refuses each as well, which shows that the
// stream is really malformed.
#include <gtest/gtest.h>

#include <string>

#include "decoder_heap.h"
#include "xz_fixture.h"

namespace {

using namespace xz_test;

constexpr size_t KiB = 1024;
const char xz_corrupt[] = "Compressed data is corrupt";

// Two blocks of CRC-32 streams whose index records differ in both sizes.
struct two_blocks {
    bytes original;
    bytes stream;
    two_blocks() {
        original = random_bytes(100000, 43);
        bytes text = text_bytes(60000, 47);
        original.insert(original.end(), text.begin(), text.end());
        stream = xz_compress(original, "--check=crc32 --block-size=100000");
    }
};

const two_blocks &the_two_blocks() {
    static const two_blocks s;
    return s;
}

void expect_malformed(const bytes &in, size_t out_capacity) {
    ASSERT_EQ(xz_verdict(in), xz_corrupt);
    expect_refused(in, XZ_DATA_ERROR, corrupt, out_capacity);
}

TEST(malformed, footer_backward_size_unlike_the_index) {
    const two_blocks &s = the_two_blocks();
    ASSERT_EQ(xz_verdict(s.stream), "");
    for (int delta : {-1, 1}) {
        SCOPED_TRACE(delta);
        bytes in = s.stream;
        size_t at = in.size() - 8;
        uint32_t backward = uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
                            uint32_t(in[at + 3]) << 24;
        put_le32(in, at, backward + uint32_t(delta));
        reseal_footer(in);
        expect_malformed(in, s.original.size());
    }
}

// The same counts and sums, the records in another order: only the records' own order tells.
TEST(malformed, index_records_swapped_between_two_blocks) {
    const two_blocks &s = the_two_blocks();
    std::vector<index_record> records = index_records(s.stream);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_NE(records[0].unpadded, records[1].unpadded);
    ASSERT_NE(records[0].uncompressed, records[1].uncompressed);
    std::swap(records[0], records[1]);
    bytes in = s.stream;
    rewrite_index(in, records);
    ASSERT_EQ(in.size(), s.stream.size());
    expect_malformed(in, s.original.size());
}

TEST(malformed, footer_flags_unlike_the_header) {
    const two_blocks &s = the_two_blocks();
    ASSERT_EQ(s.stream[7], 0x01);  // CRC-32
    for (uint8_t check : {0x00, 0x04}) {
        SCOPED_TRACE(int(check));
        bytes in = s.stream;
        in[in.size() - 3] = check;
        reseal_footer(in);
        expect_malformed(in, s.original.size());
    }
}

// No CRC-32 covers the block padding.
TEST(malformed, block_padding_that_is_not_zero) {
    const two_blocks &s = the_two_blocks();
    size_t padded = 0;
    for (const block_at &b : map_stream(s.stream).blocks) {
        for (size_t at = b.data_end; at < b.check; ++at) {
            SCOPED_TRACE(at);
            bytes in = s.stream;
            in[at] = 0x01;
            expect_malformed(in, s.original.size());
            ++padded;
        }
    }
    EXPECT_GT(padded, 0u);
}

// One block: the chunks of a first stream, which set properties, then those of a second stream, whose first
// chunk resets the dictionary (0x01) and whose first LZMA chunk sets properties again (0xC0) - or, when
// keep_properties is false, does not (0xA0, its properties byte left out). Index and check made right.
bytes spliced_after_dictionary_reset(const bytes &first_data, const bytes &second_data, bool keep_properties) {
    bytes first = xz_compress(first_data, "--check=crc32 --lzma2=preset=6");
    bytes second = xz_compress(second_data, "--check=crc32 --lzma2=preset=6");
    stream_at f = map_stream(first);
    stream_at m = map_stream(second);
    EXPECT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(m.blocks.size(), 1u);
    const block_at &a = f.blocks[0];
    const block_at &b = m.blocks[0];
    EXPECT_EQ(a.chunks.at(0).control & 0xE0, 0xE0);
    EXPECT_EQ(b.chunks.at(0).control, 0x01);
    size_t lzma = 1;
    while (lzma < b.chunks.size() && b.chunks[lzma].control < 0x80) ++lzma;
    const chunk_at &c = b.chunks.at(lzma);
    EXPECT_EQ(c.control & 0xE0, 0xC0);
    EXPECT_EQ(first[a.chunks[0].at + 5], second[c.at + 5]);  // the same properties

    bytes data(first.begin() + long(a.data), first.begin() + long(a.data_end) - 1);  // no end marker
    bytes tail(second.begin() + long(b.data), second.begin() + long(b.data_end));
    if (!keep_properties) {
        size_t at = c.at - b.data;
        tail[at] = static_cast<uint8_t>(0xA0 | (tail[at] & 0x1F));
        tail.erase(tail.begin() + long(at) + 5);
    }
    data.insert(data.end(), tail.begin(), tail.end());
    size_t header_size = b.data - b.header;
    bytes block(second.begin() + long(b.header), second.begin() + long(b.data));
    block.insert(block.end(), data.begin(), data.end());
    while ((block.size() - header_size) % 4) block.push_back(0);
    bytes original = first_data;
    original.insert(original.end(), second_data.begin(), second_data.end());
    block.resize(block.size() + 4);
    put_le32(block, block.size() - 4, reference_crc32(original.data(), original.size()));

    bytes in = second;
    in.erase(in.begin() + long(b.header), in.begin() + long(b.end));
    in.insert(in.begin() + long(b.header), block.begin(), block.end());
    rewrite_index(in, {{header_size + data.size() + 4, original.size()}});
    return in;
}

TEST(malformed, lzma_chunk_without_properties_after_a_dictionary_reset) {
    bytes first = text_bytes(64 * KiB, 53);
    bytes second = random_bytes(100 * KiB, 59);
    bytes text = text_bytes(50 * KiB, 61);
    second.insert(second.end(), text.begin(), text.end());
    bytes original = first;
    original.insert(original.end(), second.begin(), second.end());

    bytes good = spliced_after_dictionary_reset(first, second, true);
    ASSERT_EQ(xz_verdict(good), "");
    decoded d = decode(good, original.size());
    ASSERT_EQ(d.ret, XZ_STREAM_END);
    ASSERT_TRUE(d.out == original);

    expect_malformed(spliced_after_dictionary_reset(first, second, false), original.size());
}

// The last chunk declares fewer bytes than its last match writes; the output buffer holds exactly the bytes
// declared, so that a match let run past the chunk runs past the output.
TEST(malformed, last_match_longer_than_its_chunk_in_an_exact_buffer) {
    bytes original = text_bytes(20 * KiB, 67);
    original.insert(original.end(), original.begin() + 1000, original.begin() + 1300);
    bytes stream = xz_compress(original, "--check=crc32 --lzma2=preset=6");
    stream_at m = map_stream(stream);
    ASSERT_EQ(m.blocks.size(), 1u);
    const block_at &b = m.blocks[0];
    const chunk_at &last = b.chunks.back();
    ASSERT_GE(last.control, 0x80);
    for (size_t shorter : {1, 2}) {
        SCOPED_TRACE(shorter);
        bytes in = stream;
        size_t declared = (size_t(in[last.at] & 0x1F) << 16 | size_t(in[last.at + 1]) << 8 | in[last.at + 2]) - shorter;
        in[last.at] = static_cast<uint8_t>((in[last.at] & 0xE0) | (declared >> 16));
        in[last.at + 1] = static_cast<uint8_t>(declared >> 8);
        in[last.at + 2] = static_cast<uint8_t>(declared);
        size_t size = original.size() - shorter;
        put_le32(in, b.check, reference_crc32(original.data(), size));
        std::vector<index_record> records = index_records(in);
        records[0].uncompressed = size;
        rewrite_index(in, records);
        expect_malformed(in, size);
    }
}

}  // namespace
