#include "ProcessingChain.h"

#include "CoreTiledEngine.h"
#include "DenoiseTiledEngine.h"
#include "FilterEngines.h"
#include "LensTiledEngine.h"
#include "RawCombineTiledEngine.h"

namespace orvanta {

namespace {

std::shared_ptr<TiledEngine> makeRawCombine(const ChainContext &c, std::shared_ptr<TiledEngine>) {
    return std::make_shared<RawCombineTiledEngine>(c.source, c.exportOnly);
}

// The second median and the mean compute from the same input as the first
// (productOver), so the first one's grown dirty list covers them.
std::shared_ptr<TiledEngine> makeMedianRed(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<MedianTiledEngine>(std::move(input), c.cachePrefix, c.exportOnly, 0);
}

std::shared_ptr<TiledEngine> makeMedianBlue(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<MedianTiledEngine>(std::move(input), c.cachePrefix, c.exportOnly, 2);
}

std::shared_ptr<TiledEngine> makeMean(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<MeanTiledEngine>(std::move(input), c.cachePrefix, c.exportOnly);
}

std::shared_ptr<TiledEngine> makeDenoise(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<DenoiseTiledEngine>(std::move(input), c.source, std::nullopt, c.exportOnly);
}

// An export's chain resamples with the sharper kernel.
std::shared_ptr<TiledEngine> makeLens(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<LensTiledEngine>(std::move(input), c.source, std::nullopt, c.exportOnly,
                                             c.exportOnly ? LensTiledEngine::Interpolation::bicubic
                                                          : LensTiledEngine::Interpolation::bilinear);
}

std::shared_ptr<TiledEngine> makeSharpening(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<SharpeningTiledEngine>(std::move(input), std::nullopt, c.exportOnly);
}

std::shared_ptr<TiledEngine> makeCore(const ChainContext &c, std::shared_ptr<TiledEngine> input) {
    return std::make_shared<CoreTiledEngine>(std::move(input), std::nullopt, c.exportOnly);
}

} // namespace

const std::vector<ChainStep> &processingChain() {
    // The raw combine's demosaic cannot see past the image, so it leaves an
    // 8-pixel border to processEdge; the filters clamp their neighbourhoods
    // at the edges instead of leaving the outermost pixels unwritten.
    static const std::vector<ChainStep> steps = {
        {"raw combine", 1, readByRawCombine, 8, false, false, false, makeRawCombine},
        {"median red", 2, readByFilters, 0, true, true, false, makeMedianRed},
        {"median blue", 2, readByFilters, 0, true, false, false, makeMedianBlue},
        {"mean", 2, readByFilters, 0, true, false, false, makeMean},
        // Reads around each tile as its own per-tile mapping says
        // (tilesReading), not a fixed border.
        // Reads kMargin around each tile: redone around changed tiles.
        {"denoise", 3, readByDenoise, 0, true, true, false, makeDenoise},
        {"lens", 3, readByLens, 0, true, false, false, makeLens},
        {"sharpening", 3, readBySharpening, 0, true, true, true, makeSharpening},
        {"core", 4, readByCore, 0, true, false, true, makeCore},
    };
    return steps;
}

std::size_t chainStepIndex(std::string_view name) {
    const auto &steps = processingChain();
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (name == steps[i].name) return i;
    return steps.size();
}

void configureChainStep(TiledEngine &engine, const ChainStep &step) {
    TilingRules rules;
    rules.ignoreEdges = step.clampsAtEdges;
    rules.reprocessEdgeTiles = step.reprocessAroundChanges;
    rules.verticalBorder = rules.horizontalBorder = step.border;
    engine.setTiling(rules);
}

} // namespace orvanta
