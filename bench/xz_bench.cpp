// Decode throughput of our single-call XZ decoder against liblzma's lzma_stream_buffer_decode on the same
// stream, in one run; memcpy of the same output size is the ceiling. Both decoders check the stream's CRC-32.
// Figures are MB/s (10^6 bytes a second) of decoded output per second of the process's CPU time, which a busy
// machine disturbs less than wall-clock time.
//
// Fair to both sides: each decoder has its own output buffer, allocated once and already written by an
// untimed warm-up decode, so neither pays the page faults of a fresh buffer inside its timing. Each benchmark
// runs several repetitions, interleaved in random order with the other's, and the summary compares the best
// repetition of each (and the medians), which load from other processes on the machine disturbs least.
//
// The decoder's state is what xz_dec_init takes from the 64 KiB boot heap.
//
//   xz_bench STREAM.xz [FIGURES] [Google Benchmark flags]
//
// FIGURES, when given, receives the summary as key=value lines (for the boot benchmark, bench/boot_bench.py).
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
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
// Each decoder's output buffer, written once before any timing.
std::vector<uint8_t> out_ours, out_liblzma;
constexpr int repetitions = 6;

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
    for (auto _ : state) {
        size_t n;
        if (decode_ours(out_ours.data(), &n) != XZ_STREAM_END || n != decoded_size)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out_ours.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decoded_size));
}

void liblzma(benchmark::State &state) {
    for (auto _ : state) {
        size_t n;
        if (decode_liblzma(out_liblzma.data(), out_liblzma.size(), &n) != LZMA_OK || n != decoded_size)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out_liblzma.data());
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

// Prints the usual table and keeps the throughput of every repetition of each benchmark for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> mb_per_s;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // CPU time of one iteration, in milliseconds (the benchmarks' unit), for decoded_size bytes.
            double ms = run.GetAdjustedCPUTime();
            if (ms > 0) mb_per_s[run.run_name.function_name].push_back(double(decoded_size) / (ms * 1e3));
        }
    }
    double best(const std::string &name) {
        std::vector<double> &v = mb_per_s[name];
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    }
    double median(const std::string &name) {
        std::vector<double> v = mb_per_s[name];
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

double ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0.0; }

}  // namespace

int main(int argc, char **argv) {
    // Repetitions of the decoders alternate in random order unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = int(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: xz_bench STREAM.xz [FIGURES] [benchmark flags]\n");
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
    // The untimed warm-up decodes: each side writes its whole output buffer once, and ours is checked.
    out_ours.resize(decoded_size);
    out_liblzma.resize(decoded_size);
    size_t n;
    xz_ret ret = decode_ours(out_ours.data(), &n);
    if (ret != XZ_STREAM_END || n != decoded_size || memcmp(out_ours.data(), reference.data(), n) != 0) {
        fprintf(stderr, "xz_bench: our decoder disagrees with liblzma (result %d, %zu bytes)\n", int(ret), n);
        return 1;
    }
    if (decode_liblzma(out_liblzma.data(), out_liblzma.size(), &n) != LZMA_OK || n != decoded_size) {
        fprintf(stderr, "xz_bench: liblzma cannot decode %s into its own buffer\n", argv[1]);
        return 1;
    }
    reference = std::vector<uint8_t>();
    runtime->install();
    xz_dec *probe = xz_dec_init(XZ_SINGLE, 0);
    size_t decoder_state = probe != nullptr ? runtime->zero.heap_next - runtime->zero.heap_start : 0;
    xz_dec_end(probe);
    printf("stream %s: %zu bytes, decodes to %zu bytes\n", argv[1], stream.size(), decoded_size);

    for (auto *b : {benchmark::RegisterBenchmark("tovak_xz", tovak_xz),
                    benchmark::RegisterBenchmark("liblzma", liblzma),
                    benchmark::RegisterBenchmark("memcpy", memcpy_output_size)})
        b->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(repetitions);
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double ours_mb = reporter.best("tovak_xz"), ref_mb = reporter.best("liblzma");
    double ours_median = reporter.median("tovak_xz"), ref_median = reporter.median("liblzma");
    printf("\nmedian of %d: ours %.1f MB/s, liblzma %.1f MB/s, ratio %.2fx\n", repetitions, ours_median, ref_median,
           ratio(ours_median, ref_median));
    printf("ours %.1f MB/s, liblzma %.1f MB/s, ratio %.2fx, memcpy %.1f MB/s (best of %d)\n", ours_mb, ref_mb,
           ratio(ours_mb, ref_mb), reporter.best("memcpy"), repetitions);
    printf("decoder state: %zu bytes of the %u-byte heap\n", decoder_state, unsigned(DECOMPRESSOR_HEAP_SIZE));
    if (argc == 3) {
        FILE *f = fopen(argv[2], "w");
        if (f == nullptr) {
            fprintf(stderr, "xz_bench: cannot write %s\n", argv[2]);
            return 1;
        }
        fprintf(f, "ours_mb_per_s=%.1f\nliblzma_mb_per_s=%.1f\nratio=%.2f\nmedian_ratio=%.2f\n", ours_mb, ref_mb,
                ratio(ours_mb, ref_mb), ratio(ours_median, ref_median));
        fprintf(f, "decoder_state_bytes=%zu\n", decoder_state);
        fclose(f);
    }
    return 0;
}
