/*
 * Holds an RGBA image of four 16-bit or four float samples per pixel in a shared FileBackedBuffer,
 * with each row found at cropOffset plus row times rowStepInBytes. Crops are views that share the
 * parent's block and stride and differ only in offset and size, so every per-row routine here
 * fetches rows through rowBytes rather than assuming tight packing. Copies convert between the two
 * sample kinds, and resizing resamples separably through a float intermediate. A per-thread
 * recursive lock guards pixel access, a monitor guards the owner and engine list, and the image
 * can be exported as a bitmap, optionally turned to an EXIF orientation.
 */
#include "ImageBuffer.h"

#include "Resample.h"
#include "color/ColorTransform.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvanta {
namespace {

// Rows are packed with no padding, so a 4000 × 3000 16-bit image has a stride of 32000 bytes and
// needs 96,000,000 bytes. A supplied block may be larger than that, but never smaller.
template <class Buffer>
std::shared_ptr<Buffer> makeBuffer(std::shared_ptr<Buffer> b, int width, int height, int bytesPerPixel,
                                   std::shared_ptr<FileBackedBuffer> data,
                                   std::shared_ptr<IccProfile> profile) {
    // The dimensions are stored in 16-bit fields, so anything outside 0..65535 is refused rather
    // than truncated.
    if (width < 0 || height < 0 || width > 65535 || height > 65535) return nullptr;
    b->imageWidth = static_cast<std::uint16_t>(width);
    b->imageHeight = static_cast<std::uint16_t>(height);
    b->rowStepInBytes = static_cast<std::uint64_t>(width) * bytesPerPixel;
    const std::uint64_t bytes = b->rowStepInBytes * static_cast<std::uint64_t>(height);
    if (data) {
        if (data->length() < bytes) return nullptr; // too small to hold the image
        b->bitmapData = std::move(data);
    } else {
        b->bitmapData = FileBackedBuffer::create(static_cast<std::size_t>(bytes), false);
        if (!b->bitmapData) return nullptr;
    }
    b->bufferProfile = std::move(profile);
    // A fresh buffer has no valid pixels until a producer marks them.
    b->validRegion = Rect::null();
    return b;
}

} // namespace

ImageBuffer::~ImageBuffer() = default;

// The row is not range-checked, so callers keep it within 0..imageHeight-1. Adding cropOffset lets
// a crop view reach its first pixel inside the parent's block.
const std::uint8_t *ImageBuffer::rowBytes(int row) const {
    if (!bitmapData || !bitmapData->bytes()) return nullptr;
    return static_cast<const std::uint8_t *>(bitmapData->bytes()) + cropOffset +
           static_cast<std::uint64_t>(row) * rowStepInBytes;
}
const std::uint16_t *ImageBuffer::bufferU16ForRow(int row) const {
    // Asking for the other sample kind yields null rather than a reinterpretation of the bytes.
    return isFloat_ ? nullptr : reinterpret_cast<const std::uint16_t *>(rowBytes(row));
}
const std::uint16_t *ImageBuffer::bufferU16ForRow(int row, int col) const {
    auto *p = bufferU16ForRow(row);
    // Each pixel spans four samples, so column c starts 4c samples into the row.
    return p ? p + 4 * static_cast<std::ptrdiff_t>(col) : nullptr;
}
const float *ImageBuffer::bufferFloatForRow(int row) const {
    return isFloat_ ? reinterpret_cast<const float *>(rowBytes(row)) : nullptr;
}
const float *ImageBuffer::bufferFloatForRow(int row, int col) const {
    auto *p = bufferFloatForRow(row);
    return p ? p + 4 * static_cast<std::ptrdiff_t>(col) : nullptr;
}

std::shared_ptr<ImageBufferU16> ImageBufferU16::create(int width, int height,
                                                       std::shared_ptr<FileBackedBuffer> usingBuffer,
                                                       std::shared_ptr<IccProfile> profile) {
    // 8 bytes per pixel is four 16-bit samples.
    return makeBuffer(std::shared_ptr<ImageBufferU16>(new ImageBufferU16), width, height, 8,
                      std::move(usingBuffer), std::move(profile));
}

