// The histogram picture and the view's build loop, without a window.

#include "display/ClippingMarks.h"
#include "display/HistogramBuilder.h"
#include "input/BitmapReader.h"
#include "platform/Dispatch.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

using namespace orvanta;

namespace {

std::shared_ptr<ImageBufferF32> filled(int w, int h, float r, float g, float b) {
    auto buf = ImageBufferF32::create(w, h);
    for (int y = 0; y < h; ++y) {
        float *row = buf->bufferFloatForRow(y);
        for (int x = 0; x < w; ++x) {
            row[4 * x] = r, row[4 * x + 1] = g, row[4 * x + 2] = b, row[4 * x + 3] = 1;
        }
    }
    buf->validRegion = buf->extent();
    return buf;
}

// The colour of a picture pixel, rows counted from the bottom.
std::array<std::uint16_t, 3> at(const ImageBufferU16 &p, int column, int fromBottom) {
    const std::uint16_t *px = p.bufferU16ForRow(p.imageHeight - 1 - fromBottom) + 4 * column;
    return {px[0], px[1], px[2]};
}

using Colour = std::array<std::uint16_t, 3>;
constexpr Colour kBackground{6500, 6500, 6500}, kGrey{20000, 20000, 20000};

} // namespace

TEST(Histogram, BinsBarsAndColours) {
    // Half the pixels mid-grey, a quarter pure red at 0.5, a quarter black.
    auto buf = filled(40, 10, 0.5f, 0.5f, 0.5f);
    for (int y = 5; y < 10; ++y)
        for (int x = 0; x < 40; ++x) {
            float *px = buf->bufferFloatForRow(y) + 4 * x;
            if (x < 20)
                px[1] = px[2] = 0;
            else
                px[0] = px[1] = px[2] = 0;
        }
    auto builder = HistogramBuilder::initWithBuffer(*buf);
    ASSERT_TRUE(builder);
    builder->setOutputSize(Size{598.7, 198.9});
    auto picture = builder->getOutputImage();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->imageWidth, 598);
    EXPECT_EQ(picture->imageHeight, 198);
    const int mid = static_cast<int>(std::pow(0.5f, 0.45454544f) * 598); // 436
    // Red: 300 counts, the tallest; green and blue 200 there.
    EXPECT_EQ(at(*picture, mid, 0), kGrey) << "the bottom row is always grey";
    EXPECT_EQ(at(*picture, mid, 132), kGrey);
    EXPECT_EQ(at(*picture, mid, 133), (Colour{65535, 6500, 6500}));
    EXPECT_EQ(at(*picture, mid, 197), (Colour{65535, 6500, 6500}));
    EXPECT_EQ(at(*picture, mid - 1, 1), kBackground);
    EXPECT_EQ(at(*picture, 0, 50), kGrey)
        << "black: every channel in the first bin, drawn though not scaled by";
    // The copy was the builder's own.
    EXPECT_EQ(buf->bufferFloatForRow(0)[0], 0.5f);

    // Counting: below 0 in the first bin, 1 and above in the last.
    auto odd = filled(3, 1, -0.5f, 1.0f, 7.0f);
    const auto c = HistogramBuilder::counts(*odd, 10);
    EXPECT_EQ(c[0][0], 3u);
    EXPECT_EQ(c[1][9], 3u);
    EXPECT_EQ(c[2][9], 3u);
    EXPECT_EQ(c[3][9], 3u) << "alpha counted too";
}

TEST(Histogram, NoBarsWhenOnlyTheEndBinsHoldCounts) {
    for (float v : {0.0f, 1.0f}) {
        auto builder = HistogramBuilder::initWithBuffer(*filled(8, 8, v, v * 0, v * 0));
        builder->setOutputSize(Size{100, 50});
        auto picture = builder->getOutputImage();
        ASSERT_TRUE(picture);
        for (int col : {0, 1, 50, 98, 99}) {
            EXPECT_EQ(at(*picture, col, 0), kGrey);
            EXPECT_EQ(at(*picture, col, 1), kBackground) << "column " << col << " value " << v;
        }
    }
    auto tiny = HistogramBuilder::initWithBuffer(*filled(2, 2, 0.5f, 0.5f, 0.5f));
    tiny->setOutputSize(Size{4, 10}); // fewer than five bins
    EXPECT_TRUE(tiny->getOutputImage());
}

