// The lens step in a chain of tiles: tile by tile it makes the picture the
// whole-picture correction makes, a region renders the source tiles it
// reads, a changed source tile re-renders exactly the tiles that read it,
// and without a correction the source passes through untouched.

#include "MemoryImageSource.h"
#include "PictureEngine.h"
#include "engine/LensTiledEngine.h"
#include "engine/ThreadedImageEngine.h"
#include "engine/TileMap.h"

#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace orvanta;

namespace {

constexpr TileRegion kAll{};

// A smooth picture (at most 400 a pixel steep), tile by tile, that records
// which tiles it rendered.
class GridEngine : public TiledEngine {
public:
    using TiledEngine::TiledEngine;
    static std::uint16_t value(int x, int y, int c, int generation) {
        return static_cast<std::uint16_t>(24000 + 12000 * std::sin(x / 40.0 + c) * std::cos(y / 30.0) +
                                          generation * 7000);
    }
    void processTile(int c0, int c1, int r0, int r1, const ImageBuffer *, ImageBuffer *dst, int) override {
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                std::uint16_t *p = dst->bufferU16ForRow(r, c);
                for (int k = 0; k < 3; ++k)
                    p[k] = value(c, r, k, r / kTileSize == changedY && c / kTileSize == changedX ? 1 : 0);
                p[3] = 65535;
            }
        std::lock_guard lock(m_);
        tiles_.insert({c0 / kTileSize, r0 / kTileSize});
    }
    std::set<std::pair<int, int>> takeTiles() {
        std::lock_guard lock(m_);
        return std::exchange(tiles_, {});
    }
    int changedX = -1, changedY = -1; // the tile drawn a second time, brighter

private:
    std::mutex m_;
    std::set<std::pair<int, int>> tiles_;
};

const Size kSize{1100, 700}; // 3 × 2 tiles

LensMatch knownLens() {
    return LensDatabase::shared().match("Canon", "Canon EOS 5D Mark II", "Canon EF 24-105mm f/4L IS USM");
}

const LensShot kWide{24, 4, 1000, 1};

LensParameters allOn() {
    return {true, true, true, "", 0};
}

std::shared_ptr<LensTiledEngine>
lensOver(std::shared_ptr<TiledEngine> source, LensMatch match,
         LensTiledEngine::Interpolation i = LensTiledEngine::Interpolation::bilinear) {
    auto lens = std::make_shared<LensTiledEngine>(std::move(source), LensDatabase::shared(), std::move(match),
                                                  kWide, i);
    lens->apply(allOn());
    return lens;
}

} // namespace

// Tile by tile, the step makes what the correction makes of the whole
// picture at once: devignetted, then resampled bilinearly.
TEST(LensStep, TilesMakeTheWholePictureCorrection) {
    if (!LensDatabase::shared().loadError().empty()) GTEST_SKIP() << LensDatabase::shared().loadError();
    auto source = std::make_shared<GridEngine>(kSize, std::nullopt, false);
    auto lens = lensOver(source, knownLens());
    const auto correction = lens->correction();
    ASSERT_TRUE(correction && correction->correctsDistortion() && correction->correctsVignetting());
    auto out = lens->runProcessToCompletion(kAll);
    ASSERT_TRUE(out && out->buffer);
    ASSERT_NE(out->buffer, source->localOutputBuffer()) << "a buffer of its own";

    const int W = 1100, H = 700;
    std::vector<float> picture(static_cast<std::size_t>(W) * H * 4), want(picture.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 4; ++k)
                picture[(static_cast<std::size_t>(y) * W + x) * 4 + k] =
                    k < 3 ? GridEngine::value(x, y, k, 0) : 65535;
    correction->devignette(picture.data(), 0, 0, W, H, W * 4);
    correction->warpBilinear(picture.data(), want.data());
    std::vector<float> xy(static_cast<std::size_t>(W) * 6);
    int compared = 0, worst = 0;
    for (int y = 0; y < H; ++y) {
        correction->sourceCoordinates(0, y, W, 1, xy.data());
        for (int x = 0; x < W; ++x) {
            const float *p = &xy[static_cast<std::size_t>(x) * 6];
            bool inside = true;
            for (int c = 0; c < 3; ++c)
                inside &= p[2 * c] >= 0 && p[2 * c] <= W - 1 && p[2 * c + 1] >= 0 && p[2 * c + 1] <= H - 1;
            if (!inside) continue; // the step repeats the edge there, the whole-picture warp is black
            ++compared;
            for (int c = 0; c < 3; ++c) {
                const float w = std::clamp(want[(static_cast<std::size_t>(y) * W + x) * 4 + c], 0.f, 65535.f);
                worst = std::max(worst, std::abs(out->buffer->bufferU16ForRow(y, x)[c] -
                                                 static_cast<int>(std::lround(w))));
            }
        }
    }
    EXPECT_GT(compared, W * H * 9 / 10);
    // The database's models give a block's coordinates to a few hundredths
    // of a pixel, depending on the block: up to 0.06 px at the steepest
    // (400 a pixel, doubled in the corners by the devignetting). A tile put
    // or devignetted in the wrong place is off by thousands.
    EXPECT_LE(worst, 50);
    // A corner of the corrected picture comes from nearer the middle (the
    // lens bows barrel at 24 mm), and the eyedropper reads it there.
    const Point corner = lens->shotPoint({0, 0});
    EXPECT_GT(corner.x, 1);
    EXPECT_GT(corner.y, 1);
}