std::shared_ptr<ImageBufferF32> ImageBufferF32::create(int width, int height,
                                                       std::shared_ptr<FileBackedBuffer> usingBuffer,
                                                       std::shared_ptr<IccProfile> profile) {
    // 16 bytes per pixel is four floats.
    return makeBuffer(std::shared_ptr<ImageBufferF32>(new ImageBufferF32), width, height, 16,
                      std::move(usingBuffer), std::move(profile));
}

// Returns an unsized buffer of the same kind, which croppedImageFromBuffer fills in as a view.
std::shared_ptr<ImageBuffer> ImageBufferU16::makeEmpty() const {
    return std::shared_ptr<ImageBufferU16>(new ImageBufferU16);
}
std::shared_ptr<ImageBuffer> ImageBufferF32::makeEmpty() const {
    return std::shared_ptr<ImageBufferF32>(new ImageBufferF32);
}

// When the source has no pixel bytes, the new buffer is returned allocated but unfilled.
std::shared_ptr<ImageBufferU16> ImageBufferU16::initWithCopyFrom(const ImageBuffer &src) {
    auto b = create(src.imageWidth, src.imageHeight, nullptr, src.bufferProfile);
    if (!b || !src.rowBytes(0)) return b;
    for (int y = 0; y < src.imageHeight; ++y) {
        std::uint16_t *out = b->bufferU16ForRow(y);
        if (!src.isFloat()) {
            // Only width × 8 bytes are copied per row, so a crop view with its parent's wider
            // stride still copies correctly.
            std::memcpy(out, src.bufferU16ForRow(y), static_cast<std::size_t>(src.imageWidth) * 8);
        } else {
            const float *in = src.bufferFloatForRow(y);
            for (int i = 0; i < src.imageWidth * 4; ++i)
                out[i] = floatToU16(in[i]);
        }
    }
    return b;
}

std::shared_ptr<ImageBufferF32> ImageBufferF32::initWithCopyFrom(const ImageBuffer &src) {
    auto b = create(src.imageWidth, src.imageHeight, nullptr, src.bufferProfile);
    if (!b || !src.rowBytes(0)) return b;
    for (int y = 0; y < src.imageHeight; ++y) {
        float *out = b->bufferFloatForRow(y);
        if (src.isFloat()) {
            std::memcpy(out, src.bufferFloatForRow(y), static_cast<std::size_t>(src.imageWidth) * 16);
        } else {
            const std::uint16_t *in = src.bufferU16ForRow(y);
            for (int i = 0; i < src.imageWidth * 4; ++i)
                out[i] = in[i] * kU16ToFloat;
        }
    }
    return b;
}

// Refuses unless size and sample kind match and both sides have pixel bytes.
bool ImageBuffer::copyPixelsFrom(const ImageBuffer &other) {
    if (other.imageWidth != imageWidth || other.imageHeight != imageHeight || other.isFloat() != isFloat() ||
        !rowBytes(0) || !other.rowBytes(0))
        return false;
    const std::size_t bytes = static_cast<std::size_t>(imageWidth) * bytesPerPixel();
    constexpr int kRows = 128;
    // Copies in parallel bands of 128 rows. For 3000 rows that gives 24 bands, the last holding 56
    // rows.
    dispatch::apply(static_cast<std::size_t>((imageHeight + kRows - 1) / kRows), [&](std::size_t band) {
        const int first = static_cast<int>(band) * kRows, last = std::min<int>(first + kRows, imageHeight);
        for (int y = first; y < last; ++y)
            std::memcpy(rowBytes(y), other.rowBytes(y), bytes);
    });
    // The valid region and profile follow the pixels only after every band has finished.
    validRegion = other.validRegion;
    bufferProfile = other.bufferProfile;
    return true;
}

