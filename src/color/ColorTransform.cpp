/*
 * Builds and runs colour conversions between two ICC profiles through LittleCMS, with faster paths
 * for pairs of matrix/curve RGB profiles. create hands out one shared transform per profile pair
 * from a bounded cache. Each transform holds a float and a 16-bit LittleCMS transform and, unless
 * the intent is absolute colorimetric, possibly a Shaper: curve tables plus one combined 3 × 3
 * matrix. The convert overloads pick the path: float pixels take the matrix alone when every curve
 * is linear, 16-bit pixels take the Shaper tables whenever one exists, and the rest go to
 * LittleCMS. Every path splits rows into tasks on the dispatch pool.
 */
#include "ColorTransform.h"

#include "platform/Dispatch.h"
#include "platform/Lanes.h"
#include "platform/Lanes8.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <lcms2.h>
#include <map>
#include <mutex>

namespace orvanta {
namespace {

// LittleCMS profiles are not to be read by two threads at once, and making a
// transform reads both; one lock covers every creation.
std::mutex &creationLock() {
    // A function-local static, so the mutex exists on first use whatever the order of static
    // initialisation.
    static std::mutex m;
    return m;
}

// Transforms by profile pair. An entry keeps its profiles alive, so a key's
// addresses cannot be reused by other profiles while it is cached.
constexpr std::size_t kCacheLimit = 32;
using Key = std::pair<const IccProfile *, const IccProfile *>;
std::map<Key, std::shared_ptr<ColorTransform>> &cache() {
    // Allocated and never destroyed, so no cached transform's destructor runs during static
    // destruction at exit.
    static auto *c = new std::map<Key, std::shared_ptr<ColorTransform>>;
    return *c;
}

// The shaper's matrix and output curves for as many pixels as F has lanes,
// lane by lane the arithmetic of `encode` in runShaper's one-pixel loop: r,
// g and b hold the input curves' values, gather(c, k) the output table of
// channel c at the lanes' entries k (and k + 1); e receives the 16-bit codes.
template <class F, class I, class Gather>
[[gnu::always_inline]] inline void shaperLanes(F r, F g, F b, const float m[3][3], int steps,
                                               const Gather &gather, I e[3]) {
    for (int c = 0; c < 3; ++c) {
        F v = m[c][0] * r + m[c][1] * g + m[c][2] * b;
        // Clamps each lane to 0…1; F{} + 0.0f broadcasts the scalar into a whole vector for the
        // select.
        v = v < 0.0f ? F{} + 0.0f : 1.0f < v ? F{} + 1.0f : v;
        v = v * static_cast<float>(steps);
        // v is never negative here, so truncation toward zero is the floor.
        I k = __builtin_convertvector(v, I);
        // Capping k at steps − 1 keeps k + 1 within the steps + 1 table entries; an input of 1.0
        // gives v = steps, k = steps − 1 and f = 1, so it reads the last entry.
        k = k < steps - 1 ? k : steps - 1;
        const F f = v - __builtin_convertvector(k, F);
        const F lo = gather(c, k, 0), hi = gather(c, k, 1);
        // Adding 0.5 before truncation rounds to nearest: 0.5 × 65535 + 0.5 = 32768.
        e[c] = __builtin_convertvector((lo + (hi - lo) * f) * 65535.0f + 0.5f, I);
    }
}

#ifdef ORVANTA_LANES8
// shaperLanes over eight pixels at a time, the tables read with gathers;
// returns the pixels done.
ORVANTA_AVX2 int shaperRow8(const float *const in[3], const float *const out[3], const float m[3][3],
                            int steps, const std::uint16_t *p, std::uint16_t *q, int width) {
    using F8 = float __attribute__((vector_size(32)));
    using I8 = int __attribute__((vector_size(32)));
    // Scale 4 is the byte size of a float; basing at out[c] + next makes next = 1 read entry k +
    // 1.
    const auto gather = [out](int c, I8 k, int next)
                            ORVANTA_AVX2 { return F8(_mm256_i32gather_ps(out[c] + next, __m256i(k), 4)); };
    int x = 0;
    // Only whole groups of eight pixels; 32 samples is eight pixels of four channels.
    for (; x + 8 <= width; x += 8, p += 32, q += 32) {
        // The channel values serve directly as gather indices into the 65536-entry input tables,
        // and the alpha vector px.c[3] is written back unchanged.
        const lanes8::Channels px = lanes8::deinterleave(p);
        const F8 r = F8(_mm256_i32gather_ps(in[0], px.c[0], 4));
        const F8 g = F8(_mm256_i32gather_ps(in[1], px.c[1], 4));
        const F8 b = F8(_mm256_i32gather_ps(in[2], px.c[2], 4));
        I8 e[3];
        shaperLanes<F8, I8>(r, g, b, m, steps, gather, e);
        lanes8::interleave(__m256i(e[0]), __m256i(e[1]), __m256i(e[2]), px.c[3], q);
    }
    // A multiple of eight; the caller finishes the remaining pixels.
    return x;
}
#endif

} // namespace

std::shared_ptr<ColorTransform> ColorTransform::create(const std::shared_ptr<IccProfile> &source,
                                                       const std::shared_ptr<IccProfile> &destination) {
    if (!source || !destination) return nullptr;
    // The lock is held across lookup, LittleCMS creation and insertion, so these happen as one
    // step for every caller.
    std::lock_guard lock(creationLock());
    // The key is the objects' addresses, not their contents: two equal profiles in separate
    // objects get separate transforms.
    const Key key{source.get(), destination.get()};
    auto &c = cache();
    if (auto it = c.find(key); it != c.end()) return it->second;
    auto *src = static_cast<cmsHPROFILE>(source->csRef());
    auto *dst = static_cast<cmsHPROFILE>(destination->csRef());
    if (!src || !dst) return nullptr;
    const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(src);
    // Without LittleCMS's one-pixel cache a transform keeps no state between calls, so run can
    // hand the same handle to many tasks; COPY_ALPHA carries the fourth channel through.
    const cmsUInt32Number flags = cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA;
    std::shared_ptr<ColorTransform> t(new ColorTransform);
    t->source_ = source;
    t->destination_ = destination;
    t->floatTransform_ = cmsCreateTransform(src, TYPE_RGBA_FLT, dst, TYPE_RGBA_FLT, intent, flags);
    t->shortTransform_ = cmsCreateTransform(src, TYPE_RGBA_16, dst, TYPE_RGBA_16, intent, flags);
    // Absolute colorimetric always goes through LittleCMS; any other intent may get the table path
    // if makeShaper accepts both profiles.
    if (intent != INTENT_ABSOLUTE_COLORIMETRIC) t->shaper_ = makeShaper(src, dst);
    // On failure t is released here, and its destructor frees whichever of the two transforms was
    // made.
    if (!t->floatTransform_ || !t->shortTransform_) {
        logMessage(">> %s",
                   ("no colour transform from " + source->description() + " to " + destination->description())
                       .c_str());
        return nullptr;
    }
    // Past the limit, forget the transforms nobody else holds.
    if (c.size() >= kCacheLimit) std::erase_if(c, [](const auto &e) { return e.second.use_count() == 1; });
    // If all 32 entries are still held elsewhere, nothing is erased and the new transform is
    // returned uncached, so the next create for this pair builds another.
    if (c.size() < kCacheLimit) c[key] = t;
    return t;
}

ColorTransform::~ColorTransform() {
    // The Shaper and both profiles are released with the members.
    if (floatTransform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(floatTransform_));
    if (shortTransform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(shortTransform_));
}

void ColorTransform::run(void *xform, const void *in, std::size_t inRowBytes, void *out,
                         std::size_t outRowBytes, int width, int height) const {
    if (width <= 0 || height <= 0) return;
    // About 64 K pixels a task keeps the pool busy without drowning it.
    const int rowsPerTask = std::max(1, 65536 / width);
    // Rounds up: 100 rows at 16 a task make 7 tasks, the last holding 4 rows.
    const int tasks = (height + rowsPerTask - 1) / rowsPerTask;
    dispatch::apply(static_cast<std::size_t>(tasks), [&](std::size_t t) {
        const int first = static_cast<int>(t) * rowsPerTask;
        const int rows = std::min(rowsPerTask, height - first);
        const auto *src = static_cast<const std::uint8_t *>(in) + first * inRowBytes;
        auto *dst = static_cast<std::uint8_t *>(out) + first * outRowBytes;
        // One call covers a block of rows at the given strides; the two zeros are plane strides,
        // which interleaved formats do not use.
        cmsDoTransformLineStride(static_cast<cmsHTRANSFORM>(xform), src, dst,
                                 static_cast<cmsUInt32Number>(width), static_cast<cmsUInt32Number>(rows),
                                 static_cast<cmsUInt32Number>(inRowBytes),
                                 static_cast<cmsUInt32Number>(outRowBytes), 0, 0);
    });
}

void ColorTransform::convert(const float *in, std::size_t inRowBytes, float *out, std::size_t outRowBytes,
                             int width, int height) const {
    // The linear path needs a Shaper, so absolute-colorimetric transforms always use LittleCMS
    // even for linear profiles.
    if (shaper_ && shaper_->linear)
        runLinear(in, inRowBytes, out, outRowBytes, width, height);
    else
        run(floatTransform_, in, inRowBytes, out, outRowBytes, width, height);
}

void ColorTransform::runLinear(const float *in, std::size_t inRowBytes, float *out, std::size_t outRowBytes,
                               int width, int height) const {
    if (width <= 0 || height <= 0) return;
    // Narrowed to float once, outside the pixel loops.
    float m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i][j] = static_cast<float>(shaper_->m[i][j]);
    const int rowsPerTask = std::max(1, 65536 / width);
    const int tasks = (height + rowsPerTask - 1) / rowsPerTask;
    dispatch::apply(static_cast<std::size_t>(tasks), [&](std::size_t t) {
        const int first = static_cast<int>(t) * rowsPerTask, last = std::min(height, first + rowsPerTask);
        for (int y = first; y < last; ++y) {
            const auto *p =
                reinterpret_cast<const float *>(reinterpret_cast<const std::uint8_t *>(in) + y * inRowBytes);
            auto *q = reinterpret_cast<float *>(reinterpret_cast<std::uint8_t *>(out) + y * outRowBytes);
            for (int x = 0; x < width; ++x, p += 4, q += 4) {
                // All four are read before any write, so a pixel converted in place still sees its
                // own input.
                const float r = p[0], g = p[1], b = p[2], a = p[3]; // in may be out
                for (int c = 0; c < 3; ++c)
                    q[c] = m[c][0] * r + m[c][1] * g + m[c][2] * b;
                q[3] = a;
            }
        }
    });
}

