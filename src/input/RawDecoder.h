#pragma once
// The raw decoder driver: runs the raw decoder library's steps one by one in
// a fixed order and puts the system's own threaded steps (green matching,
// AHD and LMMSE demosaicing, colour conversion, oriented hand-over) in place
// of some of them. One decode at a time in the whole process (lock()).

#include "ImageSource.h"
#include "platform/Value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

class CountingFileStream;
class DngCameraProfile;
class exifEngine;
class LibRawDriver;
class JxlDngFile;

class RawDecoder {
public:
    RawDecoder();
    ~RawDecoder();

    // The process-wide decode lock.
    static std::mutex &lock();

    // Opens and identifies the file; fills make, model, white, matrix,
    // baseline exposure, the output-referred flag and metadata. pixelSize
    // receives an estimate of the bytes the decode will need (0 on failure).
    bool loadFile(const std::string &path, std::size_t *pixelSize);
    // Decodes and hands over the oriented image: width × height pixels of
    // four samples (red, green, blue, a fourth the source drops).
    bool processFileAndCreateBuffer(const std::string &fileName, PixelBlock *createdBuffer, int sharpening,
                                    int *bufferWidth, int *bufferHeight);

    // After loadFile: whether the library took the file as a raw it can
    // decode, and if not, why (one line).
    bool isRaw() const { return opened_ && isRaw_; }
    std::string notRawReason() const {
        return notRawReason_.empty() ? "Image does not appear to be in raw format." : notRawReason_;
    }
    // The size of the image the decode will hand over (turned), known
    // after loadFile.
    int identifiedWidth = 0, identifiedHeight = 0;

    // Settings.
    bool doGreenChannelMatch = false;
    int outputColorSpace = 0; // 0 means 1 (sRGB)
    std::shared_ptr<DngCameraProfile> cameraProfile;
    int algoSelect = 0; // 0 AHD (master), otherwise LMMSE (alternate)
    int conversionMode = 0;
    bool recoverHighlights = false;
    // With recoverHighlights: clipped channels rebuilt instead of blended
    // (the picture is halved first for room above the clip, and made up
    // for by a stop more of highlightExposureAdjust).
    bool reconstructHighlights = false;
    bool useVirtualMemory = false;
    // Hand over three samples a pixel (the source's format) instead of four,
    // sparing a full-size intermediate block and the packing pass.
    bool handOverRGB = false;

    // Results.
    std::string dcStatus, dcMake, dcModel;
    float dcWhitex = 0, dcWhitey = 0;
    float cameraFromXYZ[3][3] = {};
    // The conversion of white-balanced camera values to linear sRGB that the
    // decode used (the library's rgb_cam), after processFileAndCreateBuffer.
    float rgbFromCamera[3][4] = {};
    // The conversion of white-balanced camera values to the output space the
    // decode used (none for a camera of four colours): the lens step undoes
    // it to correct chromatic aberration on the sensor's own channels.
    std::optional<std::array<float, 9>> outputFromCamera;
    Dictionary metaData;
    float cameraBaselineExposure = 0, highlightExposureAdjust = 0;
    bool isOutputReferred = false;
    // The library's name of the format loader ("packed_dng_load_raw()" …).
    std::string decoderName;

    RawDecoder(const RawDecoder &) = delete;
    RawDecoder &operator=(const RawDecoder &) = delete;

private:
    // A DNG with JPEG XL images is read from its rewrite with them decoded.
    std::unique_ptr<JxlDngFile> jxl_;
    std::unique_ptr<CountingFileStream> stream_; // declared first: outlives lib_
    std::unique_ptr<LibRawDriver> lib_;
    std::unique_ptr<exifEngine> exif_;
    bool opened_ = false, isRaw_ = false;
    std::string notRawReason_; // why a file the library did not take is no raw it can decode
    bool dngMatrix_ = false;   // the camera matrix is the DNG file's own
    double dngCamFromXYZ_[3][3] = {};
};

// Whether a file name's extension is one of the raw extensions.
bool isRawExtension(const std::string &path);
const std::vector<std::string> &rawExtensions();

} // namespace orvanta
