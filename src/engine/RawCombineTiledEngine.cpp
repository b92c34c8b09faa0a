#include "RawCombineTiledEngine.h"

#include "SettingsKeys.h"
#include "color/ColorTransform.h"
#include "input/ImageSource.h"
#include "platform/Lanes.h"
#include "platform/Lanes8.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvanta {

namespace {
std::string withAddress(const char *format, const void *p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, p);
    return buf;
}
} // namespace

RawCombineTiledEngine::RawCombineTiledEngine(std::shared_ptr<ImageSource> raw, bool releasePrecursors)
    : TiledEngine(Size{raw ? static_cast<double>(raw->imageWidth()) : 0,
                       raw ? static_cast<double>(raw->imageHeight()) : 0},
                  std::nullopt, releasePrecursors),
      rawImage(std::move(raw)) {}

std::string RawCombineTiledEngine::engineName() const {
    return withAddress("OrvantaRawCombineEngine_%p", this);
}

void RawCombineTiledEngine::setParameters(const std::string *key, const Dictionary &parameters) {
    if (keyConcerns(key, readByRawCombine)) apply(RawCombineParameters::from(parameters));
    TiledEngine::setParameters(key, parameters);
}

void RawCombineTiledEngine::apply(const RawCombineParameters &p) {
    artifactSuppression = p.artifactSuppression;
    chromaArtifactSuppression = p.chromaArtifactSuppression;
    markAllDirty();
    edgesDone_ = false;
}

std::shared_ptr<TileProcess> RawCombineTiledEngine::runProcessToCompletion(const TileRegion &region) {
    // A run over a clean map rewrites no pixel: the thumbnail of the same
    // product stays what it is (remaking it cost a quarter of a second of
    // every later stage's re-render and of every export).
    if (!mainMap().isClean()) {
        std::lock_guard lock(thumbLock);
        thumbnailIsDirty = true;
    }
    auto process = TiledEngine::runProcessToCompletion(region);
    if (process && process->buffer) {
        ImageBuffer &out = *process->buffer;
        auto profile = rawImage ? rawImage->bufferProfile() : nullptr;
        if (out.bufferProfile != profile) {
            // Read-outs copy the profile under the buffer's lock.
            std::lock_guard<ImageBuffer> held(out);
            out.bufferProfile = std::move(profile);
        }
        out.setBufferOwner(this); // later engines may not work in place on it
        // A chain that releases its precursors renders once: with every tile
        // combined, the decoded images are not read again (were they asked
        // for, the source would decode anew).
        if (releasesPrecursors() && rawImage && mainMap().isClean()) rawImage->releaseImages();
        if (!releasesPrecursors()) {
            bool another;
            {
                std::lock_guard lock(productLock_);
                another = pixelValueBuffer != process->buffer;
                pixelValueBuffer = process->buffer;
            }
            if (another) {
                std::lock_guard lock(thumbLock);
                thumbnailIsDirty = true;
            }
            buildThumbnail();
        }
    }
    return process;
}

void RawCombineTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *dst,
                                        int) {
    processArea(c0, c1, r0, r1, artifactSuppression, chromaArtifactSuppression, dst);
}

void RawCombineTiledEngine::processEdge(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *dst,
                                        int) {
    processArea(c0, c1, r0, r1, 0.f, 0.f, dst); // the frame comes from the master alone
}

void RawCombineTiledEngine::rgbToHsv(float r, float g, float b, float *h, float *s, float *v) {
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    *v = mx;
    if (d > 0) {
        float hue;
        if (mx == r) {
            hue = (g - b) / d;
            if (hue < 0) hue += 6;
        } else if (mx == g) {
            hue = (b - r) / d + 2;
        } else {
            hue = (r - g) / d + 4;
        }
        *h = hue;
        *s = d / mx;
    } else {
        *h = *s = 0;
    }
}

void RawCombineTiledEngine::hsvToRgb(float h, float s, float v, float *r, float *g, float *b) {
    if (s <= 0) {
        *r = *g = *b = v;
        return;
    }
    if (h < 0) h += 6;
    if (h >= 6) h -= 6;
    const int i = std::clamp(static_cast<int>(h), 0, 5);
    const float f = h - static_cast<float>(i);
    const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (i) {
    case 0:
        *r = v, *g = t, *b = p;
        break;
    case 1:
        *r = q, *g = v, *b = p;
        break;
    case 2:
        *r = p, *g = v, *b = t;
        break;
    case 3:
        *r = p, *g = q, *b = v;
        break;
    case 4:
        *r = t, *g = p, *b = v;
        break;
    default:
        *r = v, *g = p, *b = q;
        break;
    }
}

