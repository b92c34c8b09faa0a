#pragma once
// An image wrapper over pixel blocks held in memory, as a decoder hands them
// over, for the engine tests.

#include "color/ProfileManager.h"
#include "input/ImageSource.h"

#include <cmath>
#include <vector>

namespace orvanta::test {

// An image wrapper over pixel blocks held in memory (what a decoder hands over).
class MemoryImageSource : public ImageSource {
public:
    MemoryImageSource(int w, int h, bool withAlternate) : ImageSource("", "memory", false) {
        imageWidth_ = static_cast<std::uint16_t>(w);
        imageHeight_ = static_cast<std::uint16_t>(h);
        master.assign(static_cast<std::size_t>(w) * h * 3, 0);
        if (withAlternate) alternate.assign(master.size(), 0);
    }
    const std::uint16_t *masterImageBytes() override { return master.data(); }
    const std::uint16_t *alternateImageBytes() override {
        return alternate.empty() ? nullptr : alternate.data();
    }
    std::optional<Dictionary> getParameters() override { return parameters; }
    std::shared_ptr<IccProfile> bufferProfile() override {
        return ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
    }
    void set(std::vector<std::uint16_t> &block, int x, int y, float r, float g, float b) {
        const std::size_t i = (static_cast<std::size_t>(y) * imageWidth_ + x) * 3;
        block[i] = static_cast<std::uint16_t>(std::lround(r * 65535));
        block[i + 1] = static_cast<std::uint16_t>(std::lround(g * 65535));
        block[i + 2] = static_cast<std::uint16_t>(std::lround(b * 65535));
    }
    // Taken with a camera and lens the lens database knows, at focal mm, f/4.
    void takeWithLens(const std::string &make, const std::string &model, const std::string &lens,
                      float focal) {
        parameters = Dictionary{{"make", make}, {"model", model}};
        setMetaData(Dictionary{{"{Exif}", Dictionary{{"FocalLength", focal}, {"FNumber", 4.0f}}},
                               {"{ExifAux}", Dictionary{{"LensModel", lens}}}});
    }
    std::vector<std::uint16_t> master, alternate;
    std::optional<Dictionary> parameters;
};

} // namespace orvanta::test
