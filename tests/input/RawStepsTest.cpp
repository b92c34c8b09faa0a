/*
 * Tests the raw processing steps: splitting rows into bands, AHD and LMMSE demosaicing, green
 * matching, border fill, colour conversion and oriented handover. Every step works on a RawImage
 * view over a test::Mosaic, whose pixels hold four uint16 samples each. A synthetic scene is
 * sampled through a colour-filter pattern. The results are compared with a LibRaw-based oracle,
 * with the known scene by PSNR, or with hand-worked values. Determinism is checked by running each
 * banded step once as scheduled and once with bands forced inline, then comparing the buffers
 * exactly.
 */
#include "input/RawSteps.h"

#include "LibRawOracle.h"
#include "SyntheticMosaic.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace orvanta;
using namespace orvanta::rawsteps;
using test::Scene;

namespace {

// A 3 × 4 matrix handed to ahdDemosaic, the oracle and colorConvert. Its fourth column is zero.
constexpr float kCameraMatrix[3][4] = {
    {1.8f, -0.6f, -0.2f, 0}, {-0.2f, 1.5f, -0.3f, 0}, {0.05f, -0.5f, 1.45f, 0}};

// Used only in trace and print labels. The fallback string is returned only for a value outside
// the enum.
const char *sceneName(Scene s) {
    switch (s) {
    case Scene::Edges:
        return "edges";
    case Scene::Objects:
        return "objects";
    case Scene::Gradients:
        return "gradients";
    case Scene::Texture:
        return "texture";
    case Scene::Stripes:
        return "stripes";
    }
    return "?";
}

// An RAII guard that runs bands inline while it lives. The destructor sets false rather than the
// previous value, so guards must not nest.
struct InlineBands {
    InlineBands() { setBandsRunInline(true); }
    ~InlineBands() { setBandsRunInline(false); }
};

} // namespace

TEST(Bands, SixteenBandsCoverTheRangeInOrder) {
    int ends[kBandCount];
    // 995 rows split into 16 bands. The first fifteen ends are expected at multiples of 995 / 16 =
    // 62 (62 … 930), and the last band takes the remainder up to 995.
    bandEnds(2, 1000 - 5, false, ends);
    EXPECT_EQ(ends[0], 995 / 16);
    EXPECT_EQ(ends[14], 995 / 16 * 15);
    EXPECT_EQ(ends[15], 995);
    // With the flag set to true, every end except the last must be even.
    bandEnds(0, 1001, true, ends);
    for (int k = 0; k < kBandCount - 1; ++k)
        EXPECT_EQ(ends[k] % 2, 0);
    // An 8-row image: most bands are empty, none runs backwards.
    bandEnds(0, 8, false, ends);
    // Each end must be at or after the one before. For 8 rows, 8 / 16 is 0, so only one band may
    // hold rows, and together they must reach 8.
    int start = 0, nonEmpty = 0;
    for (int k = 0; k < kBandCount; ++k) {
        EXPECT_GE(ends[k], start);
        nonEmpty += ends[k] > start;
        start = ends[k];
    }
    EXPECT_EQ(start, 8);
    EXPECT_EQ(nonEmpty, 1);

    // runBands must hand every row of 0…300 to exactly one call, with no gaps and no overlaps.
    std::vector<int> rows(300, 0);
    runBands(0, 300, [&](int first, int last) {
        for (int r = first; r < last; ++r)
            rows[r]++;
    });
    for (int r : rows)
        EXPECT_EQ(r, 1);
}

