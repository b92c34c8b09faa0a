/*
 * Turns a camera raw file into two 16-bit RGB pictures: a master decoded with algorithm 0 and an
 * alternate decoded with algorithm 1. It also keeps the camera facts from the latest decode
 * applied. The setters change decode options under m_ and drop both pictures. The byte accessors
 * call genImages, which decodes only what is missing. Each decode runs in two steps: the const
 * decode returns a Decoded without touching the source, then apply copies that result into the
 * source's fields. genImages and createBitMap hold RawDecoder::lock() while decoding, and results
 * are applied master first, then alternate.
 */
#include "RawImageSource.h"

#include "RawDecoder.h"
#include "color/ColorHelper.h"
#include "color/DngCameraProfile.h"
#include "color/ProfileManager.h"
#include "platform/Dispatch.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace orvanta {

// Nothing is decoded here; decoding waits until a byte accessor or identify is called.
RawImageSource::RawImageSource(std::string path, std::string fileUUID, bool thumbNail)
    : ImageSource(std::move(path), std::move(fileUUID), thumbNail) {}

// Callers hold m_. Noise levels and camera facts stay as they are until the next decode replaces
// them.
void RawImageSource::invalidate() {
    masterImage_.reset();
    alternateImage_.reset();
}

void RawImageSource::setCameraProfile(std::shared_ptr<DngCameraProfile> p) {
    std::lock_guard lock(m_);
    // The profile counts as unchanged when both pointers are the same (two nulls included) or when
    // both are set and isEqual holds. So handing in an equal profile object keeps the decoded
    // pictures.
    const bool same = p == cameraProfile_ || (p && cameraProfile_ && p->isEqual(*cameraProfile_));
    if (same) return;
    cameraProfile_ = std::move(p);
    invalidate();
}

void RawImageSource::setProcessAsMonochromeSensor(bool v) {
    std::lock_guard lock(m_);
    if (v == processAsMonchromeSensor_) return;
    processAsMonchromeSensor_ = v;
    invalidate();
}

void RawImageSource::setMaintainHighlights(bool v) {
    std::lock_guard lock(m_);
    if (v == maintainHighlights_) return;
    maintainHighlights_ = v;
    invalidate();
}

void RawImageSource::setReconstructHighlights(bool v) {
    std::lock_guard lock(m_);
    if (v == reconstructHighlights_) return;
    reconstructHighlights_ = v;
    invalidate();
}

// Only records the choice and drops no picture; masterImageBytes reads it on its next call.
void RawImageSource::setAlternateWanted(bool v) {
    std::lock_guard lock(m_);
    alternateWanted_ = v;
}

const std::uint16_t *RawImageSource::masterImageBytes() {
    // The flag is copied under the lock, and the lock is released before genImages, which takes m_
    // itself. Holding it across the call would deadlock on the non-recursive mutex.
    bool wanted;
    {
        std::lock_guard lock(m_);
        wanted = alternateWanted_;
    }
    genImages(wanted);
    std::lock_guard lock(m_);
    // An empty master, after a failed decode or before any decode, gives null.
    return masterImage_.empty() ? nullptr : masterImage_.data();
}

void RawImageSource::releaseImages() {
    std::lock_guard lock(m_);
    invalidate();
}

const std::uint16_t *RawImageSource::alternateImageBytes() {
    // Asks for the alternate whatever setAlternateWanted said. For monochrome or output-referred
    // sources the alternate stays empty and null comes back.
    genImages();
    std::lock_guard lock(m_);
    return alternateImage_.empty() ? nullptr : alternateImage_.data();
}

// failed marks an exception inside decode; ok marks a decode or identification that succeeded. The
// other fields mirror the decoder's fields so that apply can copy them later.
struct RawImageSource::Decoded {
    bool ok = false, failed = false, outputReferred = false;
    std::string status, make, model;
    float whitex = 0, whitey = 0, cameraFromXYZ[3][3] = {}, baselineExposure = 0, highlightAdjust = 0;
    Dictionary meta;
    PixelBlock rgb;
    int width = 0, height = 0;
    std::optional<std::array<float, 9>> outputFromCamera;
};

