// The .xz container in single-call mode: stream header, blocks (header, LZMA2 data, padding, check), index
// and stream footer, all read from one input buffer with every access bounds-checked.
//
// Accepted: the check types none and CRC-32; in a block, LZMA2 alone or the ARM branch filter (its start offset a
// multiple of 4) followed by LZMA2. Any other filter or check, or a reserved bit or field that is set, is
// XZ_OPTIONS_ERROR.
#include "xz/xz.h"
#include "xz/xz_env.h"
#include "xz/xz_private.h"

namespace {

constexpr uint32_t check_none = 0x00;
constexpr uint32_t check_crc32 = 0x01;
constexpr uint64_t filter_arm = 0x07;
constexpr uint64_t filter_lzma2 = 0x21;
constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;
constexpr unsigned header_magic_size = 6;
constexpr uint32_t lzma2_dict_byte_max = 40;

// Uncompressed and unpadded sizes of the blocks, as seen while decoding them and as listed in the index.
struct block_tally {
    uint64_t count;
    uint64_t unpadded_sum;
    uint64_t uncompressed_sum;
    uint32_t crc;  // CRC-32 over every (unpadded, uncompressed) pair, 16 little-endian bytes each

    void add(uint64_t unpadded, uint64_t uncompressed) {
        uint8_t pair[16];
        for (unsigned i = 0; i < 8; ++i) {
            pair[i] = static_cast<uint8_t>(unpadded >> (8 * i));
            pair[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
        }
        // Passing the previous result back in continues one CRC, since crc32 inverts the register
        // on entry and on exit. The chain starts from the 0 of a value-initialised tally.
        crc = xz::crc32(pair, sizeof pair, crc);
        ++count;
        unpadded_sum += unpadded;
        uncompressed_sum += uncompressed;
    }
    // The CRC makes the order of the pairs count too, so the index can be checked against the
    // decoded blocks without storing a list of sizes.
    bool same_as(const block_tally &o) const {
        return count == o.count && unpadded_sum == o.unpadded_sum && uncompressed_sum == o.uncompressed_sum &&
               crc == o.crc;
    }
};

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint8_t header_magic_byte(unsigned i) {
    switch (i) {
    case 0: return 0xFD;
    case 1: return '7';
    case 2: return 'z';
    case 3: return 'X';
    case 4: return 'Z';
    default: return 0x00;
    }
}

// Reads a variable-length integer (7 bits a byte, low bits first, at most 9 bytes, no needless zero byte)
// from p[*pos, end).
bool read_vli(const uint8_t *p, size_t *pos, size_t end, uint64_t *value) {
    uint64_t v = 0;
    // Nine groups of 7 bits give at most 63 bits, so all ones is never a result and block can use
    // it for "unknown". The bytes 0x80 0x01 decode to 0 + (1 << 7) = 128.
    for (unsigned i = 0; i < 9; ++i) {
        if (*pos >= end) return false;
        uint8_t byte = p[(*pos)++];
        v |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            // A lone 0x00 is the value 0, but 0x80 0x00 is a longer spelling of the same value and
            // is refused.
            if (byte == 0 && i != 0) return false;
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace

// Owns bcj and lzma2, which are separate heap allocations. The stream flags are kept from the
// header so that the footer can be compared with them.
struct xz_dec {
    xz::bcj_decoder *bcj;
    xz::lzma2_decoder *lzma2;
    uint8_t stream_flags[2];
    uint32_t check_type;
    block_tally blocks;
};

namespace {

// A working copy of the caller's xz_buf. pos must not exceed size, or left() would wrap to a huge
// count and defeat the bounds checks.
struct cursor {
    const uint8_t *in;
    size_t pos;
    size_t size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;

    size_t left() const { return size - pos; }
};

xz_ret stream_header(xz_dec &s, cursor &c) {
    // Compares only the bytes present: a wrong byte is a format error even in a short input, while
    // a correct but truncated magic falls through to the data error below.
    for (unsigned i = 0; i < header_magic_size && i < c.left(); ++i)
        if (c.in[c.pos + i] != header_magic_byte(i)) return XZ_FORMAT_ERROR;
    if (c.left() < stream_header_size) return XZ_DATA_ERROR;
    const uint8_t *h = c.in + c.pos;
    // The CRC covers just the two flag bytes and is tested before they are interpreted, so damaged
    // flags are reported as bad data and not as an unsupported option.
    if (xz::crc32(h + 6, 2, 0) != le32(h + 8)) return XZ_DATA_ERROR;
    if (h[6] != 0 || (h[7] & 0xF0) != 0) return XZ_OPTIONS_ERROR;
    s.check_type = h[7];
    if (s.check_type != check_none && s.check_type != check_crc32) return XZ_OPTIONS_ERROR;
    s.stream_flags[0] = h[6];
    s.stream_flags[1] = h[7];
    c.pos += stream_header_size;
    return XZ_OK;
}

// The block header: sizes if present, the filter chain (ARM then LZMA2, or LZMA2 alone), zero padding.
xz_ret block_header(xz_dec &s, const uint8_t *h, size_t size, uint64_t *compressed, uint64_t *uncompressed,
                    uint8_t *dict_byte) {
    size_t end = size - 4;
    size_t pos = 2;
    uint8_t flags = h[1];
    if (flags & 0x3C) return XZ_OPTIONS_ERROR;
    if (flags & 0x40) {
        if (!read_vli(h, &pos, end, compressed) || *compressed == 0) return XZ_DATA_ERROR;
    }
    if (flags & 0x80) {
        if (!read_vli(h, &pos, end, uncompressed)) return XZ_DATA_ERROR;
    }
    unsigned filters = (flags & 0x03) + 1;
    s.bcj->active = false;
    s.bcj->start_offset = 0;
    for (unsigned i = 0; i < filters; ++i) {
        uint64_t id, props_size;
        if (!read_vli(h, &pos, end, &id) || !read_vli(h, &pos, end, &props_size)) return XZ_DATA_ERROR;
        if (props_size > end - pos) return XZ_DATA_ERROR;
        const uint8_t *props = h + pos;
        pos += size_t(props_size);
        if (i + 1 < filters) {
            if (i != 0 || id != filter_arm) return XZ_OPTIONS_ERROR;
            if (props_size == 4) {
                // A start offset that is not a multiple of the filter's 4-byte alignment is not supported.
                s.bcj->start_offset = le32(props);
                if (s.bcj->start_offset & 3) return XZ_OPTIONS_ERROR;
            } else if (props_size != 0) {
                return XZ_OPTIONS_ERROR;
            }
            s.bcj->active = true;
        } else {
            if (id != filter_lzma2 || props_size != 1) return XZ_OPTIONS_ERROR;
            if ((props[0] & 0xC0) != 0 || props[0] > lzma2_dict_byte_max) return XZ_OPTIONS_ERROR;
            *dict_byte = props[0];
        }
    }
    for (; pos < end; ++pos)
        if (h[pos] != 0) return XZ_OPTIONS_ERROR;
    return XZ_OK;
}

xz_ret block(xz_dec &s, cursor &c) {
    // The size byte counts 4-byte units minus one: 2 means (2 + 1) * 4 = 12 bytes.
    size_t header_size = (size_t(c.in[c.pos]) + 1) * 4;
    if (c.left() < header_size) return XZ_DATA_ERROR;
    const uint8_t *h = c.in + c.pos;
    if (xz::crc32(h, header_size - 4, 0) != le32(h + header_size - 4)) return XZ_DATA_ERROR;
    const uint64_t unknown = ~uint64_t(0);
    uint64_t compressed = unknown, uncompressed = unknown;
    uint8_t dict_byte = 0;
    xz_ret ret = block_header(s, h, header_size, &compressed, &uncompressed, &dict_byte);
    if (ret != XZ_OK) return ret;
    c.pos += header_size;

    size_t data_start = c.pos;
    size_t out_start = c.out_pos;
    xz::lzma2_begin_block(*s.lzma2, dict_byte);
    // Moves c.pos only on reaching the end marker, whereas c.out_pos advances with each finished
    // chunk. After an error c.pos therefore still points at the start of the LZMA2 data.
    ret = xz::lzma2_decode_block(*s.lzma2, c.in, &c.pos, c.size, c.out, &c.out_pos, c.out_size);
    if (ret != XZ_STREAM_END) return ret;
    uint64_t data_size = c.pos - data_start;
    uint64_t out_size = c.out_pos - out_start;
    if ((compressed != unknown && compressed != data_size) || (uncompressed != unknown && uncompressed != out_size))
        return XZ_DATA_ERROR;

    // Padding is counted from data_start, and data_size was taken before it: 13 bytes of data are
    // followed by 3 zero bytes.
    for (; (c.pos - data_start) & 3; ++c.pos)
        if (c.pos >= c.size || c.in[c.pos] != 0) return XZ_DATA_ERROR;

    bool crc = s.check_type == check_crc32;
    // The filter is undone only after the whole block is decoded, because the output is also the
    // LZMA2 dictionary and later matches must copy still-filtered bytes. The next block must begin
    // with a dictionary reset, so it never refers back to converted bytes. The check covers the
    // converted output, and crc_slices is lent as table space.
    uint32_t sum = xz::arm_filter_and_crc32(c.out + out_start, size_t(out_size), s.bcj->start_offset,
                                            s.bcj->active, crc, s.lzma2->crc_slices);
    uint32_t check_size = crc ? 4 : 0;
    if (crc) {
        if (c.left() < 4 || le32(c.in + c.pos) != sum) return XZ_DATA_ERROR;
        c.pos += 4;
    }
    // The unpadded size leaves out the padding: header 12, data 13 and check 4 are recorded as 29,
    // although the block takes up 32 bytes.
    s.blocks.add(header_size + data_size + check_size, out_size);
    return XZ_OK;
}

xz_ret index_and_footer(xz_dec &s, cursor &c) {
    // start stays on the indicator byte, which counts towards the index's padding, CRC and size.
    size_t start = c.pos++;  // the index indicator, already seen to be 0
    uint64_t count;
    // Matching the count first also limits the loop below to the number of blocks really decoded.
    if (!read_vli(c.in, &c.pos, c.size, &count) || count != s.blocks.count) return XZ_DATA_ERROR;
    block_tally listed = {};
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded, uncompressed;
        if (!read_vli(c.in, &c.pos, c.size, &unpadded) || !read_vli(c.in, &c.pos, c.size, &uncompressed))
            return XZ_DATA_ERROR;
        listed.add(unpadded, uncompressed);
    }
    if (!listed.same_as(s.blocks)) return XZ_DATA_ERROR;
    for (; (c.pos - start) & 3; ++c.pos)
        if (c.pos >= c.size || c.in[c.pos] != 0) return XZ_DATA_ERROR;
    if (c.left() < 4 || le32(c.in + c.pos) != xz::crc32(c.in + start, c.pos - start, 0)) return XZ_DATA_ERROR;
    c.pos += 4;
    uint64_t index_size = c.pos - start;

    if (c.left() < stream_footer_size) return XZ_DATA_ERROR;
    const uint8_t *f = c.in + c.pos;
    if (xz::crc32(f + 4, 6, 0) != le32(f)) return XZ_DATA_ERROR;
    // The footer stores the index size, its CRC included, in 4-byte units minus one. An index of
    // no blocks takes 8 bytes (indicator, count, 2 padding, 4 CRC) and is stored as 1.
    if ((uint64_t(le32(f + 4)) + 1) * 4 != index_size) return XZ_DATA_ERROR;
    if (f[8] != s.stream_flags[0] || f[9] != s.stream_flags[1] || f[10] != 'Y' || f[11] != 'Z')
        return XZ_DATA_ERROR;
    c.pos += stream_footer_size;
    return XZ_STREAM_END;
}

xz_ret decode_stream(xz_dec &s, cursor &c) {
    s.blocks = block_tally{};
    xz_ret ret = stream_header(s, c);
    if (ret != XZ_OK) return ret;
    for (;;) {
        if (c.left() == 0) return XZ_DATA_ERROR;
        // The first byte tells the two apart: zero is the index indicator, anything else is a
        // block header's size byte.
        if (c.in[c.pos] == 0) return index_and_footer(s, c);
        ret = block(s, c);
        if (ret != XZ_OK) return ret;
    }
}

}  // namespace

extern "C" {

// The fields are left unset here; decode_stream and the functions it calls fill them before
// reading them. A failed allocation releases the earlier ones, so a decoder exists either complete
// or not at all.
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t /*dict_max*/) {
    if (mode != XZ_SINGLE) return nullptr;
    xz_dec *s = static_cast<xz_dec *>(heap_alloc(sizeof(xz_dec)));
    if (s == nullptr) return nullptr;
    s->bcj = static_cast<xz::bcj_decoder *>(heap_alloc(sizeof(xz::bcj_decoder)));
    if (s->bcj == nullptr) {
        heap_release(s);
        return nullptr;
    }
    s->lzma2 = static_cast<xz::lzma2_decoder *>(heap_alloc(sizeof(xz::lzma2_decoder)));
    if (s->lzma2 == nullptr) {
        heap_release(s->bcj);
        heap_release(s);
        return nullptr;
    }
    return s;
}

enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b) {
    if (s == nullptr || b == nullptr || b->in_pos > b->in_size || b->out_pos > b->out_size) return XZ_BUF_ERROR;
    cursor c = {b->in, b->in_pos, b->in_size, b->out, b->out_pos, b->out_size};
    xz_ret ret = decode_stream(*s, c);
    // Positions are written back on failure too, so the caller can see how far decoding got.
    b->in_pos = c.pos;
    b->out_pos = c.out_pos;
    return ret;
}

void xz_dec_end(struct xz_dec *s) {
    if (s == nullptr) return;
    heap_release(s->lzma2);
    heap_release(s->bcj);
    heap_release(s);
}

}  // extern "C"

// The decoder's three blocks, each rounded up to the heap's 8-byte alignment, stay within the state budget of
// the boot decompressor's 64 KiB heap.
constexpr size_t heap_block(size_t size) { return (size + 7) & ~size_t(7); }
// Sizes are summed after rounding, so a 29-byte object would count as 32.
static_assert(heap_block(sizeof(xz_dec)) + heap_block(sizeof(xz::bcj_decoder)) +
                      heap_block(sizeof(xz::lzma2_decoder)) <=
                  29720,
              "decoder state larger than its budget");
