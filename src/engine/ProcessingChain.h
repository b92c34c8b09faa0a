#pragma once
// The processing chain as data: one row per step, in chain order, from the
// decoded image to the core colour engine (whose product the view and the
// exports read). The pipeline (ThreadedImageEngine) builds the chain from
// this table alone: a step is made anew, with every step after it, when its
// input is no longer the engine it was made over; a settings change reaches
// the steps whose reader bit the key's row in the key table holds, and
// re-renders from the key's stage on.
//
// Adding a step: its engine class, its keys in the key table with a reader
// bit of their own, and a row here (docs/architecture.md, recipes).

#include "SettingsKeys.h"
#include "TiledEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace orvanta {

class ImageSource;

// What a step's engine is made from besides its input.
struct ChainContext {
    std::shared_ptr<ImageSource> source; // the decoded image (the first step reads it)
    bool exportOnly = false;             // engines free their precursors after use
    std::string cachePrefix;             // the pipeline's prefix in the product cache
};

struct ChainStep {
    const char *name;
    // The render stage a change of its keys redoes (the key table's stage
    // column); stage 0 is the decode, before the chain.
    int stage;
    KeyReader reader; // the key table's reader bit of the keys it reads
    // Edge behaviour. border: pixels along each image edge that processEdge
    // writes instead of processTile (0: none); clampsAtEdges: neighbourhoods
    // are clamped at the image's edges, so edge pixels are filtered like the
    // rest; reprocessAroundChanges: the eight neighbours of every tile its
    // input re-rendered are processed again (a step reading across tile
    // borders whose input is not recomputed through productOver).
    int border;
    bool clampsAtEdges;
    bool reprocessAroundChanges;
    // Kept by an export-only pipeline while the export's own core engine
    // renders (the step it reads, and the display's core); earlier steps go.
    bool keptForExport;
    // The engine over input (the first step: over context.source, input none).
    std::shared_ptr<TiledEngine> (*make)(const ChainContext &context, std::shared_ptr<TiledEngine> input);
};

// The chain, first step first; the last row is the core colour engine.
const std::vector<ChainStep> &processingChain();
// The row index of a step by name; processingChain().size() for none.
std::size_t chainStepIndex(std::string_view name);

// Gives a new engine its row's edge behaviour.
void configureChainStep(TiledEngine &engine, const ChainStep &step);

} // namespace orvanta
