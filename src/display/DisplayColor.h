#pragma once
// Tile pixels matched to the monitor: from the colours the engine rendered
// in (16-bit RGBA) to 8-bit RGBX in the monitor's profile, with LittleCMS.
// Qt does not colour-manage to the monitor here, so nothing is shown
// unconverted. Transforms are made once per source profile and shared by
// the fetch threads (made without LittleCMS's one-pixel cache, which would
// be written from several threads).
//
// Speed: LittleCMS leaves a linear-light matrix-shaper source unoptimised
// (a power function per sample, 0.27 µs a pixel), and its precomputed grid
// misses saturated colours at the gamut's edge by up to 20 levels. When the
// source and the monitor are both matrix-shaper profiles (the engine's
// space always is; most monitor profiles are) the conversion is therefore
// made here as those profiles define it: the source curves by table, one
// 3 × 3 matrix between the two sets of colorants, clipping, the monitor's
// inverse curves by table. Other monitor profiles go through LittleCMS.

#include "display/TiledLayer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanta {

class BitmapReader;
struct MatrixShaper;
class IccProfile;

class DisplayColor {
public:
    static DisplayColor &shared();
    ~DisplayColor();

    // The monitor's profile, for views that know no screen of their own;
    // null for sRGB.
    void setMonitorProfile(std::shared_ptr<IccProfile> profile);
    std::shared_ptr<IccProfile> monitorProfile() const;

    // Null for a bitmap of another kind than 16-bit or float RGBA. A bitmap
    // without a profile is taken to be linear ProPhoto, the engine's space.
    // monitor: the profile of the screen the pixels go to (a view's own);
    // null for the one set above.
    std::shared_ptr<TilePixels> convert(const BitmapReader &bitmap, const std::shared_ptr<IccProfile> &source,
                                        const std::shared_ptr<IccProfile> &monitor = nullptr);

private:
    DisplayColor();
    // Shared, so that a monitor change never deletes one a fetch is using.
    std::shared_ptr<void> transformFor(const std::shared_ptr<IccProfile> &source,
                                       const std::shared_ptr<IccProfile> &monitor, bool isFloat);

    mutable std::mutex lock_;
    std::shared_ptr<IccProfile> monitor_;
    void *sRGB_ = nullptr;
    // Keyed by the source and monitor profiles (null: the default monitor);
    // the profiles are kept alive with them.
    struct Entry {
        std::shared_ptr<IccProfile> source, monitor;
        std::shared_ptr<void> transform16, transformFloat;
        std::shared_ptr<const MatrixShaper> direct; // both profiles matrix-shaper
    };
    struct Transform {
        std::shared_ptr<void> transform;
        std::shared_ptr<const MatrixShaper> direct;
    };
    Transform transformFor16(const std::shared_ptr<IccProfile> &source,
                             const std::shared_ptr<IccProfile> &monitor);
    Entry &entryFor(const std::shared_ptr<IccProfile> &source, const std::shared_ptr<IccProfile> &monitor);
    void *outputProfile(const std::shared_ptr<IccProfile> &monitor) const;
    std::map<std::pair<const void *, const void *>, Entry> transforms_;
};

} // namespace orvanta
