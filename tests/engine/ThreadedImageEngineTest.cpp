/*
 * Tests ThreadedImageEngine from the key-to-stage lookup through to finished tiles. Each change is
 * measured by the Recorder's callback counts, the pipeline's decode and chain-run counters, and
 * each engine's tilesProcessed. Together these show which stages a key re-renders, that changes
 * arriving during a held cycle fold into one more cycle, and that a pipeline without a delegate
 * renders before invalidateImageStage returns. Further tests cover export mode, failing sources,
 * cache cleanup on teardown, DNG and real raw files, and orientation in tile requests. The last
 * test checks that the processing chain table agrees with the key table.
 */
#include "engine/ThreadedImageEngine.h"

#include "MemoryImageSource.h"
#include "RenderPipelineSupport.h"
#include "TestSupport.h"
#include "color/DngCameraProfile.h"
#include "color/ProfileManager.h"
#include "engine/CoreTiledEngine.h"
#include "engine/FilterEngines.h"
#include "engine/IntermediateProductCache.h"
#include "engine/ProcessingChain.h"
#include "engine/RawCombineTiledEngine.h"
#include "input/BitmapReader.h"
#include "input/DngFixture.h"
#include "input/RawImageSource.h"
#include "platform/Log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace orvanta;
using namespace orvanta::test;
using namespace std::chrono_literals;

namespace {

// A function-local static, so the scratch directory is made on first use and lasts for the rest of
// the process.
test::ScratchDir &sandbox() {
    static test::ScratchDir d;
    return d;
}

// A snapshot of five engines' tile counters. The difference between two snapshots is the number of
// tiles one change cost.
struct TileCounts {
    std::uint64_t combine, median0, median2, mean, sharp;
};
TileCounts tileCounts(ThreadedImageEngine &p) {
    return {p.demosaicedImage()->tilesProcessed.load(), p.medianEngine0()->tilesProcessed.load(),
            p.medianEngine2()->tilesProcessed.load(), p.meanEngine()->tilesProcessed.load(),
            p.sharpEngine()->tilesProcessed.load()};
}

// A raw file opened in a pipeline with a recording delegate and rendered once.
struct Developed {
    // The RawImageSource is built with the same path for both of its constructor arguments.
    std::shared_ptr<RawImageSource> wrapper;
    std::shared_ptr<ThreadedImageEngine> pipeline;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    Dictionary settings;
    // renders is the number of DidFinish calls expected so far. Each invalidate waits for the next
    // one, so a call returns only after its own render has finished.
    int renders = 0;

    explicit Developed(const std::string &path)
        : wrapper(std::make_shared<RawImageSource>(path, path)),
          pipeline(ThreadedImageEngine::create(wrapper, false)) {
        pipeline->setDelegate(rec);
        // No keys and the whole image, as for a document's first render.
        pipeline->invalidateImageStage(std::nullopt, settings, kWholeImage);
        EXPECT_TRUE(rec->waitForFinishes(++renders));
    }
    // A stage-4 change, waited for.
    void set(const std::string &key, float value) {
        // Any key can be passed. The method stores the value and waits for one more DidFinish.
        settings.set(key, value);
        pipeline->invalidateImageStage(Keys{key}, settings, kWholeImage);
        EXPECT_TRUE(rec->waitForFinishes(++renders));
    }
};

} // namespace

