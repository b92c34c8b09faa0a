// Tiles matched to the monitor: our matrix-shaper path against
// LittleCMS's exact conversion, saturated colours beyond the monitor's
// gamut and the deepest shadows included.

#include "display/DisplayColor.h"

#include "color/ProfileManager.h"
#include "input/BitmapReader.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <random>

using namespace orvanta;

TEST(DisplayColor, WithinOneLevelOfTheExactConversionShadowsIncluded) {
    // Linear 16-bit RGBA: a dark ramp, a full ramp, and random colours.
    constexpr int kWidth = 4096;
    auto pixels = std::make_shared<std::vector<std::uint16_t>>(kWidth * 4 * 3);
    std::mt19937 random(7);
    for (int x = 0; x < kWidth; ++x)
        for (int c = 0; c < 3; ++c) {
            (*pixels)[4 * x + c] = static_cast<std::uint16_t>(x / 8); // 0 … 511: the deepest shadows
            (*pixels)[4 * (kWidth + x) + c] = static_cast<std::uint16_t>(x * 16);
            (*pixels)[4 * (2 * kWidth + x) + c] = static_cast<std::uint16_t>(random() & 0xFFFF);
        }
    for (int i = 0; i < 3 * kWidth; ++i)
        (*pixels)[4 * i + 3] = 65535;
    auto image = std::make_shared<BitmapImage>();
    image->width = kWidth;
    image->height = 3;
    image->bitsPerComponent = 16;
    image->bitsPerPixel = 64;
    image->bytesPerRow = kWidth * 8;
    image->bitmapInfo = std::uint32_t(BitmapImage::kAlphaPremultipliedLast) | BitmapImage::kByteOrder16Little;
    image->data = reinterpret_cast<const std::uint8_t *>(pixels->data());
    image->owner = pixels;
    auto bitmap = BitmapReader::create(image);
    auto source = ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
    auto fast = DisplayColor::shared().convert(*bitmap, source);
    ASSERT_TRUE(fast);
    ASSERT_EQ(fast->width, kWidth);

    cmsHPROFILE sRGB = cmsCreate_sRGBProfile();
    cmsHTRANSFORM exact = cmsCreateTransform(static_cast<cmsHPROFILE>(source->csRef()), TYPE_RGBA_16, sRGB,
                                             TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_NOOPTIMIZE | cmsFLAGS_BLACKPOINTCOMPENSATION);
    std::vector<std::uint8_t> expected(kWidth * 3 * 4);
    cmsDoTransform(exact, pixels->data(), expected.data(), kWidth * 3);
    cmsDeleteTransform(exact);
    cmsCloseProfile(sRGB);
    int worst = 0;
    for (int i = 0; i < kWidth * 3; ++i)
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(fast->rgbx[4 * i + c]) - int(expected[4 * i + c])));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(fast->rgbx[3], 255);
}

// A view converts for its own screen's profile: the same tile comes out
// otherwise for a wide-gamut monitor, and the default (sRGB here) is kept
// for views that name none.
TEST(DisplayColor, EachScreenItsOwnProfile) {
    auto pixels = std::make_shared<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{
        20000, 3000, 3000, 65535, 3000, 20000, 3000, 65535}); // a red and a green, linear
    auto image = std::make_shared<BitmapImage>();
    image->width = 2, image->height = 1, image->bitsPerComponent = 16, image->bitsPerPixel = 64;
    image->bytesPerRow = 16;
    image->bitmapInfo = std::uint32_t(BitmapImage::kAlphaPremultipliedLast) | BitmapImage::kByteOrder16Little;
    image->data = reinterpret_cast<const std::uint8_t *>(pixels->data());
    image->owner = pixels;
    auto bitmap = BitmapReader::create(image);
    auto source = ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
    const auto before = DisplayColor::shared().convert(*bitmap, source);
    // A monitor as wide as the source: the colours need less saturating.
    auto wide = DisplayColor::shared().convert(*bitmap, source, source);
    ASSERT_TRUE(before && wide);
    EXPECT_NE(before->rgbx, wide->rgbx);
    EXPECT_LT(wide->rgbx[0], before->rgbx[0]) << "red is less saturated on the wide monitor";
    const auto again = DisplayColor::shared().convert(*bitmap, source);
    EXPECT_EQ(again->rgbx, before->rgbx) << "the default monitor's conversion is untouched";
}
