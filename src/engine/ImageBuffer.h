#pragma once
// Image buffers: a rectangle of four-channel pixels (red, green, blue,
// alpha) in one backing block, 16-bit unsigned or 32-bit float per channel.
// Crop views share the backing block. 16-bit and float samples convert with
// the engine's one factor, 65325 (float 1.0 is the integer 65325).
//
// Pixel memory is not locked per access: engines write disjoint tiles from
// many threads. The buffer's lock is a readers-writer lock: a run holds it
// exclusively (lock, re-entrant on the running thread, since an engine
// working in place locks its source and output, the same buffer); readers
// that copy or render pixels hold it shared, so they exclude runs but not
// one another.

#include "input/BitmapReader.h"
#include "input/FileBackedData.h"
#include "platform/Geometry.h"
#include "platform/Value.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace orvanta {

class IccProfile;

inline constexpr float kU16ToFloat = 0.000015308075f; // 1 / 65325
inline constexpr float kFloatToU16 = 65325.0f;

inline std::uint16_t floatToU16(float v) {
    const float s = v * kFloatToU16 + 0.5f;
    if (!(s > 0)) return 0; // also NaN
    return s >= 65535.0f ? 65535 : static_cast<std::uint16_t>(s);
}

class ImageBuffer : public Object, public std::enable_shared_from_this<ImageBuffer> {
public:
    static constexpr int kEngineSlots = 32;

    ~ImageBuffer() override;
    std::string className() const override { return isFloat() ? "ImageBufferF32" : "ImageBufferU16"; }

    // A buffer of the same kind, size and profile holding other's pixels
    // (converted between kinds); null on failure.
    virtual std::shared_ptr<ImageBuffer> copyOfKind(const ImageBuffer &other) const = 0;
    // Resampled to the new size (high-quality separable Lanczos-3); a copy
    // when the size is the same. Keeps the profile and valid region.
    std::shared_ptr<ImageBuffer> resizedImageFromBuffer(int width, int height) const;
    // A view of part of this buffer, sharing its memory: writable only from
    // a writable buffer.
    std::shared_ptr<const ImageBuffer> croppedImageFromBuffer(const Rect &r) const;
    std::shared_ptr<ImageBuffer> croppedImageFromBuffer(const Rect &r) {
        return std::const_pointer_cast<ImageBuffer>(std::as_const(*this).croppedImageFromBuffer(r));
    }
    // Copies other's pixels and valid region into this buffer, rows in
    // parallel; false (nothing copied) unless size and kind are the same.
    // Refilling a buffer spares the page faults of a new one.
    bool copyPixelsFrom(const ImageBuffer &other);

    // A row's pixels (at a column): writable only through a writable buffer.
    // Null for the other kind of buffer or without memory.
    const std::uint16_t *bufferU16ForRow(int row) const;
    const std::uint16_t *bufferU16ForRow(int row, int col) const;
    const float *bufferFloatForRow(int row) const;
    const float *bufferFloatForRow(int row, int col) const;
    const std::uint8_t *rowBytes(int row) const;
    std::uint16_t *bufferU16ForRow(int row) { return mutableOf(std::as_const(*this).bufferU16ForRow(row)); }
    std::uint16_t *bufferU16ForRow(int row, int col) {
        return mutableOf(std::as_const(*this).bufferU16ForRow(row, col));
    }
    float *bufferFloatForRow(int row) { return mutableOf(std::as_const(*this).bufferFloatForRow(row)); }
    float *bufferFloatForRow(int row, int col) {
        return mutableOf(std::as_const(*this).bufferFloatForRow(row, col));
    }
    std::uint8_t *rowBytes(int row) { return mutableOf(std::as_const(*this).rowBytes(row)); }

    Rect extent() const { return Rect(0, 0, imageWidth, imageHeight); }
    bool isFloat() const { return isFloat_; }
    int bytesPerPixel() const { return isFloat_ ? 16 : 8; }

    // Mean of each channel over a square patch (16-bit samples ÷ 65535).
    bool sampleValues(int x, int y, int patchSize, double *red, double *green, double *blue,
                      double *alpha) const;

