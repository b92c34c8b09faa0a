#pragma once
// The tile grid of the image view, without Qt: which tiles cover the image
// at the present effective scale, which of them are visible, and each tile's
// state. The view paints the tiles and runs their fetches (TileFetcher.h).
//
// Coordinates are image pixels with the origin at the bottom-left corner and
// y upwards (the layer's own space); the engine is asked in unflipped image
// pixels (origin top-left).
//
// Threads: the grid is built, walked and marked dirty on the main thread
// under tileLock(). A tile's dirty flag is cleared by its fetch (any thread)
// and set on the main thread; its contents change on the main thread only.

#include "engine/TiledEngine.h"
#include "platform/Geometry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanta {

// Tile pixels ready for the screen: 8-bit RGBX rows, already in the
// monitor's colours.
struct TilePixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgbx; // width × height × 4
    // The same with clipping marked (ClippingMarks.h); empty when the tile
    // has none.
    std::vector<std::uint8_t> marked;
};

class TileSublayer {
public:
    Rect frame;         // layer coordinates; bounds equal the frame
    Rect unflipped;     // the same in image pixels from the top-left, for the engine
    int resolution = 0; // 0 full, −1 half, −2 quarter …
    double scale = 1;   // screen pixels per image pixel
    std::atomic<bool> contentIsDirty{true};
    std::atomic<bool> fetchQueued{false}; // at most one fetch per tile in flight

    // Main thread only.
    std::shared_ptr<const TilePixels> contents;
    bool contentsAreThumbnail = false; // drawn smooth rather than nearest
    bool drawn = false;                // a drawing tile (overlay) was asked to draw
    bool shown = false;                // inside the visible area at the last refresh

    bool hasContents() const { return contents != nullptr; }
    // Gives up the pixels; the tile fetches again when next shown.
    void freeVRAM() {
        contents.reset();
        contentIsDirty = true;
    }
};

class TiledLayer {
public:
    explicit TiledLayer(bool useTiledEngine = true) : useTiledEngine_(useTiledEngine) {}

    static constexpr std::uint64_t kUnboundedLevels = ~std::uint64_t(0) - 2; // 2^64 − 3

    // The resolution of tiles shown at effective scale e: 0 for e ≥ 0.5, −1
    // for 0.25 ≤ e < 0.5 …, at most levelsOfDetail + 2 halvings.
    static int resolutionLevel(double e, std::uint64_t levelsOfDetail);
    // ⌊100 / e⌋ in single precision: the grid is rebuilt when it changes.
    static int resolutionKey(double e);

    void setBounds(const Rect &bounds);
    Rect bounds() const { return bounds_; }
    void setContentsScale(double scale);
    double contentsScale() const { return contentsScale_; }
    // The engine the tiles come from: keeps the grid, marks every tile dirty
    // (stale pixels stay shown until new ones arrive).
    void setImage(std::shared_ptr<TiledEngine> engine);
    std::shared_ptr<TiledEngine> image() const;
    bool useTiledEngine() const { return useTiledEngine_; }

    struct Refresh {
        std::vector<std::shared_ptr<TileSublayer>> display; // visible, in grid order
        bool rebuilt = false;
    };
    // The refresh for the visible part `activeArea` (layer coordinates) and
    // the transform's a and b: rebuilds the grid when the resolution key
    // changed, frees hidden tiles, returns the visible ones.
    Refresh refresh(const Rect &activeArea, double a, double b);

    // The tile request for one tile; an empty result while the engine has
    // nothing ready, or without an engine.
    TileResult imageTile(const TileSublayer &tile) const;

    std::vector<std::shared_ptr<TileSublayer>> tiles() const;
    Rect activeTileArea() const;
    int savedResolution() const { return savedResolution_; }

    std::uint64_t levelsOfDetail = 4, levelsOfDetailBias = 2;
    Size tileSize{512, 512};

private:
    void removeAllTiles();

    const bool useTiledEngine_;
    Rect bounds_ = Rect(0, 0, 0, 0);
    double contentsScale_ = 1;
    mutable std::mutex tileLock_;
    std::vector<std::shared_ptr<TileSublayer>> tiles_;
    std::shared_ptr<TiledEngine> theImage_;
    int savedResolution_ = 0;
    Rect activeTileArea_ = Rect::null();
};

} // namespace orvanta
