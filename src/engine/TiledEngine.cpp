/*
 * Provides the base behaviour of a tiled engine. A run pulls the source's run first, marks which
 * of its own tiles to redo from the tiles the source redid, and picks or creates an output buffer
 * or writes into the source's buffer when it may work in place. It then processes border strips
 * and tiles on the shared work queue, pass by pass. The output buffer lives in the shared
 * intermediate product cache under the cache key or in a member. The processing and read-out
 * methods here only log, return fallbacks or forward to the source.
 */
#include "TiledEngine.h"

#include "IntermediateProductCache.h"
#include "WorkQueue.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvanta {

TiledEngine::TiledEngine(Size size, std::optional<std::string> cacheId, bool releasePrecursors)
    : outputSize_(size) {
    setupObject(std::move(cacheId), releasePrecursors);
}

TiledEngine::TiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId,
                         bool releasePrecursors)
    : sourceBuffer_(std::move(source)) {
    // Must be set before setupObject, which sizes the tile map from it; an engine without a source
    // gets an empty size.
    outputSize_ = sourceBuffer_ ? sourceBuffer_->outputSize() : Size{};
    setupObject(std::move(cacheId), releasePrecursors);
}

TiledEngine::~TiledEngine() = default;

void TiledEngine::setupObject(std::optional<std::string> cacheId, bool releasePrecursors) {
    mainMap_ = std::make_unique<TileMap>(outputSize_);
    tiling_ = {};
    edgesDone_ = false;
    numberOfPasses_ = 1;
    idForCache_ = std::move(cacheId);
    shouldReleasePrecursors_ = releasePrecursors;
}

std::shared_ptr<ImageBuffer> TiledEngine::localOutputBuffer() {
    // A cached engine's buffer is looked up in the shared cache on every call and cast to an image
    // buffer, giving null when the entry is not one.
    if (idForCache_)
        return std::dynamic_pointer_cast<ImageBuffer>(
            IntermediateProductCache::sharedIntermediateProductCache()->retrieveItem(cacheKey()));
    return localOutputBuffer_;
}

void TiledEngine::setLocalOutputBuffer(std::shared_ptr<ImageBuffer> buffer) {
    // The shared cache is used only by a cached engine that keeps its precursors; otherwise the
    // member holds the buffer.
    if (idForCache_ && !shouldReleasePrecursors_)
        IntermediateProductCache::sharedIntermediateProductCache()->cacheItem(std::move(buffer), cacheKey());
    else
        localOutputBuffer_ = std::move(buffer);
}

void TiledEngine::flushCache() {
    if (sourceBuffer_) sourceBuffer_->flushCache();
    if (idForCache_)
        IntermediateProductCache::sharedIntermediateProductCache()->cacheItem(nullptr, cacheKey());
    idForCache_.reset();
}

void TiledEngine::setParameters(const std::string *key, const Dictionary &parameters) {
    if (sourceBuffer_) sourceBuffer_->setParameters(key, parameters);
}

void TiledEngine::markAllDirty() {
    // Only flags change here; the tiles are reset in the next prepareBuffers and the border strips
    // are redone in the next run.
    std::lock_guard lock(mainMap_->tileLock());
    cachedImageIsDirty = true;
    allTilesDirty_ = true;
    edgesDone_ = false;
}

PixelArea PixelArea::grown(int m, int w, int h) const {
    // Example: x0 = 10, x1 = 20, m = 16, w = 100 gives 0 to 36.
    return PixelArea{std::max(x0 - m, 0), std::max(y0 - m, 0), std::min(x1 + m, w), std::min(y1 + m, h)};
}

bool TiledEngine::productOver(const PixelArea &, const ImageBuffer &, PixelPatch &, unsigned) {
    logMessage(">>>>>>>>>> ERROR %s engine cannot compute its product afresh", engineName().c_str());
    return false;
}

bool TiledEngine::readInput(const PixelArea &area, const ImageBuffer &root, PixelPatch &out,
                            unsigned channels) {
    // An engine working in place writes into its source's buffer, so the source's pixels are
    // recomputed through the source's productOver instead of read.
    if (worksInPlace()) return sourceBuffer_ && sourceBuffer_->productOver(area, root, out, channels);
    // Only an area inside a 16-bit root is copied, at eight bytes a pixel (four 16-bit values);
    // anything else returns false.
    if (root.isFloat() || area.isEmpty() || area.x1 > root.imageWidth || area.y1 > root.imageHeight ||
        area.x0 < 0 || area.y0 < 0)
        return false;
    out.reset(area);
    const std::size_t bytes = static_cast<std::size_t>(area.width()) * 8;
    for (int y = area.y0; y < area.y1; ++y)
        std::memcpy(out.at(area.x0, y), root.bufferU16ForRow(y, area.x0), bytes);
    return true;
}