TEST(RenderPipeline, StageTableAndRenderingSpaces) {
    // With no source, the pipeline serves only the table lookups and the rendering-space choice.
    auto p = ThreadedImageEngine::create(nullptr, false);
    // Keys with no effect give -1. The area pseudo-key, an unknown key and a null key (checked
    // below) all give 0, which is the earliest stage. This differs from stageTable, which has no
    // row for the unknown key or the pseudo-key.
    const std::pair<const char *, int> rows[] = {
        {"Orvanta_CameraProfile", 0},
        {"Orvanta_MaintainWhites", 0},
        {"Orvanta_ArtifactSuppression", 1},
        {"Orvanta_ChromaArtifactSuppression", 1},
        {"Orvanta_ArtifactFilter", 2},
        {"Orvanta_KodakProcessing", 2},
        {"Orvanta_Filter_inputRadius", 3},
        {"Orvanta_Filter_inputIntensity", 3},
        {"Orvanta_Filter_inputEV", 4},
        {"Orvanta_Filter_inputTint", 4},
        {"Orvanta_IRUVSensor", 4},
        {"Orvanta_JPEGQuality", -1},
        {"displayName", -1},
        {"Orvanta_ActiveRectDirty", 0},
        {"Orvanta_NoSuchKey", 0},
    };
    for (const auto &[key, stage] : rows) {
        const std::string k = key;
        EXPECT_EQ(p->invalidatedStageForKey(&k), stage) << key;
    }
    EXPECT_EQ(p->invalidatedStageForKey(nullptr), 0);

    auto &pm = ProfileManager::sharedManager();
    // Each row gives the export type or none, the wide flag, and the profile
    // configureRenderingSpaceForType must choose. For example, EXR gives ProPhoto gamma 1 when
    // wide and Rec709 gamma 1 otherwise.
    const struct {
        std::optional<ExportType> type;
        bool wide;
        std::shared_ptr<IccProfile> expected;
    } spaces[] = {
        {std::nullopt, false, pm.getProPhotoGamma1_D65Profile()},
        {ExportType::dng, false, pm.getProPhotoGamma1Profile()},
        {ExportType::tiff, false, pm.getProPhotoGamma1Profile()},
        {ExportType::exr, true, pm.getProPhotoGamma1Profile()},
        {ExportType::exr, false, pm.getRec709Gamma1Profile()},
        {ExportType::jpeg, true, pm.getSRGBProfile()},
    };
    for (const auto &s : spaces) {
        p->configureRenderingSpaceForType(s.type, s.wide);
        EXPECT_EQ(p->renderingSpace(), s.expected)
            << (s.type ? fileExtension(*s.type) : "none") << " " << s.wide;
    }
    // Different pipelines never share cache keys.
    EXPECT_NE(p->cacheEngine(), ThreadedImageEngine::create(nullptr, false)->cacheEngine());
}

