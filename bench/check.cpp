// check.cpp: tells whether a tool's output is really the composite the
// benchmark asked for, so that no timing comes from a tool that did less
// work. It has a reader of its own, independent of the image library under
// test.
//
//     inlayer-bench-check [--psnr OUTSIDE INSIDE] UNDERLYING OVERLAY ALPHA|- X Y OPACITY raw|plain OUTPUT
//
// The output must have the underlying image's size and maxval, the larger of
// the two types, and the named form. Outside the overlay's rectangle (placed at
// X, Y and clipped) every sample must equal the underlying one exactly. Inside,
// each sample must lie within a small tolerance of U * (1 - w) + O * w, with w
// the opacity times the alpha sample over the alpha maxval: peers round, and
// weigh by 128/255 instead of one half, a little differently. At least a
// quarter of the covered samples must differ from the underlying image.
//
// With --psnr, for an output that went through a lossy format (a JPEG
// decoded again), no sample is expected exactly: instead the peak
// signal-to-noise ratio against the same expectation (U outside, the blend
// inside) must reach OUTSIDE decibels outside the rectangle and INSIDE
// inside it. The two are judged apart, so that the untouched photo's many
// pixels cannot hide a missing or misplaced overlay; and apart because the
// overlay is encoded for the first time where the photo is encoded again,
// which costs it more.
// Exit status 0 and one "ok" line when all holds; 1 and the first fault
// otherwise.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Image {
    std::FILE* file = nullptr;
    std::string name;
    long width = 0;
    long height = 0;
    std::uint32_t maxval = 0;
    int channels = 0;
    bool raw = false;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "inlayer-bench-check: %s\n", message.c_str());
    std::exit(1);
}

// The next whitespace-separated decimal number, skipping comments.
long readNumber(Image* image) {
    int c = getc_unlocked(image->file);
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != EOF) c = getc_unlocked(image->file);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = getc_unlocked(image->file);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') fail(image->name + ": a number was expected");
    long value = 0;
    while (c >= '0' && c <= '9') {
        if (value > 100000000) fail(image->name + ": a number is too large");
        value = value * 10 + (c - '0');
        c = getc_unlocked(image->file);
    }
    // The one whitespace character after the last header field of a raw
    // image is taken here too, which is what the raster needs.
    return value;
}

void openImage(const char* path, Image* image) {
    image->name = path;
    image->file = std::fopen(path, "rb");
    if (!image->file) fail(std::string("cannot open '") + path + "': " + std::strerror(errno));
    static char* buffers[4];
    static int used = 0;
    if (used < 4) {
        buffers[used] = static_cast<char*>(std::malloc(1 << 20));
        std::setvbuf(image->file, buffers[used++], _IOFBF, 1 << 20);
    }
    if (getc_unlocked(image->file) != 'P') fail(image->name + ": not a PNM image");
    int magic = getc_unlocked(image->file);
    if (magic != '2' && magic != '3' && magic != '5' && magic != '6')
        fail(image->name + ": only PGM and PPM images are checked");
    image->channels = magic == '3' || magic == '6' ? 3 : 1;
    image->raw = magic == '5' || magic == '6';
    image->width = readNumber(image);
    image->height = readNumber(image);
    image->maxval = static_cast<std::uint32_t>(readNumber(image));
    if (image->maxval < 1 || image->maxval > 65535) fail(image->name + ": bad maxval");
}

// Reads one row as three samples per pixel (gray repeated).
void readRow(Image* image, std::vector<std::uint32_t>* row) {
    row->resize(static_cast<std::size_t>(image->width) * 3);
    const std::size_t count = static_cast<std::size_t>(image->width) * image->channels;
    std::vector<std::uint32_t> samples(count);
    if (image->raw) {
        const int bytes = image->maxval > 255 ? 2 : 1;
        std::vector<unsigned char> raw(count * bytes);
        if (std::fread(raw.data(), 1, raw.size(), image->file) != raw.size())
            fail(image->name + ": premature end of file");
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = bytes == 1 ? raw[i] : static_cast<std::uint32_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
    } else {
        for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::uint32_t>(readNumber(image));
    }
    for (long x = 0; x < image->width; ++x)
        for (int c = 0; c < 3; ++c)
            (*row)[x * 3 + c] = samples[x * image->channels + (image->channels == 3 ? c : 0)];
}

void readWhole(Image* image, std::vector<std::uint32_t>* pixels) {
    pixels->clear();
    std::vector<std::uint32_t> row;
    for (long y = 0; y < image->height; ++y) {
        readRow(image, &row);
        pixels->insert(pixels->end(), row.begin(), row.end());
    }
}

long parseLong(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || end == text) fail(std::string("bad ") + what + " '" + text + "'");
    return value;
}

double parseDecibels(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0 && value < 1000)) fail(std::string("bad PSNR '") + text + "'");
    return value;
}

// Peak signal-to-noise ratio in decibels of a squared error summed over
// count samples; infinite for no error.
double psnr(double squaredError, std::uint64_t count, std::uint32_t maxval) {
    if (count == 0 || squaredError == 0) return INFINITY;
    const double meanSquare = squaredError / static_cast<double>(count);
    return 10 * std::log10(static_cast<double>(maxval) * maxval / meanSquare);
}