bool TiledEngine::getPixelValues(int, int, int, double values[4]) {
    logMessage(">>>>>>>>>> ERROR %s engine not getPixelValues capable", engineName().c_str());
    // The fallback reads as opaque black.
    values[0] = values[1] = values[2] = 0;
    values[3] = 1;
    return false;
}

TileResult TiledEngine::imageTile(const TileRequest &) {
    logMessage(">>>>>>>>>> ERROR %s engine not tile capable", engineName().c_str());
    return {};
}

std::shared_ptr<ImageBuffer> TiledEngine::getThumbnail(bool flag) {
    return sourceBuffer_ ? sourceBuffer_->getThumbnail(flag) : nullptr;
}

void TiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *, int) {
    logMessage("%s %i %i %i %i", "TiledEngine::processTile", c0, c1, r0, r1);
}

void TiledEngine::processEdge(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *, int) {
    logMessage("%s %i %i %i %i", "TiledEngine::processEdge", c0, c1, r0, r1);
}

void TiledEngine::beforePass(int, const TileRegion &, ImageBuffer *, ImageBuffer *) {}

void TiledEngine::copyTile(int c0, int c1, int r0, int r1, const ImageBuffer *from, ImageBuffer *to) {
    // The row length uses the source's bytes per pixel; a row is skipped when both buffers are the
    // same memory, as for an engine working in place.
    if (!from || !to || r1 <= r0 || c1 <= c0) return;
    const std::size_t bytes = static_cast<std::size_t>(c1 - c0) * from->bytesPerPixel();
    for (int r = r0; r < r1; ++r) {
        const std::uint8_t *s = from->rowBytes(r) + static_cast<std::size_t>(c0) * from->bytesPerPixel();
        std::uint8_t *d = to->rowBytes(r) + static_cast<std::size_t>(c0) * to->bytesPerPixel();
        if (s != d) std::memmove(d, s, bytes);
    }
}

std::shared_ptr<TileProcess> TiledEngine::prepareBuffers(const TileRegion &region,
                                                         const std::shared_ptr<TileProcess> &prev) {
    ImageBuffer *prevBuffer = prev ? prev->buffer.get() : nullptr;
    // The source buffer stays read-locked for the whole call, including the buffer choice below.
    std::shared_lock<ImageBuffer> readOnly; // the source is only read here
    if (prevBuffer) readOnly = std::shared_lock(*prevBuffer);
    auto process = std::make_shared<TileProcess>();
    {
        std::lock_guard lock(mainMap_->tileLock());
        TileMap &map = *mainMap_;
        // After markAllDirty every tile restarts dirty with no pass recorded, and the source's
        // dirty list is not consulted.
        if (allTilesDirty_) {
            allTilesDirty_ = false;
            for (const auto &t : map.tileMap()) {
                t->state = tileIsDirty;
                t->passTrack = -1;
            }
        } else {
            // Every tile the source has not finished is not finished here
            // either. A tile the source re-rendered in this run (dirty and in
            // the region) has changed pixels, and the tiles around it read
            // them across their borders: they are re-processed too, whether
            // they lie in the region or not.
            auto inRegion = [&](int x, int y) {
                return region.isAll() || (x >= region.firstTileX && x <= region.lastTileX &&
                                          y >= region.firstTileY && y <= region.lastTileY);
            };
            auto mark = [&](int x, int y, TileState state) {
                auto mine = map.getTileTracker(x, y);
                if (!mine) return;
                // Dirty always wins; edge-dirty only downgrades a clean tile, so a pending full
                // redo is never weakened. Clearing passTrack lets pass 0 take the tile again.
                if (state == tileIsDirty || mine->state == tileIsClean) mine->state = state;
                mine->passTrack = -1;
            };
            std::vector<std::pair<int, int>> reading;
            if (prev)
                for (const auto &t : prev->dirtyList) {
                    // The source tile's grid position from its origin (origin 1024 gives column
                    // 2); tilesReading lists this engine's tiles that read it.
                    const int sx = static_cast<int>(std::max(t->location.origin.x / double(kTileSize), 0.0));
                    const int sy = static_cast<int>(std::max(t->location.origin.y / double(kTileSize), 0.0));
                    tilesReading(sx, sy, reading);
                    for (const auto &[x, y] : reading) {
                        mark(x, y, tileIsDirty);
                        if (tiling_.reprocessEdgeTiles && inRegion(x, y))
                            for (int dy = -1; dy <= 1; ++dy)
                                for (int dx = -1; dx <= 1; ++dx)
                                    if (dx || dy) mark(x + dx, y + dy, tileIsEdgeDirty);
                    }
                }
        }
        // Taken before the lock is released, so it matches the marking just done.
        process->dirtyList = map.dirtyList();
    }
    // A buffer of its own is needed without a source buffer, for an engine that may not work in
    // place, or when the source buffer's test says so; that test runs only when the first two
    // pass.
    const bool mustNotWrite =
        !prevBuffer || !mayWorkInPlace() || prevBuffer->testReadOnlyAndAddToEngineList(this);
    if (mustNotWrite) {
        auto out = localOutputBuffer();
        if (!out) {
            const int w = static_cast<int>(outputSize_.width), h = static_cast<int>(outputSize_.height);
            auto profile = prevBuffer ? prevBuffer->bufferProfile : nullptr;
            // A new buffer follows the source's format and profile. resetTiles makes the trackers
            // rebuild as all dirty, so the dirty list is taken again.
            if (prevBuffer && prevBuffer->isFloat())
                out = ImageBufferF32::create(w, h, nullptr, profile);
            else
                out = ImageBufferU16::create(w, h, nullptr, profile);
            mainMap_->resetTiles(); // a new buffer: every tile again
            process->dirtyList = mainMap_->dirtyList();
            setLocalOutputBuffer(out);
        }
        process->buffer = out;
        process->input = prev ? prev->buffer : nullptr;
    } else {
        process->buffer = prev->buffer;
        // The input stays the buffer no engine of the run writes: handed on from an earlier
        // in-place engine, or else the source's own buffer.
        process->input = prev->input ? prev->input : prev->buffer;
    }
    worksInPlace_.store(!mustNotWrite, std::memory_order_release);
    return process;
}