// What each kind of change costs, counted through the delegate and the
// engines' tile counters, on a 1100 × 700 image (3 × 2 tiles).
TEST(RenderPipeline, EachChangeRedoesOnlyItsStages) {
    // Each full-image pass of an engine adds six to its tilesProcessed, and engines with several
    // passes add six per pass.
    constexpr std::uint64_t kTiles = 6;
    auto raw = texturedWrapper(1100, 700);
    auto pipeline = ThreadedImageEngine::create(raw, false);
    auto rec = std::make_shared<Recorder>();
    pipeline->setDelegate(rec);
    // The filter starts at 0 so that the later change to 0.5 is a real change.
    Dictionary settings{{"Orvanta_ArtifactFilter", 0.0f}};

    // The document's first call: no keys, its settings, no rectangle.
    pipeline->invalidateImageStage(std::nullopt, settings, kWholeImage);
    // settle waits for the first DidFinish, then sleeps 50 ms to catch any extra callback.
    auto c = settle(*rec, 1);
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.metas, 1);
    EXPECT_EQ(c.finishes, 1);
    EXPECT_EQ(pipeline->decodeCount(), 1);
    EXPECT_EQ(pipeline->chainRunCount(), 1);
    auto out = pipeline->outputImage();
    ASSERT_TRUE(out);
    // The output is the core engine, which reads from the sharpening engine, so sharpening is the
    // last step before the core.
    EXPECT_EQ(out, std::static_pointer_cast<TiledEngine>(pipeline->coreEngine()));
    EXPECT_EQ(out->sourceBuf(), std::static_pointer_cast<TiledEngine>(pipeline->sharpEngine()));
    EXPECT_EQ(pipeline->demosaicedImage()->tilesProcessed.load(), kTiles);
    double before[4], after[4];
    // Values are read at an interior pixel now, to compare after the exposure change.
    ASSERT_TRUE(pipeline->getPixelValues(600, 300, before));

    // Exposure: the core engine's tables only.
    const auto engines0 = tileCounts(*pipeline);
    settings.set("Orvanta_Filter_inputEV", 1.0f);
    // Exposure is stage 4 and is handled by new core tables. So there is one DidFinish but no
    // start, no decode, no chain run and no raw-combine tiles.
    pipeline->invalidateImageStage(Keys{"Orvanta_Filter_inputEV"}, settings, Rect(0, 0, 1100, 700));
    c = settle(*rec, 2);
    EXPECT_EQ(c.starts, 1) << "no cycle";
    EXPECT_EQ(c.finishes, 2);
    EXPECT_EQ(pipeline->decodeCount(), 1);
    EXPECT_EQ(pipeline->chainRunCount(), 1);
    EXPECT_EQ(tileCounts(*pipeline).combine, engines0.combine);
    ASSERT_TRUE(pipeline->getPixelValues(600, 300, after));
    // One stop more doubles the linear values. The 1e-4 term keeps the tolerance above zero for
    // dark channels.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(after[i], 2 * before[i], 0.01 * before[i] + 1e-4) << "the new tables are in place";

    // Artifact filter: the filters and sharpening redo every tile, raw
    // combine none, no decode.
    const auto engines1 = tileCounts(*pipeline);
    // The artifact filter is stage 2. Every tile of the median, mean and sharpening engines is
    // redone once per pass, and raw combine is left alone.
    settings.set("Orvanta_ArtifactFilter", 0.5f);
    pipeline->invalidateImageStage(Keys{"Orvanta_ArtifactFilter"}, settings, kWholeImage);
    c = settle(*rec, 3);
    EXPECT_EQ(c.starts, 2);
    EXPECT_EQ(pipeline->decodeCount(), 1);
    EXPECT_EQ(pipeline->chainRunCount(), 2);
    const auto engines2 = tileCounts(*pipeline);
    EXPECT_EQ(engines2.combine, engines1.combine);
    EXPECT_EQ(engines2.median0 - engines1.median0, kTiles * pipeline->medianEngine0()->passCount());
    // The pass count that the new filter level selects is checked directly.
    EXPECT_EQ(pipeline->medianEngine0()->medianPasses(), 10) << "level 3";
    EXPECT_EQ(engines2.median2 - engines1.median2, kTiles * pipeline->medianEngine2()->passCount());
    EXPECT_EQ(engines2.mean - engines1.mean, kTiles * pipeline->meanEngine()->passCount());
    EXPECT_EQ(engines2.sharp - engines1.sharp, kTiles * pipeline->sharpEngine()->passCount());

    // Camera profile: decodes again into the same engines, each of which
    // redoes every tile.
    const std::vector<const void *> objects = {
        pipeline->demosaicedImage().get(), pipeline->medianEngine0().get(), pipeline->medianEngine2().get(),
        pipeline->meanEngine().get(),      pipeline->sharpEngine().get(),   pipeline->coreEngine().get()};
    // The camera profile is stage 0: it decodes again, reports new metadata (metas becomes 2), and
    // the source then holds the profile from the settings.
    settings.set("Orvanta_CameraProfile", Value(DngCameraProfile::initAsAutoProfile()));
    pipeline->invalidateImageStage(Keys{"Orvanta_CameraProfile"}, settings, kWholeImage);
    c = settle(*rec, 4);
    EXPECT_EQ(c.starts, 3);
    EXPECT_EQ(c.metas, 2);
    EXPECT_EQ(pipeline->decodeCount(), 2);
    EXPECT_EQ(raw->cameraProfile(), settings.get("Orvanta_CameraProfile")->objectAs<DngCameraProfile>());
    const std::vector<const void *> objectsAfter = {
        pipeline->demosaicedImage().get(), pipeline->medianEngine0().get(), pipeline->medianEngine2().get(),
        pipeline->meanEngine().get(),      pipeline->sharpEngine().get(),   pipeline->coreEngine().get()};
    // A new decode reuses the same engine objects and does not build new ones.
    EXPECT_EQ(objectsAfter, objects);
    const auto engines3 = tileCounts(*pipeline);
    // Stage 0 redoes every raw-combine tile, plus the median and sharpening tiles checked below.
    EXPECT_EQ(engines3.combine - engines2.combine, kTiles);
    EXPECT_EQ(engines3.median0 - engines2.median0, kTiles);
    EXPECT_EQ(engines3.sharp - engines2.sharp, kTiles * pipeline->sharpEngine()->passCount());

    // A key without effect: nothing at all.
    settings.set("Orvanta_JPEGQuality", 0.5f);
    // A key with stage -1 brings no callback at all. settle(4) is satisfied at once and its sleep
    // shows that no fifth DidFinish came.
    pipeline->invalidateImageStage(Keys{"Orvanta_JPEGQuality"}, settings, kWholeImage);
    c = settle(*rec, 4);
    EXPECT_EQ(c.starts, 3);
    EXPECT_EQ(c.finishes, 4);
    EXPECT_EQ(pipeline->chainRunCount(), 3);
}

