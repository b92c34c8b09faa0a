/*
 * Renders the core's colour steps into pictures on request, lazily, rather than during the chain's
 * runs. A settings change rebuilds the matrix, tone table, camera-profile gain table, look and
 * roll-off under the settings lock; every render holds that lock for reading. A run only records
 * the source's product, and a tile request then renders a cached, zoom-scaled copy of it, a
 * thumbnail or (for export) the product itself through processTile. The one-pixel loop in
 * processTile sets the arithmetic; toneLanes repeats it four or eight pixels at a time when no
 * knee or profile gain is active.
 */
#include "CoreTiledEngine.h"

#include "ComputeMatrixAndLUT.h"
#include "RawCombineTiledEngine.h"
#include "SettingsKeys.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "platform/Lanes.h"
#include "platform/Lanes8.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvanta {
namespace {

// Identity on the colours. The fourth column (matrix[3], [7], [11]) sums to 4096, so R = G = B = 1
// gives o[3] = 4096, which the clamp turns into table entry 4095. recompute restores it before
// every populate, so it stays in force whenever populate writes nothing.
constexpr float kDefaultMatrix[16] = {1, 0, 0, 1228.8f, 0, 1, 0, 2457.6f, 0, 0, 1, 409.6f, 0, 0, 0, 0};

// The tone rendering of as many pixels as F has lanes, lane by lane the
// arithmetic of `CoreTiledEngine::processTile`'s one-pixel loop without the
// knee: v holds the scaled R, G, B and A, gather(n) the LUT's gains at the
// lanes' entries; sample receives the 16-bit R, G and B.
template <class F, class I, class LookOps, class Gather>
[[gnu::always_inline]] inline void toneLanes(const F v[4], const float *matrix, const Gather &gather,
                                             float outputOffset, const ToneLook &look,
                                             const HighlightRollOff &rollOff, I sample[3]) {
    // The matrix is laid out by input channel: o[j] is the sum over i of v[i]·matrix[4i + j], the
    // same as the scalar loop.
    F o[4];
    for (int j = 0; j < 4; ++j)
        o[j] = v[0] * matrix[j] + v[1] * matrix[4 + j] + v[2] * matrix[8 + j] + v[3] * matrix[12 + j];
    // The fourth output, truncated, is the tone-table index. The vector ternaries clamp it lane by
    // lane to 0..4095.
    I n = __builtin_convertvector(o[3], I);
    n = n < 0 ? 0 : n;
    n = n > 4095 ? 4095 : n;
    // The colour channels use the gain of their own table entry plus the offset; this matches the
    // scalar loop's non-knee branch.
    const F gain = gather(n);
    F d[3];
    for (int c = 0; c < 3; ++c)
        d[c] = o[c] * gain + outputOffset;
    if (look.on) look.template apply<LookOps>(d);
    if (rollOff.on) { // HighlightRollOff::desaturate and factor, lane by lane
        const F y = HighlightRollOff::kLuma[0] * d[0] + HighlightRollOff::kLuma[1] * d[1] +
                    HighlightRollOff::kLuma[2] * d[2];
        for (int c = 0; c < 3; ++c)
            d[c] = y + rollOff.saturation * (d[c] - y);
        const F m0 = d[0] > d[1] ? d[0] : d[1];
        F m = m0 > d[2] ? m0 : d[2];
        for (const auto &row : HighlightRollOff::kToSrgb) {
            const F c = row[0] * d[0] + row[1] * d[1] + row[2] * d[2];
            m = m > c ? m : c;
        }
        const F t = (m - rollOff.start) * rollOff.inverseSpan;
        const F f = rollOff.start + rollOff.span * t / (1.0f + t * rollOff.bend);
        // At or below start the factor is 1, as in HighlightRollOff::factor, whose !(m > start)
        // test gives the same choice.
        const F k = m > rollOff.start ? f / m : F{} + 1.0f;
        for (int c = 0; c < 3; ++c)
            d[c] = d[c] * k;
    }
    // Back to 16 bits: values of 65536 or more become 65535, below 1 become 0, and the rest are
    // truncated.
    for (int c = 0; c < 3; ++c) {
        const F t = d[c] * 65325.0f;
        const I whole = __builtin_convertvector(t, I);
        sample[c] = t >= 65536.0f ? 65535 : t < 1.0f ? 0 : whole;
    }
}

// ToneLook's operations four lanes wide.
struct Lane4LookOps {
    using F4 = lanes::F4;
    using I4 = lanes::I4;
    // SSE square root where available, otherwise std::sqrt per lane. Both give the correctly
    // rounded root.
    [[gnu::always_inline]] static F4 sqrt(F4 v) {
#ifdef __SSE__
        return F4(_mm_sqrt_ps(__m128(v)));
#else
        return F4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
    }
    [[gnu::always_inline]] static I4 index(F4 v) {
        return __builtin_convertvector(v, I4);
    }
    [[gnu::always_inline]] static F4 toFloat(I4 i) {
        return __builtin_convertvector(i, F4);
    }
    // Reads t[i] with no stride of 4, unlike the tone-table gathers, which read the first float of
    // each four-float entry.
    [[gnu::always_inline]] static F4 gather(const float *t, I4 i) {
        return F4{t[i[0]], t[i[1]], t[i[2]], t[i[3]]};
    }
};

#ifdef ORVANTA_LANES8
using F8 = float __attribute__((vector_size(32)));
using I8 = int __attribute__((vector_size(32)));

// And eight: not forced inline (the templates calling them are not AVX2
// functions until inlined into one), which GCC then does.
struct Lane8LookOps {
    // AVX2 counterparts of Lane4LookOps, one per operation, with the same semantics over eight
    // lanes.
    ORVANTA_AVX2 static F8 sqrt(F8 v) { return F8(_mm256_sqrt_ps(__m256(v))); }
    ORVANTA_AVX2 static I8 index(F8 v) { return __builtin_convertvector(v, I8); }
    ORVANTA_AVX2 static F8 toFloat(I8 i) { return __builtin_convertvector(i, F8); }
    ORVANTA_AVX2 static F8 gather(const float *t, I8 i) { return F8(_mm256_i32gather_ps(t, __m256i(i), 4)); }
};

// toneLanes over eight pixels at a time straight from the 16-bit input (no
// camera-profile gain, no knee); returns the pixels done.
ORVANTA_AVX2 int toneRow16x8(const std::uint16_t *in, int w, float scale, const float *matrix,
                             const float *lut, float outputOffset, const ToneLook &look,
                             const HighlightRollOff &rollOff, std::uint16_t *out16) {
    // The index is shifted left by 2 and the gather scale is 4 bytes, so each lane reads lut[4n],
    // the same float as the scalar lut[4 * n].
    const auto gather = [lut](I8 n) ORVANTA_AVX2 {
        return F8(_mm256_i32gather_ps(lut, _mm256_slli_epi32(__m256i(n), 2), 4));
    };
    int x = 0;
    // Only whole groups of eight are done. For w = 21 this returns 16, and processTile converts
    // and renders the last 5.
    for (; x + 8 <= w; x += 8) {
        const lanes8::Channels px = lanes8::deinterleave(in + 4 * x);
        F8 v[4];
        for (int c = 0; c < 4; ++c)
            v[c] = __builtin_convertvector(I8(px.c[c]), F8) * scale;
        I8 sample[3];
        toneLanes<F8, I8, Lane8LookOps>(v, matrix, gather, outputOffset, look, rollOff, sample);
        // Alpha is written as 65535, as the scalar 16-bit output does.
        lanes8::interleave(__m256i(sample[0]), __m256i(sample[1]), __m256i(sample[2]),
                           _mm256_set1_epi32(65535), out16 + 4 * x);
    }
    return x;
}
#endif

} // namespace

