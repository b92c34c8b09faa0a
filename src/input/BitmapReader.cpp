/*
 * Reads the pixels of a BitmapImage whose components are 8, 16 or 32 bits in either byte order,
 * with red first or after an alpha or padding channel. getDataProvider decodes the layout from the
 * image's bitmap information into members once and caches the outcome, and each public reader
 * calls it first. readPixel and sample form the general path, which gives normalised doubles with
 * premultiplied colour divided back. The bulk copiers add fast paths for common layouts that
 * produce the same values as that path, fall back to it pixel by pixel, and spread rows over the
 * shared pool through forRowBands.
 */
#include "BitmapReader.h"

#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace orvanta {

// A null image yields a null reader; the layout is not examined until the first read.
std::unique_ptr<BitmapReader> BitmapReader::create(std::shared_ptr<const BitmapImage> image) {
    if (!image) return nullptr;
    std::unique_ptr<BitmapReader> b(new BitmapReader);
    b->myImage = std::move(image);
    return b;
}

bool BitmapReader::getDataProvider(const char *caller) {
    // Only the first call decodes; later calls return its outcome without logging again.
    if (prepared_) return usable_;
    prepared_ = true;
    if (!myImage) {
        logMessage("%s: myImage NULL", caller);
        return false;
    }
    if (!myImage->data) {
        logMessage("%s: Could not get a CGImageGetDataProvider - no image data is available", caller);
        return false;
    }
    if (myImage->bytesPerRow == 0 || myImage->height <= 0) {
        logMessage("%s: Could not get data from CGDataProviderCopyData - zero length buffer", caller);
        return false;
    }
    bitMap = myImage->bitmapInfo;
    bitsPerComponent = myImage->bitsPerComponent;
    bytesPerRow = myImage->bytesPerRow;
    // Components per pixel: for example, 32 bits per pixel of 8-bit components gives 4.
    bufferInc = bitsPerComponent > 0 ? myImage->bitsPerPixel / bitsPerComponent : 0;
    const std::uint32_t alpha = bitMap & BitmapImage::kAlphaMask;
    // prepared_ is already set here, so every later call also fails without decoding again.
    if (alpha > 6) return false; // not a supported layout
    // The "first" kinds (2, 4, 6) put the alpha or padding channel before the colours, so red sits
    // at index 1 and alpha at 0; in every other kind red sits at 0 and alpha at 3.
    static const int kRIndex[7] = {0, 0, 1, 0, 1, 0, 1};
    rIndex = kRIndex[alpha];
    alphaIndex = rIndex == 0 ? 3 : 0;
    // The skip kinds 5 and 6 have a fourth channel, but it is never read as alpha.
    hasAlpha = alpha >= 1 && alpha <= 4;
    premultipliedAlpha = alpha == 1 || alpha == 2;
    switch (bitMap & BitmapImage::kByteOrderMask) {
    case BitmapImage::kByteOrder32Little:
        byteOrder = ByteOrder::Little32;
        break;
    case BitmapImage::kByteOrder16Little:
        byteOrder = ByteOrder::Little16;
        break;
    case BitmapImage::kByteOrder16Big:
        byteOrder = ByteOrder::Big16;
        break;
    case BitmapImage::kByteOrder32Big:
        byteOrder = ByteOrder::Big32;
        break;
    default:
        // With no order flag the layout is treated as big-endian; sample distinguishes only little
        // from big.
        byteOrder = bitsPerComponent == 16 ? ByteOrder::Big16 : ByteOrder::Big32;
    }
    // At least three components are needed because readPixel always reads three colours from
    // rIndex.
    usable_ = (bitsPerComponent == 8 || bitsPerComponent == 16 || bitsPerComponent == 32) && bufferInc >= 3;
    return usable_;
}