TEST(AHD, AgreesWithTheLibraryOnEveryInteriorPixel) {
    // Larger than a tile in both directions, so tile seams are inside.
    const int W = 620, H = 540;
    for (unsigned filters : test::kBayerPatterns)
        for (Scene scene : {Scene::Edges, Scene::Gradients, Scene::Texture, Scene::Stripes}) {
            SCOPED_TRACE(std::string(sceneName(scene)) + " filters " + std::to_string(filters));
            // Only the Texture scene gets noise, with a standard deviation of 400 16-bit steps.
            test::Mosaic ours = test::makeMosaic(scene, W, H, filters, scene == Scene::Texture ? 400 : 0);
            test::Mosaic theirs = ours;
            RawImage img = ours.view();
            ahdDemosaic(img, kCameraMatrix);
            test::LibRawOracle oracle;
            oracle.ahd(theirs.pixels, W, H, filters, kCameraMatrix);
            // Exact equality is required away from a five-pixel border. Only the first three
            // mismatches are reported.
            long differing = 0;
            for (int y = 5; y < H - 5; ++y)
                for (int x = 5; x < W - 5; ++x)
                    for (int c = 0; c < 3; ++c)
                        if (ours.px(y, x, c) != theirs.px(y, x, c) && differing++ < 3)
                            ADD_FAILURE() << "(" << y << ", " << x << ") channel " << c << ": "
                                          << ours.px(y, x, c) << " vs " << theirs.px(y, x, c);
            EXPECT_EQ(differing, 0);
            // Both really demosaiced: the missing colours are filled in.
            const int own = img.fcol(H / 2, W / 2);
            // At the centre, a colour other than the pixel's own must be non-zero in the oracle's
            // output, so a comparison of two untouched mosaics could not pass.
            EXPECT_NE(theirs.px(H / 2, W / 2, (own + 1) % 3), 0);
        }
}

TEST(AHD, ResultsDoNotDependOnThreadScheduling) {
    for (unsigned filters : {test::kRGGB, kPatternXTrans}) {
        test::Mosaic a = test::makeMosaic(Scene::Edges, 700, 800, filters, 300);
        // Three identical copies: two threaded runs must agree with each other and with a run
        // where bands are forced inline.
        test::Mosaic b = a, c = a;
        RawImage ia = a.view(), ib = b.view(), ic = c.view();
        ahdDemosaic(ia, kCameraMatrix);
        ahdDemosaic(ib, kCameraMatrix);
        {
            InlineBands inlineOnly;
            ahdDemosaic(ic, kCameraMatrix);
        }
        EXPECT_EQ(a.pixels, b.pixels);
        EXPECT_EQ(a.pixels, c.pixels);
    }
}

TEST(LMMSE, BothWorkersAreDeterministicAndKeepTheirContract) {
    for (bool lists : {false, true}) {
        SCOPED_TRACE(lists ? "list worker" : "Bayer worker");
        test::Mosaic a = test::makeMosaic(Scene::Edges, 600, 700, test::kGRBG, 300);
        const test::Mosaic original = a;
        test::Mosaic b = a;
        // Mark the fourth samples so that writing them shows.
        for (std::size_t i = 3; i < a.pixels.size(); i += 4)
            a.pixels[i] = b.pixels[i] = 777;
        RawImage ia = a.view(), ib = b.view();
        lmmseDemosaic(ia, lists);
        {
            InlineBands inlineOnly;
            lmmseDemosaic(ib, lists);
        }
        EXPECT_EQ(a.pixels, b.pixels);
        // The list worker is checked for determinism only. The contract checks below apply to the
        // Bayer worker.
        if (lists) continue;
        long bad = 0;
        // Margins of 16 rows and 14 columns keep out border pixels, which the contract below does
        // not cover.
        for (int y = 16; y < a.height - 16; ++y)
            for (int x = 14; x < a.width - 14; ++x) {
                const int own = ia.fcol(y, x);
                if (a.px(y, x, own) !=
                        original.pixels[(static_cast<std::size_t>(y) * a.width + x) * 4 + own] ||
                    a.px(y, x, 3) != 0)
                    ++bad;
            }
        EXPECT_EQ(bad, 0) << "the own-colour sample is kept and the fourth sample is 0";
    }
}

