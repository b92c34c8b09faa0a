#pragma once
// Each processing step's settings as a small typed struct, read from the
// settings dictionary in one place by the key table's constants: the engines
// take the struct (apply) and never look a value up by its string. A step's
// struct is read when a key of its reader bit changes (keyConcerns).

#include "platform/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace orvanta {

class DngCameraProfile;

struct RawCombineParameters {
    float artifactSuppression = 0;       // luma: how much of the alternate, 0…1
    float chromaArtifactSuppression = 0; // chroma, 0…1
    static RawCombineParameters from(const Dictionary &settings);
};

struct FilterParameters {
    int artifactLevel = 0; // "Orvanta_ArtifactFilter" × 6, truncated: 0…6
    bool kodakProcessing = false;
    static FilterParameters from(const Dictionary &settings);
};

struct SharpeningParameters {
    float radius = 0.05f, intensity = 0;
    bool sparesFinestDetail = false; // method 1: the two-pixel period is not amplified
    // Radius and intensity the settings lack keep the values of current.
    static SharpeningParameters from(const Dictionary &settings, const SharpeningParameters &current);
};

struct LensParameters {
    bool distortion = false, chromaticAberration = false, vignetting = false;
    std::string lens; // the lens chosen over the file's (its display name), or empty
    float focal = 0;  // mm chosen over the file's, or 0
    // The turn, degrees counter-clockwise as the picture lies (−45…45), and
    // the keystones (−1…1: converging lines made parallel).
    float straighten = 0, vertical = 0, horizontal = 0;
    bool any() const { return distortion || chromaticAberration || vignetting; }
    bool movesGeometry() const { return straighten != 0 || vertical != 0 || horizontal != 0; }
    static LensParameters from(const Dictionary &settings);
    friend bool operator==(const LensParameters &, const LensParameters &) = default;
};

struct DenoiseParameters {
    // Strengths, 1 the measured noise's own (0…2), and how much of the finest
    // luminance detail is spared (0…1).
    float luminance = 0, chroma = 0, detail = 0.25f;
    bool any() const { return luminance > 0 || chroma > 0; }
    static DenoiseParameters from(const Dictionary &settings);
    friend bool operator==(const DenoiseParameters &, const DenoiseParameters &) = default;
};

// The core's settings: what the colour matrix and tone table are made from
// (ComputeMatrixAndLUT) and how the core renders around them.
struct CoreParameters {
    // Absent where the settings lack them: the matrix code tells absence
    // apart from every value.
    std::optional<float> kneeLowStops, kneeHighStops; // the highlight knee, in stops
    std::optional<float> temperature, tint;           // kelvin; tint units
    bool useAsShotWhite = false;                 // the first render's as-shot white, not temperature and tint
    float saturation = 1, hue = 0, exposure = 0; // fraction, radians, EV
    float contrast = 0, brightness = 0, fillLight = 0, highlights = 0;
    bool maintainWhites = false;
    // Around the tables.
    float exposeRight = 0;          // EV
    std::optional<float> toneCurve; // the camera profile's tone curve amount
    std::shared_ptr<DngCameraProfile> cameraProfile;
    bool sceneReferred = false;
    int toneMethod = 0; // 1: the highlight roll-off
    // After the tone table (ToneLook): vibrance −1…1, and the curves'
    // settings values (ToneCurve; "" the identity), red, green, blue.
    float vibrance = 0;
    std::string curveLuminance, curveChannel[3];
    static CoreParameters from(const Dictionary &settings);
};

} // namespace orvanta
