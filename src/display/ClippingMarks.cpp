/*
 * Finds clipped highlights and crushed shadows in a rendering. markClipping lays mark colours over
 * a tile's shown pixels, and clippedShares counts the fraction of each in a linear float buffer.
 * clippedShareText turns such a fraction into the read-out text.
 */
#include "ClippingMarks.h"

#include "input/BitmapReader.h"

#include <algorithm>
#include <cstdio>

namespace orvanta {

void markClipping(const BitmapImage &source, TilePixels &shown) {
    // Cleared first, so every early return leaves the tile unmarked; the source must match the
    // tile in size and be 16-bit or float RGBA.
    shown.marked.clear();
    const bool isFloat = source.bitmapInfo & BitmapImage::kFloatComponents;
    if (!source.data || source.width != shown.width || source.height != shown.height ||
        (isFloat ? source.bitsPerPixel != 128 : source.bitsPerPixel != 64))
        return;
    const auto highlight = [&](const std::uint8_t *row, int x) {
        if (isFloat) {
            const float *p = reinterpret_cast<const float *>(row) + 4 * x;
            return p[0] >= kClippedHighlight || p[1] >= kClippedHighlight || p[2] >= kClippedHighlight;
        }
        // 0.9999 × 65535 truncates to 65528, so a 16-bit sample counts as clipped from 65528 up.
        constexpr auto full = static_cast<std::uint16_t>(kClippedHighlight * 65535.0f);
        const std::uint16_t *p = reinterpret_cast<const std::uint16_t *>(row) + 4 * x;
        return p[0] >= full || p[1] >= full || p[2] >= full;
    };
    for (int y = 0; y < shown.height; ++y) {
        const std::uint8_t *row = source.data + static_cast<std::size_t>(y) * source.bytesPerRow;
        for (int x = 0; x < shown.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * shown.width + x) * 4;
            const std::uint8_t *px = shown.rgbx.data() + i;
            const bool clipped = highlight(row, x);
            // Highlights are judged on the rendered source and shadows on the shown 8-bit pixel; a
            // pixel that is both is marked as a highlight.
            const bool crushed = !clipped && px[0] == 0 && px[1] == 0 && px[2] == 0;
            if (!clipped && !crushed) continue;
            // The copy is made lazily, so a tile with no marks keeps marked empty and costs no
            // copy; only the three colour bytes are then overwritten.
            if (shown.marked.empty()) shown.marked = shown.rgbx; // the first mark of the tile
            const auto &mark = clipped ? kHighlightMark : kShadowMark;
            std::copy(mark.begin(), mark.end(), shown.marked.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

ClippedShares clippedShares(const ImageBuffer &buffer) {
    ClippedShares s;
    if (!buffer.isFloat() || buffer.imageWidth <= 0 || buffer.imageHeight <= 0) return s;
    std::size_t high = 0, low = 0;
    for (int y = 0; y < buffer.imageHeight; ++y) {
        const float *row = buffer.bufferFloatForRow(y);
        for (int x = 0; x < buffer.imageWidth; ++x) {
            const float *p = row + 4 * x;
            const float m = std::max({p[0], p[1], p[2]});
            if (m >= kClippedHighlight)
                ++high;
            else if (m < kCrushedShadow) // NaN is neither
                ++low;
        }
    }
    // Both shares divide by all pixels, e.g. 250 clipped of 100 × 100 gives highlights 0.025.
    const double n = static_cast<double>(buffer.imageWidth) * buffer.imageHeight;
    s.highlights = static_cast<double>(high) / n;
    s.shadows = static_cast<double>(low) / n;
    return s;
}

std::string clippedShareText(double fraction) {
    const double percent = fraction * 100;
    // e.g. 0.025 gives "2.5 %" and 0.0004 gives "< 0.1 %" rather than "0.0 %"; zero itself prints
    // "0.0 %".
    if (percent > 0 && percent < 0.1) return "< 0.1 %";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", percent);
    return text;
}

} // namespace orvanta
