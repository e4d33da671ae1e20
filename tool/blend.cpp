// blend.cpp: the blend. Built with floating-point contraction off, so no
// compiler fuses a multiply and an add and every build gives the same bits.
//
// The loops are written for the vectoriser: no branch inside them, the weight
// hoisted when it is the same for every pixel, and samples converted through
// signed 32-bit integers, which have vector instructions where unsigned ones
// need long sequences. Samples never exceed 65535, so the signed conversions
// give exactly the doubles and integers the unsigned ones would.
//
// The overlay's samples come as one or two bytes, one or three a pixel: each
// loop is a template on that layout, so that every layout runs a loop of its
// own with the arithmetic written once. A grey overlay's one sample is mixed
// into each of the underlying pixel's three, as a pixel holding it three
// times would be.
#include "blend.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <typename Sample>
inline double wide(Sample v) {
    return static_cast<double>(static_cast<std::int32_t>(v));
}

// U * (1 - w) + O * w + 0.5, truncated; keep is 1 - w.
template <typename Sample>
inline pnm_sample mix(pnm_sample under, Sample over, double keep, double w) {
    const double v = wide(under) * keep + wide(over) * w + 0.5;
    return static_cast<pnm_sample>(static_cast<std::int32_t>(v));
}

// Where sample k (0 red, 1 green, 2 blue) of a pixel lies among its Channels.
template <int Channels>
constexpr int channelOf(int k) {
    return Channels == 3 ? k : 0;
}

template <int Channels, typename Sample>
void blendUniform(pnm_pixel* __restrict__ row, const Sample* __restrict__ overlay, int count, double w) {
    const double keep = 1.0 - w;
    for (int i = 0; i < count; ++i) {
        const Sample* o = overlay + Channels * i;
        row[i].r = mix(row[i].r, o[channelOf<Channels>(0)], keep, w);
        row[i].g = mix(row[i].g, o[channelOf<Channels>(1)], keep, w);
        row[i].b = mix(row[i].b, o[channelOf<Channels>(2)], keep, w);
    }
}

// Pixels blended per stretch: their weights fit in a small stack array.
constexpr int WEIGHT_CHUNK = 256;

// The weights come first, for a stretch of pixels at a time, in a loop of
// their own: mixing one alpha sample a pixel with three colour samples in one
// loop keeps the vectoriser from either.
template <int Channels, typename Sample, typename AlphaSample>
void blendWeighted(pnm_pixel* __restrict__ row, const Sample* __restrict__ overlay,
                   const AlphaSample* __restrict__ alpha, int count, double maxval, bool invert, double opacity) {
    // Three copies of each weight, one a sample: the blend loop below then
    // reads its operands in the same pattern as the uniform one, which is
    // what lets it run as vector code.
    double weight[3 * WEIGHT_CHUNK];
    const double flip = invert ? 1.0 : 0.0;
    for (int start = 0; start < count; start += WEIGHT_CHUNK) {
        const int n = count - start < WEIGHT_CHUNK ? count - start : WEIGHT_CHUNK;
        for (int i = 0; i < n; ++i) {
            const double w = wide(alpha[start + i]) / maxval;
            // A select rather than a branch: 1 - w is computed either way.
            const double weighted = (flip != 0.0 ? 1.0 - w : w) * opacity;
            weight[3 * i] = weighted;
            weight[3 * i + 1] = weighted;
            weight[3 * i + 2] = weighted;
        }
        pnm_pixel* __restrict__ u = row + start;
        const Sample* __restrict__ o = overlay + static_cast<std::ptrdiff_t>(Channels) * start;
        for (int i = 0; i < n; ++i) {
            const double* w = weight + 3 * i;
            const Sample* p = o + Channels * i;
            u[i].r = mix(u[i].r, p[channelOf<Channels>(0)], 1.0 - w[0], w[0]);
            u[i].g = mix(u[i].g, p[channelOf<Channels>(1)], 1.0 - w[1], w[1]);
            u[i].b = mix(u[i].b, p[channelOf<Channels>(2)], 1.0 - w[2], w[2]);
        }
    }
}

