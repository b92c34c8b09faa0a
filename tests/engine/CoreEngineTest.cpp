#include "MemoryImageSource.h"
#include "engine/CoreTiledEngine.h"
#include "engine/RawCombineTiledEngine.h"
#include "engine/ToneCurve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace orvanta;
using test::MemoryImageSource;

namespace {

const TileRegion kAll{0, -1, -1, -1, -1};

struct Delegate : TiledEngineDelegate {
    std::atomic<int> calls{0};
    void engineActiveRectDirty(TiledEngine *) override { calls++; }
};

// raw combine → core over a flat picture of the given 16-bit value.
struct Chain {
    std::shared_ptr<MemoryImageSource> raw;
    std::shared_ptr<RawCombineTiledEngine> combine;
    std::shared_ptr<CoreTiledEngine> core;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    Chain(int w, int h, std::uint16_t value, Dictionary settings = {}) {
        raw = std::make_shared<MemoryImageSource>(w, h, false);
        for (auto &v : raw->master)
            v = value;
        combine = std::make_shared<RawCombineTiledEngine>(raw, false);
        core = std::make_shared<CoreTiledEngine>(combine, std::nullopt, false);
        core->delegate = delegate;
        core->setParameters(nullptr, settings);
        core->waitForSettings();
    }
};

std::shared_ptr<ImageBufferU16> flat(int w, int h, std::uint16_t v) {
    auto b = ImageBufferU16::create(w, h);
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < w * 4; ++i)
            b->bufferU16ForRow(y)[i] = v;
    return b;
}

} // namespace

TEST(CoreEngine, ZoomKeys) {
    EXPECT_EQ(CoreTiledEngine::zoomKey(2.0f), 100);
    EXPECT_EQ(CoreTiledEngine::zoomKey(1.0f), 100);
    EXPECT_EQ(CoreTiledEngine::zoomKey(0.5f), 50);
    EXPECT_EQ(CoreTiledEngine::zoomKey(0.25f), 25);
}

