// Noise reduction on a scene with sensor-like noise: photon (Poisson) and
// read noise per photosite through a Bayer mosaic, demosaiced as raws are,
// against the same scene demosaiced without noise.
#include "../input/SyntheticMosaic.h"
#include "PictureEngine.h"
#include "engine/DenoiseTiledEngine.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>

using namespace orvanta;

namespace {

const TileRegion kAll{0, -1, -1, -1, -1};
constexpr int kW = 600, kH = 400, kPlateX = 400; // the zone plate: x ≥ kPlateX

// Objects on the left, a zone plate (rings up to a third of the sampling
// rate: fine texture) on the right.
void scene(double x, double y, double rgb[3]) {
    if (x < kPlateX) return test::sceneColor(test::Scene::Objects, x, y, kPlateX, kH, rgb);
    const double dx = x - (kPlateX + 100), dy = y - kH / 2.0;
    const double lum = 0.35 + 0.2 * std::cos(M_PI * (dx * dx + dy * dy) / 600.0);
    rgb[0] = lum * 0.9, rgb[1] = lum, rgb[2] = lum * 0.8;
}

// fullWell: photoelectrons at full scale (fewer: a higher ISO); read noise
// in electrons. 0: no noise.
std::shared_ptr<ImageBufferU16> developed(double fullWell, double readNoise, unsigned seed) {
    std::vector<std::uint16_t> mosaic(static_cast<std::size_t>(kW) * kH * 4, 0);
    std::mt19937 rng(seed);
    std::normal_distribution<double> read(0, readNoise > 0 ? readNoise : 1);
    rawsteps::RawImage img;
    img.image = reinterpret_cast<rawsteps::Pixel *>(mosaic.data());
    img.width = kW, img.height = kH, img.filters = test::kRGGB, img.colors = 3;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            double rgb[3] = {0, 0, 0};
            scene(x + 0.5, y + 0.5, rgb);
            const int f = img.fcol(y, x), c = f == 3 ? 1 : f;
            double v = rgb[c];
            if (fullWell > 0) {
                std::poisson_distribution<int> photons(v * fullWell);
                v = (photons(rng) + read(rng)) / fullWell;
            }
            img.at(y, x)[f] = static_cast<std::uint16_t>(std::clamp(std::lround(v * 65535), 0L, 65535L));
        }
    const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    rawsteps::ahdDemosaic(img, identity);
    auto b = ImageBufferU16::create(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint16_t *p = b->bufferU16ForRow(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = img.at(y, x)[c];
            p[3] = 65535;
        }
    return b;
}

std::shared_ptr<ImageBuffer> denoised(const std::shared_ptr<ImageBufferU16> &noisy, float luminance,
                                      float chroma) {
    auto source = std::make_shared<test::PictureEngine>(ImageBufferU16::initWithCopyFrom(*noisy));
    auto step = std::make_shared<DenoiseTiledEngine>(source, nullptr, std::nullopt, false);
    DenoiseParameters p;
    p.luminance = luminance, p.chroma = chroma;
    step->apply(p);
    auto process = step->runProcessToCompletion(kAll);
    return process ? process->buffer : nullptr;
}

// Over the pixels 8 and more from the edges, left of x1 and right of x0.
double psnr(const ImageBuffer &a, const ImageBuffer &b, int x0, int x1) {
    double se = 0;
    long n = 0;
    for (int y = 8; y < kH - 8; ++y)
        for (int x = std::max(x0, 8); x < std::min(x1, kW - 8); ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.bufferU16ForRow(y, x)[c]) - b.bufferU16ForRow(y, x)[c];
                se += d * d, ++n;
            }
    return 10 * std::log10(65535.0 * 65535.0 / (se / n));
}