namespace {

// rgbToHsv and hsvToRgb over a vector of pixels (F floats, I ints of the same
// lane count): every branch computed, the one the scalar form takes chosen
// per lane, with the same operations in it. Always inlined, so that each
// caller's instruction set (baseline or AVX2) compiles them.
template <class F, class I>
[[gnu::always_inline]] inline void rgbToHsvN(const F &r, const F &g, const F &b, F &h, F &s, F &v) {
    F mx = r > g ? r : g, mn = r < g ? r : g;
    mx = mx > b ? mx : b;
    mn = mn < b ? mn : b;
    const F d = mx - mn;
    v = mx;
    F hr = (g - b) / d;
    hr = hr < 0.0f ? hr + 6.0f : hr;
    const F hg = (b - r) / d + 2.0f, hb = (r - g) / d + 4.0f;
    const F hue = mx == r ? hr : mx == g ? hg : hb;
    const I some = d > 0.0f;
    h = some ? hue : F{};
    s = some ? d / mx : F{};
}

template <class F, class I>
[[gnu::always_inline]] inline void hsvToRgbN(F h, const F &s, const F &v, F &r, F &g, F &b) {
    h = h < 0.0f ? h + 6.0f : h;
    h = h >= 6.0f ? h - 6.0f : h;
    I i = __builtin_convertvector(h, I); // truncation, as static_cast<int>
    i = i < 0 ? 0 : i > 5 ? 5 : i;
    const F f = h - __builtin_convertvector(i, F);
    const F p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
    r = i == 0 ? v : i == 1 ? q : i == 2 ? p : i == 3 ? p : i == 4 ? t : v;
    g = i == 0 ? t : i == 1 ? v : i == 2 ? v : i == 3 ? q : i == 4 ? p : p;
    b = i == 0 ? p : i == 1 ? p : i == 2 ? t : i == 3 ? v : i == 4 ? v : q;
    const I grey = s <= 0.0f;
    r = grey ? v : r;
    g = grey ? v : g;
    b = grey ? v : b;
}

// Channel c of the lanes' pixels in units of the full scale.
template <class F, int N>
[[gnu::always_inline]] inline void loadChannel(const std::uint16_t *p, int c, const int (&order)[N], F &out) {
    for (int l = 0; l < N; ++l)
        out[l] = float(p[3 * order[l] + c]);
    out = out * (1.0f / 65535.0f);
}

// The lanes' pixels of processArea's loop, lane by lane its arithmetic:
// lane l takes pixel order[l] of the run of three-sample pixels at m (and
// a); the 16-bit samples come back per channel, in lane order.
template <class F, class I, int N>
[[gnu::always_inline]] inline void combineN(const std::uint16_t *m, const std::uint16_t *a, float Wv,
                                            float Wc, const int (&order)[N], I sample[3]) {
    F r, g, b, h, s, v;
    loadChannel(m, 0, order, r), loadChannel(m, 1, order, g), loadChannel(m, 2, order, b);
    rgbToHsvN<F, I>(r, g, b, h, s, v);
    if (a) {
        F hA, sA, vA;
        loadChannel(a, 0, order, r), loadChannel(a, 1, order, g), loadChannel(a, 2, order, b);
        rgbToHsvN<F, I>(r, g, b, hA, sA, vA);
        // Blend hues the short way round the circle.
        const I up = (hA > h) & (hA - h > 3.0f);
        const I upA = ~up & (hA <= h) & (h - hA > 3.0f);
        h = up ? h + 6.0f : h;
        hA = upA ? hA + 6.0f : hA;
        h = h * (1 - Wc) + hA * Wc;
        s = s * (1 - Wc) + sA * Wc;
        v = v * (1 - Wv) + vA * Wv;
    }
    F rgb[3];
    hsvToRgbN<F, I>(h, s, v, rgb[0], rgb[1], rgb[2]);
    for (int c = 0; c < 3; ++c) {
        const F x = rgb[c] * 65535.0f;
        sample[c] = x <= 0.0f ? 0 : x >= 65535.0f ? 65535 : __builtin_convertvector(x, I);
    }
}

// Four pixels at a time.
inline void combineLanes(const std::uint16_t *m, const std::uint16_t *a, float Wv, float Wc,
                         std::uint16_t *out) {
    static constexpr int order[4] = {0, 1, 2, 3};
    lanes::I4 sample[3];
    combineN<lanes::F4, lanes::I4, 4>(m, a, Wv, Wc, order, sample);
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < lanes::kCount; ++l)
            out[4 * l + c] = static_cast<std::uint16_t>(sample[c][l]);
    for (int l = 0; l < lanes::kCount; ++l)
        out[4 * l + 3] = 65535;
}

#ifdef ORVANTA_LANES8
using F8 = float __attribute__((vector_size(32)));
using I8 = int __attribute__((vector_size(32)));

// Eight pixels at a time with AVX2 over the run [0, n); returns the pixels
// done. The lanes take the pixels in the order lanes8::interleave writes.
ORVANTA_AVX2 int combineRow8(const std::uint16_t *m, const std::uint16_t *a, float Wv, float Wc,
                             std::uint16_t *out, int n) {
    static constexpr int order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        I8 sample[3];
        combineN<F8, I8, 8>(m + 3 * static_cast<std::size_t>(x),
                            a ? a + 3 * static_cast<std::size_t>(x) : nullptr, Wv, Wc, order, sample);
        lanes8::interleave(reinterpret_cast<__m256i>(sample[0]), reinterpret_cast<__m256i>(sample[1]),
                           reinterpret_cast<__m256i>(sample[2]), _mm256_set1_epi32(65535),
                           out + 4 * static_cast<std::size_t>(x));
    }
    return x;
}
#endif

} // namespace

