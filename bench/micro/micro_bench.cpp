// micro_bench.cpp: throughput of the inner loops, one at a time, with Google
// Benchmark: raw row decoding and encoding, plain parsing and printing, the
// blend, and conversion between maxvals and types. Each reports bytes per
// second; what a "byte" is for each is said beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "../../tool/blend.h"

namespace {

// A row as wide as the benchmark's large photographs.
constexpr int COLS = 8000;

// The seed is fixed, so each call with the same n returns the same bytes and runs can be compared
// with one another.
std::vector<unsigned char> noiseBytes(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        // Unsigned 32-bit arithmetic wraps by definition, which makes this a generator modulo
        // 2^32. The byte is taken from the top because the low bits of such a sequence repeat
        // after very short periods.
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

// Also seeded with a constant: equal arguments give equal rows, which BM_PrintPlain relies on for
// its byte count.
std::vector<pnm_pixel> noisePixels(int cols, pnm_sample maxval) {
    std::vector<pnm_pixel> row(cols);
    std::uint32_t x = 777;
    for (auto& p : row) {
        pnm_sample s[3];
        for (auto& v : s) {
            x = x * 1664525u + 1013904223u;
            // The remainder keeps each sample within 0 to maxval, inclusive; with maxval 100, 250
            // becomes 250 % 101 = 48.
            v = (x >> 8) % (maxval + 1);
        }
        p = {s[0], s[1], s[2]};
    }
    return row;
}

// Bytes: the raw row's bytes.
void decodeRaw(benchmark::State& state, pnm_sample maxval, int format) {
    // One row's size serves both as the buffer's length and as the work of one iteration: 8000
    // colour pixels take 24000 bytes at maxval 255 and 48000 at 65535.
    const std::size_t n = pnm_rawrowbytes(COLS, maxval, format);
    std::vector<unsigned char> bytes = noiseBytes(n);
    std::vector<pnm_pixel> row(COLS);
    for (auto _ : state) {
        pnm_decoderawspan(bytes.data(), 0, COLS, maxval, format, row.data());
        // The decoded row is never read, so these two calls make its address and contents count as
        // used; otherwise the compiler could drop stores it can see are unneeded.
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// The reverse of decodeRaw, with the noise made before the loop so that only the encoding is
// timed. The rate counts the bytes produced, not the size of the pixels read.
void encodeRaw(benchmark::State& state, pnm_sample maxval, int format) {
    const std::size_t n = pnm_rawrowbytes(COLS, maxval, format);
    std::vector<unsigned char> bytes(n);
    std::vector<pnm_pixel> row = noisePixels(COLS, maxval);
    for (auto _ : state) {
        pnm_encoderawspan(row.data(), 0, COLS, maxval, format, bytes.data());
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// A registered benchmark here takes only the state, so each wrapper fixes one pair of maxval and
// format.
void BM_DecodeRaw8(benchmark::State& s) { decodeRaw(s, 255, PNM_FORMAT_PPM_RAW); }
void BM_DecodeRaw16(benchmark::State& s) { decodeRaw(s, 65535, PNM_FORMAT_PPM_RAW); }
void BM_DecodeRawGray8(benchmark::State& s) { decodeRaw(s, 255, PNM_FORMAT_PGM_RAW); }
void BM_EncodeRaw8(benchmark::State& s) { encodeRaw(s, 255, PNM_FORMAT_PPM_RAW); }
void BM_EncodeRaw16(benchmark::State& s) { encodeRaw(s, 65535, PNM_FORMAT_PPM_RAW); }
void BM_EncodeRawGray8(benchmark::State& s) { encodeRaw(s, 255, PNM_FORMAT_PGM_RAW); }
BENCHMARK(BM_DecodeRaw8);
BENCHMARK(BM_DecodeRaw16);
BENCHMARK(BM_DecodeRawGray8);
BENCHMARK(BM_EncodeRaw8);
BENCHMARK(BM_EncodeRaw16);
BENCHMARK(BM_EncodeRawGray8);

// A plain pixmap of ROWS rows in a scratch file, written once.
constexpr int PLAIN_ROWS = 200;

// The first caller creates the file and later callers get the remembered path, so both plain
// benchmarks share one file. They call it before their timed loops, which keeps the writing out of
// the figures.
std::string plainFile() {
    static std::string path;
    if (!path.empty()) return path;
    std::string name = (std::filesystem::temp_directory_path() / "inlayer-micro-XXXXXX").string();
    // mkstemp replaces the X's in place, so name holds the real path only after this call. The
    // descriptor is not needed, as the file is opened again by name.
    int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path = name;
    // Registered after path was constructed, so the handler runs before path is destroyed and can
    // still read it. Registering before the writing also removes the file if the program exits
    // partway.
    std::atexit([] { std::remove(path.c_str()); });
    pm_file* out = pm_openw(path.c_str());
    pnm_writepnminit(out, COLS, PLAIN_ROWS, 255, PNM_FORMAT_PPM_PLAIN, 1);
    std::vector<pnm_pixel> row = noisePixels(COLS, 255);
    for (int r = 0; r < PLAIN_ROWS; ++r) pnm_writepnmrow(out, row.data(), COLS, 255, PNM_FORMAT_PPM_PLAIN, 1);
    pm_close(out);
    return path;
}

// Takes the offset of the end as the size. The file must already be closed by its writer, as
// plainFile does, or buffered text could be missing from the count.
std::int64_t fileSize(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Bytes: the plain text parsed.
void BM_ParsePlain(benchmark::State& state) {
    const std::string path = plainFile();
    std::vector<pnm_pixel> row(COLS);
    for (auto _ : state) {
        // Opening, header parsing and closing are timed along with the rows, and the file's size
        // likewise includes the header.
        pm_file* in = pm_openr(path.c_str());
        int cols, rows, format;
        pnm_sample maxval;
        pnm_readpnminit(in, &cols, &rows, &maxval, &format);
        for (int r = 0; r < rows; ++r) pnm_readpnmrow(in, row.data(), cols, maxval, format);
        pm_close(in);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fileSize(path));
}
BENCHMARK(BM_ParsePlain)->Unit(benchmark::kMillisecond);

// Bytes: the plain text printed (to /dev/null, which is written directly).
void BM_PrintPlain(benchmark::State& state) {
    // The file is needed only for its size: the loop prints the same header and the same noise row
    // 200 times, so its output is as long as that file.
    const std::string path = plainFile();
    std::vector<pnm_pixel> row = noisePixels(COLS, 255);
    for (auto _ : state) {
        pm_file* out = pm_openw("/dev/null");
        pnm_writepnminit(out, COLS, PLAIN_ROWS, 255, PNM_FORMAT_PPM_PLAIN, 1);
        for (int r = 0; r < PLAIN_ROWS; ++r) pnm_writepnmrow(out, row.data(), COLS, 255, PNM_FORMAT_PPM_PLAIN, 1);
        pm_close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fileSize(path));
}
BENCHMARK(BM_PrintPlain)->Unit(benchmark::kMillisecond);

// Bytes: the blended pixels as an 8-bit raw pixmap holds them, three a pixel,
// so the figure compares with the I/O rates.
// The overlay's samples as the tool holds them, one byte each.
std::vector<std::uint8_t> packedNoise(int cols) {
    // At maxval 255 every sample fits a byte, so the narrowing below loses nothing.
    std::vector<pnm_pixel> pixels = noisePixels(cols, 255);
    std::vector<std::uint8_t> samples;
    for (const pnm_pixel& p : pixels) samples.insert(samples.end(), {static_cast<std::uint8_t>(p.r),
                                                                     static_cast<std::uint8_t>(p.g),
                                                                     static_cast<std::uint8_t>(p.b)});
    return samples;
}

constexpr OverlayLayout COLOUR_BYTES = {3, 1, 1};

void BM_BlendUniform(benchmark::State& state) {
    std::vector<pnm_pixel> under = noisePixels(COLS, 255), row(COLS);
    std::vector<std::uint8_t> over = packedNoise(COLS);
    for (auto _ : state) {
        // blendSpan changes the row in place, so each iteration starts from a fresh copy. Without
        // it the row would drift to the overlay: 200 under 100 at one half gives 150, then 125,
        // and so on. The copy is part of the measured time.
        row = under;
        blendSpan(row.data(), over.data(), nullptr, COLS, &COLOUR_BYTES, 0, 0, 0.5f);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * COLS * 3);
}
BENCHMARK(BM_BlendUniform);

void BM_BlendAlpha(benchmark::State& state) {
    std::vector<pnm_pixel> under = noisePixels(COLS, 255), row(COLS);
    std::vector<std::uint8_t> over = packedNoise(COLS);
    std::vector<pnm_pixel> alphaPixels = noisePixels(COLS, 255);
    std::vector<std::uint8_t> alpha(COLS);
    // Only the first sample of each noise pixel is kept, giving one alpha byte per column.
    for (int i = 0; i < COLS; ++i) alpha[i] = static_cast<std::uint8_t>(alphaPixels[i].r);
    for (auto _ : state) {
        row = under;
        blendSpan(row.data(), over.data(), alpha.data(), COLS, &COLOUR_BYTES, 255,
                  static_cast<unsigned>(state.range(0)), 0.8f);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * COLS * 3);
}
// Each Arg registers a separate run, and its value reaches the loop through state.range(0).
BENCHMARK(BM_BlendAlpha)->Arg(0)->Arg(1)->ArgName("invert");

// Bytes: the row's pixels in memory, twelve a pixel.
void convert(benchmark::State& state, pnm_sample maxval, int format, pnm_sample newmaxval, int newformat) {
    std::vector<pnm_pixel> source = noisePixels(COLS, maxval), row(COLS);
    for (auto _ : state) {
        // The conversion is in place too: a second pass over its own result would feed 51400, made
        // from 200 by 255 to 65535, to a call that declares a maxval of 255.
        row = source;
        pnm_promoteformatrow(row.data(), COLS, maxval, format, newmaxval, newformat);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * COLS * sizeof(pnm_pixel));
}

// The four cases differ in their scale: 65535 / 255 is the whole number 257, 255 / 100 is 2.55 and
// needs rounding (50 gives 127.5), 60 / 15 is 4 with a change of type as well, and the last
// changes neither.
void BM_ConvertMultiple(benchmark::State& s) { convert(s, 255, PNM_FORMAT_PPM_RAW, 65535, PNM_FORMAT_PPM_RAW); }
void BM_ConvertRounded(benchmark::State& s) { convert(s, 100, PNM_FORMAT_PPM_RAW, 255, PNM_FORMAT_PPM_RAW); }
void BM_ConvertGrayToColour(benchmark::State& s) { convert(s, 15, PNM_FORMAT_PGM_RAW, 60, PNM_FORMAT_PPM_RAW); }
void BM_ConvertCopyOnly(benchmark::State& s) { convert(s, 255, PNM_FORMAT_PPM_RAW, 255, PNM_FORMAT_PPM_RAW); }
BENCHMARK(BM_ConvertMultiple);
BENCHMARK(BM_ConvertRounded);
BENCHMARK(BM_ConvertGrayToColour);
// The copy of the source row that every conversion case pays, for reference.
BENCHMARK(BM_ConvertCopyOnly);

}  // namespace

// This defines main, so it has to stay outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