std::string decibels(double value) {
    if (std::isinf(value)) return "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    double minimumOutside = 0, minimumInside = 0;
    const bool lossy = argc > 1 && std::strcmp(argv[1], "--psnr") == 0;
    if (lossy) {
        if (argc < 4) fail("--psnr needs two numbers of decibels, outside and inside the overlay");
        minimumOutside = parseDecibels(argv[2]);
        minimumInside = parseDecibels(argv[3]);
        argc -= 3;
        argv += 3;
    }
    if (argc != 9)
        fail("usage: inlayer-bench-check [--psnr OUTSIDE INSIDE] UNDERLYING OVERLAY ALPHA|- X Y OPACITY raw|plain "
             "OUTPUT");
    Image under, over, alpha, out;
    openImage(argv[1], &under);
    openImage(argv[2], &over);
    const bool haveAlpha = std::strcmp(argv[3], "-") != 0;
    const long x0 = parseLong(argv[4], "X");
    const long y0 = parseLong(argv[5], "Y");
    char* end = nullptr;
    const double opacity = std::strtod(argv[6], &end);
    if (*end != '\0' || !(opacity >= 0 && opacity <= 1)) fail(std::string("bad opacity '") + argv[6] + "'");
    const bool wantRaw = std::strcmp(argv[7], "raw") == 0;
    openImage(argv[8], &out);

    if (over.maxval != under.maxval) fail("the workload's images must share their maxval");
    if (out.width != under.width || out.height != under.height)
        fail(out.name + ": size " + std::to_string(out.width) + "x" + std::to_string(out.height) + ", expected " +
             std::to_string(under.width) + "x" + std::to_string(under.height));
    if (out.maxval != under.maxval)
        fail(out.name + ": maxval " + std::to_string(out.maxval) + ", expected " + std::to_string(under.maxval));
    const int channels = under.channels > over.channels ? under.channels : over.channels;
    if (out.channels != channels) fail(out.name + ": wrong type (graymap and pixmap confused)");
    if (out.raw != wantRaw) fail(out.name + ": written " + (out.raw ? "raw" : "plain") + ", expected the other form");

    std::vector<std::uint32_t> overPixels, alphaPixels;
    readWhole(&over, &overPixels);
    double alphaMaxval = 1;
    if (haveAlpha) {
        openImage(argv[3], &alpha);
        if (alpha.width != over.width || alpha.height != over.height) fail("the alpha map is not the overlay's size");
        readWhole(&alpha, &alphaPixels);
        alphaMaxval = alpha.maxval;
    }

    const double tolerance = 1.0 + under.maxval / 128.0;
    std::vector<std::uint32_t> underRow, outRow;
    std::uint64_t covered = 0, changed = 0, uncovered = 0;
    double worst = 0, errorInside = 0, errorOutside = 0;
    for (long y = 0; y < under.height; ++y) {
        readRow(&under, &underRow);
        readRow(&out, &outRow);
        const long oy = y - y0;
        for (long x = 0; x < under.width; ++x) {
            const long ox = x - x0;
            const bool inside = oy >= 0 && oy < over.height && ox >= 0 && ox < over.width;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t u = underRow[x * 3 + c], o = outRow[x * 3 + c];
                if (!inside && lossy) {
                    const double difference = static_cast<double>(o) - u;
                    errorOutside += difference * difference;
                    ++uncovered;
                    continue;
                }
                if (!inside) {
                    if (o != u)
                        fail(out.name + ": row " + std::to_string(y) + ", column " + std::to_string(x) +
                             " lies outside the overlay but changed");
                    continue;
                }
                const std::size_t at = static_cast<std::size_t>(oy) * over.width + ox;
                double w = opacity;
                if (haveAlpha) w *= alphaPixels[at * 3] / alphaMaxval;
                const double expected = u * (1 - w) + overPixels[at * 3 + c] * w;
                const double deviation = std::fabs(o - expected);
                if (deviation > worst) worst = deviation;
                if (lossy) {
                    errorInside += deviation * deviation;
                    ++covered;
                    continue;
                }
                if (deviation > tolerance)
                    fail(out.name + ": row " + std::to_string(y) + ", column " + std::to_string(x) + " is " +
                         std::to_string(o) + ", expected about " + std::to_string(expected));
                ++covered;
                if (o != u) ++changed;
            }
        }
    }
    if (std::getc(out.file) != EOF && out.raw) fail(out.name + ": data after the image");
    if (lossy) {
        const double outside = psnr(errorOutside, uncovered, under.maxval);
        const double inside = psnr(errorInside, covered, under.maxval);
        const std::string figures = "PSNR " + decibels(outside) + " dB outside the overlay (at least " +
                                    decibels(minimumOutside) + " wanted), " + decibels(inside) + " dB inside (" +
                                    decibels(minimumInside) + ")";
        if (outside < minimumOutside || inside < minimumInside) fail(out.name + ": " + figures);
        std::printf("ok: %s, largest deviation inside %.2f\n", figures.c_str(), worst);
        return 0;
    }
    if (covered > 0 && changed * 4 < covered)
        fail(out.name + ": only " + std::to_string(changed) + " of " + std::to_string(covered) +
             " covered samples changed");
    std::printf("ok: %llu covered samples, %llu changed, largest deviation %.2f\n",
                static_cast<unsigned long long>(covered), static_cast<unsigned long long>(changed), worst);
    return 0;
}