void ColorTransform::convert(const std::uint16_t *in, std::size_t inRowBytes, std::uint16_t *out,
                             std::size_t outRowBytes, int width, int height) const {
    // Any Shaper serves 16-bit pixels, linear or not.
    if (shaper_)
        runShaper(in, inRowBytes, out, outRowBytes, width, height);
    else
        run(shortTransform_, in, inRowBytes, out, outRowBytes, width, height);
}

std::unique_ptr<ColorTransform::Shaper> ColorTransform::makeShaper(void *srcProfile, void *dstProfile) {
    auto *src = static_cast<cmsHPROFILE>(srcProfile);
    auto *dst = static_cast<cmsHPROFILE>(dstProfile);
    // Anything but two matrix/curve RGB profiles returns null, leaving the LittleCMS path.
    if (!cmsIsMatrixShaper(src) || !cmsIsMatrixShaper(dst) || cmsGetColorSpace(src) != cmsSigRgbData ||
        cmsGetColorSpace(dst) != cmsSigRgbData)
        return nullptr;
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                          cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    // Columns: the colorants in the connection space (D50, adapted already).
    double ms[3][3], md[3][3];
    for (int c = 0; c < 3; ++c) {
        auto *a = static_cast<const cmsCIEXYZ *>(cmsReadTag(src, colorants[c]));
        auto *b = static_cast<const cmsCIEXYZ *>(cmsReadTag(dst, colorants[c]));
        if (!a || !b) return nullptr;
        // Each colorant fills one column, so ms maps source linear RGB to XYZ and md destination
        // linear RGB to XYZ.
        ms[0][c] = a->X, ms[1][c] = a->Y, ms[2][c] = a->Z;
        md[0][c] = b->X, md[1][c] = b->Y, md[2][c] = b->Z;
    }
    // The inverse of the destination's matrix, by cofactors.
    const double det = md[0][0] * (md[1][1] * md[2][2] - md[1][2] * md[2][1]) -
                       md[0][1] * (md[1][0] * md[2][2] - md[1][2] * md[2][0]) +
                       md[0][2] * (md[1][0] * md[2][1] - md[1][1] * md[2][0]);
    // A near-singular destination matrix cannot be inverted reliably; null falls back to
    // LittleCMS.
    if (std::fabs(det) < 1e-12) return nullptr;
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The cyclic indices give the cofactor of md[j][i] with its sign built in, so inv is
            // the adjugate divided by the determinant.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inv[i][j] = (md[i1][j1] * md[i2][j2] - md[i1][j2] * md[i2][j1]) / det;
        }
    auto s = std::make_unique<Shaper>();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            s->m[i][j] = inv[i][0] * ms[0][j] + inv[i][1] * ms[1][j] + inv[i][2] * ms[2][j];
    s->linear = true;
    for (int c = 0; c < 3; ++c) {
        auto *in = static_cast<const cmsToneCurve *>(cmsReadTag(src, curves[c]));
        auto *out = static_cast<const cmsToneCurve *>(cmsReadTag(dst, curves[c]));
        if (!in || !out) return nullptr;
        // Stays true only if all six curves are linear.
        s->linear = s->linear && cmsIsToneCurveLinear(in) && cmsIsToneCurveLinear(out);
        // The destination curve maps device to linear; reversed at 65536 samples it maps linear
        // back to device.
        cmsToneCurve *reversed = cmsReverseToneCurveEx(65536, out);
        if (!reversed) return nullptr;
        s->in[c].resize(65536);
        // Indexed by the 16-bit code itself: code 65535 reads the curve at 1.0.
        for (int i = 0; i < 65536; ++i)
            s->in[c][i] = cmsEvalToneCurveFloat(in, static_cast<float>(i / 65535.0));
        // kOutSteps + 1 entries, so interpolation at k = kOutSteps − 1 can read k + 1.
        s->out[c].resize(kOutSteps + 1);
        for (int i = 0; i <= kOutSteps; ++i)
            s->out[c][i] = std::clamp(
                cmsEvalToneCurveFloat(reversed, static_cast<float>(double(i) / kOutSteps)), 0.0f, 1.0f);
        cmsFreeToneCurve(reversed);
    }
    return s;
}

