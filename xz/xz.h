// The XZ stream decoder's public interface: one decoder, fed through an xz_buf.
//
// Only single-call mode is built: xz_dec_run is called once with the whole input and the whole output, and the
// output buffer itself serves as the dictionary window. The decoder accepts the ARM branch filter followed by
// LZMA2, and the check types none and CRC-32; anything else is XZ_OPTIONS_ERROR.
//
// Memory: the decoder takes its state from heap_alloc and returns it through heap_release; it reads the CRC-32
// table that its caller has filled (see xz_env.h).
#ifndef TOVAK_XZ_XZ_H
#define TOVAK_XZ_XZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xz_mode {
    XZ_SINGLE = 0,
};

enum xz_ret {
    XZ_OK = 0,
    XZ_STREAM_END = 1,
    XZ_UNSUPPORTED_CHECK = 2,
    XZ_MEM_ERROR = 3,
    XZ_MEMLIMIT_ERROR = 4,
    XZ_FORMAT_ERROR = 5,
    XZ_OPTIONS_ERROR = 6,
    XZ_DATA_ERROR = 7,
    XZ_BUF_ERROR = 8,
};

struct xz_buf {
    const uint8_t *in;
    size_t in_pos;
    size_t in_size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// A decoder for mode XZ_SINGLE (dict_max is not used in that mode), or NULL when its state cannot be had.
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);

// Decodes the whole stream from b->in + b->in_pos into b->out + b->out_pos. Never reads outside
// [in, in + in_size) nor writes outside [out, out + out_size); out_size may be 0xFFFFFFFF ("no bound").
// Returns XZ_STREAM_END once the stream footer has been read, without looking at what follows it.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);

// Returns the decoder's state to the heap. NULL is allowed.
void xz_dec_end(struct xz_dec *s);

#ifdef __cplusplus
}
#endif

#endif