// Chained engine. The knee setting comes from the processing preferences; the size-only
// constructor keeps the member's default of true.
CoreTiledEngine::CoreTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId,
                                 bool release)
    : TiledEngine(std::move(source), std::move(cacheId), release) {
    // Renders that run before the first recomputation use the default matrix.
    std::copy(std::begin(kDefaultMatrix), std::end(kDefaultMatrix), matrix);
    enableCinematic_ = processingPreferences().highlightKneeControls;
}

CoreTiledEngine::CoreTiledEngine(Size size, std::optional<std::string> cacheId, bool release)
    : TiledEngine(size, std::move(cacheId), release) {
    std::copy(std::begin(kDefaultMatrix), std::end(kDefaultMatrix), matrix);
}

// The object's address makes the name distinct among live engines.
std::string CoreTiledEngine::engineName() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "OrvantaCoreEngine_%p", static_cast<const void *>(this));
    return buf;
}

// Examples: scale 1 → 100, scale 0.5 → 50, scale 0.3 → ⌊100 / 3.33⌋ = 30, and scale 2 → 100, so
// all zoom-ins share key 100.
int CoreTiledEngine::zoomKey(float scale) {
    const float f = std::max(1.0f, 1.0f / scale);
    return static_cast<int>(std::floor(100.0f / f));
}

