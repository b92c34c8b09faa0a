/*
 * Tests the median, mean and sharpening tile engines, chained behind a synthetic PictureEngine,
 * and the StepParameters readers that feed them. Each check rebuilds the expected product
 * independently: a median of sorted 3 × 3 neighbourhoods, direct 5 × 5 sums, a kernel's cosine
 * response. The median and mean work on red (channel 0) or blue (2) as a difference from green,
 * then add green back. Engines are set up either by a Dictionary of Orvanta_ keys given to
 * setParameters or by direct apply/set calls, and are then run over kAll.
 */
#include "engine/FilterEngines.h"

#include "PictureEngine.h"
#include "engine/StepParameters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <tuple>
#include <vector>

using namespace orvanta;

namespace {

// As TileMap.Geometry shows, -1 in every bound stands for every tile, so each run covers the whole
// picture.
const TileRegion kAll{0, -1, -1, -1, -1};

using test::picture;
using test::PictureEngine;
using test::samplesOf;

} // namespace

// The artifact filter level, in sixths, and the Kodak flag decide both engines' pass counts. The
// settings are given to the mean engine only and still reach the median upstream of it, so the
// Dictionary travels up the chain. For example, 3/6 without Kodak gives 10 median passes and no
// mean; 0 with Kodak gives no median and 2 mean passes.
TEST(FilterEngines, PassTable) {
    struct Case {
        float filter;
        bool kodak;
        int median, mean;
    } cases[] = {{0, false, 4, 0},      {0, true, 0, 2},         {1 / 6.f, false, 6, 0},
                 {2 / 6.f, true, 4, 2}, {3 / 6.f, false, 10, 0}, {4 / 6.f, false, 10, 2},
                 {5 / 6.f, true, 6, 6}, {1.0f, false, 10, 6},    {1.0f, true, 6, 8}};
    for (const auto &c : cases) {
        auto src = std::make_shared<PictureEngine>(picture(8, 8));
        auto median = std::make_shared<MedianTiledEngine>(src, std::nullopt, false, 0);
        auto mean = std::make_shared<MeanTiledEngine>(median, std::nullopt, false);
        mean->setParameters(
            nullptr, Dictionary{{"Orvanta_ArtifactFilter", c.filter}, {"Orvanta_KodakProcessing", c.kodak}});
        EXPECT_EQ(median->medianPasses(), c.median) << c.filter << " " << c.kodak;
        EXPECT_EQ(median->passCount(), 1) << "every pass runs inside the tile";
        EXPECT_EQ(mean->meanPasses(), c.mean) << c.filter << " " << c.kodak;
    }
}

TEST(FilterEngines, OneMedianPassRemovesAHotPixel) {
    auto pic = ImageBufferU16::create(40, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            std::uint16_t *p = pic->bufferU16ForRow(y, x);
            p[0] = 20000, p[1] = 30000, p[2] = 25000, p[3] = 65535;
        }
    // A single hot red sample: it differs from green by +30000, while its eight neighbours differ
    // by -10000, so the median difference is -10000 and red becomes 30000 - 10000 = 20000.
    pic->bufferU16ForRow(20, 20)[0] = 60000;
    auto src = std::make_shared<PictureEngine>(pic);
    auto median = std::make_shared<MedianTiledEngine>(src, std::nullopt, false, 0);
    median->setMedianPasses(1);
    auto out = median->runProcessToCompletion(kAll);
    ASSERT_TRUE(out && out->buffer);
    EXPECT_NE(out->buffer, pic) << "the source is owned: a buffer of its own";
    EXPECT_EQ(out->buffer->bufferU16ForRow(20, 20)[0], 20000);
    EXPECT_EQ(out->buffer->bufferU16ForRow(20, 20)[1], 30000) << "green untouched";
    EXPECT_EQ(out->buffer->bufferU16ForRow(20, 20)[2], 25000) << "blue is the other engine's";
}