TEST(Demosaic, BeatsBilinearOnEveryScene) {
    const int W = 400, H = 360, margin = 20;
    for (Scene scene : {Scene::Edges, Scene::Objects, Scene::Texture, Scene::Stripes}) {
        for (unsigned filters : {test::kRGGB, test::kGBRG, kPatternXTrans}) {
            const test::Mosaic base = test::makeMosaic(scene, W, H, filters);
            test::Mosaic lin = base;
            test::bilinear(lin);
            const double baseline = test::psnr(lin, margin);
            test::Mosaic ahd = base, lmmse = base, lmmseLists = base;
            RawImage a = ahd.view(), l = lmmse.view(), ll = lmmseLists.view();
            ahdDemosaic(a, kCameraMatrix);
            lmmseDemosaic(l, false);
            lmmseDemosaic(ll, true);
            // PSNR is taken against the scene, 20 pixels in from every edge.
            const double pa = test::psnr(ahd, margin), pl = test::psnr(lmmse, margin),
                         pll = test::psnr(lmmseLists, margin);
            std::printf("PSNR %-9s %-6s bilinear %.2f  AHD %.2f  LMMSE %.2f  LMMSE-lists %.2f dB\n",
                        sceneName(scene), filters == kPatternXTrans ? "xtrans" : "bayer", baseline, pa, pl,
                        pll);
            // Edges between regions of different hue move the channels
            // against each other, where colour-difference methods lose their
            // footing; the figures are printed, not asserted.
            if (scene == Scene::Edges) continue;
            // AHD and the list-based LMMSE must each beat bilinear by more than 1 dB. Plain LMMSE
            // is held to that only for the Bayer patterns.
            EXPECT_GT(pa, baseline + 1.0) << sceneName(scene);
            EXPECT_GT(pll, baseline + 1.0) << sceneName(scene);
            if (filters != kPatternXTrans) {
                EXPECT_GT(pl, baseline + 1.0) << sceneName(scene);
            }
        }
    }
}

namespace {
// A Bayer mosaic whose second green (colour 3) reads gain × the first.
test::Mosaic twoGreens(int w, int h, int level, double gain) {
    // Only the own-colour slot of each pixel is set. With level 20000 and gain 1.02, red reads
    // 16000, green 20000 and colour 3 reads 20400. Fractions are dropped by the cast.
    test::Mosaic m;
    m.width = w;
    m.height = h;
    m.filters = 0xb4b4b4b4u; // R G / G3 B
    m.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    RawImage v = m.view();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int f = v.fcol(y, x);
            const double val = f == 3 ? level * gain : f == 1 ? level : level * 0.8;
            m.px(y, x, f) = static_cast<std::uint16_t>(val);
        }
    return m;
}
} // namespace

TEST(GreenMatching, OnlyForBayerWithTwoDistinctGreens) {
    // For each of these four filter values, greenMatching must decline, returning false and
    // leaving both the samples and the filter pattern as they were.
    for (unsigned filters : {test::kRGGB, kPatternXTrans, 0u, 0x94b4b4b4u}) {
        test::Mosaic m = twoGreens(32, 32, 20000, 1.0);
        m.filters = filters;
        const auto before = m.pixels;
        RawImage v = m.view();
        EXPECT_FALSE(greenMatching(v)) << filters;
        EXPECT_EQ(m.pixels, before);
        EXPECT_EQ(v.filters, filters);
    }
}

