/*
 * Tests the reading of BitmapImage layouts into 16-bit linear and float RGBA buffers, and the
 * ImageBuffer operations built on its storage. These are crop views, 16-bit/float conversion,
 * patch averages, the read-only engine registry, export and orientation, and resampling. TileMap's
 * tile geometry, regions and dirty/clean states are checked as well. The bitmap helper wraps a
 * byte vector as a four-component, tightly packed image. Several tests take per-pixel
 * getPixelValues as the reference for the bulk conversion paths, so those paths must match it
 * exactly.
 */
#include "engine/ImageBuffer.h"

#include "engine/Resample.h"
#include "engine/TileMap.h"
#include "input/BitmapReader.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace orvanta;

namespace {
// Always four components of bpc bits, with rows unpadded. The shared vector is kept as owner, so
// data stays valid for the image's lifetime.
std::shared_ptr<BitmapImage> bitmap(int w, int h, int bpc, std::uint32_t info,
                                    std::vector<std::uint8_t> bytes) {
    auto store = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    auto img = std::make_shared<BitmapImage>();
    img->width = w;
    img->height = h;
    img->bitsPerComponent = bpc;
    img->bitsPerPixel = 4 * bpc;
    img->bytesPerRow = static_cast<std::size_t>(w) * 4 * bpc / 8;
    img->bitmapInfo = info;
    img->data = store->data();
    img->owner = store;
    return img;
}
// The raw bytes of the floats, in host byte order.
std::vector<std::uint8_t> floats(std::initializer_list<float> v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
}
} // namespace

TEST(BitmapReader, Conversions) {
    // Float, little-endian, alpha skipped last: (2.0, 1.0, 0.5) keeps its hue.
    auto f = BitmapReader::create(bitmap(1, 1, 32,
                                         BitmapImage::kFloatComponents | BitmapImage::kByteOrder32Little |
                                             BitmapImage::kAlphaNoneSkipLast,
                                         floats({2.0f, 1.0f, 0.5f, 1.0f})));
    std::uint16_t rgb[3];
    ASSERT_TRUE(f->getLinearBuffer(rgb));
    // Above 1, the colours are divided by their largest: floor(1.0 / 2.0 × 65535) = 32767, and
    // floor(0.5 / 2.0 × 65535) = 16383.
    EXPECT_EQ(rgb[0], 65535);
    EXPECT_EQ(rgb[1], 32767);
    EXPECT_EQ(rgb[2], 16383);

    // Premultiplied 8-bit, alpha last: red 0.25 at alpha 0.5 reads as 0.5.
    auto p = BitmapReader::create(bitmap(1, 1, 8, BitmapImage::kAlphaPremultipliedLast, {64, 0, 0, 128}));
    float rgba[4];
    ASSERT_TRUE(p->getFloatRGBABuffer(rgba));
    EXPECT_NEAR(rgba[0], (64 / 255.0) / (128 / 255.0), 1e-6);
    EXPECT_NEAR(rgba[3], 128 / 255.0, 1e-6);
    ASSERT_TRUE(p->getLinearBuffer(rgb));
    // The unpremultiplied 0.5 gives floor(32767.5) = 32767.
    EXPECT_EQ(rgb[0], static_cast<int>(std::floor(0.5 * 65535)));

    // Alpha first: red is the second component; 16-bit big-endian by default.
    auto a = BitmapReader::create(
        bitmap(1, 1, 16, BitmapImage::kAlphaFirst, {0xff, 0xff, 0x80, 0x00, 0x40, 0x00, 0x20, 0x00}));
    double v[4];
    ASSERT_TRUE(a->getPixelValues(0, 0, v));
    EXPECT_NEAR(v[0], 0x8000 / 65535.0, 1e-9);
    EXPECT_NEAR(v[2], 0x2000 / 65535.0, 1e-9);
    // Outside the 1 × 1 image, the call fails and fills v with 0 for the colours and 1 for alpha.
    EXPECT_FALSE(a->getPixelValues(1, 0, v));
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[3], 1);

    // Creation succeeds for alpha kind 7, but conversion then fails; only a null image makes
    // create itself fail.
    auto bad = BitmapReader::create(bitmap(1, 1, 8, 7, {1, 2, 3, 4}));
    EXPECT_FALSE(bad->getLinearBuffer(rgb)) << "alpha kinds above 6 are not supported";
    EXPECT_FALSE(BitmapReader::create(nullptr));
}

