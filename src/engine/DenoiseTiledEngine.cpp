#include "DenoiseTiledEngine.h"

#include "FilterEngines.h"
#include "SettingsKeys.h"
#include "input/ImageSource.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace orvanta {
namespace {

constexpr int kScales[3] = {3, 5, 5}; // luminance, then the colour differences
constexpr float kThreshold = 1.75f;   // deviations of noise a coefficient must pass to stay
constexpr int kLuminanceMargin = 16;  // the luminance's three scales reach 2 · (1 + 2 + 4)

// The per-worker planes of one tile's area, kept between tiles (fresh
// buffers of this size cost more in page faults than the wavelets).
struct Planes {
    std::vector<float> component[3], smooth, tmp, sum, luma;
    std::vector<float> half, halfNext, halfSum, halfTmp; // the colour at half size
    void fit(std::size_t n) {
        for (auto &c : component)
            if (c.size() < n) c.resize(n);
        for (auto *v : {&smooth, &tmp, &sum, &luma})
            if (v->size() < n) v->resize(n);
    }
    void fitHalf(std::size_t n) {
        for (auto *v : {&half, &halfNext, &halfSum, &halfTmp})
            if (v->size() < n) v->resize(n);
    }
};

// A w × h plane through `scales` scales of the à-trous wavelet, each
// scale's detail shrunk by its squared threshold, back into the plane.
ORVANTA_WIDE_VECTORS void shrinkScales(float *plane, int w, int h, const float *t2, int scales,
                                       std::vector<float> &nextBuffer, std::vector<float> &sumBuffer,
                                       std::vector<float> &tmp) {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // cur holds the coarser picture scale by scale, sum the shrunk details.
    float *cur = plane, *next = nextBuffer.data(), *sum = sumBuffer.data();
    std::fill(sum, sum + n, 0.f);
    for (int j = 0; j < scales; ++j) {
        atrousShrink(cur, next, sum, t2[j], tmp.data(), w, h, j);
        std::swap(cur, next);
    }
    for (std::size_t i = 0; i < n; ++i)
        plane[i] = sum[i] + cur[i];
}

// 2 × 2 means (an odd last row or column alone).
ORVANTA_WIDE_VECTORS void halve(const float *in, int w, int h, float *out) {
    const int hw = (w + 1) / 2, hh = (h + 1) / 2;
    for (int y = 0; y < hh; ++y) {
        const float *a = in + static_cast<std::size_t>(2 * y) * w;
        const float *b = in + static_cast<std::size_t>(std::min(2 * y + 1, h - 1)) * w;
        float *o = out + static_cast<std::size_t>(y) * hw;
        for (int x = 0; x < hw; ++x) {
            const int x1 = std::min(2 * x + 1, w - 1);
            o[x] = (a[2 * x] + a[x1] + b[2 * x] + b[x1]) * 0.25f;
        }
    }
}

// Back to w × h, bilinear between the half-size pixels' centres (weights
// 3/4 and 1/4), clamped at the edges; tmp holds w × hh floats.
ORVANTA_WIDE_VECTORS void doubleSize(const float *half, int hw, int hh, float *out, int w, int h,
                                     float *tmp) {
    for (int y = 0; y < hh; ++y) {
        const float *r = half + static_cast<std::size_t>(y) * hw;
        float *o = tmp + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const int i = x / 2, j = x % 2 ? std::min(i + 1, hw - 1) : std::max(i - 1, 0);
            o[x] = 0.75f * r[i] + 0.25f * r[j];
        }
    }
    for (int y = 0; y < h; ++y) {
        const int i = y / 2, j = y % 2 ? std::min(i + 1, hh - 1) : std::max(i - 1, 0);
        const float *a = tmp + static_cast<std::size_t>(i) * w, *b = tmp + static_cast<std::size_t>(j) * w;
        float *o = out + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            o[x] = 0.75f * a[x] + 0.25f * b[x];
    }
}

} // namespace

DenoiseTiledEngine::DenoiseTiledEngine(std::shared_ptr<TiledEngine> source,
                                       const std::shared_ptr<ImageSource> &image,
                                       std::optional<std::string> cacheId, bool release)
    : TiledEngine(std::move(source), std::move(cacheId), release), image_(image) {}