// Only a key the core reads triggers a recomputation. Every change is still passed up the chain.
void CoreTiledEngine::setParameters(const std::string *key, const Dictionary &parameters) {
    const bool mine = keyConcerns(key, readByCore);
    if (mine) {
        {
            std::lock_guard lock(thumbLock);
            // The processed thumbnail was rendered with the old tables; getThumbnail re-renders it
            // the next time it is asked for.
            processedThumbBuf.reset();
        }
        edgesDone_ = false;
        // weak_from_this gives null when this engine is not owned by a shared_ptr; then the
        // recomputation runs here.
        auto self = weak_from_this().lock();
        const std::uint64_t generation = ++requestedGeneration_;
        // The first computation is synchronous, so tiles never render without tables. Later ones
        // go on the queue so this call returns at once, each with its own generation and its own
        // copy of the settings.
        if (haveTables_ && self) {
            dispatch::globalQueue(dispatch::Priority::High)
                ->async(recomputations_,
                        [self, generation, settings = parameters] { self->recompute(settings, generation); });
        } else {
            recompute(parameters, generation);
        }
    }
    TiledEngine::setParameters(key, parameters);
}

// Like setParameters for a core key, except that it is synchronous and leaves the base class and
// the source untouched.
void CoreTiledEngine::computeTablesNow(const Dictionary &settings) {
    {
        std::lock_guard lock(thumbLock);
        processedThumbBuf.reset();
    }
    recompute(settings, ++requestedGeneration_);
}

void CoreTiledEngine::waitForSettings() {
    // Covers only recomputations queued on recomputations_; the synchronous ones have already
    // finished.
    recomputations_.wait();
}

void CoreTiledEngine::recompute(const Dictionary &settings, std::uint64_t generation) {
    std::unique_lock lock(settingsLock_);
    // Recomputations run in parallel on the queue and may take the lock out
    // of order: one for older settings than the tables already hold is
    // dropped, so the last change always wins.
    if (generation < appliedGeneration_) return;
    appliedGeneration_ = generation;
    // Reset first, so a populate that writes nothing leaves the default matrix rather than the
    // previous settings' one.
    std::copy(std::begin(kDefaultMatrix), std::end(kDefaultMatrix), matrix);
    const CoreParameters p = CoreParameters::from(settings);
    // Example: exposeRight 1 with no highlight adjustment gives a gain of 2.
    ettrMul = std::exp2(p.exposeRight + camera_.highlightExposureAdjust);
    // A fresh 4096-entry table for each recomputation. Renders hold the shared lock, so none is
    // reading the old one now.
    LUT = ImageBufferF32::create(4096, 1);
    outputOffset = 0;
    ComputeMatrixAndLUT c;
    c.setEnableCinematic(enableCinematic_);
    c.setCameraParameters(camera_.parameters);
    c.setImageParameters(p);
    c.populateFloatLUTAndMatrix(LUT.get(), matrix, &outputOffset, &kneeLow, &kneeF);
    toneCurve = p.toneCurve;
    cameraProfile = p.cameraProfile;
    processAsOutputReferred = !p.sceneReferred;
    look_ = ToneLook::from(p);
    rollOff_ = HighlightRollOff{};
    rollOff_.on = p.toneMethod == 1;
    // 2^0.4 ≈ 1.32 when the roll-off is on. processTile applies it only to 16-bit output.
    rollOff_.exposure = rollOff_.on ? std::exp2(HighlightRollOff::kExposureStops) : 1.0f;
    clipWhites = !p.maintainWhites;
    if (cameraProfile) {
        fLut.resize(65536);
        // Only a negative baseline exposure reaches the profile table, and only when whites are
        // kept rather than clipped; otherwise 0.
        const float baseline = !clipWhites && camera_.baselineExposure < 0 ? camera_.baselineExposure : 0.f;
        // 65536 gains, indexed in processTile by a weighted sum of the 16-bit-scaled channels.
        cameraProfile->generateLUT16(nullptr, fLut.data(), baseline, processAsOutputReferred, clipWhites,
                                     toneCurve.value_or(1.0f));
    } else {
        fLut.clear();
    }
    // Set last, so setParameters queues recomputations only after one full computation.
    haveTables_ = true;
}

