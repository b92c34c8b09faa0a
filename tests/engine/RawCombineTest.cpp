/*
 * Tests the raw-combine engine, which turns a master pixel plane, and an alternate one when the
 * source has it, into a 16-bit RGBA product steered by two suppression weights. Each test fills a
 * MemoryImageSource, builds the engine over it, and renders the whole image through combine, often
 * several times on one engine with different weights. The tests cover both extreme weights, hue
 * mixing across the wrap, the master-only frame, read-outs before and after a first run, and that
 * rows combined in groups match pixels combined alone. One test checks profile conversion of a
 * cropped float buffer instead.
 */
#include "MemoryImageSource.h"
#include "color/ProfileManager.h"
#include "engine/RawCombineTiledEngine.h"
#include "input/ImageSource.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace orvanta;

using test::MemoryImageSource;

namespace {

// Every run goes over this region, and the tests expect pixels anywhere in the product, so a run
// over it fills the whole image.
const TileRegion kAll{0, -1, -1, -1, -1};

// Only the two suppression weights are given and the first argument is null, so a repeated call on
// one engine renders again with the new weights.
std::shared_ptr<TileProcess> combine(const std::shared_ptr<RawCombineTiledEngine> &e, float wv, float wc) {
    e->setParameters(
        nullptr, Dictionary{{"Orvanta_ArtifactSuppression", wv}, {"Orvanta_ChromaArtifactSuppression", wc}});
    return e->runProcessToCompletion(kAll);
}

} // namespace

TEST(RawCombine, SuppressionChoosesBetweenMasterAndAlternate) {
    auto raw = std::make_shared<MemoryImageSource>(64, 48, true);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            raw->set(raw->master, x, y, 0.2f + x / 100.f, 0.5f, 0.1f + y / 100.f);
            raw->set(raw->alternate, x, y, 0.6f, 0.3f + y / 200.f, 0.25f);
        }
    auto e = std::make_shared<RawCombineTiledEngine>(raw, false);
    struct Case {
        float wv, wc;
        std::vector<std::uint16_t> *expected;
    } cases[] = {{0, 0, &raw->master}, {1, 1, &raw->alternate}};
    for (const auto &c : cases) {
        auto p = combine(e, c.wv, c.wc);
        ASSERT_TRUE(p->buffer);
        // Samples a grid (x = 0, 5, … 60; y = 0, 7, … 42); the index (y*64+x)*3 follows the RGB
        // layout that set writes.
        for (int y = 0; y < 48; y += 7)
            for (int x = 0; x < 64; x += 5)
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_NEAR(p->buffer->bufferU16ForRow(y, x)[ch], (*c.expected)[(y * 64 + x) * 3 + ch], 1)
                        << c.wv << " at " << x << "," << y;
        EXPECT_EQ(p->buffer->bufferU16ForRow(0, 0)[3], 65535);
        EXPECT_EQ(p->buffer->bufferOwner, e.get()) << "the engine owns its product";
        EXPECT_TRUE(p->buffer->bufferProfile);
    }
}

TEST(RawCombine, HueWrapsTheShortWayAndGreyStaysGrey) {
    float r, g, b, h, s, v;
    RawCombineTiledEngine::hsvToRgb(5.9f, 1, 1, &r, &g, &b);
    RawCombineTiledEngine::rgbToHsv(r, g, b, &h, &s, &v);
    EXPECT_NEAR(h, 5.9f, 1e-5f);
    auto raw = std::make_shared<MemoryImageSource>(16, 16, true);
    float mr, mg, mb, ar, ag, ab;
    RawCombineTiledEngine::hsvToRgb(5.9f, 1, 1, &mr, &mg, &mb);
    RawCombineTiledEngine::hsvToRgb(0.1f, 1, 1, &ar, &ag, &ab);
    raw->set(raw->master, 3, 3, mr, mg, mb);
    raw->set(raw->alternate, 3, 3, ar, ag, ab);
    raw->set(raw->master, 5, 5, 0.4f, 0.4f, 0.4f);
    raw->set(raw->alternate, 5, 5, 0.1f, 0.5f, 0.2f);
    auto e = std::make_shared<RawCombineTiledEngine>(raw, false);
    // Master hue 5.9 and alternate hue 0.1 lie on either side of the wrap; with the chroma weight
    // at 0.5 the result must stay red, so the mix must go the short way round.
    auto p = combine(e, 0.0f, 0.5f);
    const std::uint16_t *px = p->buffer->bufferU16ForRow(3, 3);
    EXPECT_GT(px[0], 65000) << "red, not cyan";
    EXPECT_LT(px[1], 200);
    EXPECT_LT(px[2], 200);
    // Both weights at 0 must leave the grey master pixel with three exactly equal channels.
    p = combine(e, 0.0f, 0.0f);
    const std::uint16_t *grey = p->buffer->bufferU16ForRow(5, 5);
    EXPECT_EQ(grey[0], grey[1]);
    EXPECT_EQ(grey[1], grey[2]);
}