std::string DenoiseTiledEngine::engineName() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "OrvantaDenoiseEngine_%p", static_cast<const void *>(this));
    return buf;
}

void DenoiseTiledEngine::setParameters(const std::string *key, const Dictionary &p) {
    if (keyConcerns(key, readByDenoise)) apply(DenoiseParameters::from(p));
    TiledEngine::setParameters(key, p);
}

void DenoiseTiledEngine::apply(const DenoiseParameters &p) {
    if (p == parameters_) return;
    if (parameters_.any() && !p.any()) reportAllChanged_ = true;
    parameters_ = p;
    markAllDirty();
}

std::optional<NoiseLevels> DenoiseTiledEngine::noiseLevels() {
    std::lock_guard lock(levelsLock_);
    return levels_;
}

void DenoiseTiledEngine::setNoiseLevels(const NoiseLevels &levels) {
    std::lock_guard lock(levelsLock_);
    levels_ = levels;
    levelsFixed_ = true;
}

void DenoiseTiledEngine::measureNoise(const ImageBuffer *input) {
    std::lock_guard lock(levelsLock_);
    if (levelsFixed_) return;
    if (auto image = image_.lock()) {
        if (auto measured = image->noiseLevels()) {
            levels_ = measured;
            return;
        }
    }
    // Measured once on this step's input: the levels then stay what they
    // were, so tiles of later runs match those of the first.
    if (!levels_ && input && !input->isFloat())
        levels_ =
            estimateNoise(input->bufferU16ForRow(0), input->imageWidth, input->imageHeight, 4,
                          input->bufferU16ForRow(input->imageHeight > 1 ? 1 : 0) - input->bufferU16ForRow(0));
}

std::shared_ptr<TileProcess> DenoiseTiledEngine::runProcessToCompletion(const TileRegion &region) {
    if (!parameters_.any()) {
        // Nothing to do: the source's run is this step's.
        return passSourceThrough(region, reportAllChanged_);
    }
    auto process = TiledEngine::runProcessToCompletion(region);
    // The steps after it read it across tile borders: never in place.
    if (process && process->buffer) process->buffer->setBufferOwner(this);
    return process;
}

void DenoiseTiledEngine::beforePass(int pass, const TileRegion &region, ImageBuffer *src, ImageBuffer *dst) {
    if (pass == 0) measureNoise(src);
    TiledEngine::beforePass(pass, region, src, dst);
}

void DenoiseTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                                     int) {
    src = runInput(src);
    if (!src || !dst || src->isFloat() || dst->isFloat() || c1 <= c0 || r1 <= r0) return;
    const DenoiseParameters p = parameters_;
    std::optional<NoiseLevels> levels;
    {
        std::lock_guard lock(levelsLock_);
        levels = levels_;
    }
    if (!p.any() || !levels) return copyTile(c0, c1, r0, r1, src, dst);

    // The thresholds, squared, per component and scale.
    float t2[3][NoiseLevels::kScales] = {};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < kScales[k]; ++j) {
            float t = (k == 0 ? p.luminance : p.chroma) * kThreshold * levels->deviation[k][j];
            if (k == 0 && j == 0) t *= 1 - p.detail;
            if (k == 0 && j == 1) t *= 1 - p.detail / 2;
            t2[k][j] = t * t;
        }

    const int W = src->imageWidth, H = src->imageHeight;
    const int ax0 = std::max(c0 - kMargin, 0), ax1 = std::min(c1 + kMargin, W);
    const int ay0 = std::max(r0 - kMargin, 0), ay1 = std::min(r1 + kMargin, H);
    const int aw = ax1 - ax0, ah = ay1 - ay0;
    const std::size_t n = static_cast<std::size_t>(aw) * ah;
    thread_local Planes planes;
    planes.fit(n);
    float *comp[3] = {planes.component[0].data(), planes.component[1].data(), planes.component[2].data()};
    const float *root = sqrtTable();
    for (int y = 0; y < ah; ++y) {
        const std::uint16_t *in = src->bufferU16ForRow(ay0 + y) + 4 * static_cast<std::size_t>(ax0);
        const std::size_t row = static_cast<std::size_t>(y) * aw;
        for (int x = 0; x < aw; ++x) {
            const float r = root[in[4 * x]], g = root[in[4 * x + 1]], b = root[in[4 * x + 2]];
            comp[0][row + x] = (r + g + b) * (1.f / 3);
            comp[1][row + x] = r - g;
            comp[2][row + x] = b - g;
        }
    }
    if (p.luminance > 0) {
        // The luminance's three scales reach 14 pixels: worked over the tile
        // and 16 around it, not the colour's 64.
        const int lx0 = std::max(c0 - kLuminanceMargin, 0) - ax0,
                  ly0 = std::max(r0 - kLuminanceMargin, 0) - ay0;
        const int lw = std::min(c1 + kLuminanceMargin, W) - ax0 - lx0,
                  lh = std::min(r1 + kLuminanceMargin, H) - ay0 - ly0;
        float *luma = planes.luma.data();
        for (int y = 0; y < lh; ++y)
            std::copy_n(comp[0] + static_cast<std::size_t>(ly0 + y) * aw + lx0, lw,
                        luma + static_cast<std::size_t>(y) * lw);
        shrinkScales(luma, lw, lh, t2[0], kScales[0], planes.smooth, planes.sum, planes.tmp);
        for (int y = 0; y < lh; ++y)
            std::copy_n(luma + static_cast<std::size_t>(y) * lw, lw,
                        comp[0] + static_cast<std::size_t>(ly0 + y) * aw + lx0);
    }
    if (p.chroma > 0) {
        // Colour noise is coarse, and colour detail finer than two pixels
        // is the demosaic's guess anyway: the colour differences are worked
        // at half size (their finest scale shrunk at full size), a quarter
        // of the work for the five scales.
        const int hw = (aw + 1) / 2, hh = (ah + 1) / 2;
        const std::size_t hn = static_cast<std::size_t>(hw) * hh;
        planes.fitHalf(hn);
        for (int k = 1; k < 3; ++k) {
            float *c = comp[k], *half = planes.half.data(), *up = planes.smooth.data(),
                  *fine = planes.sum.data();
            halve(c, aw, ah, half);
            doubleSize(half, hw, hh, up, aw, ah, planes.tmp.data());
            const float limit = t2[k][0];
            for (std::size_t i = 0; i < n; ++i)
                fine[i] = garrote(c[i] - up[i], limit);
            shrinkScales(half, hw, hh, t2[k] + 1, kScales[k] - 1, planes.halfNext, planes.halfSum,
                         planes.halfTmp);
            doubleSize(half, hw, hh, up, aw, ah, planes.tmp.data());
            for (std::size_t i = 0; i < n; ++i)
                c[i] = up[i] + fine[i];
        }
    }
    auto to16 = [](float s) {
        const float v = s > 0 ? s * s * 65535.f + 0.5f : 0.f;
        return static_cast<std::uint16_t>(v >= 65535.f ? 65535 : static_cast<int>(v));
    };
    for (int y = r0; y < r1; ++y) {
        const std::uint16_t *in = src->bufferU16ForRow(y);
        std::uint16_t *out = dst->bufferU16ForRow(y);
        const std::size_t row = static_cast<std::size_t>(y - ay0) * aw - ax0;
        for (int x = c0; x < c1; ++x) {
            const float Y = comp[0][row + x], d1 = comp[1][row + x], d2 = comp[2][row + x];
            const float g = Y - (d1 + d2) * (1.f / 3);
            float s[3] = {d1 + g, g, d2 + g};
            // Luminance smoothed where a colour difference kept an edge can
            // leave a channel below zero: the colour is drawn towards the
            // luminance until none is, rather than that channel cut to a
            // black speck.
            const float low = std::min({s[0], s[1], s[2]});
            if (low < 0) {
                const float k = Y > 0 ? Y / (Y - low) : 0.f;
                for (float &v : s)
                    v = Y + k * (v - Y);
            }
            out[4 * x] = to16(s[0]);
            out[4 * x + 1] = to16(s[1]);
            out[4 * x + 2] = to16(s[2]);
            out[4 * x + 3] = in[4 * x + 3];
        }
    }
}

} // namespace orvanta