// At the same size this is a plain same-kind copy that keeps the valid region.
std::shared_ptr<ImageBuffer> ImageBuffer::resizedImageFromBuffer(int width, int height) const {
    if (width == imageWidth && height == imageHeight) {
        auto copy = copyOfKind(*this);
        if (copy) copy->validRegion = validRegion;
        return copy;
    }
    // A zero target or an empty source gives null, which avoids resampling over nothing.
    if (width <= 0 || height <= 0 || imageWidth == 0 || imageHeight == 0) return nullptr;
    std::shared_ptr<ImageBuffer> out;
    if (isFloat_)
        out = ImageBufferF32::create(width, height, nullptr, bufferProfile);
    else
        out = ImageBufferU16::create(width, height, nullptr, bufferProfile);
    if (!out) return nullptr;
    out->validRegion = validRegion;
    // Two separable passes: along rows into a float image of the new width,
    // then along columns; rows in parallel.
    const auto across = resample::contributions(imageWidth, width),
               down = resample::contributions(imageHeight, height);
    // The intermediate holds the new width by the old height. Shrinking 4000 × 3000 to 2000 wide
    // needs 24 million floats.
    std::vector<float> mid(static_cast<std::size_t>(width) * imageHeight * 4);
    const int srcH = imageHeight;
    dispatch::apply(static_cast<std::size_t>(srcH), [&](std::size_t y) {
        // The source row as floats once, then plain weighted sums.
        std::vector<float> row(static_cast<std::size_t>(imageWidth) * 4);
        // 16-bit samples stay on the 0..65535 scale rather than being normalised, so the final
        // rounding maps straight back to integers.
        if (isFloat_) {
            std::memcpy(row.data(), bufferFloatForRow(static_cast<int>(y)), row.size() * sizeof(float));
        } else {
            const std::uint16_t *in = bufferU16ForRow(static_cast<int>(y));
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = in[i];
        }
        resample::row(row.data(), across, 0, width, mid.data() + y * width * 4);
    });
    const bool toFloat = isFloat_;
    // Output row y is the sum of the intermediate rows starting at c.first, weighted by c.w. Each
    // row is written by exactly one task.
    dispatch::apply(static_cast<std::size_t>(height), [&](std::size_t y) {
        // Whole rows at a time: each tap adds one contiguous row of mid.
        const resample::Contribution &c = down[y];
        std::vector<float> acc(static_cast<std::size_t>(width) * 4, 0.0f);
        for (std::size_t k = 0; k < c.w.size(); ++k) {
            const float wk = c.w[k];
            const float *m = mid.data() + (c.first + k) * static_cast<std::size_t>(width) * 4;
            for (std::size_t i = 0; i < acc.size(); ++i)
                acc[i] += wk * m[i];
        }
        if (toFloat) {
            std::memcpy(out->bufferFloatForRow(static_cast<int>(y)), acc.data(), acc.size() * sizeof(float));
        } else {
            std::uint16_t *p = out->bufferU16ForRow(static_cast<int>(y));
            for (std::size_t i = 0; i < acc.size(); ++i)
                p[i] = static_cast<std::uint16_t>(std::clamp(std::lround(acc[i]), 0L, 65535L));
        }
    });
    return out;
}

// No pixels are copied: the view shares the backing block, stride and profile. It returns null
// when the request misses the image.
std::shared_ptr<const ImageBuffer> ImageBuffer::croppedImageFromBuffer(const Rect &request) const {
    Rect r = request.intersection(extent());
    if (r.isNull()) return nullptr;
    double x = r.origin.x, y = r.origin.y, w = r.size.width, h = r.size.height;
    // A sliver narrower than a pixel becomes the pixel it lies in. (A crop
    // exactly one pixel wide stays where it is: moving it one pixel back
    // made a one-pixel read-out read its diagonal neighbour.)
    if (!isFloat_) {
        // For example, a 16-bit crop at x = 10.3 with width 0.4 becomes column 10 with width 1.
        // Float crops are not widened, so such a sliver truncates to width 0.
        if (w < 1) w = 1, x = std::min(std::floor(x), imageWidth - 1.0);
        if (h < 1) h = 1, y = std::min(std::floor(y), imageHeight - 1.0);
    }
    auto view = makeEmpty();
    view->imageWidth = static_cast<std::uint16_t>(static_cast<std::uint64_t>(w) % 65536);
    view->imageHeight = static_cast<std::uint16_t>(static_cast<std::uint64_t>(h) % 65536);
    view->bitmapData = bitmapData;
    view->bufferProfile = bufferProfile;
    view->rowStepInBytes = rowStepInBytes;
    // The offset is computed in double and truncated, so a fractional origin drops to the pixel
    // boundary. At x = 10, y = 2 with a 32000-byte stride, a 16-bit view starts 80 + 64000 bytes
    // further in.
    view->cropOffset = static_cast<std::uint64_t>(static_cast<double>(cropOffset) + x * bytesPerPixel() +
                                                  y * static_cast<double>(rowStepInBytes));
    view->validRegion = validRegion;
    return view;
}