// Decodes what is missing. When both images are wanted after an open or a
// change, the alternate decodes on a thread of its own beside the master,
// since each decode has long stretches on one core (the library's
// unpacking, scaling and highlight blend); when settings take nothing from
// the alternate it waits until something asks for it. The results are taken in the
// order of one decode after the other, so the source ends as it would.
void RawImageSource::genImages(bool withAlternate) {
    std::lock_guard lock(m_);
    // With a master in place only the alternate can be missing. It is then decoded on this thread
    // through createBitMap, which takes the decoder lock after m_.
    if (!masterImage_.empty()) {
        if (withAlternate && alternateImage_.empty() && !processAsMonchromeSensor_ && !isOutputReferred_)
            createBitMap(1);
        return;
    }
    // Taken after m_, in the same order as createBitMap. It is held through both decodes, so the
    // pool task also runs under it.
    std::lock_guard decodeLock(RawDecoder::lock());
    const bool alternateWanted = withAlternate && alternateImage_.empty() && !processAsMonchromeSensor_;
    // The alternate decodes on the shared pool while this thread decodes the
    // master.
    std::optional<Decoded> alternate;
    dispatch::Group alternateDone;
    if (alternateWanted)
        dispatch::globalQueue()->async(alternateDone, [this, &alternate] { alternate.emplace(decode(1)); });
    const bool ok = apply(decode(0), 0);
    // Waited for even when the master failed, because the task still refers to the local optional.
    alternateDone.wait();
    // The master's apply sets isOutputReferred_. For an output-referred file the alternate's
    // result is therefore dropped unapplied; its decode did no pixel processing.
    if (!ok || !alternateWanted || isOutputReferred_) return;
    // An empty optional means the task left no result, so the alternate is decoded again here.
    if (alternate)
        apply(std::move(*alternate), 1);
    else
        apply(decode(1), 1);
}

// Runs without the decoder lock and returns at once when a master exists. The identify decode
// carries no pixels, so apply sets size and metadata while masterImage_ stays empty, and a later
// genImages still decodes.
bool RawImageSource::identify() {
    std::lock_guard lock(m_);
    if (!masterImage_.empty()) return true;
    return apply(decode(0, true), 0);
}

RawImageSource::Decoded RawImageSource::decode(int algorithm, bool identifyOnly) const {
    Decoded r;
    try {
        RawDecoder dc;
        dc.doGreenChannelMatch = processingPreferences().matchGreenChannels;
        dc.outputColorSpace = 4;
        dc.cameraProfile = cameraProfile_;
        dc.algoSelect = algorithm;
        dc.conversionMode = 0;
        dc.recoverHighlights = maintainHighlights_;
        // Reconstruction is asked for only together with highlight recovery.
        dc.reconstructHighlights = maintainHighlights_ && reconstructHighlights_;
        dc.handOverRGB = true; // packed during the hand-over
        std::size_t size = 0;
        const bool loaded = dc.loadFile(fileSource_, &size);
        if (loaded && identifyOnly) {
            r.ok = dc.isRaw();
            r.width = dc.identifiedWidth;
            r.height = dc.identifiedHeight;
            if (!r.ok) dc.dcStatus = dc.notRawReason();
        } else if (loaded) {
            std::string datName = fileSource_;
            // The last dot anywhere in the path is cut, so "dir.v2/file" becomes "dir", and the
            // decoder is handed "dir.DAT".
            if (auto dot = datName.find_last_of('.'); dot != std::string::npos) datName.resize(dot);
            // An output-referred image has no alternate: its decode stops here.
            if (algorithm == 0 || !dc.isOutputReferred)
                r.ok = dc.processFileAndCreateBuffer(datName + ".DAT", &r.rgb, 0, &r.width, &r.height);
        }
        r.status = dc.dcStatus;
        r.make = dc.dcMake;
        r.model = dc.dcModel;
        r.whitex = dc.dcWhitex;
        r.whitey = dc.dcWhitey;
        std::memcpy(r.cameraFromXYZ, dc.cameraFromXYZ, sizeof r.cameraFromXYZ);
        r.baselineExposure = dc.cameraBaselineExposure;
        r.highlightAdjust = dc.highlightExposureAdjust;
        r.outputReferred = dc.isOutputReferred;
        r.outputFromCamera = dc.outputFromCamera;
        r.meta = dc.metaData;
    } catch (...) {
        // Any exception discards partial results. apply then sees only failed and leaves the
        // source's fields as they were.
        r = Decoded{};
        r.failed = true;
    }
    return r;
}

