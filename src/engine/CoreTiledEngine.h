#pragma once
// The last engine of the chain: renders the working-space product into the
// picture (exposure-to-the-right gain, the camera profile's gain table, the
// colour matrix, the tone table or the highlight knee) lazily, per tile
// request, from copies of its source's product cached per zoom level.
// Parameter changes recompute the tables (the first time at once, later on
// the high-priority queue) under the settings lock; renders hold it for
// reading. Vibrance and the point curves follow the tone table
// (ToneLook.h).

#include "TiledEngine.h"
#include "ToneLook.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanta {

class DngCameraProfile;

// The display rendering of "Orvanta_ToneMethod" 1: the picture is taken
// up by `exposure`, its colours moved away from their luminance by
// `saturation`, and a pixel whose largest channel m then passes `start`
// has all three channels scaled by f(m) / m, where f rises
// with slope 1 from the start and reaches white exactly at `ceiling`:
//   f(m) = start + span · t / (1 + t · bend),  t = (m − start) / span,
//   span = 1 − start, bend = 1 − span / (ceiling − start).
// Scaling by the largest channel keeps hue and saturation and never clips
// a channel below the ceiling (a tone table on luminance clips saturated
// colours); a value above the ceiling is white. Only 16-bit (display,
// JPEG, TIFF) output has it: floating-point output stays scene-linear.
struct HighlightRollOff {
    static constexpr float kStart = 0.7f, kCeiling = 3.0f, kExposureStops = 0.4f, kSaturation = 1.05f;
    // Luminance of the working space (linear ProPhoto primaries).
    static constexpr float kLuma[3] = {0.2880f, 0.7119f, 0.0001f};
    bool on = false;
    float saturation = kSaturation;
    float start = kStart, span = 1 - kStart, inverseSpan = 1 / (1 - kStart),
          bend = 1 - (1 - kStart) / (kCeiling - kStart);
    float exposure = 1;
    // The colours moved toward their luminance, in place.
    void desaturate(float &r, float &g, float &b) const {
        const float y = kLuma[0] * r + kLuma[1] * g + kLuma[2] * b;
        r = y + saturation * (r - y), g = y + saturation * (g - y), b = y + saturation * (b - y);
    }
    // The largest channel of a working-space pixel, or of the same colour
    // in sRGB where that is larger: a bright colour inside the working
    // space's gamut but not inside sRGB's would otherwise clip when the
    // picture is converted for a JPEG or a screen.
    static constexpr float kToSrgb[3][3] = {{2.0341926f, -0.7274198f, -0.3067728f},
                                            {-0.2288076f, 1.2317385f, -0.0029309f},
                                            {-0.0085499f, -0.1532912f, 1.1618411f}};
    static float largest(float r, float g, float b) {
        float m = std::max(std::max(r, g), b);
        for (const auto &row : kToSrgb)
            m = std::max(m, row[0] * r + row[1] * g + row[2] * b);
        return m;
    }
    // The factor for a pixel whose largest channel is m.
    float factor(float m) const {
        if (!(m > start)) return 1.0f;
        const float t = (m - start) * inverseSpan;
        const float f = start + span * t / (1.0f + t * bend);
        return f / m;
    }
};

class CoreTiledEngine : public TiledEngine, public std::enable_shared_from_this<CoreTiledEngine> {
public:
    CoreTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId, bool release);
    CoreTiledEngine(Size size, std::optional<std::string> cacheId, bool release);

    std::string className() const override { return "CoreTiledEngine"; }
    std::string engineName() const override;

    void setParameters(const std::string *key, const Dictionary &parameters) override;
    // Computes the tables from settings at once, on this thread, without
    // passing anything up the chain: a core engine of the export's own over
    // the display's chain.
    void computeTablesNow(const Dictionary &settings);
    std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region) override;
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}
    TileResult imageTile(const TileRequest &request) override;
    std::shared_ptr<ImageBuffer> getThumbnail(bool flag) override;
    bool getPixelValues(int col, int row, int patchSize, double values[4]) override;

    float processKnee(float v) const;
    int toneRow16(const float *rgb, int w, const float *lut, std::uint16_t *out16) const;
    const HighlightRollOff &highlightRollOff() const { return rollOff_; }
    // The zoom key of a display scale: ⌊100 / max(1, 1 / scale)⌋.
    static int zoomKey(float scale);
    // Waits until a recomputation on the queue has finished (tests, export).
    void waitForSettings();

    // What the decoder says of the camera; set as the chain is built, before
    // the settings that need it.
    struct Camera {
        Dictionary parameters;
        float baselineExposure = 0, highlightExposureAdjust = 0;
    };
    void setCamera(Camera camera);

    // Read-only views for tests and read-outs.
    float matrixAt(int i) const { return matrix[i]; }
    float outputOffsetValue() const { return outputOffset; }
    float kneeLowValue() const { return kneeLow; }
    float kneeFValue() const { return kneeF; }
    void setKnee(float low, float f) { kneeLow = low, kneeF = f; }

private:
    std::unique_ptr<BitmapReader> renderPiece(const ImageBuffer &picture, const Rect &crop,
                                              bool fromThumbnail,
                                              const std::shared_ptr<IccProfile> &destProfile,
                                              bool createFloat, int orientation);
    void recompute(const Dictionary &settings, std::uint64_t generation);

    Camera camera_;
    bool enableCinematic_ = true; // the knee controls' preference, read at construction

    std::vector<float> fLut;
    std::shared_ptr<DngCameraProfile> cameraProfile;
    bool processAsOutputReferred = true, clipWhites = true;
    float ettrMul = 1;
    std::optional<float> toneCurve;
    float matrix[16];
    std::shared_ptr<ImageBufferF32> LUT;
    float outputOffset = 0, kneeLow = 0, kneeF = -1;
    ToneLook look_; // vibrance and the curves, after the tone table
    HighlightRollOff rollOff_;
    std::shared_mutex settingsLock_;
    std::mutex thumbLock;
    std::shared_ptr<ImageBuffer> thumbBuf, processedThumbBuf;
    // The source's product after the last run: set by the render thread,
    // read by tile requests and read-outs on theirs.
    std::shared_ptr<ImageBuffer> sourceProduct() const;
    mutable std::mutex sourceLock_; // guards tileSourceBuffer (the pointer, not the pixels)
    std::shared_ptr<ImageBuffer> tileSourceBuffer;
    std::map<int, std::shared_ptr<ImageBuffer>> cachedImages;
    bool haveCache_ = false;
    dispatch::Group recomputations_;
    std::atomic<bool> haveTables_{false};
    std::atomic<std::uint64_t> requestedGeneration_{0};
    std::uint64_t appliedGeneration_ = 0; // under the settings lock
};

} // namespace orvanta
