// A window reads from the engine on several threads while it renders: tile
// requests at several scales, read-outs, the document's pixel read-out and
// the thumbnail. This drives all of them at once on a 24-megapixel image
// through exposure, filter, artifact and camera-profile changes; under
// ThreadSanitizer (.ci/run) it shows that those reads are race-free.

#include "DocumentSandbox.h"
#include "color/DngCameraProfile.h"
#include "document/PhotoDocument.h"
#include "engine/CoreTiledEngine.h"
#include "engine/RawCombineTiledEngine.h"
#include "input/DngFixture.h"
#include "platform/Dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanta;
using namespace std::chrono_literals;

namespace {

const bool kSandboxed = test::sandboxDocumentFolders();

struct Window : DocumentWindowController {
    std::atomic<int> closes{0};
    Rect area = Rect(1200, 800, 2560, 1440);
    Rect activeTiledRect() override { return area; }
    void setTempAndTint(float, float) override {}
    void setSceneReferred(bool) override {}
    void performClose() override { ++closes; }
};

} // namespace

TEST(ConcurrentReads, WhileTheEngineRenders) {
    ASSERT_TRUE(kSandboxed);
    const std::string path = test::sandboxDng("big.dng", 6000, 4000);

    auto doc = PhotoDocument::create();
    Error error;
    ASSERT_TRUE(doc->open(path, &error)) << error.reason;
    auto window = std::make_shared<Window>();
    doc->addWindowController(window);
    doc->documentIsForDisplay(true);
    auto pipeline = doc->displayEngine();
    ASSERT_TRUE(pipeline);

    std::atomic<bool> stop{false};
    std::atomic<long> tiles{0}, thumbnails{0}, readOuts{0}, texts{0};
    std::vector<std::thread> readers;
    // The display: one request per visible tile, at four zoom levels.
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            const float scales[] = {1.0f, 0.5f, 0.25f, 0.125f};
            for (int n = 0; !stop; ++n) {
                auto out = pipeline->outputImage();
                if (!out) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                const float scale = scales[(n + t) % 4];
                const double side = 512 / scale;
                for (double y = 800; y < 800 + 1440 && !stop; y += side)
                    for (double x = 1200; x < 1200 + 2560 && !stop; x += side) {
                        TileRequest request;
                        request.scale = scale;
                        request.rect = Rect(x, y, side, side);
                        request.orientation = 1 + 2 * (n % 2); // 1 or 3
                        if (out->imageTile(request).bitmap) ++tiles;
                    }
            }
        });
    // The pixel read-out every few milliseconds, and the eyedropper's patch.
    readers.emplace_back([&] {
        for (int n = 0; !stop; ++n) {
            const int x = 1250 + (n * 37) % 1400, y = 850 + (n * 53) % 1300; // visible at both pans
            double v[4];
            if (pipeline->getPixelValues(x, y, v)) ++readOuts;
            if (auto combine = pipeline->demosaicedImage())
                if (combine->getPixelValues(x, y, 5, v)) ++readOuts;
            if (doc->pixelValueString(x, y) != "-") ++texts;
            std::this_thread::sleep_for(2ms);
        }
    });
    // The histogram's source.
    readers.emplace_back([&] {
        while (!stop) {
            if (auto out = pipeline->outputImage())
                if (auto thumb = out->getThumbnail(false)) {
                    long sum = 0;
                    for (int y = 0; y < thumb->imageHeight; y += 7)
                        sum += thumb->bufferU16ForRow(y, thumb->imageWidth / 2)[1];
                    if (sum >= 0) ++thumbnails;
                }
            std::this_thread::sleep_for(3ms);
        }
    });

    // The user, on the main thread.
    auto idle = [&](std::chrono::seconds limit) {
        return dispatch::runMainQueueUntil([&] { return !pipeline->isRunning(); }, limit);
    };
    const char *env = std::getenv("ORVANTA_STRESS_SECONDS");
    const auto minimum = std::chrono::seconds(env ? std::atoi(env) : 4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle(600s)) << "the first render";
    struct Step {
        const char *key;
        Value value;
    } steps[] = {{"Orvanta_Filter_inputEV", 0.7f},
                 {"Orvanta_ArtifactFilter", 0.5f},
                 {"Orvanta_Filter_inputEV", -0.3f},
                 {"Orvanta_ArtifactSuppression", 0.6f},
                 {"Orvanta_CameraProfile", Value(DngCameraProfile::initAsAutoProfile())},
                 {"Orvanta_Filter_inputContrast", 0.4f},
                 {"Orvanta_ArtifactFilter", 0.0f}};
    for (int round = 0; round == 0 || std::chrono::steady_clock::now() - start < minimum; ++round)
        for (const auto &s : steps) {
            if (round > 0 && std::string(s.key) == "Orvanta_CameraProfile") continue; // one decode is enough
            doc->setValue(s.value, s.key);
            // Sometimes the next change comes before the render is done.
            dispatch::runMainQueueUntil([] { return false; }, 30ms);
            window->area.origin.x = window->area.origin.x == 1200 ? 100 : 1200; // a pan
        }
    EXPECT_TRUE(idle(600s)) << "the last render";
    // On a loaded machine the renders may hold the product for the whole
    // run; once idle every reader must be served.
    dispatch::runMainQueueUntil([&] { return tiles > 0 && thumbnails > 0 && texts > 0; }, 120s);
    stop = true;
    for (auto &r : readers)
        r.join();
    // A tile fetch outside the rendered area asks for a render of it: the
    // checks below, and the end of the process, come after that render.
    EXPECT_TRUE(idle(600s)) << "the renders the readers asked for";

    EXPECT_EQ(window->closes.load(), 0);
    EXPECT_GT(tiles.load(), 0);
    EXPECT_GT(thumbnails.load(), 0);
    EXPECT_GT(texts.load(), 0);
    double v[4];
    EXPECT_TRUE(pipeline->getPixelValues(2000, 1500, v)) << "the visible area is rendered";
    EXPECT_NE(doc->pixelValueString(2000, 1500), "-");
    std::printf("tiles %ld, read-outs %ld, texts %ld, thumbnails %ld\n", tiles.load(), readOuts.load(),
                texts.load(), thumbnails.load());
    doc->close();
}
