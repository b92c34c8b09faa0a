/*
 * Builds lensfun modifiers for one picture and applies them. chosenFlags turns the user's choice
 * into lensfun modify flags, and create initialises a modifier from the lens record, focal length,
 * aperture and distance. create keeps only the flags lensfun accepted, and every query and apply
 * method reads those stored flags. Distortion and chromatic aberration become per-channel source
 * coordinates, six floats a pixel, from coordinates; warp samples them bilinearly per channel,
 * while vignetting is a colour change made in place. simulateLens follows the same path with the
 * modifier initialised in reverse, turning a perfect picture into the lens's view.
 */
#include "LensCorrection.h"

#include "platform/ImagePropertyKeys.h"

#include <algorithm>
#include <cmath>
#include <lensfun/lensfun.h>
#include <vector>

namespace orvanta {

namespace {

// Component roles for lensfun's colour modification: the first three floats of each pixel are red,
// green and blue, and the fourth is marked unknown so it is left as it is.
constexpr int kRgbaRoles = LF_CR_4(RED, GREEN, BLUE, UNKNOWN);

// Returns 0 when nothing is chosen, or when only vignetting is chosen and the aperture is unknown;
// create and simulateLens then give up.
int chosenFlags(LensCorrectionChoice choice, const LensShot &shot) {
    int flags = 0;
    if (choice.distortion) flags |= LF_MODIFY_DISTORTION;
    if (choice.chromaticAberration) flags |= LF_MODIFY_TCA;
    // Vignetting depends on the aperture: without it there is no model to use.
    if (choice.vignetting && shot.aperture > 0) flags |= LF_MODIFY_VIGNETTING;
    return flags;
}

// Channel c of a picture at (x, y), bilinear; 0 outside.
float sample(const float *rgba, int width, int height, float x, float y, int c) {
    // Written as a negated conjunction so that NaN coordinates, which fail every comparison, also
    // return 0 and turn black.
    if (!(x >= 0 && y >= 0 && x <= width - 1 && y <= height - 1)) return 0;
    // x0 is capped at width - 2 so x0 + 1 stays inside the picture. For width 100 and x = 99.0, x0
    // is 98 and fx is 1.0, which yields pixel 99 exactly.
    const int x0 = std::min(static_cast<int>(x), width - 2 < 0 ? 0 : width - 2);
    const int y0 = std::min(static_cast<int>(y), height - 2 < 0 ? 0 : height - 2);
    const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    const float fx = x - x0, fy = y - y0;
    auto at = [&](int px, int py) { return rgba[(static_cast<std::size_t>(py) * width + px) * 4 + c]; };
    const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
    const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
    return top + (bottom - top) * fy;
}

// Fills six coordinates a pixel for a block from a modifier (identity where
// it moves nothing).
void coordinates(const lfModifier &m, int flags, int x, int y, int width, int height, float *out) {
    const bool distortion = flags & LF_MODIFY_DISTORTION, tca = flags & LF_MODIFY_TCA;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    // With both corrections, one lensfun call gives per-channel coordinates directly. A false
    // return from any branch falls through to the identity mapping at the end.
    if (distortion && tca && m.ApplySubpixelGeometryDistortion(x, y, width, height, out)) return;
    if (tca && !distortion && m.ApplySubpixelDistortion(x, y, width, height, out)) return;
    if (distortion && !tca) {
        // Geometry distortion alone yields one (x, y) a pixel. It is copied into the red, green
        // and blue pairs, so callers can always read six floats a pixel.
        std::vector<float> xy(2 * n);
        if (m.ApplyGeometryDistortion(x, y, width, height, xy.data())) {
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c)
                    out[6 * i + 2 * c] = xy[2 * i], out[6 * i + 2 * c + 1] = xy[2 * i + 1];
            return;
        }
    }
    // Identity mapping: a block at (10, 20) gives column 3 of row 1 the source (13, 21) for all
    // three channels.
    for (int r = 0; r < height; ++r)
        for (int col = 0; col < width; ++col) {
            float *p = out + 6 * (static_cast<std::size_t>(r) * width + col);
            for (int c = 0; c < 3; ++c)
                p[2 * c] = static_cast<float>(x + col), p[2 * c + 1] = static_cast<float>(y + r);
        }
}

// Works one row at a time, so the coordinate buffer is only width × 6 floats. in and out must be
// separate whole pictures, because sample may read any pixel of in.
void warp(const lfModifier &m, int flags, int width, int height, const float *in, float *out) {
    std::vector<float> xy(static_cast<std::size_t>(width) * 6);
    for (int y = 0; y < height; ++y) {
        coordinates(m, flags, 0, y, width, 1, xy.data());
        float *q = out + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const float *p = &xy[6 * static_cast<std::size_t>(x)];
            for (int c = 0; c < 3; ++c)
                q[4 * x + c] = sample(in, width, height, p[2 * c], p[2 * c + 1], c);
            q[4 * x + 3] = 1;
        }
    }
}

} // namespace

