#include "RawCombineTiledEngine.h"

#include "SettingsKeys.h"
#include "color/ColorTransform.h"
#include "input/ImageWrapper.h"
#include "platform/Lanes.h"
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

RawCombineTiledEngine::RawCombineTiledEngine(std::shared_ptr<ImageWrapper> raw, bool releasePrecursors)
    : TiledEngine(Size{raw ? static_cast<double>(raw->imageWidth()) : 0,
                       raw ? static_cast<double>(raw->imageHeight()) : 0},
                  std::nullopt, releasePrecursors),
      rawImage(std::move(raw)) {}

std::string RawCombineTiledEngine::engineName() const {
    return withAddress("OrvantaRawCombineEngine_%p", this);
}

void RawCombineTiledEngine::setParameters(const std::string *key, const Dictionary &parameters) {
    const bool concerns = keyConcerns(key, readByRawCombine);
    if (concerns) {
        artifactSuppression = std::clamp(parameters.floatFor(Key::ArtifactSuppression, 0.f), 0.f, 1.f);
        chromaArtifactSuppression =
            std::clamp(parameters.floatFor(Key::ChromaArtifactSuppression, 0.f), 0.f, 1.f);
        markAllDirty();
        edgesDone = false;
    }
    TiledEngine::setParameters(key, parameters);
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
            out.lock(this);
            out.bufferProfile = std::move(profile);
            out.unlock(this);
        }
        out.setBufferOwner(this); // later engines may not work in place on it
        // A chain that releases its precursors renders once: with every tile
        // combined, the decoded images are not read again (were they asked
        // for, the wrapper would decode anew).
        if (shouldReleasePrecursors && rawImage && mainMap().isClean()) rawImage->releaseImages();
        if (!shouldReleasePrecursors) {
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

void RawCombineTiledEngine::processTile(int c0, int c1, int r0, int r1, ImageBuffer *, ImageBuffer *dst,
                                        int) {
    processArea(c0, c1, r0, r1, artifactSuppression, chromaArtifactSuppression, dst);
}

void RawCombineTiledEngine::processEdge(int c0, int c1, int r0, int r1, ImageBuffer *, ImageBuffer *dst,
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

using lanes::F4;
using lanes::I4;

// rgbToHsv and hsvToRgb over four pixels: every branch computed, the one the
// scalar form takes chosen per lane, with the same operations in it.
inline void rgbToHsv4(F4 r, F4 g, F4 b, F4 &h, F4 &s, F4 &v) {
    F4 mx = r > g ? r : g, mn = r < g ? r : g;
    mx = mx > b ? mx : b;
    mn = mn < b ? mn : b;
    const F4 d = mx - mn;
    v = mx;
    F4 hr = (g - b) / d;
    hr = hr < 0.0f ? hr + 6.0f : hr;
    const F4 hg = (b - r) / d + 2.0f, hb = (r - g) / d + 4.0f;
    const F4 hue = mx == r ? hr : mx == g ? hg : hb;
    const I4 some = d > 0.0f;
    h = some ? hue : F4{};
    s = some ? d / mx : F4{};
}

inline void hsvToRgb4(F4 h, F4 s, F4 v, F4 &r, F4 &g, F4 &b) {
    h = h < 0.0f ? h + 6.0f : h;
    h = h >= 6.0f ? h - 6.0f : h;
    I4 i = lanes::truncate(h);
    i = i < 0 ? 0 : i > 5 ? 5 : i;
    const F4 f = h - __builtin_convertvector(i, F4);
    const F4 p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
    r = i == 0 ? v : i == 1 ? q : i == 2 ? p : i == 3 ? p : i == 4 ? t : v;
    g = i == 0 ? t : i == 1 ? v : i == 2 ? v : i == 3 ? q : i == 4 ? p : p;
    b = i == 0 ? p : i == 1 ? p : i == 2 ? t : i == 3 ? v : i == 4 ? v : q;
    const I4 grey = s <= 0.0f;
    r = grey ? v : r;
    g = grey ? v : g;
    b = grey ? v : b;
}

// Four pixels of processArea's loop, lane by lane its arithmetic.
inline void combineLanes(const std::uint16_t *m, const std::uint16_t *a, float Wv, float Wc,
                         std::uint16_t *out) {
    constexpr float k = 1.0f / 65535.0f;
    auto channel = [k](const std::uint16_t *p, int c) {
        return F4{float(p[c]), float(p[3 + c]), float(p[6 + c]), float(p[9 + c])} * k;
    };
    F4 h, s, v;
    rgbToHsv4(channel(m, 0), channel(m, 1), channel(m, 2), h, s, v);
    if (a) {
        F4 hA, sA, vA;
        rgbToHsv4(channel(a, 0), channel(a, 1), channel(a, 2), hA, sA, vA);
        // Blend hues the short way round the circle.
        const I4 up = (hA > h) & (hA - h > 3.0f);
        const I4 upA = ~up & (hA <= h) & (h - hA > 3.0f);
        h = up ? h + 6.0f : h;
        hA = upA ? hA + 6.0f : hA;
        h = h * (1 - Wc) + hA * Wc;
        s = s * (1 - Wc) + sA * Wc;
        v = v * (1 - Wv) + vA * Wv;
    }
    F4 rgb[3];
    hsvToRgb4(h, s, v, rgb[0], rgb[1], rgb[2]);
    for (int c = 0; c < 3; ++c) {
        const F4 x = rgb[c] * 65535.0f;
        const I4 sample = x <= 0.0f ? 0 : x >= 65535.0f ? 65535 : lanes::truncate(x);
        for (int l = 0; l < lanes::kCount; ++l)
            out[4 * l + c] = static_cast<std::uint16_t>(sample[l]);
    }
    for (int l = 0; l < lanes::kCount; ++l)
        out[4 * l + 3] = 65535;
}

} // namespace

void RawCombineTiledEngine::processArea(int c0, int c1, int r0, int r1, float Wv, float Wc,
                                        ImageBuffer *dst) {
    if (!rawImage || !dst || dst->isFloat()) return;
    const std::uint16_t *master = rawImage->masterImageBytes();
    const std::uint16_t *alternate = rawImage->alternateImageBytes();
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
    buffer->lockShared();
    auto crop = buffer->croppedImageFromBuffer(r);
    const bool ok =
        crop && crop->sampleValues(p / 2, p / 2, p, &values[0], &values[1], &values[2], &values[3]);
    buffer->unlockShared();
    return ok;
}

std::string ColorMatchTiledEngine::engineName() const {
    return withAddress("OrvantaRawColorMatchEngine_%p", this);
}

void ColorMatchTiledEngine::convertBuffer(ImageBuffer &buffer) {
    auto transform = ColorTransform::create(srcProfile, destProfile);
    std::uint8_t *start = buffer.rowBytes(0);
    if (!transform || !start) {
        logMessage("%s error in ColorSyncTransformConvert", "-[ColorMatchTiledEngine convertBuffer:]");
    } else if (buffer.isFloat()) {
        transform->convert(reinterpret_cast<const float *>(start), buffer.rowStepInBytes,
                           reinterpret_cast<float *>(start), buffer.rowStepInBytes, buffer.imageWidth,
                           buffer.imageHeight);
    } else {
        transform->convert(reinterpret_cast<const std::uint16_t *>(start), buffer.rowStepInBytes,
                           reinterpret_cast<std::uint16_t *>(start), buffer.rowStepInBytes, buffer.imageWidth,
                           buffer.imageHeight);
    }
    buffer.bufferProfile = destProfile;
}

} // namespace orvanta
