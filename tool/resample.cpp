// resample.cpp: Lanczos-3 resampling of the overlay and its weight map, on
// premultiplied weights, in two passes: each input row filtered along its
// length once into a ring of rows, and each output row a weighted sum of
// the ring's rows. Memory: the two output planes, the weights, and a ring
// of as many output-width rows as the column filter has taps.
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

// Lanczos-3: three lobes of sinc on either side.
constexpr double LOBES = 3.0;

// The coefficients of sin(pi f) = f * (c0 + f^2 * (c1 + f^2 * (c2 + ...)))
// for |f| <= 1/2: the Taylor series of sin at pi f, c0 = pi and
// c[k] = -c[k-1] * pi^2 / ((2k) (2k + 1)). The first term left out,
// (pi/2)^25 / 25!, is below 10^-20, far under a double's last place at
// sin's size. Computed by the same double operations everywhere.
constexpr int SIN_TERMS = 12;

struct SinCoefficients {
    double c[SIN_TERMS];
    SinCoefficients() {
        c[0] = PI;
        for (int k = 1; k < SIN_TERMS; ++k) c[k] = -c[k - 1] * (PI * PI) / static_cast<double>((2 * k) * (2 * k + 1));
    }
};

// The taps of one axis: for output position o, count[o] input positions
// from first[o] on, with weights from weights[offset[o]] on (summing to 1).
struct Taps {
    std::vector<int> first, count;
    std::vector<std::size_t> offset;
    std::vector<double> weights;
    int widest = 0;
};

void computeTaps(int inLength, int outLength, Taps* taps) {
    const double scale = static_cast<double>(inLength) / outLength;
    const double stretch = scale > 1 ? scale : 1.0;
    const double support = LOBES * stretch;
    taps->first.resize(static_cast<std::size_t>(outLength));
    taps->count.resize(static_cast<std::size_t>(outLength));
    taps->offset.resize(static_cast<std::size_t>(outLength));
    taps->weights.clear();
    taps->widest = 0;
    for (int o = 0; o < outLength; ++o) {
        const double centre = (o + 0.5) * scale;
        const double low = std::floor(centre - support), high = std::ceil(centre + support);
        const int first = low < 0 ? 0 : static_cast<int>(low);
        const int end = high > inLength ? inLength : static_cast<int>(high);
        const std::size_t offset = taps->weights.size();
        double sum = 0;
        for (int i = first; i < end; ++i) {
            const double w = resample_lanczos3((i + 0.5 - centre) / stretch);
            taps->weights.push_back(w);
            sum += w;
        }
        int count = end - first;
        if (!(sum != 0)) {
            // No tap has weight (never seen; a guard): the nearest pixel.
            taps->weights.resize(offset);
            taps->weights.push_back(1.0);
            const int nearest = static_cast<int>(centre);
            taps->first[static_cast<std::size_t>(o)] = nearest < inLength ? nearest : inLength - 1;
            count = 1;
        } else {
            for (std::size_t k = offset; k < taps->weights.size(); ++k) taps->weights[k] /= sum;
            taps->first[static_cast<std::size_t>(o)] = first;
        }
        taps->count[static_cast<std::size_t>(o)] = count;
        taps->offset[static_cast<std::size_t>(o)] = offset;
        taps->widest = std::max(taps->widest, count);
    }
}

// Sample i of a plane's row, whatever its width.
inline double sampleAt(const unsigned char* row, int sampleBytes, std::size_t i) {
    if (sampleBytes == 1) return row[i];
    return reinterpret_cast<const std::uint16_t*>(row)[i];
}

// A filtered value as a sample: nearest level, halves up, within 0 to maxval.
inline unsigned int toSample(double v, pnm_sample maxval) {
    if (!(v > 0)) return 0;
    if (v >= maxval) return maxval;
    return static_cast<unsigned int>(v + 0.5);
}

inline void storeSample(unsigned char* row, int sampleBytes, std::size_t i, unsigned int v) {
    if (sampleBytes == 1)
        row[i] = static_cast<unsigned char>(v);
    else
        reinterpret_cast<std::uint16_t*>(row)[i] = static_cast<std::uint16_t>(v);
}

struct Job {
    const SamplePlane* overlay;
    const SamplePlane* alpha;  // null: no weights
    unsigned int invert;
    int channels;  // of the overlay
    int lanes;     // channels, and one more for the weight when there is one
};

// One row of lanes values a pixel filtered along its length: each output
// lane the sum over the taps in order, first to last.
template <int LANES>
void filterAlong(const Taps* taps, const double* in, double* out) {
    const std::size_t outCols = taps->first.size();
    for (std::size_t o = 0; o < outCols; ++o) {
        const double* w = &taps->weights[taps->offset[o]];
        const double* source = in + static_cast<std::size_t>(taps->first[o]) * LANES;
        double sum[LANES] = {};
        for (int j = 0; j < taps->count[o]; ++j)
            for (int k = 0; k < LANES; ++k) sum[k] += w[j] * source[j * LANES + k];
        for (int k = 0; k < LANES; ++k) out[o * LANES + k] = sum[k];
    }
}