// Every pixel of one median pass against the nine values sorted, corners and
// edges (repeated samples) included, on a speckled picture and on noise
// (rows longer than the runs the pass works in).
TEST(FilterEngines, MedianPassMatchesSortedNeighbourhood) {
    // Two cases: the 23 × 17 picture as it is, and a 300 × 7 picture whose three colours are
    // overwritten with noise. The noise flag only gates the filling loop.
    for (const auto &[W, H, noise] : {std::tuple{23, 17, false}, std::tuple{300, 7, true}}) {
        auto pic = picture(W, H);
        std::uint32_t seed = 99;
        for (int y = 0; noise && y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c) {
                    // A linear congruential step; the top 16 bits of the 32-bit state become the
                    // sample.
                    seed = seed * 1664525u + 1013904223u;
                    pic->bufferU16ForRow(y, x)[c] = static_cast<std::uint16_t>(seed >> 16);
                }
        for (int ch : {0, 2}) {
            // The engine reads a copy, while the expected values are computed from pic itself. The
            // last constructor argument picks the channel.
            auto src = std::make_shared<PictureEngine>(ImageBufferU16::initWithCopyFrom(*pic));
            auto median = std::make_shared<MedianTiledEngine>(src, std::nullopt, false, ch);
            median->setMedianPasses(1);
            auto out = median->runProcessToCompletion(kAll);
            ASSERT_TRUE(out && out->buffer);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    std::vector<int> v;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            // Clamping the coordinates repeats edge samples. At a corner, the nine
                            // values hold the pixel's own sample four times.
                            const std::uint16_t *q = pic->bufferU16ForRow(std::clamp(y + dy, 0, H - 1),
                                                                          std::clamp(x + dx, 0, W - 1));
                            v.push_back(q[ch] - q[1]);
                        }
                    std::nth_element(v.begin(), v.begin() + 4, v.end());
                    // The expected value is green plus the median difference, clamped to 16 bits;
                    // for example, green 100 with a median difference of -300 gives 0, not -200.
                    const int want = std::clamp(pic->bufferU16ForRow(y, x)[1] + v[4], 0, 65535);
                    ASSERT_EQ(out->buffer->bufferU16ForRow(y, x)[ch], want) << ch << " at " << x << "," << y;
                }
        }
    }
}

// The kernel grows with the radius (0.01 → 3 taps, 4 → 5, 9 → 7 per side). Its taps always sum to
// 1, so flat areas keep their level.
TEST(FilterEngines, SharpeningKernelAndIdentity) {
    struct Case {
        float radius;
        int length;
    } cases[] = {{0.01f, 3}, {4.0f, 5}, {9.0f, 7}};
    auto src = std::make_shared<PictureEngine>(picture(64, 64));
    for (const auto &c : cases) {
        SharpeningTiledEngine s(src, std::nullopt, false);
        // The first two fields are the radius and the intensity.
        s.apply(SharpeningParameters{c.radius, 1, false});
        ASSERT_TRUE(s.buildKernel());
        EXPECT_EQ(s.kernelLength(), c.length) << c.radius;
        float sum = 0;
        for (float v : s.kernel())
            sum += v;
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
    // With no parameters applied, the radius is 0.05.
    EXPECT_FLOAT_EQ(SharpeningTiledEngine(src, std::nullopt, false).parameters().radius, 0.05f);

    // The kernel's gain at the two-pixel period (columns, rows, checks):
    // the unsharp mask nearly doubles it, the method that spares it keeps it
    // at 1, while both sharpen at a four-pixel period.
    auto response = [](const SharpeningTiledEngine &k, double fx, double fy) {
        const int n = k.kernelLength() / 2;
        double re = 0;
        for (int y = -n; y <= n; ++y)
            for (int x = -n; x <= n; ++x)
                re += k.kernel()[static_cast<std::size_t>(y + n) * k.kernelLength() + (x + n)] *
                      std::cos(2 * M_PI * (fx * x + fy * y));
        return re;
    };
    for (int method : {0, 1}) {
        SharpeningTiledEngine k(src, std::nullopt, false);
        // Method 0 is the unsharp mask; method 1 sets sparesFinestDetail, as the StepParameters
        // test checks.
        k.setParameters(nullptr, Dictionary{{"Orvanta_Filter_inputRadius", 0.8f},
                                            {"Orvanta_Filter_inputIntensity", 1.0f},
                                            {"Orvanta_SharpeningMethod", std::int32_t{method}}});
        ASSERT_TRUE(k.buildKernel());
        for (auto [fx, fy] : {std::pair{0.5, 0.0}, {0.0, 0.5}, {0.5, 0.5}}) {
            if (method == 0)
                EXPECT_GT(response(k, fx, fy), 1.5) << fx << "," << fy;
            else
                EXPECT_NEAR(response(k, fx, fy), 1.0, 1e-5) << fx << "," << fy;
        }
        // The 0.25 frequency is the four-pixel period, where both methods must amplify.
        EXPECT_GT(response(k, 0.25, 0.0), 1.05) << "method " << method << " still sharpens";
    }

    auto sharp = std::make_shared<SharpeningTiledEngine>(src, std::nullopt, false);
    sharp->apply(SharpeningParameters{2, 0, false}); // a single 1 at the centre
    // Even with the identity kernel, the output is the input rescaled by 65325/65535: a full-scale
    // 65535 comes out as 65325, as the alpha checked below does.
    auto out = sharp->runProcessToCompletion(kAll);
    ASSERT_TRUE(out && out->buffer);
    auto in = src->localOutputBuffer();
    // The sample points include a corner and an edge pixel, where the kernel overhangs the image.
    for (auto [x, y] : {std::pair{10, 10}, {0, 0}, {63, 40}})
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out->buffer->bufferU16ForRow(y, x)[c],
                        in->bufferU16ForRow(y, x)[c] * 65325.0 / 65535.0, 1.0);
    EXPECT_EQ(out->buffer->bufferU16ForRow(5, 5)[3], 65325);
    EXPECT_EQ(out->buffer->bufferOwner, sharp.get());
}