// A region renders exactly the source tiles its tiles read; a changed source
// tile re-renders exactly the tiles that read it, and the product is then a
// fresh render's, for both interpolations.
TEST(LensStep, ChangesRedoExactlyTheTilesThatReadThem) {
    if (!LensDatabase::shared().loadError().empty()) GTEST_SKIP() << LensDatabase::shared().loadError();
    for (auto interpolation :
         {LensTiledEngine::Interpolation::bilinear, LensTiledEngine::Interpolation::bicubic}) {
        SCOPED_TRACE(interpolation == LensTiledEngine::Interpolation::bilinear ? "bilinear" : "bicubic");
        auto source = std::make_shared<GridEngine>(kSize, std::nullopt, false);
        auto lens = lensOver(source, knownLens(), interpolation);
        // The bottom-right tile reads nearer the middle (the lens bows barrel
        // at 24 mm): the source renders every tile its pixels come from, as
        // the coordinates themselves say, and not the far column.
        lens->runProcessToCompletion({0, 2, 1, 2, 1});
        const auto read = source->takeTiles();
        std::vector<float> xy(76 * 188 * 6);
        lens->correction()->sourceCoordinates(1024, 512, 76, 188, xy.data());
        std::set<std::pair<int, int>> needed;
        for (std::size_t i = 0; i < xy.size(); i += 2)
            for (int d = 0; d < 2; ++d) // the bilinear neighbours
                needed.insert({std::clamp(int(xy[i]) + d, 0, 1099) / kTileSize,
                               std::clamp(int(xy[i + 1]) + d, 0, 699) / kTileSize});
        EXPECT_GT(needed.size(), 1u);
        for (const auto &t : needed)
            EXPECT_TRUE(read.count(t)) << t.first << ", " << t.second;
        EXPECT_FALSE(read.count({0, 0}) || read.count({0, 1}));
        EXPECT_EQ(lens->tilesProcessed.load(), 1u);

        auto out = lens->runProcessToCompletion(kAll);
        source->takeTiles();
        std::vector<std::pair<int, int>> readers;
        lens->tilesReading(1, 1, readers);
        ASSERT_FALSE(readers.empty());
        const auto before = lens->tilesProcessed.load();
        source->changedX = 1, source->changedY = 1;
        source->mainMap().getTileTracker(1, 1)->state = tileIsDirty;
        source->mainMap().getTileTracker(1, 1)->passTrack = -1;
        out = lens->runProcessToCompletion(kAll);
        EXPECT_EQ(source->takeTiles(), (std::set<std::pair<int, int>>{{1, 1}}));
        EXPECT_EQ(lens->tilesProcessed.load() - before, readers.size());
        EXPECT_LT(readers.size(), 6u) << "not every tile reads the middle one";

        auto freshSource = std::make_shared<GridEngine>(kSize, std::nullopt, false);
        freshSource->changedX = 1, freshSource->changedY = 1;
        auto fresh = lensOver(freshSource, knownLens(), interpolation)->runProcessToCompletion(kAll);
        ASSERT_TRUE(out && out->buffer && fresh && fresh->buffer);
        EXPECT_EQ(test::samplesOf(*out->buffer), test::samplesOf(*fresh->buffer));
    }
}