// Input row r, premultiplied, filtered along the row into out (outCols x
// lanes values). in is room for the input row's lanes.
void filterRow(const Job* job, int r, const Taps* taps, double* in, double* out) {
    const SamplePlane* overlay = job->overlay;
    const std::size_t lanes = static_cast<std::size_t>(job->lanes);
    const std::size_t channels = static_cast<std::size_t>(job->channels);
    const unsigned char* pixels = plane_row(overlay, r);
    const std::size_t cols = static_cast<std::size_t>(overlay->cols);
    if (job->alpha) {
        const unsigned char* alpha = plane_row(job->alpha, r);
        const double alphaMaxval = job->alpha->maxval;
        for (std::size_t c = 0; c < cols; ++c) {
            double weight = sampleAt(alpha, job->alpha->sampleBytes, c);
            if (job->invert) weight = alphaMaxval - weight;
            for (std::size_t k = 0; k < channels; ++k)
                in[c * lanes + k] = sampleAt(pixels, overlay->sampleBytes, c * channels + k) * weight;
            in[c * lanes + channels] = weight;
        }
    } else {
        for (std::size_t i = 0; i < cols * channels; ++i) in[i] = sampleAt(pixels, overlay->sampleBytes, i);
    }
    switch (job->lanes) {
    case 1: filterAlong<1>(taps, in, out); break;
    case 2: filterAlong<2>(taps, in, out); break;
    case 3: filterAlong<3>(taps, in, out); break;
    default: filterAlong<4>(taps, in, out); break;
    }
}

// One output row's filtered lanes as samples, divided by their weight.
void storeRow(const Job* job, const double* sums, int cols, unsigned char* pixels, unsigned char* alpha,
              const SamplePlane* overlayOut, const SamplePlane* alphaOut) {
    const std::size_t lanes = static_cast<std::size_t>(job->lanes);
    const std::size_t channels = static_cast<std::size_t>(job->channels);
    const pnm_sample maxval = overlayOut->maxval;
    for (std::size_t c = 0; c < static_cast<std::size_t>(cols); ++c) {
        const double* v = sums + c * lanes;
        if (!job->alpha) {
            for (std::size_t k = 0; k < channels; ++k)
                storeSample(pixels, overlayOut->sampleBytes, c * channels + k, toSample(v[k], maxval));
            continue;
        }
        const double weight = v[channels];
        for (std::size_t k = 0; k < channels; ++k)
            storeSample(pixels, overlayOut->sampleBytes, c * channels + k,
                        weight > 0 ? toSample(v[k] / weight, maxval) : 0);
        const unsigned int shown = toSample(weight, alphaOut->maxval);
        storeSample(alpha, alphaOut->sampleBytes, c, job->invert ? alphaOut->maxval - shown : shown);
    }
}

}  // namespace

double resample_sinpi(double x) {
    static const SinCoefficients coefficients;
    // x = n + f with n whole and |f| <= 1/2; the subtraction is exact.
    const double n = std::round(x);
    const double f = x - n;
    const double g = f * f;
    double s = coefficients.c[SIN_TERMS - 1];
    for (int k = SIN_TERMS - 2; k >= 0; --k) s = coefficients.c[k] + g * s;
    s *= f;
    // sin(pi (n + f)) = (-1)^n sin(pi f).
    return std::fmod(n, 2.0) != 0 ? -s : s;
}

double resample_lanczos3(double x) {
    if (x == 0) return 1.0;
    if (!(x > -LOBES && x < LOBES)) return 0.0;
    return LOBES * resample_sinpi(x) * resample_sinpi(x / LOBES) / (PI * PI * x * x);
}