bool RawImageSource::createBitMap(int algorithm) {
    // Callers hold m_; the decoder lock is taken after it.
    std::lock_guard decodeLock(RawDecoder::lock());
    return apply(decode(algorithm), algorithm);
}

bool RawImageSource::apply(Decoded &&d, int algorithm) {
    // A failed decode leaves pictures, sizes and metadata untouched and only sets the error.
    if (d.failed) {
        error_ = Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, "Raw format not recognized.");
        return false;
    }
    dcStatus_ = d.status;
    dcMake_ = d.make;
    dcModel_ = d.model;
    std::string make = d.make;
    std::transform(make.begin(), make.end(), make.begin(), [](unsigned char c) { return std::tolower(c); });
    // The make is compared in lower case, so any capitalisation matches. A white x below 1e-5
    // counts as no as-shot white.
    if (make == "kodak" && d.whitex < 1e-5f) {
        // No as-shot white: D65 and the sRGB matrix.
        ColorHelper::D65_xy_coord(&dcWhitex_, &dcWhitey_);
        ColorHelper::XYZFromsRGB_D65(cameraFromXYZ_);
    } else {
        dcWhitex_ = d.whitex;
        dcWhitey_ = d.whitey;
        std::memcpy(cameraFromXYZ_, d.cameraFromXYZ, sizeof cameraFromXYZ_);
    }
    cameraBaselineExposure_ = d.baselineExposure;
    highlightExposureAdjust_ = d.highlightAdjust;
    isOutputReferred_ = d.outputReferred;
    // Only the master sets outputFromCamera_, so the alternate's apply never replaces it.
    if (algorithm == 0) outputFromCamera_ = d.outputFromCamera;
    // Moved out before the ok branch, so the metadata is published even when the decode did not
    // succeed.
    Dictionary meta = std::move(d.meta);
    if (d.ok) {
        imageWidth_ = static_cast<std::uint16_t>(d.width);
        imageHeight_ = static_cast<std::uint16_t>(d.height);
        (algorithm == 0 ? masterImage_ : alternateImage_) = std::move(d.rgb);
        // Measured once per decode, while the picture is here (an export's
        // chain lets the decode go before its noise reduction runs).
        if (algorithm == 0 && !masterImage_.empty())
            noise_ = estimateNoise(masterImage_.data(), d.width, d.height, 3,
                                   static_cast<std::size_t>(d.width) * 3);
        error_.reset();
    } else {
        // A decode that ran but did not succeed publishes a zero size and the decoder's status as
        // the error text.
        imageWidth_ = imageHeight_ = 0;
        error_ = Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, dcStatus_);
    }
    // When either size key is missing, both are written from the applied size; after a failed
    // decode that is 0 × 0.
    if (!meta.contains(imageprops::kPixelHeight) || !meta.contains(imageprops::kPixelWidth)) {
        meta.set(imageprops::kPixelHeight, static_cast<std::int64_t>(imageHeight_));
        meta.set(imageprops::kPixelWidth, static_cast<std::int64_t>(imageWidth_));
    }
    setMetaData(std::move(meta));
    return d.ok;
}

