#pragma once
// Eight lanes with AVX2 for the hottest per-pixel loops, beside their
// four-lane form (Lanes.h): twice the lanes, and gathers that fetch eight
// table entries with one instruction. The same rule holds: each lane gives
// what the one-value form gives, the same operations in the same order.
// Functions here are compiled for AVX2 only (target attribute, no FMA, so
// nothing is contracted) and may be called only when `haveAvx2()` says so;
// other processors take the four-lane loops.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANTA_LANES8 1
#include <cstdint>
#include <immintrin.h>

namespace orvanta::lanes8 {

inline bool haveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

#define ORVANTA_AVX2 __attribute__((target("avx2")))

// The four 16-bit channels of eight RGBA pixels as 32-bit ints, one vector
// per channel. Lanes hold the pixels in the order 0 4 1 5 2 6 3 7, which
// `interleave` undoes; per-lane arithmetic does not care.
struct Channels {
    __m256i c[4];
};

ORVANTA_AVX2 inline Channels deinterleave(const std::uint16_t *p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));      // pixels 0…3
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 16)); // pixels 4…7
    const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
    Channels out;
    for (int c = 0; c < 4; ++c) {
        const __m256i lo = _mm256_and_si256(_mm256_srli_epi64(a, 16 * c), low16);
        const __m256i hi = _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(b, 16 * c), low16), 32);
        out.c[c] = _mm256_blend_epi32(lo, hi, 0xAA);
    }
    return out;
}

// Eight RGBA pixels from channel vectors in `deinterleave`'s order; every
// value must lie in 0…65535.
ORVANTA_AVX2 inline void interleave(const __m256i r, const __m256i g, const __m256i b, const __m256i a,
                                    std::uint16_t *q) {
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i high32 = _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000ull));
    // Even lanes are pixels 0…3, odd lanes pixels 4…7.
    const __m256i first = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(r, low32), _mm256_slli_epi64(_mm256_and_si256(g, low32), 16)),
        _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(b, low32), 32), _mm256_slli_epi64(a, 48)));
    const __m256i second = _mm256_or_si256(
        _mm256_or_si256(_mm256_srli_epi64(r, 32), _mm256_srli_epi64(_mm256_and_si256(g, high32), 16)),
        _mm256_or_si256(_mm256_and_si256(b, high32), _mm256_slli_epi64(_mm256_and_si256(a, high32), 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 16), second);
}

// The same for channel vectors whose lanes hold the pixels in order 0…7.
ORVANTA_AVX2 inline void interleaveInOrder(const __m256i r, const __m256i g, const __m256i b, const __m256i a,
                                           std::uint16_t *q) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    interleave(_mm256_permutevar8x32_epi32(r, order), _mm256_permutevar8x32_epi32(g, order),
               _mm256_permutevar8x32_epi32(b, order), _mm256_permutevar8x32_epi32(a, order), q);
}

// static_cast<int> of each lane (truncation toward zero).
ORVANTA_AVX2 inline __m256i truncate(__m256 v) {
    return _mm256_cvttps_epi32(v);
}

// m ? a : b, per lane, m from a comparison.
ORVANTA_AVX2 inline __m256 pick(__m256 m, __m256 a, __m256 b) {
    return _mm256_blendv_ps(b, a, m);
}

} // namespace orvanta::lanes8
#endif
