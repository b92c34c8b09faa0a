/*
 * Tests TiledEngine's tile scheduling through subclasses that override processTile and
 * processEdge. RecordingEngine logs each call with a sequence number under a mutex and adds 1 to
 * the first channel, so chained or repeated runs show in the pixels. PatternEngine writes a known
 * pattern per generation, and ShiftEngine reads its source at an offset through sourceRegionFor
 * and tilesReading. A second engine is built with the first as its source to form a chain. Each
 * test runs runProcessToCompletion, dirties trackers by hand (state and passTrack), and calls
 * clear before the next run so the logs count that run alone.
 */
#include "engine/TiledEngine.h"

#include "PictureEngine.h"
#include "engine/IntermediateProductCache.h"
#include "platform/Log.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

using namespace orvanta;

namespace {

// One recorded call: a column span c0..c1 and a row span r0..r1, both with the end excluded as the
// loops use them, plus the pass, a global order number from record, and whether it came through
// processEdge.
struct Call {
    int c0, c1, r0, r1, pass;
    long seq;
    bool edge;
};

// Records every call; adds 1 to the first channel of its tile (so a chain's
// in-place or owned work shows in the pixels).
class RecordingEngine : public TiledEngine {
public:
    using TiledEngine::TiledEngine;
    // Sets the protected pass count of the base engine; the pass test uses 3, so each tile is
    // called once per pass.
    void setPasses(int n) { numberOfPasses_ = n; }
    // Borders of b pixels with edge bands of their own.
    void setBandedBorder(int b) {
        // Starts from the current rules so only the border sizes and ignoreEdges change. With
        // ignoreEdges false the engine reports the border bands through processEdge, as the border
        // test expects.
        TilingRules rules = tiling();
        rules.verticalBorder = rules.horizontalBorder = b;
        rules.ignoreEdges = false;
        setTiling(rules);
    }
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                     int pass) override {
        // Copies only when the source is another buffer. When the engine works in place (src ==
        // dst) the increment lands on the upstream value, which is why a two-engine chain reads 2.
        if (src && src != dst) copyTile(c0, c1, r0, r1, src, dst);
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c)
                dst->bufferU16ForRow(r, c)[0]++;
        // Recorded after the pixel work, so seq orders completed tiles.
        record(c0, c1, r0, r1, pass, false);
    }
    // Edge bands change no pixels here; they are only logged.
    void processEdge(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *, int pass) override {
        record(c0, c1, r0, r1, pass, true);
    }
    // Returns a copy taken under the lock, so callers iterate a snapshot.
    std::vector<Call> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::vector<Call> tileCalls() {
        auto all = calls();
        std::erase_if(all, [](const Call &c) { return c.edge; });
        return all;
    }
    void clear() {
        std::lock_guard lock(m_);
        calls_.clear();
    }

private:
    void record(int c0, int c1, int r0, int r1, int pass, bool edge) {
        std::lock_guard lock(m_);
        // seq_ is bumped under the same lock as the push, so seq is a total order across
        // concurrent calls.
        calls_.push_back({c0, c1, r0, r1, pass, seq_++, edge});
    }
    std::mutex m_;
    std::vector<Call> calls_;
    long seq_ = 0;
};

// The region every test passes to mean the whole image.
const TileRegion kAll{0, -1, -1, -1, -1};

} // namespace

// A 1000 × 600 image in 512-pixel tiles is 2 × 2 = 4 tiles: ceil(1000/512) = 2 and ceil(600/512) =
// 2.
TEST(TiledEngine, ChainCleansEveryTileAndSecondRunDoesNothing) {
    auto first = std::make_shared<RecordingEngine>(Size{1000, 600}, std::nullopt, false);
    auto second = std::make_shared<RecordingEngine>(first, std::nullopt, false);
    auto process = second->runProcessToCompletion(kAll);
    ASSERT_TRUE(process && process->buffer);
    EXPECT_TRUE(first->mainMap().isClean());
    EXPECT_TRUE(second->mainMap().isClean());
    EXPECT_EQ(first->tileCalls().size(), 4u);
    EXPECT_EQ(second->tileCalls().size(), 4u);
    EXPECT_EQ(process->buffer->validRegion, Rect(0, 0, 1000, 600)) << "every tile: the whole image is valid";
    // The first engine's buffer has no owner: the second works in place on it.
    EXPECT_EQ(process->buffer->bufferU16ForRow(300, 700)[0], 2);

    // Empties both logs so the checks below count only the next run.
    first->clear();
    second->clear();
    // Cleared by hand so the test can see whether a run that has nothing to do sets it again.
    second->cachedImageIsDirty = false;
    second->runProcessToCompletion(kAll);
    EXPECT_TRUE(first->tileCalls().empty());
    EXPECT_TRUE(second->tileCalls().empty());
    EXPECT_FALSE(second->cachedImageIsDirty) << "nothing changed";

    // Only the downstream engine is dirtied; the upstream one stays clean and must not run.
    second->markAllDirty();
    second->runProcessToCompletion(kAll);
    EXPECT_EQ(second->tileCalls().size(), 4u) << "after markAllDirty every tile again";
    EXPECT_TRUE(first->tileCalls().empty());
}

