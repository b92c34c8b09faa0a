/*
 * Implements the tile grid: tile counts come from rounding the image size up to whole 512-pixel
 * tiles, the trackers are built lazily and rebuilt after resetTiles, and pixel rectangles convert
 * to tile regions and back. The clean checks and dirtyList reach the trackers through tileMap and
 * getTileTracker, which take the recursive tile lock, so they also work while an engine already
 * holds it.
 */
#include "TileMap.h"

#include <algorithm>

namespace orvanta {

// Rounds up: a width of 1200 gives (1200 + 511) / 512 = 3 columns, the last clipped to 1024–1200
// when the trackers are built.
TileMap::TileMap(Size imageSize)
    : imageSize_(imageSize), xTiles_(static_cast<int>((imageSize.width + kTileSize - 1) / kTileSize)),
      yTiles_(static_cast<int>((imageSize.height + kTileSize - 1) / kTileSize)) {}

const TileMap::Trackers &TileMap::tileMap() {
    std::lock_guard lock(tileLock_);
    // Built on first use; an image with no tiles keeps the list empty. Trackers go in row-major
    // order, which getTileTracker's index depends on, and each one starts dirty with no pass.
    if (tileMap_.empty() && xTiles_ > 0 && yTiles_ > 0) {
        const Rect bounds(0, 0, imageSize_.width, imageSize_.height);
        tileMap_.reserve(static_cast<std::size_t>(xTiles_) * yTiles_);
        for (int y = 0; y < yTiles_; ++y)
            for (int x = 0; x < xTiles_; ++x) {
                auto t = std::make_shared<TileTracker>();
                t->location = Rect(x * kTileSize, y * kTileSize, kTileSize, kTileSize).intersection(bounds);
                tileMap_.push_back(std::move(t));
            }
    }
    return tileMap_;
}

void TileMap::resetTiles() {
    std::lock_guard lock(tileLock_);
    tileMap_.clear();
}

std::shared_ptr<TileTracker> TileMap::getTileTracker(int x, int y) {
    // Coordinates outside the grid give null, not an out-of-range index.
    if (x < 0 || y < 0 || x >= xTiles_ || y >= yTiles_) return nullptr;
    const auto &map = tileMap();
    return map[static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * xTiles_];
}

TileRegion TileMap::regionForRect(const Rect &r, int resolution) const {
    TileRegion region;
    region.tileResolution = resolution;
    if (r.isInfinite()) return region;
    if (r.isNull() || r.isEmpty()) return TileRegion::none(resolution);
    const Rect s = r.standardized();
    const double x = s.origin.x, y = s.origin.y, w = s.size.width, h = s.size.height;
    // A negative origin clamps to tile 0. A rectangle starting past the image, say x = 5000 with 3
    // columns, gets first 9 and last 2, which isNone reports.
    region.firstTileX = static_cast<std::int32_t>(std::max(x / double(kTileSize), 0.0));
    region.firstTileY = static_cast<std::int32_t>(std::max(y / double(kTileSize), 0.0));
    // "+ 1": a rectangle ending on a tile boundary takes the next tile too.
    region.lastTileX = static_cast<std::int32_t>(
        std::min(static_cast<double>(xTiles_ - 1), (x + w + 1) / double(kTileSize)));
    // Example: x = 100, w = 200 gives last (301) / 512 → 0; x = 0, w = 512 gives last 1.
    region.lastTileY = static_cast<std::int32_t>(
        std::min(static_cast<double>(yTiles_ - 1), (y + h + 1) / double(kTileSize)));
    return region;
}

Rect TileMap::rectForRegion(const TileRegion &g) const {
    const Rect image(0, 0, imageSize_.width, imageSize_.height);
    if (g.isAll()) return image;
    if (g.isNone()) return Rect::null();
    // Columns 1–2 at width 1200 give x 512, width 1024, clipped to 512–1200.
    const Rect r(double(kTileSize) * g.firstTileX, double(kTileSize) * g.firstTileY,
                 double(kTileSize) * (g.lastTileX + 1) - double(kTileSize) * g.firstTileX,
                 double(kTileSize) * (g.lastTileY + 1) - double(kTileSize) * g.firstTileY);
    return r.intersection(image);
}

bool TileMap::isClean() {
    std::lock_guard lock(tileLock_);
    const auto &map = tileMap();
    // With no tiles at all this reports clean.
    return std::all_of(map.begin(), map.end(), [](const auto &t) { return t->state == tileIsClean; });
}

bool TileMap::isCleanInRect(const Rect &r) {
    std::lock_guard lock(tileLock_);
    // The infinite rectangle maps to isAll and so also gives false, even when every tile is clean.
    const TileRegion g = regionForRect(r, 0);
    if (g.isAll() || g.isNone()) return false; // a tile outside the grid counts as not clean
    for (int y = g.firstTileY; y <= g.lastTileY; ++y)
        for (int x = g.firstTileX; x <= g.lastTileX; ++x) {
            auto t = getTileTracker(x, y);
            if (!t || t->state != tileIsClean) return false;
        }
    return true;
}

TileMap::Trackers TileMap::dirtyList() {
    Trackers out;
    // Takes no lock of its own; each getTileTracker call locks briefly. Edge-dirty tiles are
    // listed too, in row-major order.
    for (int y = 0; y < yTiles_; ++y)
        for (int x = 0; x < xTiles_; ++x)
            if (auto t = getTileTracker(x, y); t && t->state != tileIsClean) out.push_back(t);
    return out;
}

} // namespace orvanta
