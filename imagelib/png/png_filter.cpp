// png_filter.cpp: the row filters and libpng's measure for choosing one.
//
// Choosing a filter for every row means trying all five, which made this
// the largest part of writing a PNG at the quick levels. The sums are
// therefore taken in one pass over the row, without writing any filtered
// bytes, and only the chosen filter is applied afterwards; with SSE2 (every
// x86-64) sixteen bytes go at once. The SSE2 and the portable code give the
// same bytes and the same sums: all of it is integer arithmetic.
#include "png_filter.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// pngfilter_sample_sums: rows shorter than this are summed whole; longer
// ones in this many slices spread over the row, a quarter of it in all.
constexpr std::size_t PNG_SAMPLED_ROW_MIN = 1024;
constexpr std::size_t PNG_SAMPLE_SLICES = 4;

// A filtered byte's absolute value as a signed byte (128 for 0x80).
inline unsigned absSigned(unsigned char v) { return v < 128 ? v : 256u - v; }

inline unsigned char paethPredictor(unsigned a, unsigned b, unsigned c) {
    const int p = static_cast<int>(a + b) - static_cast<int>(c);
    const int pa = p > static_cast<int>(a) ? p - static_cast<int>(a) : static_cast<int>(a) - p;
    const int pb = p > static_cast<int>(b) ? p - static_cast<int>(b) : static_cast<int>(b) - p;
    const int pc = p > static_cast<int>(c) ? p - static_cast<int>(c) : static_cast<int>(c) - p;
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    return static_cast<unsigned char>(pb <= pc ? b : c);
}

// Byte i filtered every way, a, b and c being its neighbours.
inline void filterByte(unsigned x, unsigned a, unsigned b, unsigned c, unsigned char out[5]) {
    out[0] = static_cast<unsigned char>(x);
    out[1] = static_cast<unsigned char>(x - a);
    out[2] = static_cast<unsigned char>(x - b);
    out[3] = static_cast<unsigned char>(x - ((a + b) >> 1));
    out[4] = static_cast<unsigned char>(x - paethPredictor(a, b, c));
}

// Bytes [from, to) of the row, one at a time: the first pixel's (no left
// neighbour) and what is left after the sixteen-byte steps.
void sumBytes(const unsigned char* prior, const unsigned char* row, std::size_t from, std::size_t to,
              std::size_t bpp, std::uint64_t sums[5]) {
    for (std::size_t i = from; i < to; ++i) {
        const bool left = i >= bpp;
        unsigned char f[5];
        filterByte(row[i], left ? row[i - bpp] : 0, prior[i], left ? prior[i - bpp] : 0, f);
        for (int t = 0; t < 5; ++t) sums[t] += absSigned(f[t]);
    }
}

void applyBytes(int type, const unsigned char* prior, const unsigned char* row, std::size_t from, std::size_t to,
                std::size_t bpp, unsigned char* out) {
    for (std::size_t i = from; i < to; ++i) {
        const bool left = i >= bpp;
        unsigned char f[5];
        filterByte(row[i], left ? row[i - bpp] : 0, prior[i], left ? prior[i - bpp] : 0, f);
        out[i] = f[type];
    }
}