    // Exclusive, for runs (re-entrant on the holding thread).
    void lock(const void * = nullptr);
    bool tryLock(const void * = nullptr);
    void unlock(const void * = nullptr);
    // Shared, for readers: through std::shared_lock<ImageBuffer>.
    void lock_shared() { bufferLock_.lock_shared(); }
    bool try_lock_shared() { return bufferLock_.try_lock_shared(); }
    void unlock_shared() { bufferLock_.unlock_shared(); }

    // Whether engine must treat this buffer as read-only; registers it as a
    // reader-in-place when it may write.
    bool testReadOnlyAndAddToEngineList(const void *engine);
    // Makes engine the buffer's owner, under the same monitor as the test.
    void setBufferOwner(const void *engine);

    // A bitmap over the buffer's own memory (no copy), keeping the backing
    // block alive; null without data or with a zero dimension.
    std::shared_ptr<const BitmapImage> createBitmapImage() const;
    // The buffer turned to an EXIF orientation (1–8); mirrored orientations
    // are rendered as such after the logged message.
    std::unique_ptr<BitmapReader> bitmapForOrientation(int orientation) const;
    // Converts the pixels (a crop view only its own) in place from source to
    // destination and tags the buffer with destination; logs and leaves the
    // pixels as they are when no transform can be made.
    void convertToProfile(const std::shared_ptr<IccProfile> &source,
                          const std::shared_ptr<IccProfile> &destination);

    std::uint16_t imageWidth = 0, imageHeight = 0;
    std::uint64_t rowStepInBytes = 0;
    std::uint64_t cropOffset = 0;
    std::shared_ptr<FileBackedBuffer> bitmapData;
    const void *bufferOwner = nullptr; // the engine that owns and writes it; not retained
    Rect validRegion = Rect::null();
    std::shared_ptr<IccProfile> bufferProfile;
    std::array<const void *, kEngineSlots> engineList{};

protected:
    // The buffer's memory is its own to write when the buffer is not const.
    template <class T> static T *mutableOf(const T *p) { return const_cast<T *>(p); }

    explicit ImageBuffer(bool isFloat) : isFloat_(isFloat) {}
    virtual std::shared_ptr<ImageBuffer> makeEmpty() const = 0;

private:
    const bool isFloat_;
    std::shared_mutex bufferLock_;
    std::atomic<std::thread::id> exclusiveOwner_{};
    int exclusiveDepth_ = 0; // the owner's only
    mutable std::mutex monitor_;
};

class ImageBufferU16 : public ImageBuffer {
public:
    // Over data (shared) or, without it, a new zeroed block; null on failure.
    static std::shared_ptr<ImageBufferU16> create(int width, int height,
                                                  std::shared_ptr<FileBackedBuffer> usingBuffer = nullptr,
                                                  std::shared_ptr<IccProfile> profile = nullptr);
    static std::shared_ptr<ImageBufferU16> initWithCopyFrom(const ImageBuffer &source);
    std::shared_ptr<ImageBuffer> copyOfKind(const ImageBuffer &other) const override {
        return initWithCopyFrom(other);
    }

private:
    ImageBufferU16() : ImageBuffer(false) {}
    std::shared_ptr<ImageBuffer> makeEmpty() const override;
};

class ImageBufferF32 : public ImageBuffer {
public:
    static std::shared_ptr<ImageBufferF32> create(int width, int height,
                                                  std::shared_ptr<FileBackedBuffer> usingBuffer = nullptr,
                                                  std::shared_ptr<IccProfile> profile = nullptr);
    static std::shared_ptr<ImageBufferF32> initWithCopyFrom(const ImageBuffer &source);
    std::shared_ptr<ImageBuffer> copyOfKind(const ImageBuffer &other) const override {
        return initWithCopyFrom(other);
    }

private:
    ImageBufferF32() : ImageBuffer(true) {}
    std::shared_ptr<ImageBuffer> makeEmpty() const override;
};

} // namespace orvanta
