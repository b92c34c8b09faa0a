#pragma once
// The base of every image-processing step. Engines form a chain pulled from
// its end: running an engine over a tile region first runs its source over
// the same region, then prepares this engine's output (in place on the
// source's product when allowed, else a buffer of its own or from the
// intermediate-product cache), then processes every tile of the region that
// is not clean, in passes of one worker per processor on the shared queue.
//
// Contract for subclasses: processTile/processEdge run concurrently on
// different tiles of the same buffers and write only their own tile of the
// destination (reading neighbouring source pixels is fine).
//
// Render-order invariance: a tile's pixels are a function of its input
// over the tile and a margin, never of which neighbouring tiles happen to
// be done. An engine working in place cannot read its neighbours' input
// from the shared buffer (an engine after it may already have overwritten
// them), so it computes that input afresh with productOver from the buffer
// its group started from. With reprocessEdgeTiles, the eight neighbours of
// every tile the source re-rendered are re-processed too.
//
// Locks, outermost first: the source and output buffer locks (held by the
// running thread for a run), the map's tile lock (preparation,
// markAllDirty), each tile's claim lock (one worker, one tile). See
// docs/engine.md for the whole contract.

#include "ImageBuffer.h"
#include "TileMap.h"
#include "platform/Value.h"

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace orvanta {

class TiledEngine;

// A reader's request for a rendered piece of the image (the core engine's
// tile request), one form for the display and the export.
//  - display: any thread but the main one, many at once. Never waits for a
//    running chain: the piece comes from the zoom cache, or from the
//    rendered thumbnail (isThumbnail) when the cache does not cover it yet,
//    and then the engine asks its delegate to render the visible area.
//  - export: any thread but the main one. Renders from the product itself,
//    waiting while a chain run holds it; nothing when the product is not
//    finished over the rectangle.
struct TileRequest {
    enum class Purpose { display, export_ };
    float scale = 1; // screen pixels per image pixel; pieces are never enlarged
    Rect rect;       // image pixels, origin top-left, like every exchange with the view
    std::shared_ptr<IccProfile> destProfile; // none: the product's own space
    Purpose purpose = Purpose::display;
    int orientation = 1; // EXIF orientation of the result
    bool createFloat = false;
};

struct TileResult {
    std::unique_ptr<BitmapReader> bitmap; // null when nothing can be rendered
    bool isThumbnail = false;             // cut from the thumbnail, not from the product
    std::shared_ptr<IccProfile> profile;  // the colours of the bitmap; none when unknown
};

// A rectangle of pixels, ends exclusive.
struct PixelArea {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
    // Grown by m on every side, kept inside a w × h image.
    PixelArea grown(int m, int w, int h) const;
};

// 16-bit RGBA pixels of an area, computed off the engines' buffers.
struct PixelPatch {
    PixelArea area;
    std::vector<std::uint16_t> pixels;
    void reset(const PixelArea &a) {
        area = a;
        pixels.resize(static_cast<std::size_t>(a.width()) * a.height() * 4);
    }
    std::uint16_t *at(int x, int y) {
        return pixels.data() + (static_cast<std::size_t>(y - area.y0) * area.width() + (x - area.x0)) * 4;
    }
    const std::uint16_t *at(int x, int y) const {
        return pixels.data() + (static_cast<std::size_t>(y - area.y0) * area.width() + (x - area.x0)) * 4;
    }
};

class TiledEngineDelegate {
public:
    virtual ~TiledEngineDelegate() = default;
    virtual void engineActiveRectDirty(TiledEngine *sender) = 0;
};

// How an engine's tiles read around themselves and are scheduled.
struct TilingRules {
    int verticalBorder = 0, horizontalBorder = 0; // pixels a tile reads beyond itself
    // The neighbourhoods clamp at the image's edges: no edge bands to run.
    bool ignoreEdges = true;
    bool reprocessEdgeTiles = false; // the tiles around a changed one are redone
    // Workers per pass (0: one per processor) and the tile sweep order; the
    // product must not depend on either, which tests check by changing them.
    int workersPerPass = 0;
    bool reverseSweep = false;
};

class TiledEngine : public Object {
public:
    // An engine without source.
    TiledEngine(Size size, std::optional<std::string> idForCache, bool releasePrecursors);
    // An engine over a source.
    TiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> idForCache,
                bool releasePrecursors);
    ~TiledEngine() override;

    std::string className() const override { return "TiledEngine"; }
    virtual std::string engineName() const { return "OrvantaDefaultEngine"; }

    // Runs the chain for the region; returns this engine's run record.
    virtual std::shared_ptr<TileProcess> runProcessToCompletion(const TileRegion &region);
    std::shared_ptr<TileProcess> prepareBuffers(const TileRegion &region,
                                                const std::shared_ptr<TileProcess> &prev);

    // For a step whose tiles read other places of its source than their own
    // (a warp): the source tiles a region of this engine's tiles reads, and
    // the tiles of this engine that read a source tile. The base: the same
    // tiles (a border is handled by reprocessEdgeTiles).
    virtual TileRegion sourceRegionFor(const TileRegion &region) { return region; }
    virtual void tilesReading(int sourceX, int sourceY, std::vector<std::pair<int, int>> &tiles) {
        tiles.assign(1, {sourceX, sourceY});
    }
    // False for a step that cannot write over what it reads (a warp): it
    // always gets a buffer of its own.
    virtual bool mayWorkInPlace() const { return true; }

    // Per-tile and per-band work (ends exclusive). The base logs.
    virtual void processTile(int colStart, int colEnd, int rowStart, int rowEnd, const ImageBuffer *src,
                             ImageBuffer *dst, int pass);
    virtual void processEdge(int colStart, int colEnd, int rowStart, int rowEnd, const ImageBuffer *src,
                             ImageBuffer *dst, int pass);
    static void copyTile(int colStart, int colEnd, int rowStart, int rowEnd, const ImageBuffer *from,
                         ImageBuffer *to);
    // Called on the running thread before the workers of each pass start,
    // after the previous pass has finished: the place to take a stable view
    // of pixels that tiles of the coming pass read across their borders.
    virtual void beforePass(int pass, const TileRegion &region, ImageBuffer *src, ImageBuffer *dst);

    // This engine's product over area, computed afresh from root, the input
    // of the in-place group this engine belongs to; channels is a mask
    // (bit c for channel c) of what the caller reads. Thread-safe during a
    // run of a later engine. The base cannot (logs, false).
    virtual bool productOver(const PixelArea &area, const ImageBuffer &root, PixelPatch &out,
                             unsigned channels);

    // Forwards up the chain; subclasses re-read their values first when the
    // key (none: every key) concerns them.
    virtual void setParameters(const std::string *key, const Dictionary &parameters);
    void markAllDirty();

    std::shared_ptr<ImageBuffer> localOutputBuffer();
    void setLocalOutputBuffer(std::shared_ptr<ImageBuffer> buffer);
    void flushCache();

    // Readers; the base's versions say the engine cannot answer.
    virtual bool getPixelValues(int col, int row, int patchSize, double values[4]);
    bool getPixelValues(int col, int row, double values[4]) { return getPixelValues(col, row, 1, values); }
    virtual std::shared_ptr<ImageBuffer> getThumbnail(bool flag);
    // A rendered piece of the product (the core engine's; the base cannot).
    // See TileRequest for the threads that may ask and when it blocks.
    virtual TileResult imageTile(const TileRequest &request);

    std::shared_ptr<TiledEngine> sourceBuf() const { return sourceBuffer_; }
    TileMap &mainMap() { return *mainMap_; }
    Size outputSize() const { return outputSize_; }
    Rect extent() const { return Rect(0, 0, outputSize_.width, outputSize_.height); }
    std::shared_mutex &cacheLock() { return cacheLock_; }

    // How tiles read around themselves and are scheduled: set once, as the
    // chain makes the engine (configureChainStep) or a test builds one,
    // before the first run.
    const TilingRules &tiling() const { return tiling_; }
    void setTiling(const TilingRules &rules) { tiling_ = rules; }
    // Passes of a run (the engine's own, from its settings).
    int passCount() const { return numberOfPasses_; }
    const std::optional<std::string> &cacheId() const { return idForCache_; }
    bool edgesAreDone() const { return edgesDone_; }

    // Not retained: set once when the chain is built; a delegate that has
    // gone away is simply not called.
    std::weak_ptr<TiledEngineDelegate> delegate;
    // Tiles this engine has processed since it was made (diagnostics, tests).
    std::atomic<std::uint64_t> tilesProcessed{0};
    // The cached scaled copies are stale (set by runs, cleared by the reader).
    std::atomic<bool> cachedImageIsDirty{false};

protected:
    // Set by the engines from their settings; every run makes this many.
    int numberOfPasses_ = 1;
    // The edge bands are done for the current product (a new one resets it).
    bool edgesDone_ = false;

    // The input over area, as the tiles of this run must see it: the
    // source's product afresh when this engine works in place, else the
    // pixels of root (the source's product) themselves.
    bool readInput(const PixelArea &area, const ImageBuffer &root, PixelPatch &out, unsigned channels);
    // The run's input buffer (TileProcess::input); workers of a run read it,
    // a direct processTile call (tests) passes src instead.
    const ImageBuffer *runInput(const ImageBuffer *src) const { return runInput_ ? runInput_ : src; }
    bool worksInPlace() const { return worksInPlace_.load(std::memory_order_acquire); }

    // For a step with nothing to do: runs the source over region and hands
    // its run on as this engine's (the source's buffer the product, a
    // buffer of this engine's own let go). With allChanged (the step was
    // doing something before), every tile is reported changed once and the
    // flag cleared, so that the steps after it redo everything.
    std::shared_ptr<TileProcess> passSourceThrough(const TileRegion &region, bool &allChanged);

    // The key under which this engine's product is cached.
    std::string cacheKey() const { return idForCache_.value_or("") + engineName(); }
    bool releasesPrecursors() const { return shouldReleasePrecursors_; }

private:
    void setupObject(std::optional<std::string> cacheId, bool releasePrecursors);
    void worker(const TileRegion &region, int pass, bool lastPass, ImageBuffer *src, ImageBuffer *dst);

    std::shared_ptr<TiledEngine> sourceBuffer_;
    std::shared_ptr<ImageBuffer> localOutputBuffer_;
    Size outputSize_;
    std::unique_ptr<TileMap> mainMap_;
    std::shared_mutex cacheLock_;
    // Set by the running thread before the workers start.
    std::atomic<bool> worksInPlace_{false};
    ImageBuffer *runInput_ = nullptr;
    TilingRules tiling_;
    bool allTilesDirty_ = false;
    std::optional<std::string> idForCache_;
    bool shouldReleasePrecursors_ = false;
};

} // namespace orvanta