void RawCombineTiledEngine::processArea(int c0, int c1, int r0, int r1, float Wv, float Wc,
                                        ImageBuffer *dst) {
    if (!rawImage || !dst || dst->isFloat()) return;
    const std::uint16_t *master = rawImage->masterImageBytes();
    // The alternate only where it counts: weights of 0 take nothing from it
    // (and it is not decoded until settings do).
    const std::uint16_t *alternate = Wv > 0 || Wc > 0 ? rawImage->alternateImageBytes() : nullptr;
    if (!master) return;
    const int W = rawImage->imageWidth();
    constexpr float k = 1.0f / 65535.0f;
    auto to16 = [](float x) {
        const float s = x * 65535.0f;
        return static_cast<std::uint16_t>(s <= 0 ? 0 : s >= 65535.0f ? 65535 : static_cast<int>(s));
    };
    for (int y = r0; y < r1; ++y) {
        std::uint16_t *out = dst->bufferU16ForRow(y);
        const std::size_t row = static_cast<std::size_t>(y) * W * 3;
        int x = c0;
#ifdef ORVANTA_LANES8
        if (lanes8::haveAvx2())
            x += combineRow8(master + row + 3 * static_cast<std::size_t>(x),
                             alternate ? alternate + row + 3 * static_cast<std::size_t>(x) : nullptr, Wv, Wc,
                             out + 4 * static_cast<std::size_t>(x), c1 - x);
#endif
        for (; x + lanes::kCount <= c1; x += lanes::kCount)
            combineLanes(master + row + 3 * static_cast<std::size_t>(x),
                         alternate ? alternate + row + 3 * static_cast<std::size_t>(x) : nullptr, Wv, Wc,
                         out + 4 * static_cast<std::size_t>(x));
        for (; x < c1; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * W + x) * 3;
            float h, s, v;
            rgbToHsv(master[i] * k, master[i + 1] * k, master[i + 2] * k, &h, &s, &v);
            if (alternate) {
                float hA, sA, vA;
                rgbToHsv(alternate[i] * k, alternate[i + 1] * k, alternate[i + 2] * k, &hA, &sA, &vA);
                // Blend hues the short way round the circle.
                if (hA > h && hA - h > 3)
                    h += 6;
                else if (hA <= h && h - hA > 3)
                    hA += 6;
                h = h * (1 - Wc) + hA * Wc;
                s = s * (1 - Wc) + sA * Wc;
                v = v * (1 - Wv) + vA * Wv;
            }
            float r, g, b;
            hsvToRgb(h, s, v, &r, &g, &b);
            std::uint16_t *p = out + 4 * static_cast<std::size_t>(x);
            p[0] = to16(r);
            p[1] = to16(g);
            p[2] = to16(b);
            p[3] = 65535;
        }
    }
}

std::shared_ptr<ImageBuffer> RawCombineTiledEngine::product() const {
    std::lock_guard lock(productLock_);
    return pixelValueBuffer;
}

void RawCombineTiledEngine::buildThumbnail() {
    auto pixelValueBuffer = product();
    if (!mainMap().isClean() || !pixelValueBuffer) {
        std::lock_guard lock(thumbLock);
        thumbnailIsDirty = true;
        return;
    }
    std::lock_guard lock(thumbLock);
    if (!thumbnailIsDirty && thumbnail) return;
    thumbnailIsDirty = false;
    const double w = pixelValueBuffer->imageWidth, h = pixelValueBuffer->imageHeight;
    const double k = 512.5 / std::max(w, h);
    thumbnail = pixelValueBuffer->resizedImageFromBuffer(static_cast<int>(w * k), static_cast<int>(h * k));
}

std::shared_ptr<ImageBuffer> RawCombineTiledEngine::getThumbnail(bool) {
    std::lock_guard lock(thumbLock);
    if (!thumbnail) thumbnailIsDirty = true;
    return thumbnail;
}

bool RawCombineTiledEngine::getPixelValues(int x, int y, int p, double values[4]) {
    values[0] = values[1] = values[2] = 0;
    values[3] = 1;
    auto buffer = product();
    if (!buffer) return false;
    const Rect r = Rect(x - p / 2, y - p / 2, p, p).intersection(extent());
    // Waits for a run of this engine to finish: the eyedropper reads the
    // product of the settings it was clicked with.
    std::shared_lock held(*buffer);
    auto crop = buffer->croppedImageFromBuffer(r);
    return crop && crop->sampleValues(p / 2, p / 2, p, &values[0], &values[1], &values[2], &values[3]);
}

} // namespace orvanta