// Averages a square of side patchSize, halved and rounded down each way, around (x, y) and clipped
// to the image. With patchSize 5 at x = 0, columns 0..2 are used. 16-bit samples are normalised by
// 65535 while float samples are taken as they are.
bool ImageBuffer::sampleValues(int x, int y, int patchSize, double *red, double *green, double *blue,
                               double *alpha) const {
    if (!bitmapData || !bitmapData->bytes() || imageWidth == 0 || imageHeight == 0) return false;
    const int h = patchSize / 2;
    const int r0 = std::max(y - h, 0), r1 = y + h < imageHeight ? y + h : imageHeight - 1;
    const int c0 = std::max(x - h, 0), c1 = x + h < imageWidth ? x + h : imageWidth - 1;
    double sum[4] = {0, 0, 0, 0};
    long n = 0;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c, ++n)
            for (int ch = 0; ch < 4; ++ch)
                sum[ch] += isFloat_ ? bufferFloatForRow(r, c)[ch] : bufferU16ForRow(r, c)[ch] / 65535.0;
    // A centre lying entirely outside the image leaves the patch empty, and no values are written.
    if (n == 0) return false;
    *red = sum[0] / n;
    *green = sum[1] / n;
    *blue = sum[2] / n;
    *alpha = sum[3] / n;
    return true;
}

// The lock is recursive per thread. Relaxed ordering is enough because a thread can only ever see
// its own id, which it stored itself while holding the mutex.
void ImageBuffer::lock(const void *) {
    const auto me = std::this_thread::get_id();
    if (exclusiveOwner_.load(std::memory_order_relaxed) == me) {
        ++exclusiveDepth_;
        return;
    }
    bufferLock_.lock();
    exclusiveOwner_.store(me, std::memory_order_relaxed);
    exclusiveDepth_ = 1;
}

bool ImageBuffer::tryLock(const void *) {
    const auto me = std::this_thread::get_id();
    if (exclusiveOwner_.load(std::memory_order_relaxed) == me) {
        ++exclusiveDepth_;
        return true;
    }
    if (!bufferLock_.try_lock()) return false;
    exclusiveOwner_.store(me, std::memory_order_relaxed);
    exclusiveDepth_ = 1;
    return true;
}

// Must be called by the owning thread once per lock or successful tryLock. The owner id is cleared
// before the mutex is released, so the next holder never sees a stale match.
void ImageBuffer::unlock(const void *) {
    if (--exclusiveDepth_ > 0) return;
    exclusiveOwner_.store(std::thread::id(), std::memory_order_relaxed);
    bufferLock_.unlock();
}

void ImageBuffer::setBufferOwner(const void *engine) {
    std::lock_guard lock(monitor_);
    bufferOwner = engine;
}

// Returns false, meaning writable, for the owner or for an engine that gets or already has a slot.
// The list has fixed slots, and a null entry marks a free one.
bool ImageBuffer::testReadOnlyAndAddToEngineList(const void *engine) {
    std::lock_guard lock(monitor_);
    if (engine == bufferOwner) return false;
    // The search stops at the first free slot or at this engine, whichever comes first.
    auto slot = std::find_if(engineList.begin(), engineList.end(),
                             [&](const void *e) { return e == nullptr || e == engine; });
    if (slot != engineList.end() && *slot == engine) return false;
    // When the list is full, or another engine owns the buffer, the caller is told the buffer is
    // read-only and is not registered.
    if (slot == engineList.end() || bufferOwner) return true;
    *slot = engine;
    return false;
}

