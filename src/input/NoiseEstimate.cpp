#include "NoiseEstimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvanta {

ORVANTA_WIDE_VECTORS void atrousSmooth(const float *in, float *out, float *tmp, int w, int h, int scale) {
    atrousShrink(in, out, nullptr, 0, tmp, w, h, scale);
}

ORVANTA_WIDE_VECTORS void atrousShrink(const float *in, float *out, float *sum, float t2, float *tmp, int w,
                                       int h, int scale) {
    const int s = 1 << scale;
    // Across: the middle without clamping (vectorised), the ends clamped.
    for (int y = 0; y < h; ++y) {
        const float *r = in + static_cast<std::size_t>(y) * w;
        float *o = tmp + static_cast<std::size_t>(y) * w;
        auto at = [&](int x) { return r[std::clamp(x, 0, w - 1)]; };
        const int inner0 = std::min(2 * s, w), inner1 = std::max(inner0, w - 2 * s);
        for (int x = 0; x < inner0; ++x)
            o[x] = (at(x - 2 * s) + at(x + 2 * s) + 4 * (at(x - s) + at(x + s)) + 6 * r[x]) * (1.f / 16);
        for (int x = inner0; x < inner1; ++x)
            o[x] = (r[x - 2 * s] + r[x + 2 * s] + 4 * (r[x - s] + r[x + s]) + 6 * r[x]) * (1.f / 16);
        for (int x = inner1; x < w; ++x)
            o[x] = (at(x - 2 * s) + at(x + 2 * s) + 4 * (at(x - s) + at(x + s)) + 6 * r[x]) * (1.f / 16);
    }
    // Down: whole rows at a time.
    for (int y = 0; y < h; ++y) {
        auto row = [&](int yy) { return tmp + static_cast<std::size_t>(std::clamp(yy, 0, h - 1)) * w; };
        const float *a = row(y - 2 * s), *b = row(y - s), *c = row(y), *d = row(y + s), *e = row(y + 2 * s);
        float *o = out + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            o[x] = (a[x] + e[x] + 4 * (b[x] + d[x]) + 6 * c[x]) * (1.f / 16);
        if (!sum) continue;
        // The detail of this row, shrunk while the row is in the cache.
        const float *r = in + static_cast<std::size_t>(y) * w;
        float *s = sum + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            s[x] += garrote(r[x] - o[x], t2);
    }
}

NoiseLevels estimateNoise(const std::uint16_t *pixels, int width, int height, int spp, std::size_t stride) {
    NoiseLevels levels;
    if (!pixels || width < 8 || height < 8 || spp < 3) return levels;
    // Blocks of 32 × 32 on a grid of up to 16 × 16; each block's median
    // absolute coefficient says its noise where it is flat and more where
    // it has texture, so the picture's noise is a low quantile of the
    // blocks' (a picture all texture still has its quieter blocks).
    constexpr int kBlock = 16, kReach = 6, kGrid = 32; // the two finest scales reach 2 + 4 pixels
    constexpr double kQuantile = 0.1;
    const int bw = std::min(kBlock, width), bh = std::min(kBlock, height);
    const int aw = std::min(width, bw + 2 * kReach), ah = std::min(height, bh + 2 * kReach);
    const int nx = std::clamp((width - aw) / aw + 1, 1, kGrid),
              ny = std::clamp((height - ah) / ah + 1, 1, kGrid);
    std::vector<float> blockDeviations[3][2];
    const std::size_t n = static_cast<std::size_t>(aw) * ah;
    std::vector<float> components[3] = {std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    std::vector<float> tmp(n), once(n), twice(n), fine, coarse;
    for (int by = 0; by < ny; ++by)
        for (int bx = 0; bx < nx; ++bx) {
            // Blocks spread evenly, the area around each inside the picture.
            const int ax = nx == 1 ? 0 : static_cast<int>(static_cast<long>(width - aw) * bx / (nx - 1));
            const int ay = ny == 1 ? 0 : static_cast<int>(static_cast<long>(height - ah) * by / (ny - 1));
            // The three components of the block's area, each pixel's roots
            // taken once.
            for (int y = 0; y < ah; ++y) {
                const std::uint16_t *p =
                    pixels + static_cast<std::size_t>(ay + y) * stride + static_cast<std::size_t>(ax) * spp;
                for (int x = 0; x < aw; ++x, p += spp) {
                    const float r = std::sqrt(p[0] / 65535.f), g = std::sqrt(p[1] / 65535.f),
                                b = std::sqrt(p[2] / 65535.f);
                    const std::size_t i = static_cast<std::size_t>(y) * aw + x;
                    components[0][i] = (r + g + b) / 3, components[1][i] = r - g, components[2][i] = b - g;
                }
            }
            for (int k = 0; k < 3; ++k) {
                const std::vector<float> &plane = components[k];
                atrousSmooth(plane.data(), once.data(), tmp.data(), aw, ah, 0);
                atrousSmooth(once.data(), twice.data(), tmp.data(), aw, ah, 1);
                const int m = aw > bw ? kReach : 0, mv = ah > bh ? kReach : 0;
                fine.clear(), coarse.clear();
                for (int y = mv; y < ah - mv; ++y)
                    for (int x = m; x < aw - m; ++x) {
                        const std::size_t i = static_cast<std::size_t>(y) * aw + x;
                        fine.push_back(std::fabs(plane[i] - once[i]));
                        coarse.push_back(std::fabs(once[i] - twice[i]));
                    }
                for (auto *v : {&fine, &coarse}) {
                    std::nth_element(v->begin(), v->begin() + v->size() / 2, v->end());
                    blockDeviations[k][v == &fine ? 0 : 1].push_back((*v)[v->size() / 2] / 0.6745f);
                }
            }
        }
    // The deviation of white noise's coefficients at each scale of this
    // wavelet, relative to the noise's own.
    constexpr float kWhite[NoiseLevels::kScales] = {0.890f, 0.201f, 0.086f, 0.041f, 0.020f};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 2; ++j) {
            auto &v = blockDeviations[k][j];
            if (v.empty()) continue;
            const std::size_t at = static_cast<std::size_t>(kQuantile * static_cast<double>(v.size() - 1));
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
            levels.deviation[k][j] = v[at];
        }
        for (int j = 2; j < NoiseLevels::kScales; ++j)
            levels.deviation[k][j] = levels.deviation[k][1] * kWhite[j] / kWhite[1];
    }
    return levels;
}

} // namespace orvanta
