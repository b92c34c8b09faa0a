// The lens corrections against the database's own forward model: a picture
// made through a lens (distorted, fringed, vignetted) and corrected again
// comes out with straight lines, without fringes and flat.

#include "input/LensCorrection.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

using namespace orvanta;

namespace {

constexpr int kW = 600, kH = 400;

Lens zoom() {
    const auto m =
        LensDatabase::shared().match("Canon", "Canon EOS 5D Mark II", "Canon EF 24-105mm f/4L IS USM");
    EXPECT_TRUE(m.lens);
    return m.lens.value_or(Lens{});
}

std::vector<float> picture(float value) {
    std::vector<float> p(static_cast<std::size_t>(kW) * kH * 4, value);
    for (std::size_t i = 3; i < p.size(); i += 4)
        p[i] = 1;
    return p;
}

// White with black horizontal lines three pixels thick every 60 rows.
std::vector<float> grid() {
    auto p = picture(1);
    for (int y = 0; y < kH; ++y)
        if (y % 60 >= 29 && y % 60 <= 31)
            for (int x = 0; x < kW; ++x)
                for (int c = 0; c < 3; ++c)
                    p[(static_cast<std::size_t>(y) * kW + x) * 4 + c] = 0;
    return p;
}

// How far the darkest line near row `near` strays from a straight line: the
// largest distance of its per-column centre (darkness-weighted, green) from
// the least-squares line through them, over the middle 90 % of the width.
double residual(const std::vector<float> &p, int near) {
    std::vector<double> xs, ys;
    for (int x = kW / 20; x < kW - kW / 20; ++x) {
        double sum = 0, weighted = 0;
        for (int y = std::max(0, near - 20); y < std::min(kH, near + 21); ++y) {
            const double dark = 1 - p[(static_cast<std::size_t>(y) * kW + x) * 4 + 1];
            sum += dark, weighted += dark * y;
        }
        if (sum > 0.5) xs.push_back(x), ys.push_back(weighted / sum);
    }
    if (xs.size() < 100) return 1e9;
    const double n = static_cast<double>(xs.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < xs.size(); ++i)
        sx += xs[i], sy += ys[i], sxx += xs[i] * xs[i], sxy += xs[i] * ys[i];
    const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx), a = (sy - b * sx) / n;
    double worst = 0;
    for (std::size_t i = 0; i < xs.size(); ++i)
        worst = std::max(worst, std::abs(ys[i] - (a + b * xs[i])));
    return worst;
}

} // namespace

// Barrel (24 mm) and pincushion (105 mm): the line nearest the top edge bows
// through the lens and is straight again after the correction.
TEST(LensCorrection, DistortedGridLinesComeOutStraight) {
    const auto &db = LensDatabase::shared();
    const Lens lens = zoom();
    for (float focal : {24.0f, 105.0f}) {
        SCOPED_TRACE(focal);
        const LensShot shot{focal, 4, 1000, 1};
        const LensCorrectionChoice distortionOnly{true, false, false};
        auto shotGrid = grid();
        ASSERT_TRUE(simulateLens(db, lens, shot, kW, kH, distortionOnly, shotGrid.data()));
        const double before = residual(shotGrid, 30);
        auto c = LensCorrection::create(db, lens, shot, kW, kH, distortionOnly);
        ASSERT_TRUE(c && c->correctsDistortion());
        EXPECT_FALSE(c->correctsVignetting() || c->correctsChromaticAberration()) << "only what was chosen";
        std::vector<float> corrected(shotGrid.size());
        c->warpBilinear(shotGrid.data(), corrected.data());
        const double after = residual(corrected, 30);
        EXPECT_GT(before, 1.0) << "the lens bows the line";
        EXPECT_LT(after, 0.25) << "before: " << before;
        RecordProperty("residual at " + std::to_string(int(focal)) + " mm",
                       std::to_string(before) + " px -> " + std::to_string(after) + " px");
    }
}

// A flat field through the lens's vignetting at f/4 is flat again within 1 %.
TEST(LensCorrection, VignettedFlatFieldComesOutFlat) {
    const auto &db = LensDatabase::shared();
    const LensShot shot{24, 4, 1000, 1};
    const LensCorrectionChoice vignettingOnly{false, false, true};
    auto field = picture(0.5f);
    ASSERT_TRUE(simulateLens(db, zoom(), shot, kW, kH, vignettingOnly, field.data()));
    const auto [lo0, hi0] = std::minmax_element(field.begin(), field.end() - 1);
    EXPECT_LT(*lo0, 0.5f * 0.8f) << "the corners darken";
    auto c = LensCorrection::create(db, zoom(), shot, kW, kH, vignettingOnly);
    ASSERT_TRUE(c && c->correctsVignetting() && !c->moves());
    c->devignette(field.data(), 0, 0, kW, kH, kW * 4);
    float lo = 1e9f, hi = 0;
    for (std::size_t i = 0; i < field.size(); ++i)
        if (i % 4 != 3) lo = std::min(lo, field[i]), hi = std::max(hi, field[i]);
    EXPECT_LT(hi / lo, 1.01f) << lo << " … " << hi;
    EXPECT_NEAR(lo, 0.5f, 0.005f);
    // Without an aperture there is no vignetting model to use.
    EXPECT_FALSE(LensCorrection::create(db, zoom(), LensShot{24, 0, 1000, 1}, kW, kH, vignettingOnly));
}

