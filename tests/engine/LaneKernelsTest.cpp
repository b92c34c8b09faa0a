// Every kernel that works on several pixels at a time (eight lanes where the
// processor has AVX2, then four, then one) must give each pixel what it gives
// that pixel alone. One table names each kernel and case and renders the same
// pixels both ways; a new lane kernel adds its rows here.

#include "../input/SyntheticMosaic.h"
#include "PictureEngine.h"
#include "color/ColorTransform.h"
#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "engine/CoreTiledEngine.h"
#include "engine/FilterEngines.h"
#include "input/RawSteps.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace orvanta;

namespace {

using Samples = std::vector<std::uint16_t>;

// One row of the table: the name that SCOPED_TRACE reports on failure, and a render that the test
// calls once with false and once with true, expecting identical samples.
struct LaneCase {
    std::string name;
    // The kernel's output for the case's pixels, rendered together or one
    // pixel (or one column) at a time.
    std::function<Samples(bool alone)> render;
};

// Random 16-bit samples; every ninth one 0 (the darkest codes, clamped).
Samples noise(std::size_t n, std::uint32_t seed) {
    // The seed is taken by value, so every call with the same seed returns the same samples, and
    // both renders of a case start from equal input.
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential step; the sample comes from the top 16 bits of the 32-bit state.
        seed = seed * 1664525u + 1013904223u;
        // Zeroes land at samples 0, 9, 18, and so on. Since 9 mod 4 is 1, the zero moves through
        // the channels: pixel 0 channel 0, pixel 2 channel 1, pixel 4 channel 2.
        s[i] = static_cast<std::uint16_t>(i % 9 == 0 ? 0 : seed >> 16);
    }
    return s;
}

using test::picture;
using test::PictureEngine;
using test::samplesOf;

// 71 pixels a row: eight blocks of eight, one of four and three alone.
constexpr int kRow = 71;

