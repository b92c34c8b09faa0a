#include "DisplayColor.h"

#include "color/ColorSyncProfileWrap.h"
#include "color/ProfileManager.h"
#include "input/CGImageBitMap.h"

#include <lcms2.h>

namespace orvanta {

DisplayColor &DisplayColor::shared() {
    static DisplayColor instance;
    return instance;
}

DisplayColor::DisplayColor() : sRGB_(cmsCreate_sRGBProfile()) {}

DisplayColor::~DisplayColor() {
    transforms_.clear();
    if (sRGB_) cmsCloseProfile(sRGB_);
}

void DisplayColor::setMonitorProfile(std::shared_ptr<ColorSyncProfileWrap> profile) {
    std::lock_guard lock(lock_);
    if (profile == monitor_) return;
    monitor_ = std::move(profile);
    transforms_.clear();
}

std::shared_ptr<ColorSyncProfileWrap> DisplayColor::monitorProfile() const {
    std::lock_guard lock(lock_);
    return monitor_;
}

std::shared_ptr<void> DisplayColor::transformFor(const std::shared_ptr<ColorSyncProfileWrap> &given,
                                                 bool isFloat) {
    std::shared_ptr<ColorSyncProfileWrap> source =
        given ? given : ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
    std::lock_guard lock(lock_);
    Entry &e = transforms_[source.get()];
    e.source = source;
    std::shared_ptr<void> &t = isFloat ? e.transformFloat : e.transform16;
    if (!t) {
        cmsHPROFILE in = source ? static_cast<cmsHPROFILE>(source->csRef()) : nullptr;
        cmsHPROFILE out = monitor_ && monitor_->csRef() ? static_cast<cmsHPROFILE>(monitor_->csRef()) : sRGB_;
        if (!in) return nullptr;
        // Black-point compensation keeps the shadows of a wide-gamut render
        // from clipping on a small monitor gamut.
        cmsHTRANSFORM made = cmsCreateTransform(in, isFloat ? TYPE_RGBA_FLT : TYPE_RGBA_16, out, TYPE_RGBA_8,
                                                INTENT_RELATIVE_COLORIMETRIC,
                                                cmsFLAGS_NOCACHE | cmsFLAGS_BLACKPOINTCOMPENSATION);
        if (!made) return nullptr;
        t = std::shared_ptr<void>(made, [](void *p) { cmsDeleteTransform(p); });
    }
    return t;
}

std::shared_ptr<const TilePixels> DisplayColor::convert(const CGImageBitMap &bitmap,
                                                        const std::shared_ptr<ColorSyncProfileWrap> &source) {
    auto image = bitmap.getImageRef();
    if (!image || image->width <= 0 || image->height <= 0 || !image->data) return nullptr;
    const bool isFloat = image->bitmapInfo & BitmapImage::kFloatComponents;
    if (isFloat ? image->bitsPerPixel != 128 : image->bitsPerPixel != 64) return nullptr;
    const std::shared_ptr<void> t = transformFor(source, isFloat);
    if (!t) return nullptr;
    auto out = std::make_shared<TilePixels>();
    out->width = image->width;
    out->height = image->height;
    out->rgbx.resize(static_cast<std::size_t>(image->width) * image->height * 4);
    for (int y = 0; y < image->height; ++y) {
        cmsDoTransform(t.get(), image->data + static_cast<std::size_t>(y) * image->bytesPerRow,
                       out->rgbx.data() + static_cast<std::size_t>(y) * image->width * 4,
                       static_cast<cmsUInt32Number>(image->width));
        std::uint8_t *row = out->rgbx.data() + static_cast<std::size_t>(y) * image->width * 4;
        for (int x = 0; x < image->width; ++x)
            row[4 * x + 3] = 255; // shown opaque
    }
    return out;
}

} // namespace orvanta