// The four-engine chain must give the same samples with 0 or 1 workers per pass and with tiles
// swept forward or in reverse.
TEST(FilterEngines, ProductDoesNotDependOnWorkersOrTileOrder) {
    // Large enough for 3 × 2 tiles, so that tile borders are crossed.
    const int W = 1300, H = 900;
    auto render = [&](int workers, bool reverse) {
        auto src = std::make_shared<PictureEngine>(picture(W, H));
        auto m0 = std::make_shared<MedianTiledEngine>(src, std::nullopt, false, 0);
        auto m2 = std::make_shared<MedianTiledEngine>(m0, std::nullopt, false, 2);
        auto mean = std::make_shared<MeanTiledEngine>(m2, std::nullopt, false);
        auto sharp = std::make_shared<SharpeningTiledEngine>(mean, std::nullopt, false);
        for (TiledEngine *e :
             std::initializer_list<TiledEngine *>{m0.get(), m2.get(), mean.get(), sharp.get()}) {
            TilingRules rules;
            // The three filters get a 2-pixel border, the reach of the 5 × 5 mean; the sharpening
            // engine gets none.
            rules.verticalBorder = rules.horizontalBorder = e == sharp.get() ? 0 : 2;
            rules.reprocessEdgeTiles = true;
            rules.workersPerPass = workers;
            rules.reverseSweep = reverse;
            e->setTiling(rules);
        }
        sharp->setParameters(nullptr, Dictionary{{"Orvanta_ArtifactFilter", 5 / 6.f},
                                                 {"Orvanta_Filter_inputRadius", 4.0f},
                                                 {"Orvanta_Filter_inputIntensity", 0.8f}});
        auto out = sharp->runProcessToCompletion(kAll);
        // The median, median and mean product (they share the first median's buffer) and the sharpened one.
        return std::make_pair(samplesOf(*out->buffer), samplesOf(*m0->localOutputBuffer()));
    };
    // The base run uses 0 workers and the forward sweep; the other three runs are compared with it
    // sample for sample.
    const auto base = render(0, false);
    EXPECT_EQ(render(1, false), base) << "one worker";
    EXPECT_EQ(render(0, true), base) << "tiles in reverse order";
    EXPECT_EQ(render(1, true), base);
}

// The mean's in-place sweep against the 25 samples added directly, over the
// whole image and over an inner tile whose ring is clamped to its area, with
// pixels at the extremes so that the clamp of the stored sample takes part.
TEST(FilterEngines, MeanSweepMatchesDirectSums) {
    const int W = 40, H = 30;
    auto pic = picture(W, H);
    // Extreme pixels: red 65535 over green 500, and blue 0 under green 64000. Sums that include
    // them push green plus the average outside 0..65535, so the clamp is exercised.
    pic->bufferU16ForRow(5, 5)[0] = 65535, pic->bufferU16ForRow(5, 5)[1] = 500;
    pic->bufferU16ForRow(20, 30)[2] = 0, pic->bufferU16ForRow(20, 30)[1] = 64000;
    // Clamps to 0..65535; for an int, below 1 is the same as 0 or less.
    auto clampSample = [](int v) { return v < 1 ? 0 : v > 65535 ? 65535 : v; };
    struct Box {
        int c0, c1, r0, r1;
    };
    // Two boxes are checked: the whole image, and the inner tile at columns 3..37, rows 2..28.
    for (Box b : {Box{0, W, 0, H}, Box{3, 37, 2, 28}}) {
        auto src = std::make_shared<PictureEngine>(picture(W, H));
        MeanTiledEngine mean(src, std::nullopt, false);
        mean.setMeanPasses(4);
        auto dst = ImageBufferU16::create(W, H);
        for (int y = 0; y < H; ++y)
            std::memcpy(dst->bufferU16ForRow(y), pic->bufferU16ForRow(y), W * 8);
        mean.processTile(b.c0, b.c1, b.r0, b.r1, pic.get(), dst.get(), 0);

        // The ring is two pixels around the box, clipped to the image. Neighbour reads are clamped
        // into it; for the inner box, ax0 is 1 and ay0 is 0.
        const int ax0 = std::max(b.c0 - 2, 0), ax1 = std::min(b.c1 + 2, W), ay0 = std::max(b.r0 - 2, 0),
                  ay1 = std::min(b.r1 + 2, H);
        for (int ch : {0, 2}) {
            std::vector<int> d(W * H), g(W * H);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    g[y * W + x] = pic->bufferU16ForRow(y, x)[1];
                    d[y * W + x] = pic->bufferU16ForRow(y, x)[ch] - g[y * W + x];
                }
            // The passes update d in place, in raster order. A pixel's sum therefore already uses
            // the new values of the pixels above it and to its left in the same pass. Ring pixels
            // outside the box keep their source differences.
            for (int pass = 0; pass < 4; ++pass)
                for (int y = b.r0; y < b.r1; ++y)
                    for (int x = b.c0; x < b.c1; ++x) {
                        int s = 0;
                        for (int dy = -2; dy <= 2; ++dy)
                            for (int dx = -2; dx <= 2; ++dx)
                                s += d[std::clamp(y + dy, ay0, ay1 - 1) * W +
                                       std::clamp(x + dx, ax0, ax1 - 1)];
                        // Integer division truncates toward zero (s = -49 gives -1). The clamped
                        // result is stored back as a difference from green.
                        d[y * W + x] = clampSample(g[y * W + x] + s / 25) - g[y * W + x];
                    }
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const bool inside = x >= b.c0 && x < b.c1 && y >= b.r0 && y < b.r1;
                    // Inside the box the expected value is green plus the swept difference;
                    // outside it, the source sample.
                    const int want = inside ? g[y * W + x] + d[y * W + x] : pic->bufferU16ForRow(y, x)[ch];
                    ASSERT_EQ(dst->bufferU16ForRow(y, x)[ch], want)
                        << "channel " << ch << " at " << x << "," << y;
                }
        }
    }
}