TEST(RawCombine, WithoutAlternateSettingsDoNothingAndTheFrameIsMaster) {
    auto raw = std::make_shared<MemoryImageSource>(100, 80, false);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 100; ++x)
            raw->set(raw->master, x, y, x / 100.f, y / 80.f, 0.3f);
    auto e = std::make_shared<RawCombineTiledEngine>(raw, false);
    auto a = combine(e, 0, 0);
    std::vector<std::uint16_t> first(a->buffer->bufferU16ForRow(0),
                                     a->buffer->bufferU16ForRow(0) + 100 * 80 * 4);
    // With no alternate plane, the weights must change no sample: the whole 100×80×4 product
    // equals the run at 0,0.
    auto b = combine(e, 1, 1);
    EXPECT_EQ(std::vector<std::uint16_t>(b->buffer->bufferU16ForRow(0),
                                         b->buffer->bufferU16ForRow(0) + 100 * 80 * 4),
              first);

    // With an alternate, the 8-pixel frame comes from the master alone.
    auto both = std::make_shared<MemoryImageSource>(100, 80, true);
    both->master = raw->master;
    for (auto &v : both->alternate)
        v = 40000;
    auto f = std::make_shared<RawCombineTiledEngine>(both, false);
    // An 8-pixel border with edges not ignored makes a frame that, per the test, is taken from the
    // master even at weight 1.
    TilingRules rules;
    rules.verticalBorder = rules.horizontalBorder = 8;
    rules.ignoreEdges = false;
    f->setTiling(rules);
    auto out = combine(f, 1, 1);
    // Each point lies within 8 of an edge (x 0 and 7, y 79, x 99); (50,40) lies inside and must
    // read the alternate's 40000.
    for (auto [x, y] : {std::pair{0, 0}, {7, 40}, {50, 79}, {99, 10}})
        EXPECT_NEAR(out->buffer->bufferU16ForRow(y, x)[0], both->master[(y * 100 + x) * 3], 1)
            << x << "," << y;
    EXPECT_NEAR(out->buffer->bufferU16ForRow(40, 50)[0], 40000, 1) << "inside, the alternate";
}

TEST(RawCombine, ThumbnailAndReadOuts) {
    auto raw = std::make_shared<MemoryImageSource>(1200, 800, true);
    for (auto &v : raw->master)
        v = 30000;
    auto e = std::make_shared<RawCombineTiledEngine>(raw, false);
    double values[4];
    EXPECT_FALSE(e->getPixelValues(10, 10, 3, values)) << "before the first run";
    EXPECT_FALSE(e->getThumbnail(true));
    combine(e, 0, 0);
    auto thumb = e->getThumbnail(true);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->imageWidth, 512);
    // 1200×800 scaled to 512 wide gives 800·512/1200 = 341.33, which comes out as 341.
    EXPECT_EQ(thumb->imageHeight, 341) << "as a 6000 × 4000 image gets";
    ASSERT_TRUE(e->getPixelValues(600, 400, 5, values));
    // Read-outs are normalised: 30000/65535 ≈ 0.4578.
    EXPECT_NEAR(values[0], 30000 / 65535.0, 1e-4);
}

TEST(ConvertToProfile, ConvertsOnlyTheCropAndTagsTheBuffer) {
    auto &pm = ProfileManager::sharedManager();
    auto buffer = ImageBufferF32::create(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            float *p = buffer->bufferFloatForRow(y, x);
            p[0] = 0.5f, p[1] = 0.25f, p[2] = 0.75f, p[3] = 1;
        }
    const auto destination = pm.getSRGBProfile();
    // The crop covers 4 to 11 on each axis, so (5,5) is inside, while (3,3) and (12,12) are just
    // outside. Changes to the crop show up in the parent buffer.
    auto crop = buffer->croppedImageFromBuffer(Rect(4, 4, 8, 8));
    crop->convertToProfile(pm.getProPhotoGamma1_D65Profile(), destination);
    EXPECT_EQ(crop->bufferProfile, destination);
    EXPECT_NE(buffer->bufferFloatForRow(5, 5)[0], 0.5f) << "inside the crop";
    EXPECT_EQ(buffer->bufferFloatForRow(3, 3)[0], 0.5f) << "outside untouched";
    EXPECT_EQ(buffer->bufferFloatForRow(12, 12)[0], 0.5f);
    EXPECT_EQ(buffer->bufferFloatForRow(5, 5)[3], 1.0f) << "alpha through";
}

// Rows are combined four pixels at a time where they can be: each pixel must
// come out as when it is combined alone, over every hue sector, greys, black,
// white and hues that wrap, with and without an alternate.
TEST(RawCombine, PixelsCombinedTogetherEqualPixelsCombinedAlone) {
    // An odd width of 61 is 15 groups of four plus one pixel, so both the grouped path and the
    // single-pixel path run.
    const int w = 61, h = 4;
    for (bool withAlternate : {true, false}) {
        auto raw = std::make_shared<MemoryImageSource>(w, h, withAlternate);
        std::uint32_t seed = 11;
        auto next = [&] {
            // A linear congruential step that returns the high 16 bits of the new state.
            return seed = seed * 1664525u + 1013904223u, static_cast<std::uint16_t>(seed >> 16);
        };
        for (auto *plane : {&raw->master, &raw->alternate})
            for (std::size_t i = 0; i < plane->size(); ++i) {
                // i/3 is the pixel index, so all three channels of every seventh pixel share one
                // value: grey, black or white. The alternate is empty without one, so nothing is
                // filled there.
                const int kind = static_cast<int>(i / 3 % 7);
                // Greys, black and white among random colours.
                (*plane)[i] = kind == 0 ? 30000 : kind == 1 ? 0 : kind == 2 ? 65535 : next();
            }
        auto e = std::make_shared<RawCombineTiledEngine>(raw, false);
        auto together = ImageBufferU16::create(w, h), alone = ImageBufferU16::create(w, h);
        e->processArea(0, w, 0, h, 0.4f, 0.7f, together.get());
        for (int x = 0; x < w; ++x)
            e->processArea(x, x + 1, 0, h, 0.4f, 0.7f, alone.get());
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(0, std::memcmp(together->bufferU16ForRow(y), alone->bufferU16ForRow(y), w * 8))
                << "row " << y << (withAlternate ? " with" : " without") << " an alternate";
    }
}
