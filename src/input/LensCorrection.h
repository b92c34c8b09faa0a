#pragma once
// One picture's lens corrections from the lens database's models: the
// vignetting gain on linear pixels, and where each pixel of the corrected
// picture takes its red, green and blue from in the picture as shot
// (distortion and transverse chromatic aberration as one mapping). Made for
// a picture size, lens and shot; afterwards only read, so tile workers may
// share one.

#include "LensDatabase.h"
#include "platform/Geometry.h"
#include "platform/Value.h"

#include <memory>

namespace orvanta {

// How the picture was taken, as its metadata says.
struct LensShot {
    float focal = 0;       // mm
    float aperture = 0;    // f-number; 0 when unknown
    float distance = 1000; // m; the database's "far" when unknown
    float cameraCrop = 1;  // the camera's crop factor
};

// The shot as the picture's metadata tells it: the Exif focal length,
// f-number and subject distance (the database's "far" without one), the
// camera's crop factor from the database (1 when the camera is not in it).
LensShot lensShotFrom(const Dictionary &metadata, const std::optional<LensCamera> &camera);
// The lens model the picture's metadata names ("" when it names none).
std::string lensModelFrom(const Dictionary &metadata);
// The picture's camera and lens as db knows them, from the decoder's camera
// parameters ("make", "model") and the picture's metadata.
LensMatch lensMatchFor(const LensDatabase &db, const Dictionary &cameraParameters, const Dictionary &metadata);
// The lens of db whose display name is name, if any.
std::optional<Lens> lensNamed(const LensDatabase &db, const std::string &name);

struct LensCorrectionChoice {
    bool distortion = true, chromaticAberration = true, vignetting = true;
};

class LensCorrection {
public:
    // The corrections of lens (as found in db) for a width × height picture;
    // null when the lens is not in db or none of the chosen corrections has
    // a model at this focal length and aperture.
    static std::unique_ptr<LensCorrection> create(const LensDatabase &db, const Lens &lens,
                                                  const LensShot &shot, int width, int height,
                                                  LensCorrectionChoice choice);
    ~LensCorrection();

    // The corrections in effect (a chosen one without a model is not).
    bool correctsDistortion() const;
    bool correctsChromaticAberration() const;
    bool correctsVignetting() const;
    bool moves() const { return correctsDistortion() || correctsChromaticAberration(); }

    // Divides out the vignetting of a block of linear RGBA float pixels whose
    // top-left pixel is (x, y) in the picture; rowFloats apart.
    void devignette(float *rgba, int x, int y, int width, int height, int rowFloats) const;
    // For each pixel of the corrected block at (x, y), width × height, the
    // picture's coordinates of its red, green and blue: six floats a pixel
    // (rx, ry, gx, gy, bx, by), row by row. Without a moving correction, the
    // pixel's own coordinates.
    void sourceCoordinates(int x, int y, int width, int height, float *out) const;
    // The picture's pixels a corrected rectangle reads (bilinear: one pixel
    // beyond every coordinate), clipped to the picture.
    Rect sourceArea(const Rect &corrected) const;

    // The corrected picture from a whole one (RGBA floats, width × height),
    // bilinear per channel; pixels that map outside are black. For tests and
    // tools; the engine step warps tile by tile with sourceCoordinates.
    void warpBilinear(const float *in, float *out) const;

    LensCorrection(const LensCorrection &) = delete;
    LensCorrection &operator=(const LensCorrection &) = delete;

private:
    LensCorrection();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// For tests and tools: lens's own forward model, which turns a perfect
// picture into one as the lens would have taken it (distorted, with
// chromatic aberration and vignetting), RGBA floats in place through a
// bilinear warp.
bool simulateLens(const LensDatabase &db, const Lens &lens, const LensShot &shot, int width, int height,
                  LensCorrectionChoice choice, float *rgba);

} // namespace orvanta
