#pragma once
// Clipping in a rendering, for the view's indicators and the histogram's
// read-out. A highlight is clipped where any channel of the rendering
// reached full scale (99.99 % of it: the rendering's white, whatever its
// tone curve); a shadow is crushed where the picture shows black, every
// channel below 2^-12.69 of white in linear light (what 8-bit sRGB shows as
// 0). Any thread.

#include "display/TiledLayer.h"
#include "engine/ImageBuffer.h"

#include <array>
#include <cstdint>
#include <string>

namespace orvanta {

struct BitmapImage;

// Linear-light thresholds.
constexpr float kClippedHighlight = 0.9999f;
constexpr float kCrushedShadow = 0.000151f; // 2^-12.69

// The colours the view marks clipping with: red and blue, as peers mark it.
constexpr std::array<std::uint8_t, 3> kHighlightMark{255, 0, 0};
constexpr std::array<std::uint8_t, 3> kShadowMark{0, 64, 255};

// Fills shown.marked with the shown pixels where clipped highlights (from
// the rendered source, 16-bit or float RGBA) and crushed shadows (shown
// black) are marked; leaves it empty when the tile has neither, or when the
// source's layout is not one the view shows.
void markClipping(const BitmapImage &source, TilePixels &shown);

struct ClippedShares {
    double highlights = 0, shadows = 0; // fractions of the pixels
};
// Of a linear float RGBA buffer.
ClippedShares clippedShares(const ImageBuffer &floatBuffer);
// "2.5 %"; a few clipped pixels are "< 0.1 %", not nothing.
std::string clippedShareText(double fraction);

} // namespace orvanta
