// The view's tile fetches from many threads while the document renders, as
// a window drives them; run under ThreadSanitizer too.

#include "../document/DocumentSandbox.h"
#include "display/DisplayColor.h"
#include "display/TileFetcher.h"
#include "display/TiledLayer.h"
#include "document/PhotoDocument.h"
#include "input/BitmapReader.h"
#include "input/DngFixture.h"
#include "platform/Dispatch.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

using namespace orvanta;
using namespace std::chrono_literals;

namespace {
const bool kSandboxed = test::sandboxDocumentFolders();
}

TEST(TileFetch, ManyWorkersFetchWhileRendersRun) {
    ASSERT_TRUE(kSandboxed);
    const std::string path = test::sandboxDng("fetch.dng", 1200, 800);
    auto doc = PhotoDocument::create();
    Error error;
    ASSERT_TRUE(doc->open(path, &error)) << error.reason;
    doc->documentIsForDisplay(true);
    ASSERT_TRUE(dispatch::runMainQueueUntil(
        [&] { return doc->adjustedImage() && !doc->displayEngine()->isRunning(); }, 60s));

    TiledLayer layer;
    layer.setImage(doc->adjustedImage());
    const auto tiles = layer.refresh(layer.bounds(), 0.5, 0).display; // 512-pixel tiles at half size
    ASSERT_EQ(tiles.size(), 6u);
    std::atomic<int> real{0}, any{0};
    {
        TileFetcher fetcher(4);
        // Edits render while every tile is fetched over and over, one fetch
        // in flight per tile, as the view does.
        for (int round = 0; round < 12; ++round) {
            doc->setValue(Value(0.1f * round), "Orvanta_Filter_inputEV");
            for (const auto &t : tiles) {
                t->contentIsDirty = true;
                if (t->fetchQueued.exchange(true)) continue;
                fetcher.submit([&layer, t, &real, &any] {
                    while (t->contentIsDirty.exchange(false)) {
                        TileResult r = layer.imageTile(*t);
                        if (r.bitmap && DisplayColor::shared().convert(*r.bitmap, r.profile)) {
                            ++any;
                            if (!r.isThumbnail) ++real;
                        }
                    }
                    t->fetchQueued = false;
                });
            }
            dispatch::runMainQueueUntil([] { return false; }, 5ms);
        }
        ASSERT_TRUE(dispatch::runMainQueueUntil(
            [&] { return fetcher.pending() == 0 && !doc->displayEngine()->isRunning(); }, 120s));
    }
    EXPECT_GT(any.load(), 0);
    // Settled, every tile comes from the render, at the requested size.
    for (const auto &t : tiles) {
        TileResult r = layer.imageTile(*t);
        ASSERT_TRUE(r.bitmap);
        EXPECT_FALSE(r.isThumbnail);
        auto px = DisplayColor::shared().convert(*r.bitmap, r.profile);
        ASSERT_TRUE(px);
        EXPECT_NEAR(px->width, t->frame.width() / 2, 1);
    }
}