void ColorTransform::runShaper(const std::uint16_t *in, std::size_t inRowBytes, std::uint16_t *out,
                               std::size_t outRowBytes, int width, int height) const {
    if (width <= 0 || height <= 0) return;
    const Shaper &s = *shaper_;
    float m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i][j] = static_cast<float>(s.m[i][j]);
    auto encode = [&](int c, float v) -> std::uint16_t {
        // v = 0.25 gives 4096.0, so k = 4096, f = 0 and the result is out[c][4096]; v = 1 gives k
        // = 16383, f = 1, the last entry.
        v = std::clamp(v, 0.0f, 1.0f) * kOutSteps;
        const int k = std::min(static_cast<int>(v), kOutSteps - 1);
        const float f = v - k;
        const float e = s.out[c][k] + (s.out[c][k + 1] - s.out[c][k]) * f;
        return static_cast<std::uint16_t>(e * 65535.0f + 0.5f);
    };
#ifdef ORVANTA_LANES8
    // Raw table pointers for the AVX2 gathers.
    const float *const in8[3] = {s.in[0].data(), s.in[1].data(), s.in[2].data()};
    const float *const out8[3] = {s.out[0].data(), s.out[1].data(), s.out[2].data()};
#endif
    // Display tiles arrive in parallel already; only areas of export size
    // are worth splitting over the pool.
    const int rowsPerTask = std::max(1, (1 << 20) / width);
    // Width 4096 gives 256 rows a task; a 1000-row tile of that width is 4 tasks.
    const int tasks = (height + rowsPerTask - 1) / rowsPerTask;
    auto rows = [&](int first, int count) {
        for (int y = first; y < first + count; ++y) {
            const auto *p = reinterpret_cast<const std::uint16_t *>(
                reinterpret_cast<const std::uint8_t *>(in) + y * inRowBytes);
            auto *q =
                reinterpret_cast<std::uint16_t *>(reinterpret_cast<std::uint8_t *>(out) + y * outRowBytes);
            int x = 0;
#ifdef ORVANTA_LANES8
            // Checked at run time, so a build with eight-lane code still runs on processors
            // without AVX2.
            if (lanes8::haveAvx2()) {
                x = shaperRow8(in8, out8, m, kOutSteps, p, q, width);
                // Skips the pixels shaperRow8 converted, four samples each.
                p += 4 * x, q += 4 * x;
            }
#endif
            // Four pixels at a time, lane by lane the arithmetic of the loop below.
            for (; x + lanes::kCount <= width;
                 x += lanes::kCount, p += 4 * lanes::kCount, q += 4 * lanes::kCount) {
                using lanes::F4;
                using lanes::I4;
                // Stride-4 samples are the same channel of four successive pixels; each is a
                // 16-bit code and so a valid table index.
                const F4 r = {s.in[0][p[0]], s.in[0][p[4]], s.in[0][p[8]], s.in[0][p[12]]};
                const F4 g = {s.in[1][p[1]], s.in[1][p[5]], s.in[1][p[9]], s.in[1][p[13]]};
                const F4 b = {s.in[2][p[2]], s.in[2][p[6]], s.in[2][p[10]], s.in[2][p[14]]};
                // The scalar counterpart of the AVX2 gather: entries k or k + 1 of channel c, lane
                // by lane.
                const auto gather = [&s](int c, I4 k, int next) {
                    const float *o = s.out[c].data() + next;
                    return F4{o[k[0]], o[k[1]], o[k[2]], o[k[3]]};
                };
                I4 e[3];
                shaperLanes<F4, I4>(r, g, b, m, kOutSteps, gather, e);
                for (int c = 0; c < 3; ++c)
                    for (int l = 0; l < lanes::kCount; ++l)
                        q[4 * l + c] = static_cast<std::uint16_t>(e[c][l]);
                // Alpha is copied through unchanged.
                for (int l = 0; l < lanes::kCount; ++l)
                    q[4 * l + 3] = p[4 * l + 3];
            }
            for (; x < width; ++x, p += 4, q += 4) {
                const float r = s.in[0][p[0]], g = s.in[1][p[1]], b = s.in[2][p[2]];
                // Read before q is written, so in-place conversion keeps it.
                const std::uint16_t a = p[3];
                q[0] = encode(0, m[0][0] * r + m[0][1] * g + m[0][2] * b);
                q[1] = encode(1, m[1][0] * r + m[1][1] * g + m[1][2] * b);
                q[2] = encode(2, m[2][0] * r + m[2][1] * g + m[2][2] * b);
                q[3] = a;
            }
        }
    };
    // One task runs on the calling thread, skipping the pool.
    if (tasks == 1) {
        rows(0, height);
        return;
    }
    dispatch::apply(static_cast<std::size_t>(tasks), [&](std::size_t t) {
        const int first = static_cast<int>(t) * rowsPerTask;
        rows(first, std::min(rowsPerTask, height - first));
    });
}

namespace {
template <class Sample>
bool convertSamplesInPlace(const std::shared_ptr<IccProfile> &source,
                           const std::shared_ptr<IccProfile> &destination, Sample *pixels,
                           std::size_t rowBytes, int width, int height) {
    auto transform = ColorTransform::create(source, destination);
    // pixels is checked after create, so the transform is still made and cached for a null buffer.
    if (!transform || !pixels) return false;
    // The same buffer and stride serve as input and output; every path reads a pixel before
    // writing it.
    transform->convert(pixels, rowBytes, pixels, rowBytes, width, height);
    return true;
}
} // namespace

bool convertInPlace(const std::shared_ptr<IccProfile> &source, const std::shared_ptr<IccProfile> &destination,
                    float *pixels, std::size_t rowBytes, int width, int height) {
    return convertSamplesInPlace(source, destination, pixels, rowBytes, width, height);
}

bool convertInPlace(const std::shared_ptr<IccProfile> &source, const std::shared_ptr<IccProfile> &destination,
                    std::uint16_t *pixels, std::size_t rowBytes, int width, int height) {
    return convertSamplesInPlace(source, destination, pixels, rowBytes, width, height);
}

} // namespace orvanta