// Integer layouts take a shorter way to the 16-bit buffer: it must give what
// the sample-by-sample reading gives, for every sample value and layout.
TEST(BitmapReader, LinearBufferOfEveryIntegerSampleAsReadOneByOne) {
    const struct {
        int bpc;
        std::uint32_t info;
    } layouts[] = {
        {16, BitmapImage::kAlphaNoneSkipLast},
        {16, std::uint32_t{BitmapImage::kAlphaFirst} | BitmapImage::kByteOrder16Little},
        {16, std::uint32_t{BitmapImage::kAlphaLast} | BitmapImage::kByteOrder16Big},
        {8, BitmapImage::kAlphaNoneSkipFirst},
        {8, BitmapImage::kAlphaLast},
        // Premultiplied: alpha p / 8 is 0, full and partial across the image.
        {16, std::uint32_t{BitmapImage::kAlphaPremultipliedLast} | BitmapImage::kByteOrder16Little},
        {8, BitmapImage::kAlphaPremultipliedFirst},
    };
    for (const auto &l : layouts) {
        // 65536 pixels at 16 bits and 256 at 8 bits, so p runs through every sample value of its
        // width.
        const int w = 256, h = l.bpc == 16 ? 256 : 1;
        // Pixel p holds p, its complement, a scrambled p and p / 8: every
        // value in every colour channel.
        const bool little = (l.info & BitmapImage::kByteOrderMask) == BitmapImage::kByteOrder16Little;
        std::vector<std::uint8_t> data;
        for (unsigned p = 0; p < static_cast<unsigned>(w * h); ++p)
            for (unsigned v : {p, ~p, p * 40503u,
                               p < 300                                ? 0u
                               : p > 65000 || (l.bpc == 8 && p > 200) ? 0xffffu
                                                                      : p >> 3}) {
                // The mask keeps the low bits that the sample width holds; ~p and the product are
                // cut to 16 or 8 bits here.
                v &= l.bpc == 16 ? 0xffffu : 0xffu;
                if (l.bpc == 8)
                    data.push_back(static_cast<std::uint8_t>(v));
                else if (little)
                    data.insert(data.end(),
                                {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
                else
                    data.insert(data.end(),
                                {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
            }
        auto image = BitmapReader::create(bitmap(w, h, l.bpc, l.info, data));
        std::vector<std::uint16_t> fast(static_cast<std::size_t>(w) * h * 3);
        ASSERT_TRUE(image->getLinearBuffer(fast.data()));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double v[4];
                ASSERT_TRUE(image->getPixelValues(x, y, v));
                // m is the largest colour or 1. Unpremultiplied values above 1 (small alpha) are
                // scaled down together, keeping the hue, as in the (2.0, 1.0, 0.5) case.
                const double m = std::max({v[0], v[1], v[2], 1.0});
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(fast[(static_cast<std::size_t>(y) * w + x) * 3 + c],
                              static_cast<std::uint16_t>(std::floor(v[c] / m * 65535.0)))
                        << l.bpc << "-bit layout " << l.info << " at " << x << "," << y;
            }
    }
}

// The renderer's float layout is copied to the float buffer row by row: it
// must give what reading pixel by pixel gives, alpha or not.
TEST(BitmapReader, FloatBufferOfTheRenderersLayoutAsReadOneByOne) {
    // One alpha per column, including 0, above 1 and negative, so premultiplied layouts meet
    // division by 0 and by odd values.
    const std::vector<float> alphas = {1.0f, 0.0f, 0.5f, 0.25f, 1.0f, 3.0f, -0.5f, 1.0f};
    for (std::uint32_t alpha : {BitmapImage::kAlphaPremultipliedLast, BitmapImage::kAlphaLast,
                                BitmapImage::kAlphaNoneSkipLast, BitmapImage::kAlphaPremultipliedFirst}) {
        const int w = static_cast<int>(alphas.size()), h = 3;
        std::vector<float> px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px.insert(px.end(), {0.1f * x - 0.2f, 2.5f * y, 0.7f, alphas[static_cast<std::size_t>(x)]});
        std::vector<std::uint8_t> bytes(px.size() * 4);
        std::memcpy(bytes.data(), px.data(), bytes.size());
        auto image = BitmapReader::create(
            bitmap(w, h, 32, alpha | BitmapImage::kFloatComponents | BitmapImage::kByteOrder32Little, bytes));
        // Prefilled with -9 so that any entry left unwritten shows up as a mismatch.
        std::vector<float> out(px.size(), -9.0f);
        ASSERT_TRUE(image->getFloatRGBABuffer(out.data()));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double v[4];
                ASSERT_TRUE(image->getPixelValues(x, y, v));
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(out[(static_cast<std::size_t>(y) * w + x) * 4 + c], static_cast<float>(v[c]))
                        << "layout " << alpha << " at " << x << "," << y << " channel " << c;
            }
    }
}

TEST(ImageBuffer, CropViewsShareAndClip) {
    auto b = ImageBufferU16::create(1000, 300);
    ASSERT_TRUE(b);
    // 1000 pixels × 8 bytes.
    EXPECT_EQ(b->rowStepInBytes, 8000u);
    auto view = b->croppedImageFromBuffer(Rect(10, 20, 100, 50));
    ASSERT_TRUE(view);
    // The offset is in bytes: 10 × 8 + 20 × 8000 = 160080.
    EXPECT_EQ(view->cropOffset, 10u * 8 + 20u * 8000);
    EXPECT_EQ(view->rowStepInBytes, 8000u);
    EXPECT_EQ(view->imageWidth, 100);
    view->bufferU16ForRow(0, 0)[0] = 4242;
    EXPECT_EQ(b->bufferU16ForRow(20, 10)[0], 4242) << "writes go through to the parent";

    struct Case {
        Rect request, expected;
    } cases[] = {
        {Rect(900, 0, 500, 10), Rect(900, 0, 100, 10)},     // wider than the buffer: clipped
        {Rect(-5, -5, 20, 20), Rect(0, 0, 15, 15)},         // starts outside
        {Rect(999.5, 10, 0.5, 10), Rect(998.5, 10, 1, 10)}, // a sliver at the edge: one whole pixel
    };
    for (const auto &c : cases) {
        auto v = b->croppedImageFromBuffer(c.request);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->imageWidth, static_cast<int>(c.expected.size.width)) << c.request.description();
        EXPECT_EQ(v->imageHeight, static_cast<int>(c.expected.size.height)) << c.request.description();
    }
    EXPECT_FALSE(b->croppedImageFromBuffer(Rect(2000, 0, 10, 10))) << "nothing of it inside";
    EXPECT_FALSE(b->bufferFloatForRow(0)) << "the float accessor answers only on float buffers";
}

TEST(ImageBuffer, ConversionsUseThe65325Factor) {
    auto f = ImageBufferF32::create(2, 1);
    float *p = f->bufferFloatForRow(0);
    const float in[8] = {1.0f, 0.5f, 0.0f, 1.0f, 1.01f, -0.2f, 2.0f, 0.25f};
    std::memcpy(p, in, sizeof in);
    auto u = ImageBufferU16::initWithCopyFrom(*f);
    ASSERT_TRUE(u);
    // Float to 16 bits multiplies by 65325 and rounds: 1.0 → 65325, and 0.5 → 32662.5 → 32663.
    EXPECT_EQ(u->bufferU16ForRow(0)[0], 65325);
    EXPECT_EQ(u->bufferU16ForRow(0)[1], 32663);
    EXPECT_EQ(u->bufferU16ForRow(0)[4], 65535) << "1.01 × 65325 clamps";
    EXPECT_EQ(u->bufferU16ForRow(0)[5], 0) << "negatives clamp to 0";
    auto back = ImageBufferF32::initWithCopyFrom(*u);
    // kU16ToFloat inverts that factor, so 65325 returns to 1.0, and 65535 reads as about 1.0032.
    EXPECT_FLOAT_EQ(back->bufferFloatForRow(0)[0], 1.0f);
    EXPECT_NEAR(back->bufferFloatForRow(0)[4], 65535 * kU16ToFloat, 1e-6f);
    EXPECT_NEAR(65535 * kU16ToFloat, 1.0032, 1e-4);
}

TEST(ImageBuffer, PatchAverages) {
    auto b = ImageBufferU16::create(10, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            std::uint16_t *p = b->bufferU16ForRow(y, x);
            p[0] = static_cast<std::uint16_t>(x * 1000);
            p[1] = static_cast<std::uint16_t>(y * 1000);
            p[2] = 65535;
            p[3] = 0;
        }
    double r, g, bl, a;
    ASSERT_TRUE(b->sampleValues(0, 0, 5, &r, &g, &bl, &a));
    // A size-5 patch at the corner is clipped to pixels 0…2. The mean red of 0, 1000 and 2000 is
    // 1000, divided by 65535.
    EXPECT_NEAR(r, 1000.0 / 65535, 1e-12) << "the corner averages pixels 0…2 in both directions";
    EXPECT_NEAR(g, 1000.0 / 65535, 1e-12);
    EXPECT_NEAR(bl, 1.0, 1e-12);
    ASSERT_TRUE(b->sampleValues(9, 9, 3, &r, &g, &bl, &a));
    // A size-3 patch at (9, 9) covers columns 8 and 9: (8000 + 9000) / 2 = 8500.
    EXPECT_NEAR(r, 8500.0 / 65535, 1e-12);
}

TEST(ImageBuffer, ReadOnlyRegistry) {
    auto b = ImageBufferU16::create(4, 4);
    // The ints serve only as distinct addresses standing for engines.
    int engines[40];
    for (int i = 0; i < 32; ++i)
        EXPECT_FALSE(b->testReadOnlyAndAddToEngineList(&engines[i])) << i;
    EXPECT_FALSE(b->testReadOnlyAndAddToEngineList(&engines[5])) << "already registered";
    EXPECT_TRUE(b->testReadOnlyAndAddToEngineList(&engines[32])) << "the thirty-third is told read-only";
    auto owned = ImageBufferU16::create(4, 4);
    owned->bufferOwner = &engines[0];
    EXPECT_FALSE(owned->testReadOnlyAndAddToEngineList(&engines[0])) << "never the owner";
    EXPECT_TRUE(owned->testReadOnlyAndAddToEngineList(&engines[1]));
}

TEST(ImageBuffer, ImagesAndOrientations) {
    auto b = ImageBufferU16::create(300, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            std::uint16_t *p = b->bufferU16ForRow(y, x);
            p[0] = static_cast<std::uint16_t>(x), p[1] = static_cast<std::uint16_t>(y), p[2] = 0,
            p[3] = 65535;
        }
    // The bitmap wraps the buffer's own memory, and a zero-width buffer gives none.
    auto img = b->createBitmapImage();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->data, reinterpret_cast<const std::uint8_t *>(b->bufferU16ForRow(0))) << "no copy";
    EXPECT_FALSE(ImageBufferU16::create(0, 10)->createBitmapImage());

    // Where the stored top-left pixel (0, 0) lands for each orientation,
    // and the size of the result.
    struct Case {
        int orientation, w, h, x00, y00;
    } cases[] = {{1, 300, 200, 0, 0}, {2, 300, 200, 299, 0}, {3, 300, 200, 299, 199}, {4, 300, 200, 0, 199},
                 {5, 200, 300, 0, 0}, {6, 200, 300, 199, 0}, {7, 200, 300, 199, 299}, {8, 200, 300, 0, 299}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.orientation);
        // LogCapture collects the log messages of one orientation, to see whether the rotation
        // warning appears.
        LogCapture log;
        auto turned = b->bitmapForOrientation(c.orientation);
        ASSERT_TRUE(turned);
        EXPECT_EQ(turned->getWidth(), c.w);
        EXPECT_EQ(turned->getHeight(), c.h);
        double v[4];
        ASSERT_TRUE(turned->getPixelValues(c.x00, c.y00, v));
        // The stored top-left pixel has red x = 0 and green y = 0, so finding both at 0 at the
        // expected point places it.
        EXPECT_EQ(std::lround(v[0] * 65535), 0);
        EXPECT_EQ(std::lround(v[1] * 65535), 0);
        const bool mirrored =
            c.orientation == 2 || c.orientation == 4 || c.orientation == 5 || c.orientation == 7;
        EXPECT_EQ(log.contains("Invalid image rotate"), mirrored);
    }
}

