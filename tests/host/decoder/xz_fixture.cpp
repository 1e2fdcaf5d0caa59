#include "xz_fixture.h"

#include "decoder_heap.h"
#include "decompressor/payload_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace xz_test {

namespace {

struct temp_file {
    std::string path;
    temp_file() {
        char name[] = "/tmp/tovak-xz-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
    }
    ~temp_file() { unlink(path.c_str()); }
};

// A zero state would stay zero for ever, which is why the generators start from seed | 1. Seeds 6
// and 7 therefore give the same sequence.
uint32_t next(uint32_t &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

bytes xz_compress(const bytes &data, const std::string &options) {
    temp_file raw;
    FILE *f = fopen(raw.path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!data.empty()) {
        EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
    std::string command = "xz --format=xz -T1 " + options + " -c " + raw.path;
    FILE *p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr) << command;
    bytes out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

bytes random_bytes(size_t size, uint32_t seed) {
    bytes b(size);
    uint32_t s = seed | 1;
    for (auto &c : b) c = static_cast<uint8_t>(next(s) >> 24);
    return b;
}

bytes text_bytes(size_t size, uint32_t seed) {
    static const char *const words[] = {"kernel ", "device ", "tree ", "memory ", "cache ", "page ", "the ",
                                        "of ", "boot ", "image\n", "decoder ", "stream "};
    bytes b;
    b.reserve(size + 16);
    uint32_t s = seed | 1;
    while (b.size() < size) {
        const char *w = words[next(s) % 12];
        while (*w && b.size() < size) b.push_back(static_cast<uint8_t>(*w++));
    }
    return b;
}

bytes arm_code_bytes(size_t size, uint32_t seed) {
    static const uint32_t common[] = {0xE92D4010, 0xE8BD8010, 0xE1A00000, 0xE3A00001, 0xE59F3010,
                                      0xE5933000, 0xE1530002, 0x1A000003, 0xE12FFF1E, 0xE2800001};
    bytes b;
    b.reserve(size + 4);
    uint32_t s = seed | 1;
    while (b.size() < size) {
        uint32_t r = next(s);
        uint32_t word;
        if (r % 4 == 0) {
            // Subtracting the BL's own word index keeps offset plus index within 0x1000 to 0x13FF
            // wherever it stands. At byte 0x8000 a draw of 0 gives 0x1000 - 0x2000, masked to
            // 0xFFF000, so the word is 0xEBFFF000.
            word = 0xEB000000 | ((0x1000 + (next(s) & 0x3FF) - (uint32_t(b.size()) >> 2)) & 0xFFFFFF);
        } else {
            word = common[(r >> 8) % 10];
        }
        for (unsigned i = 0; i < 4 && b.size() < size; ++i) b.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return b;
}

decoded decode(const bytes &in, size_t out_capacity) {
    decoded d;
    d.out.resize(out_capacity);
    decoder_heap_install();
    xz_dec *dec = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(dec, nullptr);
    xz_buf b = {in.data(), 0, in.size(), d.out.data(), 0, out_capacity};
    d.ret = xz_dec_run(dec, &b);
    xz_dec_end(dec);
    d.in_pos = b.in_pos;
    d.out.resize(b.out_pos);
    return d;
}

stream_at map_stream(const bytes &stream) {
    auto be16 = [&](size_t at) { return (size_t(stream.at(at)) << 8) | stream.at(at + 1); };
    stream_at m;
    size_t check_size = stream.at(7) == 0x01 ? 4 : 0;
    size_t pos = 12;
    while (stream.at(pos) != 0) {
        block_at b;
        b.header = pos;
        b.data = pos + (size_t(stream[pos]) + 1) * 4;
        pos = b.data;
        for (uint8_t control; (control = stream.at(pos)) != 0;) {
            b.chunks.push_back({pos, control});
            pos += control < 0x80 ? 3 + be16(pos + 1) + 1 : 5 + (control >= 0xC0 ? 1 : 0) + be16(pos + 3) + 1;
        }
        b.data_end = pos + 1;
        b.check = b.data_end;
        while ((b.check - b.data) % 4) ++b.check;
        b.end = b.check + check_size;
        pos = b.end;
        m.blocks.push_back(b);
    }
    m.index = pos;
    m.footer = stream.size() - 12;
    return m;
}

std::vector<uint8_t> lzma2_chunk_controls(const bytes &stream) {
    std::vector<uint8_t> controls;
    for (const block_at &b : map_stream(stream).blocks)
        for (const chunk_at &c : b.chunks) controls.push_back(c.control);
    return controls;
}

uint32_t reference_crc32(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

void put_le32(bytes &b, size_t at, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void reseal_block_header(bytes &stream, size_t at) {
    size_t size = (size_t(stream.at(at)) + 1) * 4;
    put_le32(stream, at + size - 4, reference_crc32(&stream[at], size - 4));
}

void reseal_footer(bytes &stream) {
    size_t footer = stream.size() - 12;
    put_le32(stream, footer, reference_crc32(&stream[footer + 4], 6));
}

void put_vli(bytes &b, uint64_t v) {
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<uint8_t>(v | 0x80));
    b.push_back(static_cast<uint8_t>(v));
}

void replace_in_block_header(bytes &stream, size_t h, size_t at, size_t old_size, const bytes &field) {
    size_t content = (size_t(stream.at(h)) + 1) * 4 - 4;
    bytes header(stream.begin() + long(h), stream.begin() + long(h + content));
    header.erase(header.begin() + long(at), header.begin() + long(at + old_size));
    header.insert(header.begin() + long(at), field.begin(), field.end());
    while (header.size() > content) {
        EXPECT_EQ(header.back(), 0) << "no padding left to take";
        header.pop_back();
    }
    header.resize(content);
    std::copy(header.begin(), header.end(), stream.begin() + long(h));
    reseal_block_header(stream, h);
}

namespace {

uint64_t read_vli(const bytes &b, size_t &pos) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        uint8_t byte = b.at(pos++);
        v |= uint64_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return v;
    }
}

}  // namespace

std::vector<index_record> index_records(const bytes &stream) {
    size_t pos = map_stream(stream).index + 1;
    std::vector<index_record> records(read_vli(stream, pos));
    for (index_record &r : records) {
        r.unpadded = read_vli(stream, pos);
        r.uncompressed = read_vli(stream, pos);
    }
    return records;
}

void rewrite_index(bytes &stream, const std::vector<index_record> &records) {
    bytes fields = {0x00};
    put_vli(fields, records.size());
    for (const index_record &r : records) {
        put_vli(fields, r.unpadded);
        put_vli(fields, r.uncompressed);
    }
    rewrite_index_fields(stream, fields);
}

void rewrite_index_fields(bytes &stream, const bytes &fields) {
    stream_at m = map_stream(stream);
    bytes index = fields;
    while (index.size() % 4) index.push_back(0);
    index.resize(index.size() + 4);
    put_le32(index, index.size() - 4, reference_crc32(index.data(), index.size() - 4));
    stream.erase(stream.begin() + long(m.index), stream.begin() + long(m.footer));
    stream.insert(stream.begin() + long(m.index), index.begin(), index.end());
    put_le32(stream, stream.size() - 8, uint32_t(index.size() / 4 - 1));
    reseal_footer(stream);
}

void replace_block_data(bytes &stream, size_t block, const bytes &data) {
    const block_at b = map_stream(stream).blocks.at(block);
    std::vector<index_record> records = index_records(stream);
    bytes padded = data;
    while (padded.size() % 4) padded.push_back(0);
    stream.erase(stream.begin() + long(b.data), stream.begin() + long(b.check));
    stream.insert(stream.begin() + long(b.data), padded.begin(), padded.end());
    records.at(block).unpadded = (b.data - b.header) + data.size() + (b.end - b.check);
    rewrite_index(stream, records);
}

std::string xz_verdict(const bytes &stream) {
    temp_file file;
    FILE *f = fopen(file.path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(fwrite(stream.data(), 1, stream.size(), f), stream.size());
    fclose(f);
    std::string command = "xz --format=xz -T1 -t " + file.path + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr) << command;
    std::string said;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
    if (pclose(p) == 0) return "";
    while (!said.empty() && said.back() == '\n') said.pop_back();
    size_t colon = said.rfind(": ");
    return colon == std::string::npos ? said : said.substr(colon + 2);
}

const char not_xz[] = "Input is not in the XZ format (wrong magic bytes)";
const char unsupported[] = "Input was encoded with settings that are not supported by this XZ decoder";
const char corrupt[] = "XZ-compressed data is corrupt";

void expect_refused(const bytes &in, xz_ret expected, const char *message, size_t out_capacity) {
    decoded d = decode(in, out_capacity);
    EXPECT_EQ(d.ret, expected);
    EXPECT_STREQ(xz_result_message(d.ret), message);
    EXPECT_EQ(decoder_heap_live_blocks(), 0);
    EXPECT_TRUE(decoder_heap_back_at_start());
}

}  // namespace xz_test