// Changes that arrive while a cycle runs are folded into exactly one more.
TEST(RenderPipeline, ChangesDuringACycleMakeOneMoreCycle) {
    // Renders once, then holds the render thread inside the DidFinish of a radius-change cycle
    // until gate.release().
    HeldInACycle held(
        1100, 700, Dictionary{{"Orvanta_Filter_inputRadius", 1.5f}, {"Orvanta_Filter_inputIntensity", 0.5f}});
    auto &[pipeline, rec, settings, gate] = held;
    // The chain-run count is taken while the thread is held, so the final check counts only cycles
    // started after release.
    const int runs = pipeline->chainRunCount();
    const Keys changes[] = {{"Orvanta_Filter_inputEV"},        {"Orvanta_ArtifactFilter"},
                            {"Orvanta_Filter_inputIntensity"}, {"Orvanta_ActiveRectDirty"},
                            {"Orvanta_Filter_inputContrast"},  {"Orvanta_ArtifactSuppression"},
                            {"Orvanta_Filter_inputRadius"},    {"Orvanta_KodakProcessing"},
                            {"Orvanta_Filter_inputTint"},      {"Orvanta_Filter_inputSaturation"}};
    // Ten changes of mixed stages arrive while the thread is held. The artifact level rises with
    // i, so the last one sent is 0.1 × 9.
    for (int i = 0; i < 10; ++i) {
        settings.set("Orvanta_ArtifactFilter", 0.1f * i);
        // The pseudo-key comes without settings, as the core engine sends it.
        const bool area = changes[i][0] == kActiveRectDirtyKey;
        pipeline->invalidateImageStage(changes[i], area ? std::nullopt : std::optional(settings),
                                       kWholeImage);
    }
    gate.release();
    // Three starts: the first render, the radius change, and one more cycle for all ten changes.
    const auto c = settle(*rec, 3);
    EXPECT_EQ(c.starts, 3) << "the first render, the radius change and one more";
    EXPECT_EQ(c.finishes, 3);
    // Ten changes cost exactly one extra chain run.
    EXPECT_EQ(pipeline->chainRunCount(), runs + 1);
    EXPECT_FALSE(pipeline->isRunning());
    // The last artifact level reached the filters in the extra cycle.
    EXPECT_EQ(pipeline->medianEngine0()->medianPasses(), medianPassesFor(5, false));
}

// An exposure change that reaches a loop after its last DidFinish is still
// reported: otherwise the display would never re-render for it.
TEST(RenderPipeline, AStageFourChangeAtTheEndOfALoopIsReported) {
    auto pipeline = ThreadedImageEngine::create(texturedWrapper(600, 400), false);
    auto rec = std::make_shared<Recorder>();
    pipeline->setDelegate(rec);
    Gate gate;
    // The hook is armed before the first render, so the only cycle's DidFinish blocks in the gate.
    rec->armFinishHook([&] { gate.pass(); });
    Dictionary settings;
    pipeline->invalidateImageStage(std::nullopt, settings, kWholeImage);
    gate.waitEntered(); // inside the only cycle's DidFinish, the loop still running
    settings.set("Orvanta_Filter_inputEV", 1.0f);
    // The exposure change arrives after that cycle's work but before its loop ends. Releasing the
    // gate must still lead to a second DidFinish without a new start.
    pipeline->invalidateImageStage(Keys{"Orvanta_Filter_inputEV"}, settings, kWholeImage);
    gate.release();
    const auto c = settle(*rec, 2);
    EXPECT_EQ(c.starts, 1) << "no cycle for it";
    EXPECT_EQ(c.finishes, 2);
}