TEST(ImageBuffer, Resampling) {
    auto b = ImageBufferU16::create(400, 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            std::uint16_t *p = b->bufferU16ForRow(y, x);
            p[0] = 20000, p[1] = static_cast<std::uint16_t>(x * 100), p[2] = 65535, p[3] = 65535;
        }
    b->validRegion = Rect(0, 0, 400, 300);
    // A reduction of 4 in each direction.
    auto small = b->resizedImageFromBuffer(100, 75);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->imageWidth, 100);
    EXPECT_EQ(small->validRegion, Rect(0, 0, 400, 300)) << "the valid region is kept as it was";
    EXPECT_EQ(small->bufferU16ForRow(40, 50)[0], 20000) << "flat areas stay flat";
    EXPECT_EQ(small->bufferU16ForRow(40, 50)[2], 65535) << "no overshoot past full scale on a flat maximum";
    // Output x = 50 centres on source x = 50 × 4 + 1.5 = 201.5, so green is near 20150.
    EXPECT_NEAR(small->bufferU16ForRow(40, 50)[1], 50 * 4 * 100 + 150, 200) << "a ramp keeps its slope";
    auto same = b->resizedImageFromBuffer(400, 300);
    // At the same size, a sample is unchanged: x = 10 gives 10 × 100.
    EXPECT_EQ(same->bufferU16ForRow(10, 10)[1], 1000);
}