// A missing Exif dictionary or key leaves focal and aperture at 0, which means no correction and
// no vignetting. A non-positive distance or crop factor keeps the struct's default.
LensShot lensShotFrom(const Dictionary &metadata, const std::optional<LensCamera> &camera) {
    namespace ip = imageprops;
    LensShot shot;
    const Value *exif = metadata.get(ip::kExifDictionary);
    if (const Dictionary *e = exif ? exif->dictionary() : nullptr) {
        shot.focal = e->floatFor(ip::kExifFocalLength, 0);
        shot.aperture = e->floatFor(ip::kExifFNumber, 0);
        if (const float d = e->floatFor(ip::kExifSubjectDistance, 0); d > 0) shot.distance = d;
    }
    if (camera && camera->cropFactor > 0) shot.cameraCrop = camera->cropFactor;
    return shot;
}

std::string lensModelFrom(const Dictionary &metadata) {
    const Value *aux = metadata.get(imageprops::kExifAuxDictionary);
    const Dictionary *d = aux ? aux->dictionary() : nullptr;
    return d ? d->stringFor(imageprops::kExifAuxLensModel) : std::string();
}

LensMatch lensMatchFor(const LensDatabase &db, const Dictionary &cameraParameters, const Dictionary &metadata) {
    return db.match(cameraParameters.stringFor("make"), cameraParameters.stringFor("model"),
                    lensModelFrom(metadata));
}

// The word search also returns lenses whose names merely contain the words, so an exact
// display-name match is required. The first such lens in sorted order wins.
std::optional<Lens> lensNamed(const LensDatabase &db, const std::string &name) {
    if (name.empty()) return std::nullopt;
    for (auto &lens : db.lenses(name))
        if (lens.displayName() == name) return lens;
    return std::nullopt;
}

// flags is filled in by create with what Initialize accepted; width and height are the picture
// size the modifier was made for.
struct LensCorrection::Impl {
    Impl(const lfLens *lens, float crop, int w, int h) : modifier(lens, crop, w, h), width(w), height(h) {}
    lfModifier modifier;
    int flags = 0, width, height;
};

LensCorrection::LensCorrection() = default;
LensCorrection::~LensCorrection() = default;

std::unique_ptr<LensCorrection> LensCorrection::create(const LensDatabase &db, const Lens &lens,
                                                       const LensShot &shot, int width, int height,
                                                       LensCorrectionChoice choice) {
    const lfLens *record = db.record(lens);
    const int wanted = chosenFlags(choice, shot);
    // Rejects a lens missing from the database, an empty choice, a picture smaller than 2 pixels
    // on either side, or an unknown focal length.
    if (!record || wanted == 0 || width < 2 || height < 2 || shot.focal <= 0) return nullptr;
    std::unique_ptr<LensCorrection> c(new LensCorrection);
    c->impl_ = std::make_unique<Impl>(record, shot.cameraCrop, width, height);
    // Initialize returns the subset of wanted flags it can model at this focal length, aperture
    // and distance. The final false selects the correcting direction.
    c->impl_->flags = c->impl_->modifier.Initialize(record, LF_PF_F32, shot.focal, shot.aperture,
                                                    shot.distance, 1.0f, record->Type, wanted, false);
    // If none of the wanted corrections has a model, no object is returned, so a non-null
    // LensCorrection always does something.
    if ((c->impl_->flags & wanted) == 0) return nullptr;
    return c;
}

bool LensCorrection::correctsDistortion() const {
    return impl_->flags & LF_MODIFY_DISTORTION;
}
bool LensCorrection::correctsChromaticAberration() const {
    return impl_->flags & LF_MODIFY_TCA;
}
bool LensCorrection::correctsVignetting() const {
    return impl_->flags & LF_MODIFY_VIGNETTING;
}

