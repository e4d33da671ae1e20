// gen.cpp: writes the benchmark's deterministic test images. Gradients keep
// the pictures image-like; seeded noise keeps them from compressing to nothing
// in any cache or file system, so every tool has to move every byte.
//
//     inlayer-bench-gen ppm|pgm raw|plain WIDTH HEIGHT MAXVAL SEED OUTPUT
//
// The same arguments always give the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "inlayer-bench-gen: %s\n", message.c_str());
    std::exit(1);
}

long parseNumber(const char* text, long low, long high, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || end == text || value < low || value > high)
        fail(std::string("bad ") + what + " '" + text + "'");
    return value;
}

// xorshift64*: fast, and the same on every platform.
std::uint64_t nextRandom(std::uint64_t* state) {
    std::uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

// One sample: a diagonal gradient that differs per channel and per seed,
// plus noise of an eighth of the range either way, clamped to the maxval.
std::uint32_t sampleAt(long x, long y, int channel, long width, long height, std::uint32_t maxval,
                       std::uint64_t seed, std::uint64_t* state) {
    double gx = static_cast<double>(x) / static_cast<double>(width > 1 ? width - 1 : 1);
    double gy = static_cast<double>(y) / static_cast<double>(height > 1 ? height - 1 : 1);
    double mix = channel == 0 ? gx : channel == 1 ? gy : (gx + gy) / 2;
    if (seed & 1) mix = 1.0 - mix;
    double base = mix * maxval;
    double spread = maxval / 8.0;
    double noise = (static_cast<double>(nextRandom(state) >> 11) / 9007199254740992.0 * 2.0 - 1.0) * spread;
    double v = base + noise;
    if (v < 0) v = 0;
    if (v > maxval) v = maxval;
    return static_cast<std::uint32_t>(v + 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) fail("usage: inlayer-bench-gen ppm|pgm raw|plain WIDTH HEIGHT MAXVAL SEED OUTPUT");
    const bool colour = std::strcmp(argv[1], "ppm") == 0;
    if (!colour && std::strcmp(argv[1], "pgm") != 0) fail("the type must be ppm or pgm");
    const bool raw = std::strcmp(argv[2], "raw") == 0;
    if (!raw && std::strcmp(argv[2], "plain") != 0) fail("the form must be raw or plain");
    const long width = parseNumber(argv[3], 1, 1 << 20, "width");
    const long height = parseNumber(argv[4], 1, 1 << 20, "height");
    const auto maxval = static_cast<std::uint32_t>(parseNumber(argv[5], 1, 65535, "maxval"));
    const auto seed = static_cast<std::uint64_t>(parseNumber(argv[6], 0, 1L << 30, "seed"));
    std::FILE* out = std::fopen(argv[7], "wb");
    if (!out) fail(std::string("cannot open '") + argv[7] + "': " + std::strerror(errno));

    const int channels = colour ? 3 : 1;
    std::fprintf(out, "P%c\n%ld %ld\n%u\n", colour ? (raw ? '6' : '3') : (raw ? '5' : '2'), width, height, maxval);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ (seed * 0xD1B54A32D192ED03ULL);
    if (state == 0) state = 1;
    std::vector<unsigned char> line;
    for (long y = 0; y < height; ++y) {
        line.clear();
        int lineChars = 0;
        for (long x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                std::uint32_t v = sampleAt(x, y, c, width, height, maxval, seed, &state);
                if (raw) {
                    if (maxval > 255) line.push_back(static_cast<unsigned char>(v >> 8));
                    line.push_back(static_cast<unsigned char>(v & 0xff));
                    continue;
                }
                char digits[8];
                int n = std::snprintf(digits, sizeof digits, "%u", v);
                // Plain lines stay within 70 characters.
                if (lineChars > 0 && lineChars + 1 + n > 70) {
                    line.push_back('\n');
                    lineChars = 0;
                } else if (lineChars > 0) {
                    line.push_back(' ');
                    ++lineChars;
                }
                line.insert(line.end(), digits, digits + n);
                lineChars += n;
            }
        }
        if (!raw) line.push_back('\n');
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) fail("write error");
    }
    if (std::fclose(out) != 0) fail("write error");
    return 0;
}
