// Streams made by the real xz command decode byte-exactly, whatever their chunk kinds, filters and blocks.
#include <gtest/gtest.h>

#include <set>

#include "decoder_heap.h"
#include "xz_fixture.h"

namespace {

using namespace xz_test;

enum class kind { empty, text, random, arm, mixed, random_then_text };

struct round_trip_case {
    const char *name;
    kind data;
    size_t size;
    const char *options;
};

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

bytes make(kind k, size_t size) {
    switch (k) {
    case kind::empty: return {};
    case kind::text: return text_bytes(size, 7);
    case kind::random: return random_bytes(size, 11);
    case kind::arm: return arm_code_bytes(size, 13);
    case kind::mixed: {
        // Compressible, incompressible, compressible: LZMA chunks around uncompressed ones.
        bytes b = text_bytes(size / 3, 3);
        bytes r = random_bytes(size / 3, 5);
        bytes t = text_bytes(size - 2 * (size / 3), 9);
        b.insert(b.end(), r.begin(), r.end());
        b.insert(b.end(), t.begin(), t.end());
        return b;
    }
    case kind::random_then_text: {
        // The first LZMA chunk follows an uncompressed one: it sets new properties without a dictionary reset.
        bytes b = random_bytes(size / 2, 15);
        bytes t = text_bytes(size - size / 2, 17);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    }
    }
    return {};
}

const round_trip_case cases[] = {
    {"empty", kind::empty, 0, "--check=crc32"},
    {"one_byte", kind::text, 1, "--check=crc32"},
    {"text_small", kind::text, 1000, "--check=crc32"},
    // Uncompressed chunks hold at most 64 KiB.
    {"random_64k_minus_1", kind::random, 64 * KiB - 1, "--check=crc32"},
    {"random_64k", kind::random, 64 * KiB, "--check=crc32"},
    {"random_64k_plus_1", kind::random, 64 * KiB + 1, "--check=crc32"},
    {"random_300k", kind::random, 300 * KiB, "--check=crc32"},
    // LZMA chunks hold at most 2 MiB of output.
    {"text_2m_minus_1", kind::text, 2 * MiB - 1, "--check=crc32 -1"},
    {"text_2m", kind::text, 2 * MiB, "--check=crc32 -1"},
    {"text_2m_plus_1", kind::text, 2 * MiB + 1, "--check=crc32 -1"},
    {"text_5m_preset_9e", kind::text, 5 * MiB + 3, "--check=crc32 --lzma2=preset=9e,dict=32MiB"},
    {"mixed_chunks", kind::mixed, 600 * KiB, "--check=crc32"},
    {"uncompressed_then_lzma", kind::random_then_text, 300 * KiB, "--check=crc32"},
    {"arm_code", kind::arm, 1 * MiB, "--check=crc32 --arm --lzma2=preset=9e,dict=32MiB"},
    {"arm_code_odd_size", kind::arm, 300 * KiB + 3, "--check=crc32 --arm --lzma2=preset=6"},
    {"arm_code_start_offset", kind::arm, 200 * KiB, "--check=crc32 --arm=start=4096 --lzma2=preset=6"},
    {"arm_filter_over_random", kind::random, 200 * KiB + 1, "--check=crc32 --arm --lzma2=preset=6"},
    {"multi_block", kind::mixed, 1 * MiB, "--check=crc32 --block-size=100003"},
    {"multi_block_arm", kind::arm, 700 * KiB, "--check=crc32 --arm --lzma2=preset=6 --block-size=65539"},
    {"check_none", kind::text, 100 * KiB, "--check=none"},
    {"check_none_arm", kind::arm, 100 * KiB + 2, "--check=none --arm --lzma2=preset=6"},
    {"literal_context_lc4", kind::text, 300 * KiB, "--check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=0"},
    {"literal_position_lp4", kind::arm, 300 * KiB, "--check=crc32 --lzma2=preset=6,lc=0,lp=4,pb=4"},
    {"mixed_lc1_lp3_pb3", kind::mixed, 300 * KiB, "--check=crc32 --lzma2=preset=6,lc=1,lp=3,pb=3"},
    {"fast_mode", kind::mixed, 1 * MiB, "--check=crc32 --lzma2=preset=1,mode=fast,nice=8"},
};

void PrintTo(const round_trip_case &c, std::ostream *os) { *os << c.name; }

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

void expect_round_trip(const bytes &original, const bytes &stream) {
    decoded d = decode(stream, original.size());
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_EQ(d.in_pos, stream.size());
    ASSERT_EQ(d.out.size(), original.size());
    EXPECT_TRUE(d.out == original);
    EXPECT_EQ(decoder_heap_live_blocks(), 0);
    EXPECT_TRUE(decoder_heap_back_at_start());
}

TEST_P(round_trip, decodes_byte_exactly_and_returns_its_state) {
    const round_trip_case &c = GetParam();
    bytes original = make(c.data, c.size);
    expect_round_trip(original, xz_compress(original, c.options));
}

// xz in threads (-T2 and more) writes each block's compressed and uncompressed sizes into its header, which the
// decoder holds against the block it decodes.
TEST(sizes_in_block_headers, decode_byte_exactly) {
    const round_trip_case sized[] = {
        {"one_block", kind::text, 300 * KiB, "-T2 --check=crc32"},
        {"blocks", kind::mixed, 1 * MiB, "-T2 --check=crc32 --block-size=100003"},
        {"arm_blocks", kind::arm, 700 * KiB, "-T2 --check=crc32 --arm=start=64 --lzma2=preset=6 --block-size=65539"},
        {"check_none", kind::random_then_text, 300 * KiB, "-T2 --check=none --block-size=131072"},
    };
    for (const round_trip_case &c : sized) {
        SCOPED_TRACE(c.name);
        bytes original = make(c.data, c.size);
        bytes stream = xz_compress(original, c.options);
        stream_at m = map_stream(stream);
        ASSERT_FALSE(m.blocks.empty());
        for (const block_at &b : m.blocks) ASSERT_EQ(stream[b.header + 1] & 0xC0, 0xC0);  // both sizes
        expect_round_trip(original, stream);
    }
}

// Across the table, the streams hold every kind of LZMA2 chunk: uncompressed with (0x01) and without (0x02) a
// dictionary reset, and LZMA with nothing reset (0x80), a state reset (0xA0), new properties (0xC0) and a
// dictionary reset (0xE0).
TEST(round_trip_table, covers_every_chunk_kind) {
    std::set<uint8_t> kinds;
    for (const round_trip_case &c : cases) {
        bytes stream = xz_compress(make(c.data, c.size), c.options);
        for (uint8_t control : lzma2_chunk_controls(stream))
            kinds.insert(control < 0x80 ? control : control & 0xE0);
    }
    EXPECT_EQ(kinds, (std::set<uint8_t>{0x01, 0x02, 0x80, 0xA0, 0xC0, 0xE0}));
}

INSTANTIATE_TEST_SUITE_P(xz_streams, round_trip, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The boot passes an output size of 0xFFFFFFFF: only the decoded bytes are written (the buffer here is exactly
// that long, so the sanitizer sees any write past it), and input and output may start at an offset.
TEST(unbounded_output, writes_only_the_decoded_bytes) {
    bytes original = arm_code_bytes(400 * KiB + 1, 17);
    bytes stream = xz_compress(original, "--check=crc32 --arm --lzma2=preset=9e,dict=32MiB");
    stream.insert(stream.begin(), {0xAA, 0xBB, 0xCC});
    bytes out(original.size() + 5);
    decoder_heap_install();
    xz_dec *dec = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(dec, nullptr);
    xz_buf b = {stream.data(), 3, stream.size(), out.data(), 5, SIZE_MAX};
    EXPECT_EQ(xz_dec_run(dec, &b), XZ_STREAM_END);
    xz_dec_end(dec);
    EXPECT_EQ(b.in_pos, stream.size());
    EXPECT_EQ(b.out_pos, out.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), out.begin() + 5));
    EXPECT_EQ(decoder_heap_live_blocks(), 0);
}

}  // namespace
