/*
 * Converts rendered tiles to 8-bit monitor RGB. convert checks for a 16-bit or float RGBA bitmap
 * and asks transformFor or transformFor16 for a conversion cached per source and monitor pair
 * under lock_. It then runs either LittleCMS or, for 16-bit data between two matrix-shaper
 * profiles, the table-and-matrix conversion built by matrixShaper. The cache is dropped when the
 * default monitor changes, and conversions are held by shared pointers, so one a conversion is
 * using outlives the drop.
 */
#include "DisplayColor.h"

#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "input/BitmapReader.h"

#include <algorithm>
#include <cmath>
#include <lcms2.h>

namespace orvanta {

// The conversion between two matrix-shaper profiles, precomputed.
struct MatrixShaper {
    std::vector<float> toLinear;      // 3 × 65536: the source's curves
    float m[9];                       // source linear RGB → monitor linear RGB
    // Indexed by channel × 65536 plus the linear value quantised to 16 bits, giving the monitor's
    // 8-bit code.
    std::vector<std::uint8_t> encode; // 3 × 65536: the monitor's inverse curves on 16-bit linear
};

namespace {

// Column c of m holds the XYZ of colorant c, so m maps linear RGB to XYZ; a missing colorant tag
// fails the whole read.
bool colorants(cmsHPROFILE h, double m[9]) {
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int c = 0; c < 3; ++c) {
        const auto *xyz = static_cast<const cmsCIEXYZ *>(cmsReadTag(h, tags[c]));
        if (!xyz) return false;
        m[c] = xyz->X, m[3 + c] = xyz->Y, m[6 + c] = xyz->Z; // columns: RGB → XYZ
    }
    return true;
}

// Inverts by cofactors over the determinant; a determinant under 1e-12 in magnitude counts as
// singular and fails.
bool invert(const double a[9], double out[9]) {
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (std::fabs(det) < 1e-12) return false;
    out[0] = (a[4] * a[8] - a[5] * a[7]) / det, out[1] = (a[2] * a[7] - a[1] * a[8]) / det;
    out[2] = (a[1] * a[5] - a[2] * a[4]) / det, out[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    out[4] = (a[0] * a[8] - a[2] * a[6]) / det, out[5] = (a[2] * a[3] - a[0] * a[5]) / det;
    out[6] = (a[3] * a[7] - a[4] * a[6]) / det, out[7] = (a[1] * a[6] - a[0] * a[7]) / det;
    out[8] = (a[0] * a[4] - a[1] * a[3]) / det;
    return true;
}

// Null whenever either profile is not matrix-shaper or lacks a colorant or curve tag; the caller
// then builds a LittleCMS transform instead.
std::shared_ptr<const MatrixShaper> matrixShaper(cmsHPROFILE in, cmsHPROFILE out) {
    if (!cmsIsMatrixShaper(in) || !cmsIsMatrixShaper(out)) return nullptr;
    double src[9], dst[9], inv[9];
    if (!colorants(in, src) || !colorants(out, dst) || !invert(dst, inv)) return nullptr;
    auto ms = std::make_shared<MatrixShaper>();
    // m = inverse(monitor colorants) × source colorants, row-major: source linear RGB to XYZ, then
    // XYZ to monitor linear RGB.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            ms->m[3 * r + c] = static_cast<float>(inv[3 * r] * src[c] + inv[3 * r + 1] * src[3 + c] +
                                                  inv[3 * r + 2] * src[6 + c]);
    const cmsTagSignature trc[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    ms->toLinear.resize(3 * 65536);
    ms->encode.resize(3 * 65536);
    for (int c = 0; c < 3; ++c) {
        const auto *curve = static_cast<const cmsToneCurve *>(cmsReadTag(in, trc[c]));
        const auto *monitor = static_cast<const cmsToneCurve *>(cmsReadTag(out, trc[c]));
        if (!curve || !monitor) return nullptr;
        // The monitor curve is inverted once per channel and freed after its 65536 entries are
        // sampled.
        cmsToneCurve *reverse = cmsReverseToneCurve(monitor);
        if (!reverse) return nullptr;
        for (int v = 0; v < 65536; ++v) {
            ms->toLinear[c * 65536 + v] = cmsEvalToneCurveFloat(curve, static_cast<float>(v / 65535.0));
            const float e = cmsEvalToneCurveFloat(reverse, static_cast<float>(v / 65535.0));
            ms->encode[c * 65536 + v] =
                static_cast<std::uint8_t>(std::lround(std::clamp(e, 0.0f, 1.0f) * 255));
        }
        cmsFreeToneCurve(reverse);
    }
    return ms;
}

} // namespace

DisplayColor &DisplayColor::shared() {
    // Never destroyed: a view's tile fetchers may still convert a tile while
    // the process runs its exit handlers.
    static DisplayColor *instance = new DisplayColor;
    return *instance;
}

DisplayColor::DisplayColor() : sRGB_(cmsCreate_sRGBProfile()) {}

// Cached transforms are deleted before the sRGB profile they may have been made with is closed.
DisplayColor::~DisplayColor() {
    transforms_.clear();
    if (sRGB_) cmsCloseProfile(sRGB_);
}

void DisplayColor::setMonitorProfile(std::shared_ptr<IccProfile> profile) {
    std::lock_guard lock(lock_);
    // Setting the same profile keeps the cache. Any other change drops every entry, since those
    // keyed by a null monitor were built for the old default.
    if (profile == monitor_) return;
    monitor_ = std::move(profile);
    transforms_.clear();
}

std::shared_ptr<IccProfile> DisplayColor::monitorProfile() const {
    std::lock_guard lock(lock_);
    return monitor_;
}

// Under lock_.
DisplayColor::Entry &DisplayColor::entryFor(const std::shared_ptr<IccProfile> &source,
                                            const std::shared_ptr<IccProfile> &monitor) {
    // operator[] creates the entry on first use; keying by raw pointers works because the entry
    // also holds both profiles, so neither address can be reused while it lives.
    Entry &e = transforms_[{source.get(), monitor.get()}];
    e.source = source;
    e.monitor = monitor;
    return e;
}

// Under lock_: the monitor given, else the default one, else sRGB.
void *DisplayColor::outputProfile(const std::shared_ptr<IccProfile> &monitor) const {
    // A monitor without a LittleCMS handle is passed over just like a null one.
    const auto &m = monitor && monitor->csRef() ? monitor : monitor_;
    return m && m->csRef() ? m->csRef() : sRGB_;
}

std::shared_ptr<void> DisplayColor::transformFor(const std::shared_ptr<IccProfile> &given,
                                                 const std::shared_ptr<IccProfile> &monitor, bool isFloat) {
    std::shared_ptr<IccProfile> source =
        given ? given : ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
    std::lock_guard lock(lock_);
    Entry &e = entryFor(source, monitor);
    // A reference into the map entry, so assigning it below fills the cache.
    std::shared_ptr<void> &t = isFloat ? e.transformFloat : e.transform16;
    if (!t) {
        cmsHPROFILE in = source ? static_cast<cmsHPROFILE>(source->csRef()) : nullptr;
        cmsHPROFILE out = static_cast<cmsHPROFILE>(outputProfile(monitor));
        // A failed build caches nothing, so the next call for the pair tries again.
        if (!in) return nullptr;
        // Black-point compensation keeps the shadows of a wide-gamut render
        // from clipping on a small monitor gamut.
        cmsHTRANSFORM made = cmsCreateTransform(in, isFloat ? TYPE_RGBA_FLT : TYPE_RGBA_16, out, TYPE_RGBA_8,
                                                INTENT_RELATIVE_COLORIMETRIC,
                                                cmsFLAGS_NOCACHE | cmsFLAGS_BLACKPOINTCOMPENSATION);
        if (!made) return nullptr;
        t = std::shared_ptr<void>(made, [](void *p) { cmsDeleteTransform(p); });
    }
    return t;
}

DisplayColor::Transform DisplayColor::transformFor16(const std::shared_ptr<IccProfile> &given,
                                                     const std::shared_ptr<IccProfile> &monitor) {
    std::shared_ptr<IccProfile> source =
        given ? given : ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
    std::lock_guard lock(lock_);
    Entry &e = entryFor(source, monitor);
    // The matrix-shaper tables are tried first, and the 16-bit LittleCMS transform is built only
    // when they cannot be made.
    if (!e.transform16 && !e.direct) {
        cmsHPROFILE in = source ? static_cast<cmsHPROFILE>(source->csRef()) : nullptr;
        cmsHPROFILE out = static_cast<cmsHPROFILE>(outputProfile(monitor));
        if (!in) return {};
        e.direct = matrixShaper(in, out);
        if (!e.direct) {
            cmsHTRANSFORM made =
                cmsCreateTransform(in, TYPE_RGBA_16, out, TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC,
                                   cmsFLAGS_NOCACHE | cmsFLAGS_BLACKPOINTCOMPENSATION);
            if (!made) return {};
            e.transform16 = std::shared_ptr<void>(made, [](void *p) { cmsDeleteTransform(p); });
        }
    }
    // At most one of the two is set; both are null on failure.
    return {e.transform16, e.direct};
}

std::shared_ptr<TilePixels> DisplayColor::convert(const BitmapReader &bitmap,
                                                  const std::shared_ptr<IccProfile> &source,
                                                  const std::shared_ptr<IccProfile> &monitor) {
    auto image = bitmap.image();
    if (!image || image->width <= 0 || image->height <= 0 || !image->data) return nullptr;
    const bool isFloat = image->bitmapInfo & BitmapImage::kFloatComponents;
    if (isFloat ? image->bitsPerPixel != 128 : image->bitsPerPixel != 64) return nullptr;
    Transform t;
    // Float bitmaps always go through LittleCMS; only 16-bit ones can use the direct tables.
    if (isFloat)
        t.transform = transformFor(source, monitor, true);
    else
        t = transformFor16(source, monitor);
    if (!t.transform && !t.direct) return nullptr;
    auto out = std::make_shared<TilePixels>();
    out->width = image->width;
    out->height = image->height;
    out->rgbx.resize(static_cast<std::size_t>(image->width) * image->height * 4);
    for (int y = 0; y < image->height; ++y) {
        // Source rows are bytesPerRow apart, while the output is packed at width × 4 bytes per
        // row.
        const std::uint8_t *in = image->data + static_cast<std::size_t>(y) * image->bytesPerRow;
        std::uint8_t *dst = out->rgbx.data() + static_cast<std::size_t>(y) * image->width * 4;
        if (t.direct) {
            const MatrixShaper &ms = *t.direct;
            const auto *s = reinterpret_cast<const std::uint16_t *>(in);
            const float *lin = ms.toLinear.data();
            const std::uint8_t *enc = ms.encode.data();
            for (int x = 0; x < image->width; ++x) {
                const float r = lin[s[4 * x]], g = lin[65536 + s[4 * x + 1]],
                            b = lin[2 * 65536 + s[4 * x + 2]];
                for (int c = 0; c < 3; ++c) {
                    const float v = ms.m[3 * c] * r + ms.m[3 * c + 1] * g + ms.m[3 * c + 2] * b;
                    // The matrix result is clipped to 0–1 and rounded to 16 bits to index the
                    // encode table, e.g. 0.5 gives 32768.
                    const int q = v <= 0 ? 0 : v >= 1 ? 65535 : static_cast<int>(v * 65535 + 0.5f);
                    dst[4 * x + c] = enc[c * 65536 + q];
                }
            }
        } else {
            cmsDoTransform(t.transform.get(), in, dst, static_cast<cmsUInt32Number>(image->width));
        }
        std::uint8_t *row = out->rgbx.data() + static_cast<std::size_t>(y) * image->width * 4;
        // The direct path never writes the fourth byte, so it is set to 255 here after either
        // path.
        for (int x = 0; x < image->width; ++x)
            row[4 * x + 3] = 255; // shown opaque
    }
    return out;
}

} // namespace orvanta