// One pixel "over" an underlying pixel whose alpha is ua (0 to 1); o points
// at the overlay pixel's samples.
template <int Channels, typename Sample>
inline void over(pnm_pixel* u, pnm_sample* ualpha, const Sample* o, double w, double maxval) {
    const double ua = wide(*ualpha) / maxval;
    const double a = w + ua * (1.0 - w);
    if (a == 0.0) return;  // nothing shows: the pixel keeps its samples
    const auto colour = [&](pnm_sample under, Sample overSample) {
        const double v = (wide(overSample) * w + wide(under) * ua * (1.0 - w)) / a + 0.5;
        return static_cast<pnm_sample>(static_cast<std::int32_t>(v));
    };
    u->r = colour(u->r, o[channelOf<Channels>(0)]);
    u->g = colour(u->g, o[channelOf<Channels>(1)]);
    u->b = colour(u->b, o[channelOf<Channels>(2)]);
    *ualpha = static_cast<pnm_sample>(static_cast<std::int32_t>(a * maxval + 0.5));
}

template <int Channels, typename Sample, typename AlphaSample>
void blendOver(pnm_pixel* row, pnm_sample* rowAlpha, const Sample* overlay, const AlphaSample* alpha, int count,
               pnm_sample alphaMaxval, unsigned int invert, float opacity, pnm_sample maxval) {
    // The weights as blendSpan computes them, operation for operation.
    const double opacityWide = static_cast<double>(opacity);
    const double alphaMax = static_cast<double>(alphaMaxval);
    const double maxvalWide = static_cast<double>(maxval);
    for (int i = 0; i < count; ++i) {
        double w = opacityWide;
        if (alpha) {
            const double m = wide(alpha[i]) / alphaMax;
            w = (invert ? 1.0 - m : m) * opacityWide;
        }
        over<Channels>(&row[i], &rowAlpha[i], overlay + Channels * i, w, maxvalWide);
    }
}

template <int Channels, typename Sample>
void blendLaidOut(pnm_pixel* row, const void* overlay, const void* alpha, int count, int alphaBytes,
                  pnm_sample alphaMaxval, unsigned int invert, float opacity) {
    const Sample* samples = static_cast<const Sample*>(overlay);
    const double opacityWide = static_cast<double>(opacity);
    const double alphaMax = static_cast<double>(alphaMaxval);
    if (!alpha)
        blendUniform<Channels>(row, samples, count, opacityWide);
    else if (alphaBytes == 1)
        blendWeighted<Channels>(row, samples, static_cast<const std::uint8_t*>(alpha), count, alphaMax,
                                invert != 0, opacityWide);
    else
        blendWeighted<Channels>(row, samples, static_cast<const std::uint16_t*>(alpha), count, alphaMax,
                                invert != 0, opacityWide);
}

template <int Channels, typename Sample>
void blendOverLaidOut(pnm_pixel* row, pnm_sample* rowAlpha, const void* overlay, const void* alpha, int count,
                      int alphaBytes, pnm_sample alphaMaxval, unsigned int invert, float opacity,
                      pnm_sample maxval) {
    const Sample* samples = static_cast<const Sample*>(overlay);
    if (!alpha)
        blendOver<Channels>(row, rowAlpha, samples, static_cast<const std::uint8_t*>(nullptr), count, alphaMaxval,
                            invert, opacity, maxval);
    else if (alphaBytes == 1)
        blendOver<Channels>(row, rowAlpha, samples, static_cast<const std::uint8_t*>(alpha), count, alphaMaxval,
                            invert, opacity, maxval);
    else
        blendOver<Channels>(row, rowAlpha, samples, static_cast<const std::uint16_t*>(alpha), count, alphaMaxval,
                            invert, opacity, maxval);
}

}  // namespace