// 2100 × 1600 gives ceil(2100/512) = 5 by ceil(1600/512) = 4, so 20 tiles; at 3 passes that is 60
// calls.
TEST(TiledEngine, PassesRunInOrderWithAWaitBetween) {
    auto e = std::make_shared<RecordingEngine>(Size{2100, 1600}, std::nullopt, false);
    e->setPasses(3);
    e->runProcessToCompletion(kAll);
    const auto calls = e->tileCalls();
    ASSERT_EQ(calls.size(), 5u * 4 * 3);
    for (int p = 0; p + 1 < 3; ++p) {
        // The sentinel 2^40 is larger than any seq these runs reach.
        long lastOfPass = -1, firstOfNext = 1L << 40;
        for (const auto &c : calls) {
            if (c.pass == p) lastOfPass = std::max(lastOfPass, c.seq);
            if (c.pass == p + 1) firstOfNext = std::min(firstOfNext, c.seq);
        }
        // The barrier holds when the latest seq of pass p is below the earliest seq of pass p + 1.
        EXPECT_LT(lastOfPass, firstOfNext)
            << "no tile sees pass " << p + 1 << " before all finished pass " << p;
    }
    // Keyed by each tile's top-left pixel; the vector keeps the order in which that tile saw its
    // passes.
    std::map<std::pair<int, int>, std::vector<int>> perTile;
    for (const auto &c : calls)
        perTile[{c.c0, c.r0}].push_back(c.pass);
    for (const auto &[tile, passes] : perTile)
        EXPECT_EQ(passes, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(e->mainMap().isClean());
}

// With an 8-pixel border on 1000 × 600, the bands are full-width rows 0..8 and 592..600 plus
// columns 0..8 and 992..1000 between them. Tiles keep the 512 grid lines but are clipped to the
// interior 8..992 × 8..592.
TEST(TiledEngine, BorderBandsAndClippedTiles) {
    auto e = std::make_shared<RecordingEngine>(Size{1000, 600}, std::nullopt, false);
    e->setBandedBorder(8);
    e->runProcessToCompletion(kAll);
    std::set<std::tuple<int, int, int, int>> edges, tiles;
    for (const auto &c : e->calls())
        (c.edge ? edges : tiles).insert({c.c0, c.c1, c.r0, c.r1});
    EXPECT_EQ(edges, (std::set<std::tuple<int, int, int, int>>{
                         {0, 1000, 0, 8}, {0, 1000, 592, 600}, {0, 8, 8, 592}, {992, 1000, 8, 592}}));
    EXPECT_EQ(tiles, (std::set<std::tuple<int, int, int, int>>{
                         {8, 512, 8, 512}, {512, 992, 8, 512}, {8, 512, 512, 592}, {512, 992, 512, 592}}));
    EXPECT_TRUE(e->edgesAreDone());
    e->clear();
    e->markAllDirty();
    e->runProcessToCompletion(kAll);
    const auto again = e->calls();
    // markAllDirty brings back all 4 bands as well as the tiles.
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const Call &c) { return c.edge; }), 4)
        << "bands again after a parameter change";
}

