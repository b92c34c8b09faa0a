#pragma once
// How noisy a picture is, measured on the picture itself: for the noise
// reduction's thresholds, so that its strength 1 suits the file at hand
// (high at ISO 6400, little at ISO 100) without a table of cameras.
//
// In the square roots of the samples (photon noise nearly the same at every
// level there), per component — the mean of the three roots and the
// differences red − green and blue − green — and per scale of the à-trous
// wavelet (B3 spline): in each of up to 32 × 32 blocks of 16 × 16 pixels
// spread across the picture, the median absolute coefficient of the two
// finest scales divided by 0.6745 (a Gaussian's); the picture's is the
// tenth percentile of its blocks'. A block with texture or edges says more
// than its noise: on a photograph of fir needles, the median block took
// the needles for noise and the lower quartile still smeared them; the
// tenth percentile finds the wall and the floor. On pure noise it reads
// about 0.9 of the deviation (a block's median varies by some 8 %), the
// safe side. Coarser scales follow the second by the ratios white noise
// keeps from scale to scale.

#include <cstddef>
#include <cstdint>

namespace orvanta {

struct NoiseLevels {
    static constexpr int kScales = 5;
    // The deviation of each scale's coefficients, in square-root units of
    // full scale: the mean of the roots, then the two differences.
    float deviation[3][kScales] = {};
};

// For a picture of samplesPerPixel (3 or 4) 16-bit samples per pixel,
// rowStride samples from one row to the next.
NoiseLevels estimateNoise(const std::uint16_t *pixels, int width, int height, int samplesPerPixel,
                          std::size_t rowStride);

// The non-negative garrote of squared threshold t2: d − t2 / d where
// d² > t2, else 0 (small coefficients go, large ones keep nearly all).
inline float garrote(float d, float t2) {
    const float d2 = d * d;
    return d2 > t2 ? d - t2 / d : 0.f;
}

// One à-trous smoothing of a width × height plane, taps 2^scale apart,
// clamped at the plane's edges: the [1 4 6 4 1] / 16 spline across the rows,
// then down the columns. tmp holds width × height floats.
void atrousSmooth(const float *in, float *out, float *tmp, int width, int height, int scale);
// The same, and sum += garrote(in − out, t2).
void atrousShrink(const float *in, float *out, float *sum, float t2, float *tmp, int width, int height,
                  int scale);

// Per-pixel loops built twice, for AVX2 and for any x86-64, the one for the
// processor chosen when the program loads. Not under ThreadSanitizer: the
// choice is made by a resolver that runs before its runtime is up, and the
// program crashes on start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ORVANTA_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define ORVANTA_WIDE_VECTORS
#endif

} // namespace orvanta