void TiledEngine::worker(const TileRegion &region, int pass, bool lastPass, ImageBuffer *src,
                         ImageBuffer *dst) {
    TileMap &map = *mainMap_;
    const int W = dst ? dst->imageWidth : static_cast<int>(outputSize_.width);
    const int H = dst ? dst->imageHeight : static_cast<int>(outputSize_.height);
    const int count = map.xTiles() * map.yTiles();
    for (int n = 0; n < count; ++n) {
        // Every worker walks every tile and competes for each with try_lock, so a tile skipped as
        // taken is processed by its holder.
        const int index = tiling_.reverseSweep ? count - 1 - n : n;
        const int x = index % map.xTiles(), y = index / map.xTiles();
        {
            auto tile = map.getTileTracker(x, y);
            if (!tile) continue;
            std::unique_lock taken(tile->lock, std::try_to_lock);
            if (!taken) continue; // another worker has it
            // A region with a negative first column counts as the whole image.
            const bool inRegion = region.firstTileX < 0 || (x >= region.firstTileX && x <= region.lastTileX &&
                                                            y >= region.firstTileY && y <= region.lastTileY);
            // passTrack keeps a second worker from redoing a tile in this pass after the first has
            // released it.
            if (!inRegion || tile->state == tileIsClean || tile->passTrack == pass) continue;
            tile->passTrack = pass;
            const Rect &l = tile->location;
            // Border pixels are left to processEdge: with horizontalBorder 8 and W 1200, tile 0
            // starts at column 8 and the last tile ends at 1192.
            const int c0 = static_cast<int>(std::max<double>(tiling_.horizontalBorder, l.origin.x));
            const int c1 =
                static_cast<int>(std::min<double>(l.origin.x + l.size.width, W - tiling_.horizontalBorder));
            const int r0 = static_cast<int>(std::max<double>(tiling_.verticalBorder, l.origin.y));
            const int r1 =
                static_cast<int>(std::min<double>(l.origin.y + l.size.height, H - tiling_.verticalBorder));
            processTile(c0, c1, r0, r1, src, dst, pass);
            tilesProcessed.fetch_add(1, std::memory_order_relaxed);
            // A tile turns clean only after the last pass, so an earlier pass leaves it listed as
            // dirty.
            if (lastPass) tile->state = tileIsClean;
        }
    }
}