// The bitmap points into the buffer's own pixels at row 0, crop offset included, with the buffer's
// stride. Nothing is copied, so later writes to the buffer show through.
std::shared_ptr<const BitmapImage> ImageBuffer::createBitmapImage() const {
    std::lock_guard lock(monitor_);
    if (!bitmapData || !bitmapData->bytes() || imageWidth == 0 || imageHeight == 0) return nullptr;
    auto img = std::make_shared<BitmapImage>();
    img->width = imageWidth;
    img->height = imageHeight;
    img->bitsPerComponent = isFloat_ ? 32 : 16;
    img->bitsPerPixel = isFloat_ ? 128 : 64;
    img->bytesPerRow = rowStepInBytes;
    img->bitmapInfo = BitmapImage::kAlphaPremultipliedLast |
                      (isFloat_ ? BitmapImage::kFloatComponents | BitmapImage::kByteOrder32Little
                                : BitmapImage::kByteOrder16Little);
    img->data = rowBytes(0);
    img->owner = bitmapData; // keeps the backing block alive, not the buffer
    return img;
}

// Converts the pixels in place across the whole image. The buffer's profile becomes the
// destination whether or not a transform was found.
void ImageBuffer::convertToProfile(const std::shared_ptr<IccProfile> &source,
                                   const std::shared_ptr<IccProfile> &destination) {
    std::uint8_t *start = rowBytes(0);
    const bool converted = isFloat()
                               ? convertInPlace(source, destination, reinterpret_cast<float *>(start),
                                                rowStepInBytes, imageWidth, imageHeight)
                               : convertInPlace(source, destination, reinterpret_cast<std::uint16_t *>(start),
                                                rowStepInBytes, imageWidth, imageHeight);
    if (!converted) logMessage("ImageBuffer::convertToProfile: no transform between the two profiles");
    bufferProfile = destination;
}

// Orientations up to 1 and above 8 return the image unturned, and the values above 8 are logged.
// Values 2, 4, 5 and 7 are logged but still rendered.
std::unique_ptr<BitmapReader> ImageBuffer::bitmapForOrientation(int orientation) const {
    auto image = createBitmapImage();
    if (!image) return nullptr;
    if (orientation <= 1) return BitmapReader::create(image);
    if (orientation == 2 || orientation == 4 || orientation == 5 || orientation == 7 || orientation > 8)
        logMessage("Invalid image rotate %i in %s", orientation, "ImageBuffer::bitmapForOrientation");
    if (orientation > 8) return BitmapReader::create(image);
    // Each EXIF orientation rendered upright: out(x, y) = in(sx, sy).
    const int w = image->width, h = image->height, bpp = bytesPerPixel();
    // Orientations 5 to 8 turn the image a quarter, so the output's width and height are
    // exchanged.
    const bool swap = orientation >= 5;
    const int ow = swap ? h : w, oh = swap ? w : h;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(ow) * oh * bpp);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            int sx, sy;
            switch (orientation) {
            case 2:
                sx = w - 1 - x, sy = y;
                break;
            case 3:
                sx = w - 1 - x, sy = h - 1 - y;
                break;
            case 4:
                sx = x, sy = h - 1 - y;
                break;
            case 5:
                sx = y, sy = x;
                break;
            case 6:
                // For orientation 6 on a 4 × 3 image the output is 3 × 4, and its pixel (0, 0)
                // takes source (0, 2), the bottom-left pixel: a clockwise quarter turn.
                sx = y, sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y, sy = h - 1 - x;
                break;
            default:
                sx = w - 1 - y, sy = x;
                break; // 8
            }
            std::memcpy(pixels->data() + (static_cast<std::size_t>(y) * ow + x) * bpp,
                        image->data + static_cast<std::size_t>(sy) * image->bytesPerRow +
                            static_cast<std::size_t>(sx) * bpp,
                        bpp);
        }
    // The copied descriptor gets the new size and a tight stride. Holding the vector as its owner
    // keeps the turned pixels alive as long as the bitmap.
    auto turned = std::make_shared<BitmapImage>(*image);
    turned->width = ow;
    turned->height = oh;
    turned->bytesPerRow = static_cast<std::size_t>(ow) * bpp;
    turned->data = pixels->data();
    turned->owner = pixels;
    return BitmapReader::create(turned);
}

} // namespace orvanta