// 1600 × 1600 is ceil(3.125) = 4 tiles each way, so region {0, 0, 0, 3, 3} covers all 16.
TEST(TiledEngine, OneUpstreamTileReprocessesExactlyThatTileDownstream) {
    for (bool edges : {false, true}) {
        SCOPED_TRACE(edges ? "with edge re-processing" : "plain");
        auto first = std::make_shared<RecordingEngine>(Size{1600, 1600}, std::nullopt, false);
        auto second = std::make_shared<RecordingEngine>(first, std::nullopt, false);
        TilingRules rules;
        // Only the downstream engine re-processes neighbours; the upstream uses default rules.
        rules.reprocessEdgeTiles = edges;
        second->setTiling(rules);
        second->runProcessToCompletion(kAll);
        first->clear();
        second->clear();
        // Something changed in the upstream tile (1, 1) only.
        first->mainMap().getTileTracker(1, 1)->state = tileIsDirty;
        first->mainMap().getTileTracker(1, 1)->passTrack = -1;
        second->runProcessToCompletion({0, 0, 0, 3, 3});
        ASSERT_EQ(first->tileCalls().size(), 1u);
        std::set<std::pair<int, int>> done;
        for (const auto &c : second->tileCalls())
            done.insert({c.c0 / 512, c.r0 / 512});
        if (!edges) {
            EXPECT_EQ(done, (std::set<std::pair<int, int>>{{1, 1}}));
            continue;
        }
        // The tile and the eight around it, which read its pixels across
        // their borders.
        std::set<std::pair<int, int>> ring;
        // The neighbours of (1, 1) span 0..2 on both axes: nine tiles.
        for (int y = 0; y <= 2; ++y)
            for (int x = 0; x <= 2; ++x)
                ring.insert({x, y});
        EXPECT_EQ(done, ring);
        // An upstream tile that is dirty but outside the region was not
        // re-rendered: its neighbours keep their state; and a downstream tile
        // dirty of its own drags nothing along.
        second->clear();
        // Upstream (0, 3) lies outside the next region, which covers x 1..3 and y 1..2. Downstream
        // (2, 2) lies inside it.
        first->mainMap().getTileTracker(0, 3)->state = tileIsDirty;
        second->mainMap().getTileTracker(2, 2)->state = tileIsDirty;
        second->mainMap().getTileTracker(2, 2)->passTrack = -1;
        second->runProcessToCompletion({0, 1, 1, 3, 2});
        done.clear();
        for (const auto &c : second->tileCalls())
            done.insert({c.c0 / 512, c.r0 / 512});
        EXPECT_EQ(done, (std::set<std::pair<int, int>>{{2, 2}}));
        EXPECT_NE(second->mainMap().getTileTracker(0, 3)->state, tileIsClean) << "its source is not done";
        // (1, 2) touches (0, 3) diagonally but keeps its clean state, because that upstream tile
        // was not rendered.
        EXPECT_EQ(second->mainMap().getTileTracker(1, 2)->state, tileIsClean);
        // Once the upstream tile is rendered, its neighbours follow.
        second->clear();
        // This region covers x 0..1 and y 2..3, so it includes (0, 3). Once that tile renders, its
        // neighbours inside the region, (0, 2), (1, 2) and (1, 3), run as well.
        second->runProcessToCompletion({0, 0, 2, 1, 3});
        done.clear();
        for (const auto &c : second->tileCalls())
            done.insert({c.c0 / 512, c.r0 / 512});
        EXPECT_EQ(done, (std::set<std::pair<int, int>>{{0, 3}, {0, 2}, {1, 2}, {1, 3}}));
    }
}

// 600 × 600 is 2 × 2 tiles; pixel (10, 10) lies in tile (0, 0).
TEST(TiledEngine, InPlaceOrOwnedByOwnership) {
    auto first = std::make_shared<RecordingEngine>(Size{600, 600}, std::nullopt, false);
    auto second = std::make_shared<RecordingEngine>(first, std::nullopt, false);
    auto p1 = first->runProcessToCompletion(kAll);
    // Marking the product as owned by the first engine stops the second from working in place on
    // it.
    p1->buffer->bufferOwner = first.get(); // the first engine keeps its product
    // Rerunning the first engine increments its own buffer again, so its value becomes 2. The
    // second then copies that 2 and adds 1, giving 3.
    first->markAllDirty();
    auto p2 = second->runProcessToCompletion(kAll);
    EXPECT_NE(p2->buffer, first->localOutputBuffer()) << "an owned source: a buffer of its own";
    EXPECT_EQ(p2->buffer->bufferU16ForRow(10, 10)[0], 3) << "copied (two upstream runs) and processed once";
    EXPECT_EQ(first->localOutputBuffer()->bufferU16ForRow(10, 10)[0], 2) << "the source's product untouched";
}

