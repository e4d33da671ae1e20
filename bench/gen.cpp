// gen.cpp: writes the benchmark's deterministic test images. Gradients keep
// the pictures image-like; seeded noise keeps them from compressing to nothing
// in any cache or file system, so every tool has to move every byte.
//
//     inlayer-bench-gen ppm|pgm raw|plain WIDTH HEIGHT MAXVAL SEED OUTPUT
//     inlayer-bench-gen screen raw WIDTH HEIGHT 255 SEED OUTPUT
//
// The second form draws a screenshot instead (a raw PPM): flat window panels
// with title bars, lines of text-like glyphs with soft edges, and small
// shaded icons, which is what flat graphics give a PNG writer to compress.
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

// A screenshot, drawn row by row: the desktop, panels laid out on a grid by
// the seed, each with a title bar, lines of text in glyphs of 7 x 11 pixels
// (one of 96 random stroke patterns each, drawn with a one-pixel soft edge
// to the right as anti-aliased text has), and a shaded square icon at the
// start of some lines.
void drawScreen(long width, long height, std::uint64_t seed, std::FILE* out) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ (seed * 0xD1B54A32D192ED03ULL);
    if (state == 0) state = 1;
    constexpr int GLYPHS = 96, GW = 7, GH = 11, LINE = 16;
    std::vector<std::uint8_t> glyphs(GLYPHS * GW * GH);
    for (int g = 0; g < GLYPHS; ++g) {
        // Two or three strokes: vertical, horizontal or diagonal.
        const int strokes = 2 + static_cast<int>(nextRandom(&state) % 2);
        for (int k = 0; k < strokes; ++k) {
            const int kind = static_cast<int>(nextRandom(&state) % 3);
            const int at = static_cast<int>(nextRandom(&state) % 5) + 1;
            for (int i = 0; i < GH; ++i) {
                int x = kind == 0 ? at : kind == 1 ? i * GW / GH : (GH - 1 - i) * GW / GH;
                int y = kind == 1 ? (at * 2) : i;
                if (kind == 1) x = i * (GW - 1) / (GH - 1);
                if (x >= 0 && x < GW - 1 && y >= 0 && y < GH) glyphs[(g * GH + y) * GW + x] = 1;
            }
        }
    }
    // The panels: a grid of 4 x 3 cells, each panel inset by a random margin.
    struct Panel {
        long x0, y0, x1, y1;
        unsigned char face[3], bar[3], ink[3];
    };
    std::vector<Panel> panels;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) {
            Panel p;
            p.x0 = width * col / 4 + static_cast<long>(nextRandom(&state) % 40) + 8;
            p.x1 = width * (col + 1) / 4 - static_cast<long>(nextRandom(&state) % 40) - 8;
            p.y0 = height * row / 3 + static_cast<long>(nextRandom(&state) % 40) + 8;
            p.y1 = height * (row + 1) / 3 - static_cast<long>(nextRandom(&state) % 40) - 8;
            const bool dark = nextRandom(&state) % 3 == 0;
            for (int c = 0; c < 3; ++c) {
                p.face[c] = static_cast<unsigned char>(dark ? 30 + nextRandom(&state) % 20 : 235 + nextRandom(&state) % 20);
                p.bar[c] = static_cast<unsigned char>(60 + nextRandom(&state) % 150);
                p.ink[c] = static_cast<unsigned char>(dark ? 200 + nextRandom(&state) % 50 : nextRandom(&state) % 60);
            }
            panels.push_back(p);
        }
    // Each text line's glyphs and length, by panel and line.
    std::vector<unsigned char> line(static_cast<std::size_t>(width) * 3);
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {  // the desktop: a gentle vertical gradient
            line[x * 3] = static_cast<unsigned char>(40 + y * 40 / height);
            line[x * 3 + 1] = static_cast<unsigned char>(70 + y * 30 / height);
            line[x * 3 + 2] = 120;
        }
        for (const Panel& p : panels) {
            if (y < p.y0 || y >= p.y1) continue;
            const long barHeight = 24;
            const bool inBar = y < p.y0 + barHeight;
            for (long x = p.x0; x < p.x1; ++x)
                for (int c = 0; c < 3; ++c) line[x * 3 + c] = inBar ? p.bar[c] : p.face[c];
            if (inBar) continue;
            const long textY = y - p.y0 - barHeight - 6;
            if (textY < 0) continue;
            const long lineIndex = textY / LINE, gy = textY % LINE;
            if (gy >= GH) continue;
            // The line's own random sequence: its length and glyphs.
            std::uint64_t lineState = (seed + 1) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(lineIndex * 7919 + p.x0 * 31 + p.y0);
            if (lineState == 0) lineState = 1;
            const long room = (p.x1 - p.x0 - 16) / GW;
            const long length = room <= 0 ? 0 : static_cast<long>(nextRandom(&lineState) % static_cast<std::uint64_t>(room));
            long x = p.x0 + 8;
            if (nextRandom(&lineState) % 4 == 0) {  // an icon
                for (long i = 0; i < GH && x + i < p.x1; ++i)
                    for (int c = 0; c < 3; ++c)
                        line[(x + i) * 3 + c] = static_cast<unsigned char>(p.bar[c] / 2 + (gy + i) * 8 + c * 20);
                x += GH + GW;
            }
            for (long k = 0; k < length && x + GW < p.x1; ++k, x += GW) {
                const std::uint64_t r = nextRandom(&lineState);
                if (r % 6 == 0) continue;  // a space
                const int g = static_cast<int>(r % GLYPHS);
                for (int gx = 0; gx < GW; ++gx) {
                    const bool on = glyphs[(g * GH + gy) * GW + gx] != 0;
                    const bool edge = !on && gx > 0 && glyphs[(g * GH + gy) * GW + gx - 1] != 0;
                    if (!on && !edge) continue;
                    for (int c = 0; c < 3; ++c)
                        line[(x + gx) * 3 + c] = on ? p.ink[c] : static_cast<unsigned char>((p.ink[c] + p.face[c]) / 2);
                }
            }
        }
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) fail("write error");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) fail("usage: inlayer-bench-gen ppm|pgm|screen raw|plain WIDTH HEIGHT MAXVAL SEED OUTPUT");
    const bool screen = std::strcmp(argv[1], "screen") == 0;
    const bool colour = screen || std::strcmp(argv[1], "ppm") == 0;
    if (!colour && std::strcmp(argv[1], "pgm") != 0) fail("the type must be ppm, pgm or screen");
    const bool raw = std::strcmp(argv[2], "raw") == 0;
    if (!raw && std::strcmp(argv[2], "plain") != 0) fail("the form must be raw or plain");
    const long width = parseNumber(argv[3], 1, 1 << 20, "width");
    const long height = parseNumber(argv[4], 1, 1 << 20, "height");
    const auto maxval = static_cast<std::uint32_t>(parseNumber(argv[5], 1, 65535, "maxval"));
    const auto seed = static_cast<std::uint64_t>(parseNumber(argv[6], 0, 1L << 30, "seed"));
    std::FILE* out = std::fopen(argv[7], "wb");
    if (!out) fail(std::string("cannot open '") + argv[7] + "': " + std::strerror(errno));

    if (screen) {
        if (!raw || maxval != 255) fail("a screenshot is a raw PPM of maxval 255");
        std::fprintf(out, "P6\n%ld %ld\n255\n", width, height);
        drawScreen(width, height, seed, out);
        if (std::fclose(out) != 0) fail("write error");
        return 0;
    }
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