PixelBlock RawImageSource::createRGBBufferFromRGBA(const PixelBlock &rgba, std::size_t numPixels) {
    // Four samples per pixel are needed: 10 pixels need at least 40 samples, or an empty block
    // comes back.
    if (rgba.size() < numPixels * 4) {
        logMessage("ERROR in %s RGBA buffer is NULL", "RawImageSource::createRGBBufferFromRGBA");
        return {};
    }
    PixelBlock rgb(numPixels * 3);
    if (rgb.empty() && numPixels > 0) {
        logMessage("ERROR in %s could not malloc buffer of %i pixels",
                   "RawImageSource::createRGBBufferFromRGBA", static_cast<int>(numPixels));
        return {};
    }
    // One task per processor on the shared queue (the input layer sits below
    // the engine, so it asks the pool for its width directly).
    const std::size_t n = dispatch::poolWidth();
    // Chunks are numPixels / n + 1 pixels. With 10 pixels on 4 workers the chunk is 3, giving the
    // ranges 0–3, 3–6, 6–9 and 9–10.
    const std::size_t per = numPixels / n + 1;
    auto queue = dispatch::globalQueue(dispatch::Priority::Default);
    dispatch::Group group;
    for (std::size_t start = 0; start < numPixels; start += per) {
        const std::size_t end = std::min(numPixels, start + per);
        // The captured references stay valid because group.wait() returns only after every task
        // has finished, before rgb is returned.
        queue->async(group, [&, start, end] {
            const std::uint16_t *in = rgba.data();
            std::uint16_t *out = rgb.data();
            for (std::size_t i = start; i < end; ++i) {
                // The fourth sample of each input pixel is dropped.
                out[3 * i + 0] = in[4 * i + 0];
                out[3 * i + 1] = in[4 * i + 1];
                out[3 * i + 2] = in[4 * i + 2];
            }
        });
    }
    group.wait();
    // Zero pixels queue no task and give an empty block.
    return rgb;
}

std::optional<Dictionary> RawImageSource::getParameters() {
    std::lock_guard lock(m_);
    // Wraps any value as an optional Value; entries left as nullopt mark keys that are left out.
    auto opt = [](auto v) { return std::optional<Value>(Value(v)); };
    std::vector<std::pair<const char *, std::optional<Value>>> list = {
        {"UUID", uuid_.empty() ? std::nullopt : opt(uuid_)},
        {"width", opt(static_cast<std::int64_t>(imageWidth_))},
        {"height", opt(static_cast<std::int64_t>(imageHeight_))},
        {"model", opt(dcModel_)},
        {"make", opt(dcMake_)},
        {"status", opt(dcStatus_)},
        {"asShotWhitex", opt(dcWhitex_)},
        {"asShotWhitey", opt(dcWhitey_)},
    };
    // Key ij names row i, column j of cameraFromXYZ_.
    static const char *keys[3][3] = {{"cameraFromXYZ00", "cameraFromXYZ01", "cameraFromXYZ02"},
                                     {"cameraFromXYZ10", "cameraFromXYZ11", "cameraFromXYZ12"},
                                     {"cameraFromXYZ20", "cameraFromXYZ21", "cameraFromXYZ22"}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            list.emplace_back(keys[i][j], opt(cameraFromXYZ_[i][j]));
    list.emplace_back("cameraBaselineExposure", opt(cameraBaselineExposure_));
    list.emplace_back("isOutputReferred", opt(isOutputReferred_));
    // A copy of the stored metadata; when it is empty, the cameraMetadata key is left out.
    const Dictionary meta = metaData();
    list.emplace_back("cameraMetadata", meta.empty() ? std::nullopt : opt(meta));
    return parametersFrom(list);
}

std::shared_ptr<IccProfile> RawImageSource::bufferProfile() {
    // Every raw source returns the same shared profile, whatever its file.
    return ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
}

} // namespace orvanta