TEST(TiledEngine, CachedOutputAndDefaults) {
    // Empties the shared cache so the lookup below can only find this run's product.
    IntermediateProductCache::sharedIntermediateProductCache()->removeAllObjects();
    auto first = std::make_shared<RecordingEngine>(Size{300, 300}, std::string("0xfeed"), false);
    first->runProcessToCompletion(kAll);
    // The key is the engine's cache id followed by the name the base engine uses in its log
    // messages.
    auto cached = IntermediateProductCache::sharedIntermediateProductCache()->retrieveItem(
        "0xfeedOrvantaDefaultEngine");
    EXPECT_TRUE(cached);
    EXPECT_EQ(first->localOutputBuffer(), cached);
    // Evicted: the next run allocates again and recomputes every tile.
    IntermediateProductCache::sharedIntermediateProductCache()->removeAllObjects();
    first->clear();
    first->runProcessToCompletion(kAll);
    // A 300 × 300 image fits in one 512-pixel tile.
    EXPECT_EQ(first->tileCalls().size(), 1u);
    // After the flush, both the cache entry and the engine's cache id are gone.
    first->flushCache();
    EXPECT_FALSE(IntermediateProductCache::sharedIntermediateProductCache()->retrieveItem(
        "0xfeedOrvantaDefaultEngine"));
    EXPECT_FALSE(first->cacheId());

    // A bare TiledEngine, whose default methods log errors and return false or empty results
    // instead of doing work.
    TiledEngine base(Size{10, 10}, std::nullopt, false);
    LogCapture log;
    double v[4];
    EXPECT_FALSE(base.getPixelValues(0, 0, v));
    EXPECT_TRUE(log.contains(">>>>>>>>>> ERROR OrvantaDefaultEngine engine not getPixelValues capable"));
    base.runProcessToCompletion(kAll);
    // The default processTile only logs its spans: columns 0..10 and rows 0..10.
    EXPECT_TRUE(log.contains("TiledEngine::processTile 0 10 0 10"));
    EXPECT_FALSE(base.getThumbnail(true));
    TileRequest request;
    request.rect = Rect(0, 0, 5, 5);
    EXPECT_FALSE(base.imageTile(request).bitmap);
    EXPECT_TRUE(log.contains(">>>>>>>>>> ERROR OrvantaDefaultEngine engine not tile capable"));
}

namespace {

// A source of a known picture: each sample a function of its place and of
// the generation, which a test bumps to stand for a change; the tiles it
// processes are recorded.
class PatternEngine : public TiledEngine {
public:
    using TiledEngine::TiledEngine;
    // The modulo keeps the value within 16 bits, and generation adds 4999 to every sample. For
    // example, x = 1, y = 2, c = 0, generation 0 gives 7 + 26 = 33.
    static std::uint16_t value(int x, int y, int c, int generation) {
        return static_cast<std::uint16_t>((x * 7 + y * 13 + c * 1000 + generation * 4999) % 65536);
    }
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *dst, int) override {
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c)
                for (int k = 0; k < 4; ++k)
                    dst->bufferU16ForRow(r, c)[k] = value(c, r, k, generation);
        std::lock_guard lock(m_);
        // Logs the tile index, found from the tile's first pixel.
        tiles_.insert({c0 / kTileSize, r0 / kTileSize});
    }
    std::set<std::pair<int, int>> takeTiles() {
        std::lock_guard lock(m_);
        // Hands back the tiles logged since the last call and leaves the set empty.
        return std::exchange(tiles_, {});
    }
    // Tests bump this between runs, so only tiles processed afterwards carry the new values.
    int generation = 0;

private:
    std::mutex m_;
    std::set<std::pair<int, int>> tiles_;
};

// The tiles a rectangle of whole pixels covers, exactly.
TileRegion tilesOf(const Rect &r) {
    // A null or empty rectangle covers no tile.
    if (r.isNull() || r.isEmpty()) return TileRegion::none(0);
    // The last tile comes from the last pixel, origin + size − 1. For example, columns 600..1111
    // give tiles 600/512 = 1 through 1111/512 = 2.
    return {0, int(r.origin.x) / kTileSize, int(r.origin.y) / kTileSize,
            int(r.origin.x + r.size.width - 1) / kTileSize, int(r.origin.y + r.size.height - 1) / kTileSize};
}

