// Fuzzes the single-call XZ decoder: any input, a bounded output buffer of exactly out_size bytes (so that
// AddressSanitizer sees a write past it), the boot decompressor's own heap.
//
// Checks besides memory safety: positions stay inside the buffers; every block goes back to the heap; a stream
// that decodes also decodes into a buffer of exactly its size (and not into one byte less). Against liblzma,
// which decodes each input as one stream with room for more than out_size bytes: what liblzma refuses, we refuse
// (we take less than liblzma, never more: only the ARM filter, only the checks none and CRC-32); what we accept,
// liblzma accepts (unless its dictionary would take more than reference_memlimit) and decodes to the same bytes
// from as much input; what liblzma accepts into at most out_size bytes, with settings that we take (the check
// none or CRC-32, in every block LZMA2 alone or the ARM filter then LZMA2), we accept; and each input is decoded
// once more into a buffer of exactly the bytes liblzma wrote, whether or not it took the stream, where we must not
// accept what we refused with more room.
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "decompressor/host_runtime_layout.h"
#include "xz/xz.h"

namespace {

constexpr size_t out_size = 1u << 20;

void require(bool condition) {
    if (!condition) abort();
}

// One single-call run into a fresh buffer of exactly capacity bytes; the decoded bytes are left in *out.
xz_ret decode(host_runtime &runtime, const uint8_t *data, size_t size, size_t capacity,
              std::unique_ptr<uint8_t[]> *out, xz_buf *b) {
    runtime.install();
    out->reset(new uint8_t[capacity]);
    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    require(decoder != nullptr);
    *b = {data, 0, size, out->get(), 0, capacity};
    xz_ret ret = xz_dec_run(decoder, b);
    xz_dec_end(decoder);
    require(b->in_pos <= size && b->out_pos <= capacity);
    require(runtime.zero.heap_live_blocks == 0);
    return ret;
}

// What liblzma makes of an input: accepted, refused (malformed, or cut short), or no verdict because it lacked
// room for its output or memory for its dictionary. Bytes read and written either way.
enum class verdict { accepted, refused, no_room, no_memory };
struct reference_run {
    verdict v;
    size_t in_pos;
    size_t out_pos;
};

// Room for one byte more than our decoder has, and a bound on dictionary memory.
constexpr size_t reference_room = out_size + 1;
constexpr uint64_t reference_memlimit = 1u << 28;

reference_run reference_decode(const uint8_t *data, size_t size, uint8_t *out) {
    lzma_stream strm = LZMA_STREAM_INIT;
    require(lzma_stream_decoder(&strm, reference_memlimit, 0) == LZMA_OK);
    strm.next_in = data;
    strm.avail_in = size;
    strm.next_out = out;
    strm.avail_out = reference_room;
    lzma_ret ret;
    do ret = lzma_code(&strm, LZMA_FINISH);
    while (ret == LZMA_OK);  // lzma_code says LZMA_BUF_ERROR once it makes no progress
    reference_run r = {verdict::no_memory, size_t(strm.total_in), size_t(strm.total_out)};
    switch (ret) {
    case LZMA_STREAM_END: r.v = verdict::accepted; break;
    case LZMA_FORMAT_ERROR:
    case LZMA_OPTIONS_ERROR:
    case LZMA_DATA_ERROR: r.v = verdict::refused; break;
    // Stuck with input left: the output is full. Stuck with none: the input ends before the stream does, which
    // no room could mend.
    case LZMA_BUF_ERROR: r.v = strm.avail_in == 0 ? verdict::refused : verdict::no_room; break;
    default: require(ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_MEM_ERROR); break;
    }
    lzma_end(&strm);
    return r;
}

// Whether a filter chain, as liblzma read it from a block header, is one that we take: LZMA2 alone, or the ARM
// filter (its start offset a multiple of 4) then LZMA2.
bool chain_supported(const lzma_filter *filters) {
    size_t i = 0;
    if (filters[0].id == LZMA_FILTER_ARM) {
        const auto *arm = static_cast<const lzma_options_bcj *>(filters[0].options);
        if (arm != nullptr && arm->start_offset % 4 != 0) return false;
        i = 1;
    }
    return filters[i].id == LZMA_FILTER_LZMA2 && filters[i + 1].id == LZMA_VLI_UNKNOWN;
}

// Whether a stream that liblzma took, data[0, size), asks only for what we take: the check none or CRC-32, and a
// chain that we take in every block (found through the stream's index). Our decoder needs no dictionary memory of
// its own, so any dictionary size will do.
bool settings_supported(const uint8_t *data, size_t size) {
    lzma_stream_flags header, footer;
    require(size >= 2 * LZMA_STREAM_HEADER_SIZE);
    require(lzma_stream_header_decode(&header, data) == LZMA_OK);
    const size_t footer_at = size - LZMA_STREAM_HEADER_SIZE;
    require(lzma_stream_footer_decode(&footer, data + footer_at) == LZMA_OK);
    if (header.check != LZMA_CHECK_NONE && header.check != LZMA_CHECK_CRC32) return false;
    lzma_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = footer_at - size_t(footer.backward_size);
    require(lzma_index_buffer_decode(&index, &memlimit, nullptr, data, &pos, footer_at) == LZMA_OK);
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    bool supported = true;
    while (supported && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        const uint8_t *h = data + iter.block.compressed_stream_offset;
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block = {};
        block.version = 1;
        block.check = header.check;
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(h[0]);
        require(lzma_block_header_decode(&block, nullptr, h) == LZMA_OK);
        supported = chain_supported(filters);
        lzma_filters_free(filters, nullptr);
    }
    lzma_index_end(index, nullptr);
    return supported;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static host_runtime *runtime = new host_runtime;
    static uint8_t *reference = new uint8_t[reference_room];
    std::unique_ptr<uint8_t[]> out;
    xz_buf b;
    xz_ret ret = decode(*runtime, data, size, out_size, &out, &b);
    require(ret == XZ_STREAM_END || ret == XZ_FORMAT_ERROR || ret == XZ_OPTIONS_ERROR || ret == XZ_DATA_ERROR ||
            ret == XZ_BUF_ERROR);
    reference_run ref = reference_decode(data, size, reference);

    std::unique_ptr<uint8_t[]> exact;
    xz_buf e;
    if (ret != XZ_STREAM_END) {
        // We refused it: liblzma did too, had too little room, or met settings that we do not take.
        require(ref.v != verdict::accepted || ref.out_pos > out_size || !settings_supported(data, ref.in_pos));
        if (ref.out_pos <= out_size) require(decode(*runtime, data, size, ref.out_pos, &exact, &e) != XZ_STREAM_END);
        return 0;
    }

    // We took it: liblzma does too, unless its dictionary was more than its memory bound.
    require(ref.v == verdict::accepted || ref.v == verdict::no_memory);
    if (ref.v == verdict::accepted)
        require(ref.in_pos == b.in_pos && ref.out_pos == b.out_pos && memcmp(out.get(), reference, b.out_pos) == 0);
    require(decode(*runtime, data, size, b.out_pos, &exact, &e) == XZ_STREAM_END);
    require(e.in_pos == b.in_pos && e.out_pos == b.out_pos && memcmp(exact.get(), out.get(), b.out_pos) == 0);
    if (b.out_pos > 0) require(decode(*runtime, data, size, b.out_pos - 1, &exact, &e) == XZ_BUF_ERROR);
    return 0;
}
