// Fuzzes the single-call XZ decoder: any input, a bounded output buffer of exactly out_size bytes (so that
// AddressSanitizer sees a write past it), the boot decompressor's own heap.
//
// Checks besides memory safety: positions stay inside the buffers; every block goes back to the heap; and a
// stream that both we and liblzma accept decodes to the same bytes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static host_runtime *runtime = new host_runtime;
    runtime->install();
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);

    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    require(decoder != nullptr);
    xz_buf b = {data, 0, size, out.get(), 0, out_size};
    xz_ret ret = xz_dec_run(decoder, &b);
    xz_dec_end(decoder);
    require(b.in_pos <= size && b.out_pos <= out_size);
    require(runtime->zero.heap_live_blocks == 0);
    require(ret == XZ_STREAM_END || ret == XZ_FORMAT_ERROR || ret == XZ_OPTIONS_ERROR || ret == XZ_DATA_ERROR ||
            ret == XZ_BUF_ERROR);
    if (ret != XZ_STREAM_END) return 0;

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
