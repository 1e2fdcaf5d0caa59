// Fuzzes the single-call XZ decoder: any input, a bounded output buffer of exactly out_size bytes (so that
// AddressSanitizer sees a write past it), the boot decompressor's own heap.
//
// Checks besides memory safety: positions stay inside the buffers; every block goes back to the heap; a stream
// that decodes also decodes into a buffer of exactly its size (and not into one byte less); and a stream that
// both we and liblzma accept decodes to the same bytes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static host_runtime *runtime = new host_runtime;
    std::unique_ptr<uint8_t[]> out;
    xz_buf b;
    xz_ret ret = decode(*runtime, data, size, out_size, &out, &b);
    require(ret == XZ_STREAM_END || ret == XZ_FORMAT_ERROR || ret == XZ_OPTIONS_ERROR || ret == XZ_DATA_ERROR ||
            ret == XZ_BUF_ERROR);
    if (ret != XZ_STREAM_END) return 0;

    std::unique_ptr<uint8_t[]> exact;
    xz_buf e;
    require(decode(*runtime, data, size, b.out_pos, &exact, &e) == XZ_STREAM_END);
    require(e.in_pos == b.in_pos && e.out_pos == b.out_pos && memcmp(exact.get(), out.get(), b.out_pos) == 0);
    if (b.out_pos > 0) require(decode(*runtime, data, size, b.out_pos - 1, &exact, &e) == XZ_BUF_ERROR);

    // The same stream through liblzma, with room for the same output.
    std::unique_ptr<uint8_t[]> reference(new uint8_t[out_size]);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret lret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, b.in_pos, reference.get(),
                                              &out_pos, out_size);
    if (lret == LZMA_OK) {
        require(in_pos == b.in_pos);
        require(out_pos == b.out_pos);
        require(memcmp(out.get(), reference.get(), out_pos) == 0);
    }
    return 0;
}