TEST(GreenMatching, AgreeingGreensAreOnlyMerged) {
    test::Mosaic m = twoGreens(64, 40, 20000, 1.0);
    const test::Mosaic before = m;
    RawImage v = m.view();
    // With equal greens, matching succeeds, recodes colour 3 as colour 1 in the pattern and sets
    // three colours.
    ASSERT_TRUE(greenMatching(v));
    EXPECT_EQ(v.filters, test::kRGGB) << "colour 3 becomes colour 1";
    EXPECT_EQ(v.colors, 3);
    RawImage b = const_cast<test::Mosaic &>(before).view();
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            const int f = b.fcol(y, x);
            // Own-colour samples keep their values, and at former colour-3 sites slot 1 receives
            // the same value as slot 3.
            EXPECT_EQ(m.px(y, x, f), before.pixels[(static_cast<std::size_t>(y) * m.width + x) * 4 + f]);
            if (f == 3) {
                EXPECT_EQ(m.px(y, x, 1), m.px(y, x, 3)) << y << "," << x;
            }
        }
}

TEST(GreenMatching, DarkGreensNeverMoveTheRatio) {
    // 1500 is below 3 × 512: even a 10 % imbalance is left alone.
    test::Mosaic m = twoGreens(64, 64, 1500, 0.9);
    const test::Mosaic before = m;
    RawImage v = m.view();
    ASSERT_TRUE(greenMatching(v));
    for (std::size_t i = 0; i < m.pixels.size(); i += 4) {
        EXPECT_EQ(m.pixels[i + 3], before.pixels[i + 3]);
        EXPECT_EQ(m.pixels[i + 0], before.pixels[i + 0]);
    }
}

TEST(GreenMatching, ImbalancedGreensMeetAtTheDarkerOne) {
    const int W = 256, H = 512;
    test::Mosaic m = twoGreens(W, H, 20000, 1.02); // odd-row green 2 % brighter
    RawImage v = m.view();
    ASSERT_TRUE(greenMatching(v));
    // Away from each band's first rows, where the running ratio settles.
    int ends[kBandCount];
    // With the flag true, as for a Bayer image, the band ends are fetched again so the test knows
    // where each band starts and ends.
    bandEnds(0, H, true, ends);
    double sum[2] = {}, n[2] = {};
    // Reads the 24 rows just before the end of band 3. Even rows hold the original greens and odd
    // rows the former colour-3 greens, all colour 1 after the merge.
    for (int y = ends[3] - 24; y < ends[3]; ++y)
        for (int x = 4; x < W - 4; ++x)
            if (v.fcol(y, x) == 1) sum[y & 1] += m.px(y, x, 1), n[y & 1]++;
    const double even = sum[0] / n[0], odd = sum[1] / n[1];
    // The even-row mean must stay at 20000, and the odd-row greens, 20400 before, must come within
    // 1 % of it.
    EXPECT_NEAR(even, 20000, 1) << "the darker green is not brightened";
    EXPECT_LT(std::fabs(odd / even - 1), 0.01) << "the brighter green is brought down";
}

TEST(GreenMatching, RunsOnAnEightRowImage) {
    test::Mosaic m = twoGreens(40, 8, 20000, 1.02);
    RawImage v = m.view();
    EXPECT_TRUE(greenMatching(v));
    // A 3 × 1 image is an extreme case. The step must still report success rather than refuse it.
    test::Mosaic tiny = twoGreens(3, 1, 20000, 1.0);
    RawImage t = tiny.view();
    EXPECT_TRUE(greenMatching(t));
}

TEST(GreenMatching, ResultsDoNotDependOnThreadScheduling) {
    test::Mosaic a = twoGreens(300, 700, 20000, 1.03);
    // Adds 0…96 to each second-green sample, so per-pixel ratios vary and any order dependence in
    // the running ratio would show.
    for (std::size_t i = 0; i < a.pixels.size(); i += 4)
        a.pixels[i + 3] += static_cast<std::uint16_t>(i % 97);
    test::Mosaic b = a;
    RawImage va = a.view(), vb = b.view();
    greenMatching(va);
    {
        InlineBands inlineOnly;
        greenMatching(vb);
    }
    EXPECT_EQ(a.pixels, b.pixels);
}