TEST(CoreEngine, PixelRenderingKneeAndClamps) {
    CoreTiledEngine core(Size{4, 4}, std::nullopt, false);
    core.setParameters(nullptr, Dictionary{});
    // A grey of 65325 indexes the table at 4096, clamped to 4095: the curve's
    // value at 1.0 (1.0 with neutral settings) times 65325.
    auto src = flat(4, 4, 65325), dst = ImageBufferU16::create(4, 4);
    core.processTile(0, 4, 0, 4, src.get(), dst.get(), 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(dst->bufferU16ForRow(1, 1)[c], 65325, 40);
    EXPECT_EQ(dst->bufferU16ForRow(1, 1)[3], 65535);

    // Clamps: far over range → 65535; black → 0.
    CoreTiledEngine bright(Size{4, 4}, std::nullopt, false);
    bright.setParameters(nullptr, Dictionary{{"Orvanta_Filter_inputEV", 3.0f}});
    auto over = ImageBufferU16::create(4, 4);
    bright.processTile(0, 4, 0, 4, src.get(), over.get(), 0);
    EXPECT_EQ(over->bufferU16ForRow(0, 0)[0], 65535);
    auto black = flat(4, 4, 0), out = ImageBufferU16::create(4, 4);
    core.processTile(0, 4, 0, 4, black.get(), out.get(), 0);
    EXPECT_EQ(out->bufferU16ForRow(0, 0)[0], 0);

    // The knee passes values below its start through (plus the offset).
    core.setKnee(10.0f, 0.5f);
    EXPECT_NEAR(core.processKnee(0.5f), 0.5f + core.outputOffsetValue(), 1e-6f);
    EXPECT_LT(core.processKnee(8.0f), 8.0f) << "above the knee, compressed";

    // Float output: alpha 1.
    auto fdst = ImageBufferF32::create(4, 4);
    core.setKnee(0, -1);
    core.processTile(0, 4, 0, 4, src.get(), fdst.get(), 0);
    EXPECT_EQ(fdst->bufferFloatForRow(0, 0)[3], 1.0f);
}

// The second look's display rendering: highlights roll off into white
// instead of clipping (a saturated colour keeps its hue), the picture is
// 0.4 EV up and a little more saturated, and float output is untouched.
TEST(CoreEngine, HighlightsRollOffIntoWhite) {
    const HighlightRollOff r = [] {
        HighlightRollOff h;
        h.on = true;
        return h;
    }();
    // The curve: slope 1 up to the start, white at the ceiling, rising and
    // continuous between.
    EXPECT_EQ(r.factor(0.3f), 1.0f);
    EXPECT_NEAR(r.factor(r.start + 1e-4f) * (r.start + 1e-4f), r.start + 1e-4f, 1e-5f);
    EXPECT_NEAR(r.factor(HighlightRollOff::kCeiling) * HighlightRollOff::kCeiling, 1.0f, 1e-6f);
    float previous = 0;
    for (float m = 0.05f; m <= HighlightRollOff::kCeiling; m += 0.05f) {
        const float f = r.factor(m) * m;
        EXPECT_GT(f, previous) << m;
        EXPECT_LE(f, 1.0f) << m;
        previous = f;
    }

    // Through the engine: a bright orange that clipped before keeps its
    // channels apart; a mid grey lands 0.4 EV up; float is as before.
    auto render = [](int method, ImageBuffer *dst, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        CoreTiledEngine core(Size{4, 1}, std::nullopt, false);
        core.setParameters(nullptr, Dictionary{{"Orvanta_Filter_inputEV", 1.5f},
                                               {"Orvanta_ToneMethod", std::int32_t{method}}});
        auto src = ImageBufferU16::create(4, 1);
        for (int x = 0; x < 4; ++x) {
            std::uint16_t *p = src->bufferU16ForRow(0, x);
            p[0] = r, p[1] = g, p[2] = b, p[3] = 65535;
        }
        core.processTile(0, 4, 0, 1, src.get(), dst, 0);
    };
    auto before = ImageBufferU16::create(4, 1), after = ImageBufferU16::create(4, 1);
    render(0, before.get(), 60000, 30000, 8000);
    render(1, after.get(), 60000, 30000, 8000);
    EXPECT_EQ(before->bufferU16ForRow(0, 0)[0], 65535) << "clipped before";
    const std::uint16_t *o = after->bufferU16ForRow(0, 0);
    EXPECT_LT(o[0], 65535);
    EXPECT_GT(o[0], o[1]);
    EXPECT_GT(o[1], o[2]);
    auto grey0 = ImageBufferU16::create(4, 1), grey1 = ImageBufferU16::create(4, 1);
    render(0, grey0.get(), 6000, 6000, 6000);
    render(1, grey1.get(), 6000, 6000, 6000);
    EXPECT_NEAR(std::log2(double(grey1->bufferU16ForRow(0, 0)[1]) / grey0->bufferU16ForRow(0, 0)[1]), 0.4,
                0.01);
    auto f0 = ImageBufferF32::create(4, 1), f1 = ImageBufferF32::create(4, 1);
    render(0, f0.get(), 60000, 30000, 8000);
    render(1, f1.get(), 60000, 30000, 8000);
    EXPECT_EQ(0, std::memcmp(f0->bufferFloatForRow(0), f1->bufferFloatForRow(0), 16 * sizeof(float)));
}

namespace {
TileRequest display(float scale, Rect rect) {
    TileRequest r;
    r.scale = scale;
    r.rect = rect;
    return r;
}
TileRequest forExport(Rect rect) {
    TileRequest r = display(1.0f, rect);
    r.purpose = TileRequest::Purpose::export_;
    return r;
}
} // namespace

namespace {

double srgbEncode(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}
double srgbDecode(double e) {
    return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

// One row of pixels through a core of the given settings.
template <class Buffer>
std::shared_ptr<Buffer> renderRow(const Dictionary &settings, const ImageBufferU16 &src) {
    CoreTiledEngine core(Size{double(src.imageWidth), 1}, std::nullopt, false);
    core.setParameters(nullptr, settings);
    auto out = Buffer::create(src.imageWidth, 1);
    core.processTile(0, src.imageWidth, 0, 1, &src, out.get(), 0);
    return out;
}

std::shared_ptr<ImageBufferU16> rowOf(const std::vector<std::array<std::uint16_t, 3>> &pixels) {
    auto b = ImageBufferU16::create(static_cast<int>(pixels.size()), 1);
    for (std::size_t x = 0; x < pixels.size(); ++x) {
        std::uint16_t *p = b->bufferU16ForRow(0, static_cast<int>(x));
        p[0] = pixels[x][0], p[1] = pixels[x][1], p[2] = pixels[x][2], p[3] = 65535;
    }
    return b;
}

} // namespace

// Curves and vibrance at their neutral values render exactly what settings
// without them render, on both outputs and with either tone method.
TEST(CoreEngine, NeutralCurvesAndVibranceChangeNoSample) {
    std::vector<std::array<std::uint16_t, 3>> pixels;
    for (int i = 0; i < 97; ++i)
        pixels.push_back({std::uint16_t(i * 677 % 65536), std::uint16_t(i * 1291 % 65536),
                          std::uint16_t(i * 313 % 65536)});
    const auto src = rowOf(pixels);
    for (int method : {0, 1}) {
        const Dictionary plain{{"Orvanta_Filter_inputEV", 0.7f},
                               {"Orvanta_ToneMethod", std::int32_t{method}}};
        Dictionary neutral = plain;
        neutral.set("Orvanta_Vibrance", Value(0.0f));
        neutral.set("Orvanta_CurveLuminance", Value(std::string("0,0;0.4,0.4;1,1")));
        neutral.set("Orvanta_CurveRed", Value(std::string("")));
        neutral.set("Orvanta_CurveGreen", Value(std::string("0,0;1,1")));
        const auto a = renderRow<ImageBufferU16>(plain, *src), b = renderRow<ImageBufferU16>(neutral, *src);
        EXPECT_EQ(0, std::memcmp(a->bufferU16ForRow(0), b->bufferU16ForRow(0), pixels.size() * 8));
        const auto fa = renderRow<ImageBufferF32>(plain, *src), fb = renderRow<ImageBufferF32>(neutral, *src);
        EXPECT_EQ(0, std::memcmp(fa->bufferFloatForRow(0), fb->bufferFloatForRow(0), pixels.size() * 16));
    }
}

// A luminance curve through known points takes each grey step to the
// curve's value (display-encoded in, display-encoded out) within a 16-bit
// level; a red curve moves red alone.
TEST(CoreEngine, CurvesMapGreyStepsThroughTheirPoints) {
    const char *text = "0,0;0.25,0.4;0.5,0.6;0.75,0.85;1,1";
    const auto curve = ToneCurve::parse(text);
    ASSERT_TRUE(curve);
    std::vector<std::array<std::uint16_t, 3>> greys;
    for (double x : {0.02, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.97}) {
        const auto v = static_cast<std::uint16_t>(std::lround(srgbDecode(x) * 65325));
        greys.push_back({v, v, v});
    }
    const auto src = rowOf(greys);
    const auto before = renderRow<ImageBufferU16>({}, *src);
    const auto exact = renderRow<ImageBufferF32>({}, *src); // before truncation to 16 bits
    const auto after = renderRow<ImageBufferU16>({{"Orvanta_CurveLuminance", std::string(text)}}, *src);
    const auto red = renderRow<ImageBufferU16>({{"Orvanta_CurveRed", std::string(text)}}, *src);
    for (std::size_t i = 0; i < greys.size(); ++i) {
        const std::uint16_t *b = before->bufferU16ForRow(0, int(i)), *a = after->bufferU16ForRow(0, int(i)),
                            *r = red->bufferU16ForRow(0, int(i));
        const double expected =
            srgbDecode((*curve)(srgbEncode(exact->bufferFloatForRow(0, int(i))[1]))) * 65325;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a[c], expected, 1.0) << "step " << i << " channel " << c;
        EXPECT_NEAR(r[0], expected, 1.0) << "step " << i;
        EXPECT_EQ(r[1], b[1]);
        EXPECT_EQ(r[2], b[2]);
    }
    // The points themselves, from grey steps placed on them.
    EXPECT_NEAR(after->bufferU16ForRow(0, 2)[1], srgbDecode(0.4) * 65325, 3.0);
    EXPECT_NEAR(after->bufferU16ForRow(0, 4)[1], srgbDecode(0.6) * 65325, 3.0);
    EXPECT_NEAR(after->bufferU16ForRow(0, 6)[1], srgbDecode(0.85) * 65325, 3.0);
}

// Vibrance lifts a dull colour more than a saturated one, spares skin and
// leaves greys grey.
TEST(CoreEngine, VibranceFavoursDullColoursAndLeavesGreysAlone) {
    const auto src = rowOf({{16000, 20000, 17000},   // dull green
                            {30000, 8000, 30000},    // saturated magenta
                            {21000, 21000, 21000},   // grey
                            {40000, 26000, 19000},   // skin
                            {19000, 26000, 40000}}); // the same chroma, sky blue
    const auto base = renderRow<ImageBufferF32>({}, *src);
    const auto vivid = renderRow<ImageBufferF32>({{"Orvanta_Vibrance", 0.8f}}, *src);
    auto chroma = [](const float *p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}); };
    auto gain = [&](int x) {
        return chroma(vivid->bufferFloatForRow(0, x)) / chroma(base->bufferFloatForRow(0, x));
    };
    EXPECT_GT(gain(0), 1.4);
    EXPECT_LT(gain(1), 1.1);
    EXPECT_GT(gain(0), gain(1));
    const float *grey = vivid->bufferFloatForRow(0, 2), *grey0 = base->bufferFloatForRow(0, 2);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(grey[c], grey0[c], 1e-6f);
    EXPECT_LT(gain(3), 1.1) << "skin is protected";
    EXPECT_GT(gain(4), 1.12) << "the sky is not";
}