// A lens the database lacks, or every correction off: the source's run and
// buffer pass through. Switching a correction off again reports every tile
// changed, so the steps after it drop the corrected picture.
TEST(LensStep, WithoutACorrectionTheSourcePassesThrough) {
    if (!LensDatabase::shared().loadError().empty()) GTEST_SKIP() << LensDatabase::shared().loadError();
    auto unknown =
        LensDatabase::shared().match("Canon", "Canon EOS 5D Mark II", "Qzxv Dreamlens 1234mm f/0.3");
    ASSERT_FALSE(unknown.lens);
    auto source = std::make_shared<GridEngine>(kSize, std::nullopt, false);
    auto none = lensOver(source, unknown);
    EXPECT_FALSE(none->correction());
    auto out = none->runProcessToCompletion(kAll);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->buffer, source->localOutputBuffer());
    EXPECT_EQ(none->tilesProcessed.load(), 0u);

    auto source2 = std::make_shared<GridEngine>(kSize, std::nullopt, false);
    auto lens = lensOver(source2, knownLens());
    auto corrected = lens->runProcessToCompletion(kAll);
    ASSERT_TRUE(corrected && corrected->buffer);
    EXPECT_NE(test::samplesOf(*corrected->buffer), test::samplesOf(*source2->localOutputBuffer()));
    lens->apply({});
    out = lens->runProcessToCompletion(kAll);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->buffer, source2->localOutputBuffer());
    EXPECT_EQ(out->dirtyList.size(), 6u);
    EXPECT_FALSE(lens->localOutputBuffer()) << "the corrected picture's buffer goes";
    out = lens->runProcessToCompletion(kAll);
    EXPECT_TRUE(out && out->dirtyList.empty()) << "once";
}

// In the pipeline the step sits before the core: an exposure change does
// not re-run the warp, a change of the lens's focal length does.
TEST(LensStep, AnExposureChangeDoesNotRerunTheWarp) {
    if (!LensDatabase::shared().loadError().empty()) GTEST_SKIP() << LensDatabase::shared().loadError();
    auto raw = std::make_shared<test::MemoryImageSource>(1100, 700, false);
    for (int y = 0; y < 700; ++y)
        for (int x = 0; x < 1100; ++x)
            raw->set(raw->master, x, y, 0.2f + 0.001f * (x % 300), 0.3f, 0.2f + 0.001f * (y % 300));
    raw->takeWithLens("Canon", "Canon EOS 5D Mark II", "Canon EF 24-105mm f/4L IS USM", 24);
    Dictionary s{{"Orvanta_LensCorrectionDistortion", true}};
    auto p = ThreadedImageEngine::create(raw, false);
    p->invalidateImageStage(std::nullopt, s, kWholeImage);
    auto lens = p->lensStep();
    ASSERT_TRUE(lens && lens->correction());
    const auto warped = lens->tilesProcessed.load();
    EXPECT_EQ(warped, 6u);
    s.set("Orvanta_Filter_inputEV", 1.0f);
    p->invalidateImageStage(std::vector<std::string>{"Orvanta_Filter_inputEV"}, s, kWholeImage);
    EXPECT_EQ(lens->tilesProcessed.load(), warped);
    s.set("Orvanta_LensCorrectionFocalLength", 50.0f);
    p->invalidateImageStage(std::vector<std::string>{"Orvanta_LensCorrectionFocalLength"}, s, kWholeImage);
    EXPECT_EQ(lens->tilesProcessed.load(), 2 * warped);
}

namespace {

// A source whose product is a given picture, rendered already.
class PictureSource : public TiledEngine {
public:
    explicit PictureSource(std::shared_ptr<ImageBuffer> picture)
        : TiledEngine(Size{double(picture->imageWidth), double(picture->imageHeight)}, std::nullopt, false) {
        picture->setBufferOwner(this);
        setLocalOutputBuffer(std::move(picture));
        for (const auto &t : mainMap().tileMap())
            t->state = tileIsClean;
    }
    void processTile(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}
    std::shared_ptr<ImageBuffer> getThumbnail(bool) override { return thumbnail; }
    std::shared_ptr<ImageBuffer> thumbnail;
};

// The darkness-weighted row of a dark line across column x, between rows
// from and to, of a picture whose light is 35000.
double lineRow(const ImageBuffer &b, int x, int from, int to) {
    double sum = 0, weight = 0;
    for (int y = from; y < to; ++y) {
        const double dark = 35000.0 - b.bufferU16ForRow(y, x)[1];
        if (dark > 0) sum += y * dark, weight += dark;
    }
    return sum / weight;
}

} // namespace