TEST(RenderPipeline, WithoutADelegateTheCallRendersBeforeReturning) {
    auto pipeline = ThreadedImageEngine::create(texturedWrapper(700, 600), false);
    // Without a delegate, the render is synchronous, so the counters and output are ready when the
    // call returns.
    pipeline->invalidateImageStage(std::nullopt, Dictionary{}, kWholeImage);
    EXPECT_EQ(pipeline->decodeCount(), 1);
    auto out = pipeline->outputImage();
    ASSERT_TRUE(out);
    // A clean main map on the sharpening engine means that every one of its tiles was rendered.
    EXPECT_TRUE(out->sourceBuf()->mainMap().isClean());
    double v[4];
    EXPECT_TRUE(pipeline->getPixelValues(650, 550, v));

    // An area-only call renders only the tiles of the area.
    const auto combined = pipeline->demosaicedImage()->tilesProcessed.load();
    // Only the 100 × 100 area is invalidated, and it lies inside one tile, so raw combine
    // processes exactly one more tile.
    pipeline->invalidateImageStage(Keys{"Orvanta_ArtifactSuppression"},
                                   Dictionary{{"Orvanta_ArtifactSuppression", 0.5f}}, Rect(0, 0, 100, 100));
    EXPECT_EQ(pipeline->demosaicedImage()->tilesProcessed.load(), combined + 1);
    // getPixelValues returns false for a pixel whose tile is stale after the area render.
    EXPECT_FALSE(pipeline->getPixelValues(650, 550, v)) << "outside the area the product is stale";
}

// Export mode: one synchronous render whose precursors are freed on the way,
// leaving the rendered product readable.
TEST(RenderPipeline, ExportModeFreesThePrecursors) {
    // The true argument makes this an export pipeline, and highRes reports it.
    auto pipeline = ThreadedImageEngine::create(texturedWrapper(700, 600), true);
    EXPECT_TRUE(pipeline->highRes());
    pipeline->configureRenderingSpaceForType(ExportType::tiff, false);
    pipeline->invalidateImageStage(std::nullopt, Dictionary{}, kWholeImage);
    // The demosaiced image has been released by the time the synchronous call returns.
    EXPECT_FALSE(pipeline->demosaicedImage()) << "dropped before the run";
    auto out = pipeline->outputImage();
    ASSERT_TRUE(out);
    EXPECT_FALSE(pipeline->medianEngine0()->sourceBuf()) << "each engine let go of its source";
    EXPECT_FALSE(pipeline->sharpEngine()->sourceBuf());
    // A full-image float request for export in the rendering space must still come back at full
    // width, not as a thumbnail.
    TileRequest request;
    request.rect = Rect(0, 0, 700, 600);
    request.destProfile = pipeline->renderingSpace();
    request.purpose = TileRequest::Purpose::export_;
    request.createFloat = true;
    auto tile = out->imageTile(request);
    ASSERT_TRUE(tile.bitmap);
    EXPECT_FALSE(tile.isThumbnail);
    EXPECT_EQ(tile.bitmap->getWidth(), 700);
}

TEST(RenderPipeline, WrappersThatYieldNothingEndTheLoop) {
    // No image and no error: a bounded number of decodes, then a message.
    struct Empty : ImageSource {
        Empty() : ImageSource("", "empty", false) {}
    };
    {
        LogCapture log;
        auto pipeline = ThreadedImageEngine::create(std::make_shared<Empty>(), false);
        pipeline->invalidateImageStage(std::nullopt, Dictionary{}, kWholeImage);
        // The loop retries the decode a fixed number of times, then logs and stops with no output.
        EXPECT_EQ(pipeline->decodeCount(), ThreadedImageEngine::kMaxDecodesWithoutImage);
        EXPECT_FALSE(pipeline->outputImage());
        EXPECT_TRUE(log.contains(" No master image in "));
        EXPECT_TRUE(log.contains("giving up"));
    }
    // A decoding error: one cycle, one DidFinish, the error logged.
    struct Failing : ImageSource {
        Failing() : ImageSource("", "failing", false) {}
        // The decode fails by recording an error and returning no bytes.
        const std::uint16_t *masterImageBytes() override {
            setError(Error("RawOpenErrorDomain", kRawOpenDecodeFailed, "bad data"));
            return nullptr;
        }
    };
    LogCapture log;
    auto pipeline = ThreadedImageEngine::create(std::make_shared<Failing>(), false);
    auto rec = std::make_shared<Recorder>();
    pipeline->setDelegate(rec);
    pipeline->invalidateImageStage(std::nullopt, Dictionary{}, kWholeImage);
    auto c = settle(*rec, 1);
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.finishes, 1);
    // No metadata callback is made, because the decode never produced any.
    EXPECT_EQ(c.metas, 0);
    EXPECT_EQ(pipeline->decodeCount(), 1);
    EXPECT_TRUE(log.contains("Raw file error: ")) << log.text();
    // Later changes find the error and do not decode again.
    pipeline->invalidateImageStage(Keys{"Orvanta_CameraProfile"}, Dictionary{}, kWholeImage);
    c = settle(*rec, 2);
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(pipeline->decodeCount(), 1);
}

