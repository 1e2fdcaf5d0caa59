// What the decoder refuses, and with which result: other formats, filters and checks, reserved fields,
// truncated and corrupted streams, too small an output. Also what it accepts: bytes after a good stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder_heap.h"
#include "decompressor/payload_runtime.h"
#include "xz_fixture.h"

namespace {

using namespace xz_test;

constexpr size_t KiB = 1024;

// A one-block ARM-filtered stream with a CRC-32 check, and where its parts lie.
struct sample {
    bytes original = arm_code_bytes(200 * KiB + 1, 23);
    bytes stream = xz_compress(original, "--check=crc32 --arm --lzma2=preset=6");
    size_t block_header = 12;
    size_t block_header_size = (size_t(stream[12]) + 1) * 4;
    size_t data = 12 + block_header_size;
    size_t footer = stream.size() - 12;
    size_t index = footer - (size_t(stream[footer + 4]) + 1) * 4;
    size_t check = index - 4;
};

const sample &the_sample() {
    static const sample s;
    return s;
}

TEST(refusal, input_that_is_not_xz) {
    const bytes inputs[] = {
        {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'},
        {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00},
        {0xFD, '7', 'z', 'X', 'Z', 0x01},
        {0x00},
    };
    for (const bytes &in : inputs) expect_refused(in, XZ_FORMAT_ERROR, not_xz, 4096);
}

struct options_case {
    const char *name;
    const char *options;
};

TEST(refusal, filters_and_checks_this_decoder_does_not_take) {
    const options_case cases[] = {
        {"x86", "--x86 --lzma2"},
        {"arm_thumb", "--armthumb --lzma2"},
        {"delta", "--delta=dist=4 --lzma2"},
        {"delta_then_arm", "--delta=dist=4 --arm --lzma2"},
        {"arm_then_delta", "--arm --delta=dist=4 --lzma2"},
        {"crc64", "--check=crc64"},
        {"sha256", "--check=sha256"},
    };
    bytes original = arm_code_bytes(20 * KiB, 29);
    for (const options_case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(xz_compress(original, c.options), XZ_OPTIONS_ERROR, unsupported, original.size());
    }
}

// A reserved bit or field set, with the header CRCs made right again so that only the field itself is wrong; xz
// refuses each as well.
TEST(refusal, reserved_fields_that_are_set) {
    const sample &s = the_sample();
    struct reserved_case {
        const char *name;
        size_t at;
        uint8_t value;
        bool block_header;
    };
    const reserved_case cases[] = {
        {"stream_flags_first_byte", 6, 0x01, false},
        {"stream_flags_upper_bits", 7, 0x11, false},
        {"block_flags_reserved_bit", s.block_header + 1, 0x05, true},
        {"block_flags_reserved_bit_3", s.block_header + 1, 0x09, true},
        {"block_flags_reserved_bit_4", s.block_header + 1, 0x11, true},
        {"block_flags_reserved_bit_5", s.block_header + 1, 0x21, true},
        {"block_header_padding", s.block_header + 7, 0x01, true},
        {"lzma2_dictionary_size", s.block_header + 6, 41, true},
        {"arm_filter_properties_size", s.block_header + 3, 0x02, true},
    };
    ASSERT_EQ(s.block_header_size, 12u);
    ASSERT_EQ(s.stream[s.block_header + 1], 0x01);  // two filters, no sizes
    ASSERT_EQ(s.stream[s.block_header + 2], 0x07);  // ARM
    ASSERT_EQ(s.stream[s.block_header + 4], 0x21);  // LZMA2
    for (const reserved_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = s.stream;
        in[c.at] = c.value;
        if (c.block_header) {
            put_le32(in, s.block_header + 8, reference_crc32(&in[s.block_header], 8));
        } else {
            put_le32(in, 8, reference_crc32(&in[6], 2));
        }
        EXPECT_EQ(xz_verdict(in), "Unsupported options");
        expect_refused(in, XZ_OPTIONS_ERROR, unsupported, s.original.size());
    }
}

// The ARM filter's start offset is a multiple of its 4-byte alignment; xz refuses any other as well. Offsets
// 4093 ... 4095 would convert every BL as 4096 does, so the check of the block would not tell.
TEST(refusal, arm_start_offset_not_a_multiple_of_4) {
    bytes original = arm_code_bytes(20 * KiB, 71);
    bytes stream = xz_compress(original, "--check=crc32 --arm=start=4096 --lzma2=preset=6");
    const size_t h = map_stream(stream).blocks.at(0).header;
    ASSERT_EQ(stream[h + 2], 0x07);  // ARM
    ASSERT_EQ(stream[h + 3], 0x04);  // with a 4-byte start offset
    ASSERT_EQ(stream[h + 5], 0x10);
    for (uint8_t low : {0xFD, 0xFE, 0xFF}) {
        SCOPED_TRACE(int(low));
        bytes in = stream;
        in[h + 4] = low;  // 4096 - 3 ... 4096 - 1
        in[h + 5] = 0x0F;
        reseal_block_header(in, h);
        ASSERT_EQ(xz_verdict(in), "Unsupported options");
        expect_refused(in, XZ_OPTIONS_ERROR, unsupported, original.size());
    }
}

// A match that reaches further back than the block's dictionary is corrupt, even where the output holds the data.
TEST(refusal, match_beyond_the_dictionary_size) {
    bytes half = random_bytes(64 * KiB, 31);
    bytes original = half;
    original.insert(original.end(), half.begin(), half.end());
    bytes stream = xz_compress(original, "--check=crc32 --lzma2=preset=6,dict=1MiB");
    ASSERT_EQ(stream[12], 2);     // a 12-byte block header
    ASSERT_EQ(stream[13], 0x00);  // one filter, no sizes
    ASSERT_EQ(stream[14], 0x21);  // LZMA2
    EXPECT_EQ(decode(stream, original.size()).ret, XZ_STREAM_END);
    stream[16] = 0;  // 4 KiB
    put_le32(stream, 20, reference_crc32(&stream[12], 8));
    expect_refused(stream, XZ_DATA_ERROR, corrupt, original.size());
}

// Cut in every part of the sample, and inside the data of an uncompressed chunk: right after its size, in its
// middle and one byte before its end.
TEST(refusal, stream_cut_short) {
    const sample &s = the_sample();
    bytes random = random_bytes(100 * KiB, 37);
    bytes stored = xz_compress(random, "--check=crc32");
    const chunk_at c = map_stream(stored).blocks.at(0).chunks.at(0);
    ASSERT_EQ(c.control, 0x01);
    const size_t stored_data = c.at + 3;
    const size_t stored_end = stored_data + ((size_t(stored[c.at + 1]) << 8) | stored[c.at + 2]) + 1;
    struct cut {
        const bytes *stream;
        size_t length;
        size_t out_capacity;
    };
    std::vector<cut> cuts;
    for (size_t n : {size_t(0), size_t(3), size_t(6), size_t(11), size_t(12), size_t(13), s.data, s.data + 5,
                     s.data + 1000, s.check, s.index, s.index + 3, s.footer, s.footer + 11})
        cuts.push_back({&s.stream, n, s.original.size()});
    for (size_t n : {stored_data, (stored_data + stored_end) / 2, stored_end - 1})
        cuts.push_back({&stored, n, random.size()});
    for (const cut &t : cuts) {
        SCOPED_TRACE(t.length);
        expect_refused(bytes(t.stream->begin(), t.stream->begin() + long(t.length)), XZ_DATA_ERROR, corrupt,
                       t.out_capacity);
    }
}

TEST(refusal, one_flipped_byte) {
    const sample &s = the_sample();
    struct flip_case {
        const char *name;
        size_t at;
        xz_ret expected;
    };
    const flip_case cases[] = {
        {"header_magic", 2, XZ_FORMAT_ERROR},
        {"header_flags", 7, XZ_DATA_ERROR},
        {"header_crc", 9, XZ_DATA_ERROR},
        {"block_header_size", s.block_header, XZ_DATA_ERROR},
        {"block_header_filter", s.block_header + 2, XZ_DATA_ERROR},
        {"block_header_crc", s.data - 1, XZ_DATA_ERROR},
        {"chunk_control", s.data, XZ_DATA_ERROR},
        {"chunk_sizes", s.data + 2, XZ_DATA_ERROR},
        {"compressed_data_start", s.data + 12, XZ_DATA_ERROR},
        {"compressed_data_middle", s.data + (s.check - s.data) / 2, XZ_DATA_ERROR},
        {"compressed_data_end", s.check - 6, XZ_DATA_ERROR},
        {"check", s.check + 1, XZ_DATA_ERROR},
        {"index_count", s.index + 1, XZ_DATA_ERROR},
        {"index_record", s.index + 3, XZ_DATA_ERROR},
        {"index_crc", s.footer - 1, XZ_DATA_ERROR},
        {"footer_crc", s.footer, XZ_DATA_ERROR},
        {"footer_backward_size", s.footer + 4, XZ_DATA_ERROR},
        {"footer_flags", s.footer + 9, XZ_DATA_ERROR},
        {"footer_magic", s.footer + 10, XZ_DATA_ERROR},
    };
    for (const flip_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = s.stream;
        in[c.at] ^= 0x55;
        // Room to spare, so that a size made larger is found corrupt rather than too large for the output.
        expect_refused(in, c.expected, c.expected == XZ_FORMAT_ERROR ? not_xz : corrupt, s.original.size() + 64 * KiB);
    }
}

TEST(refusal, output_buffer_too_small) {
    const sample &s = the_sample();
    expect_refused(s.stream, XZ_BUF_ERROR, corrupt, s.original.size() - 1);
    expect_refused(s.stream, XZ_BUF_ERROR, corrupt, 0);
}

TEST(acceptance, bytes_after_a_good_stream_are_not_read) {
    const sample &s = the_sample();
    const bytes tails[] = {{0x01, 0x32, 0x03, 0x00}, s.stream, {0xFF}};
    for (const bytes &tail : tails) {
        bytes in = s.stream;
        in.insert(in.end(), tail.begin(), tail.end());
        decoded d = decode(in, s.original.size());
        EXPECT_EQ(d.ret, XZ_STREAM_END);
        EXPECT_EQ(d.in_pos, s.stream.size());
        EXPECT_TRUE(d.out == s.original);
        EXPECT_EQ(decoder_heap_live_blocks(), 0);
    }
}

// With too small a heap one of the decoder's three blocks is refused: init gives NULL and returns the blocks it
// took. From some size on, init succeeds, and that size shows the whole state is within its 29,720 bytes (a
// block may not end exactly at the heap's end).
TEST(state, fits_its_budget_and_a_failed_init_returns_what_it_took) {
    size_t smallest = 0;
    for (size_t heap_size = 0; heap_size <= 29721 && smallest == 0; ++heap_size) {
        decoder_heap_install(heap_size);
        xz_dec *dec = xz_dec_init(XZ_SINGLE, 0);
        if (dec == nullptr) {
            ASSERT_EQ(decoder_heap_live_blocks(), 0) << heap_size;
            continue;
        }
        EXPECT_EQ(decoder_heap_live_blocks(), 3);
        xz_dec_end(dec);
        EXPECT_EQ(decoder_heap_live_blocks(), 0);
        EXPECT_TRUE(decoder_heap_back_at_start());
        smallest = heap_size;
    }
    EXPECT_GT(smallest, 0u);
    EXPECT_LE(smallest, 29721u);
}

// The boot's own road: the runtime's single-call wrapper over the stream followed by the 4-byte size word, with
// an unbounded output; each refusal reaches the callback once, with its message.
std::vector<std::string> messages;
void record(const char *message) { messages.push_back(message); }

TEST(through_the_runtime, the_payload_and_each_refusal) {
    const sample &s = the_sample();
    bytes payload = s.stream;
    for (unsigned i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(s.original.size() >> (8 * i)));
    bytes cut(s.stream.begin(), s.stream.end() - 1);
    bytes not_a_stream = {'n', 'o', 't', ' ', 'x', 'z', '!', '!', '!', '!', '!', '!'};
    bytes crc64 = xz_compress(s.original, "--check=crc64");
    struct runtime_case {
        const char *name;
        const bytes *in;
        int32_t result;
        const char *message;  // nullptr: no callback
    };
    const runtime_case cases[] = {
        {"payload_with_size_word", &payload, 0, nullptr},
        {"not_xz", &not_a_stream, -1, not_xz},
        {"crc64", &crc64, -1, unsupported},
        {"cut_short", &cut, -1, corrupt},
    };
    for (const runtime_case &c : cases) {
        SCOPED_TRACE(c.name);
        decoder_heap_install();
        messages.clear();
        bytes out(s.original.size());
        EXPECT_EQ(xz_decompress_buffer(c.in->data(), c.in->size(), out.data(), record), c.result);
        if (c.message == nullptr) {
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(out == s.original);
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{c.message});
        }
        EXPECT_EQ(decoder_heap_live_blocks(), 0);
        EXPECT_TRUE(decoder_heap_back_at_start());
    }
}

}  // namespace