TEST(CoreEngine, TilesCacheAndThumbnailFallback) {
    Chain chain(1200, 800, 20000, Dictionary{{"Orvanta_Filter_inputEV", 1.0f}});
    double v[4];
    EXPECT_FALSE(chain.core->getPixelValues(10, 10, 3, v)) << "before any run";
    chain.core->runProcessToCompletion(kAll);
    auto tile = chain.core->imageTile(display(1.0f, Rect(0, 0, 256, 256)));
    ASSERT_TRUE(tile.bitmap);
    EXPECT_FALSE(tile.isThumbnail);
    EXPECT_EQ(tile.bitmap->getWidth(), 256);
    auto quarter = chain.core->imageTile(display(0.25f, Rect(0, 0, 400, 400))).bitmap;
    ASSERT_TRUE(quarter);
    EXPECT_EQ(quarter->getWidth(), 100) << "cut from a copy of a quarter of the size";
    EXPECT_EQ(chain.delegate->calls.load(), 0);
    ASSERT_TRUE(chain.core->getPixelValues(600, 400, 3, v));
    EXPECT_GT(v[0], 0.3);

    // Upstream changes in one tile only: the copy is rebuilt from a product
    // valid there alone; a request elsewhere gets the thumbnail and asks for
    // a render.
    chain.combine->mainMap().getTileTracker(0, 0)->state = tileIsDirty;
    chain.combine->mainMap().getTileTracker(0, 0)->passTrack = -1;
    chain.core->runProcessToCompletion({0, 0, 0, 0, 0});
    // The export's request over a clean part renders the product itself,
    // not a copy and not the thumbnail, at any scale.
    auto direct = chain.core->imageTile(forExport(Rect(700, 0, 200, 200)));
    ASSERT_TRUE(direct.bitmap);
    EXPECT_FALSE(direct.isThumbnail);
    EXPECT_EQ(direct.bitmap->getWidth(), 200);
    auto half = forExport(Rect(700, 0, 200, 200));
    half.scale = 0.5f;
    ASSERT_TRUE(chain.core->imageTile(half).bitmap);
    EXPECT_EQ(chain.core->imageTile(half).bitmap->getWidth(), 100);
    EXPECT_EQ(chain.delegate->calls.load(), 0);
    // Now that part goes stale too (changed upstream, not yet re-rendered):
    // the display gets the thumbnail and asks for a render, the export
    // nothing.
    chain.combine->mainMap().getTileTracker(1, 1)->state = tileIsDirty;
    auto elsewhere = chain.core->imageTile(display(1.0f, Rect(700, 0, 200, 200)));
    ASSERT_TRUE(elsewhere.bitmap);
    EXPECT_TRUE(elsewhere.isThumbnail);
    EXPECT_EQ(chain.delegate->calls.load(), 1);
    EXPECT_FALSE(chain.core->imageTile(forExport(Rect(700, 600, 100, 100))).bitmap) << "tile (1, 1)";
    EXPECT_EQ(chain.delegate->calls.load(), 1);

    // While a run holds the source buffer, a zoom level with no copy is
    // served from the thumbnail and does not ask for a render.
    auto source = chain.combine->localOutputBuffer();
    std::atomic<bool> held{false}, release{false};
    std::thread runner([&] {
        source->lock();
        held = true;
        while (!release)
            std::this_thread::yield();
        source->unlock();
    });
    while (!held)
        std::this_thread::yield();
    auto during = chain.core->imageTile(display(0.5f, Rect(0, 0, 300, 300)));
    release = true;
    runner.join();
    ASSERT_TRUE(during.bitmap);
    EXPECT_TRUE(during.isThumbnail);
    EXPECT_EQ(chain.delegate->calls.load(), 1);
}

TEST(CoreEngine, ReadOutOverUncleanTilesAnswersFalse) {
    Chain chain(1100, 600, 20000);
    chain.core->runProcessToCompletion({0, 0, 0, 0, 0}); // only tile (0, 0)
    double v[4];
    EXPECT_TRUE(chain.core->getPixelValues(100, 100, 3, v));
    EXPECT_FALSE(chain.core->getPixelValues(1000, 500, 3, v));
}

// Recomputations run in parallel on the queue; the tables always end with
// the last settings given, whatever order the workers take the lock in.
TEST(CoreEngine, LastSettingsWinOverQueuedRecomputations) {
    Chain chain(64, 64, 20000, Dictionary{{"Orvanta_Filter_inputEV", 0.0f}});
    const float m0 = chain.core->matrixAt(0);
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 30; ++i)
            chain.core->setParameters(nullptr,
                                      Dictionary{{"Orvanta_Filter_inputEV", (i % 2) ? -2.0f : 2.0f}});
        chain.core->setParameters(nullptr, Dictionary{{"Orvanta_Filter_inputEV", 1.0f}});
        chain.core->waitForSettings();
        ASSERT_NEAR(chain.core->matrixAt(0), 2 * m0, 1e-4f * m0) << "round " << round;
    }
}