TEST(RenderPipeline, TeardownRemovesItsCacheEntries) {
    auto pipeline = ThreadedImageEngine::create(texturedWrapper(600, 600), false);
    // A nonzero artifact level makes the filters run, so they store products in the shared cache.
    pipeline->invalidateImageStage(std::nullopt, Dictionary{{"Orvanta_ArtifactFilter", 0.8f}}, kWholeImage);
    auto *cache = IntermediateProductCache::sharedIntermediateProductCache();
    // Each cache key is the pipeline's own prefix followed by an engine name, so pipelines cannot
    // collide.
    const std::string prefix = pipeline->cacheEngine();
    const std::vector<std::string> keys = {prefix + pipeline->medianEngine0()->engineName(),
                                           prefix + pipeline->medianEngine2()->engineName(),
                                           prefix + pipeline->meanEngine()->engineName()};
    int present = 0;
    for (const auto &k : keys)
        present += cache->retrieveItem(k) != nullptr;
    EXPECT_GT(present, 0) << "the filters cache their products under the pipeline's prefix";
    // Dropping the test's reference tears the pipeline down, and the entries under its prefix must
    // be gone.
    pipeline.reset();
    for (const auto &k : keys)
        EXPECT_FALSE(cache->retrieveItem(k)) << k;
}

// The whole path on a DNG: decode, chain, display tiles.
TEST(RenderPipeline, DevelopsAFixtureDng) {
    test::DngLayout layout;
    layout.width = 1100;
    layout.height = 600;
    layout.greyPatch[0] = 440, layout.greyPatch[1] = 600, layout.greyPatch[2] = 200,
    layout.greyPatch[3] = 400;
    layout.greyLevel = 0.2f;
    // The DNG is written into the scratch directory and opened through Developed, which renders it
    // once.
    const std::string path = sandbox().file("grey.dng");
    ASSERT_TRUE(test::writeCfaDng(path, layout));
    Developed dev(path);
    auto &pipeline = dev.pipeline;
    // If there is no output, the source's error reason is printed to explain why.
    ASSERT_TRUE(pipeline->outputImage()) << (dev.wrapper->error() ? dev.wrapper->error()->reason : "");
    EXPECT_TRUE(pipeline->cameraParameters().contains("cameraFromXYZ22"));

    // The patch (it straddles a tile boundary) is grey under the as-shot white.
    double grey[4];
    // Two sample points on the patch, read under the as-shot white. Red/green and blue/green must
    // each be within 2% of 1.
    for (const auto &[x, y] : {std::pair{500, 300}, {520, 250}}) {
        ASSERT_TRUE(pipeline->getPixelValues(x, y, grey));
        EXPECT_GT(grey[1], 0.05);
        EXPECT_NEAR(grey[0] / grey[1], 1.0, 0.02) << x << "," << y;
        EXPECT_NEAR(grey[2] / grey[1], 1.0, 0.02) << x << "," << y;
    }
    // A display tile over the patch is grey too and is not the thumbnail.
    TileRequest request;
    // A display tile in sRGB over the patch, read back as interleaved 16-bit RGB.
    request.rect = Rect(480, 220, 100, 160);
    request.destProfile = ProfileManager::sharedManager().getSRGBProfile();
    auto result = pipeline->outputImage()->imageTile(request);
    ASSERT_TRUE(result.bitmap);
    EXPECT_FALSE(result.isThumbnail);
    const auto &tile = result.bitmap;
    std::vector<std::uint16_t> px(std::size_t(tile->getWidth()) * tile->getHeight() * 3);
    ASSERT_TRUE(tile->getLinearBuffer(px.data()));
    // The centre pixel's offset in the RGB buffer. For a 100 × 160 tile it is (80 × 100 + 50) × 3
    // = 24150.
    const std::size_t mid =
        (std::size_t(tile->getHeight() / 2) * tile->getWidth() + tile->getWidth() / 2) * 3;
    EXPECT_NEAR(px[mid], px[mid + 1], 0.02 * px[mid + 1]);
    EXPECT_NEAR(px[mid + 2], px[mid + 1], 0.02 * px[mid + 1]);

    // One stop more doubles the linear output below the shoulder.
    dev.set("Orvanta_Filter_inputEV", 1.0f);
    // After one more stop, each channel at (500, 300) must be twice its earlier value within 0.02.
    double brighter[4];
    ASSERT_TRUE(pipeline->getPixelValues(500, 300, brighter));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(brighter[i] / grey[i], 2.0, 0.02);
}