// The core does no work during a run. It records the source's product for later tile requests and
// marks the cache dirty when the run changed any tiles.
std::shared_ptr<TileProcess> CoreTiledEngine::runProcessToCompletion(const TileRegion &region) {
    auto source = sourceBuf();
    if (source) {
        auto prev = source->runProcessToCompletion(region);
        if (prev) {
            if (!prev->dirtyList.empty()) cachedImageIsDirty = true;
            std::lock_guard lock(sourceLock_);
            tileSourceBuffer = prev->buffer;
        }
    }
    // An empty process, since there is nothing of the core's own to wait for.
    return std::make_shared<TileProcess>();
}

std::shared_ptr<ImageBuffer> CoreTiledEngine::sourceProduct() const {
    std::lock_guard lock(sourceLock_);
    return tileSourceBuffer;
}

void CoreTiledEngine::setCamera(Camera camera) {
    // Exclusive, so a recomputation never reads a half-assigned camera.
    std::unique_lock lock(settingsLock_); // a recomputation reads it
    camera_ = std::move(camera);
}

// Applies kneeLow + ln(1 + (y − kneeLow)·kneeF) / kneeF above kneeLow in the scaled units, then
// scales back. Its slope at kneeLow is 1, so the curve joins the straight part without a step. The
// output offset is added before scaling.
float CoreTiledEngine::processKnee(float v) const {
    float y = (v + outputOffset) * 5.5555553f;
    if (y > kneeLow) y = std::log((y - kneeLow) * kneeF + 1) / kneeF + kneeLow;
    return y / 5.5555553f;
}

// The 16-bit output of a row without the highlight knee, four pixels at a
// time with the arithmetic of the one-pixel loop below (lane by lane the
// same result); returns the pixels done, the rest are left to that loop.
int CoreTiledEngine::toneRow16(const float *rgb, int w, const float *lut, std::uint16_t *out16) const {
    using lanes::F4;
    using lanes::I4;
    // Entry n's gain is the first float of a four-float pixel in the table buffer.
    const auto gather = [lut](I4 n) {
        return F4{lut[4 * n[0]], lut[4 * n[1]], lut[4 * n[2]], lut[4 * n[3]]};
    };
    int x = 0;
    // Whole groups of lanes::kCount only; the caller's scalar loop finishes the remainder.
    for (; x + lanes::kCount <= w; x += lanes::kCount) {
        const float *p = rgb + 4 * x;
        // Transposes kCount interleaved RGBA pixels into one vector per channel.
        const F4 v[4] = {{p[0], p[4], p[8], p[12]},
                         {p[1], p[5], p[9], p[13]},
                         {p[2], p[6], p[10], p[14]},
                         {p[3], p[7], p[11], p[15]}};
        I4 sample[3];
        toneLanes<F4, I4, Lane4LookOps>(v, matrix, gather, outputOffset, look_, rollOff_, sample);
        std::uint16_t *q = out16 + 4 * x;
        // Interleaves back to RGBA, with alpha fixed at 65535.
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < lanes::kCount; ++l)
                q[4 * l + c] = static_cast<std::uint16_t>(sample[c][l]);
        for (int l = 0; l < lanes::kCount; ++l)
            q[4 * l + 3] = 65535;
    }
    return x;
}

