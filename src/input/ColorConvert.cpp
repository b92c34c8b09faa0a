/*
 * Converts a raw image in place from camera colours to RGB with a 3×4 matrix, storing a luminance
 * in the fourth sample, and writes an oriented copy of it out. colorConvert either spreads a
 * monochrome value over all samples or, row by row, runs the eight-lane AVX2 path when available,
 * then four-lane vectors, then a scalar loop for the rest. Each path does the same sums in the
 * same order, so the result does not depend on which path handled a pixel. orientedHandover maps
 * each output position back through the flip bits to a source pixel and copies its samples.
 */
#include "RawStepsInternal.h"
#include "platform/Lanes.h"
#include "platform/Lanes8.h"

#include <cstdio>

namespace orvanta::rawsteps {

using detail::clip16;

namespace {

// The camera matrix and luminance for as many three-colour pixels as F has
// lanes, lane by lane the arithmetic of the one-pixel loop in colorConvert
// (the same sums in the same order); v receives R, G, B and the luminance.
template <class F, class I>
[[gnu::always_inline]] inline void convertLanes(const F in[3], const float matrix[3][4], I v[4]) {
    // Truncation toward zero by the conversion, followed by clamping to 0–65535, matches the
    // scalar loop's int cast and clip16.
    const auto sample16 = [](I x) { return x < 0 ? 0 : x > 65535 ? 65535 : x; };
    F out[3] = {F{}, F{}, F{}};
    // The sums run k = 0, 1, 2 like the scalar loop; float addition is not associative, so another
    // order could change results.
    for (int k = 0; k < 3; ++k) {
        out[0] += matrix[0][k] * in[k];
        out[1] += matrix[1][k] * in[k];
        out[2] += matrix[2][k] * in[k];
    }
    // Luminance is taken from the converted colours before they are clamped.
    const F luminance = 0.299f * out[0] + 0.587f * out[1] + 0.114f * out[2];
    for (int k = 0; k < 3; ++k)
        v[k] = sample16(__builtin_convertvector(out[k], I));
    v[3] = sample16(__builtin_convertvector(luminance, I));
}

// convertLanes four pixels at a time; returns the pixels done.
int convertThree(Pixel *pix, int W, const float matrix[3][4]) {
    using lanes::F4;
    using lanes::I4;
    int c = 0;
    // Only whole groups of kCount pixels are converted; the caller handles the remainder using the
    // returned count.
    for (; c + lanes::kCount <= W; c += lanes::kCount) {
        Pixel *p = pix + c;
        F4 in[3];
        for (int k = 0; k < 3; ++k)
            in[k] = F4{float(p[0][k]), float(p[1][k]), float(p[2][k]), float(p[3][k])};
        I4 v[4];
        convertLanes<F4, I4>(in, matrix, v);
        for (int l = 0; l < lanes::kCount; ++l)
            for (int k = 0; k < 4; ++k)
                p[l][k] = static_cast<std::uint16_t>(v[k][l]);
    }
    return c;
}

#ifdef ORVANTA_LANES8
// The same eight pixels at a time with AVX2.
ORVANTA_AVX2 int convertEight(Pixel *pix, int W, const float matrix[3][4]) {
    using F8 = float __attribute__((vector_size(32)));
    using I8 = int __attribute__((vector_size(32)));
    int c = 0;
    for (; c + 8 <= W; c += 8) {
        std::uint16_t *p = pix[c];
        const lanes8::Channels px = lanes8::deinterleave(p);
        F8 in[3];
        for (int k = 0; k < 3; ++k)
            in[k] = __builtin_convertvector(I8(px.c[k]), F8);
        I8 v[4];
        convertLanes<F8, I8>(in, matrix, v);
        lanes8::interleave(__m256i(v[0]), __m256i(v[1]), __m256i(v[2]), __m256i(v[3]), p);
    }
    return c;
}
#endif

} // namespace

void colorConvert(RawImage &img, const float matrix[3][4]) {
    // Images with four or more colours, or with no pixel data, are left untouched.
    if (!img.image || img.colors >= 4) return;
    const int W = img.width, H = img.height;
    if (img.colors == 1) {
        // Monochrome: the single value in every sample, three colours from now on.
        runBands(0, H, [&](int first, int last) {
            for (int r = first; r < last; ++r) {
                Pixel *pix = &img.at(r, 0);
                // No matrix is applied in this case, so the luminance sample is the value itself.
                for (int c = 0; c < W; ++c)
                    pix[c][1] = pix[c][2] = pix[c][3] = pix[c][0];
            }
        });
        // The colour count changes only after every band has finished.
        img.colors = 3;
        return;
    }
    const int colors = img.colors;
    runBands(0, H, [&](int first, int last) {
        for (int r = first; r < last; ++r) {
            Pixel *pix = &img.at(r, 0);
            int c = 0;
#ifdef ORVANTA_LANES8
            // The AVX2 path returns the number of pixels it converted, and the four-lane path then
            // continues from there.
            if (colors == 3 && lanes8::haveAvx2()) c = convertEight(pix, W, matrix);
#endif
            // convertThree counts from pix + c, so its result is added to c.
            if (colors == 3) c += convertThree(pix + c, W - c, matrix);
            for (; c < W; ++c) {
                float out[3] = {0, 0, 0};
                // This loop also covers two-colour images, using only the first colors columns of
                // the matrix.
                for (int k = 0; k < colors; ++k) {
                    out[0] += matrix[0][k] * pix[c][k];
                    out[1] += matrix[1][k] * pix[c][k];
                    out[2] += matrix[2][k] * pix[c][k];
                }
                const float luminance = 0.299f * out[0] + 0.587f * out[1] + 0.114f * out[2];
                for (int k = 0; k < 3; ++k)
                    pix[c][k] = static_cast<std::uint16_t>(clip16(static_cast<int>(out[k])));
                pix[c][3] = static_cast<std::uint16_t>(clip16(static_cast<int>(luminance)));
            }
        }
    });
}

void orientedHandover(const RawImage &img, int flip, int sharpening, Pixel *dst) {
    // Treats each Pixel as four consecutive samples.
    orientedHandover(img, flip, sharpening, reinterpret_cast<std::uint16_t *>(dst), 4);
}

void orientedHandover(const RawImage &img, int flip, int sharpening, std::uint16_t *dst, int samples) {
    // A null destination, or a sample count other than 3 or 4, leaves dst unwritten.
    if (!img.image || !dst || (samples != 3 && samples != 4)) return;
    const int W = img.width, H = img.height;
    int outW, outH;
    orientedSize(W, H, flip, &outW, &outH);
    const bool threeColor = img.colors == 3;
    // Only reported; the copy still proceeds, with alpha taken from the fourth sample.
    if (!threeColor) std::printf("Non three color image passed to createBitmapImage\n");
    // Bands of ⌊height / 16⌋ output rows rounded down to even, the last to the end.
    const int bandRows = (outH / kBandCount) & ~1;
    runBands(
        0, outH,
        [&](int first, int last) {
            // Empty bands from small outputs are skipped.
            if (first >= last) return;
            // Every band returns at this point, so with sharpening set nothing is written to dst.
            if (sharpening != 0) {
                std::printf("Illegal call to bufferWriteToBuffer16_core with non-zero sharpening\n");
                return;
            }
            for (int r = first; r < last; ++r) {
                std::uint16_t *out = dst + static_cast<long>(r) * outW * samples;
                for (int c = 0; c < outW; ++c, out += samples) {
                    int sr = r, sc = c;
                    // The transpose comes first, then bit 2 mirrors rows and bit 1 mirrors
                    // columns, all in source coordinates: with flip 3, output (0, 0) reads source
                    // (H-1, W-1).
                    if (flip & 4) std::swap(sr, sc);
                    if (flip & 2) sr = H - 1 - sr;
                    if (flip & 1) sc = W - 1 - sc;
                    const Pixel &in = img.at(sr, sc);
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                    // In a three-colour image the fourth sample holds luminance, not alpha, so the
                    // output is made opaque.
                    if (samples == 4) out[3] = threeColor ? 65535 : in[3];
                }
            }
        },
        false, bandRows);
}

} // namespace orvanta::rawsteps
