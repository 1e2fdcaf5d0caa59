// Streams that are wrong in one field only: every CRC-32 that covers the field is made right again, so that the
// decoder's own check of the field is what refuses them. The real xz refuses each as well, which shows that the
// stream is really malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder_heap.h"
#include "xz_fixture.h"

namespace {

using namespace xz_test;

constexpr size_t KiB = 1024;
constexpr size_t longest_match = 273;  // bytes: the longest match LZMA codes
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

const char xz_unsupported[] = "Unsupported options";

void expect_malformed(const bytes &in, size_t out_capacity, const char *xz_says = xz_corrupt) {
    ASSERT_EQ(xz_verdict(in), xz_says);
    expect_refused(in, XZ_DATA_ERROR, corrupt, out_capacity);
}

// One wrong stream of a table, with what xz says of it.
struct malformed_case {
    std::string name;
    bytes in;
    size_t out_capacity;
    const char *xz_says = xz_corrupt;
};

void expect_each_malformed(const std::vector<malformed_case> &cases) {
    for (const malformed_case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_malformed(c.in, c.out_capacity, c.xz_says);
    }
}

// A variable-length integer with a needless last byte 0x00: the same value, one byte longer.
bytes non_minimal_vli(uint64_t v) {
    bytes b;
    put_vli(b, v);
    b.back() |= 0x80;
    b.push_back(0x00);
    return b;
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

// The footer's stream flags unlike the header's (its CRC-32 made right again), and each byte of its magic (which
// no CRC-32 covers). xz reads a reserved bit set in the footer's flags as settings it does not know; this decoder
// has taken the header's flags already, so a footer whose copy of them differs is corrupt.
TEST(malformed, footer_unlike_the_header_or_its_magic) {
    const two_blocks &s = the_two_blocks();
    ASSERT_EQ(s.stream[7], 0x01);  // CRC-32
    struct footer_case {
        const char *name;
        size_t from_end;
        uint8_t value;
        const char *xz_says;
    };
    const footer_case fields[] = {
        {"flags_reserved_byte", 4, 0x01, xz_unsupported},
        {"flags_reserved_byte_top_bit", 4, 0x80, xz_unsupported},
        {"check_none", 3, 0x00, xz_corrupt},
        {"check_crc64", 3, 0x04, xz_corrupt},
        {"magic_first_byte", 2, 'y', xz_corrupt},
        {"magic_second_byte", 1, 'z', xz_corrupt},
    };
    std::vector<malformed_case> cases;
    for (const footer_case &f : fields) {
        bytes in = s.stream;
        in[in.size() - f.from_end] = f.value;
        reseal_footer(in);
        cases.push_back({f.name, in, s.original.size(), f.xz_says});
    }
    expect_each_malformed(cases);
}

// Block headers that carry both sizes (xz in threads writes them): a compressed size one off the data that
// follows; a variable-length integer with a needless zero byte in a block header or in the index. Each CRC-32
// that covers the field made right again.
TEST(malformed, header_size_off_by_one_or_integer_not_minimal) {
    const two_blocks &s = the_two_blocks();
    const bytes sized = xz_compress(s.original, "-T2 --check=crc32 --block-size=100000");
    const stream_at m = map_stream(sized);
    ASSERT_EQ(m.blocks.size(), 2u);
    const size_t h = m.blocks[1].header;
    ASSERT_EQ(sized[h + 1], 0xC0);  // both sizes, one filter
    const uint64_t compressed = m.blocks[1].data_end - m.blocks[1].data;
    bytes field;
    put_vli(field, compressed);
    const size_t compressed_size = field.size();
    field.clear();
    put_vli(field, 60000);
    const size_t filter_at = 2 + compressed_size + field.size();
    ASSERT_EQ(sized[h + filter_at], 0x21);  // LZMA2
    const std::vector<index_record> records = index_records(sized);

    std::vector<malformed_case> cases;
    auto header_case = [&](const char *name, size_t at, size_t old_size, const bytes &value) {
        bytes in = sized;
        replace_in_block_header(in, h, at, old_size, value);
        cases.push_back({name, in, s.original.size()});
    };
    for (int delta : {-1, 1}) {
        bytes v;
        put_vli(v, compressed + uint64_t(int64_t(delta)));
        ASSERT_EQ(v.size(), compressed_size);
        header_case(delta < 0 ? "compressed_size_one_less" : "compressed_size_one_more", 2, compressed_size, v);
    }
    header_case("compressed_size_not_minimal", 2, compressed_size, non_minimal_vli(compressed));
    header_case("filter_id_not_minimal", filter_at, 1, non_minimal_vli(0x21));

    auto index_case = [&](const char *name, bool count_not_minimal, size_t record_not_minimal) {
        bytes fields = {0x00};
        if (count_not_minimal) {
            bytes count = non_minimal_vli(records.size());
            fields.insert(fields.end(), count.begin(), count.end());
        } else {
            put_vli(fields, records.size());
        }
        for (size_t i = 0; i < records.size(); ++i) {
            put_vli(fields, records[i].unpadded);
            if (i == record_not_minimal) {
                bytes v = non_minimal_vli(records[i].uncompressed);
                fields.insert(fields.end(), v.begin(), v.end());
            } else {
                put_vli(fields, records[i].uncompressed);
            }
        }
        bytes in = sized;
        rewrite_index_fields(in, fields);
        cases.push_back({name, in, s.original.size()});
    };
    index_case("index_count_not_minimal", true, records.size());
    index_case("index_record_not_minimal", false, 1);
    expect_each_malformed(cases);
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

// Random bytes whose first 300 come again after `distance` bytes: one long match at that distance.
bytes repeated_after(size_t distance) {
    bytes b = random_bytes(distance, 83);
    b.insert(b.end(), b.begin(), b.begin() + 300);
    return b;
}

// The data compressed with an 8 KiB dictionary, then its block header's dictionary size lowered to 4 KiB.
bytes with_4k_dictionary(const bytes &data) {
    bytes stream = xz_compress(data, "--check=crc32 --lzma2=preset=6,dict=8KiB");
    const size_t h = map_stream(stream).blocks.at(0).header;
    EXPECT_EQ(stream[h + 2], 0x21);  // LZMA2
    EXPECT_EQ(stream[h + 4], 2);     // 8 KiB
    stream[h + 4] = 0;               // 4 KiB
    reseal_block_header(stream, h);
    return stream;
}

// A match may reach back the whole dictionary size, and not one byte further.
TEST(malformed, match_at_the_dictionary_size_and_one_past_it) {
    const bytes at_size = repeated_after(4096);
    const bytes in = with_4k_dictionary(at_size);
    ASSERT_EQ(xz_verdict(in), "");
    decoded d = decode(in, at_size.size());
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_TRUE(d.out == at_size);

    const bytes past = repeated_after(4096 + 1);
    expect_malformed(with_4k_dictionary(past), past.size());
}

// Random bytes whose first 546 come again at their end: two longest matches (273 bytes each), the second ending
// the output, in one LZMA chunk. Then 64 bytes more of compressed input, declared in that chunk and put after
// its data, so that the last match is decoded while the chunk still has input to spare.
malformed_case longest_match_with_input_left() {
    bytes original = random_bytes(4000, 89);
    original.insert(original.end(), original.begin(), original.begin() + 2 * longest_match);
    bytes stream = xz_compress(original, "--check=crc32 --lzma2=preset=6");
    const block_at b = map_stream(stream).blocks.at(0);
    EXPECT_EQ(b.chunks.size(), 1u);
    const size_t at = b.chunks.at(0).at;
    const size_t declared = (((size_t(stream[at + 3]) << 8) | stream[at + 4]) + 1) + 64;
    bytes data(stream.begin() + long(b.data), stream.begin() + long(b.data_end));
    data[at - b.data + 3] = static_cast<uint8_t>((declared - 1) >> 8);
    data[at - b.data + 4] = static_cast<uint8_t>(declared - 1);
    data.insert(data.end() - 1, 64, 0x00);  // before the end marker
    replace_block_data(stream, 0, data);
    return {"longest_match_at_the_output_end_with_input_left", stream, original.size()};
}

// LZMA2 and LZMA data wrong in one place. The block's check covers only the decoded bytes, which each change
// leaves as they were: control bytes 0x03 to 0x7F in place of an uncompressed chunk's 0x02; a first range-coder
// byte that is not 0; a last chunk that declares more input than its symbols take, whose last symbol is a longest
// match ending at the end of an output buffer of exactly the stream's size (the fast copy, whose 8-byte steps may
// run 7 bytes past a match, must not decode it).
TEST(malformed, lzma2_data) {
    const two_blocks &s = the_two_blocks();
    const stream_at m = map_stream(s.stream);
    std::vector<malformed_case> cases;

    const block_at &stored = m.blocks.at(0);
    ASSERT_EQ(stored.chunks.size(), 2u);
    ASSERT_EQ(stored.chunks[1].control, 0x02);
    for (uint8_t control : {0x03, 0x40, 0x7F}) {
        bytes in = s.stream;
        in[stored.chunks[1].at] = control;
        cases.push_back({"control_" + std::to_string(control), in, s.original.size()});
    }

    const chunk_at &first = m.blocks.at(1).chunks.at(0);
    ASSERT_EQ(first.control & 0xE0, 0xE0);
    bytes random_then_text = random_bytes(70 * KiB, 73);
    bytes text = text_bytes(30 * KiB, 79);
    random_then_text.insert(random_then_text.end(), text.begin(), text.end());
    const bytes later = xz_compress(random_then_text, "--check=crc32 --lzma2=preset=6");
    const std::vector<chunk_at> later_chunks = map_stream(later).blocks.at(0).chunks;
    ASSERT_EQ(later_chunks.size(), 2u);
    ASSERT_EQ(later_chunks[1].control & 0xE0, 0xC0);
    struct range_case {
        const char *name;
        const bytes *stream;
        size_t at;  // the first range-coder byte: after the control byte, three size bytes and the properties
        size_t out_capacity;
    };
    const range_case range_cases[] = {
        {"first_chunk_range_byte_", &s.stream, first.at + 6, s.original.size()},
        {"later_chunk_range_byte_", &later, later_chunks[1].at + 6, random_then_text.size()},
    };
    for (const range_case &r : range_cases) {
        for (uint8_t value : {0x01, 0x80}) {
            bytes in = *r.stream;
            ASSERT_EQ(in[r.at], 0x00);
            in[r.at] = value;
            cases.push_back({r.name + std::to_string(value), in, r.out_capacity});
        }
    }

    cases.push_back(longest_match_with_input_left());
    expect_each_malformed(cases);
}

}  // namespace