// Renders 16-bit source rows c0..c1, r0..r1 into dst's same rows and columns. dst may be 16-bit or
// float. An empty range, a float source or a missing buffer returns without writing.
void CoreTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                                  int) {
    if (!src || !dst || src->isFloat() || c1 <= c0 || r1 <= r0) return;
    // Shared: many tiles render at once, and a recomputation waits for all of them.
    std::shared_lock lock(settingsLock_);
    if (!LUT) {
        logMessage("%s ERROR ERROR ERROR - NULL LUT", "CoreTiledEngine::processTile");
        return;
    }
    const float *lut = LUT->bufferFloatForRow(0);
    const float *profileGain = fLut.empty() ? nullptr : fLut.data();
    // kneeF starts at −1, so the knee is off until populate sets it to at least 0.0001; while it
    // is on it replaces the tone-table gain.
    const bool knee = kneeF >= 0.0001f;
    const int w = c1 - c0;
    // The roll-off's exposure is the display rendering's: float output
    // stays as the scene was.
    const float scale = ettrMul * (!dst->isFloat() && rollOff_.on ? rollOff_.exposure : 1.0f) / 65325.0f;
    // scale divides by the constant the output multiplies by. With ettrMul 1, no roll-off, an
    // identity matrix, unit gain and zero offset, an input of 30000 comes back as 30000.
    std::vector<float> rgb(static_cast<std::size_t>(w) * 4); // one row at a time: no per-pixel allocation
    for (int y = r0; y < r1; ++y) {
        const std::uint16_t *in = src->bufferU16ForRow(y) + 4 * static_cast<std::size_t>(c0);
        float *outF = dst->isFloat() ? dst->bufferFloatForRow(y) + 4 * static_cast<std::size_t>(c0) : nullptr;
        std::uint16_t *out16 =
            dst->isFloat() ? nullptr : dst->bufferU16ForRow(y) + 4 * static_cast<std::size_t>(c0);
        int done = 0; // pixels already output
#ifdef ORVANTA_LANES8
        // The eight-lane path can skip the float conversion entirely, but only without knee and
        // profile gain and for 16-bit output.
        if (!knee && out16 && !profileGain && lanes8::haveAvx2())
            done = toneRow16x8(in, w, scale, matrix, lut, outputOffset, look_, rollOff_, out16);
#endif
        // Starts after the pixels already written, so the profile loop below (which starts at 0)
        // only runs when done is 0.
        for (int i = 4 * done; i < w * 4; ++i)
            rgb[i] = in[i] * scale;
        if (profileGain) {
            for (int x = 0; x < w; ++x) {
                float *p = &rgb[4 * x];
                // Channels back in 0..65535 units. The integer weights sum to 16384, so >> 14
                // averages them: R = G = B = 32767 gives index 32767. The clamp catches negative
                // values and those above one.
                const std::int64_t R = static_cast<std::int64_t>(p[0] * 65535.0f),
                                   G = static_cast<std::int64_t>(p[1] * 65535.0f),
                                   B = static_cast<std::int64_t>(p[2] * 65535.0f);
                const std::int64_t idx =
                    std::clamp<std::int64_t>((R * 4899 + G * 9618 + B * 1867) >> 14, 0, 65535);
                const float g = profileGain[idx];
                p[0] *= g, p[1] *= g, p[2] *= g;
            }
        }
        int x = done;
        // The four-lane path handles whole groups under the same conditions as the eight-lane one;
        // the loop below finishes the rest, or the whole row when the knee is on or the output is
        // float.
        if (!knee && out16) x += toneRow16(rgb.data() + 4 * x, w - x, lut, out16 + 4 * x);
        for (; x < w; ++x) {
            const float R = rgb[4 * x], G = rgb[4 * x + 1], B = rgb[4 * x + 2], A = rgb[4 * x + 3];
            float o[4];
            for (int j = 0; j < 4; ++j)
                o[j] = R * matrix[j] + G * matrix[4 + j] + B * matrix[8 + j] + A * matrix[12 + j];
            // Same index rule as toneLanes: truncate, then clamp to 0..4095.
            const int n = std::clamp(static_cast<int>(o[3]), 0, 4095);
            const float gain = lut[4 * n];
            for (int c = 0; c < 3; ++c)
                o[c] = knee ? processKnee(o[c]) : o[c] * gain + outputOffset;
            if (look_.on) look_.apply<ScalarLookOps>(o);
            // Float output skips the roll-off and stays scene-linear.
            if (out16 && rollOff_.on) {
                rollOff_.desaturate(o[0], o[1], o[2]);
                const float k = rollOff_.factor(HighlightRollOff::largest(o[0], o[1], o[2]));
                for (int c = 0; c < 3; ++c)
                    o[c] *= k;
            }
            if (outF) {
                // Float alpha is always 1; the 16-bit branch writes 65535.
                outF[4 * x] = o[0], outF[4 * x + 1] = o[1], outF[4 * x + 2] = o[2], outF[4 * x + 3] = 1.0f;
            } else {
                for (int c = 0; c < 3; ++c) {
                    const float v = o[c] * 65325.0f;
                    out16[4 * x + c] = v >= 65536.0f ? 65535 : v < 1.0f ? 0 : static_cast<std::uint16_t>(v);
                }
                out16[4 * x + 3] = 65535;
            }
        }
    }
}