double BitmapReader::sample(const std::uint8_t *pixel, int component) const {
    const bool little = byteOrder == ByteOrder::Little32 || byteOrder == ByteOrder::Little16;
    switch (bitsPerComponent) {
    case 8:
        return pixel[component] / 255.0;
    case 16: {
        const std::uint8_t *p = pixel + 2 * component;
        // The two bytes are joined in the image's order: bytes 0xFF, 0x00 read little-endian give
        // 255, which becomes 255/65535.
        const unsigned v = little ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
        return v / 65535.0;
    }
    case 32: {
        const std::uint8_t *p = pixel + 4 * component;
        const std::uint32_t v = little ? (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                          std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24)
                                       : (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                          std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]));
        // Float components are the raw bits reinterpreted and are not scaled, so they may lie
        // outside 0–1.
        if (bitMap & BitmapImage::kFloatComponents) {
            float f;
            std::memcpy(&f, &v, 4);
            return f;
        }
        // Dividing by 2^32 keeps the full-scale value 0xFFFFFFFF just below 1.
        return v * std::ldexp(1.0, -32);
    }
    default:
        return 0;
    }
}

void BitmapReader::readPixel(int col, int row, double rgba[4]) const {
    // No bounds check is made here, so callers must keep col and row inside the image.
    const std::uint8_t *pixel = myImage->data + static_cast<std::size_t>(row) * bytesPerRow +
                                static_cast<std::size_t>(col) * bufferInc * (bitsPerComponent / 8);
    double a = hasAlpha ? sample(pixel, alphaIndex) : 1.0;
    for (int c = 0; c < 3; ++c) {
        double v = sample(pixel, rIndex + c);
        // Premultiplied colour is divided back except at alpha 0, which leaves it as stored.
        if (premultipliedAlpha && a != 0) v /= a;
        rgba[c] = v;
    }
    // Straight alpha (kinds 3 and 4) is read but reported as 1.
    rgba[3] = premultipliedAlpha ? a : 1.0;
}

namespace {
// What the general path below makes of an integer sample of at most 1: the
// same double operations, once per value.
template <unsigned Max> const std::vector<std::uint16_t> &linearTable() {
    // The table is built once per Max on first use.
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(Max + 1);
        for (unsigned v = 0; v <= Max; ++v)
            t[v] = static_cast<std::uint16_t>(std::floor(v / static_cast<double>(Max) * 65535.0));
        return t;
    }();
    return table;
}

// Rows of a copy out are independent: a large picture (an export's) is read
// in bands on the shared pool, a small one on the calling thread.
void forRowBands(int W, int H, const std::function<void(int, int)> &rows) {
    dispatch::applyRowBands(0, H, 128, static_cast<std::size_t>(W), rows);
}
} // namespace

bool BitmapReader::getLinearBuffer(std::uint16_t *dst) {
    // Fails when the layout is unsupported or dst is null, and writes nothing in either case.
    if (!getDataProvider("BitmapReader::getLinearBuffer") || !dst) return false;
    const int W = getWidth(), H = getHeight();
    // Integer samples never exceed 1, so no colour is scaled back, and where
    // no alpha divides them (none, not premultiplied, or 0 or 1) each output
    // depends on its sample alone. Other pixels take the general way.
    if (bitsPerComponent == 8 || bitsPerComponent == 16) {
        const auto &table = bitsPerComponent == 8 ? linearTable<255>() : linearTable<65535>();
        // At zero or full-scale alpha the division in readPixel is skipped or divides by 1, so the
        // table value matches the general path.
        const unsigned opaque = bitsPerComponent == 8 ? 0xffu : 0xffffu;
        const bool little = byteOrder == ByteOrder::Little32 || byteOrder == ByteOrder::Little16;
        const int bytes = bitsPerComponent / 8;
        // Bytes from one pixel to the next.
        const std::size_t step = static_cast<std::size_t>(bufferInc) * bytes;
        auto at = [&](const std::uint8_t *pixel, int component) -> unsigned {
            const std::uint8_t *p = pixel + bytes * component;
            return bytes == 1 ? p[0] : little ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
        };
        forRowBands(W, H, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t *pixel = myImage->data + static_cast<std::size_t>(y) * bytesPerRow;
                // Output rows are packed at W × 3 samples, whatever the source row stride.
                std::uint16_t *o = dst + static_cast<std::size_t>(y) * W * 3;
                for (int x = 0; x < W; ++x, pixel += step, o += 3) {
                    // Straight alpha is ignored here, as in readPixel; only premultiplied pixels
                    // with partial alpha need the division.
                    if (premultipliedAlpha) {
                        const unsigned a = at(pixel, alphaIndex);
                        if (a != 0 && a != opaque) {
                            linearPixel(x, y, o);
                            continue;
                        }
                    }
                    for (int c = 0; c < 3; ++c)
                        o[c] = table[at(pixel, rIndex + c)];
                }
            }
        });
        return true;
    }
    // 32-bit samples can be floats above 1 or below 0, so every pixel goes through the scaling in
    // linearPixel.
    forRowBands(W, H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < W; ++x)
                linearPixel(x, y, dst + (static_cast<std::size_t>(y) * W + x) * 3);
    });
    return true;
}

