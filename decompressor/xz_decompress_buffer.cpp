// Single-call decoding of one XZ stream, and the message for each decoder result.
#include "decompressor/payload_runtime.h"

extern "C" const char *xz_result_message(enum xz_ret result)
{
    switch (result) {
    case XZ_STREAM_END:
        return nullptr;
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        // XZ_OK, XZ_UNSUPPORTED_CHECK and XZ_MEMLIMIT_ERROR cannot end a single-call run, nor can any other value.
        return "Bug in the XZ decompressor";
    }
}

extern "C" int32_t xz_decompress_buffer(const uint8_t *in, size_t in_size, uint8_t *out,
                                        void (*error_callback)(const char *))
{
    crc32_table_fill();

    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) {
        error_callback(xz_result_message(XZ_MEM_ERROR));
        return -1;
    }

    // One run over the whole input; the output is not bounded.
    xz_buf buffer = {in, 0, in_size, out, 0, 0xFFFFFFFFu};
    const xz_ret result = xz_dec_run(decoder, &buffer);
    xz_dec_end(decoder);

    const char *message = xz_result_message(result);
    if (message == nullptr)
        return 0;
    error_callback(message);
    return -1;
}