// The pass along a row gives each output pixel the same sums whether it is
// resampled with its neighbours (two at a time) or alone, shrinking (taps of
// differing counts, clamped at the ends) and enlarging.
TEST(ImageBuffer, RowResamplingTogetherEqualsAlone) {
    const int inW = 301;
    std::vector<float> in(inW * 4);
    std::uint32_t seed = 5;
    for (float &v : in) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 16);
    }
    for (int outW : {37, 64, 700}) {
        // The taps for each output pixel of a 301 → outW row: 37 and 64 shrink, 700 enlarges.
        const auto across = resample::contributions(inW, outW);
        std::vector<float> together(outW * 4, -1.0f), alone(outW * 4, -2.0f);
        // The two outputs are prefilled with different values, and memcmp compares them bit for
        // bit, so an unwritten pixel or any difference in float rounding fails the test.
        resample::row(in.data(), across, 0, outW, together.data());
        for (int x = 0; x < outW; ++x)
            resample::row(in.data(), across, x, x + 1, alone.data());
        ASSERT_EQ(0, std::memcmp(together.data(), alone.data(), together.size() * sizeof(float))) << outW;
    }
}

// Tiles are 512 pixels across, so 513 needs a second tile while 512 fits in one.
TEST(TileMap, Geometry) {
    struct Case {
        double w, h;
        int xTiles, yTiles;
    } cases[] = {{1000, 600, 2, 2}, {512, 512, 1, 1}, {513, 512, 2, 1}, {1, 1, 1, 1}};
    for (const auto &c : cases) {
        TileMap m(Size{c.w, c.h});
        EXPECT_EQ(m.xTiles(), c.xTiles) << c.w;
        EXPECT_EQ(m.yTiles(), c.yTiles) << c.h;
        EXPECT_EQ(m.tileMap().size(), static_cast<std::size_t>(c.xTiles * c.yTiles));
    }
    TileMap m(Size{1000, 600});
    // The last tile holds the remainder: 1000 - 512 = 488 by 600 - 512 = 88.
    EXPECT_EQ(m.getTileTracker(1, 1)->location, Rect(512, 512, 488, 88));
    EXPECT_FALSE(m.getTileTracker(2, 0));
    EXPECT_FALSE(m.getTileTracker(-1, 0));

    struct RegionCase {
        Rect r;
        TileRegion expected;
    } regions[] = {
        {Rect(100, 100, 10, 10), {3, 0, 0, 0, 0}},
        {Rect(0, 0, 512, 512), {3, 0, 0, 1, 1}}, // the "+ 1": ends on a boundary, takes the next tile
        {Rect(0, 0, 510, 510), {3, 0, 0, 0, 0}},
        {Rect::null(), TileRegion::none(3)}, // nothing is not everything
        {Rect::infinite(), {3, -1, -1, -1, -1}},
        {Rect(5, 5, 0, 10), TileRegion::none(3)},
    };
    // The first field of each expected region is the level passed in (3); -1 bounds come only from
    // an infinite rect.
    for (const auto &c : regions)
        EXPECT_EQ(m.regionForRect(c.r, 3), c.expected) << c.r.description();
    EXPECT_EQ(m.rectForRegion({0, 1, 1, 1, 1}), Rect(512, 512, 488, 88));
    EXPECT_EQ(m.rectForRegion({0, -1, -1, -1, -1}), Rect(0, 0, 1000, 600)) << "every tile: the whole image";
    EXPECT_TRUE(m.rectForRegion(TileRegion::none(0)).isNull());
    EXPECT_FALSE(m.isCleanInRect(Rect::null()));

    auto a = m.getTileTracker(0, 0), b = m.getTileTracker(1, 0);
    // The two trackers differ in size and in the fractions of their origins, yet they compare
    // equal and share the hash 1024 | (512 << 12) = 2098176.
    TileTracker twin;
    twin.location = Rect(1024, 512, 5, 5);
    TileTracker other;
    other.location = Rect(1024.7, 512.2, 1, 1);
    EXPECT_TRUE(twin.isEqual(other));
    EXPECT_EQ(twin.hash(), other.hash());
    EXPECT_EQ(twin.hash(), static_cast<std::size_t>(1024 | (512 << 12)));
    EXPECT_FALSE(a->isEqual(*b));

    // A fresh map is not clean; once every tile is clean, one tile set dirty makes a dirty list of
    // one. resetTiles then makes all four tiles dirty again.
    EXPECT_FALSE(m.isClean());
    for (const auto &t : m.tileMap())
        t->state = tileIsClean;
    EXPECT_TRUE(m.isClean());
    EXPECT_TRUE(m.isCleanInRect(Rect(0, 0, 100, 100)));
    m.getTileTracker(1, 1)->state = tileIsDirty;
    EXPECT_EQ(m.dirtyList().size(), 1u);
    m.resetTiles();
    EXPECT_EQ(m.dirtyList().size(), 4u) << "rebuilt dirty";
}