// Crops the picture and renders the crop, unless it comes from the already rendered thumbnail. It
// then converts the result to destProfile when that differs from the picture's profile and returns
// it in the given orientation. It returns null when the crop or the allocation fails.
std::unique_ptr<BitmapReader> CoreTiledEngine::renderPiece(const ImageBuffer &picture, const Rect &crop,
                                                           bool fromThumbnail,
                                                           const std::shared_ptr<IccProfile> &destProfile,
                                                           bool createFloat, int orientation) {
    auto piece = picture.croppedImageFromBuffer(crop);
    std::shared_ptr<ImageBuffer> rendered;
    if (piece) {
        if (fromThumbnail) {
            // The thumbnail is rendered already: rendering it again would
            // apply the colour steps twice. A copy, so that the profile
            // conversion below cannot alter the kept thumbnail.
            if (createFloat)
                rendered = ImageBufferF32::initWithCopyFrom(*piece);
            else
                rendered = ImageBufferU16::initWithCopyFrom(*piece);
        } else {
            if (createFloat)
                rendered = ImageBufferF32::create(piece->imageWidth, piece->imageHeight, nullptr,
                                                  piece->bufferProfile);
            else
                rendered = ImageBufferU16::create(piece->imageWidth, piece->imageHeight, nullptr,
                                                  piece->bufferProfile);
            if (rendered) {
                // Rows are independent: a large piece (an export) is rendered
                // in bands on the shared pool.
                const int w = piece->imageWidth;
                // Bands of 256 rows. Each band calls processTile on its own rows, so no two bands
                // write the same row.
                dispatch::applyRowBands(
                    0, piece->imageHeight, 256, static_cast<std::size_t>(w),
                    [&](int r0, int r1) { processTile(0, w, r0, r1, piece.get(), rendered.get(), 0); });
            }
        }
    }
    std::unique_ptr<BitmapReader> result;
    if (rendered) {
        // Converted only when the profiles differ both by content and as objects.
        if (destProfile && picture.bufferProfile && !destProfile->isEqual(*picture.bufferProfile) &&
            destProfile != picture.bufferProfile) {
            rendered->convertToProfile(picture.bufferProfile, destProfile);
        }
        result = rendered->bitmapForOrientation(orientation);
    }
    return result;
}

