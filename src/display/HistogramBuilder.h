#pragma once
// The RGB histogram picture of an image buffer (the engine's thumbnail of
// the rendering): one column per bin, bars rising from the bottom row.
// Works on its own single-precision copy, so the engine may reuse its
// buffer at once. Any thread; one builder per build.

#include "engine/ImageBuffer.h"
#include "platform/Geometry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvanta {

class HistogramBuilder {
public:
    // Null when the copy cannot be made.
    static std::unique_ptr<HistogramBuilder> initWithBuffer(const ImageBuffer &buffer);
    // The counts alone, from RGBA float samples: four channels × n bins.
    static std::array<std::vector<std::uint32_t>, 4> counts(const ImageBuffer &floatBuffer, int bins);

    void setOutputSize(Size s) { outputSize_ = s; }
    Size outputSize() const { return outputSize_; }

    // The picture: 16-bit RGBA, n × h, rows from the top; null for a size
    // below one pixel. With no counts in bins 2 to n − 3 there are no bars.
    std::shared_ptr<ImageBufferU16> getOutputImage();

    std::shared_ptr<ImageBufferF32> theBuffer() const { return theBuffer_; }

private:
    Size outputSize_{0, 0};
    std::shared_ptr<ImageBufferF32> theBuffer_;
    bool gammaApplied_ = false;
};

} // namespace orvanta

#include "display/ClippingMarks.h"

#include <functional>
#include <mutex>

namespace orvanta {

// The histogram view's build loop: the newest source wins. setImage on the
// main thread; builds run on the shared concurrent queue, one loop at a
// time, and the end of a loop is posted to the main queue (`updateDone`).
// The lock guards the source, the picture and the two flags.
class HistogramUpdater : public std::enable_shared_from_this<HistogramUpdater> {
public:
    static std::shared_ptr<HistogramUpdater> create(std::function<void()> updateDone);

    // A new source; `outputSize` (the view's backing pixels less 2) is taken
    // when a loop starts. Null changes nothing.
    void setImage(std::shared_ptr<ImageBuffer> buffer, Size outputSize);
    // The last finished picture; null before the first.
    std::shared_ptr<ImageBufferU16> picture() const;
    // The clipped highlights and crushed shadows of its source.
    ClippedShares clipped() const;
    int buildsStarted() const;
    int buildsDone() const;
    bool isRunning() const;

private:
    explicit HistogramUpdater(std::function<void()> updateDone) : updateDone_(std::move(updateDone)) {}
    void buildLoop();
    void buildHistogramImage();

    std::function<void()> updateDone_;
    mutable std::mutex lock_;
    std::shared_ptr<ImageBuffer> theImage_;
    std::shared_ptr<ImageBufferU16> picture_;
    ClippedShares clipped_;
    Size outputSize_{0, 0};
    bool isDirty_ = false, isRunning_ = false;
    int started_ = 0, builds_ = 0;
};

} // namespace orvanta