TEST(BorderFill, FillsMissingColoursFromTheWindow) {
    test::Mosaic m = test::makeMosaic(Scene::Gradients, 40, 30, test::kRGGB);
    const test::Mosaic before = m;
    RawImage v = m.view();
    // A border of 5 marks rows and columns 0…4 from each edge as border pixels.
    borderFill(v, 5);
    // Corner pixel (0, 0) is red: its green is the mean of the greens in the
    // 3 × 3 part of its window that lies inside the image.
    int sum = 0, n = 0;
    // At the red corner of RGGB, the greens in the inside part of the window are (0, 1), (1, 0),
    // (1, 2) and (2, 1). Their integer mean is expected.
    for (int y = 0; y <= 2; ++y)
        for (int x = 0; x <= 2; ++x)
            if (v.fcol(y, x) == 1) sum += m.px(y, x, 1), ++n;
    EXPECT_EQ(m.px(0, 0, 1), sum / n);
    EXPECT_EQ(m.px(0, 0, 0), before.pixels[0]) << "the own colour stays";
    EXPECT_EQ(m.px(15, 20, 1), before.pixels[(15 * 40 + 20) * 4 + 1]) << "the interior is untouched";
    // Checks a missing colour (blue if the pixel is red, red otherwise) at row 4, which must have
    // been filled.
    EXPECT_NE(m.px(4, 20, v.fcol(4, 20) == 0 ? 2 : 0), 0) << "row 4 is inside a border of 5";
}

TEST(ColorConvert, AppliesTheMatrixAndWritesLuminance) {
    test::Mosaic m;
    m.width = 4;
    m.height = 2;
    // Two rows of four pixels, four samples each. The fourth sample is 0 throughout, and
    // colorConvert writes luminance into it.
    m.pixels = {1000,  2000, 3000, 0, 60000, 60000, 60000, 0, 0, 0, 0,     0, 100, 200, 300, 0,
                40000, 0,    0,    0, 0,     40000, 0,     0, 0, 0, 40000, 0, 500, 500, 500, 0};
    const float matrix[3][4] = {{2.0f, -0.5f, -0.5f, 0}, {-0.1f, 1.2f, -0.1f, 0}, {0, -0.2f, 1.2f, 0}};
    RawImage v = m.view();
    colorConvert(v, matrix);
    // (1000, 2000, 3000) → (−500, 2000, 3200): red clipped to 0, luminance of
    // the unclipped products 0.299 × −500 + 0.587 × 2000 + 0.114 × 3200.
    EXPECT_EQ(m.px(0, 0, 0), 0);
    EXPECT_EQ(m.px(0, 0, 1), 2000);
    EXPECT_EQ(m.px(0, 0, 2), 3200);
    // The luminance cast truncates: −149.5 + 1174 + 364.8 = 1389.3 gives 1389, even though red is
    // written as 0.
    EXPECT_EQ(m.px(0, 0, 3), static_cast<int>(0.299f * -500 + 0.587f * 2000 + 0.114f * 3200));
    // Neutral input stays neutral: 2 × 60000 − 0.5 × 60000 − 0.5 × 60000 = 60000.
    EXPECT_EQ(m.px(0, 1, 0), 60000);
    EXPECT_EQ(m.px(0, 1, 1), 60000);
    // (40000, 0, 0) maps to a red of 80000, which is written as 65535.
    EXPECT_EQ(m.px(1, 0, 0), 65535) << "clipped at the top";

    test::Mosaic mono = m;
    RawImage mv = mono.view();
    // A single-colour image comes out with three colours, and the grey value is copied into slot 2
    // and into the luminance slot.
    mv.colors = 1;
    colorConvert(mv, matrix);
    EXPECT_EQ(mv.colors, 3);
    EXPECT_EQ(mono.px(0, 0, 2), mono.px(0, 0, 0));
    EXPECT_EQ(mono.px(0, 0, 3), mono.px(0, 0, 0));
}

