#pragma once
// A prepared picture for the filter tests and the first engine of a test
// chain, which serves it.

#include "engine/ImageBuffer.h"
#include "engine/TiledEngine.h"

#include <cmath>
#include <memory>
#include <vector>

namespace orvanta::test {

// Smooth luminance with speckled chroma, opaque.
inline std::shared_ptr<ImageBufferU16> picture(int w, int h) {
    auto b = ImageBufferU16::create(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint16_t *p = b->bufferU16ForRow(y, x);
            const double t = std::sin(x * 0.05) * std::cos(y * 0.07);
            p[1] = static_cast<std::uint16_t>(30000 + 8000 * t);
            p[0] = static_cast<std::uint16_t>(p[1] - 4000 + ((x * 7 + y * 13) % 23) * 300); // speckled chroma
            p[2] = static_cast<std::uint16_t>(p[1] + 3000 - ((x * 11 + y * 5) % 19) * 250);
            p[3] = 65535;
        }
    return b;
}

// A 16-bit buffer's samples, row by row (its rows may be apart in memory).
inline std::vector<std::uint16_t> samplesOf(const ImageBuffer &b) {
    std::vector<std::uint16_t> out;
    for (int y = 0; y < b.imageHeight; ++y)
        out.insert(out.end(), b.bufferU16ForRow(y), b.bufferU16ForRow(y) + b.imageWidth * 4);
    return out;
}

// Serves a prepared picture it owns, every tile clean.
class PictureEngine : public TiledEngine {
public:
    explicit PictureEngine(std::shared_ptr<ImageBufferU16> picture)
        : TiledEngine(Size{double(picture->imageWidth), double(picture->imageHeight)}, std::nullopt, false) {
        picture->bufferOwner = this;
        setLocalOutputBuffer(picture);
        for (const auto &t : mainMap().tileMap())
            t->state = tileIsClean;
    }
    void processTile(int, int, int, int, const ImageBuffer *, ImageBuffer *, int) override {}
};

} // namespace orvanta::test