// Each lambda captures only values, so the cases can be rendered again after this function
// returns.
std::vector<LaneCase> laneCases() {
    std::vector<LaneCase> cases;

    // The core's tone rendering, with and without the highlight roll-off.
    const std::pair<const char *, Dictionary> settings[] = {
        {"defaults", {}},
        {"+1.5 EV, contrast", {{"Orvanta_Filter_inputEV", 1.5f}, {"Orvanta_Filter_inputContrast", 0.8f}}},
        {"-2 EV, saturation, highlights",
         {{"Orvanta_Filter_inputEV", -2.0f},
          {"Orvanta_Filter_inputSaturation", 0.4f},
          {"Orvanta_Filter_inputHighLight", 0.5f}}},
        {"+4 EV", {{"Orvanta_Filter_inputEV", 4.0f}}},
        {"roll-off", {{"Orvanta_Filter_inputEV", 2.5f}, {"Orvanta_ToneMethod", std::int32_t{1}}}},
        {"vibrance, curves",
         {{"Orvanta_Vibrance", 0.7f},
          {"Orvanta_CurveLuminance", std::string("0,0.05;0.3,0.2;0.7,0.85;1,1")},
          {"Orvanta_CurveBlue", std::string("0,0;0.5,0.4;1,1")}}},
        {"curves, roll-off",
         {{"Orvanta_Filter_inputEV", 1.0f},
          {"Orvanta_ToneMethod", std::int32_t{1}},
          {"Orvanta_Vibrance", -0.5f},
          {"Orvanta_CurveRed", std::string("0.1,0;1,0.9")}}},
    };
    // `[s = s]` copies the dictionary into the lambda; capturing it by reference would dangle once
    // the local settings array is gone.
    for (const auto &[name, s] : settings)
        cases.push_back({std::string("core tone, ") + name, [s = s](bool alone) {
                             const int w = kRow, h = 3;
                             auto src = ImageBufferU16::create(w, h);
                             const Samples in = noise(std::size_t(w) * h * 4, 7);
                             for (int y = 0; y < h; ++y)
                                 std::memcpy(src->bufferU16ForRow(y), in.data() + std::size_t(y) * w * 4,
                                             w * 8);
                             CoreTiledEngine core(Size{double(w), double(h)}, std::nullopt, false);
                             // Set once before any tile, so both renders use the same settings.
                             core.setParameters(nullptr, s);
                             auto out = ImageBufferU16::create(w, h);
                             // Alone renders 71 one-column tiles of height h, so no lane block
                             // ever spans two pixels. Together, one 71-wide tile splits into
                             // eight-lane, four-lane and single-pixel stretches.
                             if (alone)
                                 for (int x = 0; x < w; ++x)
                                     core.processTile(x, x + 1, 0, h, src.get(), out.get(), 0);
                             else
                                 core.processTile(0, w, 0, h, src.get(), out.get(), 0);
                             return samplesOf(*out);
                         }});

    // Sharpening, where the kernels stay inside, column by column.
    for (float radius : {0.5f, 4.0f, 9.0f})
        cases.push_back({"sharpening, radius " + std::to_string(radius), [radius](bool alone) {
                             const int w = 45, h = 20;
                             auto pic = picture(w, h);
                             SharpeningTiledEngine sharp(std::make_shared<PictureEngine>(picture(w, h)),
                                                         std::nullopt, false);
                             sharp.apply(SharpeningParameters{radius, 0.8f, false});
                             EXPECT_TRUE(sharp.buildKernel());
                             // Both branches pass this same pass index, so the two renders differ
                             // only in tile width.
                             const int last = sharp.passCount() - 1; // the pass that sharpens
                             auto out = ImageBufferU16::create(w, h);
                             if (alone)
                                 for (int x = 0; x < w; ++x)
                                     sharp.processTile(x, x + 1, 0, h, pic.get(), out.get(), last);
                             else
                                 sharp.processTile(0, w, 0, h, pic.get(), out.get(), last);
                             return samplesOf(*out);
                         }});

    // The 16-bit shaper between the rendering spaces and the export spaces.
    auto &pm = ProfileManager::sharedManager();
    const auto d65 = pm.getProPhotoGamma1_D65Profile(), d50 = pm.getProPhotoGamma1Profile(),
               srgb = pm.getSRGBProfile(), rec709 = pm.getRec709Gamma1Profile();
    // Five conversions, some into and some out of the linear ProPhoto D65 space, each expected to
    // go through the 16-bit shaper.
    const std::pair<std::shared_ptr<IccProfile>, std::shared_ptr<IccProfile>> pairs[] = {
        {d65, srgb}, {d65, d50}, {d65, rec709}, {srgb, d65}, {d50, srgb}};
    for (const auto &[from, to] : pairs)
        cases.push_back({"16-bit shaper, " + from->description() + " -> " + to->description(),
                         [from = from, to = to](bool alone) {
                             const int n = 4096;
                             Samples px = noise(std::size_t(n) * 4, 12345);
                             // Pixels 0 to 3 get RGB 0, 65535, 1 and 40. Their alpha stays random.
                             for (int c = 0; c < 3; ++c) // black, white, the steepest codes
                                 px[c] = 0, px[4 + c] = 65535, px[8 + c] = 1, px[12 + c] = 40;
                             auto t = ColorTransform::create(from, to);
                             EXPECT_TRUE(t && t->hasShaper());
                             // On failure this returns an empty result; the EXPECT above has
                             // already failed, and the test's emptiness check also stops the run.
                             if (!t) return Samples{};
                             // Converts in place. A stride of 8 bytes is one pixel; n * 8 bytes is
                             // the whole 4096-pixel row in one call.
                             if (alone)
                                 for (int i = 0; i < n; ++i)
                                     t->convert(px.data() + 4 * i, 8, px.data() + 4 * i, 8, 1, 1);
                             else
                                 t->convert(px.data(), n * 8, px.data(), n * 8, n, 1);
                             return px;
                         }});

    // The raw steps' camera-matrix conversion, clipping at both ends.
    cases.push_back({"raw colour conversion", [](bool alone) {
                         // The negative entries and the gains above 1 push outputs past both ends.
                         // For example, red 65535 with green and blue at 0 gives red 1.9 × 65535,
                         // clipped high, and green −0.2 × 65535, clipped to 0.
                         const float matrix[3][4] = {
                             {1.9f, -0.6f, -0.3f, 0}, {-0.2f, 1.4f, -0.2f, 0}, {0.05f, -0.45f, 1.3f, 0}};
                         test::Mosaic m;
                         m.width = kRow;
                         m.height = 2;
                         m.pixels = noise(std::size_t(kRow) * 2 * 4, 3);
                         // Together converts the whole 71 × 2 mosaic in one call.
                         if (!alone) {
                             rawsteps::RawImage v = m.view();
                             rawsteps::colorConvert(v, matrix);
                             return m.pixels;
                         }
                         Samples out;
                         // Alone copies each pixel's four samples into a 1 × 1 mosaic, converts
                         // it, and appends it. The output keeps the same order as the together
                         // layout.
                         for (std::size_t at = 0; at < m.pixels.size(); at += 4) {
                             test::Mosaic one;
                             one.width = one.height = 1;
                             one.pixels.assign(m.pixels.begin() + at, m.pixels.begin() + at + 4);
                             rawsteps::RawImage ov = one.view();
                             rawsteps::colorConvert(ov, matrix);
                             out.insert(out.end(), one.pixels.begin(), one.pixels.end());
                         }
                         return out;
                     }});
    return cases;
}

} // namespace

TEST(LaneKernels, PixelsRenderedTogetherEqualPixelsRenderedAlone) {
    for (const auto &c : laneCases()) {
        SCOPED_TRACE(c.name);
        // Both renders use the same seeds and settings, so any difference comes from the lane
        // split. The comparison is exact, with no tolerance.
        const Samples together = c.render(false), alone = c.render(true);
        ASSERT_EQ(together.size(), alone.size());
        // Two empty results would compare equal, so a case that rendered nothing must fail here
        // instead of passing.
        ASSERT_FALSE(together.empty());
        // i / 4 and i % 4 assume four samples a pixel. ASSERT returns from the whole test, so the
        // first mismatch also skips every later case.
        for (std::size_t i = 0; i < together.size(); ++i)
            ASSERT_EQ(together[i], alone[i]) << "pixel " << i / 4 << " sample " << i % 4;
    }
}