void blendSpan(pnm_pixel* row, const void* overlay, const void* alpha, int count, const OverlayLayout* layout,
               pnm_sample alphaMaxval, unsigned int invert, float opacity) {
    const int alphaBytes = layout->alphaBytes;
    if (layout->channels == 1 && layout->sampleBytes == 1)
        blendLaidOut<1, std::uint8_t>(row, overlay, alpha, count, alphaBytes, alphaMaxval, invert, opacity);
    else if (layout->channels == 1)
        blendLaidOut<1, std::uint16_t>(row, overlay, alpha, count, alphaBytes, alphaMaxval, invert, opacity);
    else if (layout->sampleBytes == 1)
        blendLaidOut<3, std::uint8_t>(row, overlay, alpha, count, alphaBytes, alphaMaxval, invert, opacity);
    else
        blendLaidOut<3, std::uint16_t>(row, overlay, alpha, count, alphaBytes, alphaMaxval, invert, opacity);
}

void blendSpanCmyk(unsigned char* row, const unsigned char* overlay, const void* alpha, int count, int alphaBytes,
                   pnm_sample alphaMaxval, unsigned int invert, float opacity) {
    // The weights as blendSpan computes them, operation for operation.
    const double opacityWide = static_cast<double>(opacity);
    const double alphaMax = static_cast<double>(alphaMaxval);
    const auto* alpha8 = static_cast<const std::uint8_t*>(alpha);
    const auto* alpha16 = static_cast<const std::uint16_t*>(alpha);
    for (int i = 0; i < count; ++i) {
        double w = opacityWide;
        if (alpha) {
            const double m = (alphaBytes == 1 ? wide(alpha8[i]) : wide(alpha16[i])) / alphaMax;
            w = (invert ? 1.0 - m : m) * opacityWide;
        }
        const double keep = 1.0 - w;
        for (int k = 0; k < 4; ++k)
            row[4 * i + k] = static_cast<unsigned char>(mix(row[4 * i + k], overlay[4 * i + k], keep, w));
    }
}

void blendSpanOver(pnm_pixel* row, pnm_sample* rowAlpha, const void* overlay, const void* alpha, int count,
                   const OverlayLayout* layout, pnm_sample alphaMaxval, unsigned int invert, float opacity,
                   pnm_sample maxval) {
    const int alphaBytes = layout->alphaBytes;
    if (layout->channels == 1 && layout->sampleBytes == 1)
        blendOverLaidOut<1, std::uint8_t>(row, rowAlpha, overlay, alpha, count, alphaBytes, alphaMaxval, invert,
                                          opacity, maxval);
    else if (layout->channels == 1)
        blendOverLaidOut<1, std::uint16_t>(row, rowAlpha, overlay, alpha, count, alphaBytes, alphaMaxval, invert,
                                           opacity, maxval);
    else if (layout->sampleBytes == 1)
        blendOverLaidOut<3, std::uint8_t>(row, rowAlpha, overlay, alpha, count, alphaBytes, alphaMaxval, invert,
                                          opacity, maxval);
    else
        blendOverLaidOut<3, std::uint16_t>(row, rowAlpha, overlay, alpha, count, alphaBytes, alphaMaxval, invert,
                                           opacity, maxval);
}