// Chromatic aberration displaces the sensor's channels, not those of the
// space the decoder converts to: the step corrects it on the camera's
// channels. An edge the lens fringed in the camera, handed over in a space
// that mixes the camera's channels, comes out without the fringe; corrected
// on the mixed channels instead, it keeps much of it.
TEST(LensStep, ChromaticAberrationIsCorrectedOnTheCamerasChannels) {
    if (!LensDatabase::shared().loadError().empty()) GTEST_SKIP() << LensDatabase::shared().loadError();
    const int W = 1200, H = 800;
    // Black, white from 120 pixels before the right edge; then as the lens
    // fringes it in the camera.
    std::vector<float> camera(static_cast<std::size_t>(W) * H * 4, 0.f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c)
                camera[(static_cast<std::size_t>(y) * W + x) * 4 + c] = c == 3 || x >= W - 120 ? 1.f : 0.f;
    const auto lens = knownLens();
    ASSERT_TRUE(lens.lens);
    ASSERT_TRUE(
        simulateLens(LensDatabase::shared(), *lens.lens, kWide, W, H, {false, true, false}, camera.data()));
    // The decoder's space: each channel a mix of the camera's (ProPhoto from
    // sRGB primaries).
    const std::array<float, 9> mix = {0.5293f, 0.3300f, 0.1407f, 0.0983f, 0.8734f,
                                      0.0283f, 0.0169f, 0.1177f, 0.8654f};
    auto picture = ImageBufferU16::create(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float *p = &camera[(static_cast<std::size_t>(y) * W + x) * 4];
            std::uint16_t *q = picture->bufferU16ForRow(y, x);
            for (int c = 0; c < 3; ++c)
                q[c] = static_cast<std::uint16_t>(
                    std::lround(40000 * (mix[3 * c] * p[0] + mix[3 * c + 1] * p[1] + mix[3 * c + 2] * p[2])));
            q[3] = 65535;
        }
    // How far apart, in pixels, the camera's channels cross half-white
    // along the rows, the worst row.
    auto fringe = [&](const ImageBuffer &out, bool unmix) {
        std::array<double, 9> m{};
        if (unmix) {
            Projective mixing;
            for (int k = 0; k < 9; ++k)
                mixing.m[k] = mix[k];
            m = mixing.inverse()->m;
        }
        double worst = 0;
        for (int y = 40; y < H - 40; ++y) {
            double at[3] = {0, 0, 0};
            float prev[3] = {0, 0, 0};
            for (int x = W - 200; x < W - 40; ++x) {
                const std::uint16_t *q = out.bufferU16ForRow(y, x);
                float cam[3];
                for (int c = 0; c < 3; ++c)
                    cam[c] = (m[3 * c] * q[0] + m[3 * c + 1] * q[1] + m[3 * c + 2] * q[2]) / 40000.f;
                for (int c = 0; c < 3; ++c) {
                    if (x > W - 200 && !at[c] && prev[c] < 0.5f && cam[c] >= 0.5f)
                        at[c] = x - 1 + (0.5 - prev[c]) / (cam[c] - prev[c]);
                    prev[c] = cam[c];
                }
            }
            worst = std::max({worst, std::abs(at[0] - at[1]), std::abs(at[2] - at[1])});
        }
        return worst;
    };
    const double before = fringe(*picture, true);
    EXPECT_GT(before, 0.3) << "the lens fringes the edge";
    auto correct = [&](bool onTheCamerasChannels) {
        auto l = std::make_shared<LensTiledEngine>(std::make_shared<PictureSource>(picture),
                                                   LensDatabase::shared(), lens, kWide,
                                                   LensTiledEngine::Interpolation::bilinear);
        if (onTheCamerasChannels) l->setOutputFromCamera(mix);
        l->apply({false, true, false, "", 0});
        auto out = l->runProcessToCompletion(kAll);
        return out && out->buffer ? fringe(*out->buffer, true) : 99.0;
    };
    const double onCamera = correct(true), mixed = correct(false);
    EXPECT_LT(onCamera, before / 5) << "before " << before;
    EXPECT_GT(mixed, 2 * onCamera) << "on the mixed channels " << mixed << ", on the camera's " << onCamera;
    RecordProperty("fringe", std::to_string(before) + " px -> " + std::to_string(onCamera) + " px (" +
                                 std::to_string(mixed) + " px on the mixed channels)");
}