TEST(RenderPipeline, DevelopsRealRawFiles) {
    const auto dir = test::testDataDir();
    // Skips rather than fails when no test data directory is found.
    if (!dir) GTEST_SKIP() << "test data not found (set ORVANTA_TESTDATA)";
    {
        Developed dev(*dir + "/raw/Canon_EOS_D30.CRW");
        auto &pipeline = dev.pipeline;
        ASSERT_TRUE(pipeline->outputImage());
        // Plausible colours: finite, in range, not black, and a dark pixel
        // doubles with one stop more.
        double sum = 0, v[4];
        int darkX = -1, darkY = -1;
        // The image is sampled on a 131 × 97 grid. The first pixel with every channel between 0.02
        // and 0.3 becomes the dark pixel, low enough that doubling it stays in range.
        for (int y = 50; y < 1448; y += 97)
            for (int x = 50; x < 2176; x += 131) {
                ASSERT_TRUE(pipeline->getPixelValues(x, y, v));
                for (int c = 0; c < 3; ++c) {
                    ASSERT_TRUE(std::isfinite(v[c]));
                    EXPECT_GE(v[c], 0.0);
                    EXPECT_LE(v[c], 1.01);
                    sum += v[c];
                }
                if (darkX < 0 && v[0] > 0.02 && v[1] > 0.02 && v[2] > 0.02 && v[0] < 0.3 && v[1] < 0.3 &&
                    v[2] < 0.3)
                    darkX = x, darkY = y;
            }
        EXPECT_GT(sum, 0.5);
        ASSERT_GE(darkX, 0) << "a mid-dark pixel";
        double before[4], after[4];
        ASSERT_TRUE(pipeline->getPixelValues(darkX, darkY, before));
        dev.set("Orvanta_Filter_inputEV", 1.0f);
        ASSERT_TRUE(pipeline->getPixelValues(darkX, darkY, after));
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(after[c] / before[c], 2.0, 0.03);
    }
    // A file the library cannot decode: an error, no engines, the loop ends.
    const std::string path = *dir + "/raw/GoPro_HERO8.GPR";
    // No delegate is set, so the render is synchronous. An undecodable file should cost one
    // decode, log an error and leave no output.
    auto pipeline = ThreadedImageEngine::create(std::make_shared<RawImageSource>(path, path), false);
    LogCapture log;
    pipeline->invalidateImageStage(std::nullopt, Dictionary{}, kWholeImage);
    EXPECT_FALSE(pipeline->outputImage());
    EXPECT_EQ(pipeline->decodeCount(), 1);
    EXPECT_TRUE(log.contains("Raw file error: "));
}