// A black-and-white edge near the frame's side: the lens's transverse
// chromatic aberration fringes it; corrected, red and blue meet green again.
TEST(LensCorrection, ChromaticAberrationFringeGoes) {
    const auto &db = LensDatabase::shared();
    const LensShot shot{24, 4, 1000, 1};
    const LensCorrectionChoice tcaOnly{false, true, false};
    auto edge = picture(0);
    for (int y = 0; y < kH; ++y)
        for (int x = kW - 60; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                edge[(static_cast<std::size_t>(y) * kW + x) * 4 + c] = 1;
    // The fringe: how far apart, in pixels, the channels cross half-white
    // along each row (linearly between the two pixels around the crossing).
    auto fringe = [](const std::vector<float> &p) {
        double worst = 0;
        for (int y = 20; y < kH - 20; ++y) {
            double at[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c)
                for (int x = kW - 100; x < kW - 20; ++x) {
                    const float a = p[(static_cast<std::size_t>(y) * kW + x) * 4 + c];
                    const float b = p[(static_cast<std::size_t>(y) * kW + x + 1) * 4 + c];
                    if (a < 0.5f && b >= 0.5f) {
                        at[c] = x + (0.5 - a) / (b - a);
                        break;
                    }
                }
            worst = std::max({worst, std::abs(at[0] - at[1]), std::abs(at[2] - at[1])});
        }
        return worst;
    };
    ASSERT_TRUE(simulateLens(db, zoom(), shot, kW, kH, tcaOnly, edge.data()));
    const double before = fringe(edge);
    auto c = LensCorrection::create(db, zoom(), shot, kW, kH, tcaOnly);
    ASSERT_TRUE(c && c->correctsChromaticAberration());
    std::vector<float> corrected(edge.size());
    c->warpBilinear(edge.data(), corrected.data());
    EXPECT_GT(before, 0.1) << "the lens fringes the edge (pixels at this size)";
    const double after = fringe(corrected);
    EXPECT_LT(after, before / 4) << "before: " << before;
    RecordProperty("fringe", std::to_string(before) + " px -> " + std::to_string(after) + " px");
}

// What a tile of the corrected picture reads lies inside its source area,
// and a lens the database lacks or nothing chosen makes no correction.
TEST(LensCorrection, SourceAreasAndNothingToCorrect) {
    const auto &db = LensDatabase::shared();
    const LensShot shot{24, 4, 1000, 1};
    auto c = LensCorrection::create(db, zoom(), shot, kW, kH, {});
    ASSERT_TRUE(c && c->moves());
    for (const Rect &tile : {Rect(0, 0, 128, 128), Rect(472, 272, 128, 128), Rect(256, 128, 64, 64)}) {
        const Rect area = c->sourceArea(tile);
        std::vector<float> xy(static_cast<std::size_t>(tile.size.width * tile.size.height) * 6);
        c->sourceCoordinates(int(tile.origin.x), int(tile.origin.y), int(tile.size.width),
                             int(tile.size.height), xy.data());
        for (std::size_t i = 0; i < xy.size(); i += 2) {
            const float x = std::clamp(xy[i], 0.f, kW - 1.f), y = std::clamp(xy[i + 1], 0.f, kH - 1.f);
            ASSERT_TRUE(area.contains(Point{x, y}) && area.contains(Point{std::ceil(x), std::ceil(y)}))
                << tile.description() << " reads " << x << "," << y << " outside " << area.description();
        }
    }
    Lens unknown;
    unknown.maker = "Qzxv";
    unknown.model = "Dreamlens 1234mm";
    EXPECT_FALSE(LensCorrection::create(db, unknown, shot, kW, kH, {}));
    EXPECT_FALSE(LensCorrection::create(db, zoom(), shot, kW, kH, {false, false, false}));
}

// The shot from the picture's metadata, and the defaults where it is silent.
TEST(LensCorrection, ShotFromTheMetadata) {
    const Dictionary meta{{"{Exif}", Dictionary{{"FocalLength", 24.0f}, {"FNumber", 5.6f}}}};
    LensCamera aps;
    aps.cropFactor = 1.6f;
    const LensShot shot = lensShotFrom(meta, aps);
    EXPECT_EQ(shot.focal, 24.0f);
    EXPECT_EQ(shot.aperture, 5.6f);
    EXPECT_EQ(shot.distance, 1000.0f) << "far when the file gives no distance";
    EXPECT_EQ(shot.cameraCrop, 1.6f);
    const LensShot none = lensShotFrom({}, std::nullopt);
    EXPECT_EQ(none.focal, 0.0f);
    EXPECT_EQ(none.cameraCrop, 1.0f);
    EXPECT_FALSE(LensCorrection::create(LensDatabase::shared(), zoom(), none, kW, kH, {}))
        << "no focal length: nothing to correct with";
}