TEST(Histogram, TheNewestSourceWins) {
    using namespace std::chrono_literals;
    auto updater = HistogramUpdater::create(nullptr);
    // A large first source keeps the loop busy while two more arrive.
    updater->setImage(filled(3000, 2000, 0.1f, 0.1f, 0.1f), Size{100, 50});
    ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return updater->buildsStarted() == 1; }, 60s));
    ASSERT_TRUE(updater->isRunning());
    updater->setImage(filled(16, 16, 0.9f, 0.9f, 0.9f), Size{300, 300});
    updater->setImage(filled(16, 16, 0.5f, 0.5f, 0.5f), Size{300, 300});
    ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return !updater->isRunning(); }, 60s));
    EXPECT_EQ(updater->buildsDone(), 2) << "one further build, with the last source";
    auto picture = updater->picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->imageWidth, 100) << "the size of the loop's start";
    const int mid = static_cast<int>(std::pow(0.5f, 0.45454544f) * 100);
    EXPECT_EQ(at(*picture, mid, 49), kGrey) << "mid-grey, grey to the top";

    updater->setImage(nullptr, Size{100, 50});
    EXPECT_FALSE(updater->isRunning());
    EXPECT_EQ(updater->picture(), picture) << "a null source changes nothing";
}

// Clipping as the histogram reads it (any channel at white; every channel
// below black's threshold) and as the view marks a tile: the clipped pixel
// red, the one shown black blue, nothing else touched; no copy for a tile
// without either.
TEST(Clipping, SharesAndTileMarks) {
    auto buf = filled(10, 10, 0.5f, 0.5f, 0.5f);
    float *row = buf->bufferFloatForRow(0);
    row[0] = 1.0f;                               // one channel at white
    row[4 + 2] = 3.0f;                           // above it (a float rendering)
    row[8] = row[9] = row[10] = 0.0001f;         // black on screen
    row[12] = 0.0001f, row[13] = row[14] = 0.3f; // dark red, not black
    row[16] = std::nanf("");                     // neither
    const ClippedShares s = clippedShares(*buf);
    EXPECT_DOUBLE_EQ(s.highlights, 0.02);
    EXPECT_DOUBLE_EQ(s.shadows, 0.01);
    EXPECT_EQ(clippedShareText(0.0004), "< 0.1 %");
    EXPECT_EQ(clippedShareText(0.025), "2.5 %");

    // A 3 × 1 tile of 16-bit RGBA: clipped, black on screen, ordinary.
    const std::uint16_t source[12] = {65535, 100, 100, 65535, 2, 2, 2, 65535, 30000, 30000, 30000, 65535};
    BitmapImage image;
    image.width = 3, image.height = 1, image.bitsPerComponent = 16, image.bitsPerPixel = 64;
    image.bytesPerRow = sizeof source;
    image.data = reinterpret_cast<const std::uint8_t *>(source);
    TilePixels shown;
    shown.width = 3, shown.height = 1;
    shown.rgbx = {250, 20, 20, 255, 0, 0, 0, 255, 128, 128, 128, 255};
    markClipping(image, shown);
    ASSERT_EQ(shown.marked.size(), shown.rgbx.size());
    EXPECT_EQ(std::vector<std::uint8_t>(shown.marked.begin(), shown.marked.begin() + 3),
              std::vector<std::uint8_t>(kHighlightMark.begin(), kHighlightMark.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(shown.marked.begin() + 4, shown.marked.begin() + 7),
              std::vector<std::uint8_t>(kShadowMark.begin(), kShadowMark.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(shown.marked.begin() + 8, shown.marked.end()),
              (std::vector<std::uint8_t>{128, 128, 128, 255}));

    const std::uint16_t plain[4] = {30000, 30000, 30000, 65535};
    image.width = 1, image.bytesPerRow = sizeof plain;
    image.data = reinterpret_cast<const std::uint8_t *>(plain);
    shown.width = 1, shown.rgbx = {128, 128, 128, 255};
    markClipping(image, shown);
    EXPECT_TRUE(shown.marked.empty());
}