// The rectangle of a tile request and the read-out mean the same pixel: one
// marked pixel, read out at its coordinates and found in requests around it
// where the orientation puts it, for the display and the export alike.
TEST(RenderPipeline, RequestsAndReadOutsMeanTheSamePixel) {
    // One pixel at 0.8 on a 0.1 background, equal in all channels, marks a known position.
    const int W = 700, H = 500, mx = 413, my = 151;
    auto raw = std::make_shared<test::MemoryImageSource>(W, H, true);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float v = x == mx && y == my ? 0.8f : 0.1f; // neutral: the filters keep it
            raw->set(raw->master, x, y, v, v, v);
            raw->set(raw->alternate, x, y, v, v, v);
        }
    auto pipeline = ThreadedImageEngine::create(raw, false);
    pipeline->invalidateImageStage(
        std::nullopt, Dictionary{{"Orvanta_KodakProcessing", true}, {"Orvanta_ArtifactFilter", 0.0f}},
        kWholeImage);
    double marked[4], beside[4], above[4];
    ASSERT_TRUE(pipeline->getPixelValues(mx, my, marked));
    ASSERT_TRUE(pipeline->getPixelValues(mx - 1, my, beside));
    ASSERT_TRUE(pipeline->getPixelValues(mx, my - 1, above));
    // The mark must stand out clearly from both of its neighbours before it is searched for in
    // tiles.
    EXPECT_GT(marked[1], 2 * beside[1]);
    EXPECT_GT(marked[1], 2 * above[1]);

    // A 30 × 20 piece with the mark at (13, 11) of it.
    const Rect piece(mx - 13, my - 11, 30, 20);
    // Each case gives the orientation, the expected tile width and where the mark should appear.
    // For 3, the mark lands at (30 − 1 − 13, 20 − 1 − 11) = (16, 8). For 6, the sides swap and it
    // lands at (20 − 1 − 11, 13) = (8, 13). For 8, it lands at (11, 30 − 1 − 13) = (11, 16).
    struct Case {
        int orientation, width, x, y;
    } cases[] = {{1, 30, 13, 11}, {3, 30, 16, 8}, {6, 20, 8, 13}, {8, 20, 11, 16}};
    for (auto purpose : {TileRequest::Purpose::display, TileRequest::Purpose::export_})
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " export "
                                            << (purpose == TileRequest::Purpose::export_));
            TileRequest request;
            request.rect = piece;
            request.purpose = purpose;
            request.orientation = c.orientation;
            auto result = pipeline->outputImage()->imageTile(request);
            ASSERT_TRUE(result.bitmap);
            EXPECT_FALSE(result.isThumbnail);
            const int w = result.bitmap->getWidth(), h = result.bitmap->getHeight();
            ASSERT_EQ(w, c.width);
            std::vector<std::uint16_t> px(std::size_t(w) * h * 3);
            ASSERT_TRUE(result.bitmap->getLinearBuffer(px.data()));
            // The pixel with the largest green value is the mark, and its index gives column best
            // % w and row best / w.
            int best = 0;
            for (int i = 1; i < w * h; ++i)
                if (px[3 * i + 1] > px[3 * best + 1]) best = i;
            EXPECT_EQ(best % w, c.x);
            EXPECT_EQ(best / w, c.y);
        }
}

// The chain table and the key table describe the same steps: each key a step
// reads is re-rendered from that step's stage or earlier, every reader of
// the key table besides the decode is a step, and the chain ends in the core.
TEST(ProcessingChain, RowsAgreeWithTheKeyTable) {
    // The chain must end in the core step.
    const auto &steps = processingChain();
    ASSERT_FALSE(steps.empty());
    EXPECT_STREQ(steps.back().name, "core");
    unsigned stepReaders = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        // The index of the first step with this name equals i only if no earlier step has the same
        // name.
        EXPECT_EQ(chainStepIndex(steps[i].name), i) << "names are unique";
        if (i > 0) {
            EXPECT_GE(steps[i].stage, steps[i - 1].stage) << "stages rise along the chain";
        }
        // Gathers every reader bit that some chain step has.
        stepReaders |= steps[i].reader;
        for (const auto &row : settingsKeyTable())
            if ((row.readers & steps[i].reader) && row.stage) {
                // A key that this step reads must invalidate this step's stage or an earlier one,
                // so that changing it reruns the step.
                EXPECT_LE(*row.stage, steps[i].stage) << row.name;
            }
    }
    // Any reader bit of a key outside the steps and the decode means that some key would be read
    // by no step.
    for (const auto &row : settingsKeyTable())
        EXPECT_EQ(row.readers & ~(stepReaders | readByDecode), 0u) << row.name << " is read by no step";
}