namespace {

void resample(const SamplePlane* overlay, const SamplePlane* alpha, unsigned int invert, int cols, int rows,
              SamplePlane* overlayOut, SamplePlane* alphaOut) {
    plane_free(overlayOut);
    plane_allocate(overlayOut, cols, rows, overlay->channels, overlay->maxval, overlay->format);
    if (alpha) {
        plane_free(alphaOut);
        plane_allocate(alphaOut, cols, rows, 1, alpha->maxval, alpha->format);
    }
    const Job job = {overlay, alpha, invert, overlay->channels, overlay->channels + (alpha ? 1 : 0)};
    Taps across, down;
    computeTaps(overlay->cols, cols, &across);
    computeTaps(overlay->rows, rows, &down);

    const std::size_t lanes = static_cast<std::size_t>(job.lanes);
    const std::size_t outRow = static_cast<std::size_t>(cols) * lanes;
    const std::size_t ringRows = static_cast<std::size_t>(down.widest);
    std::vector<double> in(static_cast<std::size_t>(overlay->cols) * lanes);
    std::vector<double> ring(ringRows * outRow);
    std::vector<double> sums(outRow);
    // Input rows filtered so far: rows next - ringRows to next - 1 are in
    // the ring, row i at slot i % ringRows. The taps' first rows never
    // decrease from one output row to the next, so no row is filtered twice.
    int next = 0;
    for (int o = 0; o < rows; ++o) {
        const std::size_t at = static_cast<std::size_t>(o);
        const int first = down.first[at], count = down.count[at];
        if (next < first) next = first;
        for (; next < first + count; ++next)
            filterRow(&job, next, &across, in.data(), &ring[static_cast<std::size_t>(next) % ringRows * outRow]);
        std::fill(sums.begin(), sums.end(), 0.0);
        const double* w = &down.weights[down.offset[at]];
        for (int j = 0; j < count; ++j) {
            const double* source = &ring[static_cast<std::size_t>(first + j) % ringRows * outRow];
            const double weight = w[j];
            for (std::size_t i = 0; i < outRow; ++i) sums[i] += weight * source[i];
        }
        unsigned char* pixels = overlayOut->bytes + at * overlayOut->rowBytes;
        unsigned char* alphaRow = alpha ? alphaOut->bytes + at * alphaOut->rowBytes : nullptr;
        storeRow(&job, sums.data(), cols, pixels, alphaRow, overlayOut, alpha ? alphaOut : nullptr);
    }
}

// The most taps an output pixel of inLength -> outLength takes (as
// computeTaps finds them: the support on either side of the centre, and
// one more for the ends' rounding), and the taps of all outLength pixels.
void tapBounds(int inLength, int outLength, std::uint64_t* widestP, std::uint64_t* totalP) {
    const double stretch = inLength > outLength ? static_cast<double>(inLength) / outLength : 1.0;
    const double span = std::ceil(2 * LOBES * stretch) + 2;
    const std::uint64_t widest = span < inLength ? static_cast<std::uint64_t>(span) : static_cast<std::uint64_t>(inLength);
    *widestP = widest;
    // Together the taps cover each input pixel about 2 * LOBES times, and
    // each output pixel's rounding a few more.
    const std::uint64_t byOutput = widest * static_cast<std::uint64_t>(outLength);
    const std::uint64_t byInput = static_cast<std::uint64_t>((2 * LOBES + 1) * static_cast<double>(inLength)) +
                                  3 * static_cast<std::uint64_t>(outLength);
    *totalP = byOutput < byInput ? byOutput : byInput;
}

}  // namespace

std::size_t resample_heldbytes(const SamplePlane* overlay, const SamplePlane* alpha, int cols, int rows, bool* fits) {
    const std::uint64_t c = static_cast<std::uint64_t>(cols), r = static_cast<std::uint64_t>(rows);
    const std::uint64_t lanes = static_cast<std::uint64_t>(overlay->channels + (alpha ? 1 : 0));
    std::uint64_t widestAcross, tapsAcross, widestDown, tapsDown;
    tapBounds(overlay->cols, cols, &widestAcross, &tapsAcross);
    tapBounds(overlay->rows, rows, &widestDown, &tapsDown);
    std::uint64_t total = 0;
    bool ok = true;
    // total += a * b * k, or ok false.
    auto add = [&](std::uint64_t a, std::uint64_t b, std::uint64_t k) {
        std::uint64_t product, sum;
        ok = ok && !__builtin_mul_overflow(a, b, &product) && !__builtin_mul_overflow(product, k, &product) &&
             !__builtin_add_overflow(total, product, &sum) && sum <= SIZE_MAX;
        if (ok) total = sum;
    };
    // The output planes.
    add(c * r, static_cast<std::uint64_t>(overlay->channels), static_cast<std::uint64_t>(plane_samplebytes(overlay->maxval)));
    if (alpha) add(c * r, 1, static_cast<std::uint64_t>(plane_samplebytes(alpha->maxval)));
    // The ring of filtered rows, the input row and the sums, in doubles.
    add(widestDown * c, lanes, sizeof(double));
    add(static_cast<std::uint64_t>(overlay->cols) + c, lanes, sizeof(double));
    // The taps: a first, a count and an offset an output pixel, and their
    // weights.
    add(c + r, 1, 2 * sizeof(int) + sizeof(std::size_t));
    add(tapsAcross + tapsDown, 1, sizeof(double));
    *fits = ok;
    return ok ? static_cast<std::size_t>(total) : SIZE_MAX;
}

void plane_resample(const SamplePlane* overlay, const SamplePlane* alpha, unsigned int invert, int cols, int rows,
                    SamplePlane* overlayOut, SamplePlane* alphaOut) {
    // The vectors' allocations fail by throwing; the run ends as any other
    // allocation failure ends it.
    try {
        resample(overlay, alpha, invert, cols, rows, overlayOut, alphaOut);
    } catch (const std::bad_alloc&) {
        pm_error("out of memory: resampling the overlay to %d x %d", cols, rows);
    } catch (const std::length_error&) {
        pm_error("out of memory: resampling the overlay to %d x %d", cols, rows);
    }
}
