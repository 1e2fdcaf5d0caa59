// tovak-unxz IN OUT: decodes the .xz file IN into OUT with the boot's own decoder in single-call mode, so that
// a payload can be checked before it goes into an image.
//
// Exit 0 on success. Otherwise exit 1 with one line on stderr, the boot decompressor's own message for the
// decoder's result ("XZ-compressed data is corrupt", ...) after the tool's name and IN; OUT is then not created.
// The output buffer starts at a few times IN's size and doubles while the decoder finds it too small.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "decompressor/host_runtime_layout.h"
#include "tools/file_bytes.h"
#include "xz/xz.h"

namespace {

constexpr size_t output_limit = 0xFFFFFFFFu;  // the decoder's output sizes are 32-bit in the boot

int fail(const char *in_path, const char *message) {
    fprintf(stderr, "tovak-unxz: %s: %s\n", in_path, message);
    return 1;
}

bool write_file(const char *path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        int saved = errno;
        remove(path);
        errno = saved;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tovak-unxz IN OUT\n");
        return 1;
    }
    const char *in_path = argv[1];
    const char *out_path = argv[2];
    std::vector<uint8_t> in;
    if (!read_whole_file(in_path, in)) return fail(in_path, strerror(errno));

    auto runtime = std::make_unique<host_runtime>();
    size_t capacity = in.size() < output_limit / 4 ? in.size() * 4 + (1u << 20) : output_limit;
    for (;;) {
        std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]);
        if (!out) return fail(in_path, xz_result_message(XZ_MEM_ERROR));
        runtime->install();
        xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
        if (decoder == nullptr) return fail(in_path, xz_result_message(XZ_MEM_ERROR));
        xz_buf b = {in.data(), 0, in.size(), out.get(), 0, capacity};
        xz_ret ret = xz_dec_run(decoder, &b);
        xz_dec_end(decoder);
        if (ret == XZ_BUF_ERROR && capacity < output_limit) {
            capacity = capacity < output_limit / 2 ? capacity * 2 : output_limit;
            continue;
        }
        if (ret != XZ_STREAM_END) return fail(in_path, xz_result_message(ret));
        if (!write_file(out_path, out.get(), b.out_pos)) {
            fprintf(stderr, "tovak-unxz: %s: %s\n", out_path, strerror(errno));
            return 1;
        }
        return 0;
    }
}
