#pragma once
// The image source for camera raw and DNG files: decodes the file twice,
// the master with AHD and the alternate with LMMSE (skipped for monochrome
// and output-referred images), into linear 16-bit ProPhoto (D65) RGB.

#include "ImageSource.h"

#include <mutex>
#include <vector>

namespace orvanta {

class RawImageSource : public ImageSource {
public:
    RawImageSource(std::string path, std::string fileUUID, bool thumbNail = false);

    const std::uint16_t *masterImageBytes() override;
    const std::uint16_t *alternateImageBytes() override;
    void releaseImages() override;
    std::optional<Dictionary> getParameters() override;
    std::shared_ptr<IccProfile> bufferProfile() override;

    // These discard both images when the value changes.
    void setCameraProfile(std::shared_ptr<DngCameraProfile> p) override;
    void setProcessAsMonochromeSensor(bool v) override;
    void setMaintainHighlights(bool v) override;
    void setReconstructHighlights(bool v) override;
    std::optional<NoiseLevels> noiseLevels() override {
        std::lock_guard lock(m_);
        return noise_;
    }
    void setAlternateWanted(bool v) override;

    // Decodes what is missing: the master, and the alternate when asked for
    // or wanted (setAlternateWanted).
    void genImages(bool withAlternate = true);
    // Reads what the file says of itself (camera, white, matrix, size,
    // metadata) without decoding its pixels; false, with the error set,
    // when it is no raw the decoder takes.
    bool identify();

    const std::string &dcStatus() const { return dcStatus_; }
    const std::string &dcMake() const { return dcMake_; }
    const std::string &dcModel() const { return dcModel_; }
    float dcWhitex() const { return dcWhitex_; }
    float dcWhitey() const { return dcWhitey_; }
    float cameraFromXYZ(int i, int j) const { return cameraFromXYZ_[i][j]; }

    // Packs four-sample pixels into three-sample ones on the shared queue.
    static PixelBlock createRGBBufferFromRGBA(const PixelBlock &rgba, std::size_t numPixels);

private:
    // What one decode gives; made without touching the source, so that the
    // master and the alternate can be decoded at once.
    struct Decoded;
    Decoded decode(int algorithm, bool identifyOnly = false) const;
    // Takes a decode's results as the source's, the master's before the
    // alternate's; false when the decode failed.
    bool apply(Decoded &&d, int algorithm);
    bool createBitMap(int algorithm);
    void invalidate();

    std::mutex m_;
    bool alternateWanted_ = true;
    PixelBlock masterImage_, alternateImage_;
    std::optional<NoiseLevels> noise_; // of the last master decode
    std::string dcModel_, dcMake_, dcStatus_;
    float dcWhitex_ = 0, dcWhitey_ = 0;
    float cameraFromXYZ_[3][3] = {};
};

} // namespace orvanta
