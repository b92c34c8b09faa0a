#include "input/RawSteps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace orvanta;
using rawsteps::Pixel;

namespace {

// The clip levels of white-balanced channels with room above them, as the
// decoder hands them over: green clips first, as it does after white balance.
constexpr float kClip[3] = {32000, 16000, 24000};

struct Scene {
    int width = 256, height = 128;
    std::vector<std::array<float, 3>> truth;
    std::vector<std::array<std::uint16_t, 4>> pixels;
    rawsteps::RawImage image() {
        rawsteps::RawImage img;
        img.image = reinterpret_cast<Pixel *>(pixels.data());
        img.width = width;
        img.height = height;
        img.colors = 3;
        return img;
    }
};

// Two bright gradients, rising left to right well past the clip levels: an
// orange above (green clips, then red too) and a sky blue below (green, then
// blue), or a grey in both halves.
Scene gradients(bool grey) {
    const std::array<float, 3> orange{1.5f, 1.0f, 0.45f}, sky{0.55f, 0.9f, 1.35f}, neutral{1, 1, 1};
    Scene s;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const auto &hue = grey ? neutral : y < s.height / 2 ? orange : sky;
            const float level = 40000.f * (x + 1) / s.width * (1 + 0.02f * std::sin(0.7f * y + 0.3f * x));
            std::array<float, 3> t;
            for (int c = 0; c < 3; ++c)
                t[c] = hue[c] * level;
            s.truth.push_back(t);
            std::array<std::uint16_t, 4> p{};
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint16_t>(std::min(t[c], kClip[c]));
            s.pixels.push_back(p);
        }
    return s;
}

double hueDegrees(double r, double g, double b) {
    return std::atan2(std::sqrt(3.0) * (g - b), 2 * r - g - b) * 180 / M_PI;
}

// Mean hue error (degrees) over the pixels clipped in one channel and in two.
std::array<double, 2> hueErrors(const Scene &s) {
    double sum[2] = {0, 0};
    int count[2] = {0, 0};
    for (std::size_t i = 0; i < s.truth.size(); ++i) {
        const auto &t = s.truth[i];
        int clipped = 0;
        for (int c = 0; c < 3; ++c)
            clipped += t[c] >= kClip[c];
        if (clipped != 1 && clipped != 2) continue;
        const auto &p = s.pixels[i];
        double d = std::fabs(hueDegrees(p[0], p[1], p[2]) - hueDegrees(t[0], t[1], t[2]));
        d = std::min(d, 360 - d);
        sum[clipped - 1] += d;
        ++count[clipped - 1];
    }
    return {sum[0] / std::max(count[0], 1), sum[1] / std::max(count[1], 1)};
}

} // namespace

// Clipped in one channel and in two, a coloured gradient keeps its hue when
// rebuilt, where clipping turns it (orange towards pink, sky blue towards
// cyan and white).
TEST(HighlightReconstruction, ColouredGradientsKeepTheirHue) {
    Scene clippedOnly = gradients(false), rebuilt = gradients(false);
    auto img = rebuilt.image();
    rawsteps::reconstructHighlights(img, kClip);
    const auto before = hueErrors(clippedOnly), after = hueErrors(rebuilt);
    std::printf("hue error, one channel clipped: %.2f° clipped, %.2f° rebuilt; two: %.2f°, %.2f°\n",
                before[0], after[0], before[1], after[1]);
    EXPECT_GT(before[0], 5.0);
    EXPECT_GT(before[1], 20.0);
    EXPECT_LT(after[0], before[0] / 5) << "one channel clipped";
    EXPECT_LT(after[1], before[1] / 5) << "two channels clipped";
    EXPECT_LT(after[0], 2.0);
    EXPECT_LT(after[1], 2.0);
    // Nothing unclipped changes.
    for (std::size_t i = 0; i < rebuilt.pixels.size(); ++i) {
        const auto &t = rebuilt.truth[i];
        if (t[0] < kClip[0] * 0.95f && t[1] < kClip[1] * 0.95f && t[2] < kClip[2] * 0.95f) {
            ASSERT_EQ(rebuilt.pixels[i][0], clippedOnly.pixels[i][0]) << i;
            ASSERT_EQ(rebuilt.pixels[i][1], clippedOnly.pixels[i][1]) << i;
        }
    }
}

// A grey that clips channel after channel stays grey: rebuilt while some
// channel is left, white (never magenta) where all have clipped.
TEST(HighlightReconstruction, NeutralHighlightsStayNeutral) {
    Scene s = gradients(true);
    auto img = s.image();
    rawsteps::reconstructHighlights(img, kClip);
    double worst = 0;
    for (std::size_t i = 0; i < s.pixels.size(); ++i) {
        const auto &p = s.pixels[i];
        if (s.truth[i][1] < kClip[1]) continue;
        const double top = std::max({p[0], p[1], p[2]}), bottom = std::min({p[0], p[1], p[2]});
        worst = std::max(worst, (top - bottom) / top);
    }
    EXPECT_LT(worst, 0.03) << "the largest spread of a clipped grey's channels";
    // Without it, the same grey is magenta where all three clipped.
    const auto last = gradients(true).pixels.back();
    EXPECT_GT(last[0] - last[1], 10000);
}