// lensfun takes the row stride in bytes, hence the conversion. The block's position is passed so
// the gain matches each pixel's place in the whole picture.
void LensCorrection::devignette(float *rgba, int x, int y, int width, int height, int rowFloats) const {
    if (!correctsVignetting()) return;
    impl_->modifier.ApplyColorModification(rgba, static_cast<float>(x), static_cast<float>(y), width, height,
                                           kRgbaRoles, rowFloats * static_cast<int>(sizeof(float)));
}

void LensCorrection::sourceCoordinates(int x, int y, int width, int height, float *out) const {
    coordinates(impl_->modifier, impl_->flags, x, y, width, height, out);
}

Rect LensCorrection::sourceArea(const Rect &corrected) const {
    // The request is normalised, snapped to whole pixels and clipped to the picture; an empty or
    // null result means nothing needs reading.
    const Rect r = corrected.standardized().integral().intersection(Rect(0, 0, impl_->width, impl_->height));
    if (r.isNull() || r.isEmpty()) return Rect::null();
    const int x0 = static_cast<int>(r.origin.x), y0 = static_cast<int>(r.origin.y);
    const int w = static_cast<int>(r.size.width), h = static_cast<int>(r.size.height);
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    // Gathers the minimum and maximum source x and y over every channel of a block. The stride-2
    // loop with a = 0, 1 walks each (x, y) pair.
    auto take = [&](int x, int y, int bw, int bh) {
        std::vector<float> xy(static_cast<std::size_t>(bw) * bh * 6);
        sourceCoordinates(x, y, bw, bh, xy.data());
        for (std::size_t i = 0; i < xy.size(); i += 2)
            for (int a = 0; a < 2; ++a)
                lo[a] = std::min(lo[a], xy[i + a]), hi[a] = std::max(hi[a], xy[i + a]);
    };
    // The edges of the rectangle: radial mappings take their extremes there.
    take(x0, y0, w, 1);
    take(x0, y0 + h - 1, w, 1);
    take(x0, y0, 1, h);
    take(x0 + w - 1, y0, 1, h);
    // A source x of 10.7 reads pixels 10 and 11, and floor - 1 sets the left edge at 9. For a
    // maximum of 40.3, ceil + 2 gives a right edge of 43, covering pixels up to 42 with slack
    // beyond the bilinear neighbour.
    const double left = std::floor(lo[0]) - 1, top = std::floor(lo[1]) - 1;
    const double right = std::ceil(hi[0]) + 2, bottom = std::ceil(hi[1]) + 2;
    return Rect(left, top, right - left, bottom - top).intersection(Rect(0, 0, impl_->width, impl_->height));
}

void LensCorrection::warpBilinear(const float *in, float *out) const {
    warp(impl_->modifier, impl_->flags, impl_->width, impl_->height, in, out);
}

// Uses a one-off modifier initialised in reverse (true), so the mapping goes from the perfect
// picture to the lens's picture.
bool simulateLens(const LensDatabase &db, const Lens &lens, const LensShot &shot, int width, int height,
                  LensCorrectionChoice choice, float *rgba) {
    const lfLens *record = db.record(lens);
    const int wanted = chosenFlags(choice, shot);
    if (!record || wanted == 0 || width < 2 || height < 2) return false;
    lfModifier m(record, shot.cameraCrop, width, height);
    const int flags = m.Initialize(record, LF_PF_F32, shot.focal, shot.aperture, shot.distance, 1.0f,
                                   record->Type, wanted, true);
    if ((flags & wanted) == 0) return false;
    // warp reads source pixels while writing, so the input is copied first. Vignetting is then
    // applied to the warped result in place.
    if (flags & (LF_MODIFY_DISTORTION | LF_MODIFY_TCA)) {
        std::vector<float> perfect(rgba, rgba + static_cast<std::size_t>(width) * height * 4);
        warp(m, flags, width, height, perfect.data(), rgba);
    }
    if (flags & LF_MODIFY_VIGNETTING)
        m.ApplyColorModification(rgba, 0, 0, width, height, kRgbaRoles,
                                 width * 4 * static_cast<int>(sizeof(float)));
    return true;
}

} // namespace orvanta
