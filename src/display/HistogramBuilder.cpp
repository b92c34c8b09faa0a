/*
 * Draws the RGB histogram picture and keeps it current. HistogramBuilder copies a buffer to float
 * and applies a 1/2.2 power once. It then counts each channel into one bin per column and scales
 * the bars against the tallest middle bin. HistogramUpdater keeps the newest source under its lock
 * and runs one build loop at a time on the global queue until no newer source is pending, then
 * posts updateDone to the main queue.
 */
#include "HistogramBuilder.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

std::unique_ptr<HistogramBuilder> HistogramBuilder::initWithBuffer(const ImageBuffer &buffer) {
    auto copy = ImageBufferF32::initWithCopyFrom(buffer);
    if (!copy) return nullptr;
    auto b = std::make_unique<HistogramBuilder>();
    b->theBuffer_ = std::move(copy);
    return b;
}

std::array<std::vector<std::uint32_t>, 4> HistogramBuilder::counts(const ImageBuffer &buffer, int bins) {
    std::array<std::vector<std::uint32_t>, 4> c;
    for (auto &ch : c)
        ch.assign(static_cast<std::size_t>(std::max(bins, 0)), 0);
    if (bins <= 0 || !buffer.isFloat()) return c;
    for (int y = 0; y < buffer.imageHeight; ++y) {
        const float *row = buffer.bufferFloatForRow(y);
        for (int x = 0; x < 4 * buffer.imageWidth; ++x) {
            const float v = row[x];
            // Below 0 (and NaN) in the first bin, 1 and above in the last.
            const int i = v > 0 ? std::min(static_cast<int>(v * static_cast<float>(bins)), bins - 1) : 0;
            // Samples run R, G, B, A, so x & 3 picks the channel.
            ++c[x & 3][static_cast<std::size_t>(i)];
        }
    }
    return c;
}

std::shared_ptr<ImageBufferU16> HistogramBuilder::getOutputImage() {
    const int n = static_cast<int>(outputSize_.width), h = static_cast<int>(outputSize_.height);
    if (!theBuffer_ || n < 1 || h < 1) return nullptr;
    // The flag makes a second call reuse the already raised copy instead of applying the power
    // twice.
    if (!gammaApplied_) {
        gammaApplied_ = true;
        for (int y = 0; y < theBuffer_->imageHeight; ++y) {
            float *row = theBuffer_->bufferFloatForRow(y);
            for (int x = 0; x < 4 * theBuffer_->imageWidth; ++x)
                row[x] = std::pow(row[x], 0.45454544f);
        }
    }
    const auto c = counts(*theBuffer_, n);
    std::uint32_t m = 0;
    // The two bins at each end are left out of the maximum, so piles at black or white do not set
    // the scale; their bars are cut off at the top row.
    for (int i = 2; i <= n - 3; ++i)
        for (int ch = 0; ch < 3; ++ch)
            m = std::max(m, c[ch][static_cast<std::size_t>(i)]);
    // With no counts in the middle bins the scale would be infinite: no
    // bars then, only the grey bottom row.
    const float scale = m ? static_cast<float>(h) / static_cast<float>(m) : 0.0f;

    auto out = ImageBufferU16::create(n, h);
    if (!out) return nullptr;
    constexpr std::uint16_t kOff = 6500, kOn = 65535, kAll = 20000;
    for (int i = 0; i < n; ++i) {
        // With h 100 and a tallest middle count of 500, scale is 0.2, so a count of 250 lights
        // rows 0 to 50.
        const auto bar = [&](int ch) { return static_cast<int>(static_cast<float>(c[ch][i]) * scale); };
        const int r = bar(0), g = bar(1), b = bar(2);
        for (int j = 0; j < h; ++j) {
            // Rows are flipped so j = 0 is the bottom row; since a zero bar still satisfies r >=
            // 0, that row is always lit grey.
            std::uint16_t *px = out->bufferU16ForRow(h - 1 - j) + 4 * i;
            const bool R = r >= j, G = g >= j, B = b >= j;
            if (R && G && B) {
                px[0] = px[1] = px[2] = kAll;
            } else {
                px[0] = R ? kOn : kOff;
                px[1] = G ? kOn : kOff;
                px[2] = B ? kOn : kOff;
            }
            px[3] = 65535;
        }
    }
    out->validRegion = out->extent();
    return out;
}

} // namespace orvanta

#include "platform/Dispatch.h"

namespace orvanta {

std::shared_ptr<HistogramUpdater> HistogramUpdater::create(std::function<void()> updateDone) {
    return std::shared_ptr<HistogramUpdater>(new HistogramUpdater(std::move(updateDone)));
}

void HistogramUpdater::setImage(std::shared_ptr<ImageBuffer> buffer, Size outputSize) {
    {
        std::lock_guard lock(lock_);
        const bool hadOne = buffer != nullptr;
        theImage_ = std::move(buffer);
        isDirty_ = true;
        // A running loop picks the new source up through isDirty_, so a loop starts only when none
        // runs and the source is non-null. Setting isRunning_ here keeps a second call from
        // starting another.
        if (isRunning_ || !hadOne) return;
        outputSize_ = outputSize;
        isRunning_ = true; // until the loop below says otherwise
    }
    dispatch::Group group;
    dispatch::globalQueue()->async(group, [self = shared_from_this()] { self->buildLoop(); });
}

void HistogramUpdater::buildLoop() {
    std::unique_lock lock(lock_);
    while (isDirty_) {
        // Cleared before each build, so a setImage during the build sets it again and the loop
        // runs once more with the newest source.
        isDirty_ = false;
        isRunning_ = true;
        lock.unlock();
        buildHistogramImage();
        lock.lock();
    }
    isRunning_ = false;
    lock.unlock();
    if (updateDone_) dispatch::mainQueue()->async(updateDone_);
}

void HistogramUpdater::buildHistogramImage() {
    std::unique_ptr<HistogramBuilder> builder;
    Size size;
    {
        std::lock_guard lock(lock_);
        if (!theImage_) return;
        ++started_;
        // The copy is made under the lock, so the source cannot be swapped while it is read.
        builder = HistogramBuilder::initWithBuffer(*theImage_);
        size = outputSize_;
    }
    if (!builder) return;                                               // the previous picture stays
    // The shares use the linear values, since getOutputImage raises the copy to the power in
    // place.
    const ClippedShares clipped = clippedShares(*builder->theBuffer()); // before the gamma
    builder->setOutputSize(size);
    auto picture = builder->getOutputImage();
    std::lock_guard lock(lock_);
    ++builds_;
    // builds_ counts every build that got past the copy; a null picture leaves the previous
    // picture and its shares.
    if (picture) {
        picture_ = std::move(picture);
        clipped_ = clipped;
    }
    // The source is released once no newer one is pending.
    if (!isDirty_) theImage_.reset();
}

std::shared_ptr<ImageBufferU16> HistogramUpdater::picture() const {
    std::lock_guard lock(lock_);
    return picture_;
}

ClippedShares HistogramUpdater::clipped() const {
    std::lock_guard lock(lock_);
    return clipped_;
}

int HistogramUpdater::buildsStarted() const {
    std::lock_guard lock(lock_);
    return started_;
}

int HistogramUpdater::buildsDone() const {
    std::lock_guard lock(lock_);
    return builds_;
}

bool HistogramUpdater::isRunning() const {
    std::lock_guard lock(lock_);
    return isRunning_;
}

} // namespace orvanta