#ifdef __SSE2__

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// |v| of each byte read as signed: the smaller of v and -v as unsigned bytes.
inline __m128i absBytes(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

// Sums of the sixteen bytes' absolute values, in the two 64-bit halves.
inline __m128i sumAbs(__m128i v) { return _mm_sad_epu8(absBytes(v), _mm_setzero_si128()); }

// (a + b) >> 1 without overflow: the rounded-up average less the bit that
// rounding added.
inline __m128i averageDown(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor of eight bytes widened to 16 bits: the distances of
// p = a + b - c from a, b and c are |b - c|, |a - c| and |a + b - 2c|.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(ac, bc));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i useC = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
    return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

inline __m128i paethBytes(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(low, high);
}

// The sixteen-byte steps cover [from, end), from being at least bpp, so
// that every byte has its left neighbour; returns end.
std::size_t sumWide(const unsigned char* prior, const unsigned char* row, std::size_t from, std::size_t n,
                    std::size_t bpp, std::uint64_t sums[5]) {
    __m128i acc[5];
    for (__m128i& a : acc) a = _mm_setzero_si128();
    std::size_t i = from;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prior + i), c = load(prior + i - bpp);
        acc[0] = _mm_add_epi64(acc[0], sumAbs(x));
        acc[1] = _mm_add_epi64(acc[1], sumAbs(_mm_sub_epi8(x, a)));
        acc[2] = _mm_add_epi64(acc[2], sumAbs(_mm_sub_epi8(x, b)));
        acc[3] = _mm_add_epi64(acc[3], sumAbs(_mm_sub_epi8(x, averageDown(a, b))));
        acc[4] = _mm_add_epi64(acc[4], sumAbs(_mm_sub_epi8(x, paethBytes(a, b, c))));
    }
    for (int t = 0; t < 5; ++t) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), acc[t]);
        sums[t] += halves[0] + halves[1];
    }
    return i;
}

std::size_t applyWide(int type, const unsigned char* prior, const unsigned char* row, std::size_t n,
                      std::size_t bpp, unsigned char* out) {
    std::size_t i = bpp;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prior + i);
        __m128i predicted;
        switch (type) {
            case PNG_FILTER_SUB: predicted = a; break;
            case PNG_FILTER_UP: predicted = b; break;
            case PNG_FILTER_AVERAGE: predicted = averageDown(a, b); break;
            default: predicted = paethBytes(a, b, load(prior + i - bpp)); break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, predicted));
    }
    return i;
}

#else

std::size_t sumWide(const unsigned char*, const unsigned char*, std::size_t from, std::size_t, std::size_t,
                    std::uint64_t*) {
    return from;
}

std::size_t applyWide(int, const unsigned char*, const unsigned char*, std::size_t, std::size_t bpp,
                      unsigned char*) {
    return bpp;
}

#endif

// Adds the sums of bytes [from, to) of the row.
void sumRange(const unsigned char* prior, const unsigned char* row, std::size_t from, std::size_t to,
              std::size_t bpp, std::uint64_t sums[5]) {
    const std::size_t lead = from < bpp ? (bpp < to ? bpp : to) : from;
    sumBytes(prior, row, from, lead, bpp, sums);
    if (lead == to) return;
    const std::size_t done = sumWide(prior, row, lead, to, bpp, sums);
    sumBytes(prior, row, done, to, bpp, sums);
}

}  // namespace

void pngfilter_sums(const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                    std::uint64_t sums[5]) {
    for (int t = 0; t < 5; ++t) sums[t] = 0;
    sumRange(prior, row, 0, n, bpp == 0 ? 1 : bpp, sums);
}

void pngfilter_sample_sums(const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                           std::uint64_t sums[5]) {
    if (n < PNG_SAMPLED_ROW_MIN) {
        pngfilter_sums(prior, row, n, bpp, sums);
        return;
    }
    for (int t = 0; t < 5; ++t) sums[t] = 0;
    const std::size_t slice = n / (4 * PNG_SAMPLE_SLICES);
    for (std::size_t k = 0; k < PNG_SAMPLE_SLICES; ++k) {
        const std::size_t from = n / PNG_SAMPLE_SLICES * k;
        sumRange(prior, row, from, from + slice, bpp == 0 ? 1 : bpp, sums);
    }
}

int pngfilter_choose(const std::uint64_t sums[5]) {
    int best = 0;
    for (int t = 1; t < 5; ++t)
        if (sums[t] < sums[best]) best = t;
    return best;
}

void pngfilter_apply(int type, const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                     unsigned char* out) {
    if (type == PNG_FILTER_NONE) {
        for (std::size_t i = 0; i < n; ++i) out[i] = row[i];
        return;
    }
    if (bpp == 0) bpp = 1;
    const std::size_t lead = bpp < n ? bpp : n;
    applyBytes(type, prior, row, 0, lead, bpp, out);
    if (lead == n) return;
    const std::size_t done = applyWide(type, prior, row, n, bpp, out);
    applyBytes(type, prior, row, done, n, bpp, out);
}