// Renders request.rect, clipped to the source's extent, at the request's zoom. Export renders from
// the product itself; display uses a cached copy of the product scaled for the zoom key, or the
// rendered thumbnail while that copy is missing or does not cover the rect.
TileResult CoreTiledEngine::imageTile(const TileRequest &request) {
    TileResult result;
    auto source = sourceProduct();
    if (!source) return result;
    // The null check is the one that returns: a non-null rect below one pixel is only logged.
    Rect r = request.rect.intersection(source->extent());
    if (r.isNull() || r.size.width < 1 || r.size.height < 1)
        logMessage("%s ERROR zero width", "CoreTiledEngine::imageTile");
    if (r.isNull()) return result;
    // f ≥ 1 is the downscale divisor: scale 0.25 gives 4.
    const float f = std::max(1.0f, 1.0f / request.scale);
    const int key = zoomKey(request.scale);
    const auto &destProfile = request.destProfile;
    const int orientation = request.orientation;
    const bool createFloat = request.createFloat;

    if (request.purpose == TileRequest::Purpose::export_) {
        // From the product itself, held against runs for the while, rather
        // than from a copy of it.
        auto engine = sourceBuf();
        std::shared_lock held(*source);
        // Export renders only where the source's map is clean; elsewhere it returns an empty
        // result.
        if (engine && engine->mainMap().isCleanInRect(r)) {
            if (f == 1.0f) {
                result.bitmap = renderPiece(*source, r, false, destProfile, createFloat, orientation);
            } else if (auto crop = source->croppedImageFromBuffer(r)) {
                // The rect is cropped at full size, then resized by f with at least 1 pixel each
                // way.
                auto scaled =
                    crop->resizedImageFromBuffer(std::max(1, static_cast<int>(crop->imageWidth / f)),
                                                 std::max(1, static_cast<int>(crop->imageHeight / f)));
                if (scaled)
                    result.bitmap =
                        renderPiece(*scaled, scaled->extent(), false, destProfile, createFloat, orientation);
            }
        }
        held.unlock();
        if (result.bitmap) result.profile = destProfile ? destProfile : source->bufferProfile;
        return result;
    }

    std::shared_mutex &cl = cacheLock();
    // Most requests find their copy made: asking for the write lock first
    // would make every tile wait for the renders of all others.
    bool build;
    {
        std::shared_lock read(cl);
        // A first check under the read lock. The write lock is taken only when a copy seems to be
        // needed.
        build = !haveCache_ || cachedImageIsDirty || !cachedImages.count(key);
    }
    std::unique_lock write(cl, std::defer_lock);
    if (build) write.lock();
    // Checked again under the write lock: another request may have built the copy between the two
    // locks.
    if (build && (!haveCache_ || cachedImageIsDirty || !cachedImages.count(key))) {
        // If a run holds the product, no copy is made now, and the thumbnail below stands in.
        if (std::shared_lock held(*source, std::try_to_lock); held) {
            // A stale full-size copy nobody else holds is refilled in place.
            std::shared_ptr<ImageBuffer> reuse;
            if (!haveCache_ || cachedImageIsDirty) {
                // Reused only if this key's old copy is referenced by the map alone; it is moved
                // out before the map is cleared.
                if (auto old = cachedImages.find(key);
                    old != cachedImages.end() && old->second.use_count() == 1)
                    reuse = std::move(old->second);
                // A dirty product invalidates every zoom level, not only this key.
                cachedImages.clear();
                haveCache_ = true;
                cachedImageIsDirty = false;
            }
            const int sw = static_cast<int>(source->imageWidth / f),
                      sh = static_cast<int>(source->imageHeight / f);
            std::shared_ptr<ImageBuffer> scaled;
            // In-place refill only at full size (sw and sh equal to the product's), since
            // copyPixelsFrom does not scale.
            if (reuse && sw == source->imageWidth && sh == source->imageHeight &&
                reuse->copyPixelsFrom(*source))
                scaled = std::move(reuse);
            else
                scaled = source->resizedImageFromBuffer(sw, sh);
            if (!scaled || scaled->validRegion.size.width < 1 || scaled->validRegion.size.height < 1)
                logMessage("%s warning validRegion in scaledImage invalid %f %f",
                           "CoreTiledEngine::imageTile", scaled ? scaled->validRegion.size.width : 0.0,
                           scaled ? scaled->validRegion.size.height : 0.0);
            // A failed resize leaves this key absent, so the next request tries again.
            if (scaled) cachedImages[key] = scaled;
        }
    }
    if (build) write.unlock();

    std::shared_lock read(cl);
    std::shared_ptr<ImageBuffer> picture;
    double factor = f;
    bool stale = false, fromThumbnail = false;
    auto it = cachedImages.find(key);
    // The cached copy is used only if its valid region covers the whole requested rect.
    if (it != cachedImages.end() && it->second->validRegion.contains(r)) {
        picture = it->second;
        const Rect &valid = picture->validRegion;
        if (valid.size.width < 1 || valid.size.height < 1)
            logMessage("%s warning validRegion in cachedImage invalid %f %f", "CoreTiledEngine::imageTile",
                       valid.size.width, valid.size.height);
    } else {
        // An existing copy that does not cover the rect counts as stale and is reported after the
        // render.
        stale = it != cachedImages.end();
        // The read lock is dropped around getThumbnail, which may render the thumbnail, so that
        // cache writers are not held up.
        read.unlock();
        picture = getThumbnail(false);
        read.lock();
        if (!picture) {
            read.unlock();
            logMessage("%s No cached or thumbnail image available", "CoreTiledEngine::imageTile");
            return result;
        }
        fromThumbnail = true;
        // Source pixels per thumbnail pixel: a 6000-wide source with a 1500-wide thumbnail gives
        // 4, so a rect at x = 400 becomes x = 100.
        factor = static_cast<double>(source->imageWidth) / picture->imageWidth;
    }
    // Source coordinates to picture coordinates. For a cached copy factor is f, so at f = 2 a
    // 512-wide rect becomes 256 wide.
    const Rect crop(std::round(r.origin.x / factor), std::round(r.origin.y / factor),
                    std::round(r.size.width / factor), std::round(r.size.height / factor));
    result.bitmap = renderPiece(*picture, crop, fromThumbnail, destProfile, createFloat, orientation);
    result.isThumbnail = fromThumbnail;
    result.profile = destProfile ? destProfile : picture->bufferProfile;
    read.unlock();
    // The delegate is told only after every lock is released.
    if (stale)
        if (auto d = delegate.lock()) d->engineActiveRectDirty(this);
    return result;
}

