#pragma once
// Luminance and colour noise reduction, a step of the chain between the
// filters and the lens warp (linear working space, before any resampling
// and before sharpening, which would amplify the noise).
//
// Per tile, over the tile and a margin of kMargin pixels (the wavelets'
// whole reach, so a tile is a function of its input there alone):
//  1. each sample becomes its square root: photon noise, whose deviation
//     grows with the square root of the signal, becomes nearly the same
//     everywhere, so one threshold per scale fits shadows and highlights;
//  2. the pixel becomes a luminance (the mean of the three roots) and two
//     colour differences (red − green, blue − green);
//  3. each is split by the à-trous wavelet (B3 spline, holes doubling per
//     scale: three scales for luminance — a fourth changed the noisy
//     scenes' PSNR by 0.01 dB for an eighth more time — and five for colour,
//     whose noise is coarser, at half size) and each scale's detail is shrunk by the non-negative
//     garrote, d − T²/d beyond T, zero within: small coefficients (noise)
//     go, large ones (edges, texture) keep nearly all of their size;
//  4. T is the strength times 1.75 times the noise's deviation at that
//     scale (on a noisy synthetic scene, 1.75 gave the highest PSNR at the
//     highest noise with the zone plate's rings kept to 82 %; 2.5 lost 28 %
//     of them for a dB less). The detail control lowers the two finest
//     luminance thresholds.
//
// The noise's deviation at each scale is measured on the decoded image
// itself as it is decoded (input/NoiseEstimate.h; ImageSource::noiseLevels),
// so a strength of 1 is as much reduction as the file's own noise calls for.
// A source that measures nothing (a Photo CD, a test's) is measured on this
// step's input the first time it runs.
//
// Threads: as every TiledEngine; the estimate is made on the running thread
// before the tiles (under levelsLock_), and read by the workers of the run.
// With both strengths 0 the step passes its source's run through (no
// buffer; the product bit for bit its source's).

#include "StepParameters.h"
#include "TiledEngine.h"
#include "input/NoiseEstimate.h"

#include <mutex>
#include <optional>

namespace orvanta {

class ImageSource;

class DenoiseTiledEngine : public TiledEngine {
public:
    static constexpr int kMargin = 64;

    // image: the decoded image, which says how noisy it is.
    DenoiseTiledEngine(std::shared_ptr<TiledEngine> source, const std::shared_ptr<ImageSource> &image,
                       std::optional<std::string> cacheId, bool release);
    std::string className() const override { return "DenoiseTiledEngine"; }
    std::string engineName() const override;
    void setParameters(const std::string *key, const Dictionary &parameters) override;
    void apply(const DenoiseParameters &parameters);
    std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region) override;
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}
    // Measures the noise, where the source did not, before the first tile.
    void beforePass(int pass, const TileRegion &region, ImageBuffer *src, ImageBuffer *dst) override;

    // The levels the step works with; tests may fix their own.
    std::optional<NoiseLevels> noiseLevels();
    void setNoiseLevels(const NoiseLevels &levels);

private:
    void measureNoise(const ImageBuffer *input);

    std::weak_ptr<ImageSource> image_;
    DenoiseParameters parameters_;
    bool reportAllChanged_ = false; // switched off: the next run says every tile changed
    std::mutex levelsLock_;
    std::optional<NoiseLevels> levels_;
    bool levelsFixed_ = false;
};

} // namespace orvanta
