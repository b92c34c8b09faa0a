#pragma once
// The lens step, between the filters and sharpening: on the linear camera
// data, divides out the lens's vignetting and undoes its distortion and
// transverse chromatic aberration in one resampling (LensCorrection holds
// the models). The corrected picture has the size of the one as shot; the
// crop, rotation and view coordinates after the step are in it.
//
// A corrected tile reads an area of its source that depends on where it
// lies: sourceRegionFor and tilesReading answer from the source area of
// each tile, computed when the correction is made, so that a region renders
// the source tiles it needs and a changed source tile re-renders exactly the
// tiles that read it. Interpolation: bilinear in the display's chain,
// Catmull-Rom bicubic (sharper, no ringing beyond the neighbours) in an
// export's.
//
// Without a correction in effect the step passes its source's run through
// untouched: no buffer of its own, the product as before the step existed.
//
// Threads: setParameters and runs come from the pipeline's thread, between
// runs; the tile workers read the correction the run took. shotPoint and
// lensMatch may be asked from any thread.

#include "StepParameters.h"
#include "TiledEngine.h"
#include "input/LensCorrection.h"

#include <array>
#include <memory>
#include <mutex>

namespace orvanta {

class ImageSource;

// Where each pixel of the step's output lies in the lens-corrected picture
// of the given size: turned about its middle and its keystones undone (as a
// camera turned about its horizontal and vertical axes, the middle kept in
// place); none when the settings neither turn nor keystone.
std::optional<Projective> outputToCorrected(const LensParameters &parameters, Size size);
// Where the lens-corrected picture's corners land in the output: the frame
// the default crop stays inside.
std::array<Point, 4> correctedFrameInOutput(const LensParameters &parameters, Size size);
// Two lines of the output (their ends) that should be parallel: the
// settings with the keystone that makes them so, the vertical one for lines
// nearer upright, the horizontal one otherwise (the turn kept). None when no
// keystone within the range brings them nearer parallel.
std::optional<LensParameters> keystoneMakingParallel(const LensParameters &parameters, Size size,
                                                     std::pair<Point, Point> first,
                                                     std::pair<Point, Point> second);

// What the step does to a picture, made when its settings change and then
// only read: the lens's corrections (none when nothing of the lens is
// corrected) and the turn and keystones (none without).
struct LensMapping {
    std::shared_ptr<const LensCorrection> lens;
    std::optional<Projective> toCorrected;
    int width = 0, height = 0;
    LensParameters parameters; // what it was made from
    bool moves() const { return toCorrected || (lens && lens->moves()); }
    // For each pixel of the output block at (x, y), w × h, where its red,
    // green and blue come from in the picture as shot: six floats a pixel.
    void sourceCoordinates(int x, int y, int w, int h, float *out) const;
    // The picture's pixels an output rectangle reads (bilinear), clipped.
    Rect sourceArea(const Rect &output) const;
};

class LensTiledEngine : public TiledEngine {
public:
    enum class Interpolation { bilinear, bicubic };
    // Over source, for the picture image (its camera parameters and metadata
    // say which camera and lens took it), with the system's lens database.
    LensTiledEngine(std::shared_ptr<TiledEngine> source, std::shared_ptr<ImageSource> image,
                    std::optional<std::string> cacheId, bool release, Interpolation interpolation);
    // The same with a given database, match and shot (tests).
    LensTiledEngine(std::shared_ptr<TiledEngine> source, const LensDatabase &db, LensMatch match,
                    LensShot shot, Interpolation interpolation);
    ~LensTiledEngine() override;

    std::string className() const override { return "LensTiledEngine"; }
    std::string engineName() const override;
    void setParameters(const std::string *key, const Dictionary &parameters) override;
    // Takes the step's settings; every tile becomes dirty when the
    // correction changes.
    void apply(const LensParameters &parameters);

    std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region) override;
    TileRegion sourceRegionFor(const TileRegion &region) override;
    void tilesReading(int sourceX, int sourceY, std::vector<std::pair<int, int>> &tiles) override;
    bool mayWorkInPlace() const override { return false; }
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override;
    void processEdge(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}
    // The source's thumbnail, corrected and turned as the picture is (made
    // once per thumbnail and settings; any thread).
    std::shared_ptr<ImageBuffer> getThumbnail(bool flag) override;

    // What the database made of the picture's camera and lens.
    const LensMatch &lensMatch() const { return match_; }
    // The lens correction in effect, or null.
    std::shared_ptr<const LensCorrection> correction() const;
    // What the step does, or null when it passes its source through.
    std::shared_ptr<const LensMapping> mapping() const;
    // Where a point of the corrected picture lies in the picture as shot
    // (its green; the point itself without a moving correction).
    Point shotPoint(Point corrected) const;
    // The conversion (3 × 3, row by row) from the camera's channels to the
    // pixels' space: chromatic aberration is corrected on the camera's own
    // channels, converted there and back. Without one (a picture that was
    // never a raw), on the pixels' channels as they are. Set before a run.
    void setOutputFromCamera(const std::optional<std::array<float, 9>> &matrix);

private:
    void rebuild();
    // The mapping of parameters for a picture of size; null when it moves
    // and corrects nothing.
    std::shared_ptr<LensMapping> makeMapping(const LensParameters &parameters, Size size) const;
    // Rows r0…r1 of the columns c0…c1 (ends exclusive).
    void warpBlock(const LensMapping &m, int c0, int c1, int r0, int r1, const ImageBuffer &src,
                   ImageBuffer &dst) const;

    const LensDatabase &db_;
    const LensMatch match_;
    const LensShot shot_;
    const Interpolation interpolation_;
    LensParameters parameters_;
    bool applied_ = false;
    // outputFromCamera and its inverse, when the picture has one.
    std::optional<std::array<float, 9>> toOutput_, toCamera_;
    // Replaced by apply on the pipeline's thread; read by shotPoint from any.
    mutable std::mutex correctionLock_;
    std::shared_ptr<const LensMapping> mapping_;
    // The run's mapping, taken before the workers start.
    std::shared_ptr<const LensMapping> running_;
    // Per tile of this engine (row by row): the source tiles it reads, as
    // first x, first y, last x, last y; and per source tile the tiles that
    // read it.
    std::vector<TileRegion> reads_;
    std::vector<std::vector<std::pair<int, int>>> readBy_;
    // The correction went away: the next pass-through run reports every tile
    // changed, so the steps after it drop the corrected picture.
    bool reportAllChanged_ = false;
    // The corrected thumbnail, and the source thumbnail and mapping it was
    // made from.
    std::mutex thumbLock_;
    std::shared_ptr<ImageBuffer> thumbSource_, thumbnail_;
    std::shared_ptr<const LensMapping> thumbFor_;
};

} // namespace orvanta
