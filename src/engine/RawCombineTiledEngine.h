#pragma once
// The first engine of every chain: blends the master and alternate decodes
// per pixel in HSV (value by artifact suppression, hue and saturation by
// chroma artifact suppression) into a 16-bit buffer it owns, keeps that
// buffer for read-outs and makes the image's thumbnail.

#include "StepParameters.h"
#include "TiledEngine.h"

#include <memory>
#include <mutex>

namespace orvanta {

class ImageSource;

class RawCombineTiledEngine : public TiledEngine {
public:
    RawCombineTiledEngine(std::shared_ptr<ImageSource> rawImage, bool releasePrecursors);

    std::string className() const override { return "RawCombineTiledEngine"; }
    std::string engineName() const override;

    void setParameters(const std::string *key, const Dictionary &parameters) override;
    // Takes the step's settings (every tile becomes dirty).
    void apply(const RawCombineParameters &parameters);
    std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region) override;
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processArea(int c0, int c1, int r0, int r1, float artifactSup, float cArtifactSup, ImageBuffer *dst);

    std::shared_ptr<ImageBuffer> getThumbnail(bool flag) override;
    bool getPixelValues(int col, int row, int patchSize, double values[4]) override;
    void buildThumbnail();

    // HSV with hue in sixths (0 ≤ hue < 6).
    static void rgbToHsv(float r, float g, float b, float *h, float *s, float *v);
    static void hsvToRgb(float h, float s, float v, float *r, float *g, float *b);

private:
    std::shared_ptr<ImageBuffer> product() const;

    float artifactSuppression = 0, chromaArtifactSuppression = 0;

    std::shared_ptr<ImageSource> rawImage;
    bool thumbnailIsDirty = true;
    std::mutex thumbLock; // guards thumbnailIsDirty and thumbnail
    std::shared_ptr<ImageBuffer> thumbnail;
    // Published by the render thread after a run, read by eyedropper and
    // read-out threads: guarded by productLock_.
    mutable std::mutex productLock_;
    std::shared_ptr<ImageBuffer> pixelValueBuffer;
};

} // namespace orvanta
