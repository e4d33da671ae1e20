// png_unfilter.cpp: PNG's filters undone (see png_unfilter.h).
//
// Sub, Average and Paeth chain each pixel to the one before it, so they run
// a pixel at a time; with SSE2 a whole pixel of 3, 4, 6 or 8 bytes is one
// register, its bytes worked on side by side. The bytes loaded past its end
// (the fourth of a 3-byte pixel) are worked on too, each on its own, and
// never reach the pixel's own. The result goes to a buffer of its own: a
// 4-byte store of a 3-byte pixel writes a byte that the next pixel's store
// overwrites, and a load never waits on a store that overlaps it only in
// part, which undoing the filter in place made every pixel do.
#include "png_unfilter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

inline unsigned char paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    if (pb <= pc) return static_cast<unsigned char>(b);
    return static_cast<unsigned char>(c);
}

void unfilterPortable(int filter, const unsigned char* raw, const unsigned char* prior, unsigned char* out,
                      std::size_t n, std::size_t bpp) {
    const std::size_t first = bpp < n ? bpp : n;
    switch (filter) {
        case 1:
            for (std::size_t i = 0; i < first; ++i) out[i] = raw[i];
            for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<unsigned char>(raw[i] + out[i - bpp]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(raw[i] + prior[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<unsigned char>(raw[i] + (prior[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i)
                out[i] = static_cast<unsigned char>(raw[i] + ((out[i - bpp] + prior[i]) >> 1));
            break;
        case 4:
            for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<unsigned char>(raw[i] + prior[i]);
            for (std::size_t i = bpp; i < n; ++i)
                out[i] = static_cast<unsigned char>(raw[i] + paeth(out[i - bpp], prior[i], prior[i - bpp]));
            break;
        default: std::memcpy(out, raw, n); break;
    }
}

#ifdef __SSE2__

// One pixel of BPP bytes in the low bytes of a register, and the bytes
// after it up to 4 or 8.
template <int BPP>
inline __m128i loadPixel(const unsigned char* p) {
    if constexpr (BPP <= 4) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    }
}

template <int BPP>
inline void storePixel(unsigned char* p, __m128i v) {
    if constexpr (BPP <= 4) {
        const std::int32_t x = _mm_cvtsi128_si32(v);
        std::memcpy(p, &x, 4);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    }
}

template <int BPP>
void subSse2(const unsigned char* raw, unsigned char* out, std::size_t n) {
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += BPP) {
        a = _mm_add_epi8(loadPixel<BPP>(raw + i), a);
        storePixel<BPP>(out + i, a);
    }
}

// Average, rounded down, carried from pixel to pixel in two steps: pavgb
// rounds up, but on the complements it gives the complement of the sum
// halved and rounded down, 255 - (a + b) / 2; so the complement of the
// result, (a + b) / 2 - x complemented, is that minus x, and the result its
// complement again, off the chain.
template <int BPP>
void averageSse2(const unsigned char* raw, const unsigned char* prior, unsigned char* out, std::size_t n) {
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i notA = ones;
    for (std::size_t i = 0; i < n; i += BPP) {
        const __m128i x = loadPixel<BPP>(raw + i);
        const __m128i notB = _mm_xor_si128(loadPixel<BPP>(prior + i), ones);
        notA = _mm_sub_epi8(_mm_avg_epu8(notA, notB), x);
        storePixel<BPP>(out + i, _mm_xor_si128(notA, ones));
    }
}

// Paeth's predictor without its three distances: with lo and hi the smaller
// and larger of a and b and t = 3c - a - b, it is lo where hi <= t (c at
// least as far above the pair as p = a + b - c is below it), else hi where
// t <= lo, else c. Only t, lo and hi wait on the pixel before, which leaves
// that pixel's chain four steps shorter than the distances do; the
// unfilter's test checks every a, b and c.
template <int BPP>
void paethSse2(const unsigned char* raw, const unsigned char* prior, unsigned char* out, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // 16-bit lanes
    for (std::size_t i = 0; i < n; i += BPP) {
        const __m128i x = _mm_unpacklo_epi8(loadPixel<BPP>(raw + i), zero);
        const __m128i b = _mm_unpacklo_epi8(loadPixel<BPP>(prior + i), zero);
        const __m128i threeCLessB = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(c, c), c), b);
        // A saturating subtraction (t never reaches the limits) that the
        // compiler does not reassociate: as a plain one it became
        // 3c - (a + b), with a two steps further from t.
        const __m128i t = _mm_subs_epi16(threeCLessB, a);
        const __m128i lo = _mm_min_epi16(a, b);
        const __m128i hi = _mm_max_epi16(a, b);
        const __m128i cUnlessLo = _mm_cmpgt_epi16(hi, t);  // else lo
        const __m128i loOrC = _mm_or_si128(_mm_and_si128(cUnlessLo, c), _mm_andnot_si128(cUnlessLo, lo));
        const __m128i notHi = _mm_cmpgt_epi16(t, lo);  // else hi
        const __m128i predictor = _mm_or_si128(_mm_and_si128(notHi, loOrC), _mm_andnot_si128(notHi, hi));
        // Byte-wise: the low bytes add modulo 256, the high ones stay zero.
        a = _mm_add_epi8(x, predictor);
        storePixel<BPP>(out + i, _mm_packus_epi16(a, zero));
        c = b;
    }
}

void upSse2(const unsigned char* raw, const unsigned char* prior, unsigned char* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i) out[i] = static_cast<unsigned char>(raw[i] + prior[i]);
}

template <int BPP>
bool unfilterSse2(int filter, const unsigned char* raw, const unsigned char* prior, unsigned char* out,
                  std::size_t n) {
    switch (filter) {
        case 1: subSse2<BPP>(raw, out, n); return true;
        case 3: averageSse2<BPP>(raw, prior, out, n); return true;
        case 4: paethSse2<BPP>(raw, prior, out, n); return true;
        default: return false;
    }
}

#endif

}  // namespace

void png_unfilter_portable(int filter, const unsigned char* raw, const unsigned char* prior, unsigned char* out,
                           std::size_t n, int bpp) {
    unfilterPortable(filter, raw, prior, out, n, static_cast<std::size_t>(bpp));
}

void png_unfilter(int filter, const unsigned char* raw, const unsigned char* prior, unsigned char* out, std::size_t n,
                  int bpp) {
#ifdef __SSE2__
    if (filter == 2) {
        upSse2(raw, prior, out, n);
        return;
    }
    bool done = false;
    switch (bpp) {
        case 3: done = unfilterSse2<3>(filter, raw, prior, out, n); break;
        case 4: done = unfilterSse2<4>(filter, raw, prior, out, n); break;
        case 6: done = unfilterSse2<6>(filter, raw, prior, out, n); break;
        case 8: done = unfilterSse2<8>(filter, raw, prior, out, n); break;
        default: break;
    }
    if (done) return;
#endif
    unfilterPortable(filter, raw, prior, out, n, static_cast<std::size_t>(bpp));
}