// A warp that reads its source dx pixels to the right: a tile reads other
// source tiles than its own, which the tiling hooks say.
class ShiftEngine : public TiledEngine {
public:
    ShiftEngine(std::shared_ptr<TiledEngine> source, int dx)
        : TiledEngine(std::move(source), std::nullopt, false), dx_(dx) {}
    // Output pixels read other columns of the source, so the engine must not overwrite the source
    // in place.
    bool mayWorkInPlace() const override { return false; }
    // The whole-image region passes through unchanged. Any other region becomes its pixel
    // rectangle moved dx to the right and clipped to the source extent.
    TileRegion sourceRegionFor(const TileRegion &region) override {
        if (region.isAll()) return region;
        Rect r = mainMap().rectForRegion(region);
        r.origin.x += dx_;
        return tilesOf(r.intersection(sourceBuf()->extent()));
    }
    void tilesReading(int sx, int sy, std::vector<std::pair<int, int>> &tiles) override {
        // Output column c reads source column c + dx, so the output pixels that read source tile
        // sx start dx to the left of it. For sx = 2 and dx = 600 that is columns 424..935, which
        // are output tiles 0..1.
        const Rect read(double(sx) * kTileSize - dx_, double(sy) * kTileSize, kTileSize, kTileSize);
        const TileRegion g = tilesOf(read.intersection(extent()));
        tiles.clear();
        // The isNone check stops the loop when the clipped rectangle covers no tile.
        for (int y = g.firstTileY; !g.isNone() && y <= g.lastTileY; ++y)
            for (int x = g.firstTileX; x <= g.lastTileX; ++x)
                tiles.emplace_back(x, y);
    }
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst, int) override {
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                // Columns past the source's right edge produce 0.
                const int sc = c + dx_;
                for (int k = 0; k < 4; ++k)
                    dst->bufferU16ForRow(r, c)[k] = sc < src->imageWidth ? src->bufferU16ForRow(r, sc)[k] : 0;
            }
        // Atomic, so concurrent processTile calls each count.
        tilesDone.fetch_add(1);
    }
    std::atomic<int> tilesDone{0};

private:
    int dx_;
};

} // namespace

// A step whose tiles read elsewhere in its source: a region renders the
// source tiles it reads, and a change of one source tile re-renders exactly
// the tiles that read it, the product then as a fresh render's.
TEST(TiledEngine, AWarpReadsAndRedoesExactlyTheSourceTilesItNeeds) {
    // 2048/512 = 4 and 1536/512 = 3.
    const Size size{2048, 1536}; // 4 × 3 tiles
    auto source = std::make_shared<PatternEngine>(size, std::nullopt, false);
    auto shift = std::make_shared<ShiftEngine>(source, 600);
    // Tile (0, 0) reads source columns 600…1111: source tiles (1, 0) and (2, 0).
    shift->runProcessToCompletion({0, 0, 0, 0, 0});
    EXPECT_EQ(source->takeTiles(), (std::set<std::pair<int, int>>{{1, 0}, {2, 0}}));
    EXPECT_EQ(shift->tilesDone.load(), 1);

    auto out = shift->runProcessToCompletion(kAll);
    // Drains the tiles logged by the full render so the next check sees only the re-render.
    source->takeTiles();
    shift->tilesDone = 0;
    // Source tile (2, 1) (columns 1024…1535) changes: read by tiles (0, 1)
    // and (1, 1) (columns 424…935), and by no other.
    source->generation = 1;
    source->mainMap().getTileTracker(2, 1)->state = tileIsDirty;
    source->mainMap().getTileTracker(2, 1)->passTrack = -1;
    out = shift->runProcessToCompletion(kAll);
    EXPECT_EQ(source->takeTiles(), (std::set<std::pair<int, int>>{{2, 1}}));
    EXPECT_EQ(shift->tilesDone.load(), 2);

    // A fresh chain rendered from scratch is the reference for the incremental result.
    auto freshSource = std::make_shared<PatternEngine>(size, std::nullopt, false);
    auto fresh = std::make_shared<ShiftEngine>(freshSource, 600);
    // The fresh render's source: generation 1 where the change was, 0 elsewhere.
    freshSource->runProcessToCompletion(kAll);
    // Rows 512..1023 and columns 1024..1535 are source tile (2, 1). They are overwritten with
    // generation 1 so the fresh source equals what the incremental chain's source holds.
    for (int y = 512; y < 1024; ++y)
        for (int x = 1024; x < 1536; ++x)
            for (int k = 0; k < 4; ++k)
                freshSource->localOutputBuffer()->bufferU16ForRow(y, x)[k] = PatternEngine::value(x, y, k, 1);
    auto again = fresh->runProcessToCompletion(kAll);
    ASSERT_TRUE(out && out->buffer && again && again->buffer);
    // The incremental product must equal the fresh render sample for sample.
    EXPECT_EQ(test::samplesOf(*out->buffer), test::samplesOf(*again->buffer));
}
