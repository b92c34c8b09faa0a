#pragma once
// The median, mean and sharpening engines between raw combine and the core
// colour engine. Every tile is a function of the engine's input over the
// tile and a margin, so the product depends neither on worker count or tile
// order nor on which tiles earlier, partial renders did:
//  - a median tile runs all its passes over the tile grown by the pass
//    count, from its input (computed afresh through productOver when the
//    median works in place on another median's buffer);
//  - the mean reads the ring around its tile the same way;
//  - sharpening reads a source that no engine writes during its run.

#include "StepParameters.h"
#include "TiledEngine.h"

#include <vector>

namespace orvanta {

// The square root of each 16-bit sample in units of its full scale, as
// std::sqrt(v / 65535.0f) gives it: 65536 entries.
const float *sqrtTable();

// Median and mean pass counts for "Orvanta_ArtifactFilter" × 6 (truncated)
// and "Orvanta_KodakProcessing".
int medianPassesFor(int level, bool kodak);
int meanPassesFor(int level, bool kodak);

class MedianTiledEngine : public TiledEngine {
public:
    MedianTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId, bool release,
                      int color);
    std::string className() const override { return "MedianTiledEngine"; }
    std::string engineName() const override;
    void setParameters(const std::string *key, const Dictionary &parameters) override;
    // Takes the step's settings (every tile becomes dirty).
    void apply(const FilterParameters &parameters);
    bool productOver(const PixelArea &area, const ImageBuffer &root, PixelPatch &out,
                     unsigned channels) override;
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}

    // Median passes, all run inside each tile (the base's passCount() stays
    // 1). Tests and benchmarks may set any number, whatever the settings.
    int medianPasses() const { return medianFilterPasses_; }
    void setMedianPasses(int passes) { medianFilterPasses_ = passes; }

private:
    int colorToProcess_ = 0; // set at construction
    int medianFilterPasses_ = 4;
};

class MeanTiledEngine : public TiledEngine {
public:
    MeanTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId, bool release);
    std::string className() const override { return "MeanTiledEngine"; }
    std::string engineName() const override;
    void setParameters(const std::string *key, const Dictionary &parameters) override;
    void apply(const FilterParameters &parameters);
    std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region) override;
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}

    // Mean passes; tests may set any number, whatever the settings.
    int meanPasses() const { return numberOfFilterPasses_; }
    void setMeanPasses(int passes) { numberOfFilterPasses_ = passes; }

private:
    int numberOfFilterPasses_ = 0;
};

class SharpeningTiledEngine : public TiledEngine {
public:
    SharpeningTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId,
                          bool release);
    std::string className() const override { return "SharpeningTiledEngine"; }
    std::string engineName() const override;
    void setParameters(const std::string *key, const Dictionary &parameters) override;
    void apply(const SharpeningParameters &parameters);
    std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region) override;
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}

    // Builds the kernel from radius and intensity; false when it cannot.
    bool buildKernel();
    SharpeningParameters parameters() const { return {radius_, intensity_, sparesFinestDetail_}; }
    // The kernel: length × length weights, row by row.
    int kernelLength() const { return length_; }
    const std::vector<float> &kernel() const { return kernel_; }

private:
    float radius_ = 0.05f, intensity_ = 0;
    // "Orvanta_SharpeningMethod" 1: the two-pixel period is not amplified.
    bool sparesFinestDetail_ = false;
    int length_ = 3;
    std::vector<float> kernel_;
};

} // namespace orvanta