std::shared_ptr<TileProcess> TiledEngine::runProcessToCompletion(const TileRegion &region) {
    // The source finishes first, over the region sourceRegionFor gives, so its buffer and dirty
    // list are final before this engine marks tiles.
    std::shared_ptr<TileProcess> prev =
        sourceBuffer_ ? sourceBuffer_->runProcessToCompletion(sourceRegionFor(region)) : nullptr;
    std::shared_ptr<TileProcess> process = prepareBuffers(region, prev);
    ImageBuffer *src = prev ? prev->buffer.get() : nullptr;
    ImageBuffer *dst = process->buffer.get();
    // The output exclusively; a source that is not also the output is only
    // read, so readers of it (the eyedropper) may go on meanwhile. The guards
    // go before prev and process, which hold the buffers alive.
    std::shared_lock<ImageBuffer> readSource;
    std::unique_lock<ImageBuffer> ownSource, writeOutput;
    // When both are the same buffer, the in-place engine reads and writes it, so it is held
    // exclusively.
    if (src && src != dst)
        readSource = std::shared_lock(*src);
    else if (src)
        ownSource = std::unique_lock(*src);
    if (dst) writeOutput = std::unique_lock(*dst);
    runInput_ = process->input.get();

    auto *queues = WorkQueue::instance();
    auto queue = queues->sharedQueue();
    dispatch::Group &group = process->dispatchGroup;
    // The strips are done once until markAllDirty clears edgesDone_: per pass the top and bottom V
    // rows and the left and right B columns between them, each pass waiting for the one before.
    if (!tiling_.ignoreEdges && !edgesDone_ && dst) {
        const int W = dst->imageWidth, H = dst->imageHeight, V = tiling_.verticalBorder,
                  B = tiling_.horizontalBorder;
        for (int p = 0; p < numberOfPasses_; ++p) {
            if (V > 0) {
                queue->async(group, [=, this] { processEdge(0, W, 0, V, src, dst, p); });
                queue->async(group, [=, this] { processEdge(0, W, H - V, H, src, dst, p); });
            }
            if (B > 0) {
                queue->async(group, [=, this] { processEdge(0, B, V, H - V, src, dst, p); });
                queue->async(group, [=, this] { processEdge(W - B, W, V, H - V, src, dst, p); });
            }
            group.wait();
        }
        edgesDone_ = true;
    }
    // Zero or less uses the work queue's suggested number of tasks.
    const auto workers = tiling_.workersPerPass > 0 ? static_cast<std::uint64_t>(tiling_.workersPerPass)
                                                    : queues->optimalNumberOfTasks();
    for (int p = 0; p < numberOfPasses_; ++p) {
        const bool last = p == numberOfPasses_ - 1;
        beforePass(p, region, src, dst);
        for (std::uint64_t i = 0; i < workers; ++i)
            queue->async(group, [=, this] { worker(region, p, last, src, dst); });
        // No tile of pass p + 1 starts before all of pass p is done; beforePass runs before any
        // worker of its pass.
        if (!last) group.wait();
    }
    group.wait();
    // Any tile listed for this run marks the cached image dirty; validRegion records the pixels of
    // the requested tiles, the whole image for isAll.
    if (!process->dirtyList.empty()) cachedImageIsDirty = true;
    if (dst) dst->validRegion = mainMap_->rectForRegion(region);

    runInput_ = nullptr;
    // The source goes first, and with it this run's hold on its buffer.
    if (readSource) readSource.unlock();
    if (ownSource) ownSource.unlock();
    if (prev) prev->buffer.reset(), prev->input.reset();
    if (writeOutput) writeOutput.unlock();
    // An engine working in place reads its source's product afresh through
    // the source (productOver), and so may the engines after it: the source
    // stays until an engine with a buffer of its own lets the chain go.
    if (shouldReleasePrecursors_ && !worksInPlace()) sourceBuffer_.reset();
    return process;
}

std::shared_ptr<TileProcess> TiledEngine::passSourceThrough(const TileRegion &region, bool &allChanged) {
    // The source runs over the same region and its process comes back unchanged, and this engine's
    // own buffer is dropped, so the next engine reads the source's buffer.
    auto prev = sourceBuffer_ ? sourceBuffer_->runProcessToCompletion(region) : nullptr;
    if (localOutputBuffer()) setLocalOutputBuffer(nullptr);
    // allChanged is read and cleared, so only the first call after it is set marks everything.
    if (!prev || !allChanged) return prev;
    allChanged = false;
    markAllDirty();
    // Shares the source's buffers but lists every tile of this engine as dirty, so the engines
    // after it redo the whole image.
    auto process = std::make_shared<TileProcess>();
    process->buffer = prev->buffer;
    process->input = prev->input;
    {
        std::lock_guard lock(mainMap().tileLock());
        for (const auto &t : mainMap().tileMap())
            t->state = tileIsDirty;
        process->dirtyList = mainMap().dirtyList();
    }
    return process;
}

} // namespace orvanta