namespace {

// Scale of the integer weights: 2^15, the most that keeps each weight, and
// each sample's product with it, within the 16-bit operands of the vector
// multiply-add.
constexpr int WEIGHT_SHIFT = 15;
constexpr long WEIGHT_ONE = 1L << WEIGHT_SHIFT;

// Integer weights that give every entry of the table, if any near the real
// ones do. For each pair the right bias lies in one interval; what lies in
// all of them works for every pair.
bool findLinear(BlendTable* table, double keep, double w) {
    const double keepScaled = keep * static_cast<double>(WEIGHT_ONE);
    const double overScaled = w * static_cast<double>(WEIGHT_ONE);
    for (const long a : {static_cast<long>(keepScaled), static_cast<long>(keepScaled) + 1}) {
        for (const long b : {static_cast<long>(overScaled), static_cast<long>(overScaled) + 1}) {
            if (a < 0 || b < 0 || a >= WEIGHT_ONE || b >= WEIGHT_ONE) continue;
            long low = LONG_MIN, high = LONG_MAX;
            for (long u = 0; u < 256 && low <= high; ++u)
                for (long o = 0; o < 256; ++o) {
                    const long sum = u * a + o * b;
                    const long r = table->mixed[u * 256 + o];
                    low = std::max(low, r * WEIGHT_ONE - sum);
                    high = std::min(high, (r + 1) * WEIGHT_ONE - 1 - sum);
                }
            if (low <= high) {
                table->keepWeight = static_cast<int>(a);
                table->overWeight = static_cast<int>(b);
                table->bias = static_cast<int>(low);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void blendtable_build(BlendTable* table, float opacity) {
    const double w = static_cast<double>(opacity);
    const double keep = 1.0 - w;
    for (int u = 0; u < 256; ++u)
        for (int o = 0; o < 256; ++o)
            table->mixed[u * 256 + o] = static_cast<unsigned char>(
                mix(static_cast<pnm_sample>(u), static_cast<std::uint8_t>(o), keep, w));
    table->linear = findLinear(table, keep, w);
}

void blendSpanTable(pnm_pixel* row, const unsigned char* overlay, int count, int channels, const BlendTable* table) {
    const unsigned char* mixed = table->mixed;
    if (channels == 1) {
        for (int i = 0; i < count; ++i) {
            const unsigned int o = overlay[i];
            row[i].r = mixed[row[i].r << 8 | o];
            row[i].g = mixed[row[i].g << 8 | o];
            row[i].b = mixed[row[i].b << 8 | o];
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        const unsigned char* o = overlay + 3 * i;
        row[i].r = mixed[row[i].r << 8 | o[0]];
        row[i].g = mixed[row[i].g << 8 | o[1]];
        row[i].b = mixed[row[i].b << 8 | o[2]];
    }
}

void blendBytes(unsigned char* samples, const unsigned char* overlay, std::size_t count, const BlendTable* table) {
    std::size_t i = 0;
    if (table->linear) {
        const int keepWeight = table->keepWeight, overWeight = table->overWeight, bias = table->bias;
#if defined(__SSE2__)
        // Each pair (U, O) as two 16-bit lanes, multiplied by the pair of
        // weights and summed in one 32-bit lane.
        const __m128i weights = _mm_set1_epi32(overWeight << 16 | keepWeight);
        const __m128i add = _mm_set1_epi32(bias);
        const __m128i zero = _mm_setzero_si128();
        const auto blend4 = [&](__m128i pairs) {
            return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, weights), add), WEIGHT_SHIFT);
        };
        for (; i + 16 <= count; i += 16) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
            const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(overlay + i));
            const __m128i uLow = _mm_unpacklo_epi8(u, zero), uHigh = _mm_unpackhi_epi8(u, zero);
            const __m128i oLow = _mm_unpacklo_epi8(o, zero), oHigh = _mm_unpackhi_epi8(o, zero);
            const __m128i low = _mm_packs_epi32(blend4(_mm_unpacklo_epi16(uLow, oLow)),
                                                blend4(_mm_unpackhi_epi16(uLow, oLow)));
            const __m128i high = _mm_packs_epi32(blend4(_mm_unpacklo_epi16(uHigh, oHigh)),
                                                 blend4(_mm_unpackhi_epi16(uHigh, oHigh)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_packus_epi16(low, high));
        }
#endif
        for (; i < count; ++i)
            samples[i] = static_cast<unsigned char>((samples[i] * keepWeight + overlay[i] * overWeight + bias) >>
                                                    WEIGHT_SHIFT);
        return;
    }
    const unsigned char* mixed = table->mixed;
    for (; i < count; ++i) samples[i] = mixed[static_cast<unsigned int>(samples[i]) << 8 | overlay[i]];
}
