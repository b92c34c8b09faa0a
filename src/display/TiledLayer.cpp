/*
 * Builds and keeps the tile grid. refresh derives the effective scale e from contentsScale_ and
 * the transform. It rebuilds the grid when e's resolution key changes, then marks the tiles inside
 * the active area shown and frees the pixels of the rest. setBounds and setContentsScale drop
 * every tile so the next refresh rebuilds the grid, while setImage keeps the grid and only marks
 * each tile dirty. All grid state is read and written under tileLock_.
 */
#include "TiledLayer.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

int TiledLayer::resolutionLevel(double e, std::uint64_t levelsOfDetail) {
    const std::uint64_t cap = levelsOfDetail > kUnboundedLevels - 2 ? kUnboundedLevels : levelsOfDetail + 2;
    std::uint64_t n = 1;
    // Beyond 62 halvings nothing is left of any image; the cap keeps the
    // shift defined.
    while (n < cap && n < 62 && std::ldexp(1.0, -int(n)) > e)
        ++n;
    // For e = 0.3: 2^−1 = 0.5 is above 0.3, so n becomes 2; 0.25 is not, so the level is −1.
    return 1 - int(n);
}

int TiledLayer::resolutionKey(double e) {
    // For e = 0.3 this is ⌊333.33⌋ = 333, and any e giving the same floor keeps the grid.
    const float key = std::floor(100.0f / float(e));
    if (!(key < 2147483647.0f)) return 2147483647; // e of 0 or less: no grid worth keeping
    return static_cast<int>(key);
}

void TiledLayer::removeAllTiles() {
    std::lock_guard lock(tileLock_);
    tiles_.clear();
    activeTileArea_ = Rect::null();
}

void TiledLayer::setBounds(const Rect &bounds) {
    if (bounds == bounds_) return;
    levelsOfDetail = kUnboundedLevels;
    levelsOfDetailBias = 0;
    tileSize = Size{256, 256};
    removeAllTiles();
    bounds_ = bounds;
}

void TiledLayer::setContentsScale(double scale) {
    contentsScale_ = scale;
    removeAllTiles();
}

void TiledLayer::setImage(std::shared_ptr<TiledEngine> engine) {
    const Rect extent = engine ? engine->extent() : Rect(0, 0, 0, 0);
    {
        std::lock_guard lock(tileLock_);
        theImage_ = std::move(engine);
        // Pixels stay shown; only the dirty flag asks for a new fetch.
        for (auto &t : tiles_)
            t->contentIsDirty = true;
    }
    // An unchanged extent keeps the grid. A new one resets the tile size and levels and drops
    // every tile.
    setBounds(extent);
}

std::shared_ptr<TiledEngine> TiledLayer::image() const {
    std::lock_guard lock(tileLock_);
    return theImage_;
}

TiledLayer::Refresh TiledLayer::refresh(const Rect &activeArea, double a, double b) {
    Refresh r;
    const double s = std::max(std::fabs(a), std::fabs(b));
    const double e = contentsScale_ * s;
    if (!(e > 0) || !std::isfinite(e)) return r;
    const int resolution = resolutionLevel(e, levelsOfDetail);
    const int key = resolutionKey(e);

    std::lock_guard lock(tileLock_);
    // A new key drops every tile with its pixels, because tile sizes in image pixels depend on e.
    if (!tiles_.empty() && key != savedResolution_) tiles_.clear();
    if (tiles_.empty()) {
        r.rebuilt = true;
        savedResolution_ = key;
        // Tiles are tileSize screen pixels, so tw and th are in image pixels: at e = 0.5 a 256
        // tile covers 512. Columns run left to right and each column from the top row down. The
        // last row is clamped at y = 0 and shortened to what is left of the image.
        const double tw = tileSize.width / e, th = tileSize.height / e;
        const double W = bounds_.width(), H = bounds_.height();
        for (double x = 0; x < W; x += tw)
            for (double y = H - th; y >= 1 - th; y -= th) {
                auto t = std::make_shared<TileSublayer>();
                t->frame = Rect(x, std::max(y, 0.0), std::min(tw, W - x - 0.01), std::min(th, y + th));
                // The same tile mirrored vertically for the engine, whose origin is top-left.
                t->unflipped =
                    Rect(t->frame.minX(), H - t->frame.maxY(), t->frame.width(), t->frame.height());
                t->resolution = resolution;
                t->scale = e;
                tiles_.push_back(std::move(t));
            }
    }
    // Rebuilt below as the union of the shown tiles' frames.
    activeTileArea_ = Rect::null();
    for (auto &t : tiles_) {
        t->shown = t->frame.intersects(activeArea);
        if (t->shown) {
            activeTileArea_ = activeTileArea_.unionWith(t->frame);
            r.display.push_back(t);
        } else if (t->hasContents() || t->drawn) {
            t->freeVRAM();
            t->drawn = false;
        }
    }
    return r;
}

TileResult TiledLayer::imageTile(const TileSublayer &tile) const {
    // The engine is copied under the lock and asked outside it.
    auto engine = image();
    if (!engine) return {};
    TileRequest request;
    request.scale = static_cast<float>(tile.scale);
    request.rect = tile.unflipped;
    request.orientation = 0;
    return engine->imageTile(request);
}

std::vector<std::shared_ptr<TileSublayer>> TiledLayer::tiles() const {
    std::lock_guard lock(tileLock_);
    return tiles_;
}

Rect TiledLayer::activeTileArea() const {
    std::lock_guard lock(tileLock_);
    return activeTileArea_;
}

} // namespace orvanta