void BitmapReader::linearPixel(int col, int row, std::uint16_t out[3]) const {
    double p[4];
    readPixel(col, row, p);
    // Over-range colours keep their hue.
    const double m = std::max({p[0], p[1], p[2], 1.0});
    for (int c = 0; c < 3; ++c) {
        const double v = p[c] / m;
        // Negative values become 0.
        out[c] = v < 0 ? 0 : static_cast<std::uint16_t>(std::floor(v * 65535.0));
    }
}

bool BitmapReader::getFloatRGBABuffer(float *dst) {
    if (!getDataProvider("BitmapReader::getFloatRGBABuffer") || !dst) return false;
    const int W = getWidth(), H = getHeight();
    // The renderer's own layout (little-endian float RGBA, alpha last): an
    // opaque pixel is copied as it stands, which is what the general way
    // makes of it; others take the general way.
    if (bitsPerComponent == 32 && (bitMap & BitmapImage::kFloatComponents) &&
        byteOrder == ByteOrder::Little32 && std::endian::native == std::endian::little && bufferInc == 4 &&
        rIndex == 0) {
        forRowBands(W, H, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t *row = myImage->data + static_cast<std::size_t>(y) * bytesPerRow;
                float *o = dst + static_cast<std::size_t>(y) * W * 4;
                // Copies the whole row, W pixels of 16 bytes; this relies on red first, alpha last
                // and four float components, as the condition checks.
                std::memcpy(o, row, static_cast<std::size_t>(W) * 16);
                for (int x = 0; x < W; ++x, o += 4) {
                    if (!premultipliedAlpha) {
                        // Straight or absent alpha is reported as 1, matching readPixel.
                        o[3] = 1.0f;
                    } else if (o[3] != 0.0f && o[3] != 1.0f) {
                        double p[4];
                        readPixel(x, y, p);
                        for (int c = 0; c < 4; ++c)
                            o[c] = static_cast<float>(p[c]);
                    }
                }
            }
        });
        return true;
    }
    // The general path writes W × 4 floats per row, with alpha last.
    forRowBands(W, H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < W; ++x) {
                double p[4];
                readPixel(x, y, p);
                float *o = dst + (static_cast<std::size_t>(y) * W + x) * 4;
                for (int c = 0; c < 4; ++c)
                    o[c] = static_cast<float>(p[c]);
            }
    });
    return true;
}

bool BitmapReader::getPixelValues(int col, int row, double values[4]) {
    // The defaults are filled in first, so every failure returns (0, 0, 0, 1).
    values[0] = values[1] = values[2] = 0;
    values[3] = 1;
    // The bounds use the image's size only, and are checked before the layout is decoded.
    if (col < 0 || row < 0 || col >= getWidth() || row >= getHeight()) return false;
    if (!getDataProvider("BitmapReader::getPixelValues")) {
        logMessage("%s: getDataProvider returned NULL", "BitmapReader::getPixelValues");
        return false;
    }
    readPixel(col, row, values);
    return true;
}

} // namespace orvanta