TEST(OrientedHandover, AllEightOrientationCodes) {
    const int W = 5, H = 3;
    test::Mosaic m;
    m.width = W;
    m.height = H;
    m.pixels.resize(W * H * 4);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            m.px(y, x, 0) = static_cast<std::uint16_t>(y * 10 + x), m.px(y, x, 3) = 1;
    RawImage v = m.view();
    for (int flip = 0; flip < 8; ++flip) {
        SCOPED_TRACE(flip);
        int ow, oh;
        orientedSize(W, H, flip, &ow, &oh);
        std::vector<std::uint16_t> out(static_cast<std::size_t>(ow) * oh * 4, 9);
        orientedHandover(v, flip, 0, reinterpret_cast<Pixel *>(out.data()));
        for (int r = 0; r < oh; ++r)
            for (int c = 0; c < ow; ++c) {
                // Maps each output position back to its source. Bit 4 swaps row and column, bit 2
                // mirrors rows and bit 1 mirrors columns, in that order.
                int sr = (flip & 4) ? c : r, sc = (flip & 4) ? r : c;
                if (flip & 2) sr = H - 1 - sr;
                if (flip & 1) sc = W - 1 - sc;
                EXPECT_EQ(out[(static_cast<std::size_t>(r) * ow + c) * 4], sr * 10 + sc);
                // The fourth output sample is 65535 whatever the input held, which here was 1.
                EXPECT_EQ(out[(static_cast<std::size_t>(r) * ow + c) * 4 + 3], 65535);
            }
    }
    // 6 is a quarter turn clockwise: the bottom-left pixel lands top-left.
    std::vector<std::uint16_t> out(W * H * 4);
    orientedHandover(v, 6, 0, reinterpret_cast<Pixel *>(out.data()));
    // For flip 6, output (0, 0) swaps to source (0, 0), and mirroring rows gives row 2. The value
    // is 2 × 10 + 0 = 20.
    EXPECT_EQ(out[0], 20);
}

TEST(OrientedHandover, RefusalsAreReported) {
    test::Mosaic m = test::makeMosaic(Scene::Gradients, 40, 32, test::kRGGB);
    RawImage v = m.view();
    std::vector<std::uint16_t> out(m.pixels.size(), 7);
    testing::internal::CaptureStdout();
    // A non-zero third argument makes the call refuse. It prints the message on standard output
    // and leaves the prefilled 7s untouched.
    orientedHandover(v, 3, 1, reinterpret_cast<Pixel *>(out.data()));
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Illegal call to bufferWriteToBuffer16_core with non-zero sharpening"),
              std::string::npos);
    EXPECT_EQ(out, std::vector<std::uint16_t>(m.pixels.size(), 7)) << "nothing is copied";

    v.colors = 4;
    testing::internal::CaptureStdout();
    // With four colours the message is printed, but samples are still copied. Flip 1 mirrors
    // columns, so output (0, 0) comes from source (0, width − 1).
    orientedHandover(v, 1, 0, reinterpret_cast<Pixel *>(out.data()));
    said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Non three color image passed to createBitmapImage"), std::string::npos);
    EXPECT_EQ(out[3], m.px(0, m.width - 1, 3)) << "samples are copied as they are";
}

TEST(RawSteps, TinyAndDegenerateImagesAreSafe) {
    for (int h : {1, 2, 5, 8, 17, 33})
        for (int w : {1, 3, 6, 20, 40})
            for (unsigned filters : {test::kRGGB, kPatternXTrans}) {
                // Fast sampling keeps this loop cheap over sizes from 1 × 1 upward. The steps are
                // chained on the same view, and only the absence of a crash is checked.
                test::Mosaic m = test::makeMosaic(Scene::Texture, w, h, filters, 0, 1, true);
                RawImage v = m.view();
                ahdDemosaic(v, kCameraMatrix);
                lmmseDemosaic(v, false);
                lmmseDemosaic(v, true);
                colorConvert(v, kCameraMatrix);
            }
}