// Renders the source's thumbnail once with the current tables and keeps it. The kept image is
// replaced when the source hands out a different thumbnail or a settings change resets it.
std::shared_ptr<ImageBuffer> CoreTiledEngine::getThumbnail(bool flag) {
    auto source = sourceBuf();
    auto thumb = source ? source->getThumbnail(flag) : nullptr;
    std::lock_guard lock(thumbLock);
    if (thumb != thumbBuf) {
        thumbBuf = thumb;
        processedThumbBuf.reset();
    }
    // Rendered under thumbLock, so concurrent callers render it only once. processTile's settings
    // lock is taken inside thumbLock.
    if (thumbBuf && !processedThumbBuf) {
        auto out = ImageBufferU16::create(thumbBuf->imageWidth, thumbBuf->imageHeight, nullptr,
                                          thumbBuf->bufferProfile);
        if (out) {
            processTile(0, thumbBuf->imageWidth, 0, thumbBuf->imageHeight, thumbBuf.get(), out.get(), 0);
            out->validRegion = out->extent();
        }
        processedThumbBuf = out;
    }
    return processedThumbBuf;
}

// Renders a p × p patch around (x, y) from the product and samples it into values. It returns
// false, with values 0, 0, 0, 1, when there is no product, a run holds it or the patch is not yet
// clean.
bool CoreTiledEngine::getPixelValues(int x, int y, int p, double values[4]) {
    values[0] = values[1] = values[2] = 0;
    values[3] = 1;
    // p = 5 gives h = 2, a patch from x − 2 to x + 2.
    const int h = p / 2;
    const Rect r = Rect(x - h, y - h, p, p).intersection(extent());
    auto engine = sourceBuf();
    auto product = sourceProduct();
    if (!product || !engine) return false;
    // A run holds the product's lock while it writes: the read-out does not
    // wait for it, it is simply not computable yet.
    std::shared_lock held(*product, std::try_to_lock);
    if (!held) return false;
    std::shared_ptr<ImageBuffer> out;
    if (engine->mainMap().isCleanInRect(r)) {
        if (auto crop = product->croppedImageFromBuffer(r)) {
            out = ImageBufferU16::create(crop->imageWidth, crop->imageHeight);
            if (out) processTile(0, crop->imageWidth, 0, crop->imageHeight, crop.get(), out.get(), 0);
        }
    }
    held.unlock();
    // Samples the patch at offset (h, h), its centre when the patch is not clipped by the extent.
    return out && out->sampleValues(h, h, p, &values[0], &values[1], &values[2], &values[3]);
}

} // namespace orvanta
