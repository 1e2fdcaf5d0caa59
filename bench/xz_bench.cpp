// Decode throughput of our single-call XZ decoder against liblzma's lzma_stream_buffer_decode on the same
// stream, in one run; memcpy of the same output size is the ceiling. Both decoders check the stream's CRC-32.
// Figures are MB/s (10^6 bytes a second) of decoded output per second of the process's CPU time, which a busy
// machine disturbs less than wall-clock time.
//
//   xz_bench STREAM.xz [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decompressor/host_runtime_layout.h"
#include "tools/file_bytes.h"
#include "xz/xz.h"

namespace {

std::vector<uint8_t> stream;
size_t decoded_size;
std::unique_ptr<host_runtime> runtime;

xz_ret decode_ours(uint8_t *out, size_t *out_pos) {
    runtime->install();
    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) return XZ_MEM_ERROR;
    xz_buf b = {stream.data(), 0, stream.size(), out, 0, decoded_size};
    xz_ret ret = xz_dec_run(decoder, &b);
    xz_dec_end(decoder);
    *out_pos = b.out_pos;
    return ret;
}

lzma_ret decode_liblzma(uint8_t *out, size_t capacity, size_t *out_pos) {
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    *out_pos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos, stream.size(), out, out_pos,
                                     capacity);
}

void tovak_xz(benchmark::State &state) {
    std::vector<uint8_t> out(decoded_size);
    for (auto _ : state) {
        size_t n;
        if (decode_ours(out.data(), &n) != XZ_STREAM_END || n != decoded_size) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decoded_size));
}

void liblzma(benchmark::State &state) {
    std::vector<uint8_t> out(decoded_size);
    for (auto _ : state) {
        size_t n;
        if (decode_liblzma(out.data(), out.size(), &n) != LZMA_OK || n != decoded_size)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decoded_size));
}

void memcpy_output_size(benchmark::State &state) {
    std::vector<uint8_t> from(decoded_size, 0x5A), to(decoded_size);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), decoded_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decoded_size));
}

// Prints the usual table and keeps each benchmark's throughput for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mb_per_s;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && !run.error_occurred)
                mb_per_s[run.benchmark_name()] = double(it->second) / 1e6;
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: xz_bench STREAM.xz [benchmark flags]\n");
        return 1;
    }
    if (!read_whole_file(argv[1], stream)) {
        fprintf(stderr, "xz_bench: cannot read %s (make it with scripts/make-bench-input.sh)\n", argv[1]);
        return 1;
    }
    runtime = std::make_unique<host_runtime>();

    // The reference decoding gives the output size; ours must give the same bytes.
    std::vector<uint8_t> reference(stream.size() * 16 + (1u << 20));
    if (decode_liblzma(reference.data(), reference.size(), &decoded_size) != LZMA_OK) {
        fprintf(stderr, "xz_bench: liblzma cannot decode %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> ours(decoded_size);
    size_t n;
    xz_ret ret = decode_ours(ours.data(), &n);
    if (ret != XZ_STREAM_END || n != decoded_size || memcmp(ours.data(), reference.data(), n) != 0) {
        fprintf(stderr, "xz_bench: our decoder disagrees with liblzma (result %d, %zu bytes)\n", int(ret), n);
        return 1;
    }
    printf("stream %s: %zu bytes, decodes to %zu bytes\n", argv[1], stream.size(), decoded_size);

    for (auto *b : {benchmark::RegisterBenchmark("tovak_xz", tovak_xz),
                    benchmark::RegisterBenchmark("liblzma", liblzma),
                    benchmark::RegisterBenchmark("memcpy", memcpy_output_size)})
        b->Unit(benchmark::kMillisecond)->MinTime(2.0);
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double ours_mb = reporter.mb_per_s["tovak_xz/min_time:2.000"];
    double ref_mb = reporter.mb_per_s["liblzma/min_time:2.000"];
    double copy_mb = reporter.mb_per_s["memcpy/min_time:2.000"];
    printf("\nours %.1f MB/s, liblzma %.1f MB/s, ratio %.2fx, memcpy %.1f MB/s\n", ours_mb, ref_mb,
           ref_mb > 0 ? ours_mb / ref_mb : 0.0, copy_mb);
    return 0;
}