// A horizon that falls 3° to the right comes out level when the picture is
// turned 3° counter-clockwise, through any lens mapping or none; the
// eyedropper's point goes back along the turn. The keystones keep the middle
// where it is and, for converging verticals (vertical > 0), widen the top.
TEST(LensStep, ATurnLevelsATiltedHorizonAndKeystonesWidenTheTop) {
    const double slope = std::tan(3 * 3.14159265358979323846 / 180);
    auto horizon = ImageBufferU16::create(1100, 700);
    for (int y = 0; y < 700; ++y)
        for (int x = 0; x < 1100; ++x) {
            const double d = std::abs(y - (350 + slope * (x - 550)));
            const auto v = static_cast<std::uint16_t>(d < 2 ? 5000 : d < 3 ? 5000 + 30000 * (d - 2) : 35000);
            std::uint16_t *p = horizon->bufferU16ForRow(y, x);
            p[0] = p[1] = p[2] = v;
            p[3] = 65535;
        }
    auto levelled = [&](float straighten) {
        auto source = std::make_shared<PictureSource>(horizon);
        source->thumbnail = horizon->resizedImageFromBuffer(550, 350);
        auto step = std::make_shared<LensTiledEngine>(source, LensDatabase::shared(), LensMatch{}, kWide,
                                                      LensTiledEngine::Interpolation::bilinear);
        LensParameters p;
        p.straighten = straighten;
        step->apply(p);
        auto out = step->runProcessToCompletion(kAll);
        std::vector<double> rows;
        for (int x : {200, 550, 900})
            rows.push_back(lineRow(*out->buffer, x, 250, 450));
        // The thumbnail turned alike (at half the size).
        auto thumb = step->getThumbnail(false);
        if (straighten > 0) {
            EXPECT_NEAR(lineRow(*thumb, 100, 125, 225), lineRow(*thumb, 450, 125, 225), 0.15);
        }
        return std::make_pair(rows, step->shotPoint({900, 350}));
    };
    const auto [level, shot] = levelled(3);
    EXPECT_NEAR(level[0], level[2], 0.1);
    EXPECT_NEAR(level[1], 350, 0.1);
    // The point right of the middle came from further down the tilted line.
    EXPECT_NEAR(shot.y, 350 + slope * (shot.x - 550), 0.5);
    const auto [worse, unused] = levelled(-3);
    EXPECT_NEAR(worse[2] - worse[0], 2 * 700 * slope, 1.5) << "the other way doubles the tilt";
    (void)unused;

    LensParameters keystone;
    keystone.vertical = 0.5f;
    const Size size{1100, 700};
    const auto frame = correctedFrameInOutput(keystone, size);
    EXPECT_GT(frame[1].x - frame[0].x, frame[2].x - frame[3].x) << "the top widened";
    const auto toCorrected = outputToCorrected(keystone, size);
    ASSERT_TRUE(toCorrected);
    const Point middle = toCorrected->apply({550, 350});
    EXPECT_NEAR(middle.x, 550, 1e-6);
    EXPECT_NEAR(middle.y, 350, 1e-6);
    EXPECT_FALSE(outputToCorrected(LensParameters{}, size)) << "nothing to turn";
}

// Two lines drawn along verticals that converge (a building shot from
// below) give the vertical keystone that makes them parallel; two along
// horizontals the horizontal one; one of each, none.
TEST(LensStep, TwoLinesThatShouldBeParallelGiveTheKeystone) {
    const Size size{1100, 700};
    for (const auto &[vertical, amount] : {std::pair{true, 0.4f}, {true, -0.25f}, {false, 0.3f}}) {
        SCOPED_TRACE(::testing::Message() << (vertical ? "vertical " : "horizontal ") << amount);
        LensParameters wanted;
        wanted.straighten = 2; // with a turn already made
        (vertical ? wanted.vertical : wanted.horizontal) = amount;
        // Lines parallel once corrected, where they lie before.
        const auto toCorrected = outputToCorrected(wanted, size);
        LensParameters now;
        now.straighten = 2;
        const auto fromCorrected = outputToCorrected(now, size)->inverse();
        ASSERT_TRUE(toCorrected && fromCorrected);
        auto before = [&](Point p) { return fromCorrected->apply(toCorrected->apply(p)); };
        auto line = [&](double at) {
            return vertical ? std::pair{before({at, 100}), before({at, 600})}
                            : std::pair{before({100, at}), before({1000, at})};
        };
        const auto found =
            keystoneMakingParallel(now, size, line(vertical ? 300 : 200), line(vertical ? 800 : 500));
        ASSERT_TRUE(found);
        EXPECT_NEAR(vertical ? found->vertical : found->horizontal, amount, 0.005);
        EXPECT_EQ(vertical ? found->horizontal : found->vertical, 0.f);
        EXPECT_EQ(found->straighten, 2.f);
    }
    EXPECT_FALSE(
        keystoneMakingParallel(LensParameters{}, size, {{100, 100}, {120, 600}}, {{100, 100}, {900, 130}}))
        << "one upright, one level";
}