// The mean structural similarity of the luminance over 8 × 8 windows, left
// of the zone plate.
double ssim(const ImageBuffer &a, const ImageBuffer &b) {
    const double c1 = std::pow(0.01 * 65535, 2), c2 = std::pow(0.03 * 65535, 2);
    double total = 0;
    int windows = 0;
    auto lum = [](const ImageBuffer &i, int x, int y) {
        const std::uint16_t *p = i.bufferU16ForRow(y, x);
        return (p[0] + p[1] + p[2]) / 3.0;
    };
    for (int wy = 8; wy + 8 <= kH - 8; wy += 8)
        for (int wx = 8; wx + 8 <= kPlateX; wx += 8) {
            double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
            for (int y = wy; y < wy + 8; ++y)
                for (int x = wx; x < wx + 8; ++x)
                    ma += lum(a, x, y), mb += lum(b, x, y);
            ma /= 64, mb /= 64;
            for (int y = wy; y < wy + 8; ++y)
                for (int x = wx; x < wx + 8; ++x) {
                    const double da = lum(a, x, y) - ma, db = lum(b, x, y) - mb;
                    va += da * da, vb += db * db, cov += da * db;
                }
            va /= 63, vb /= 63, cov /= 63;
            total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    return total / windows;
}

// How much of the clean zone plate's rings a picture keeps: its regression
// on the clean rings (noise averages out of it).
double plateContrast(const ImageBuffer &picture, const ImageBuffer &clean) {
    double mp = 0, mc = 0;
    long n = 0;
    for (int y = 100; y < 300; ++y)
        for (int x = kPlateX + 20; x < kW - 20; ++x)
            mp += picture.bufferU16ForRow(y, x)[1], mc += clean.bufferU16ForRow(y, x)[1], ++n;
    mp /= n, mc /= n;
    double cov = 0, var = 0;
    for (int y = 100; y < 300; ++y)
        for (int x = kPlateX + 20; x < kW - 20; ++x) {
            const double dc = clean.bufferU16ForRow(y, x)[1] - mc;
            cov += (picture.bufferU16ForRow(y, x)[1] - mp) * dc, var += dc * dc;
        }
    return cov / var;
}

} // namespace

// At three ISO-like levels, strength 1 (the measured noise's own) raises
// PSNR and SSIM against the clean scene by stated amounts, and the zone
// plate keeps most of its contrast.
TEST(Denoise, NoisyScenesComeCloserToTheCleanOne) {
    const auto clean = developed(0, 0, 1);
    const struct {
        const char *name;
        double fullWell, readNoise, psnrGain, ssimGain;
    } levels[] = {{"ISO 400-like", 8000, 3, 4.5, 0.02},
                  {"ISO 1600-like", 2000, 3, 4.5, 0.08},
                  {"ISO 6400-like", 500, 3, 4.5, 0.2}};
    float deviation[3] = {};
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        const auto &l = levels[i];
        SCOPED_TRACE(l.name);
        const auto noisy = developed(l.fullWell, l.readNoise, 7);
        const auto out = denoised(noisy, 1, 1);
        ASSERT_TRUE(out);
        // The objects for PSNR and SSIM, the zone plate for what texture stays.
        const double p0 = psnr(*noisy, *clean, 0, kPlateX), p1 = psnr(*out, *clean, 0, kPlateX);
        const double s0 = ssim(*noisy, *clean), s1 = ssim(*out, *clean);
        const double plate = plateContrast(*out, *clean);
        std::printf("%s: PSNR %.2f → %.2f dB, SSIM %.3f → %.3f, zone plate kept %.2f\n", l.name, p0, p1, s0,
                    s1, plate);
        EXPECT_GT(p1 - p0, l.psnrGain);
        EXPECT_GT(s1 - s0, l.ssimGain);
        EXPECT_GT(plate, 0.85);
        deviation[i] = estimateNoise(noisy->bufferU16ForRow(0), kW, kH, 4, kW * 4).deviation[0][0];
    }
    // The measured noise follows the level: four times the photons, half
    // the deviation (in square roots, where photon noise is even).
    EXPECT_NEAR(deviation[1] / deviation[0], 2.0, 0.4);
    EXPECT_NEAR(deviation[2] / deviation[1], 2.0, 0.4);
}

// Both strengths 0: the source's own product, bit for bit.
TEST(Denoise, OffIsTheSourceUntouched) {
    const auto noisy = developed(2000, 3, 3);
    const auto out = denoised(noisy, 0, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(test::samplesOf(*out), test::samplesOf(*noisy));
}