// Each step's settings are read in one place, by the key table's constants.
TEST(StepParameters, ReadFromTheSettingsWithTheirRangesAndDefaults) {
    // The suppression values are clamped to 0..1 (1.5 → 1, -0.2 → 0); an absent key gives 0.
    const auto combine = RawCombineParameters::from(
        Dictionary{{"Orvanta_ArtifactSuppression", 1.5f}, {"Orvanta_ChromaArtifactSuppression", -0.2f}});
    EXPECT_EQ(combine.artifactSuppression, 1.0f);
    EXPECT_EQ(combine.chromaArtifactSuppression, 0.0f);
    EXPECT_EQ(RawCombineParameters::from({}).artifactSuppression, 0.0f);

    const auto filters = FilterParameters::from(
        Dictionary{{"Orvanta_ArtifactFilter", 0.5f}, {"Orvanta_KodakProcessing", true}});
    // The filter value is read in sixths: 0.5 gives level 3, matching the 3/6 row of the pass
    // table.
    EXPECT_EQ(filters.artifactLevel, 3);
    EXPECT_TRUE(filters.kodakProcessing);
    EXPECT_EQ(FilterParameters::from({}).artifactLevel, 0);

    const SharpeningParameters current{2.5f, 0.7f, true};
    // Absent radius and intensity keep the current values, but an absent method turns
    // sparesFinestDetail off.
    const auto kept = SharpeningParameters::from({}, current);
    EXPECT_EQ(kept.radius, 2.5f) << "absent: the current value";
    EXPECT_EQ(kept.intensity, 0.7f);
    EXPECT_FALSE(kept.sparesFinestDetail) << "absent method: 0";
    const auto set = SharpeningParameters::from(
        Dictionary{{"Orvanta_Filter_inputRadius", 4.0f}, {"Orvanta_SharpeningMethod", std::int32_t{1}}},
        current);
    EXPECT_EQ(set.radius, 4.0f);
    EXPECT_TRUE(set.sparesFinestDetail);

    // The core's: absence kept apart from every value (the knee, the white),
    // a value of another type counting as absent, the defaults otherwise.
    const auto bare = CoreParameters::from({});
    EXPECT_FALSE(bare.kneeLowStops || bare.temperature || bare.toneCurve);
    EXPECT_EQ(bare.saturation, 1.f);
    EXPECT_EQ(bare.exposure, 0.f);
    const auto core = CoreParameters::from(Dictionary{{"Orvanta_Filter_inputKneeLow", 0.0f},
                                                      {"Orvanta_Filter_inputTemperature", "warm"},
                                                      {"Orvanta_Filter_inputSaturation", 0.4f},
                                                      {"Orvanta_ToneMethod", std::int32_t{1}},
                                                      {"Orvanta_SceneReferred", true}});
    EXPECT_EQ(core.kneeLowStops, 0.0f) << "present, though zero";
    EXPECT_FALSE(core.temperature) << "not a number";
    EXPECT_EQ(core.saturation, 0.4f);
    EXPECT_EQ(core.toneMethod, 1);
    EXPECT_TRUE(core.sceneReferred);
}
